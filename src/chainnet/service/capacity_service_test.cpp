// The member's side of capacity rounds over real services on loopback: the
// report handler, vault samples and their collection, and the candidate
// block each member rebuilds from a round's reports.
#include <gtest/gtest.h>

#include "chainnet/service/testing.hpp"
#include "chainnet/storage/capacity.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::Pub;
using ledger::testing::W;
using testing::Cluster;

// Reports and samples hold signatures as byte vectors, while signing returns a fixed-size array.
base::Bytes sig(const crypto::Ed25519Signature& s) { return base::Bytes(s.begin(), s.end()); }

// Works from the cluster's own clock and the member's configuration, not from wall time, so the
// slot matches what the services compute.
uint64_t latestSlot(Cluster& cl, size_t i) {
  auto [slot, ok] = rewards::LatestCompletedSlot(cl.now().load(), cl[i].ledger->Config());
  EXPECT_TRUE(ok);
  return slot;
}

// A report of `seat` for host `host` naming `peer`, signed as given.
capacityReport report(const ledger::Config& cfg, uint64_t slot, const std::string& parent,
                      char seat, char host, std::string peer,
                      const std::function<void(capacityReport&)>& edit = {}) {
  capacityReport r;
  r.Genesis = ledger::GenesisID(cfg);
  r.Parent = parent;
  r.Slot = slot;
  r.Peer = std::move(peer);
  r.Host = Pub(host);
  r.Seat = Pub(seat);
  // The edit comes before signing, so an edited report still has valid signatures and is refused
  // for its content. A test that wants a forgery has to change the report afterwards.
  if (edit) edit(r);
  r.HostSig = sig(W(host).Sign(r.payload()));
  r.SeatSig = sig(W(seat).Sign(r.payload()));
  return r;
}

// A sample of wallet w for `peer`, answering the set's challenge.
vaultSample sampleOf(const sampleSet& set, const ledger::Config& cfg, const std::string& parent,
                     uint64_t slot, char w, std::string peer, uint64_t bytes) {
  // The digest is a fixed filler of 32 bytes, and the signature stays empty until the other fields
  // are in place.
  vaultSample s{std::move(peer), Pub(w), bytes, base::Bytes(32, 6), {}};
  // Uses s.Peer because peer has already been moved from. Callers fill in the set's nonce and
  // coordinator first, since the challenge is taken from the set.
  const auto ch = set.challenge(ledger::GenesisID(cfg), parent, s.Peer, slot);
  s.Signature = sig(W(w).Sign(s.payload(ch)));
  return s;
}

// Sender, receiver and amount are fixed, so the nonce is what gives each payment its own ID.
ledger::Transaction payment(const ledger::Config& cfg, uint64_t nonce) {
  return *ledger::NewTransfer(&W('c'), Addr('d'), 1, nonce, cfg);
}

// ---- reportCapacity ----

// Member 0 (wallet a) organizes; member 1 (wallet b) reports. Both hold
// their wallet's seat.
class Reports : public ::testing::Test {
 protected:
  explicit Reports(ledger::Config cfg = ledger::testing::Pair())
      : cl({.members = 2,
            .config = std::move(cfg),
            .engine = true,
            .wallets = "ab",
            .voters = true}) {
    // Read back from the ledger because the parameter was moved into the cluster. Slot and parent
    // also come from member 1, the one that will judge the request.
    cfg_ = cl[1].ledger->Config();
    slot = latestSlot(cl, 1);
    parent = cl[1].ledger->Tip();
  }
  // Builds a request that member 1 accepts as it stands, so each test can spoil one part and know
  // what caused the refusal.
  request ask() {
    request r;
    r.Method = "committee-capacity";
    r.CapacitySlot = slot;
    r.ParentHash = parent;
    r.Organizer = cl[0].service->bindIdentity(W('a'));
    // Only the pair network works with sample sets; elsewhere even an empty one is refused. The
    // sample names a peer outside the cluster, so member 1 has no vault of its own to compare it
    // with.
    if (cfg_.PairNetwork()) {
      sampleSet set;
      set.Nonce = base::Bytes(32, 1);
      set.Coordinator = Pub('a');
      set.Samples = {sampleOf(set, cfg_, parent, slot, 'c', "12D3KooWPeerC", 20 * kGigabyte)};
      r.SampleSet = set;
    }
    return r;
  }
  // Hands the request straight to member 1's handler, with the sender given by hand. That lets a
  // test pretend that some other peer relayed it; by default the sender is the organizer.
  response answer(request r, std::string from = {}) {
    if (from.empty()) from = cl[0].id();
    return cl.loop().Run(cl[1].service->reportCapacity(from, std::move(r)));
  }

