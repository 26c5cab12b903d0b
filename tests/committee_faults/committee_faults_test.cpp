// Committee members killed with SIGKILL at random moments. The member that
// dies runs in a child: this binary started again with the role in its
// environment, so the child has threads and pools of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "chainnet/service/testing.hpp"
#include "ledger/committee.hpp"
#include "support/seat_scan.hpp"

extern char** environ;

namespace ekv::chainnet {
namespace {

namespace fs = std::filesystem;
using ledger::testing::Addr;
using ledger::testing::W;

constexpr int kAckFd = 3;
constexpr const char* kRole = "EKV_COMMITTEE_CHILD";

// One answer a member gave: a promise or a vote, its ballot, the block it
// names (0 none, else 1 + index) and, for a promise, its accepted ballot.
struct Answer {
  uint64_t kind = 0, ballot = 0, block = 0, accepted = 0;
};
enum : uint64_t { kReady = 0, kPromise = 1, kVote = 2 };

void ack(const Answer& a) {
  if (::write(kAckFd, &a, sizeof a) != sizeof a) ::_exit(3);
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // the read end of the child's answers
};

Child spawnSelf(const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CommitteeChild.DISABLED_Run";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In this order: the read end may itself be the answer descriptor.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kAckFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Child c;
  if (posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.fd = fds[0];
  return c;
}

bool readAnswer(int fd, Answer& a) {
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(&a);
  while (got < sizeof a) {
    const ssize_t n = ::read(fd, p + got, sizeof a - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// What the child's answers were and whether it died by the signal.
struct Outcome {
  std::vector<Answer> answers;
  bool killed = false;
  int exit_code = 0;
};

// The kill comes `delay` after the child's first `answers` answers: counting
// answers, not only time, keeps the lives answering however slowly a loaded
// disk syncs.
Outcome killAfter(Child c, size_t answers, std::chrono::microseconds delay) {
  Outcome out;
  Answer ready;
  if (readAnswer(c.fd, ready) && ready.kind == kReady) {
    Answer a;
    while (out.answers.size() < answers && readAnswer(c.fd, a)) out.answers.push_back(a);
    std::this_thread::sleep_for(delay);
  }
  ::kill(c.pid, SIGKILL);
  int status = 0;
  if (::waitpid(c.pid, &status, 0) != c.pid) std::abort();
  out.killed = WIFSIGNALED(status);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  Answer a;
  while (readAnswer(c.fd, a)) out.answers.push_back(a);
  ::close(c.fd);
  return out;
}

ledger::Config pair() { return ledger::testing::Pair(); }

ledger::Promise promiseBy(const ledger::Config& cfg, char w, uint64_t height,
                          const std::string& parent, uint64_t ballot) {
  ledger::Promise p;
  p.Member = cfg.CommitteeIndex(W(w).PublicKey()).first;
  const auto key = W(w).PublicKey();
  p.PublicKey.assign(key.begin(), key.end());
  p.Height = height;
  p.Parent = parent;
  p.Ballot = ballot;
  const auto sig = W(w).Sign(ledger::promiseMessage(ledger::GenesisID(cfg), p));
  p.Signature.assign(sig.begin(), sig.end());
  return p;
}

// Two welcome blocks for height 1 of the pair network, with their claims.
std::vector<committeeProposal> candidates(const ledger::Ledger& l, const std::string& genesis) {
  std::vector<committeeProposal> out;
  for (char w : {'c', 'd'}) {
    committeeProposal p;
    p.Block = l.MakeWelcomeBlock(l.NextWelcomeSlot(), Addr(w)).first;
    const auto key = W(w).PublicKey();
    p.Claim =
        signIdentity("claimant", key, genesis, [w](base::ByteView m) { return W(w).Sign(m); });
    out.push_back(std::move(p));
  }
  return out;
}

const int64_t kNow = 1'800'000'000;

// The seat of wallet b answering prepares and accepts of both seats for
// random ballots and blocks, dying now and then right after a record
// reached its file.
void runVoter(const fs::path& folder, uint64_t seed) {
  libp2p::testing::Loop loop;
  auto host = libp2p::testing::makeHost(loop, 2);
  testing::HostNode node(host);
  const ledger::Config cfg = pair();
  auto l = std::move(*ledger::Ledger::New(cfg));
  std::mt19937_64 r(seed);
  localfs::testing::FaultFs f;
  f.hook = [&r](const localfs::testing::Op& op) {
    if (op.kind == localfs::testing::Op::kSyncDir && r() % 12 == 0) ::raise(SIGKILL);
    return 0;
  };
  auto svc = Service::New(&node, &W('b'), l.get(), nullptr, "", f);
  if (!svc) ::_exit(2);
  ServiceTestAccess::SetCommitteeClock(
      **svc, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  auto v = ledger::OpenVoter(folder, l.get(), &W('b'), f);
  if (!v) ::_exit(2);
  ledger::Voter* voter = v->get();
  if (!(*svc)->EnableCommittee(std::move(*v), &W('b'))) ::_exit(2);
  const std::string genesis = (*svc)->genesis();
  auto proposals = candidates(*l, genesis);
  std::vector<ledger::Block> approved;
  for (const auto& p : proposals) {
    ledger::Block b = p.Block;
    for (char w : {'a', 'b'}) b.Approvals.push_back(ledger::testing::Approve(cfg, p.Block, w));
    approved.push_back(std::move(b));
  }
  auto organizer = [&](char w) {
    const auto key = W(w).PublicKey();
    return signIdentity(std::string("organizer-") + w, key, genesis,
                        [w](base::ByteView m) { return W(w).Sign(m); });
  };
  ack({kReady});
  for (int op = 0; op < 40; ++op) {
    const char o = r() % 2 ? 'a' : 'b';
    const uint64_t seat = cfg.CommitteeIndex(W(o).PublicKey()).first;
    const uint64_t lo = std::max<uint64_t>(voter->Promised() / 1024, 2) - 1;
    const uint64_t ballot = 1024 * (lo + r() % 5) + seat;
    const size_t idx = r() % proposals.size();
    request q;
    q.Ballot = ballot;
    q.Organizer = organizer(o);
    const std::string from = q.Organizer->PeerID;
    if (r() % 2 == 0) {
      q.Method = "committee-prepare";
      q.Height = 1;
      q.ParentHash = l->Tip();
      q.Proposal = proposals[idx];
      const response a = loop.Run((*svc)->handleCommittee(base::Context{}, from, q));
      if (!a.Promise) continue;
      uint64_t named = 0;
      for (size_t i = 0; i < approved.size(); ++i)
        if (approved[i].Hash() == a.Promise->AcceptedHash) named = i + 1;
      ack({kPromise, a.Promise->Ballot, named, a.Promise->AcceptedBallot});
    } else {
      q.Method = "committee-accept";
      q.Proposal = proposals[idx];
      q.Proposal->Block = approved[idx];
      q.Promises = {promiseBy(cfg, 'a', 1, l->Tip(), ballot),
                    promiseBy(cfg, 'b', 1, l->Tip(), ballot)};
      const response a = loop.Run((*svc)->handleCommittee(base::Context{}, from, q));
      if (!a.Vote) continue;
      if (!ledger::VerifyAttestation(cfg, approved[idx], *a.Vote)) ::_exit(4);
      ack({kVote, a.Vote->Ballot, idx + 1, 0});
    }
  }
  loop.Run(testing::Done((*svc)->Close()));
  ::_exit(0);
}

// Seat a organizing a welcome for d against seat b; the parent kills it
// once b has voted.
void runOrganizer(const fs::path& folder) {
  libp2p::testing::Loop loop;
  auto host = libp2p::testing::makeHost(loop, 1);
  testing::HostNode node(host);
  const ledger::Config cfg = pair();
  const std::string path = (folder / "ledger.json").string();
  auto l = fs::exists(path) ? ledger::Ledger::Load(path, cfg) : ledger::Ledger::New(cfg);
  if (!l) ::_exit(2);
  auto svc = Service::New(&node, &W('a'), l->get(), nullptr, path);
  if (!svc) ::_exit(2);
  ServiceTestAccess::SetCommitteeClock(
      **svc, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
  auto v = ledger::OpenVoter(folder / "committee", l->get(), &W('a'));
  if (!v || !(*svc)->EnableCommittee(std::move(*v), &W('a'))) ::_exit(2);
  auto peer = libp2p::PeerId::Parse(std::getenv("EKV_COMMITTEE_PEER"));
  auto addr = libp2p::Multiaddr::Parse(std::getenv("EKV_COMMITTEE_ADDR"));
  if (!peer || !addr) ::_exit(2);
  host->AddAddrs(*peer, {*addr});
  if (!loop.Run(host->Connect(*peer, {}, base::WithTimeout(std::chrono::seconds(10))))) ::_exit(6);
  ack({kReady});
  request r;
  r.Method = "committee-submit";
  r.WelcomeIdentity = (*svc)->bindIdentity(W('d'));
  auto b = loop.Run((*svc)->coordinate(base::Context{}, r));
  ::_exit(b ? 7 : 8);  // the parent kills it before
}

TEST(CommitteeChild, DISABLED_Run) {
  const char* role = std::getenv(kRole);
  ASSERT_NE(role, nullptr) << "runs only as a child of the fault tests";
  const fs::path folder = std::getenv("EKV_COMMITTEE_FOLDER");
  const char* seed_text = std::getenv("EKV_COMMITTEE_SEED");
  const uint64_t seed = seed_text != nullptr ? std::stoull(seed_text) : 0;
  if (std::string(role) == "voter") runVoter(folder, seed);
  if (std::string(role) == "organizer") runOrganizer(folder);
  ::_exit(5);
}

class CommitteeFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("committee-faults-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A seat killed hundreds of times while it answers organizers of both seats:
// across all its lives it never signed two blocks at one ballot and never
// voted below a ballot it had promised.
TEST_F(CommitteeFaults, KilledVoterNeverSignsTwoBlocksAtOneBallot) {
  const fs::path folder = dir_ / "committee";
  std::mt19937_64 rng(20'261'218);
  std::vector<Answer> history;
  int killed = 0;
  auto l = std::move(*ledger::Ledger::New(pair()));
  for (int trial = 0; (trial < 60 || history.size() < 150) && trial < 400; ++trial) {
    Child c = spawnSelf({{kRole, "voter"},
                         {"EKV_COMMITTEE_FOLDER", folder.string()},
                         {"EKV_COMMITTEE_SEED", std::to_string(rng())}});
    const size_t answers = rng() % 4;
    const Outcome out = killAfter(c, answers, std::chrono::microseconds(rng() % 100'000));
    ASSERT_TRUE(out.killed || out.exit_code == 0) << "trial " << trial << " exit " << out.exit_code;
    killed += out.killed ? 1 : 0;
    history.insert(history.end(), out.answers.begin(), out.answers.end());
    // The record it left opens and holds every ballot it answered.
    auto v = ledger::OpenVoter(folder, l.get(), &W('b'));
    ASSERT_TRUE(v) << "trial " << trial << ": " << v.error().Message();
    uint64_t highest = 0;
    for (const Answer& a : history) highest = std::max(highest, a.ballot);
    ASSERT_GE((*v)->Promised(), highest) << "trial " << trial;
  }
  EXPECT_GT(killed, 10);
  ASSERT_GE(history.size(), 150u);

  std::vector<support::SeatAnswer> scanned;
  size_t votes = 0;
  for (const Answer& a : history) {
    const bool vote = a.kind == kVote;
    votes += vote ? 1 : 0;
    scanned.push_back({vote ? support::SeatAnswer::kVote : support::SeatAnswer::kPromise, "b", 1,
                       a.ballot, a.block == 0 ? "" : std::to_string(a.block), a.accepted});
  }
  EXPECT_EQ(support::ScanSeatAnswers(scanned), std::vector<std::string>{});
  EXPECT_GT(votes, 10u);
}

// The organizer dies once the other seat has durably voted for its block;
// the next organizer finishes that same block from the other seat's record.
TEST_F(CommitteeFaults, KilledOrganizerIsFinishedByTheNext) {
  testing::Cluster cl(
      {.members = 3, .config = pair(), .ledger_path = true, .wallets = "abc", .voters = true});
  cl.now() = kNow;
  cl.Stop(0);
  std::atomic<pid_t> organizer{-1};
  std::mutex mu;
  std::string voted;  // under mu
  Service* b = cl[1].service.get();
  ServiceTestAccess::SetRouter(*b,
                               [b, &organizer, &mu, &voted](base::Context ctx, std::string peer,
                                                            request r) -> base::Task<response> {
                                 const bool accept = r.Method == "committee-accept" && r.Proposal;
                                 const std::string hash =
                                     accept ? r.Proposal->Block.Hash() : std::string();
                                 response out = co_await b->routeRequest(
                                     std::move(ctx), std::move(peer), std::move(r), true);
                                 if (accept && out.Vote) {
                                   {
                                     std::lock_guard lk(mu);
                                     voted = hash;
                                   }
                                   if (const pid_t pid = organizer.load(); pid > 0)
                                     ::kill(pid, SIGKILL);
                                 }
                                 co_return out;
                               });
  Child c = spawnSelf({{kRole, "organizer"},
                       {"EKV_COMMITTEE_FOLDER", cl[0].folder.string()},
                       {"EKV_COMMITTEE_PEER", cl[1].id()},
                       {"EKV_COMMITTEE_ADDR", cl[1].host->ListenAddrs()[0].ToString()}});
  organizer = c.pid;
  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ::close(c.fd);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  std::string x;
  {
    std::lock_guard lk(mu);
    x = voted;
  }
  ASSERT_FALSE(x.empty());
  EXPECT_EQ(cl[1].ledger->Height(), 0u);

  cl.Restart(0);
  cl.ConnectAll();
  request mine;
  mine.Method = "committee-submit";
  mine.WelcomeIdentity = cl[2].service->bindIdentity(W('c'));
  auto [answer, st] =
      cl.loop().Run(cl[2].service->call(base::Context{}, cl[1].id(), std::move(mine)));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(answer.Blocks.size(), 1u);
  EXPECT_EQ(answer.Blocks[0].WelcomeAddress, Addr('c'));
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(cl[i].ledger->Height(), 2u) << i;
    const ledger::Block first = cl[i].ledger->BlockAt(1).first;
    EXPECT_EQ(first.Hash(), x) << i;
    EXPECT_EQ(first.WelcomeAddress, Addr('d')) << i;
  }
}

// A three-seat rotating network. Seat 1's state goes back to a copy taken
// before it organized block X with seat 0, so it organizes Y at the same
// height and ballot with seat 2. The node without a seat, holding Y, gets X
// and files the evidence; seats 1 and 2 certify the ban on Y's branch.
TEST_F(CommitteeFaults, RestoredVoterDoubleVotesAndIsBanned) {
  ledger::Config cfg;
  cfg.ChainID = std::string(ledger::kOpenPrefix) + "faults";
  cfg.GenesisTime = 1'699'999'200;
  cfg.EconomyVersion = 3;
  cfg.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
  std::sort(cfg.CommitteeAddresses.begin(), cfg.CommitteeAddresses.end());
  const std::vector<char> seats = ledger::testing::SeatWallets(cfg);
  testing::Cluster cl({.members = 4,
                       .config = cfg,
                       .ledger_path = true,
                       .wallets = std::string{seats[0], seats[1], seats[2], 'd'},
                       .voters = true});
  cl.ConnectAll();
  const fs::path older = dir_ / "older";
  fs::copy(cl[1].folder, older, fs::copy_options::recursive);

  auto welcome = [&](const wallet::Wallet& w) {
    request r;
    r.Method = "committee-submit";
    r.WelcomeIdentity = cl[1].service->bindIdentity(w);
    return cl.loop().Run(cl[1].service->coordinate(base::Context{}, r));
  };
  for (size_t i : {2, 3}) cl[1].node->SetUnreachable(cl[i].id(), true);
  auto x = welcome(W('d'));
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_EQ(cl[0].ledger->Height(), 1u);
  EXPECT_EQ(cl[2].ledger->Height(), 0u);
  EXPECT_EQ(cl[3].ledger->Height(), 0u);

  cl.Stop(1);
  fs::remove_all(cl[1].folder);
  fs::copy(older, cl[1].folder, fs::copy_options::recursive);
  cl.Restart(1);
  cl.ConnectAll();
  ASSERT_EQ(cl[1].ledger->Height(), 0u);
  cl[1].node->SetUnreachable(cl[0].id(), true);
  auto other = wallet::Wallet::FromMnemonic(
      "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic", "");
  ASSERT_TRUE(other);
  auto y = welcome(*other);
  ASSERT_TRUE(y) << y.error().Message();
  ASSERT_NE(y->Hash(), x->Hash());

  // Seat 1 signed both at one height, parent and ballot.
  auto vote = [&](const ledger::Block& b) {
    for (const auto& a : b.Certificate)
      if (a.PublicKey == ledger::testing::Pub(seats[1])) return a.Ballot;
    return uint64_t{0};
  };
  ASSERT_NE(vote(*x), 0u);
  ASSERT_EQ(vote(*x), vote(*y));
  ASSERT_EQ(x->PreviousHash, y->PreviousHash);

  // Y reached the node without a seat; now X does.
  for (int i = 0; i < 100 && cl[3].ledger->Height() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(cl[3].ledger->BlockAt(1).first.Hash(), y->Hash());
  request commit;
  commit.Method = "committee-commit";
  commit.Certified = *x;
  auto [answer, st] = cl.loop().Run(cl[0].service->call(base::Context{}, cl[3].id(), commit));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "certificate conflicts with local history");
  {
    std::lock_guard lk(cl[3].service->penalties().mu);
    const auto& q = cl[3].service->penalties().awaiting;
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front().Key, ledger::testing::Hex(ledger::testing::Pub(seats[1])));
    EXPECT_EQ(q.front().Hash, x->Hash());
  }

  ASSERT_TRUE(cl.loop().Run(cl[3].service->SettlePenalties(base::Context{})));
  auto settled = cl.loop().Run(cl[2].service->SettlePenalties(base::Context{}));
  ASSERT_TRUE(settled) << settled.error().Message();
  for (size_t i : {1, 2}) {
    ASSERT_EQ(cl[i].ledger->Height(), 2u) << i;
    EXPECT_TRUE(cl[i].ledger->BlockAt(2).first.Penalty) << i;
    EXPECT_TRUE(cl[i].ledger->Banned(Addr(seats[1]))) << i;
  }
  EXPECT_FALSE(cl[1].service->ActiveValidator()) << "the ban silences its voter";
  EXPECT_TRUE(cl[2].service->ActiveValidator());
}

}  // namespace
}  // namespace ekv::chainnet
