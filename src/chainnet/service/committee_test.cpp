/*
 * Drives the committee side of a node, from the signed identity record up to voting. One golden
 * identity serves two tests, for its exact bytes and for the peer and genesis it verifies for. The
 * custody gate is run with a coroutine writer against readers in the test thread, and a fixture
 * with temporary voter folders covers turning a service into a validator. The handler tests build
 * requests with prepareFrom, deliver them through ask under a chosen sender, and feed the promises
 * from prepare into accept. Each cluster is local to its test, so no ballot carries over.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "chainnet/service/testing.hpp"
#include "chainnet/storage/custody_gate.hpp"
#include "chainnet/wire/identity.hpp"
#include "ledger/approvals.hpp"
#include "ledger/committee.hpp"
#include "support/golden_lines.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Cluster;

// Writes two lowercase digits per byte, high half first: 0x1f gives d[1] and d[15], so "1f".
std::string hexOf(base::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

const std::string kGenesis(32, '\0');

// Keeps the private key beside the record, so that a test can derive the wallet address from the
// key and compare it with the one the identity reports.
struct Signed {
  crypto::Ed25519PrivateKey key;
  Identity id;
};

// Everything that enters the record is fixed: the seed is the bytes 0 to 31 and the genesis is
// "ab" 32 times, 64 characters. Ed25519 signatures are deterministic, so the result can be
// compared with stored text on every run.
Signed goldenIdentity() {
  base::Bytes seed(32);
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  auto key = std::move(*crypto::Ed25519PrivateKey::FromSeed(seed));
  std::string genesis;
  for (int i = 0; i < 32; ++i) genesis += "ab";
  // The signer refers to the local key, so signing has to be finished before the key is moved into
  // the result.
  auto id = signIdentity("12D3KooWGoldenPeer", key.PublicKey(), genesis,
                         [&key](base::ByteView m) { return key.Sign(m); });
  return {std::move(key), std::move(id)};
}

TEST(Identity, SigningBytesAndRecordMatchTheIndependentEncoder) {
  const auto want = support::GoldenLines(EKV_SOURCE_DIR "/tests/chainnet/golden.txt");
  auto s = goldenIdentity();
  EXPECT_EQ(hexOf(s.id.signingBytes()), want.at("identity_signing"));
  EXPECT_EQ(*json::Encode(s.id), want.at("identity_json"));

  // Carried in a request and decoded again, it still verifies.
  request r;
  r.Method = "committee-member";
  r.Organizer = s.id;
  request back;
  // Must stop the test on failure, because back.Organizer is dereferenced on the next line.
  ASSERT_TRUE(decodeBody(*json::Encode(r), back));
  EXPECT_TRUE(back.Organizer->Verify("12D3KooWGoldenPeer", s.id.Genesis));

  // An identity without a signature shows the layout of the signed bytes: the tag, one zero byte,
  // then JSON that starts with the peer ID.
  Identity zero{"p", base::Bytes(32, 0), "g", {}};
  // The zero byte is added as a single char. Inside a string literal it would end the text there,
  // and the JSON part would be lost from the expected prefix.
  const std::string prefix = std::string(kIdentityTag) + '\0' + "{\"peer_id\":";
  const auto bytes = zero.signingBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(prefix.size())),
            prefix);
  // The expected tail has 17 characters: 11 for the quoted name, a colon, 4 for null and the
  // closing brace. An empty signature is therefore written as null and not as an empty string.
  EXPECT_EQ(std::string(bytes.end() - 17, bytes.end()), "\"signature\":null}");
}

TEST(Identity, VerifiesOnlyForTheDeliveringPeerAndTheLocalGenesis) {
  const auto s = goldenIdentity();
  const std::string peer = s.id.PeerID, genesis = s.id.Genesis;
  std::string upper_genesis = genesis;
  upper_genesis[0] = 'A';
  std::string lower_peer = peer;
  lower_peer[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_peer[2])));
  // Works on a copy of the signed identity, so a change made for one row does not reach the
  // others.
  auto with = [&](auto change) {
    Identity id = s.id;
    change(id);
    return id;
  };
  struct Case {
    const char* name;
    Identity id;
    std::string peer, genesis;
    bool ok;
  };
  // The first row is the only one that verifies. The length rows remove or add one byte at the end
  // of the key or signature. In "record claims the peer" the record and the delivering peer agree,
  // so only the signature, made over the original peer ID, is left to refuse it.
  const Case cases[] = {
      {"as signed", s.id, peer, genesis, true},
      {"another peer", s.id, "12D3KooWOtherPeer", genesis, false},
      {"another genesis", s.id, peer, std::string(64, 'c'), false},
      {"genesis in other case", s.id, peer, upper_genesis, false},
      {"peer in other case", s.id, lower_peer, genesis, false},
      {"31-byte key", with([](Identity& i) { i.PublicKey.pop_back(); }), peer, genesis, false},
      {"33-byte key", with([](Identity& i) { i.PublicKey.push_back(0); }), peer, genesis, false},
      {"63-byte signature", with([](Identity& i) { i.Signature.pop_back(); }), peer, genesis,
       false},
      {"flipped signature", with([](Identity& i) { i.Signature[5] ^= 1; }), peer, genesis, false},
      {"record claims the peer", with([](Identity& i) { i.PeerID = "12D3KooWOtherPeer"; }),
       "12D3KooWOtherPeer", genesis, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id.Verify(c.peer, c.genesis), c.ok) << c.name;
  EXPECT_EQ(s.id.Address(), wallet::AddressFromPublicKey(s.key.PublicKey()));
  // A key of the wrong length yields an empty address, not an error, so code that compares
  // addresses has to rule out the empty one itself.
  EXPECT_EQ(with([](Identity& i) { i.PublicKey.pop_back(); }).Address(), "");
}

// The service supplies the peer ID and genesis, while the wallet passed in decides the address.
// Wallet 'b' can thus be bound to the first member's peer.
TEST(Identity, ServiceBindsItsOwnPeer) {
  Cluster cl({.members = 1, .config = ledger::testing::Keys()});
  auto& svc = *cl[0].service;
  auto id = svc.bindIdentity(W('b'));
  EXPECT_EQ(id.PeerID, cl[0].id());
  EXPECT_EQ(id.Address(), Addr('b'));
  EXPECT_TRUE(id.Verify(cl[0].id(), svc.genesis()));
}

// Sets stage to 1 while it holds the exclusive lock, so a stage of 0 tells the tests that the
// writer has not got in. When Lock fails, for instance on a cancelled context, it returns false
// and leaves stage alone. The gate and the counter are held by reference across the wait and must
// outlive the task.
base::Task<bool> lockThenRecord(CustodyGate& g, base::Context ctx, std::atomic<int>& stage) {
  auto st = co_await g.Lock(ctx);
  if (!st) co_return false;
  stage = 1;
  g.Unlock();
  co_return true;
}

TEST(CustodyGate, WaitingWriterShutsOutNewReaders) {
  libp2p::testing::Loop loop;
  CustodyGate g;
  ASSERT_TRUE(g.TryLockShared());
  ASSERT_TRUE(g.TryLockShared());  // two readers at once
  std::atomic<int> stage{0};
  auto writer = testing::Start(loop, lockThenRecord(g, base::Context{}, stage));
  // Gives the writer time to reach the gate and queue. Before it has queued, a further reader
  // could still be admitted and the check below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage, 0);
  EXPECT_FALSE(g.TryLockShared());  // the writer waits
  // One of the two readers is still inside after this, so the writer must go on waiting. The
  // second release is the one that admits it.
  g.UnlockShared();
  EXPECT_EQ(stage, 0);
  g.UnlockShared();
  // Waits for the coroutine to end, so the stage read next is its final value.
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(stage, 1);
  EXPECT_TRUE(g.TryLockShared());  // taken and released
  g.UnlockShared();
}

// A waiting writer blocks new readers, so when it is cancelled its claim must be withdrawn too.
// Otherwise the gate would stay shut with nobody waiting for it.
TEST(CustodyGate, WriterThatGivesUpLetsReadersBackIn) {
  libp2p::testing::Loop loop;
  CustodyGate g;
  ASSERT_TRUE(g.TryLockShared());
  std::atomic<int> stage{0};
  base::CancelSource give_up;
  auto writer = testing::Start(loop, lockThenRecord(g, give_up.Get(), stage));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(g.TryLockShared());
  give_up.Cancel();
  EXPECT_FALSE(writer.get());
  // The reader from the start of the test is still inside, so the gate now has two readers and
  // needs the two releases that follow.
  EXPECT_TRUE(g.TryLockShared());
  g.UnlockShared();
  g.UnlockShared();
  // A second writer is not stranded by the first one's departure.
  EXPECT_TRUE(loop.Run(lockThenRecord(g, base::Context{}, stage)));
}

// The starter is the first address after sorting, which need not be the one of wallet 'a'.
ledger::Config starterNet() {
  ledger::Config c;
  c.ChainID = "ekv-lab-public-v2-start";
  c.GenesisTime = 1'700'000'000;
  c.EconomyVersion = 2;
  c.CommitteeAddresses = {Addr('a'), Addr('b'), Addr('c')};
  std::sort(c.CommitteeAddresses.begin(), c.CommitteeAddresses.end());
  c.TestStarter = c.CommitteeAddresses[0];
  return c;
}

TEST(Switches, FollowTheNetworkAndTheTestStart) {
  ledger::Config devnet3 = ledger::testing::Devnet();
  devnet3.EconomyVersion = 3;
  struct Case {
    const char* name;
    ledger::Config config;
    bool shared, reservations;
  };
  // Shared capacity is expected off in every row. Upload reservations are expected only for the
  // pair network, so economy 2 keeps them off both with a starter and without one.
  const Case cases[] = {
      {"development network", ledger::testing::Devnet(), false, false},
      {"economy 3 committee without a starter", ledger::testing::Pair(), false, true},
      // The test start is open until 200,000,000 units of grants are issued.
      {"economy 2 public test while the start is open", starterNet(), false, false},
      {"economy 2 committee without a starter", ledger::testing::Keys(), false, false},
  };
  for (const auto& c : cases) {
    // The configuration is given when the cluster is built, so each row needs a cluster of its
    // own.
    Cluster cl({.members = 1, .config = c.config});
    EXPECT_EQ(cl[0].service->SharedCapacityEnabled(), c.shared) << c.name;
    EXPECT_EQ(cl[0].service->UploadReservationsEnabled(), c.reservations) << c.name;
  }
}

// Opens voters in folders of their own and removes the folders after the test body has ended, when
// the clusters local to that body are already destroyed.
class CommitteeEnable : public ::testing::Test {
 protected:
  std::unique_ptr<ledger::Voter> voterFor(Cluster& cl, const wallet::Wallet& w) {
    // The process ID separates test programs running side by side, and the counter separates
    // voters within one test, as in chainnet-voter-4711-0 and chainnet-voter-4711-1. The counter
    // restarts with each fixture, so names recur within a process and the cleanup between tests
    // matters.
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("chainnet-voter-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    // Recorded before the voter is opened, so the folder is removed even when opening fails.
    folders_.push_back(folder);
    auto v = ledger::OpenVoter(folder, cl[0].ledger.get(), &w);
    // ASSERT_TRUE would not compile in a function that returns a value, so a failure is recorded
    // here and the caller receives a null voter.
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }
  void TearDown() override {
    for (const auto& f : folders_) std::filesystem::remove_all(f);
  }
  int count_ = 0;
  std::vector<std::filesystem::path> folders_;
};

TEST_F(CommitteeEnable, RefusesOutsidersAndASecondVoter) {
  Cluster cl({.members = 1, .config = ledger::testing::Keys(), .engine = true});
  auto& svc = *cl[0].service;
  EXPECT_FALSE(svc.ActiveValidator());
  EXPECT_TRUE(svc.authorityEngine());  // not rotating: the engine alone decides

  // Wallet 'a' holds a seat, so the missing voter is the only ground for this refusal.
  auto st = svc.EnableCommittee(nullptr, &W('a'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoSigningIdentity));
  // The voter opens only for seated wallets; the signer is what is checked.
  st = svc.EnableCommittee(voterFor(cl, W('a')), &W('d'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOutsideCommittee));
  EXPECT_EQ(st.error().Message(), "wallet is outside the genesis committee");
  EXPECT_FALSE(svc.ActiveValidator());

  // The two refused attempts left nothing behind, so the service can still be enabled. From here
  // on it is an active validator.
  ASSERT_TRUE(svc.EnableCommittee(voterFor(cl, W('a')), &W('a')));
  EXPECT_TRUE(svc.ActiveValidator());
  EXPECT_NE(svc.committeeVoter(), nullptr);
  // Wallet 'b' is seated as well and its voter is valid, which leaves the earlier enabling as the
  // reason to refuse.
  st = svc.EnableCommittee(voterFor(cl, W('b')), &W('b'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "validator already enabled");

  // Custody changes may overlap. Each begin that succeeds must be matched by one end, which is why
  // there are two of each.
  ASSERT_TRUE(svc.beginCustodyChange());
  ASSERT_TRUE(svc.beginCustodyChange());
  svc.endCustodyChange();
  svc.endCustodyChange();
}

TEST_F(CommitteeEnable, StandbyOnARotatingNetworkWaitsForItsSeat) {
  // The node wallet 'c' holds no seat of the pair network of 'a' and 'b'.
  Cluster cl({.members = 1, .config = ledger::testing::Pair(), .engine = true, .wallets = "c"});
  auto& svc = *cl[0].service;
  EXPECT_FALSE(svc.authorityEngine());  // rotating: the engine needs an active voter
  // Enabling succeeds for the node's own wallet although it has no seat, but the service does not
  // become active. Until it does, committeeVoter() stays null and the engine has no authority.
  ASSERT_TRUE(svc.EnableCommittee(voterFor(cl, W('a')), &W('c')));
  EXPECT_FALSE(svc.ActiveValidator());
  EXPECT_EQ(svc.committeeVoter(), nullptr);
  EXPECT_FALSE(svc.authorityEngine());

  // Another wallet than the node's own is an outsider even here.
  Cluster other({.members = 1, .config = ledger::testing::Pair(), .wallets = "c"});
  auto st = other[0].service->EnableCommittee(voterFor(other, W('a')), &W('d'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOutsideCommittee));
}

// Runs one committee request on member `at` as if `from` had sent it.
response ask(Cluster& cl, size_t at, const std::string& from, request r) {
  return cl.loop().Run(cl[at].service->handleCommittee(base::Context{}, from, std::move(r)));
}

// Only the index is kept from the returned pair, so call this for members whose wallet holds a
// seat.
uint16_t seatOf(Cluster& cl, size_t i) {
  return cl[i].ledger->Config().CommitteeIndex(cl.wallet(i).PublicKey()).first;
}

// Builds a prepare for the block after the organizer's tip: on a ledger of height 0 it asks for
// height 1 with the current tip as parent. Pair network callers must add a proposal, since its
// members do not promise without one.
request prepareFrom(Cluster& cl, size_t organizer, uint64_t ballot) {
  request r;
  r.Method = "committee-prepare";
  r.Ballot = ballot;
  r.Height = cl[organizer].ledger->Height() + 1;
  r.ParentHash = cl[organizer].ledger->Tip();
  r.Organizer = cl[organizer].service->bindIdentity(cl.wallet(organizer));
  return r;
}

TEST(CommitteeHandler, GatesByNetworkVoterAndOrganizer) {
  // Keys network of a, b, c; d holds no seat and runs no voter.
  Cluster cl({.members = 4, .config = ledger::testing::Keys(), .engine = true, .voters = true});
  Cluster dev({.members = 1});
  const uint64_t stride = cl[0].ledger->Config().ballotStride();
  // A ballot is a multiple of the stride plus the organizer's seat. With a stride of 1024, seat 2
  // would use 1026 in the first round and 2050 in the second.
  const uint64_t own = stride + seatOf(cl, 0);
  auto with = [&](request r, auto change) {
    change(r);
    return r;
  };
  auto method = [](const char* m) {
    request r;
    r.Method = m;
    return r;
  };
  // A prepare that is in order for member 0. The rows below change one thing in it, its sender or
  // its receiver, so that a single rule decides the answer.
  const request prep = prepareFrom(cl, 0, own);
  request foreign_welcome = method("committee-submit");
  // The record is bound to the third member's peer but is delivered by the first, so it cannot
  // verify for its sender.
  foreign_welcome.WelcomeIdentity = cl[2].service->bindIdentity(W('d'));

  struct Case {
    const char* name;
    Cluster* cluster;
    size_t at;
    std::string from;
    request r;
    std::string want;
  };
  const std::string a = cl[0].id(), b = cl[1].id(), d = cl[3].id();
  // The texts also pin the order of the checks. A correct prepare sent to the fourth member is
  // refused because that node is not voting, whereas a commit sent there gets as far as "missing
  // block", so commits do not need a voter. In "organizer without a seat" the identity is genuine
  // and matches the sender, and it is the ballot that does not belong to it.
  const Case cases[] = {
      {"development network", &dev, 0, a, method("committee-member"), "committee unavailable"},
      {"development network commit", &dev, 0, a, method("committee-commit"),
       "committee unavailable"},
      {"commit without a block", &cl, 3, a, method("committee-commit"), "missing block"},
      {"member of a seatless node", &cl, 3, a, method("committee-member"), "peer is not voting"},
      {"submit to a seatless node", &cl, 3, a, method("committee-submit"), "peer is not voting"},
      {"prepare to a seatless node", &cl, 3, a, prep, "peer is not voting"},
      {"accept to a seatless node", &cl, 3, a, method("committee-accept"), "peer is not voting"},
      {"no organizer", &cl, 1, a, with(prep, [](request& r) { r.Organizer.reset(); }),
       "missing authenticated organizer"},
      {"organizer copied from another peer", &cl, 1, d, prep, "missing authenticated organizer"},
      {"ballot 0", &cl, 1, a, with(prep, [](request& r) { r.Ballot = 0; }),
       "ballot outside authenticated organizer identity"},
      {"ballot of another seat", &cl, 1, a,
       with(prep, [&](request& r) { r.Ballot = stride + seatOf(cl, 1); }),
       "ballot outside authenticated organizer identity"},
      {"organizer without a seat", &cl, 1, d,
       with(prep, [&](request& r) { r.Organizer = cl[3].service->bindIdentity(W('d')); }),
       "ballot outside authenticated organizer identity"},
      {"accept without a proposal", &cl, 1, a,
       with(prep, [](request& r) { r.Method = "committee-accept"; }), "missing proposal"},
      {"not a committee method", &cl, 1, a,
       with(prep, [](request& r) { r.Method = "committee-x"; }), "invalid committee request"},
      {"welcome binding of another peer", &cl, 1, a, foreign_welcome,
       "invalid wallet activation binding"},
      {"lease heads without an organizer", &cl, 1, a, method("committee-storage-heads"),
       "storage replication requires an authenticated committee member"},
      {"lease heads for an outsider", &cl, 1, d,
       with(method("committee-storage-heads"),
            [&](request& r) { r.Organizer = cl[3].service->bindIdentity(W('d')); }),
       "storage replication requires a current validator or an eligible standby"},
      {"unknown lease", &cl, 1, a,
       with(method("committee-storage-lease"),
            [&](request& r) {
              r.Organizer = prep.Organizer;
              r.RepairLeaseID = std::string(64, 'e');
            }),
       "unknown lease evidence"},
  };
  for (const auto& c : cases) {
    const response out = ask(*c.cluster, c.at, c.from, c.r);
    EXPECT_EQ(out.Error, c.want) << c.name;
    EXPECT_FALSE(out.Promise || out.Vote) << c.name;
  }
  // None of the refusals moved a voter.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(cl[i].service->committeeVoter()->Promised(), 0u);

  // The seated answer to a roster probe is the seat signer's binding.
  const response id = ask(cl, 1, a, method("committee-member"));
  ASSERT_TRUE(id.Identity);
  // The record is checked against the peer that answered, not the one that asked.
  EXPECT_TRUE(id.Identity->Verify(b, cl[1].service->genesis()));
  EXPECT_EQ(id.Identity->Address(), cl.wallet(1).Address());
}

// Blocks a member must refuse to vote for, behind a valid promise quorum.
TEST(CommitteeHandler, AcceptRefusesWhatNoUserRequestSettles) {
  Cluster cl({.members = 3, .config = ledger::testing::Keys(), .voters = true});
  const ledger::Config cfg = cl[0].ledger->Config();
  const uint64_t ballot = cfg.ballotStride() + seatOf(cl, 0);
  std::vector<ledger::Promise> promises;
  // Two of the three members promise, and those two promises accompany every accept below, so that
  // the refusals come from the content of the block.
  for (size_t i = 0; i < 2; ++i) {
    const response out = ask(cl, i, cl[0].id(), prepareFrom(cl, 0, ballot));
    ASSERT_TRUE(out.Promise) << out.Error;
    EXPECT_FALSE(out.Approval);  // not a rotating network
    promises.push_back(*out.Promise);
  }

  // Fits the next height and carries neither transactions nor evidence. Each row adds to a fresh
  // copy, and "no transaction" sends it as it is.
  ledger::Block base;
  base.Version = 6;
  base.ChainID = cfg.ChainID;
  base.Height = 1;
  base.PreviousHash = cl[0].ledger->Tip();
  const ledger::Transaction transfer = ledger::testing::UnsignedTransfer(cfg.ChainID);
  // Differs from the transfer in its kind alone, which shows that a storage payment is turned away
  // for its kind before its missing signature counts.
  ledger::Transaction payment = transfer;
  payment.Kind = std::string(ledger::kKindStoragePayment);
  // A genuine claim by wallet 'c' on its own node. The welcome rows misuse it: for another
  // address, with one signature bit flipped, or next to a transfer.
  const Identity claim_c = cl[2].service->bindIdentity(W('c'));

  struct Case {
    const char* name;
    std::function<void(committeeProposal&)> make;
    std::string want;
  };
  // Blocks with a launch page, a penalty or a welcome address have no transaction in most rows and
  // still get their own error, so these kinds are told apart before the rule of exactly one
  // transaction applies.
  const Case cases[] = {
      {"launch page with a claim",
       [&](committeeProposal& p) {
         p.Block.Launch = ledger::Page{};
         p.Claim = claim_c;
       },
       "unexpected evidence on a launch block"},
      {"penalty with capacity evidence",
       [&](committeeProposal& p) {
         p.Block.Penalty = ledger::Penalty{};
         p.Capacity.push_back(capacityReport{});
       },
       "unexpected evidence on a membership block"},
      {"storage flag with a claim",
       [&](committeeProposal& p) {
         p.Storage = true;
         p.Claim = claim_c;
       },
       "unexpected claim in storage proof"},
      {"capacity evidence without the storage flag",
       [&](committeeProposal& p) { p.Capacity.push_back(capacityReport{}); },
       "unexpected capacity evidence"},
      {"already certified",
       [&](committeeProposal& p) {
         p.Block.Transactions = {transfer};
         p.Block.Certificate.push_back(ledger::Attestation{});
       },
       "unexpected certificate or unverified storage claims"},
      {"verified hosts",
       [&](committeeProposal& p) {
         p.Block.Transactions = {transfer};
         p.Block.VerifiedHosts.push_back(ledger::HostWeight{});
       },
       "unexpected certificate or unverified storage claims"},
      {"welcome without a claim", [&](committeeProposal& p) { p.Block.WelcomeAddress = Addr('c'); },
       "invalid welcome evidence"},
      {"welcome with another wallet's claim",
       [&](committeeProposal& p) {
         p.Block.WelcomeAddress = Addr('d');
         p.Claim = claim_c;
       },
       "invalid welcome evidence"},
      {"welcome with a forged claim",
       [&](committeeProposal& p) {
         p.Block.WelcomeAddress = Addr('c');
         p.Claim = claim_c;
         p.Claim->Signature[0] ^= 1;
       },
       "invalid welcome evidence"},
      {"welcome that also pays",
       [&](committeeProposal& p) {
         p.Block.WelcomeAddress = Addr('c');
         p.Claim = claim_c;
         p.Block.Transactions = {transfer};
       },
       "invalid welcome evidence"},
      {"no transaction", [&](committeeProposal&) {}, "expected one signed transaction"},
      {"two transactions",
       [&](committeeProposal& p) {
         p.Block.Transactions = {transfer, transfer};
       },
       "expected one signed transaction"},
      {"a transfer with a claim",
       [&](committeeProposal& p) {
         p.Block.Transactions = {transfer};
         p.Claim = claim_c;
       },
       "expected one signed transaction"},
      {"a storage payment", [&](committeeProposal& p) { p.Block.Transactions = {payment}; },
       "storage settlement needs replicated proof evidence"},
  };
  // Built anew for each row, because ask consumes the request. The same ballot can be used again
  // since no row obtains a vote.
  for (const auto& c : cases) {
    request r;
    r.Method = "committee-accept";
    r.Ballot = ballot;
    r.Promises = promises;
    r.Organizer = cl[0].service->bindIdentity(cl.wallet(0));
    committeeProposal p;
    p.Block = base;
    c.make(p);
    r.Proposal = p;
    const response out = ask(cl, 1, cl[0].id(), std::move(r));
    EXPECT_EQ(out.Error, c.want) << c.name;
    EXPECT_FALSE(out.Vote) << c.name;
  }
  // A forged transfer gets past the shape rules and fails its signature.
  request r;
  r.Method = "committee-accept";
  r.Ballot = ballot;
  r.Promises = promises;
  r.Organizer = cl[0].service->bindIdentity(cl.wallet(0));
  r.Proposal.emplace();
  r.Proposal->Block = base;
  r.Proposal->Block.Transactions = {transfer};
  const response out = ask(cl, 1, cl[0].id(), std::move(r));
  EXPECT_FALSE(out.Vote);
  EXPECT_FALSE(out.Error.empty());
}

// Two seats of the pair network; the value one seat accepted at a height
// outlives a later ballot.
TEST(CommitteeHandler, PairPrepareApprovesAndAcceptPreservesTheAcceptedValue) {
  Cluster cl({.members = 2, .config = ledger::testing::Pair(), .voters = true});
  const ledger::Config cfg = cl[0].ledger->Config();
  const uint64_t stride = cfg.ballotStride();
  // The ballots below rest on this value: seat 0 would use 1024 and then 2048, seat 1 would use
  // 1025 and then 2049.
  ASSERT_EQ(stride, 1024u);
  const std::string organizer = cl[0].id();
  // Makes a welcome block for the given wallet together with the claim that backs it. No block is
  // committed between the two calls, so x and y compete for the same height and welcome slot.
  auto welcome = [&](char w) {
    committeeProposal p;
    auto [b, st] = cl[0].ledger->MakeWelcomeBlock(cl[0].ledger->NextWelcomeSlot(), Addr(w));
    EXPECT_TRUE(st);
    p.Block = std::move(b);
    p.Claim = cl[1].service->bindIdentity(W(w));
    return p;
  };
  const committeeProposal x = welcome('c'), y = welcome('d');

  // Without the proposal, or with one for another height, a rotating
  // network's member does not promise.
  request bare = prepareFrom(cl, 0, stride + seatOf(cl, 0));
  EXPECT_EQ(ask(cl, 1, organizer, bare).Error, "prepare requires a matching proposal");
  bare.Proposal = x;
  // The request asks for height 1, so a block of height 2 does not match it.
  bare.Proposal->Block.Height = 2;
  EXPECT_EQ(ask(cl, 1, organizer, bare).Error, "prepare requires a matching proposal");

  // The three lists run in step, and index i stands for member i only if both members answered. A
  // skipped answer would shift the later ones, so the callers check for a size of 2 before they
  // index.
  struct Round {
    std::vector<ledger::Promise> promises;
    std::vector<ledger::Attestation> approvals;
    std::vector<std::optional<ledger::Block>> priors;
  };
  auto prepare = [&](uint64_t ballot, const committeeProposal& p) {
    Round out;
    for (size_t i = 0; i < 2; ++i) {
      request r = prepareFrom(cl, 0, ballot);
      r.Proposal = p;
      const response a = ask(cl, i, organizer, r);
      EXPECT_TRUE(a.Promise && a.Approval) << a.Error;
      if (!a.Promise || !a.Approval) continue;
      EXPECT_TRUE(ledger::VerifyApproval(cfg, p.Block, *a.Approval));
      out.promises.push_back(*a.Promise);
      out.approvals.push_back(*a.Approval);
      // Empty when the member has accepted nothing at this height, otherwise the block it
      // accepted.
      out.priors.push_back(a.Prior);
    }
    return out;
  };
  // Sends the accept in the name of member 0, the organizer of both rounds, to the member at the
  // given index.
  auto accept = [&](size_t at, uint64_t ballot, committeeProposal p,
                    const std::vector<ledger::Promise>& promises) {
    request r;
    r.Method = "committee-accept";
    r.Organizer = cl[0].service->bindIdentity(cl.wallet(0));
    r.Ballot = ballot;
    r.Promises = promises;
    r.Proposal = std::move(p);
    return ask(cl, at, organizer, std::move(r));
  };

  const uint64_t first = stride + seatOf(cl, 0), second = 2 * stride + seatOf(cl, 0);
  Round r1 = prepare(first, x);
  ASSERT_EQ(r1.promises.size(), 2u);
  committeeProposal x_approved = x;
  x_approved.Block.Approvals = r1.approvals;
  // Has the full set of promises but no approvals, so promises alone do not earn a vote.
  committeeProposal unapproved = x;
  EXPECT_EQ(accept(1, first, unapproved, r1.promises).Error,
            "missing independent proposal approvals");
  // Only seat b accepts x; the organizer's own vote is lost.
  const response voted = accept(1, first, x_approved, r1.promises);
  ASSERT_TRUE(voted.Vote) << voted.Error;
  EXPECT_TRUE(ledger::VerifyAttestation(cfg, x_approved.Block, *voted.Vote));

  Round r2 = prepare(second, y);
  ASSERT_EQ(r2.promises.size(), 2u);
  ASSERT_TRUE(r2.priors[1]);
  // The member accepted the copy of x that carries approvals, yet the hash equals that of plain x.
  // Approvals are therefore no part of the block hash.
  EXPECT_EQ(r2.priors[1]->Hash(), x.Block.Hash());
  // The promise names the accepted block by its hash, and the prior delivers the block itself,
  // which the organizer needs in order to propose it again.
  EXPECT_EQ(r2.promises[1].AcceptedHash, x.Block.Hash());
  // No accept was sent to member 0 in the first round, so it has nothing to report.
  EXPECT_FALSE(r2.priors[0]);
  committeeProposal y_approved = y;
  y_approved.Block.Approvals = r2.approvals;
  // Member 0 never accepted x itself. It refuses y because the second promise in the request names
  // x as already accepted, although y has both approvals and a full set of promises.
  EXPECT_EQ(accept(0, second, y_approved, r2.promises).Error,
            "previously accepted value must be preserved");
  // A stale ballot is refused with the ballot now promised.
  const response stale = accept(0, first, x_approved, r1.promises);
  EXPECT_EQ(stale.Error, "vote preempted or equivocating proposer");
  EXPECT_EQ(stale.Promised, second);
  for (size_t i = 0; i < 2; ++i) {
    // Proposing x under the second ballot succeeds on both members. The approvals date from the
    // first round, so they hold for the block and not for one ballot.
    const response a = accept(i, second, x_approved, r2.promises);
    ASSERT_TRUE(a.Vote) << a.Error;
    EXPECT_EQ(a.Vote->Ballot, second);
  }
}

}  // namespace
}  // namespace ekv::chainnet