  Cluster cl;
  ledger::Config cfg_;
  uint64_t slot = 0;
  std::string parent;
};

TEST_F(Reports, RefusesRequestsOutsideTheRound) {
  using Edit = std::function<void(request&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string from;
    std::string_view error;
  };
  // The accepted slots can be read from this table and the next test: slot + 1 and slot - 2 are
  // refused, while slot and slot - 1 pass.
  const Case cases[] = {
      {"no organizer", [](request& r) { r.Organizer.reset(); }, {}, kMissingOrganizer},
      {"organizer relayed by another peer", {}, cl[1].id(), kMissingOrganizer},
      {"organizer without a seat",
       [&](request& r) { r.Organizer = cl[0].service->bindIdentity(W('c')); },
       {},
       kRoundNotCurrent},
      {"two slots back", [&](request& r) { r.CapacitySlot = slot - 2; }, {}, kRoundNotCurrent},
      {"slot not yet complete",
       [&](request& r) { r.CapacitySlot = slot + 1; },
       {},
       kRoundNotCurrent},
      {"parent not the tip",
       [](request& r) { r.ParentHash = std::string(64, '5'); },
       {},
       kRoundNotCurrent},
      {"no sample set", [](request& r) { r.SampleSet.reset(); }, {}, kInvalidSampleSet},
      {"set of another coordinator",
       [](request& r) { r.SampleSet->Coordinator = Pub('b'); },
       {},
       kInvalidSampleSet},
      {"forged sample",
       [](request& r) { r.SampleSet->Samples[0].Bytes += kGigabyte; },
       {},
       kInvalidSampleSet},
      {"sample claiming this node with another wallet",
       [&](request& r) {
         // The sample is correctly signed by wallet c, but it names the peer ID of member 1, whose
         // wallet is b. The member can only notice this by comparing the sample with itself.
         r.SampleSet->Samples = {
             sampleOf(*r.SampleSet, cfg_, parent, slot, 'c', cl[1].id(), 20 * kGigabyte)};
       },
       {},
       kInvalidSampleSet},
  };
  for (const auto& c : cases) {
    request r = ask();
    // Cases that change only the sender leave the edit empty, and calling an empty function would
    // throw.
    if (c.edit) c.edit(r);
    const response got = answer(std::move(r), c.from);
    EXPECT_EQ(got.Error, c.error) << c.name;
    EXPECT_FALSE(got.Capacity) << c.name;
  }
}

