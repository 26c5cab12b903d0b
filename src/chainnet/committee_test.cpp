/*
 * Checks the signed identity record, the custody gate, the switches that follow a network's
 * configuration, and the enabling of a committee voter. The identity tests compare a record made
 * from a fixed seed with stored golden values and then alter one part at a time. The gate tests
 * run a writer on a separate loop while the test thread plays the readers. The service tests build
 * small clusters from ledger configurations, and the committee ones share a fixture that opens
 * voters in temporary folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "chainnet/custody_gate.hpp"
#include "chainnet/identity.hpp"
#include "chainnet/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using testing::Cluster;

// Splits a line at its first space into name and value, so a value may itself contain spaces.
// Empty lines and those starting with '#' are skipped. A file that cannot be opened gives an empty
// map, and the tests then fail at want.at().
std::map<std::string, std::string> golden() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(EKV_SOURCE_DIR) + "/tests/chainnet/golden.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// Writes the high half of a byte first, in lower case: 0xAB gives 10 and 11, hence "ab".
std::string hex(base::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

const std::string kGenesis(32, '\0');

struct Signed {
  crypto::Ed25519PrivateKey key;
  Identity id;
};

// The seed is the bytes 0 to 31 and Ed25519 signatures are deterministic, so the record comes out
// the same on each run and can be compared with a stored text. The genesis is "ab" 32 times, 64
// characters.
Signed goldenIdentity() {
  base::Bytes seed(32);
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i);
  auto key = std::move(*crypto::Ed25519PrivateKey::FromSeed(seed));
  std::string genesis;
  for (int i = 0; i < 32; ++i) genesis += "ab";
  auto id = signIdentity("12D3KooWGoldenPeer", key.PublicKey(), genesis,
                         [&key](base::ByteView m) { return key.Sign(m); });
  return {std::move(key), std::move(id)};
}

TEST(Identity, SigningBytesAndRecordMatchTheIndependentEncoder) {
  const auto want = golden();
  auto s = goldenIdentity();
  EXPECT_EQ(hex(s.id.signingBytes()), want.at("identity_signing"));
  EXPECT_EQ(*json::Encode(s.id), want.at("identity_json"));

  // Carried in a request and decoded again, it still verifies.
  request r;
  r.Method = "committee-member";
  r.Organizer = s.id;
  request back;
  ASSERT_TRUE(decodeBody(*json::Encode(r), back));
  EXPECT_TRUE(back.Organizer->Verify("12D3KooWGoldenPeer", s.id.Genesis));

  // The signed bytes start with the tag and one zero byte, then the JSON text. The zero byte is
  // appended as a char, since a string literal would end at it.
  Identity zero{"p", base::Bytes(32, 0), "g", {}};
  const std::string prefix = std::string(kIdentityTag) + '\0' + "{\"peer_id\":";
  const auto bytes = zero.signingBytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(prefix.size())),
            prefix);
  // The expected ending is 17 characters long: 11 for the quoted name, one colon, four for null
  // and one brace. An empty signature is thus written as null, not left out.
  EXPECT_EQ(std::string(bytes.end() - 17, bytes.end()), "\"signature\":null}");
}

TEST(Identity, VerifiesOnlyForTheDeliveringPeerAndTheLocalGenesis) {
  const auto s = goldenIdentity();
  const std::string peer = s.id.PeerID, genesis = s.id.Genesis;
  // "ab..." and "Ab..." name the same hex value, yet the record must fail: the genesis is compared
  // as text.
  std::string upper_genesis = genesis;
  upper_genesis[0] = 'A';
  std::string lower_peer = peer;
  lower_peer[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_peer[2])));
  // Changes a copy, so s.id stays intact for the other rows.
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
  // In the last row the record and the caller agree on the peer, so comparing names finds nothing.
  // It must still fail, because the signature was made over the earlier name.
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
  // A key of the wrong length has no address, and the result is an empty string instead of a hash
  // of the short key.
  EXPECT_EQ(with([](Identity& i) { i.PublicKey.pop_back(); }).Address(), "");
}

TEST(Identity, ServiceBindsItsOwnPeer) {
  Cluster cl({.members = 1, .config = ledger::testing::Keys()});
  auto& svc = *cl[0].service;
  auto id = svc.bindIdentity(W('b'));
  EXPECT_EQ(id.PeerID, cl[0].id());
  EXPECT_EQ(id.Address(), Addr('b'));
  EXPECT_TRUE(id.Verify(cl[0].id(), svc.genesis()));
}

// Sets stage only once the gate is held, so a stage of 0 shows that the writer is still waiting. A
// failed Lock returns without Unlock, because the gate was never taken. The gate and stage are
// references and must outlive the task.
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
  // The writer runs on the loop's side, and the pause gives it time to start waiting. The refusal
  // checked below depends on that.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage, 0);
  EXPECT_FALSE(g.TryLockShared());  // the writer waits
  g.UnlockShared();
  // One of the two readers is still inside, so the writer must not have moved yet.
  EXPECT_EQ(stage, 0);
  g.UnlockShared();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(stage, 1);
  EXPECT_TRUE(g.TryLockShared());  // taken and released
  g.UnlockShared();
}

// A writer that is cancelled must also take itself out of the waiting count. If it did not,
// readers would be refused for good although nobody holds the gate.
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
  EXPECT_TRUE(g.TryLockShared());
  // Two releases: one for the reader from the start, one for the reader let in after the
  // cancellation.
  g.UnlockShared();
  g.UnlockShared();
  // A second writer is not stranded by the first one's departure.
  EXPECT_TRUE(loop.Run(lockThenRecord(g, base::Context{}, stage)));
}

// An economy 2 network with a test starter. The committee is sorted before the starter is picked,
// so the starter is the lowest address and not simply the first one listed.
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
  const Case cases[] = {
      {"development network", ledger::testing::Devnet(), false, false},
      {"economy 3 committee without a starter", ledger::testing::Pair(), false, true},
      // The test start is open until 200,000,000 units of grants are issued.
      {"economy 2 public test while the start is open", starterNet(), false, false},
      {"economy 2 committee without a starter", ledger::testing::Keys(), false, false},
  };
  // Each row gets a cluster of its own, because the switches are asked of a running service and
  // not of the configuration.
  for (const auto& c : cases) {
    Cluster cl({.members = 1, .config = c.config});
    EXPECT_EQ(cl[0].service->SharedCapacityEnabled(), c.shared) << c.name;
    EXPECT_EQ(cl[0].service->UploadReservationsEnabled(), c.reservations) << c.name;
  }
}

// Opens voters in folders named by process id and a counter, so neither parallel test runs nor two
// voters of one test share a folder. The clusters are locals of the test body and are gone before
// TearDown removes the folders.
class CommitteeEnable : public ::testing::Test {
 protected:
  // A voter that fails to open marks the test as failed and yields null, so the caller goes on
  // instead of dereferencing an error.
  std::unique_ptr<ledger::Voter> voterFor(Cluster& cl, const wallet::Wallet& w) {
    const auto folder =
        std::filesystem::temp_directory_path() /
        ("chainnet-voter-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    folders_.push_back(folder);
    auto v = ledger::OpenVoter(folder, cl[0].ledger.get(), &w);
    EXPECT_TRUE(v) << v.error().Message();
    return v ? std::move(*v) : nullptr;
  }
  void TearDown() override {
    for (const auto& f : folders_) std::filesystem::remove_all(f);
  }
  int count_ = 0;
  std::vector<std::filesystem::path> folders_;
};

// Walks through the refusals in turn: no voter, a signer without a seat, and a second voter after
// a successful one. The refused attempts must leave the service inactive, or the later success
// would prove nothing.
TEST_F(CommitteeEnable, RefusesOutsidersAndASecondVoter) {
  Cluster cl({.members = 1, .config = ledger::testing::Keys(), .engine = true});
  auto& svc = *cl[0].service;
  EXPECT_FALSE(svc.ActiveValidator());
  EXPECT_TRUE(svc.authorityEngine());  // not rotating: the engine alone decides

  auto st = svc.EnableCommittee(nullptr, &W('a'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoSigningIdentity));
  // The voter opens only for seated wallets; the signer is what is checked.
  st = svc.EnableCommittee(voterFor(cl, W('a')), &W('d'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOutsideCommittee));
  EXPECT_EQ(st.error().Message(), "wallet is outside the genesis committee");
  EXPECT_FALSE(svc.ActiveValidator());

  ASSERT_TRUE(svc.EnableCommittee(voterFor(cl, W('a')), &W('a')));
  EXPECT_TRUE(svc.ActiveValidator());
  EXPECT_NE(svc.committeeVoter(), nullptr);
  st = svc.EnableCommittee(voterFor(cl, W('b')), &W('b'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "validator already enabled");

  // Two custody changes may be open at once, and each needs its own end call.
  ASSERT_TRUE(svc.beginCustodyChange());
  ASSERT_TRUE(svc.beginCustodyChange());
  svc.endCustodyChange();
  svc.endCustodyChange();
}

// Enabling succeeds for the node's own wallet although it has no seat, but the service stays
// inactive and shows no voter. The voter is opened with the seated 'a' only because opening needs
// a seat.
TEST_F(CommitteeEnable, StandbyOnARotatingNetworkWaitsForItsSeat) {
  // The node wallet 'c' holds no seat of the pair network of 'a' and 'b'.
  Cluster cl({.members = 1, .config = ledger::testing::Pair(), .engine = true, .wallets = "c"});
  auto& svc = *cl[0].service;
  EXPECT_FALSE(svc.authorityEngine());  // rotating: the engine needs an active voter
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

}  // namespace
}  // namespace ekv::chainnet
