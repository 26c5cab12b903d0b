#include <gtest/gtest.h>

#include <mutex>

#include "chainnet/service/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::Approve;
using ledger::testing::Pub;
using ledger::testing::SeatWallets;
using testing::Cluster;

std::string failure(const base::Status& st) { return st ? "" : st.error().Message(); }

constexpr int64_t kHour = 3'600;

// A pair launch chain whose operator holds seat 1, and an open one whose
// operator holds seat 0.
ledger::Config LaunchPair(char kind = 's') {
  ledger::Config c = ledger::testing::Pair();
  c.ChainID = std::string(ledger::kPairPrefix) + kind + "1-0123456789abcdef01234567";
  return c;
}
ledger::Config LaunchOpen() {
  ledger::Config c;
  c.ChainID = std::string(ledger::kOpenLaunchPrefix) + "0-0123456789abcdef01234567";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  return c;
}

char walletOf(const std::string& address) {
  for (char w : {'a', 'b', 'c', 'd'})
    if (Addr(w) == address) return w;
  return '?';
}

// A page of the right shape for the hours; the ledgers here take every page.
ledger::Page Hours(std::vector<uint64_t> hours, char op, char recipient = 'd') {
  ledger::Page p;
  p.Operator = Pub(op);
  p.Recipient = Addr(recipient);
  p.Bundles = {{base::Bytes(10, 0x42)}};
  p.Start = base::Bytes(ledger::kPointBytes, 1);
  for (uint64_t h : hours) p.Records.push_back({h, base::Bytes(ledger::kPointBytes, 2)});
  return p;
}

// The seats of cfg in seat order, then wallet d without a seat; the seats
// vote and the clock stands at the genesis time.
class LaunchCommittee {
 public:
  explicit LaunchCommittee(const ledger::Config& c)
      : cfg(c),
        seats(SeatWallets(c)),
        cl({.members = seats.size() + 1,
            .config = c,
            .wallets = std::string(seats.begin(), seats.end()) + "d",
            .voters = true,
            .pages = [](auto&&...) { return base::Ok(); }}) {
    cl.ConnectAll();
    cl.now() = c.GenesisTime;
  }
  size_t operatorMember() const {
    const char op = walletOf(cfg.LaunchOperator());
    return static_cast<size_t>(std::find(seats.begin(), seats.end(), op) - seats.begin());
  }
  size_t client() const { return seats.size(); }
  Service& svc(size_t i) { return *cl[i].service; }
  base::Status launch(size_t i, PageSource source = {}) {
    return cl.loop().Run(svc(i).SettleLaunch(base::Context{}, std::move(source)));
  }
  base::Status gap(size_t i, ledger::Page page) {
    return cl.loop().Run(svc(i).SettleGap(base::Context{}, std::move(page)));
  }
  int streams() {
    int n = 0;
    for (size_t i = 0; i < cl.size(); ++i) n += cl[i].node->opened.load();
    return n;
  }
  uint64_t height(size_t i) { return cl[i].ledger->Height(); }
  // An ordinary empty block for slot, certified and applied everywhere.
  void ordinary(uint64_t slot) {
    auto b = cl[0].ledger->MakeBlock(slot, {}, {});
    ASSERT_TRUE(b) << b.error().Message();
    ledger::testing::Seal(cfg, *b);
    for (size_t i = 0; i < cl.size(); ++i)
      ASSERT_EQ(failure(cl.loop().Run(svc(i).applyCertificate(*b))), "") << i;
  }

  ledger::Config cfg;
  std::vector<char> seats;
  Cluster cl;
};

// What a page source was asked for; it proves one hour per page.
struct Journal {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  char op = '?';
  bool empty = false;
  PageSource source() {
    return [this](uint64_t from, uint64_t to) -> base::Result<ledger::Page> {
      std::lock_guard lk(mu);
      asked.emplace_back(from, to);
      if (empty) return ledger::Page{};
      return Hours({from}, op);
    };
  }
};