TEST_F(Reports, SignedReportCarriesTheEngineProofsAndTheSetHash) {
  const auto tx1 = payment(cfg_, 1), tx2 = payment(cfg_, 2);
  std::vector<ledger::Transaction> ready{tx1, tx2};
  // The report is expected to list payments in ID order, and the IDs do not follow the nonces, so
  // the engine's list is sorted first.
  std::sort(ready.begin(), ready.end(), [](auto& x, auto& y) { return x.ID() < y.ID(); });
  cl[1].engine->ready = ready;
  cl[1].engine->weights = {{Addr('c'), 3 * kGigabyte}};
  cl[1].node->reserved = 20 * kGigabyte;

  for (uint64_t s : {slot, slot - 1}) {
    request r = ask();
    r.CapacitySlot = s;
    if (s != slot) {
      // The challenge covers the slot, so the sample that ask() signed for the latest slot would
      // not verify one slot earlier and is signed anew.
      r.SampleSet->Samples = {
          sampleOf(*r.SampleSet, cfg_, parent, s, 'c', "12D3KooWPeerC", 20 * kGigabyte)};
    }
    // Taken before the request is moved into the call.
    const std::string commitment = r.SampleSet->commitment();
    const response got = answer(std::move(r));
    ASSERT_TRUE(got.Capacity) << got.Error;
    const capacityReport& rep = *got.Capacity;
    EXPECT_TRUE(rep.valid(s, parent, cfg_));
    EXPECT_EQ(rep.SetHash, commitment);
    // The member returns only the hash of the set it checked and does not send the set back.
    EXPECT_FALSE(rep.Set);
    EXPECT_EQ(rep.Peer, cl[1].id());
    EXPECT_EQ(rep.Bytes, 0u) << "economy 3 reports no vault bytes whatever the vault holds";
    EXPECT_EQ(rep.Host, Pub('b'));
    EXPECT_EQ(rep.Seat, Pub('b'));
    EXPECT_EQ(rep.Ready, (std::vector<std::string>{ready[0].ID(), ready[1].ID()}));
    EXPECT_EQ(rep.External, cl[1].engine->weights);
  }
}

TEST_F(Reports, StaysWithinTheLimitsOfItsOwnRule) {
  std::vector<ledger::Transaction> ready;
  // One payment more than a report may carry, so the member has to cut its list to stay valid.
  for (uint64_t n = 1; n <= kMaxReady + 1; ++n) ready.push_back(payment(cfg_, n));
  std::sort(ready.begin(), ready.end(), [](auto& x, auto& y) { return x.ID() < y.ID(); });
  std::vector<ledger::HostWeight> weights;
  // The bound is inclusive on purpose: it makes kMaxExternal + 1 weights, one more than fits.
  for (size_t i = 0; i <= kMaxExternal; ++i) {
    base::Bytes key(32, 0);
    // Spreads the index over the first eight key bytes, lowest byte first, so that each key and
    // its address differ. For i = 258, key[0] is 2 and key[1] is 1.
    for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(i >> (8 * b));
    weights.push_back({wallet::AddressFromPublicKey(key), 1});
  }
  std::sort(weights.begin(), weights.end(), [](auto& x, auto& y) { return x.Address < y.Address; });
  cl[1].engine->ready = ready;
  cl[1].engine->weights = weights;
  const response got = answer(ask());
  ASSERT_TRUE(got.Capacity) << got.Error;
  // An overfull engine must lead to a shortened report that still passes validation, not to an
  // error.
  EXPECT_TRUE(got.Capacity->valid(slot, parent, cfg_));
  ASSERT_EQ(got.Capacity->Ready.size(), kMaxReady);
  EXPECT_EQ(got.Capacity->Ready.back(), ready[kMaxReady - 1].ID()) << "the lowest IDs go first";
  EXPECT_EQ(got.Capacity->External.size(), kMaxExternal);
}

TEST_F(Reports, TheRoundLanesCarryTheMethod) {
  // Sends the request from member 0 through call(), where the other tests of this fixture enter
  // the handler directly. The status is dropped; a failed call shows up as a missing report.
  const response got = cl.loop().Run([](Cluster& c, request r) -> base::Task<response> {
    auto [answer, st] = co_await c[0].service->call({}, c[1].id(), std::move(r));
    co_return answer;
  }(cl, ask()));
  ASSERT_TRUE(got.Capacity) << got.Error;
  EXPECT_TRUE(got.Capacity->valid(slot, parent, cfg_));
}

class OpenReports : public Reports {
 protected:
  // On this configuration PairNetwork() is expected to be false, so ask() attaches no sample set.
  OpenReports() : Reports(testing::CommitteeV3()) {}
};

