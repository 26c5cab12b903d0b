/*
 * Runs lease copying on a three-member cluster and checks the head page and evidence decoders
 * directly. Member 0 synchronises while the engines of the other members serve prepared head
 * lists; hooks on its own engine decide which leases are needed, and that engine records what was
 * rebuilt on a fixed committee or installed on a rotating one. A saved cursor shows only in the
 * next request, so the tests read it from the positions member 1 was asked for, often after a
 * further sync.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "chainnet/committee/rotation.hpp"
#include "chainnet/service/testing.hpp"

namespace ekv::chainnet {
namespace {

using testing::Cluster;

// Zero padding to 64 digits makes string order equal number order, which the cursors rely on. The
// buffer has one more byte for the terminator.
std::string leaseID(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// The digest has to be well formed, because the strict page check used on rotating networks
// refuses a head with a bad one.
rewards::LeaseHead head(int i, uint64_t revision = 1) {
  rewards::LeaseHead h;
  h.ID = leaseID(i);
  h.Digest = ledger::testing::Hash64('d');
  h.Revision = revision;
  return h;
}

// Heads with IDs from..to, as one member's list.
std::vector<rewards::LeaseHead> heads(int from, int to) {
  std::vector<rewards::LeaseHead> out;
  for (int i = from; i <= to; ++i) out.push_back(head(i));
  return out;
}

// A member's page after the cursor, at most 64 heads of its list.
std::function<std::vector<rewards::LeaseHead>(const std::string&)> serving(
    std::vector<rewards::LeaseHead> list, size_t page = 64) {
  // Takes the first matches in list order, so the list must be ascending for paging to work. A
  // list of 1 to 20 asked after 8 gives 9 to 20.
  return [list = std::move(list), page](const std::string& after) {
    std::vector<rewards::LeaseHead> out;
    for (const auto& h : list)
      if (h.ID > after && out.size() < page) out.push_back(h);
    return out;
  };
}

// Three seats of one committee, member 0 synchronising from the others.
struct Committee {
  explicit Committee(ledger::Config cfg)
      : cl({.members = 3,
            .config = std::move(cfg),
            .engine = true,
            .wallets = "abc",
            .voters = true}) {
    // The evidence is empty and has no initial lease or pending payment, so a fixed-committee sync
    // skips registration and goes straight to the engine's rebuild.
    for (size_t i = 0; i < cl.size(); ++i) {
      cl[i].engine->on_evidence = [](const std::string&) {
        return std::make_pair(rewards::LeaseEvidence{}, true);
      };
    }
    cl.ConnectAll();
  }
  base::Status sync() {
    return cl.loop().Run(
        cl[0].service->SyncCommitteeLeases(base::WithTimeout(std::chrono::seconds(20))));
  }
  // The cursors with which member i was asked for heads, in call order; an empty string is a
  // request from the beginning.
  std::vector<std::string> asked(size_t i) {
    auto& e = *cl[i].engine;
    return e.custodyList(e.heads_after);
  }
  Cluster cl;
};

// Differs from the fixed committee only in its chain ID, whose prefix makes the network rotating
// and sends the sync through the quorum path.
ledger::Config openNetwork() {
  ledger::Config c = testing::CommitteeV3();
  c.ChainID = std::string(ledger::kOpenPrefix) + "lease";
  return c;
}

// An oversized page is dropped whole and without an error, while a bad head inside a decodable
// page stops the call after the heads before it were rebuilt. In the order 3, 2, 1 lease 3 is
// rebuilt and 2 is refused.
TEST(LeaseSync, PagesThatCannotBeTrustedOnAFixedCommittee) {
  auto unsorted = heads(1, 3);
  std::swap(unsorted[0], unsorted[2]);
  auto upper = heads(1, 2);
  std::transform(upper[1].ID.begin(), upper[1].ID.end(), upper[1].ID.begin(), ::toupper);
  // The ID holds digits only, so the upper-casing above changes nothing; this letter makes it
  // non-canonical. It still sorts after lease 1, so order is not the reason for the refusal.
  upper[1].ID.back() = 'F';
  struct Case {
    const char* name;
    std::vector<rewards::LeaseHead> page;
    std::string error;                 // empty: the page is passed over
    std::vector<std::string> rebuilt;  // heads are taken one at a time
  };
  const Case cases[] = {
      {"65 heads", heads(1, 65), "", {}},
      {"descending IDs", unsorted, "invalid storage replication index", {leaseID(3)}},
      {"a non-canonical ID", upper, "invalid storage replication index", {leaseID(1)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Committee c(testing::CommitteeV3());
    c.cl[1].engine->on_heads = [page = k.page](const std::string&) { return page; };
    c.cl[0].engine->on_needs = [](const rewards::LeaseHead&) { return true; };
    auto st = c.sync();
    EXPECT_EQ(st ? std::string() : st.error().Message(), k.error);
    auto& e = *c.cl[0].engine;
    EXPECT_EQ(e.custodyList(e.rebuilt), k.rebuilt);
    if (k.error.empty()) {
      ASSERT_TRUE(c.sync());
      EXPECT_EQ(c.asked(1), (std::vector<std::string>{"", ""})) << "the cursor stayed";
    }
  }
}

// A lease is needed until it has been rebuilt. The first three calls rebuild 8, 8 and 4 leases;
// the fourth starts over, finds nothing needed and so leaves each lease rebuilt exactly once.
TEST(LeaseSync, EightLeasesPerMemberAndCallFromTheSavedCursor) {
  Committee c(testing::CommitteeV3());
  c.cl[1].engine->on_heads = serving(heads(1, 20));
  auto& mine = *c.cl[0].engine;
  mine.on_needs = [&mine](const rewards::LeaseHead& h) {
    auto done = mine.custodyList(mine.rebuilt);
    return std::find(done.begin(), done.end(), h.ID) == done.end();
  };
  for (int call = 0; call < 4; ++call) ASSERT_TRUE(c.sync()) << call;
  EXPECT_EQ(c.asked(1), (std::vector<std::string>{"", leaseID(8), leaseID(16), ""}))
      << "the list done, the next pass starts from the beginning";
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) want.push_back(leaseID(i));
  EXPECT_EQ(mine.custodyList(mine.rebuilt), want);
}

// Member 0 votes with its own list too, and two matching reports make a quorum. The second sync is
// there only to reveal the cursor the first one saved.
TEST(RotatingCustody, InstallsOnlyWhatAQuorumReportsAlike) {
  struct Case {
    const char* name;
    std::vector<rewards::LeaseHead> self, first, second;
    std::vector<int> needed, installed;
    std::string cursor;  // what the next call asks after
  };
  auto revised = heads(1, 3);
  revised[1].Revision = 2;
  // In the first case lease 2 has one report per revision and is left out. In the second, lease 5
  // gets its quorum from member 0 and the first list, 60 and 64 from both others, while 65 and 70
  // have one report and lie past the limit of 64. In the third, lease 11 is the ninth and has to
  // wait.
  const Case cases[] = {
      {"one lease in two revisions counts twice", {}, heads(1, 3), revised, {1, 2, 3}, {1, 3}, ""},
      {"full pages end at the lower limit",
       heads(1, 10),
       heads(1, 64),
       heads(10, 73),
       {5, 60, 64, 65, 70},
       {5, 60, 64},
       leaseID(64)},
      {"nine wanted give eight",
       {},
       heads(1, 12),
       heads(1, 12),
       {1, 2, 3, 4, 5, 6, 7, 8, 11},
       {1, 2, 3, 4, 5, 6, 7, 8},
       leaseID(8)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new cluster per case, so that no cursor or install record carries over.
    Committee c(openNetwork());
    c.cl[0].engine->on_heads = serving(k.self);
    c.cl[1].engine->on_heads = serving(k.first);
    c.cl[2].engine->on_heads = serving(k.second);
    std::set<std::string> needed;
    for (int i : k.needed) needed.insert(leaseID(i));
    c.cl[0].engine->on_needs = [needed](const rewards::LeaseHead& h) {
      return needed.contains(h.ID);
    };
    ASSERT_TRUE(c.sync());
    std::vector<std::string> want;
    for (int i : k.installed) want.push_back(leaseID(i));
    auto& e = *c.cl[0].engine;
    EXPECT_EQ(e.custodyList(e.installed), want);
    c.cl[0].engine->on_needs = nullptr;
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(c.asked(1).back(), k.cursor);
  }
}

// With the gate held the sync fails at once instead of waiting. It returns before saving its
// cursor, so the second call asks from the beginning again and installs the first eight.
TEST(RotatingCustody, RefusesWhileAHandoverHoldsTheGateAndKeepsTheCursor) {
  Committee c(openNetwork());
  for (size_t i : {1, 2}) c.cl[i].engine->on_heads = serving(heads(1, 64));
  c.cl[0].engine->on_needs = [](const rewards::LeaseHead&) { return true; };
  CustodyGate& gate = c.cl[0].service->custodyGate();
  ASSERT_TRUE(c.cl.loop().Run(gate.Lock(base::Context{})));
  auto st = c.sync();
  // Released before the assertions, as the second sync needs the gate.
  gate.Unlock();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "custody handover pending");
  ASSERT_TRUE(c.sync());
  EXPECT_EQ(c.asked(1), (std::vector<std::string>{"", ""}));
  auto& e = *c.cl[0].engine;
  EXPECT_EQ(e.custodyList(e.installed).size(), 8u);
}

// Each page is checked in plain and in strict mode. Too many heads or text that does not decode is
// unusable in both; a decoded head that breaks a rule is invalid. Only strict mode looks at the
// digest and requires a revoked lease to be retired as well.
TEST(CheckHeadPage, Verdicts) {
  auto page = [](const std::vector<rewards::LeaseHead>& h) { return json::Raw{*json::Encode(h)}; };
  auto revoked = heads(1, 2);
  revoked[1].Revoked = true;
  auto retired = revoked;
  retired[1].Retired = true;
  auto digest = heads(1, 2);
  digest[0].Digest = "x";
  struct Case {
    const char* name;
    json::Raw raw;
    std::string cursor;
    headPage plain, strict;
  };
  // Leases 2 to 65 are exactly 64 heads, the largest page allowed, and begin just after the
  // cursor. An absent list is usable and simply holds no heads.
  const Case cases[] = {
      {"none", json::Raw{}, "", headPage::usable, headPage::usable},
      {"64 after the cursor", page(heads(2, 65)), leaseID(1), headPage::usable, headPage::usable},
      {"first not after the cursor", page(heads(2, 3)), leaseID(2), headPage::invalid,
       headPage::invalid},
      {"65", page(heads(1, 65)), "", headPage::unusable, headPage::unusable},
      {"not a list", json::Raw{"{}"}, "", headPage::unusable, headPage::unusable},
      {"revoked, not retired", page(revoked), "", headPage::usable, headPage::invalid},
      {"revoked and retired", page(retired), "", headPage::usable, headPage::usable},
      {"bad digest", page(digest), "", headPage::usable, headPage::invalid},
      {"an undeclared member in a head",
       json::Raw{R"([{"id":")" + leaseID(1) + R"(","revision":1,"extra":0}])"}, "",
       headPage::unusable, headPage::unusable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<rewards::LeaseHead> out;
    EXPECT_EQ(checkHeadPage(k.raw, k.cursor, false, out), k.plain);
    EXPECT_EQ(checkHeadPage(k.raw, k.cursor, true, out), k.strict);
  }
}

// Initial, revocation and one history entry are filled in so that each nested object appears in
// the encoded text and can be altered.
TEST(LeaseEvidence, UndeclaredMembersAreRefusedAtEveryLevel) {
  rewards::LeaseEvidence ev;
  ev.Initial = rewards::Lease{};
  ev.Revocation = rewards::LeaseRevocation{base::Bytes{1}, base::Bytes{2}};
  ev.History.push_back(rewards::Assignment{});
  const std::string text = *json::Encode(ev);
  // The unchanged text must be accepted first; otherwise the refusals below could have another
  // cause than the added member.
  ASSERT_TRUE(leaseEvidenceOf(json::Raw{text})) << text;
  // Each case adds one member where the key opens an object.
  for (const char* at : {"", R"("initial":)", R"("revocation":)", R"("history":[)"}) {
    SCOPED_TRACE(at);
    // For the empty key this is a bare brace, whose first match is the outermost object.
    const std::string open = std::string(at) + "{";
    const size_t where = text.find(open);
    ASSERT_NE(where, std::string::npos) << text;
    std::string changed = text;
    changed.insert(where + open.size(), R"("extra":1,)");
    EXPECT_FALSE(leaseEvidenceOf(json::Raw{changed})) << changed;
  }
  // Unlike an absent head page, absent evidence is refused.
  EXPECT_FALSE(leaseEvidenceOf(json::Raw{}));
}

}  // namespace
}  // namespace ekv::chainnet