TEST(SettleLaunch, QuietWithoutOperatorVoterOrFinishedSlot) {
  {
    LaunchCommittee plain(ledger::testing::Pair());
    plain.cl.now() += kHour;
    EXPECT_EQ(failure(plain.launch(0)), "");
    EXPECT_EQ(failure(plain.launch(plain.client())), "");
    EXPECT_EQ(plain.streams(), 0);
  }
  LaunchCommittee l(LaunchPair());
  const size_t op = l.operatorMember();
  EXPECT_EQ(failure(l.launch(l.client())), "") << "no voter";
  // The first slot has not ended yet.
  l.cl.now() += 9;
  EXPECT_EQ(failure(l.launch(op)), "");
  EXPECT_EQ(l.streams(), 0);
  EXPECT_EQ(l.height(op), 0u);
}

TEST(SettleLaunch, TheBoundaryComesFromTheOperatorOrTheFirstSeatStandingIn) {
  LaunchCommittee l(LaunchOpen());
  ASSERT_EQ(l.operatorMember(), 0u);
  l.cl.now() += 10;
  // Seat 1 answers first only while the operator does not.
  EXPECT_EQ(failure(l.launch(1)), "");
  EXPECT_EQ(l.height(1), 0u);
  EXPECT_EQ(failure(l.launch(2)), "");
  EXPECT_EQ(l.height(2), 0u);
  for (size_t i : {1, 2}) l.cl[i].node->SetUnreachable(l.cl[0].id(), true);
  EXPECT_EQ(failure(l.launch(2)), "") << "not the first seat that answered";
  EXPECT_EQ(l.height(2), 0u);
  EXPECT_EQ(failure(l.launch(1)), "");
  ASSERT_EQ(l.height(1), 1u);
  const ledger::Block boundary = l.cl[1].ledger->BlockAt(1).first;
  ASSERT_TRUE(boundary.Launch);
  EXPECT_TRUE(boundary.Launch->Empty());
  EXPECT_EQ(l.height(2), 1u);
  // Past the boundary only the operator proposes pages.
  Journal j;
  j.op = walletOf(l.cfg.LaunchOperator());
  l.cl.now() += kHour;
  EXPECT_EQ(failure(l.launch(1, j.source())), "");
  EXPECT_TRUE(j.asked.empty());
}

TEST(SettleLaunch, TheOperatorCertifiesAtMostFourBlocksACall) {
  LaunchCommittee l(LaunchPair());
  const size_t op = l.operatorMember();
  const size_t other = 1 - op;
  Journal j;
  j.op = l.seats[op];
  // The boundary closes six launch hours.
  l.cl.now() += 6 * kHour + 10;

  // Without the other seat there is no quorum.
  l.cl[op].node->SetUnreachable(l.cl[other].id(), true);
  EXPECT_EQ(failure(l.launch(op, j.source())), "waiting for launch validator quorum");
  l.cl[op].node->SetUnreachable(l.cl[other].id(), false);
  EXPECT_EQ(l.height(op), 0u);

  EXPECT_EQ(failure(l.launch(op, j.source())), "");
  EXPECT_EQ(l.height(op), 4u) << "the boundary and three pages";
  EXPECT_EQ(l.cl[op].ledger->LaunchProgress(), std::make_tuple(true, uint64_t{6}, uint64_t{3}));
  EXPECT_EQ(j.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 6}, {1, 6}, {2, 6}}));

  // Not the operator, no source, an empty page: nothing proposed.
  Journal other_journal;
  other_journal.op = l.seats[op];
  EXPECT_EQ(failure(l.launch(other, other_journal.source())), "");
  EXPECT_TRUE(other_journal.asked.empty());
  EXPECT_EQ(failure(l.launch(op)), "");
  j.empty = true;
  EXPECT_EQ(failure(l.launch(op, j.source())), "");
  EXPECT_EQ(l.height(op), 4u);
  // A failing journal's error comes back as it is.
  EXPECT_EQ(failure(l.launch(op,
                             [](uint64_t, uint64_t) -> base::Result<ledger::Page> {
                               return base::Fail("journal unreadable");
                             })),
            "journal unreadable");

  j.empty = false;
  EXPECT_EQ(failure(l.launch(op, j.source())), "");
  EXPECT_EQ(l.height(op), 7u);
  EXPECT_EQ(l.height(other), 7u);
  EXPECT_EQ(l.cl[op].ledger->LaunchProgress(), std::make_tuple(true, uint64_t{6}, uint64_t{6}));
  // Every launch hour is credited.
  const size_t asked = j.asked.size();
  EXPECT_EQ(failure(l.launch(op, j.source())), "");
  EXPECT_EQ(j.asked.size(), asked);
}