TEST_F(OpenReports, NoSamplesOffThePairNetworkAndNothingReadyWithoutAnEngine) {
  request with_set = ask();
  // The set is empty, yet its mere presence is enough for a refusal.
  with_set.SampleSet = sampleSet{};
  EXPECT_EQ(answer(std::move(with_set)).Error, kUnexpectedSamples);

  Cluster bare({.members = 2,
                .config = testing::CommitteeV3(),
                .engine = false,
                .wallets = "ab",
                .voters = true});
  bare[1].node->reserved = 20 * kGigabyte;
  // ask() fills in values of the fixture's cluster, so the organizer and the parent are replaced
  // with those of the bare one. The slot is kept.
  request r = ask();
  r.Organizer = bare[0].service->bindIdentity(W('a'));
  r.ParentHash = bare[1].ledger->Tip();
  const response got = bare.loop().Run(bare[1].service->reportCapacity(bare[0].id(), r));
  ASSERT_TRUE(got.Capacity) << got.Error;
  // Looks at the encoded text because the rule is that empty fields are left out altogether; the
  // decoded report could not tell a missing list from an empty one.
  const std::string text = *json::Encode(*got.Capacity);
  EXPECT_EQ(text.find("\"ready\""), std::string::npos);
  EXPECT_EQ(text.find("\"external\""), std::string::npos);
  EXPECT_EQ(text.find("\"set_hash\""), std::string::npos);
  EXPECT_EQ(got.Capacity->Bytes, 0u);
  EXPECT_TRUE(got.Capacity->valid(slot, r.ParentHash, bare[1].ledger->Config()));
}

// ---- vault samples ----

// Member 0 (wallet a, seat a) organizes; members 1 and 2 share wallet b.
class Samples : public ::testing::Test {
 protected:
  // Sharing wallet b between two members lets the tests check that a wallet counts once however
  // many peers it runs.
  Samples()
      : cl({.members = 3, .config = ledger::testing::Pair(), .engine = true, .wallets = "abb"}) {
    cfg_ = cl[0].ledger->Config();
    slot = latestSlot(cl, 0);
    parent = cl[0].ledger->Tip();
    for (size_t i = 0; i < 3; ++i) {
      // Member i reserves 20 + i gigabytes and has its own digest, so a sample can be traced to
      // the vault it came from. A vault without a digest counts as not fully allocated and gives
      // no sample.
      cl[i].node->reserved = (20 + i) * kGigabyte;
      cl[i].node->digest.emplace();
      cl[i].node->digest->fill(static_cast<uint8_t>(i + 1));
    }
  }
  Identity organizer() { return cl[0].service->bindIdentity(W('a')); }
  sampleSet collect() {
    return cl.loop().Run(cl[0].service->collectPairSamples({}, slot, parent, organizer()));
  }
  // The identity calls are made for the connections they open: until then collect() finds no peers
  // and returns only member 0's own sample.
  void connect() {
    for (size_t i : {1, 2}) {
      auto id = cl.loop().Run(cl[0].service->GetIdentity({}, cl[i].id()));
      ASSERT_TRUE(id) << id.error().Message();
    }
  }
  // Like ask() above, this builds an acceptable request, applies one edit and enters the handler
  // directly with a chosen sender.
  response challenge(size_t to, const std::function<void(request&)>& edit = {},
                     std::string from = {}) {
    request r;
    r.Method = "committee-sample";
    r.SampleNonce = base::Bytes(32, 8);
    r.CapacitySlot = slot;
    r.ParentHash = parent;
    r.Organizer = organizer();
    if (edit) edit(r);
    if (from.empty()) from = cl[0].id();
    return cl.loop().Run(cl[to].service->answerSample(from, std::move(r)));
  }

  Cluster cl;
  ledger::Config cfg_;
  uint64_t slot = 0;
  std::string parent;
};

