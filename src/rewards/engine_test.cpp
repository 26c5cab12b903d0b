/*
 * Drives the rewards engine against a scripted ledger, clock and file system, and checks both what
 * each call returns and what it leaves in memory and on disk. Most tests are tables: a case starts
 * from a valid lease and payment, changes one thing, and names the sentinel error expected, with a
 * null pointer usually standing for success. EngineAccess reads the engine's state, replaces it or
 * latches the engine, which lets a test set up limits and rare states without going through the
 * calls that would build them. The fixtures Paid, Admission and Reserving each open an engine at a
 * known stage of a lease's life. The save tests go further and fail a rename, kill a child process
 * or cut the power, then reopen the engine from the state file.
 */
#include "rewards/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "rewards/engine_testing.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;
using localfs::testing::FaultFs;

// A config lacking its ledger, signer or verifier is refused before anything else matters. After
// that the signer decides: wallet b may not sign on the development network, but is accepted under
// the committee keys, where d is the outsider. The accepted engine starts with an empty queue and
// no leases.
TEST(EngineNew, RefusesMissingPartsAndForeignSigners) {
  Env env(ledger::testing::Devnet());
  Config c = env.EngineConfig();
  for (int missing = 0; missing < 3; ++missing) {
    // Each round copies the complete config again, so exactly one part is missing at a time.
    Config d = c;
    if (missing == 0) d.ledger = nullptr;
    if (missing == 1) d.signer = nullptr;
    if (missing == 2) d.verifier = nullptr;
    EXPECT_TRUE(Engine::New(d).error().Is(ErrMissingDependency));
  }
  Env other(ledger::testing::Devnet(), 'b');
  EXPECT_TRUE(Engine::New(other.EngineConfig()).error().Is(ErrNotPinnedValidator));
  Env outsider(ledger::testing::Keys(), 'd');
  EXPECT_TRUE(Engine::New(outsider.EngineConfig()).error().Is(ErrNotPinnedValidator));
  Env member(ledger::testing::Keys(), 'b');
  auto e = member.Open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Pending(), 0u);
  EXPECT_TRUE(EngineAccess::State(*e).Leases.empty());
}

