/*
 * Checks signed revocations, the revoking of leases, the right to delete their pieces and the
 * effect of sanctions. The signature and encoding tests compare against golden texts or altered
 * copies of a good value. The engine tests open an engine from an Env, get a lease into it either
 * by registering one through Revoking or by planting a whole Persisted with
 * EngineAccess::SetState, then compare the state, and often the file bytes, before and after a
 * call. Failures are provoked through the file system hook, which makes renames return EIO, or by
 * latching the engine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/encoding/encoding.hpp"
#include "rewards/custody_testing.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

// Signatures depend on these exact bytes, so a change of layout has to show up here.
TEST(LeaseRevocation, MessageIsPinned) {
  const auto& golden = CustodyGolden();
  const base::Bytes plain = revocationMessage(Repeat("0f", 32), Repeat("ab", 32));
  // 21 bytes of tag, a zero, 64 of genesis ID, a zero and 64 of lease ID make 151.
  EXPECT_EQ(plain.size(), 151u);
  EXPECT_EQ(encoding::HexEncode(plain), golden.at("revocation plain"));
  // IDs whose characters vary also catch bytes reordered within an ID, which the repeated pairs
  // above could hide.
  EXPECT_EQ(encoding::HexEncode(
                revocationMessage(Repeat("0123456789abcdef", 4), Repeat("fedcba9876543210", 4))),
            golden.at("revocation mixed"));
}

// Every case departs from one good revocation in a single respect, so each refusal can be put down
// to that respect.
TEST(LeaseRevocation, VerifiesOnlyTheOwnersWordOnOneLeaseOfOneNetwork) {
  const ledger::Config keys = ledger::testing::Keys();
  const std::string id = Id(7);
  const std::string owner = W('d').Address();
  const LeaseRevocation good = SignLeaseRevocation(id, W('d'), keys);
  EXPECT_EQ(good.Key, Pub('d'));
  EXPECT_TRUE(good.Verify(keys, id, owner));
  // Keeps the length and changes only the case of the first six characters. The signature is made
  // over this very text, so the refusal comes from validHash and not from a mismatch in the
  // message.
  const std::string upper = "ABCDEF" + id.substr(6);
  struct Case {
    const char* name;
    LeaseRevocation r;
    ledger::Config network;
    std::string lease, owner;
  } cases[] = {
      {"another lease", good, keys, Id(8), owner},
      {"another network", good, ledger::testing::Devnet(), id, owner},
      {"not the owner's key", good, keys, id, W('c').Address()},
      {"signed by someone else", SignLeaseRevocation(id, W('c'), keys), keys, id, owner},
      {"lease ID not canonical", SignLeaseRevocation(upper, W('d'), keys), keys, upper, owner},
      {"short key",
       [&] {
         LeaseRevocation r = good;
         // Leaves 31 bytes, which Verify turns away before it derives an address from the key.
         r.Key.pop_back();
         return r;
       }(),
       keys, id, owner},
      {"tampered signature",
       [&] {
         LeaseRevocation r = good;
         // One flipped bit. The key still yields the owner's address here, so the signature check
         // itself has to refuse.
         r.Signature[5] ^= 1;
         return r;
       }(),
       keys, id, owner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.r.Verify(c.network, c.lease, c.owner));
  }
}

// Saved states keep decoding, seats and revocations included, and encode
// back to the very same bytes.
TEST(CustodyState, SavedRecordsDecodeAndEncodeBackUnchanged) {
  // Encoding the decoded state again and comparing text catches a field that is read but not
  // written back, as well as any change in member order.
  const auto& golden = CustodyGolden();
  for (const char* name : {"state custody", "state empty"}) {
    SCOPED_TRACE(name);
    const std::string& text = golden.at(name);
    auto s = decodeState(base::AsBytes(text));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(json::Encode(*s).value(), text);
  }
  const Persisted s = decodeState(base::AsBytes(golden.at("state custody"))).value();
  const RetiredStorage& r = s.Retired.at(Repeat("ab", 32));
  ASSERT_TRUE(r.Revocation);
  EXPECT_EQ(r.Revocation->Key.size(), 32u);
  EXPECT_EQ(r.Revocation->Signature.size(), 64u);
  // The second record has no revocation, so the golden text covers both the present and the absent
  // form.
  EXPECT_FALSE(s.Retired.at(Repeat("cd", 32)).Revocation);
  ASSERT_EQ(s.Leases.at(0).SpreadSeats.size(), 2u);
  EXPECT_EQ(s.Leases[0].SpreadSeats[0].Bucket, 2);
  // A null where nothing was recorded reads as nothing.
  auto nulls = decodeState(base::AsBytes(std::string(
      R"({"retired_storage":{"x":{"committee_revocation":null,"owner":"o"}},"version":6,)"
      R"("leases":[{"spread_seats":null,"lease":)" +
      json::Encode(Lease{}).value() + R"(}],"pending":null})")));
  ASSERT_TRUE(nulls) << nulls.error().Message();
  EXPECT_FALSE(nulls->Retired.at("x").Revocation);
  EXPECT_TRUE(nulls->Leases.at(0).SpreadSeats.empty());
  // Strict as the rest of the state: a stray member is refused.
  EXPECT_FALSE(decodeState(base::AsBytes(std::string(
      R"({"retired_storage":{"x":{"committee_revocation":{"key":null,"signature":null,"x":1},)"
      R"("owner":"o"}},"version":6,"leases":null,"pending":null})"))));
}

// Owner b's lease on the development network, still waiting for its payment.
struct Revoking {
  // The defaults give a lease of wallet b on a chain without a committee, where RevokeStorage
  // works with no signed revocation. Tests of the committee rule pass Keys() and wallet d instead.
  explicit Revoking(ledger::Config cfg = ledger::testing::Devnet(), char owner = 'b')
      : env(std::move(cfg)), owner(owner) {
    e = env.Open();
    lease = TwoPieceLease(env.led.cfg, owner, env.Slot());
    if (!env.led.cfg.IsCommittee()) {
      // The lease changes here, so it is signed again before Register sees it.
      lease.AutoRepair = true;
      EXPECT_TRUE(lease.Sign(env.led.cfg, &W(owner)));
    }
    EXPECT_TRUE(e->Register(lease, PaymentFor(env.led.cfg, lease, owner)));
    env.led.paid_by.insert({lease.ID, W(owner).Address()});
  }
  std::string Owner() const { return W(owner).Address(); }
  // Declared before e, so the engine is destroyed first, while the ledger and file system it was
  // opened on still exist.
  Env env;
  char owner;
  std::unique_ptr<Engine> e;
  Lease lease;
};

TEST(Revoke, RetiresTheLiveEntryWithEveryPossibleHolder) {
  Revoking f;
  // Opens a repair that would put piece 1 on host 3 and leaves it unfinished. Host 3 may already
  // have the bytes, so it must be among the holders returned.
  auto grant = f.e->BeginRepair(f.lease.ID, Copy(1, 100, 3), "");
  ASSERT_TRUE(grant) << grant.error().Message();
  ASSERT_EQ(f.e->Pending(), 1u);
  auto got = f.e->RevokeStorage(f.Owner(), f.lease);
  ASSERT_TRUE(got) << got.error().Message();
  // The two primary holders come first, then the repair target.
  const std::vector<Assignment> holders = {Held(1, 1), Held(2, 2), Held(1, 3)};
  EXPECT_EQ(*got, holders);
  const Persisted s = EngineAccess::State(*f.e);
  EXPECT_TRUE(s.Leases.empty());
  EXPECT_TRUE(s.Pending.empty());
  const RetiredStorage& r = s.Retired.at(f.lease.ID);
  EXPECT_TRUE(r.Revoked);
  EXPECT_EQ(r.Owner, f.Owner());
  // No signature was supplied and this chain asks for none, so the record is revoked without
  // evidence.
  EXPECT_FALSE(r.Revocation);
  // The repair grant went with the lease.
  ExpectFails(f.e->FinishRepair(*grant, true), ErrRepairGrantExpired);
  // Again: the same answer, and nothing written.
  const base::Bytes file = f.env.FileBytes();
  // The lease is no longer live by now, so this answer can come only from the retired record.
  EXPECT_EQ(f.e->RevokeStorage(f.Owner(), f.lease).value(), holders);
  EXPECT_EQ(f.env.FileBytes(), file);
  EXPECT_EQ(EngineAccess::State(*f.e), s);
}

TEST(Revoke, ARecordFromExpiryBecomesRevoked) {
  Revoking f;
  // Moves the clock two slots beyond the length of the lease: one lasting 10 slots would get 12
  // slots' worth of seconds.
  f.env.clock += int64_t(slotSeconds(f.env.led.cfg) * (f.lease.EndSlot - f.lease.StartSlot + 2));
  EngineAccess::Prune(*f.e);
  ASSERT_FALSE(EngineAccess::State(*f.e).Retired.at(f.lease.ID).Revoked);
  // Host 1 is listed with piece 1, yet expiry alone gives no right to delete; the same question is
  // allowed below once the record is revoked.
  EXPECT_FALSE(f.e->AllowPurge(f.Owner(), f.lease.ID, Hex64(1), Peer(1)));
  // Nothing is live any more, so this takes the path that only marks the existing record. No
  // repair was begun, hence just the two primary holders.
  auto got = f.e->RevokeStorage(f.Owner(), f.lease);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Assignment>{Held(1, 1), Held(2, 2)}));
  EXPECT_TRUE(EngineAccess::State(*f.e).Retired.at(f.lease.ID).Revoked);
  EXPECT_TRUE(f.e->AllowPurge(f.Owner(), f.lease.ID, Hex64(1), Peer(1)));
}

TEST(Revoke, CommitteesNeedTheOwnersSignedRevocation) {
  Revoking f(ledger::testing::Keys(), 'd');
  const ledger::Config& cfg = f.env.led.cfg;
  // Broken on purpose to show the order of checks: on a chain without a committee the same damage
  // yields ErrLeaseSignature, as in Refusals.
  Lease tampered = f.lease;
  tampered.Signature[0] ^= 1;
  // Refused before the lease is looked at.
  ExpectFails(f.e->RevokeStorage(f.Owner(), tampered), ErrMissingRevocation);
  // A genuine signature by the right owner, but over lease 9, counts as no revocation at all.
  ExpectFails(f.e->RevokeWithEvidence(f.Owner(), f.lease, SignLeaseRevocation(Id(9), W('d'), cfg)),
              ErrMissingRevocation);
  const LeaseRevocation word = SignLeaseRevocation(f.lease.ID, W('d'), cfg);
  ASSERT_TRUE(f.e->RevokeWithEvidence(f.Owner(), f.lease, word));
  // The evidence must be stored unchanged, because AllowPurge verifies it again from the record on
  // community chains.
  EXPECT_EQ(EngineAccess::State(*f.e).Retired.at(f.lease.ID).Revocation, word);
}

// The cases follow the order of checks in RevokeWithEvidence for the lease and the asker, then
// what the engine holds. Each one gets a fresh Revoking, so planted state does not leak into the
// next.
TEST(Revoke, Refusals) {
  const ledger::Config dev = ledger::testing::Devnet();
  struct Case {
    const char* name;
    std::function<base::Status(Revoking&)> run;
    const base::Sentinel* want;
  } cases[] = {
      {"tampered lease",
       [](Revoking& f) {
         Lease l = f.lease;
         l.Signature[0] ^= 1;
         return Outcome(f.e->RevokeStorage(f.Owner(), l));
       },
       &ErrLeaseSignature},
      {"asked by another wallet",
       [](Revoking& f) { return Outcome(f.e->RevokeStorage(W('c').Address(), f.lease)); },
       &ErrRevocationOwner},
      {"never held",
       [&](Revoking& f) {
         // The lease is well formed and signed by its owner, so it passes the first checks and
         // fails only because the engine has neither an entry nor a record under ID 9.
         return Outcome(f.e->RevokeStorage(f.Owner(), TwoPieceLease(dev, 'b', 5, Id(9))));
       },
       &ErrNoCustodyRecord},
      {"record of another owner",
       [](Revoking& f) {
         Persisted s = EngineAccess::State(*f.e);
         // operator[] creates the record while the lease is still live, which shows that a
         // record's owner is checked even when a live entry would match.
         s.Retired[f.lease.ID].Owner = W('c').Address();
         EngineAccess::SetState(*f.e, s);
         return Outcome(f.e->RevokeStorage(f.Owner(), f.lease));
       },
       &ErrOtherWallet},
      {"entry of another owner",
       [&](Revoking& f) {
         Persisted s = EngineAccess::State(*f.e);
         // Same ID but owned by wallet c, so the lease passed in and the entry held disagree about
         // the owner.
         s.Leases[0].Current = TwoPieceLease(dev, 'c', 5, f.lease.ID);
         EngineAccess::SetState(*f.e, s);
         return Outcome(f.e->RevokeStorage(f.Owner(), f.lease));
       },
       &ErrOtherWallet},
      {"latched",
       [](Revoking& f) {
         EngineAccess::Latch(*f.e, ErrStateWriteFailed.With("disk"));
         return Outcome(f.e->RevokeStorage(f.Owner(), f.lease));
       },
       &ErrStateWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Revoking f;
    const Persisted before = EngineAccess::State(*f.e);
    auto got = c.run(f);
    ExpectFails(got, *c.want);
    const Persisted after = EngineAccess::State(*f.e);
    EXPECT_EQ(after.Leases.size(), 1u);
    EXPECT_EQ(after.Pending, before.Pending);
    // A record may exist, since one case plants it; what a refusal must not leave behind is a
    // revoked one.
    EXPECT_FALSE(after.Retired.contains(f.lease.ID) && after.Retired.at(f.lease.ID).Revoked);
  }
  // Recognised by identity, as callers do, not by its text.
  Revoking f;
  auto got = f.e->RevokeStorage(f.Owner(), TwoPieceLease(dev, 'b', 5, Id(9)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNoCustodyRecord));
  // An error built from the same text does not match, so callers cannot be fooled by equal
  // wording.
  EXPECT_FALSE(base::Error(std::string(ErrNoCustodyRecord.Text())).Is(ErrNoCustodyRecord));
}

TEST(Revoke, FailedSaveLeavesTheEntryThePaymentAndNoRecord) {
  Revoking f;
  // RevokeStorage prunes before it takes its rollback copies, and that pruning is not undone.
  // Doing it here first lets the state be compared as a whole afterwards.
  EngineAccess::Prune(*f.e);
  const Persisted before = EngineAccess::State(*f.e);
  ASSERT_EQ(before.Pending.size(), 1u);
  const base::Bytes file = f.env.FileBytes();
  // Only the rename fails, so the saved file must still hold its earlier bytes.
  f.env.fs->hook = [](const localfs::testing::Op& op) {
    return op.kind == localfs::testing::Op::kRename ? EIO : 0;
  };
  auto got = f.e->RevokeStorage(f.Owner(), f.lease);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(std::errc::io_error)) << got.error().Message();
  EXPECT_EQ(EngineAccess::State(*f.e), before);
  EXPECT_EQ(f.env.FileBytes(), file);
  f.env.fs->hook = nullptr;
  // The same call works once renames do, so a failed rename neither latches the engine nor leaves
  // half a revocation behind.
  EXPECT_TRUE(f.e->RevokeStorage(f.Owner(), f.lease));
}

// Which host may delete which piece of a retired lease.
TEST(AllowPurge, Matrix) {
  const ledger::Config pair = ledger::testing::Pair();
  const std::string id = Id(7);
  const std::string owner = W('b').Address();
  // Starts from a revoked record with piece 1 on host 1 and piece 2 on host 2, then lets the case
  // alter it. Piece 3 is therefore on no list.
  auto record = [&](std::function<void(RetiredStorage&)> f) {
    RetiredStorage r;
    r.Owner = owner;
    r.Revoked = true;
    r.Locations = {Held(1, 1), Held(2, 2)};
    f(r);
    return r;
  };
  auto same = [](RetiredStorage&) {};
  const LeaseRevocation word = SignLeaseRevocation(id, W('b'), pair);
  struct Case {
    const char* name;
    bool community;
    RetiredStorage r;
    std::string owner;
    // The piece asked about, then the host asking. With 2, 1 host 1 wants to delete piece 2, which
    // is listed with host 2.
    int piece, peer;
    bool allowed;
    std::function<void(Env&, Engine&)> setup = [](Env&, Engine&) {};
  } cases[] = {
      {"its own piece", false, record(same), owner, 1, 1, true},
      {"a piece listed with another host", false, record(same), owner, 2, 1, false},
      {"a piece of nobody's", false, record(same), owner, 3, 1, false},
      {"a spread record's piece", false, record([](auto& r) { r.Spread = true; }), owner, 2, 1,
       true},
      {"the standby's piece", false, record([](auto& r) { r.Standby = Peer(9); }), owner, 2, 9,
       true},
      {"another host than the standby", false, record([](auto& r) { r.Standby = Peer(9); }), owner,
       2, 8, false},
      {"spread, piece unknown", false, record([](auto& r) { r.Spread = true; }), owner, 3, 1,
       false},
      {"ended by expiry", false, record([](auto& r) { r.Revoked = false; }), owner, 1, 1, false},
      {"asked for another owner", false, record(same), W('c').Address(), 1, 1, false},
      {"latched", false, record(same), owner, 1, 1, false,
       [](Env&, Engine& e) { EngineAccess::Latch(e, ErrStateWriteFailed.With("disk")); }},
      {"community, no committee revocation", true, record(same), owner, 1, 1, false},
      {"community, revocation", true, record([&](auto& r) { r.Revocation = word; }), owner, 1, 1,
       true},
      {"community, revocation of another lease", true,
       record([&](auto& r) { r.Revocation = SignLeaseRevocation(Id(8), W('b'), pair); }), owner, 1,
       1, false},
      {"community, sanctioned owner, record not proven", true, record(same), owner, 1, 1, false,
       [&](Env& env, Engine&) {
         // With the owner banned and the payment known, and host 1 listed with piece 1, the
         // refusal has to come from validArchiveLocked. The record being marked revoked does not
         // help.
         env.led.banned.insert(owner);
         env.led.paid_by.insert({id, owner});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.community ? pair : ledger::testing::Devnet());
    auto e = env.Open();
    ASSERT_TRUE(e);
    Persisted s;
    s.Retired[id] = c.r;
    // Planted directly, so records that no ordinary sequence of calls would produce can be tried
    // too.
    EngineAccess::SetState(*e, s);
    c.setup(env, *e);
    EXPECT_EQ(e->AllowPurge(c.owner, id, Hex64(c.piece), Peer(c.peer)), c.allowed);
  }
  // No record, no purge; and an empty host is no standby.
  Env env(ledger::testing::Devnet());
  auto e = env.Open();
  EXPECT_FALSE(e->AllowPurge(owner, id, Hex64(1), Peer(1)));
  Persisted s;
  s.Retired[id] = record([](auto& r) {
    r.Locations = {Held(1, 1), {Hex64(2), "", 0, "", "", {}}};
  });
  EngineAccess::SetState(*e, s);
  // Piece 1 is on the list and the record has no standby, so comparing the empty host with the
  // empty Standby would wrongly allow this.
  EXPECT_FALSE(e->AllowPurge(owner, id, Hex64(1), ""));
}

// On community chains the leases and payments of sanctioned owners end.
TEST(ApplySanctions, RetiresSanctionedLeasesAndPayments) {
  const ledger::Config pair = ledger::testing::Pair();
  // Plants leases of wallets b and c and two payments from different senders without saving. The
  // file therefore stays empty until ApplySanctions itself writes.
  auto planted = [&](Env& env) {
    auto e = env.Open();
    Persisted s;
    LeaseEntry banned, kept;
    banned.Current = TwoPieceLease(pair, 'b', env.Slot(), Id(1));
    kept.Current = TwoPieceLease(pair, 'c', env.Slot(), Id(2));
    s.Leases = {banned, kept};
    s.Pending = {KeyTransfer(pair, 1, 1), KeyTransfer(pair, 2, 1)};
    EngineAccess::SetState(*e, s);
    return e;
  };
  {
    Env env(pair);
    auto e = planted(env);
    const Persisted before = EngineAccess::State(*e);
    ASSERT_TRUE(e->ApplySanctions());  // nobody sanctioned: nothing to do
    EXPECT_EQ(EngineAccess::State(*e), before);
    EXPECT_TRUE(env.FileBytes().empty());

    // Bans the owner of the first lease and the sender of the second payment, so one of each must
    // go and one of each must stay.
    env.led.banned = {W('b').Address(), before.Pending[1].Sender()};
    ASSERT_TRUE(e->ApplySanctions());
    const Persisted s = EngineAccess::State(*e);
    ASSERT_EQ(s.Leases.size(), 1u);
    EXPECT_EQ(s.Leases[0], before.Leases[1]);
    EXPECT_TRUE(s.Retired.at(before.Leases[0].Current.ID).Revoked);
    EXPECT_EQ(s.Pending, std::vector<ledger::Transaction>{before.Pending[0]});
    EXPECT_FALSE(env.FileBytes().empty());
  }
  {
    Env env(pair);
    auto e = planted(env);
    const Persisted before = EngineAccess::State(*e);
    // A banned lease is enough to start the pruning; the failed save must then bring back the
    // entire state, payments included.
    env.led.banned = {W('b').Address()};
    env.fs->hook = [](const localfs::testing::Op& op) {
      return op.kind == localfs::testing::Op::kRename ? EIO : 0;
    };
    auto got = e->ApplySanctions();
    ASSERT_FALSE(got);
    EXPECT_EQ(EngineAccess::State(*e), before);
    // A latched engine reports its stored error before it looks at the ledger.
    EngineAccess::Latch(*e, ErrStateWriteFailed.With("disk"));
    ExpectFails(e->ApplySanctions(), ErrStateWriteFailed);
  }
  {
    // Elsewhere a ban the ledger reports changes nothing here.
    const ledger::Config dev = ledger::testing::Devnet();
    Env env(dev);
    auto e = env.Open();
    Persisted s;
    // The sender of this payment is banned below, so on a community chain it would be dropped.
    s.Pending = {KeyTransfer(dev, 1, 1)};
    EngineAccess::SetState(*e, s);
    env.led.banned = {s.Pending[0].Sender()};
    ASSERT_TRUE(e->ApplySanctions());
    EXPECT_EQ(EngineAccess::State(*e), s);
  }
}

}  // namespace
}  // namespace ekv::rewards