TEST_F(Samples, AnswerProvesTheVaultForTheChallenge) {
  const response got = challenge(1);
  ASSERT_TRUE(got.Sample) << got.Error;
  // Rebuilds the challenge from the nonce and coordinator used in the request. The answer has to
  // verify against it without anything else from the member.
  sampleSet set;
  set.Nonce = base::Bytes(32, 8);
  set.Coordinator = Pub('a');
  EXPECT_TRUE(got.Sample->valid(set.challenge(cl[1].service->genesis(), parent, cl[1].id(), slot)));
  EXPECT_EQ(got.Sample->Bytes, 21 * kGigabyte);
  EXPECT_EQ(got.Sample->Host, Pub('b'));

  struct Case {
    const char* name;
    std::function<void(request&)> edit;
    std::string from;
    std::string_view error;
  };
  // Two kinds of refusal are kept apart: a request that is malformed or relayed is an invalid
  // challenge, while a well-formed one from a wallet without a seat, or for an old slot or parent,
  // is outside the round.
  const Case cases[] = {
      {"short nonce", [](request& r) { r.SampleNonce.pop_back(); }, {}, kInvalidChallenge},
      {"no organizer", [](request& r) { r.Organizer.reset(); }, {}, kInvalidChallenge},
      {"organizer relayed", {}, cl[2].id(), kInvalidChallenge},
      {"organizer without a seat",
       [&](request& r) { r.Organizer = cl[0].service->bindIdentity(W('c')); },
       {},
       kChallengeOutside},
      {"stale slot", [&](request& r) { r.CapacitySlot = slot - 2; }, {}, kChallengeOutside},
      {"stale parent",
       [](request& r) { r.ParentHash = std::string(64, '1'); },
       {},
       kChallengeOutside},
  };
  for (const auto& c : cases) EXPECT_EQ(challenge(1, c.edit, c.from).Error, c.error) << c.name;

  // Passing 10 GB is not enough by itself: 10 GB plus one byte is refused just like 9 GB, while
  // member 1 answered above with 21 GB.
  for (uint64_t bytes : {uint64_t{0}, 9 * kGigabyte, 10 * kGigabyte + 1}) {
    cl[2].node->reserved = bytes;
    EXPECT_EQ(challenge(2).Error, kNoReservation) << bytes;
  }
  // Restores a reservation that is acceptable, so the missing digest is the only reason left for
  // the refusal.
  cl[2].node->reserved = 20 * kGigabyte;
  cl[2].node->digest.reset();
  EXPECT_EQ(challenge(2).Error, kNoReservation) << "a vault that is not fully allocated";
}

TEST_F(Samples, CollectionKeepsOneSamplePerWalletTheSmallerPeer) {
  const sampleSet alone = collect();
  ASSERT_EQ(alone.Samples.size(), 1u) << "no connected peer: only the own sample";
  EXPECT_EQ(alone.Samples[0].Peer, cl[0].id());

  connect();
  const sampleSet set = collect();
  ASSERT_EQ(set.Samples.size(), 2u);
  EXPECT_EQ(set.Coordinator, Pub('a'));
  // Peer IDs are not known in advance, so the test works out at run time which of the two peers
  // should represent wallet b.
  const std::string smaller = std::min(cl[1].id(), cl[2].id());
  bool own = false, shared = false;
  for (const auto& s : set.Samples) {
    // The order of samples in the set is not assumed; the flags only record that each expected
    // pair of peer and wallet is there.
    own = own || (s.Peer == cl[0].id() && s.Host == Pub('a'));
    shared = shared || (s.Peer == smaller && s.Host == Pub('b'));
  }
  EXPECT_TRUE(own && shared);
  EXPECT_NE(set.Nonce, alone.Nonce) << "a fresh nonce every round";
  // All three members accept the set, including the one whose sample was left out in favor of the
  // smaller peer.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(cl[i].service->checkPairSamples(set, parent, slot, cfg_)) << i;

  // The set that lists both peers of one wallet is refused.
  sampleSet both = set;
  const std::string larger = std::max(cl[1].id(), cl[2].id());
  for (const auto& s : set.Samples)
    if (s.Peer == smaller) {
      // The twin is signed by wallet b over the challenge for the larger peer, so its signature is
      // not what gets the set refused.
      vaultSample twin = sampleOf(set, cfg_, parent, slot, 'b', larger, s.Bytes);
      both.Samples.push_back(twin);
    }
  EXPECT_FALSE(both.valid(parent, slot, cfg_));

  // A peer whose vault stopped answering drops out of the set.
  cl[1].node->digest.reset();
  // Both have to stop answering, since either one could supply the sample for wallet b.
  cl[2].node->digest.reset();
  EXPECT_EQ(collect().Samples.size(), 1u);
}