// A pair launch chain past its boundary at slot 1, then a block in hour 3:
// hours 1 and 2 were quiet.
class SettleGap : public ::testing::Test {
 protected:
  SettleGap() : l(LaunchPair()) {
    l.cl.now() += 20;
    EXPECT_EQ(failure(l.launch(l.operatorMember())), "");
    l.cl.now() = l.cfg.GenesisTime + 1'100 * 10;
    l.ordinary(1'080);
  }
  LaunchCommittee l;
};

TEST_F(SettleGap, CertifiesTheGapPage) {
  ASSERT_EQ(l.height(0), 2u);
  const auto [first, end] = l.cl[0].ledger->GapProgress();
  ASSERT_EQ(first, 1u);
  ASSERT_EQ(end, 3u);
  const ledger::Page page = Hours({1, 2}, l.seats[0]);
  EXPECT_EQ(failure(l.gap(0, page)), "");
  ASSERT_EQ(l.height(1), 3u);
  EXPECT_EQ(l.cl[1].ledger->BlockAt(3).first.Launch, page);
}

TEST_F(SettleGap, RefusesBeforeAnyTraffic) {
  const ledger::Page page = Hours({1, 2}, l.seats[0]);
  ledger::Page malformed = page;
  malformed.Records.clear();
  const std::pair<const char*, std::function<base::Status()>> cases[] = {
      {"empty page", [&] { return l.gap(0, ledger::Page{}); }},
      {"malformed page", [&] { return l.gap(0, malformed); }},
      {"no voter", [&] { return l.gap(l.client(), page); }},
  };
  const int before = l.streams();
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure(run()), "invalid gap evidence or inactive proposer");
  }
  for (const ledger::Config& cfg : {ledger::testing::Pair(), LaunchPair('f'), LaunchOpen()}) {
    SCOPED_TRACE(cfg.ChainID);
    LaunchCommittee other(cfg);
    EXPECT_EQ(failure(other.gap(0, page)), "invalid gap evidence or inactive proposer");
    EXPECT_EQ(other.streams(), 0);
  }
  EXPECT_EQ(l.streams(), before);

  l.cl[0].node->SetUnreachable(l.cl[1].id(), true);
  EXPECT_EQ(failure(l.gap(0, page)), "waiting for recovery reward quorum");
  EXPECT_EQ(l.height(0), 2u);
}

TEST_F(SettleGap, AnEarlierAcceptedValueIsNotReportedAsThePage) {
  // Both seats promised ballot stride + 0 and seat 1 accepted a gap page
  // paying another recipient, as a crashed organizer may leave behind.
  auto earlier = l.cl[0].ledger->MakeLaunchBlock(Hours({1, 2}, l.seats[0], 'c'), l.cl.now());
  ASSERT_TRUE(earlier) << earlier.error().Message();
  earlier->Approvals = {Approve(l.cfg, *earlier, l.seats[0]), Approve(l.cfg, *earlier, l.seats[1])};
  const uint64_t ballot = l.cfg.ballotStride();
  std::vector<ledger::Promise> promises;
  for (size_t i : {0, 1}) {
    auto p = l.cl[i].voter->Prepare(3, l.cl[i].ledger->Tip(), ballot);
    ASSERT_TRUE(p) << p.error().Message();
    promises.push_back(p->Promise);
  }
  auto vote = l.cl[1].voter->Accept(*earlier, l.cl.now(), ballot, promises);
  ASSERT_TRUE(vote) << vote.error().Message();

  EXPECT_EQ(failure(l.gap(0, Hours({1, 2}, l.seats[0]))), std::string(kGapNotCertified));
  ASSERT_EQ(l.height(0), 3u);
  EXPECT_EQ(l.cl[0].ledger->BlockAt(3).first.Hash(), earlier->Hash());
}

}  // namespace
}  // namespace ekv::chainnet