// The engine checks its saved state while it is being built, so a defective file must make New
// fail instead of yielding an engine with some entries dropped. Each case edits an empty state
// into one specific defect.
TEST(EngineNew, RefusesDefectiveSavedState) {
  const ledger::Config dev = ledger::testing::Devnet();
  const Lease good = TwoPieceLease(dev, 'b', 5);
  auto entry = [&](Lease l) {
    LeaseEntry e;
    e.Current = std::move(l);
    return e;
  };
  UploadReservation reservation{1180, 0, {}};
  // Set before signing, because the signed payload is built from the reservation together with the
  // lease ID.
  reservation.Expires = 2'000'000'000;
  {
    const auto sig = W('b').Sign(reservationPayload(reservation, good.ID));
    reservation.Signature.assign(sig.begin(), sig.end());
  }
  // Shows that the reservation is properly signed, so its refusal further down comes from the
  // network it is used on and not from a bad signature.
  ASSERT_TRUE(authentic(reservation, good));
  struct Case {
    const char* name;
    std::function<void(Persisted&)> make;
    // Null here does not mean success: every case in this table must fail, and null stands for the
    // ledger's transaction signature error.
    const base::Sentinel* want;
  } cases[] = {
      {"version 5", [](Persisted& p) { p.Version = 5; }, &ErrInvalidSnapshot},
      {"257 entries", [](Persisted& p) { p.Leases.resize(257); }, &ErrInvalidSnapshot},
      {"1,001 pending", [](Persisted& p) { p.Pending.resize(1001); }, &ErrInvalidSnapshot},
      {"tampered lease",
       [&](Persisted& p) {
         p.Leases.push_back(entry(good));
         // One flipped bit is enough to invalidate the signature while the lease fields stay as
         // signed.
         p.Leases[0].Current.Signature[0] ^= 1;
       },
       &ErrLeaseSignature},
      {"duplicate lease ID",
       [&](Persisted& p) {
         // Both entries are intact and identical, so the repeated ID is the one thing wrong with
         // this state.
         p.Leases = {entry(good), entry(good)};
       },
       &ErrDuplicateLeaseID},
      {"reservation on a development network",
       [&](Persisted& p) {
         p.Leases.push_back(entry(good));
         p.Leases[0].Reservation = reservation;
       },
       &ErrSavedReservation},
      {"repair set without auto repair",
       [&](Persisted& p) {
         p.Leases.push_back(entry(good));
         p.Leases[0].Repaired = good.Assignments;
       },
       &ErrSavedRepair},
      {"two pending from one sender",
       [&](Persisted& p) {
         p.Pending = {KeyTransfer(dev, 1, 1), KeyTransfer(dev, 1, 2)};
       },
       &ErrDuplicatePendingSender},
      {"pending tampered",
       [&](Persisted& p) {
         p.Pending = {KeyTransfer(dev, 1, 1)};
         // The amount is changed after signing, so the stored signature no longer covers the
         // transaction.
         p.Pending[0].Amount = 2;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(dev);
    Persisted p;
    c.make(p);
    // The file has to be in place before New runs, since that is when the state is read.
    env.WriteState(p);
    auto e = Engine::New(env.EngineConfig());
    ASSERT_FALSE(e);
    if (c.want != nullptr) {
      EXPECT_TRUE(e.error().Is(*c.want)) << e.error().Message();
    } else {
      EXPECT_TRUE(e.error().Is(ledger::ErrTxSignature)) << e.error().Message();
    }
  }
  // Sealed under another wallet's seed.
  Env env(dev);
  env.WriteState(Persisted{}, 'b');
  auto e = Engine::New(env.EngineConfig());
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(localfs::ErrSealedAuth)) << e.error().Message();
}

// Every case starts from a lease of owner b beginning at slot 6, one past the current slot 5, and
// b's matching payment of 1,180. The setup changes the ledger, the lease or the payment, and
// Register must answer with the named error. Where a setup alters signed fields it signs again, so
// that the intended check is reached and not the signature check.
TEST(EngineRegister, Checks) {
  const ledger::Config dev = ledger::testing::Devnet();
  struct Case {
    const char* name;
    std::function<void(Env&, Lease&, ledger::Transaction&)> setup;
    const base::Sentinel* want;
  } cases[] = {
      {"starts one slot ahead", [](Env&, Lease&, ledger::Transaction&) {}, nullptr},
      {"starts two slots ahead",
       [&](Env&, Lease& l, ledger::Transaction& p) {
         // Slot 7 is two ahead of the current slot 5, one more than registration accepts. The
         // payment is rebuilt to match the new lease.
         l = TwoPieceLease(dev, 'b', 7);
         p = PaymentFor(dev, l, 'b');
       },
       &ErrLeaseWindow},
      {"already ended",
       [&](Env& env, Lease& l, ledger::Transaction& p) {
         // Moves the clock on by 800 slots of 3,600 seconds, past the end of the lease.
         env.clock += 3600 * 800;
         p = PaymentFor(dev, l, 'b');
       },
       &ErrLeaseWindow},
      {"revised lease",
       [&](Env&, Lease& l, ledger::Transaction& p) {
         l.Revision = 1;
         // Signing again leaves the revision number as the only objection: a first registration
         // has to carry the unrevised lease.
         ASSERT_TRUE(l.Sign(dev, &W('b')));
         p = PaymentFor(dev, l, 'b');
       },
       &ErrLeaseWindow},
      {"hosts in another order",
       [&](Env&, Lease& l, ledger::Transaction& p) {
         std::swap(p.Hosts[0], p.Hosts[1]);
         // The payment gets a valid signature over the swapped order, which shows that hosts are
         // compared by position and not as a set.
         const auto sig = W('b').Sign(p.signingBytes());
         p.Signature.assign(sig.begin(), sig.end());
         (void)l;
       },
       &ErrPaymentMismatch},
      {"payer is not the owner",
       [&](Env&, Lease& l, ledger::Transaction& p) { p = PaymentFor(dev, l, 'c'); },
       &ErrPaymentMismatch},
      {"payment for another contract",
       [&](Env&, Lease& l, ledger::Transaction& p) {
         // The payment is made out for a lease equal in everything but its ID, so the ID alone has
         // to give the mismatch away.
         Lease other = l;
         other.ID = Id(2);
         p = PaymentFor(dev, other, 'b');
       },
       &ErrPaymentMismatch},
      {"price changed",
       [&](Env&, Lease& l, ledger::Transaction& p) { p = PaymentFor(dev, l, 'b', 1, 1179); },
       &ErrPriceChanged},
      {"already paid",
       [](Env& env, Lease& l, ledger::Transaction&) { env.led.confirmed.insert(l.ID); },
       &ErrAlreadyPaid},
      {"wrong nonce",
       [&](Env&, Lease& l, ledger::Transaction& p) { p = PaymentFor(dev, l, 'b', 2); },
       &ErrNonceOrFunds},
      {"unfunded",
       [](Env& env, Lease&, ledger::Transaction&) { env.led.balances[W('b').Address()] = 1179; },
       &ErrNonceOrFunds},
      {"tampered payment", [](Env&, Lease&, ledger::Transaction& p) { p.Signature[3] ^= 1; },
       &ledger::ErrTxSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(dev);
    auto e = env.Open();
    Lease l = TwoPieceLease(dev, 'b', 6);
    ledger::Transaction p = PaymentFor(dev, l, 'b');
    c.setup(env, l, p);
    auto got = e->Register(l, p);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(e->Pending(), 1u);
    } else {
      ExpectFails(got, *c.want);
      // A refused registration must leave no half of itself behind, neither a queued payment nor a
      // lease entry.
      EXPECT_EQ(e->Pending(), 0u);
      EXPECT_TRUE(EngineAccess::State(*e).Leases.empty());
    }
  }
}

// Covers what happens when a registration is repeated and when each limit is reached. The limits
// are reached by installing a prepared state, not by registering hundreds of leases.
TEST(EngineRegister, RepeatsLimitsAndTheQueue) {
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  auto e = env.Open();
  const Lease l = TwoPieceLease(dev, 'b', 5);
  const ledger::Transaction p = PaymentFor(dev, l, 'b');
  ASSERT_TRUE(e->Register(l, p));
  // Kept as the reference for the repeat below and as the starting point for the crowded states
  // further down.
  const Persisted once = EngineAccess::State(*e);
  ASSERT_TRUE(e->Register(l, p));  // a repeat changes nothing
  EXPECT_EQ(EngineAccess::State(*e), once);
  // The owner's next payment waits for the first.
  ExpectFails(e->Submit(ledger::NewTransfer(&W('b'), W('c').Address(), 5, 1, dev).value()),
              ErrSenderPending);
  Lease changed = l;
  changed.Assignments[1].Root = Hex64(99);
  // The altered lease is validly signed under the same ID, so it is refused for differing from the
  // stored one, not for its signature.
  ASSERT_TRUE(changed.Sign(dev, &W('b')));
  ExpectFails(e->Register(changed, p), ErrDifferentContent);

  // 256 entries: the stored lease repeats, a new one does not fit.
  Persisted full = once;
  while (full.Leases.size() < kMaxLeases) {
    full.Leases.push_back(full.Leases.front());
    // Gives each copy an ID of its own: the first one added makes the size 2 and gets Id(1002),
    // and the last gets Id(1256). The original stays in front with the ID that the repeat looks
    // for.
    full.Leases.back().Current.ID = Id(1000 + full.Leases.size());
  }
  EngineAccess::SetState(*e, full);
  // A repeat needs no new entry, so a full table must not turn it away.
  EXPECT_TRUE(e->Register(l, p));
  const Lease fresh = TwoPieceLease(dev, 'c', 5, Id(2));
  ExpectFails(e->Register(fresh, PaymentFor(dev, fresh, 'c')), ErrDevnetLeaseLimit);

  // 16,384 effective assignments already proven.
  Persisted busy = once;
  // One assignment short of the limit: 16,383 held plus the two copies of the new lease makes
  // 16,385, which is over 16,384.
  busy.Leases[0].Current.Assignments.resize(kMaxEffectiveAssignments - 1);
  EngineAccess::SetState(*e, busy);
  ExpectFails(e->Register(fresh, PaymentFor(dev, fresh, 'c')), ErrWorkloadCapacity);

  // The queue holds 1,000.
  Persisted queued;
  for (int i = 0; i < int(kMaxPending); ++i) queued.Pending.push_back(KeyTransfer(dev, i, 1));
  EngineAccess::SetState(*e, queued);
  // Key 5000 lies outside the 0 to 999 already queued, so this sender has nothing pending and the
  // full queue is what refuses it.
  ledger::Transaction extra = KeyTransfer(dev, 5000, 1);
  // Funds the sender, so that the refusal cannot be blamed on its balance.
  env.led.balances[extra.Sender()] = 10;
  ExpectFails(e->Submit(extra), ErrQueueFull);
  // With 999 queued the same transfer fits, and the queue may be filled to exactly 1,000.
  queued.Pending.pop_back();
  EngineAccess::SetState(*e, queued);
  EXPECT_TRUE(e->Submit(extra));
  EXPECT_EQ(e->Pending(), kMaxPending);

  // A latched engine takes no payment.
  EngineAccess::SetState(*e, Persisted{});
  EngineAccess::Latch(*e, ErrStateWriteFailed.With("disk full"));
  ExpectFails(e->Register(l, p), ErrStateWriteFailed);
}

// A bootstrap lease is entered without a payment and is kept apart from paid registration. Retired
// IDs are closed to both routes, and a committee refuses both bootstrap leases and plain
// transfers.
TEST(EngineRegister, RetiredAndBootstrapLeases) {
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  auto e = env.Open();
  const Lease l = TwoPieceLease(dev, 'b', 5);
  ASSERT_TRUE(e->RegisterTrustedBootstrap(l));
  // The same bootstrap lease may be entered twice; the second call succeeds as a repeat.
  ASSERT_TRUE(e->RegisterTrustedBootstrap(l));
  // Even the identical lease cannot be registered with a payment once it is held as a bootstrap
  // lease.
  ExpectFails(e->Register(l, PaymentFor(dev, l, 'b')), ErrDifferentContent);
  Lease other = TwoPieceLease(dev, 'b', 5);
  other.Assignments[0].Root = Hex64(50);
  // Same ID with a different root, signed again: bootstrap reports this as a duplicate, where paid
  // registration above speaks of different content.
  ASSERT_TRUE(other.Sign(dev, &W('b')));
  ExpectFails(e->RegisterTrustedBootstrap(other), ErrDuplicateLease);
  Persisted p = EngineAccess::State(*e);
  // The index operator creates the entry for Id(2), which marks the ID as retired with c as its
  // owner.
  p.Retired[Id(2)].Owner = W('c').Address();
  EngineAccess::SetState(*e, p);
  const Lease retired = TwoPieceLease(dev, 'c', 5, Id(2));
  ExpectFails(e->Register(retired, PaymentFor(dev, retired, 'c')), ErrRetired);
  ExpectFails(e->RegisterTrustedBootstrap(retired), ErrRetired);
  // A payment that belongs to a lease cannot enter the queue by itself through Submit; it has to
  // come with its lease through Register.
  ExpectFails(e->Submit(PaymentFor(dev, retired, 'c')), ErrPaymentNeedsLease);

  Env committee(ledger::testing::Keys());
  auto c = committee.Open();
  ExpectFails(c->RegisterTrustedBootstrap(l), ErrBootstrapCommittee);
  ExpectFails(c->Submit(KeyTransfer(committee.led.cfg, 1, 1)), ErrCertifiedPayments);
}

// Registered, paid and confirmed: the queue no longer holds the payment.
struct Paid {
  // The lease starts at the slot running now, so it is already in its term when the tests revise
  // it.
  explicit Paid(const ledger::Config& cfg) : env(cfg) {
    e = env.Open();
    stored = TwoPieceLease(cfg, 'b', env.Slot());
    RegisterPaid(env, *e, stored, 'b');
  }
  // Builds the next signed version of the stored lease. The revision is set to 1 before the
  // callback runs, so a case can still override it, and the signature is renewed afterwards so
  // that it covers whatever the callback changed.
  Lease Revision(std::function<void(Lease&)> f) {
    Lease l = stored;
    l.Revision = 1;
    f(l);
    l.Signature.clear();
    // A non-fatal check, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(l.Sign(env.led.cfg, &W('b')));
    return l;
  }
  // Declared before the engine because members are destroyed in reverse order: the engine goes
  // first, while the environment it was opened from still exists.
  Env env;
  std::unique_ptr<Engine> e;
  Lease stored;
};

// A revision may change which hosts hold the pieces, but not the pieces themselves or the term.
// The refused piece lists are chosen to keep the lease's 118 logical bytes, counting 16 extra
// bytes per piece: 101 + 49 - 32, 100 + 33 + 33 - 48 and 134 - 16 all give 118. The total
// therefore cannot expose them; the comparison has to go piece by piece.
TEST(EngineRevise, KeepsContentAndRecordsCustody) {
  const ledger::Config dev = ledger::testing::Devnet();
  // The list is captured by value, since the returned function is called long after the argument
  // is gone.
  auto pieces = [](std::vector<Assignment> a) { return [a](Lease& l) { l.Assignments = a; }; };
  struct Case {
    const char* name;
    std::function<void(Lease&)> change;
    const base::Sentinel* want;
  } cases[] = {
      {"copy moved to another host", pieces({Copy(1, 100, 3), Copy(2, 50, 2)}), nullptr},
      {"copy added", pieces({Copy(1, 100, 1), Copy(1, 100, 3), Copy(2, 50, 2)}), nullptr},
      {"piece replaced", pieces({Copy(1, 100, 1), Copy(3, 50, 2)}), &ErrContentChanged},
      {"sizes traded", pieces({Copy(1, 101, 1), Copy(2, 49, 2)}), &ErrContentChanged},
      {"piece added", pieces({Copy(1, 100, 1), Copy(2, 33, 2), Copy(3, 33, 2)}),
       &ErrContentChanged},
      {"piece dropped", pieces({Copy(1, 134, 1)}), &ErrContentChanged},
      {"root changed", [](Lease& l) { l.Assignments[1].Root = Hex64(77); }, &ErrContentChanged},
      {"revision skipped", [](Lease& l) { l.Revision = 2; }, &ErrInvalidRevision},
      {"term moved",
       [](Lease& l) {
         // Both ends move by one slot, so the length of the term stays the same and the shift
         // itself is what must be noticed.
         l.StartSlot -= 1;
         l.EndSlot -= 1;
       },
       &ErrInvalidRevision},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paid f(dev);
    const Lease next = f.Revision(c.change);
    auto got = f.e->Revise(next);
    const Persisted s = EngineAccess::State(*f.e);
    if (c.want != nullptr) {
      ExpectFails(got, *c.want);
      // After a refusal the stored lease must still be the one first registered, signature
      // included.
      EXPECT_TRUE(sameSignedLease(s.Leases[0].Current, f.stored));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(sameSignedLease(s.Leases[0].Current, next));
    // The history holds the placements of the lease being replaced, with root and host filled in
    // and the other fields blank. It is the same in both accepted cases: piece 2 is listed though
    // it never moved, and the new host 3 does not appear yet.
    const std::vector<Assignment> want = {{Hex64(1), "", 0, Peer(1), "", {}},
                                          {Hex64(2), "", 0, Peer(2), "", {}}};
    EXPECT_EQ(s.Leases[0].RepairHistory, want);
    EXPECT_TRUE(f.e->Revise(next));  // a repeat
    // Repeating the revision must not append the old placements a second time.
    EXPECT_EQ(EngineAccess::State(*f.e), s);
  }
}

// Each block builds its own Paid fixture, so an edit to the ledger or the clock does not carry
// over into the next one.
TEST(EngineRevise, NeedsARegisteredPaidLease) {
  const ledger::Config dev = ledger::testing::Devnet();
  auto moved = [](Lease& l) { l.Assignments[0] = Copy(1, 100, 3); };
  {
    Paid f(dev);
    f.env.led.nonces.clear();  // the first payment is still pending
    ExpectFails(f.e->Revise(f.Revision(moved)), ErrWaitInitialPayment);
  }
  {
    Paid f(dev);
    // Takes the payment record off the ledger while the nonce stays used, which is a different
    // situation from a payment still waiting in the queue.
    f.env.led.paid_by.clear();
    ExpectFails(f.e->Revise(f.Revision(moved)), ErrNoConfirmedPayment);
    // Sending the stored lease unchanged is no shortcut: the confirmed payment is required for a
    // repeat as well.
    ExpectFails(f.e->Revise(f.stored), ErrNoConfirmedPayment);
  }
  {
    Paid f(dev);
    Lease unknown = f.Revision(moved);
    unknown.ID = Id(9);
    // The signature has to match the new ID, otherwise the lookup of an unknown lease would not be
    // what fails.
    ASSERT_TRUE(unknown.Sign(dev, &W('b')));
    ExpectFails(f.e->Revise(unknown), ErrUnknownLease);
    // 720 slots of 3,600 seconds later the lease is over, and a revision that was acceptable
    // before comes too late.
    f.env.clock += 3600 * 720;
    ExpectFails(f.e->Revise(f.Revision(moved)), ErrLeaseExpired);
  }
  {
    // On a committee the first revision keeps the initial lease.
    Paid f(ledger::testing::Keys());
    const Lease next = f.Revision(moved);
    ASSERT_TRUE(f.e->Revise(next));
    const Persisted s = EngineAccess::State(*f.e);
    ASSERT_TRUE(s.Leases[0].CommitteeInitialLease);
    EXPECT_TRUE(sameSignedLease(*s.Leases[0].CommitteeInitialLease, f.stored));
    Lease own = next;
    // Follows the revision 1 accepted just above, so the number is in order and the refusal is
    // about the owner being paid for hosting its own piece.
    own.Revision = 2;
    own.Assignments[0].Address = W('b').Address();
    ASSERT_TRUE(own.Sign(f.env.led.cfg, &W('b')));
    ExpectFails(f.e->Revise(own), ErrOwnStorage);
  }
}

// A save that cannot commit leaves memory and the file exactly as they were.
TEST(EngineSave, FailedWritePutsBackWhatTheCallChanged) {
  // Each case makes one state-changing call twice: first with the final rename failing, then with
  // the disk working again. The first attempt must leave no trace, and the second must have its
  // full effect.
  const ledger::Config dev = ledger::testing::Devnet();
  struct Case {
    const char* name;
    std::function<base::Status(Paid&)> call;
  } cases[] = {
      {"register",
       [&](Paid& f) {
         const Lease l = TwoPieceLease(dev, 'c', 5, Id(2));
         return f.e->Register(l, PaymentFor(dev, l, 'c'));
       }},
      {"revise",
       [](Paid& f) {
         return f.e->Revise(f.Revision([](Lease& l) { l.Assignments[0] = Copy(1, 100, 3); }));
       }},
      {"bootstrap",
       [&](Paid& f) { return f.e->RegisterTrustedBootstrap(TwoPieceLease(dev, 'c', 5, Id(3))); }},
      {"submit",
       [&](Paid& f) {
         return f.e->Submit(ledger::NewTransfer(&W('d'), W('c').Address(), 5, 1, dev).value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paid f(dev);
    EngineAccess::Prune(*f.e);  // what the call prunes stays pruned
    const Persisted before = EngineAccess::State(*f.e);
    // Writes the pruned state out, so that memory and file agree before the failing call and can
    // be compared separately after it.
    ASSERT_TRUE(EngineAccess::Save(*f.e));
    const base::Bytes file = f.env.FileBytes();
    // The hook returns an errno for each file operation. Failing the rename lets the earlier steps
    // of the save succeed and stops it at the point where the new file would replace the old one.
    f.env.fs->hook = [](const localfs::testing::Op& op) {
      return op.kind == localfs::testing::Op::kRename ? EIO : 0;
    };
    auto got = c.call(f);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(std::errc::io_error)) << got.error().Message();
    EXPECT_EQ(EngineAccess::State(*f.e), before);
    EXPECT_EQ(f.env.FileBytes(), file);
    f.env.fs->hook = nullptr;
    ASSERT_TRUE(c.call(f));  // and the same call goes through once the disk works
    // The state must differ now. If the failed attempt had left its entry in memory, the retry
    // could have passed as a repeat without saving anything.
    EXPECT_NE(EngineAccess::State(*f.e), before);
  }
}

// A state too large for the file is refused before the file is touched, and the transfer that
// triggered the save is taken back out of memory.
TEST(EngineSave, OversizedStateIsRefusedAndTheFileKept) {
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  auto e = env.Open();
  ASSERT_TRUE(e->Submit(ledger::NewTransfer(&W('b'), W('c').Address(), 5, 1, dev).value()));
  const base::Bytes file = env.FileBytes();
  Persisted big = EngineAccess::State(*e);
  // The string alone is as long as the largest state file allowed, so the encoded state is bound
  // to exceed the limit.
  big.Retired[Id(1)].Standby = std::string(kMaxStateFileSize, 'x');
  EngineAccess::SetState(*e, big);
  ExpectFails(e->Submit(ledger::NewTransfer(&W('c'), W('b').Address(), 5, 1, dev).value()),
              ErrSnapshotTooLarge);
  EXPECT_EQ(EngineAccess::State(*e), big);
  EXPECT_EQ(env.FileBytes(), file);
  auto again = env.Open();
  ASSERT_TRUE(again);
  // A reopened engine finds the first transfer and nothing of the refused one, so the earlier file
  // is still readable and complete.
  EXPECT_EQ(again->Pending(), 1u);
}

// Submits transfers i = from, from+1, ... and acknowledges each one saved.
void SubmitAll(Env& env, const std::vector<ledger::Transaction>& txs, size_t from,
               const std::function<void(uint64_t)>& ack) {
  env.fs = std::make_shared<FaultFs>();
  auto e = Engine::New(env.EngineConfig());
  if (!e) ::_exit(2);
  for (size_t i = from; i < txs.size(); ++i) {
    if (!(*e)->Submit(txs[i])) ::_exit(1);
    // Reported after Submit has returned. The value is the total number of transfers saved,
    // counted from the start of the list and not from this run, so the parent can compare it
    // directly with the queue length.
    ack(i + 1);
  }
}

// The parent starts a child that submits transfers, has it killed partway, and reopens the state
// file itself. The next trial continues from what was found, so the queue grows across crashes.
TEST(EngineSave, SigkillDuringSavesLosesNothingAcknowledged) {
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  std::vector<ledger::Transaction> txs;
  for (int i = 0; i < 400; ++i) {
    // Every transfer has its own sender, because the engine accepts one pending payment per
    // sender.
    txs.push_back(KeyTransfer(dev, i, 1));
    env.led.balances[txs.back().Sender()] = 10;
  }
  std::mt19937_64 rng(20);
  size_t have = 0;
  int killed = 0;
  for (int trial = 0; trial < 40 && have < txs.size(); ++trial) {
    auto k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) { SubmitAll(env, txs, have, ack); },
        std::chrono::microseconds(60'000), rng);
    // A killed child is expected. One that ran to its end must have exited with 0, otherwise the
    // engine had refused to open or to accept a transfer.
    ASSERT_TRUE(!k.finished || k.exit_code == 0) << "child failed with " << k.exit_code;
    killed += k.finished ? 0 : 1;
    // With no acknowledgement from this run, the count found after the previous trial still has to
    // hold.
    const size_t acked = k.acked.empty() ? have : size_t(k.acked.back());
    auto e = Engine::New(env.EngineConfig());
    ASSERT_TRUE(e) << "trial " << trial << ": " << e.error().Message();
    const Persisted s = EngineAccess::State(**e);
    ASSERT_GE(s.Pending.size(), acked) << "trial " << trial;
    // One more than acknowledged is allowed, since the kill can land after a save but before its
    // report. With 15 acknowledged, the file may hold 15 or 16 transfers, but not 14 or 17.
    ASSERT_LE(s.Pending.size(), acked + 1) << "trial " << trial;
    // The survivors must be the first transfers of the list in their original order, so a gap in
    // the middle would show as well as a loss at the end.
    for (size_t i = 0; i < s.Pending.size(); ++i) ASSERT_EQ(s.Pending[i], txs[i]);
    have = s.Pending.size();
  }
  // If no child had been killed, the loop would have proved nothing about crashes.
  EXPECT_GT(killed, 0);
  EXPECT_GT(have, 0u);
}

// A power cut at every step of one save: the state before or after, and
// after whenever the call reported success.
TEST(EngineSave, PowerCutAtEveryStepOfASave) {
  const ledger::Config dev = ledger::testing::Devnet();
  // The loop has no upper bound: n names the file operation at which the save breaks, and the loop
  // ends at the first n beyond the last operation.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    Env env(dev);
    const ledger::Transaction first = KeyTransfer(dev, 1, 1), second = KeyTransfer(dev, 2, 1);
    env.led.balances[first.Sender()] = env.led.balances[second.Sender()] = 10;
    auto e = env.Open();
    ASSERT_TRUE(e->Submit(first));
    env.fs->PowerCut([](size_t, const localfs::testing::Pending&) { return true; });
    // Counted from the calls already made, so n = 1 hits the first file operation of the second
    // Submit, however many the first one took.
    env.fs->FailAt(env.fs->Calls() + n, /*crash=*/true);
    const bool ok = bool(e->Submit(second));
    const bool fired = env.fs->Fired();
    // The folder flush after the rename is the one step whose failure the
    // writer ignores; only there may a reported success be cut away.
    bool only_dir_flush = false;
    // Looks at the first failed operation alone, since that is where the fault struck; later
    // failures follow from the crash.
    for (const auto& op : env.fs->Ops()) {
      if (op.failed) {
        only_dir_flush = op.kind == localfs::testing::Op::kSyncDir;
        break;
      }
    }
    // The engine is closed before the cut and a fresh file system object is used after it, so
    // reopening reads the files as they were left and is not hit by the armed fault.
    e.reset();
    env.fs->PowerCut();
    env.fs = std::make_shared<FaultFs>();
    auto back = env.Open();
    ASSERT_TRUE(back);
    const Persisted s = EngineAccess::State(*back);
    // The first transfer was saved before the fault was armed, so it must be found in every round,
    // wherever the second save broke off.
    ASSERT_GE(s.Pending.size(), 1u);
    EXPECT_EQ(s.Pending[0], first);
    ASSERT_LE(s.Pending.size(), 2u);
    if (ok && !only_dir_flush) {
      ASSERT_EQ(s.Pending.size(), 2u);
      EXPECT_EQ(s.Pending[1], second);
    }
    // The fault never fired, so this save ran undisturbed and must have succeeded. Requiring n
    // above 3 makes sure that at least three separate operations were interrupted before this
    // round.
    if (!fired) {
      EXPECT_TRUE(ok);
      EXPECT_GT(n, 3);
      break;
    }
  }
}

// The pair holds a slot number and whether any slot has completed, because 0 alone could mean
// either. At genesis + 3,599 slot 0 is still running and the flag is false; one second later it is
// complete and the flag is true.
TEST(EngineSlots, CompletedSlotsAndTheCurrentSlot) {
  ledger::Config c = ledger::testing::Devnet();  // 3,600-second slots
  const int64_t g = c.GenesisTime;
  EXPECT_EQ(LatestCompletedSlot(g + 3599, c), std::make_pair(uint64_t(0), false));
  EXPECT_EQ(LatestCompletedSlot(g + 3600, c), std::make_pair(uint64_t(0), true));
  EXPECT_EQ(LatestCompletedSlot(g + 7200, c), std::make_pair(uint64_t(1), true));
  EXPECT_EQ(LatestCompletedSlot(g - 5, c), std::make_pair(uint64_t(0), false));
  Env env(c);
  auto e = env.Open();
  // One second before genesis would give a negative slot; the engine answers 0 instead of wrapping
  // round to a huge unsigned number.
  env.clock = g - 1;
  EXPECT_EQ(EngineAccess::CurrentSlot(*e), 0u);
  // 36,000 seconds are ten full slots of 3,600, so slot 10 is the one now running.
  env.clock = g + 36'000;
  EXPECT_EQ(EngineAccess::CurrentSlot(*e), 10u);
}

// A lease ending at slot 10 while slot 10 runs: its payment goes at once,
// its entry once the ledger has settled slot 9.
TEST(EnginePrune, EndedLeasesWaitForTheirLastSettlement) {
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  auto e = env.Open();
  Lease l = TwoPieceLease(dev, 'b', 5);
  l.EndSlot = 10;
  // The end slot is part of what the owner signs, so the shortened lease needs a new signature
  // before it can be registered.
  ASSERT_TRUE(l.Sign(dev, &W('b')));
  ASSERT_TRUE(e->Register(l, PaymentFor(dev, l, 'b')));
  env.clock = dev.GenesisTime + 36'000;
  // Slot 8 is the last one settled, so slot 9, the final slot of the lease, is still owed and the
  // engine must report work to do.
  env.led.snapshot = {true, 8, 0};
  EXPECT_TRUE(e->HasLabWork());
  // Any state-changing call prunes as it goes. This transfer is submitted to set that off, and it
  // ends up as the single payment in the queue.
  ASSERT_TRUE(e->Submit(ledger::NewTransfer(&W('c'), W('b').Address(), 5, 1, dev).value()));
  Persisted s = EngineAccess::State(*e);
  EXPECT_EQ(s.Pending.size(), 1u);  // only the transfer
  EXPECT_EQ(s.Leases.size(), 1u);
  env.led.snapshot.LastSlot = 9;
  // Marks c's transfer as confirmed, so that the next pruning drops it from the queue too.
  env.led.nonces[W('c').Address()] = 1;
  // The second pruning comes with this call. With slot 9 settled, the old lease moves to the
  // retired table and the new one is the only lease left.
  ASSERT_TRUE(e->RegisterTrustedBootstrap(TwoPieceLease(dev, 'd', 10, Id(5))));
  s = EngineAccess::State(*e);
  ASSERT_EQ(s.Leases.size(), 1u);
  EXPECT_EQ(s.Leases[0].Current.ID, Id(5));
  ASSERT_TRUE(s.Retired.contains(l.ID));
  EXPECT_EQ(s.Retired[l.ID].Owner, W('b').Address());
  // The retired entry still knows the owner and both places where pieces were stored, although the
  // lease itself is gone.
  EXPECT_EQ(s.Retired[l.ID].Locations.size(), 2u);
  EXPECT_FALSE(s.Retired[l.ID].Revoked);
  EXPECT_TRUE(s.Pending.empty());
}

// Lab committee at slot 100; owner d pays hosts 1 and 2.
struct Admission {
  Admission() : env(ledger::testing::Keys()) {
    e = env.Open();
    lease = TwoPieceLease(env.led.cfg, 'd', env.Slot());
    payment = PaymentFor(env.led.cfg, lease, 'd');
    EXPECT_TRUE(e->Register(lease, payment));
  }
  // The defaults describe the lease's first copy exactly: piece 1 of 100 bytes on host 1, uploaded
  // by the owner. A case changes the one argument it is about.
  base::Status Ask(int host = 1, int piece = 1, uint32_t size = 100, char uploader = 'd') {
    return e->AuthorizeUpload(W(uploader).Address(), Peer(host), lease.ID, Hex64(piece), size);
  }
  // Replaces the pending payment by a signed reservation of 118 * 10 = 1,180. The queue is cleared
  // in the same step, so that the reservation is the only thing left to fund the upload.
  void Reserve(int64_t expires) {
    Persisted s = EngineAccess::State(*e);
    UploadReservation r{lease.LogicalBytes * 10, expires, {}};
    const auto sig = W('d').Sign(reservationPayload(r, lease.ID));
    r.Signature.assign(sig.begin(), sig.end());
    s.Leases[0].Reservation = r;
    s.Pending.clear();
    EngineAccess::SetState(*e, s);
  }
  Env env;
  std::unique_ptr<Engine> e;
  Lease lease;
  ledger::Transaction payment;
};

// An upload is admitted when the uploader owns the lease, the copy is one the lease assigns to
// that host in that size, and the money is in sight: a payment on the ledger, a pending one that
// can still go through, or an open reservation the balance covers.
TEST(EngineAdmission, AuthorizeUpload) {
  struct Case {
    const char* name;
    std::function<base::Status(Admission&)> run;
    const base::Sentinel* want;
  } cases[] = {
      {"funded by its pending payment", [](Admission& a) { return a.Ask(); }, nullptr},
      {"second piece on its host", [](Admission& a) { return a.Ask(2, 2, 50); }, nullptr},
      {"piece of another size", [](Admission& a) { return a.Ask(1, 1, 101); }, &ErrNotAuthorized},
      {"piece on another host", [](Admission& a) { return a.Ask(2, 1, 100); }, &ErrNotAuthorized},
      {"uploader is not the owner", [](Admission& a) { return a.Ask(1, 1, 100, 'c'); },
       &ErrNotAuthorized},
      {"pending payment the balance no longer covers",
       [](Admission& a) {
         a.env.led.balances[W('d').Address()] = 10;
         return a.Ask();
       },
       &ErrNotFunded},
      {"pending payment two nonces ahead",
       [](Admission& a) {
         // With the ledger at nonce 0 the next valid payment has nonce 1. One with nonce 2 cannot
         // be applied yet, so it does not count as funding.
         a.env.led.nonces[W('d').Address()] = 0;
         Persisted s = EngineAccess::State(*a.e);
         s.Pending[0].Nonce = 2;
         EngineAccess::SetState(*a.e, s);
         return a.Ask();
       },
       &ErrNotFunded},
      {"paid on the ledger",
       [](Admission& a) {
         EngineAccess::SetState(*a.e, [&] {
           Persisted s = EngineAccess::State(*a.e);
           s.Pending.clear();
           return s;
         }());
         // The ledger records payment by lease and payer together, and this is enough to admit an
         // upload with nothing left in the queue.
         a.env.led.paid_by.insert({a.lease.ID, W('d').Address()});
         return a.Ask();
       },
       nullptr},
      {"reserved and fundable",
       [](Admission& a) {
         a.Reserve(a.env.clock + 600);
         return a.Ask();
       },
       nullptr},
      {"reservation expired",
       [](Admission& a) {
         // Expires at this very second, which already counts as expired.
         a.Reserve(a.env.clock);
         return a.Ask();
       },
       &ErrNotFunded},
      {"reservation beyond the balance",
       [](Admission& a) {
         a.Reserve(a.env.clock + 600);
         // One unit short of the 1,180 promised, so the reservation is open but no longer backed.
         a.env.led.balances[W('d').Address()] = 1179;
         return a.Ask();
       },
       &ErrNotFunded},
      {"host paying the owner",
       [](Admission& a) {
         Persisted s = EngineAccess::State(*a.e);
         // The first copy is now hosted by its own owner, so the request matches the lease and
         // must be refused all the same.
         s.Leases[0].Current.Assignments[0].Address = W('d').Address();
         EngineAccess::SetState(*a.e, s);
         return a.Ask();
       },
       &ErrNotAuthorized},
      {"banned uploader",
       [](Admission& a) {
         a.env.led.banned.insert(W('d').Address());
         return a.Ask();
       },
       &ErrLabOnly},
      {"banned payee",
       [](Admission& a) {
         a.env.led.banned.insert(Payee(1));
         return a.Ask();
       },
       &ErrNotAuthorized},
      {"latched",
       [](Admission& a) {
         EngineAccess::Latch(*a.e, ErrStateWriteFailed.With("disk"));
         return a.Ask();
       },
       &ErrStateWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission a;
    auto got = c.run(a);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ExpectFails(got, *c.want);
    }
  }
  // Off lab chains nothing is admitted.
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  auto e = env.Open();
  const Lease l = TwoPieceLease(dev, 'b', 5);
  ASSERT_TRUE(e->Register(l, PaymentFor(dev, l, 'b')));
  ExpectFails(e->AuthorizeUpload(W('b').Address(), Peer(1), l.ID, Hex64(1), 100), ErrLabOnly);
}

// Two questions about the same lease get different answers after a repair. The recorded binding
// between lease, host and payee comes from the assignments the owner signed, while upload
// admission follows the repaired set.
TEST(EngineAdmission, RecordedBindingReadsOnlyTheSignedAssignments) {
  Admission a;
  EXPECT_TRUE(a.e->RecordedBinding(a.lease.ID, Peer(1), Payee(1)));
  EXPECT_FALSE(a.e->RecordedBinding(a.lease.ID, Peer(1), Payee(2)));
  EXPECT_FALSE(a.e->RecordedBinding(Id(42), Peer(1), Payee(1)));
  Persisted s = EngineAccess::State(*a.e);
  // Moves piece 1 from host 1 to host 5 in the repaired set and leaves the signed assignments
  // alone.
  s.Leases[0].Repaired = {Copy(1, 100, 5), Copy(2, 50, 2)};
  EngineAccess::SetState(*a.e, s);
  EXPECT_FALSE(a.e->RecordedBinding(a.lease.ID, Peer(5), Payee(5)));
  // The repaired set stands in for admission, though.
  EXPECT_TRUE(a.e->AuthorizeUpload(W('d').Address(), Peer(5), a.lease.ID, Hex64(1), 100));
  // Host 1 is still in the signed lease, but it no longer receives uploads once the repaired set
  // has replaced it.
  EXPECT_FALSE(a.e->AuthorizeUpload(W('d').Address(), Peer(1), a.lease.ID, Hex64(1), 100));
}

// On community chains only an unsanctioned member coordinates, and leases of
// sanctioned owners or payees are refused; elsewhere nobody is shut out.
TEST(EngineGates, CommunitySignersAndSanctions) {
  const ledger::Config pair = ledger::testing::Pair();
  struct Case {
    const char* name;
    char signer;
    std::function<void(FakeLedger&)> ban;
    bool active;
    const base::Sentinel* want;
  } cases[] = {
      {"member", 'a', [](FakeLedger&) {}, true, nullptr},
      {"sanctioned member", 'a', [](FakeLedger& l) { l.banned.insert(W('a').Address()); }, false,
       &ErrIneligible},
      {"participant without a seat", 'c', [](FakeLedger&) {}, false, &ErrIneligible},
      {"sanctioned owner", 'a', [](FakeLedger& l) { l.banned.insert(W('b').Address()); }, true,
       &ErrIneligible},
      {"sanctioned payee", 'a', [](FakeLedger& l) { l.banned.insert(Payee(2)); }, true,
       &ErrIneligible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(pair, c.signer);
    auto e = env.Open();
    ASSERT_TRUE(e);
    // The ban comes after the engine has opened, so the answers must reflect the ledger as it is
    // at the time of the call.
    c.ban(env.led);
    // Checked apart from registration, because the two can differ: with a banned owner or payee
    // the signer stays active and the lease is still refused.
    EXPECT_EQ(EngineAccess::ActiveSigner(*e), c.active);
    const Lease l = TwoPieceLease(pair, 'b', env.Slot());
    auto got = e->Register(l, PaymentFor(pair, l, 'b'));
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ExpectFails(got, *c.want);
      // This lease was never stored, yet the answer is the eligibility error and not that the
      // lease is unknown, so eligibility is checked first.
      ExpectFails(e->Revise(l), *c.want);
    }
  }
  // Off community chains a ban the ledger reports shuts out no signer.
  Env dev(ledger::testing::Devnet());
  dev.led.banned.insert(W('a').Address());
  auto e = dev.Open();
  EXPECT_TRUE(EngineAccess::ActiveSigner(*e));
}

TEST(EngineRegister, CommitteeOwnerFundsReservationsFirst) {
  Admission a;  // d's first lease waits for its payment of 1,180
  const ledger::Config& cfg = a.env.led.cfg;
  a.env.led.nonces[W('d').Address()] = 0;
  a.Reserve(a.env.clock + 600);  // the pending payment becomes a reservation
  const Lease second = TwoPieceLease(cfg, 'd', a.env.Slot(), Id(2));
  // Leaves 2,359. With 1,180 held for the first lease, 1,179 remain, one short of the second
  // lease's price; one unit more and it fits.
  a.env.led.balances[W('d').Address()] = 2 * 1180 - 1;
  ExpectFails(a.e->Register(second, PaymentFor(cfg, second, 'd')), ErrReservedFunds);
  a.env.led.balances[W('d').Address()] = 2 * 1180;
  EXPECT_TRUE(a.e->Register(second, PaymentFor(cfg, second, 'd')));
  // Paying the reserved lease takes its reservation's place.
  Persisted s = EngineAccess::State(*a.e);
  // Clears d's pending payment for the second lease, since a sender with a payment waiting cannot
  // queue another.
  s.Pending.clear();
  EngineAccess::SetState(*a.e, s);
  ASSERT_TRUE(a.e->Register(a.lease, a.payment));
  s = EngineAccess::State(*a.e);
  // Once the payment is queued the reservation must go, or the same 1,180 would be held twice.
  EXPECT_FALSE(s.Leases[0].Reservation);
  ExpectFails(a.e->Register(TwoPieceLease(cfg, 'c', a.env.Slot(), Id(3)), a.payment),
              ErrPaymentMismatch);
  Lease repair = TwoPieceLease(cfg, 'c', a.env.Slot(), Id(4));
  repair.AutoRepair = true;
  // Automatic repair is a signed field, so the lease is signed again to get past the signature
  // check to the committee's own rule.
  ASSERT_TRUE(repair.Sign(cfg, &W('c')));
  ExpectFails(a.e->Register(repair, PaymentFor(cfg, repair, 'c')), ErrCommitteeAutoRepair);
  Lease own = TwoPieceLease(cfg, 'c', a.env.Slot(), Id(5));
  own.Assignments[0].Address = W('c').Address();
  ASSERT_TRUE(own.Sign(cfg, &W('c')));
  ExpectFails(a.e->Register(own, PaymentFor(cfg, own, 'c')), ErrSelfHosted);
}

// The engine signs and applies a welcome block when the ledger has no grant for the address, and
// otherwise reports success without doing anything. A block the ledger refuses makes the claim
// fail.
TEST(EngineWelcome, SignsAndAppliesOnlyMissingGrants) {
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  auto e = env.Open();
  env.led.welcomed.insert(W('b').Address());
  ASSERT_TRUE(e->ClaimWelcome(W('b').Address()));
  EXPECT_TRUE(env.led.applied.empty());
  ASSERT_TRUE(e->ClaimWelcome(W('c').Address()));
  ASSERT_EQ(env.led.applied.size(), 1u);
  EXPECT_EQ(env.led.applied[0].Signature.size(), 64u);
  env.led.welcome_blocks = false;
  EXPECT_FALSE(e->ClaimWelcome(W('d').Address()));
  EngineAccess::Latch(*e, ErrStateWriteFailed.With("disk"));
  // Wallet b already has its grant and needs no new block, but a latched engine refuses the claim
  // before looking at that.
  ExpectFails(e->ClaimWelcome(W('b').Address()), ErrStateWriteFailed);
}

TEST(EngineWork, HasLabWorkWhileLeasesRunOrPaymentsWait) {
  const ledger::Config dev = ledger::testing::Devnet();
  Env env(dev);
  auto e = env.Open();
  EXPECT_FALSE(e->HasLabWork());
  ASSERT_TRUE(e->Submit(ledger::NewTransfer(&W('b'), W('c').Address(), 5, 1, dev).value()));
  EXPECT_TRUE(e->HasLabWork());
  // Starts from an empty state without the transfer, so from here on the lease alone decides the
  // answer.
  Persisted s;
  LeaseEntry entry;
  entry.Current = TwoPieceLease(dev, 'b', 5);
  entry.Current.EndSlot = 5;  // ends with the current slot
  s.Leases.push_back(entry);
  EngineAccess::SetState(*e, s);
  EXPECT_TRUE(e->HasLabWork());
  // Slot 4 lies before the current slot 5, so the lease no longer counts as work.
  s.Leases[0].Current.EndSlot = 4;
  EngineAccess::SetState(*e, s);
  EXPECT_FALSE(e->HasLabWork());
}

// ---- upload reservations ----

// A lab committee on economy 3, where uploads are reserved before they are paid.
struct Reserving {
  Reserving() : env(LabCommittee()) { e = env.Open(); }
  const ledger::Config& cfg() const { return env.led.cfg; }
  // Builds a signed lease whose two piece sizes follow from its logical bytes. The default 118
  // gives 59 + 16 = 75 for each piece, and at 10 per byte a price of 1,180.
  Lease Make(const std::string& id = Id(1), uint64_t logical = 118) {
    Lease l = TwoPieceLease(cfg(), 'd', env.Slot(), id);
    // Each piece carries 16 bytes of its own beyond the data.
    l.LogicalBytes = logical;
    l.Assignments[0].Size = uint32_t(logical / 2 + 16);
    // Takes the remainder instead of a second half, so an odd byte is not lost: 1 logical byte
    // gives pieces of 16 and 17.
    l.Assignments[1].Size = uint32_t(logical - logical / 2 + 16);
    EXPECT_TRUE(l.Sign(cfg(), &W('d')));
    return l;
  }
  // d's promise for the lease at its current price, signed `ago` seconds back.
  UploadReservation Promise(const Lease& l, int64_t ago = 0) {
    // A negative `ago` dates the signature in the future, which is how the cases below reach past
    // the horizon. The expiry lies 1,800 seconds after the signing time.
    return SignUploadReservation(W('d'), l.ID, Price(l), env.clock - ago);
  }
  ledger::Amount Price(const Lease& l) { return l.LogicalBytes * env.led.price_per_byte; }
  Env env;
  std::unique_ptr<Engine> e;
};

// Signs an edited promise again, under any lease ID and by any wallet. It gives the tests promises
// whose signature is well formed while the amount, the lease or the signer is wrong.
UploadReservation Resigned(UploadReservation r, const std::string& id, char signer = 'd') {
  const auto sig = W(signer).Sign(reservationPayload(r, id));
  r.Signature.assign(sig.begin(), sig.end());
  return r;
}

// The promise must expire after now and at most 1,830 seconds ahead: signed 1,800 seconds ago it
// ends this second and is refused, signed 30 seconds ahead it ends at the horizon and passes, and
// at 31 it is refused. The other cases go through the lease, the amount, the signature, the ledger
// and entries already held under the same ID.
TEST(EngineReserve, Checks) {
  struct Case {
    const char* name;
    std::function<void(Reserving&, Lease&, UploadReservation&)> setup;
    const base::Sentinel* want;
  } cases[] = {
      {"fresh promise", [](Reserving&, Lease&, UploadReservation&) {}, nullptr},
      {"expires now",
       [](Reserving& f, Lease& l, UploadReservation& r) { r = f.Promise(l, kReservationSeconds); },
       &ErrReservationUnavailable},
      {"expires at the horizon",
       [](Reserving& f, Lease& l, UploadReservation& r) { r = f.Promise(l, -30); }, nullptr},
      {"expires one second past the horizon",
       [](Reserving& f, Lease& l, UploadReservation& r) { r = f.Promise(l, -31); },
       &ErrReservationUnavailable},
      {"starts in the next slot",
       [](Reserving& f, Lease& l, UploadReservation& r) {
         l = TwoPieceLease(f.cfg(), 'd', f.env.Slot() + 1);
         r = f.Promise(l);
       },
       nullptr},
      {"starts two slots ahead",
       [](Reserving& f, Lease& l, UploadReservation& r) {
         l = TwoPieceLease(f.cfg(), 'd', f.env.Slot() + 2);
         r = f.Promise(l);
       },
       &ErrReservationUnavailable},
      {"amount zero",
       [](Reserving&, Lease& l, UploadReservation& r) {
         r.Amount = 0;
         r = Resigned(r, l.ID);
       },
       &ErrInvalidReservation},
      {"amount above the supply cap",
       [](Reserving&, Lease& l, UploadReservation& r) {
         r.Amount = ledger::kSupplyCap + 1;
         r = Resigned(r, l.ID);
       },
       &ErrInvalidReservation},
      {"signed by another wallet",
       [](Reserving&, Lease& l, UploadReservation& r) { r = Resigned(r, l.ID, 'c'); },
       &ErrInvalidReservation},
      {"signed for another lease",
       [](Reserving&, Lease&, UploadReservation& r) { r = Resigned(r, Id(9)); },
       &ErrInvalidReservation},
      {"delegated repair",
       [](Reserving& f, Lease& l, UploadReservation& r) {
         l.AutoRepair = true;
         ASSERT_TRUE(l.Sign(f.cfg(), &W('d')));
         r = f.Promise(l);
       },
       &ErrInvalidReservation},
      {"lease signature broken",
       [](Reserving&, Lease& l, UploadReservation&) { l.Signature[0] ^= 1; },
       &ErrInvalidReservation},
      {"economy 2 without a test starter",
       [](Reserving& f, Lease& l, UploadReservation& r) {
         f.env.led.cfg.EconomyVersion = 2;
         // The lease is signed under the network config, so it is made again after the economy
         // version has changed.
         l = f.Make();
         r = f.Promise(l);
       },
       &ErrInvalidReservation},
      {"self-hosted copy",
       [](Reserving& f, Lease& l, UploadReservation& r) {
         l.Assignments[1].Address = W('d').Address();
         ASSERT_TRUE(l.Sign(f.cfg(), &W('d')));
         r = f.Promise(l);
       },
       &ErrSelfHosted},
      {"test starter still open",
       [](Reserving& f, Lease&, UploadReservation&) { f.env.led.starter_open = true; },
       &ErrReservationUnavailable},
      {"contract already confirmed",
       [](Reserving& f, Lease& l, UploadReservation&) { f.env.led.confirmed.insert(l.ID); },
       &ErrReservationUnavailable},
      {"retired lease",
       [](Reserving& f, Lease& l, UploadReservation&) {
         Persisted s = EngineAccess::State(*f.e);
         s.Retired[l.ID].Owner = W('d').Address();
         EngineAccess::SetState(*f.e, s);
       },
       &ErrRetired},
      {"price changed since the promise",
       [](Reserving& f, Lease&, UploadReservation&) { f.env.led.price_per_byte = 11; },
       &ErrPriceChanged},
      {"balance below the price",
       [](Reserving& f, Lease&, UploadReservation&) {
         f.env.led.balances[W('d').Address()] = 1179;
       },
       &ErrReservationFunds},
      {"fee already signed",
       [](Reserving& f, Lease& l, UploadReservation&) {
         ASSERT_TRUE(f.e->Register(l, PaymentFor(f.cfg(), l, 'd')));
       },
       &ErrFeeSigned},
      {"registered without a reservation",
       [](Reserving& f, Lease& l, UploadReservation&) {
         ASSERT_TRUE(f.e->Register(l, PaymentFor(f.cfg(), l, 'd')));
         Persisted s = EngineAccess::State(*f.e);
         // Leaves the lease held with neither a payment nor a reservation, so the new promise has
         // no earlier one to renew.
         s.Pending.clear();
         EngineAccess::SetState(*f.e, s);
       },
       &ErrConflictingLease},
      {"same ID, differently signed lease held",
       [](Reserving& f, Lease& l, UploadReservation& r) {
         ASSERT_TRUE(f.e->ReserveUpload(l, r));
         Persisted s = EngineAccess::State(*f.e);
         s.Leases[0].Current.Assignments[0].PeerID = Peer(3);
         // The altered entry is validly signed, so the conflict lies between two genuine versions
         // of one lease.
         Resign(s.Leases[0].Current, 'd');
         EngineAccess::SetState(*f.e, s);
       },
       &ErrConflictingLease},
      {"latched engine",
       [](Reserving& f, Lease&, UploadReservation&) {
         EngineAccess::Latch(*f.e, ErrStateWriteFailed.With("disk"));
       },
       &ErrStateWriteFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reserving f;
    Lease l = f.Make();
    UploadReservation r = f.Promise(l);
    c.setup(f, l, r);
    // Taken after the setup, because several setups change the state themselves, and a refusal is
    // measured against that.
    const Persisted before = EngineAccess::State(*f.e);
    auto got = f.e->ReserveUpload(l, r);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      const Persisted after = EngineAccess::State(*f.e);
      ASSERT_EQ(after.Leases.size(), 1u);
      EXPECT_TRUE(sameSignedLease(after.Leases[0].Current, l));
      EXPECT_EQ(after.Leases[0].Reservation, r);
    } else {
      ExpectFails(got, *c.want);
      EXPECT_EQ(EngineAccess::State(*f.e), before);
    }
  }
}

TEST(EngineReserve, SignedPromiseLastsHalfAnHour) {
  Reserving f;
  const Lease l = f.Make();
  const UploadReservation r = SignUploadReservation(W('d'), l.ID, 1180, 1'700'000'123);
  EXPECT_EQ(r.Expires, 1'700'000'123 + 1800);
  EXPECT_TRUE(authentic(r, l));
}

// At a price of 1 per byte the leases cost 60, 50 and 1, which makes the sums easy to follow. Open
// promises count together against the owner's balance, and an ordinary payment may use just what
// is left over.
TEST(EngineReserve, OpenReservationsHoldTheOwnersFunds) {
  Reserving f;
  f.env.led.price_per_byte = 1;
  const std::string d = W('d').Address();
  const Lease sixty = f.Make(Id(1), 60), fifty = f.Make(Id(2), 50), one = f.Make(Id(3), 1);
  ASSERT_TRUE(f.e->ReserveUpload(sixty, f.Promise(sixty)));
  // Signed 600 seconds ago, so this promise runs out 600 seconds before the one for 60.
  ASSERT_TRUE(f.e->ReserveUpload(fifty, f.Promise(fifty, 600)));
  auto transfer = [&](ledger::Amount amount) {
    return ledger::NewTransfer(&W('d'), W('c').Address(), amount, 1, f.cfg()).value();
  };
  f.env.led.balances[d] = 100;  // 60 fits, then 50 no longer does
  ExpectFails(f.e->ReserveUpload(one, f.Promise(one)), ErrReservationFunds);
  EXPECT_FALSE(f.e->AllowsUserPayment(transfer(1)));
  // 111 less 60 and 50 leaves 1, so a transfer of 1 passes and one of 2 does not. The third lease
  // then takes that last unit.
  f.env.led.balances[d] = 111;
  EXPECT_TRUE(f.e->AllowsUserPayment(transfer(1)));
  EXPECT_FALSE(f.e->AllowsUserPayment(transfer(2)));
  ASSERT_TRUE(f.e->ReserveUpload(one, f.Promise(one)));
  EXPECT_FALSE(f.e->AllowsUserPayment(transfer(1)));
  // The earlier-signed promise of 50 expires first and frees its amount.
  f.env.clock += kReservationSeconds - 600;
  EXPECT_TRUE(f.e->AllowsUserPayment(transfer(50)));
  EXPECT_FALSE(f.e->AllowsUserPayment(transfer(51)));
  // A new price ends every promise made at the old one.
  f.env.led.price_per_byte = 2;
  EXPECT_TRUE(f.e->AllowsUserPayment(transfer(111)));
  // Other wallets were never held.
  f.env.led.price_per_byte = 1;
  EXPECT_TRUE(
      f.e->AllowsUserPayment(ledger::NewTransfer(&W('c'), d, 1'000'000, 1, f.cfg()).value()));
}

TEST(EngineReserve, RenewalIsIdempotentAndSurvivesAFailedSave) {
  Reserving f;
  const Lease l = f.Make();
  const UploadReservation first = f.Promise(l, 600);
  ASSERT_TRUE(f.e->ReserveUpload(l, first));
  const Persisted once = EngineAccess::State(*f.e);
  const base::Bytes file = f.env.FileBytes();
  ASSERT_TRUE(f.e->ReserveUpload(l, first));
  // The older promise still gets a success, but it must not shorten the reservation already held.
  ASSERT_TRUE(f.e->ReserveUpload(l, f.Promise(l, 900)));  // older: ignored
  EXPECT_EQ(EngineAccess::State(*f.e), once);
  EXPECT_EQ(f.env.FileBytes(), file);

  const UploadReservation later = f.Promise(l);
  const Lease other = f.Make(Id(2));
  f.env.fs->hook = [](const localfs::testing::Op& op) {
    return op.kind == localfs::testing::Op::kRename ? EIO : 0;
  };
  // The failed save is tried on both paths, renewing an existing reservation and adding a new
  // lease, since each has something different to put back.
  EXPECT_FALSE(f.e->ReserveUpload(l, later));
  EXPECT_FALSE(f.e->ReserveUpload(other, f.Promise(other)));
  EXPECT_EQ(EngineAccess::State(*f.e), once);
  EXPECT_EQ(f.env.FileBytes(), file);
  f.env.fs->hook = nullptr;
  ASSERT_TRUE(f.e->ReserveUpload(l, later));
  ASSERT_TRUE(f.e->ReserveUpload(other, f.Promise(other)));
  // What was acknowledged is what a restarted engine finds.
  f.e.reset();
  f.e = f.env.Open();
  const Persisted reopened = EngineAccess::State(*f.e);
  ASSERT_EQ(reopened.Leases.size(), 2u);
  // The renewed promise has replaced the first one on disk, not just in memory.
  EXPECT_EQ(reopened.Leases[0].Reservation, later);
}

// Capacity is the number of copies across all leases. The filler's copies sit in its repaired set,
// so that set is what must be counted: 16,383 plus the new lease's two is one too many, and after
// removing one the total is exactly 16,384 and fits.
TEST(EngineReserve, CapacityCountsEveryOtherLeasesCopies) {
  Reserving f;
  const Lease l = f.Make();
  Persisted full;
  LeaseEntry filler;
  filler.Current = f.Make(Id(2));
  filler.Repaired.assign(kMaxEffectiveAssignments - 1, Copy(3, 10, 3));
  full.Leases = {filler};
  EngineAccess::SetState(*f.e, full);
  ExpectFails(f.e->ReserveUpload(l, f.Promise(l)), ErrReservationCapacity);
  full.Leases[0].Repaired.pop_back();
  EngineAccess::SetState(*f.e, full);
  EXPECT_TRUE(f.e->ReserveUpload(l, f.Promise(l)));

  Persisted many;
  for (uint64_t i = 0; i < kMaxLeases; ++i) {
    LeaseEntry e;
    e.Current = filler.Current;
    // None of these IDs is the new lease's, so it would need an entry of its own. The 256 leases
    // hold two copies each, 512 in all, so here the number of leases is the limit that applies.
    e.Current.ID = Id(100 + i);
    many.Leases.push_back(e);
  }
  EngineAccess::SetState(*f.e, many);
  ExpectFails(f.e->ReserveUpload(l, f.Promise(l)), ErrReservationCapacity);
}

// Readiness puts two limits on proof age: each copy must have been proven less than 1,200 seconds
// ago, and each host must have proven at least one of its copies less than 20 seconds ago. With
// host 1 at 25 and 30 seconds both copies are fresh, yet the host is not recent.
TEST(EngineReserve, UploadReadyNeedsEveryCopyFreshAndEveryHostRecent) {
  // Host 1 holds pieces 1 and 3, host 2 piece 2; lab slots are 10 s.
  struct Case {
    const char* name;
    int64_t age1, age2, age3;  // seconds since each copy was proven; <0: never
    bool want;
  } cases[] = {
      {"all just proven", 0, 0, 0, true},
      {"one copy never proven", 0, 0, -1, false},
      {"second copy of a recent host at 1,199 s", 0, 0, 1199, true},
      {"second copy of a recent host at 1,200 s", 0, 0, 1200, false},
      {"proof time in the future", 0, 0, -5'000, false},
      {"host proven 19 s ago", 0, 19, 0, true},
      {"host proven 20 s ago", 0, 20, 0, false},
      {"host whose copies are all old but fresh", 25, 0, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reserving f;
    Lease l = f.Make();
    l.Assignments.push_back(Copy(3, 30, 1));
    // The third piece is 30 bytes long, 16 of them its own overhead, so the logical size grows by
    // 14 to 132.
    l.LogicalBytes += 30 - 16;
    ASSERT_TRUE(l.Sign(f.cfg(), &W('d')));
    ASSERT_TRUE(f.e->ReserveUpload(l, f.Promise(l)));
    EXPECT_FALSE(f.e->UploadReady(l.ID));
    const int64_t ages[] = {c.age1, c.age2, c.age3};
    for (size_t i = 0; i < 3; ++i) {
      if (ages[i] == -1) continue;
      // Values below -1 are a marker for a proof dated five seconds ahead of the clock; the number
      // itself is not used as an age.
      const int64_t at = ages[i] < -1 ? f.env.clock + 5 : f.env.clock - ages[i];
      EngineAccess::Proven(*f.e, capacityKey(l, l.Assignments[i]), at);
    }
    EXPECT_EQ(f.e->UploadReady(l.ID), c.want);
  }
}

// Each case first reaches readiness and then takes away one thing it rests on.
TEST(EngineReserve, UploadReadyEndsWithTheReservationOrItsFunds) {
  struct Case {
    const char* name;
    std::function<void(Reserving&, Lease&)> change;
  } cases[] = {
      {"proof of another revision",
       [](Reserving& f, Lease& l) {
         Lease other = l;
         other.Revision = 1;
         f.e.reset();  // nothing proven survives a restart
         f.e = f.env.Open();
         // The first copy is proven for revision 1 of the lease and the second for the lease as
         // held. Proofs are kept under a key that includes the lease version, so the first one
         // must not count.
         EngineAccess::Proven(*f.e, capacityKey(other, l.Assignments[0]), f.env.clock);
         EngineAccess::Proven(*f.e, capacityKey(l, l.Assignments[1]), f.env.clock);
       }},
      {"reservation expired", [](Reserving& f, Lease&) { f.env.clock += kReservationSeconds; }},
      {"owner's balance spent elsewhere",
       [](Reserving& f, Lease&) { f.env.led.balances[W('d').Address()] = 1179; }},
      {"contract confirmed", [](Reserving& f, Lease& l) { f.env.led.confirmed.insert(l.ID); }},
      {"engine latched",
       [](Reserving& f, Lease&) { EngineAccess::Latch(*f.e, ErrStateWriteFailed.With("disk")); }},
      {"unknown lease", [](Reserving&, Lease& l) { l.ID = Id(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reserving f;
    Lease l = f.Make();
    ASSERT_TRUE(f.e->ReserveUpload(l, f.Promise(l)));
    for (const Assignment& a : l.Assignments) {
      EngineAccess::Proven(*f.e, capacityKey(l, a), f.env.clock);
    }
    // Without this check the refusal below could pass for a lease that had never been ready.
    ASSERT_TRUE(f.e->UploadReady(l.ID));
    c.change(f, l);
    // Asks by the ID in `l` after the change, which is how the unknown lease case comes to ask
    // about an ID the engine does not hold.
    EXPECT_FALSE(f.e->UploadReady(l.ID));
  }
}

}  // namespace
}  // namespace ekv::rewards