TEST_F(Samples, OwnSampleMustMatchTheLocalVault) {
  connect();
  const sampleSet set = collect();
  // Members 1 and 2 add up to 3, so the subtraction gives the one that the set does not name.
  const size_t named = cl[1].id() < cl[2].id() ? 1 : 2, other = 3 - named;
  cl[named].node->reserved = 30 * kGigabyte;
  EXPECT_FALSE(cl[named].service->checkPairSamples(set, parent, slot, cfg_))
      << "the member named by the sample sees its vault changed";
  // Shares wallet b with the named member but runs another peer, so the change does not concern
  // it: the comparison goes by peer and not by wallet.
  EXPECT_TRUE(cl[other].service->checkPairSamples(set, parent, slot, cfg_));
  EXPECT_TRUE(cl[0].service->checkPairSamples(set, parent, slot, cfg_));
}

// ---- storageCandidate ----

// One member (wallet a, seat a) rebuilding a round of economy 3.
class Candidate : public ::testing::Test {
 protected:
  // The engine starts with the same payment and weight that round() puts in its reports, so an
  // unedited round builds and each test removes one piece of that agreement.
  explicit Candidate(ledger::Config cfg = testing::CommitteeV3())
      : cl({.members = 1,
            .config = std::move(cfg),
            .engine = true,
            .wallets = "a",
            .voters = true}) {
    cfg_ = cl[0].ledger->Config();
    slot = latestSlot(cl, 0);
    parent = cl[0].ledger->Tip();
    tx = payment(cfg_, 1);
    cl[0].engine->ready = {tx};
    cl[0].engine->weights = {{Addr('d'), 100}};
  }
  // Seat a names this node; seat b some other node. Both agree on the
  // payment and on 100 bytes of host d unless edited.
  std::vector<capacityReport> round(const std::function<void(capacityReport&)>& edit_own = {},
                                    const std::function<void(capacityReport&)>& edit_other = {}) {
    // The returned function copies the edit and runs it after the defaults, so a test can override
    // any default before report() signs the result.
    auto fill = [this](const std::function<void(capacityReport&)>& edit) {
      return [this, edit](capacityReport& r) {
        r.Ready = {tx.ID()};
        r.External = {{Addr('d'), 100}};
        if (edit) edit(r);
      };
    };
    return {report(cfg_, slot, parent, 'a', 'a', cl[0].id(), fill(edit_own)),
            report(cfg_, slot, parent, 'b', 'b', "12D3KooWOtherMember", fill(edit_other))};
  }
  base::Result<ledger::Block> build(std::vector<capacityReport> reports,
                                    std::optional<uint64_t> at = {}) {
    return cl.loop().Run(
        cl[0].service->storageCandidate({}, at.value_or(slot), parent, std::move(reports)));
  }
  // Success turns into the word "built", so accepted and refused rounds can be compared as plain
  // strings.
  std::string failure(std::vector<capacityReport> reports) {
    auto b = build(std::move(reports));
    return b ? std::string("built") : b.error().Message();
  }

  Cluster cl;
  ledger::Config cfg_;
  uint64_t slot = 0;
  std::string parent;
  ledger::Transaction tx;
};

TEST_F(Candidate, BuildsTheAgreedBlockOnTheParent) {
  auto b = build(round());
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Slot, slot);
  EXPECT_EQ(b->PreviousHash, parent);
  ASSERT_EQ(b->Transactions.size(), 1u);
  EXPECT_EQ(b->Transactions[0].ID(), tx.ID());
  EXPECT_EQ(b->VerifiedHosts, (std::vector<ledger::HostWeight>{{Addr('d'), 100}}));
  // Occupied hosts are filled only from the sampled vaults of the pair network, so they stay empty
  // here.
  EXPECT_TRUE(b->OccupiedHosts.empty());
  // The same reports in the other order give the same block.
  auto reports = round();
  std::swap(reports[0], reports[1]);
  auto again = build(reports);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Hash(), b->Hash());
  // The engine guards its record with this mutex. The last entry must hold the round's slot
  // together with an empty list.
  std::lock_guard lk(cl[0].engine->noted_mu);
  ASSERT_FALSE(cl[0].engine->noted.empty());
  EXPECT_EQ(cl[0].engine->noted.back(), (std::pair<uint64_t, std::vector<std::string>>{slot, {}}));
}

