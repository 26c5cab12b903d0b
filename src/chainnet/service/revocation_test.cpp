/*
 * Drives the deletion of a storage lease end to end on a test cluster: the owner revokes the lease
 * with validators, then asks a host to purge its pieces, and the host checks with validators
 * before it releases them. The services run their own request handling, while engine callbacks
 * decide what a validator has on record and what it allows; some tests replace a member's router
 * to script its answers outright. One fixture covers a committee that needs a quorum, the other a
 * development network with one pinned validator. Each operation is a coroutine that the test runs
 * to its end on the cluster's loop.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "chainnet/service/testing.hpp"
#include "rewards/testing.hpp"

namespace ekv::chainnet {
namespace {

using ledger::testing::Addr;
using ledger::testing::W;
using rewards::testing::Hex64;
using testing::Cluster;

// n distinct locations.
std::vector<rewards::Assignment> locations(size_t n) {
  std::vector<rewards::Assignment> out;
  const std::string peer = rewards::testing::Peer(1);
  for (size_t i = 0; i < n; ++i) {
    rewards::Assignment a;
    // The hash input is the index in two bytes, low byte first (2500 would be C4 09), so entries
    // stay distinct up to 65,536. It depends on nothing else, so two calls give equal lists and a
    // shorter list is a prefix of a longer one.
    a.Hash = encoding::HexEncode(crypto::Sha256(base::Bytes{uint8_t(i), uint8_t(i >> 8)}));
    a.PeerID = peer;
    out.push_back(std::move(a));
  }
  return out;
}

// Member 0 (wallet d) owns the lease; members 1 to 3 hold the three seats of
// a committee with a quorum of 2; member 4 (wallet c, no seat) hosts pieces.
class Deletion : public ::testing::Test {
 protected:
  // Wires the validators so that requests are recorded and then handled as usual, and replaces the
  // committee probe on the two members that need a roster.
  Deletion()
      : cl({.members = 5, .config = ledger::testing::Keys(), .engine = true, .wallets = "dabcc"}),
        cfg(cl[0].ledger->Config()) {
    for (size_t i : {1, 2, 3}) {
      const char w = "dabc"[i];
      // The seat number comes from the wallet's key, not from i: CommitteeIndex decides which seat
      // a, b or c holds.
      members.push_back(member{{}, cfg.CommitteeIndex(W(w).PublicKey()).first, cl[i].id()});
      Service* svc = cl[i].service.get();
      ServiceTestAccess::SetRouter(
          *svc, [this, i, svc](base::Context ctx, std::string peer, request r) {
            {
              // Recording comes first because r is moved into routeRequest afterwards. The inner
              // scope drops the lock before the request is handled. A key reads like "1
              // revoke-storage".
              std::lock_guard lk(mu);
              ++requests[std::to_string(i) + " " + r.Method];
              if (r.Method == "revoke-storage") offsets[i].push_back(r.StorageOffset);
            }
            return svc->routeRequest(std::move(ctx), std::move(peer), std::move(r), true);
          });
      // Only the host that held the pieces may delete them.
      cl[i].engine->on_allow_purge = [this](const std::string& owner, const std::string& lease,
                                            const std::string&, const std::string& peer) {
        EXPECT_EQ(owner, Addr('d'));
        return allowPurge.load() && lease == this->lease.ID && peer == cl[4].id();
      };
    }
    // The lambda reads members at each call, so a test can shrink the committee by changing that
    // vector after setup.
    for (size_t i : {0, 4})
      ServiceTestAccess::SetRosterProbe(*cl[i].service,
                                        [this](CallContext, bool) { return roster(members); });
    lease = rewards::testing::PlainLease(cfg);
    EXPECT_TRUE(lease.Sign(cfg, &W('d')));
    // 2,500 locations make three pages: 1,024, 1,024 and 452.
    all = locations(2500);
  }
  // Takes its vector by value so that the coroutine frame holds its own copy, whatever happens to
  // members while it is pending.
  static base::Task<std::vector<member>> roster(std::vector<member> m) { co_return m; }
  int count(const std::string& key) {
    std::lock_guard lk(mu);
    // A key that was never recorded is inserted as 0, so asking for a request that did not arrive
    // is fine.
    return requests[key];
  }
  // Validator i revokes with the full list, or has no record of the lease.
  void revokes(size_t i, bool has_record) {
    // Replaces the member's earlier callback, so a test can change a validator's mind between two
    // calls. The revocation is verified on every call, against the ID of the lease that came with
    // it.
    cl[i].engine->on_revoke = [this, has_record](const std::string& owner, const rewards::Lease& l,
                                                 const std::optional<rewards::LeaseRevocation>& rev)
        -> base::Result<std::vector<rewards::Assignment>> {
      EXPECT_EQ(owner, Addr('d'));
      EXPECT_TRUE(rev && rev->Verify(cfg, l.ID, owner));
      if (!has_record) return base::Fail(rewards::ErrNoCustodyRecord);
      return all;
    };
  }

  // Must stay declared before cfg, whose initializer reads the configuration from member 0 of this
  // cluster.
  Cluster cl;
  ledger::Config cfg;
  std::vector<member> members;
  rewards::Lease lease;
  std::vector<rewards::Assignment> all;
  // Written by the test and read inside the validators' engine callbacks, hence atomic.
  std::atomic<bool> allowPurge{true};
  std::mutex mu;
  std::map<std::string, int> requests;
  // Offsets in order of arrival, by member. Nothing clears them between calls, so they describe a
  // single revocation only until the next one starts.
  std::map<size_t, std::vector<int64_t>> offsets;
};

// Validators with records fall from two to one while three are connected, then only one validator
// is connected at all. The two shortages give different errors.
TEST_F(Deletion, RevocationPagesAndNeedsAQuorumWithCustodyRecords) {
  revokes(1, true);
  revokes(2, true);
  revokes(3, false);
  auto got = cl.loop().Run(cl[0].service->RevokeStorage(base::Context{}, "", lease));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, all);  // the same list from two members, each location once
  // The next offset is the number of locations received so far; the third page ends at 2,500 and
  // says there are no more.
  for (size_t i : {1, 2}) EXPECT_EQ(offsets[i], (std::vector<int64_t>{0, 1024, 2048}));
  // A validator without a record is asked for the first page only.
  EXPECT_EQ(offsets[3], std::vector<int64_t>{0});

  revokes(2, false);
  got = cl.loop().Run(cl[0].service->RevokeStorage(base::Context{}, "", lease));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "revocation requires a validator quorum with custody records");

  // Leaves member 1, which still has its record, so it is the number of connected seats that falls
  // short of the quorum of 2.
  members.resize(1);
  got = cl.loop().Run(cl[0].service->RevokeStorage(base::Context{}, "", lease));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "revocation requires a connected validator quorum");
}

// What a scripted validator answers for the page at `offset`.
using Pager = std::function<response(int64_t offset)>;

// Routers return a call to these plain functions instead of being coroutines themselves:
// parameters passed by value live in the coroutine frame, while a lambda's captures live only as
// long as the lambda.
base::Task<response> paged(Pager p, int64_t offset) { co_return p(offset); }
base::Task<response> cannedAnswer(response r) { co_return r; }

TEST_F(Deletion, TheOwnerRefusesMalformedPagesAndStopsAtTheBound) {
  const auto page = locations(1024);
  const std::string id = lease.ID;
  // Answers with the first n entries of page, so n may not exceed 1,024. An empty accepted stands
  // for the right lease ID.
  auto answer = [&](size_t n, bool more, std::string accepted = "") {
    response r;
    r.Accepted = accepted.empty() ? id : accepted;
    r.RepairLocations.assign(page.begin(), page.begin() + static_cast<ptrdiff_t>(n));
    r.MoreLocations = more;
    return r;
  };
  struct Case {
    const char* name;
    Pager pager;
    std::string error;
    int calls;
  };
  const std::string bad = "invalid storage revocation acknowledgement";
  // A page that announces more must be full, so 1,000 with more fails at once. The bound is 16
  // pages of 1,024, or 16,384 locations: the request at offset 15,360 is the sixteenth, and a
  // validator that still has more then is refused without a seventeenth.
  const Case cases[] = {
      {"1,000 with more", [&](int64_t) { return answer(1000, true); }, bad, 1},
      {"another lease", [&](int64_t) { return answer(3, false, Hex64(9)); }, bad, 1},
      {"a page over 1,024",
       [&](int64_t) {
         auto r = answer(1024, false);
         r.RepairLocations.push_back(page[0]);
         return r;
       },
       bad, 1},
      {"a validator that always has more", [&](int64_t) { return answer(1024, true); },
       "storage revocation lists more locations than allowed", 16},
      {"exactly the bound", [&](int64_t off) { return answer(1024, off + 1024 < 16384); }, "", 16},
      {"no history",
       [&](int64_t) {
         response r;
         r.Error = "storage lease history unavailable";
         return r;
       },
       "no registered custody record for this storage lease", 1},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    ServiceTestAccess::SetRouter(*cl[1].service,
                                 [&calls, p = c.pager](base::Context, std::string, request r) {
                                   ++calls;
                                   return paged(p, r.StorageOffset);
                                 });
    // Calls the step for a single validator directly, so no quorum hides or rewrites its error.
    auto got = cl.loop().Run(cl[0].service->revokeOn(base::Context{}, cl[1].id(), lease));
    EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.name;
    if (got) {
      // Every page repeats the same 1,024 hashes, yet all are counted: revokeOn joins pages
      // without dropping duplicates.
      EXPECT_EQ(got->size(), 16384u) << c.name;
    }
    if (!got && c.error.starts_with("no registered")) {
      // The error must carry its kind as well as its text, so that callers can tell a missing
      // record from a bad answer.
      EXPECT_TRUE(got.error().Is(rewards::ErrNoCustodyRecord));
    }
    EXPECT_EQ(calls.load(), c.calls) << c.name;
  }
}

TEST_F(Deletion, PurgeIsConfirmedOnceAndListsUnattributedPieces) {
  auto& host = *cl[4].node;
  // The host reports this hash back instead of releasing it, which is why only pieces 1 and 3 show
  // up as released below.
  host.unattributed = {Hex64(2)};
  auto purge = [&](std::vector<std::string> hashes) {
    return cl.loop().Run(
        cl[0].service->PurgeStorage(base::Context{}, cl[4].id(), lease.ID, std::move(hashes)));
  };
  auto got = purge({Hex64(1), Hex64(2), Hex64(3)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector<std::string>{Hex64(2)});
  EXPECT_EQ(host.releasedPieces(),
            (std::vector<std::string>{Hex64(1) + "/" + lease.ID, Hex64(3) + "/" + lease.ID}));
  int asked = 0;
  for (size_t i : {1, 2, 3}) {
    // Three hashes travel in one check, so no validator is asked twice. Two must be asked to reach
    // the quorum; whether the third is asked is left open.
    EXPECT_LE(count(std::to_string(i) + " check-storage-purge"), 1) << i;
    asked += count(std::to_string(i) + " check-storage-purge");
  }
  EXPECT_GE(asked, 2);

  allowPurge = false;
  got = purge({Hex64(4)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "storage purge lacks matching validator acknowledgements");
  // The two releases are those of the first purge; the refused one added none.
  EXPECT_EQ(host.releasedPieces().size(), 2u);
}

TEST_F(Deletion, HostsAndValidatorsRefuseMalformedDeletions) {
  const Identity owner = cl[0].service->bindIdentity(W('d'));
  // Sends a hand-built request from member 0, going around the preparation that PurgeStorage and
  // RevokeStorage do on the owner's side.
  auto ask = [&](size_t to, request r) {
    return cl.loop().Run(cl[0].service->call(base::Context{}, cl[to].id(), std::move(r))).first;
  };
  auto purge = [&](std::string method, std::vector<std::string> hashes,
                   std::optional<Identity> binding, std::string who = Addr('d')) {
    request r;
    r.Method = std::move(method);
    r.RepairIdentity = std::move(binding);
    r.Purge = PurgeRequest{lease.ID, std::move(who), std::move(hashes)};
    return r;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(Hex64(i));
  const std::string invalid = "invalid storage purge request";
  revokes(1, true);
  // A valid request that the variants below copy and spoil in one place each. It must stay intact
  // itself, since it is sent again at the end.
  request revoke;
  revoke.Method = "revoke-storage";
  revoke.RepairIdentity = owner;
  revoke.Lease = lease;
  revoke.LeaseRevocation = rewards::SignLeaseRevocation(lease.ID, W('d'), cfg);
  request unbound = revoke;
  unbound.RepairIdentity.reset();
  request leaseless = revoke;
  leaseless.Lease.reset();
  request negative = revoke;
  negative.StorageOffset = -1;
  request beyond = revoke;
  beyond.StorageOffset = 2501;
  // Member 2 has no record while member 1 keeps the full list, so the case's target member decides
  // which answer is possible.
  revokes(2, false);
  request forged = revoke;
  // Flips one bit of the signature in the copy only. Sent to member 2, the request is answered
  // with the error for a missing record.
  forged.Lease->Signature[0] ^= 1;
  struct Case {
    const char* name;
    size_t to;
    request r;
    std::string error;
  };
  const Case cases[] = {
      {"33 hashes", 4, purge("purge-storage", many, owner), invalid},
      {"no hash", 4, purge("purge-storage", {}, owner), invalid},
      {"an upper-case hash", 4, purge("purge-storage", {"A" + Hex64(1).substr(1)}, owner),
       "invalid storage purge hash"},
      {"a purge without a binding", 4, purge("purge-storage", {Hex64(1)}, std::nullopt),
       "storage owner identity required"},
      {"another owner", 4, purge("purge-storage", {Hex64(1)}, owner, Addr('a')),
       "storage owner mismatch"},
      {"a revocation without a binding", 1, unbound, "storage owner identity required"},
      {"a revocation without a lease", 1, leaseless, "missing storage coordinator or signed lease"},
      {"a negative offset", 1, negative, "invalid storage custody offset"},
      {"an offset past the list", 1, beyond, "invalid storage custody offset"},
      {"a forged lease the engine has no record of", 2, forged,
       "storage lease history unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.to, c.r).Error, c.error) << c.name;

  // A check needs no binding, and is answered for the host that asks only.
  request check = purge("check-storage-purge", {Hex64(1)}, std::nullopt);
  // The engine callback allows the purge for member 4 as the asking peer; the same request from
  // member 0 is turned down next.
  EXPECT_EQ(cl.loop().Run(cl[4].service->call(base::Context{}, cl[1].id(), check)).first.Accepted,
            lease.ID);
  EXPECT_EQ(ask(1, check).Error, "storage purge not authorized");
  request last = revoke;
  // An offset equal to the list's length is valid and gives an empty last page; 2,501 above is the
  // first one refused.
  last.StorageOffset = 2500;
  auto end = ask(1, last);
  EXPECT_EQ(end.Accepted, lease.ID);
  EXPECT_TRUE(end.RepairLocations.empty());
  EXPECT_FALSE(end.MoreLocations);

  // Refused rather than delayed while a membership change holds the gate.
  auto& gate = cl[1].service->custodyGate();
  // The test holds the gate itself during the call, so a handler that waited for it could not
  // answer. After Unlock the same request succeeds, so the refusal left nothing behind.
  ASSERT_TRUE(cl.loop().Run(gate.Lock(base::Context{})));
  EXPECT_EQ(ask(1, revoke).Error, "custody handover pending");
  gate.Unlock();
  EXPECT_EQ(ask(1, revoke).Accepted, lease.ID);
}

// A receipt must name the lease and may list only hashes that were asked for, each at most once.
// Pieces 1 and 2 are requested, so listing 1 passes while 5, or 1 twice, does not.
TEST_F(Deletion, TheOwnerChecksTheHostsReceipt) {
  struct Case {
    const char* name;
    std::string accepted;
    std::vector<std::string> unattributed;
    std::string error;
  };
  const Case cases[] = {
      {"another lease", Hex64(9), {}, "missing storage purge receipt"},
      {"a hash not asked for", lease.ID, {Hex64(5)}, "unexpected storage purge receipt"},
      {"a hash twice", lease.ID, {Hex64(1), Hex64(1)}, "unexpected storage purge receipt"},
      {"a sound receipt", lease.ID, {Hex64(1)}, ""},
  };
  for (const auto& c : cases) {
    response canned;
    canned.Accepted = c.accepted;
    canned.Unattributed = c.unattributed;
    ServiceTestAccess::SetRouter(*cl[4].service, [canned](base::Context, std::string, request) {
      return cannedAnswer(canned);
    });
    auto got = cl.loop().Run(
        cl[0].service->PurgeStorage(base::Context{}, cl[4].id(), lease.ID, {Hex64(1), Hex64(2)}));
    EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.name;
  }
}

// A development network: member 0 is the pinned validator, member 1 owns the
// lease and member 2 hosts its pieces.
class DevDeletion : public ::testing::Test {
 protected:
  DevDeletion()
      : cl({.members = 3, .engine = true, .wallets = "adc"}), cfg(cl[0].ledger->Config()) {
    lease = rewards::testing::PlainLease(cfg);
    EXPECT_TRUE(lease.Sign(cfg, &W('d')));
    // Names member 0 as the authority the host consults before purging; the test's last step
    // points it elsewhere.
    cl[2].service->EnableAutomaticUploads(cl[0].id());
  }
  Cluster cl;
  ledger::Config cfg;
  rewards::Lease lease;
};

TEST_F(DevDeletion, ThePinnedValidatorRevokesAndAuthorizesThePurge) {
  // Captured by reference, so setting it to true later changes the answer of the callback already
  // installed.
  bool has_record = false;
  cl[0].engine->on_revoke = [&](const std::string& owner, const rewards::Lease&,
                                const std::optional<rewards::LeaseRevocation>& rev)
      -> base::Result<std::vector<rewards::Assignment>> {
    EXPECT_EQ(owner, Addr('d'));
    EXPECT_FALSE(rev);  // a development network takes the owner's binding alone
    if (!has_record) return base::Fail(rewards::ErrNoCustodyRecord);
    return locations(3);
  };
  auto got = cl.loop().Run(cl[1].service->RevokeStorage(base::Context{}, cl[0].id(), lease));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(rewards::ErrNoCustodyRecord)) << got.error().Message();
  has_record = true;
  got = cl.loop().Run(cl[1].service->RevokeStorage(base::Context{}, cl[0].id(), lease));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 3u);
  // Member 2 is connected but not the pinned validator, and the error kind says so.
  got = cl.loop().Run(cl[1].service->RevokeStorage(base::Context{}, cl[2].id(), lease));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotPinnedValidator));

  // Counts engine calls, which come once per piece: one request with two hashes gives 2.
  std::atomic<int> checks{0};
  cl[0].engine->on_allow_purge = [&](const std::string&, const std::string&, const std::string&,
                                     const std::string& peer) {
    EXPECT_EQ(peer, cl[2].id());
    ++checks;
    return true;
  };
  auto purged = cl.loop().Run(
      cl[1].service->PurgeStorage(base::Context{}, cl[2].id(), lease.ID, {Hex64(1), Hex64(2)}));
  ASSERT_TRUE(purged) << purged.error().Message();
  EXPECT_TRUE(purged->empty());
  EXPECT_EQ(checks.load(), 2);  // one request for both pieces
  EXPECT_EQ(cl[2].node->releasedPieces().size(), 2u);

  // A host whose authority does not verify purges nothing.
  cl[2].service->EnableAutomaticUploads(cl[1].id());
  purged =
      cl.loop().Run(cl[1].service->PurgeStorage(base::Context{}, cl[2].id(), lease.ID, {Hex64(3)}));
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().Message(), "storage coordinator unavailable");
  // Still the two pieces from the purge that succeeded.
  EXPECT_EQ(cl[2].node->releasedPieces().size(), 2u);
}

}  // namespace
}  // namespace ekv::chainnet