TEST_F(Candidate, RefusesWhatItCannotCheckItself) {
  struct Case {
    const char* name;
    std::vector<capacityReport> reports;
    std::string error;
  };
  // Starts from two reports and ends with four. Seat c appears twice among them, yet the expected
  // error is about the size of the round, so that check has to run before the one for duplicates.
  auto three = round();
  three.push_back(report(cfg_, slot, parent, 'c', 'c', "12D3KooWThird"));
  three.push_back(report(cfg_, slot, parent, 'c', 'd', "12D3KooWFourth"));
  // The table runs from faults of the whole round, through single reports, to clashes between
  // reports. The last three cases show that peer, seat and host must all match this node: a report
  // with only part of them right is refused.
  const Case cases[] = {
      {"below the quorum", {round()[0]}, "invalid test capacity round"},
      {"above the committee", three, "invalid test capacity round"},
      {"set hash off the pair network",
       round({}, [](capacityReport& r) { r.SetHash = std::string(64, 'e'); }),
       "inconsistent reservation witnesses"},
      {"solo report", round({}, [](capacityReport& r) { r.Solo = true; }),
       "invalid test capacity evidence"},
      {"report of another slot",
       {round()[0], report(cfg_, slot - 1, parent, 'b', 'b', "12D3KooWOtherMember")},
       "invalid test capacity evidence"},
      {"one seat twice",
       {round()[0], report(cfg_, slot, parent, 'a', 'b', "12D3KooWOtherMember")},
       "duplicate or unregistered capacity contributor"},
      {"two seats naming one peer",
       {report(cfg_, slot, parent, 'c', 'c', "12D3KooWOtherMember"), round()[1]},
       "duplicate or unregistered capacity contributor"},
      {"another seat naming this node",
       {report(cfg_, slot, parent, 'b', 'b', cl[0].id()),
        report(cfg_, slot, parent, 'c', 'c', "12D3KooWThird")},
       "local test reservation changed"},
      {"this seat naming another node",
       {report(cfg_, slot, parent, 'a', 'a', "12D3KooWElsewhere"), round()[1]},
       "local test reservation changed"},
      {"this seat with another host",
       {report(cfg_, slot, parent, 'a', 'c', cl[0].id()), round()[1]},
       "local test reservation changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.reports), c.error) << c.name;

  // The reports still agree on the payment, but this member's engine no longer has it. Agreement
  // among the others does not replace the member's own proof.
  cl[0].engine->ready.clear();
  EXPECT_EQ(failure(round()), "storage fee lacks local proof");
}

TEST_F(Candidate, AgreedWeightsNeedTheLocalMeasurement) {
  // The reports agree on 100, so a local measurement of 99 is refused while 100 and 101 pass: the
  // member must have measured at least what is credited.
  for (uint64_t local : {99, 100, 101}) {
    cl[0].engine->weights = {{Addr('d'), local}};
    EXPECT_EQ(failure(round()), local < 100 ? "storage reward lacks local proof" : "built")
        << local;
  }
}

TEST_F(Candidate, ParentThatMovesDuringTheBuildIsRefused) {
  Cluster& c = cl;
  const uint64_t s = slot;
  // The engine is asked for ready payments in the middle of the build, so the hook can move the
  // tip between the first look at the parent and the finished block. It uses slot s - 1, which
  // leaves the slot being built free.
  cl[0].engine->on_ready = [&c, s](uint64_t) {
    auto b = c[0].ledger->MakeCapacityBlock(s - 1, {}, {{Addr('d'), 1}}, {});
    ASSERT_TRUE(b) << b.error().Message();
    // The ledger only takes a certified block, so the block is sealed before it is applied.
    ledger::testing::Seal(c[0].ledger->Config(), *b);
    ASSERT_TRUE(c[0].ledger->ApplyBlock(*b, c.now().load()));
  };
  EXPECT_EQ(failure(round()), "capacity parent changed");
}

TEST_F(Candidate, WithoutReportsOnlyWhereReservationsDoNotApply) {
  EXPECT_EQ(failure({}), "waiting for capacity reports");
  // Without reports a committee network has to wait, but this configuration leaves block building
  // to the engine.
  Cluster plain({.members = 1, .config = ledger::testing::Keys(), .engine = true});
  // The hook copies the slot it is given, so the 7 in the result shows that the call reached the
  // engine and that its block came back.
  plain[0].engine->on_prepare = [](uint64_t s) -> base::Result<ledger::Block> {
    ledger::Block b;
    b.Slot = s;
    return b;
  };
  auto b = plain.loop().Run(plain[0].service->storageCandidate({}, 7, parent, {}));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Slot, 7u) << "the engine's own proof-round block";
}

// The pair network: the first report carries the round's sample set.
class PairCandidate : public Candidate {
 protected:
  // The base constructor has to finish first, because signing the sample needs cfg_, slot and
  // parent. The weights it gave the engine are replaced with 30 GB for wallet c.
  PairCandidate() : Candidate(ledger::testing::Pair()) {
    set.Nonce = base::Bytes(32, 2);
    set.Coordinator = Pub('a');
    set.Samples = {sampleOf(set, cfg_, parent, slot, 'c', "12D3KooWPeerC", 40 * kGigabyte)};
    cl[0].engine->weights = {{Addr('c'), 30 * kGigabyte}};
  }
  // The seats sign different measurements of the same host, 30 and 35 GB, so that the block shows
  // which of them counts.
  std::vector<capacityReport> pairRound(bool second_carries_set = false) {
    auto edit = [this](uint64_t measured) {
      return [this, measured](capacityReport& r) {
        r.SetHash = set.commitment();
        r.Ready = {tx.ID()};
        r.External = {{Addr('c'), measured}};
      };
    };
    auto reports = std::vector<capacityReport>{
        report(cfg_, slot, parent, 'a', 'a', cl[0].id(), edit(30 * kGigabyte)),
        report(cfg_, slot, parent, 'b', 'b', "12D3KooWOtherMember", edit(35 * kGigabyte))};
    // Attached after the report was signed, and the round still builds, so the signatures do not
    // depend on the set being present.
    reports[0].Set = set;
    if (second_carries_set) reports[1].Set = set;
    return reports;
  }
  sampleSet set;
};

TEST_F(PairCandidate, CreditsSampledVaultsAndTheAgreedOccupancy) {
  auto b = build(pairRound());
  ASSERT_TRUE(b) << b.error().Message();
  const std::string host = wallet::AddressFromPublicKey(Pub('c'));
  // The sampled vault size, 40 GB, goes to the verified hosts. The occupied part is the lower of
  // the two measurements, 30 and 35 GB, and this member's engine confirms those 30 GB.
  EXPECT_EQ(b->VerifiedHosts, (std::vector<ledger::HostWeight>{{host, 40 * kGigabyte}}));
  EXPECT_EQ(b->OccupiedHosts, (std::vector<ledger::HostWeight>{{host, 30 * kGigabyte}}));
  ASSERT_EQ(b->Transactions.size(), 1u);

  EXPECT_EQ(failure(pairRound(true)), "inconsistent reservation witnesses")
      << "a second copy of the same set";
  auto swapped = pairRound();
  // The order of reports matters here, unlike off the pair network, where swapping them gives the
  // same block.
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(failure(swapped), "host responses missing or invalid") << "the set leads the round";
  auto forged = pairRound();
  // Changed after signing, so the sample no longer matches its signature, while the reports still
  // carry the hash of the original set.
  forged[0].Set->Samples[0].Bytes += kGigabyte;
  EXPECT_EQ(failure(forged), "host responses missing or invalid");
}

}  // namespace
}  // namespace ekv::chainnet
