/*
 * Checks how an engine sums up the custody it holds, and how a second engine takes that custody
 * over. Heads and digests are compared with golden values and with the separate route of
 * signedEvidence followed by custodyHead. The replication tests walk LeaseHeads, NeedsLease,
 * LeaseEvidence and RecoverCertifiedCustody from one Custodian to another. State() returns a copy,
 * so a test that edits state has to hand it back through EngineAccess::SetState. The ledger in env
 * is copied from one member to the other before the two are expected to agree on what is paid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "platform/encoding/encoding.hpp"
#include "rewards/custody_testing.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

using namespace testing;

// Sets only the hash and the peer, the two fields that mergedLocations keeps, so the result has
// the shape of a history record.
Assignment Bare(std::string hash, std::string peer) { return {hash, "", 0, peer, "", {}}; }

// The records of the golden script, built here from their fields.
const std::string kPeer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
// Holds a quote, a backslash, a line feed, the characters < > & and the UTF-8 bytes of U+2028 and
// U+2029. An encoder that wrote any of them in another way would change the digests below.
const std::string kOdd = "a<b>&c\"d\\e\nf\xe2\x80\xa8g\xe2\x80\xa9h";

// The key is the bytes 1 to 32 and the signature the bytes 0 to 63, simple counts rather than the
// result of signing. The lease therefore serves for hashing and for state set directly, not for
// paths that call Verify.
Lease GoldenInitial() {
  Lease l;
  l.Version = 6;
  l.ID = Repeat("ab", 32);
  l.ChainID = "ekv-lab-golden";
  l.GenesisID = Repeat("0f", 32);
  for (int i = 1; i <= 32; ++i) l.OwnerPublicKey.push_back(uint8_t(i));
  l.LogicalBytes = 84;
  l.StartSlot = 7;
  l.EndSlot = 727;
  l.Assignments = {{Repeat("11", 32), Repeat("22", 32), 100, kPeer, "ekv1" + std::string(40, 'a'),
                    std::nullopt}};
  for (int i = 0; i < 64; ++i) l.Signature.push_back(uint8_t(i));
  return l;
}

TEST(CustodyDigest, GoldenBytes) {
  const auto& golden = CustodyGolden();
  const std::string id = Repeat("ab", 32);
  LeaseEvidence initial;
  initial.Initial = GoldenInitial();
  const base::Bytes input = leaseHashInput(id, initial);
  EXPECT_EQ(encoding::HexEncode(input), golden.at("leaseinput initial"));
  // The tag is 20 characters and the zero byte after it makes 21. The length is passed because a
  // std::string built from the bare literal would stop at that zero.
  EXPECT_EQ(std::string(input.begin(), input.begin() + 21),
            std::string("EKV/custody/lease/v1\0", 21));
  EXPECT_EQ(input.back(), '\n');
  EXPECT_EQ(custodyHead(id, initial).Digest, golden.at("lease initial"));

  LeaseEvidence revised = initial;
  revised.Current = GoldenInitial();
  revised.Current->Revision = 1;
  revised.Current->Assignments[0].PeerID = kOdd;
  revised.Current->Assignments[0].Address = "ekv1" + std::string(40, 'b');
  // Seats and history are written in canonical order here: bucket 1 before 3, and the peer
  // starting with "1" before the one starting with "a". The engine test below starts from the same
  // records shuffled and must reach the same digest.
  revised.SpreadSeats = {{1, kPeer, "ekv1" + std::string(40, 'd')},
                         {3, kOdd, "ekv1" + std::string(40, 'c')}};
  revised.History = {Bare(Repeat("11", 32), kPeer), Bare(Repeat("11", 32), kOdd)};
  const LeaseHead revised_head = custodyHead(id, revised);
  EXPECT_EQ(revised_head.Digest, golden.at("lease revised"));
  EXPECT_EQ(revised_head.Revision, 1u);

  RetiredStorage r;
  r.Spread = true;
  r.Standby = kPeer;
  r.Owner = "ekv1" + std::string(40, 'c');
  r.Revoked = true;
  r.Revocation = LeaseRevocation{};
  // One loop fills both fields: the key stops after bytes 0 to 31 while the signature runs on to
  // 63.
  for (int i = 0; i < 64; ++i) {
    if (i < 32) r.Revocation->Key.push_back(uint8_t(i));
    r.Revocation->Signature.push_back(uint8_t(i));
  }
  r.Locations = {Bare(Repeat("11", 32), kPeer), Bare(Repeat("33", 32), kOdd)};
  LeaseEvidence retired;
  retired.Retired = r;
  const LeaseHead retired_head = custodyHead(id, retired);
  EXPECT_EQ(retired_head.Digest, golden.at("lease retired"));
  EXPECT_TRUE(retired_head.Retired && retired_head.Revoked);

  // No heads at all still gives a real digest, bound to the genesis ID. That keeps "holds nothing"
  // apart from the empty string, which CustodyDigest returns when it cannot answer.
  EXPECT_EQ(handoffDigest(Repeat("0f", 32), {}), golden.at("handoff empty"));
  LeaseHead other = retired_head;
  // Only the ID changes, so the digest inside this head is still the one computed for the "ab"
  // lease. "cd" sorts after "ab", which keeps the two heads in ID order.
  other.ID = Repeat("cd", 32);
  EXPECT_EQ(handoffDigest(Repeat("0f", 32), {revised_head, other}), golden.at("handoff two"));
}

// The engine writes a held lease's head from its entry, with the records
// kept in canonical form beside it: the golden head, whatever order and
// repeats the entry holds, on the first call and on later ones.
TEST(CustodyDigest, EngineWritesTheGoldenHead) {
  const ledger::Config pair = ledger::testing::Pair();
  Custodian c(pair);
  const std::string id = Repeat("ab", 32);
  LeaseEntry e;
  e.CommitteeInitialLease = GoldenInitial();
  e.Current = GoldenInitial();
  e.Current.Revision = 1;
  e.Current.Assignments[0].PeerID = kOdd;
  e.Current.Assignments[0].Address = "ekv1" + std::string(40, 'b');
  e.SpreadSeats = {{3, kOdd, "ekv1" + std::string(40, 'c')},
                   {1, kPeer, "ekv1" + std::string(40, 'd')}};
  // Three records that reduce to two: the second kOdd drops out and kPeer moves to the front,
  // which is the history of the revised evidence above.
  e.RepairHistory = {Bare(Repeat("11", 32), kOdd), Bare(Repeat("11", 32), kPeer),
                     Bare(Repeat("11", 32), kOdd)};
  Persisted s = c.State();
  s.Leases = {e};
  EngineAccess::SetState(*c.e, s);
  // The lease was put in through SetState and not through Hold, so no payment was recorded for it.
  // This line tells the ledger that its owner paid.
  c.env.led.paid_by.insert({id, e.Current.Owner()});
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const std::vector<LeaseHead> heads = c.e->LeaseHeads("");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].Digest, CustodyGolden().at("lease revised"));
    EXPECT_EQ(heads[0].Revision, 1u);
  }
}

// The canonical form kept beside a history follows every way it changes,
// and a copy's change leaves the original's as it was.
TEST(CustodyHistory, KeptFormFollowsEveryChange) {
  // The measure for the kept form: the ordered records as a JSON array with its outer brackets cut
  // off, so two records read {...},{...}. An empty list returns early and does not depend on how
  // the codec writes one.
  const auto canonical = [](const std::vector<Assignment>& list) {
    const std::vector<Assignment> ordered = orderedLocations(list);
    if (ordered.empty()) return std::string();
    const std::string text = json::Encode(ordered).value();
    return text.substr(1, text.size() - 2);
  };
  const std::vector<Assignment> start = {Bare(Hex64(2), Peer(21)), Bare(Hex64(1), Peer(20))};
  struct Case {
    const char* name;
    std::function<void(CustodyHistory&)> change;
  } cases[] = {
      {"added", [](CustodyHistory& h) { h.push_back(Bare(Hex64(0), Peer(20))); }},
      {"repeat added", [](CustodyHistory& h) { h.push_back(Bare(Hex64(1), Peer(20))); }},
      {"escaped text added", [](CustodyHistory& h) { h.push_back(Bare(Hex64(1), kOdd)); }},
      {"replaced by a list",
       [](CustodyHistory& h) { h = std::vector<Assignment>{Bare(Hex64(5), Peer(22))}; }},
      {"replaced by braces", [](CustodyHistory& h) { h = {Bare(Hex64(6), Peer(23))}; }},
      {"emptied", [](CustodyHistory& h) { h = {}; }},
      {"moved from another",
       [](CustodyHistory& h) {
         // The source has its own canonical form worked out before the move, so the target must
         // not go on answering with the form of the records it held before.
         CustodyHistory other = {Bare(Hex64(7), Peer(24))};
         (void)canonicalRecords(other);
         h = std::move(other);
       }},
      {"read over from JSON",
       [](CustodyHistory& h) {
         // Decoding goes into a history that already holds records and their kept form. Both have
         // to give way to the two records of the text.
         const std::string text = json::Encode(std::vector<Assignment>{Bare(Hex64(9), Peer(25)),
                                                                       Bare(Hex64(8), Peer(25))})
                                      .value();
         ASSERT_TRUE(json::DecodeInto(text, h));
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CustodyHistory h = start;
    // Asking for the form before the change matters: it makes sure there is one that could go
    // stale. Without this call, a change that forgot to renew the form could still pass.
    ASSERT_EQ(canonicalRecords(h), canonical(start));
    // Two copies are taken while all three share the same records. One is changed first and the
    // other is never touched, so the checks show that a change reaches neither the original nor
    // its other copy.
    const CustodyHistory before = h;
    CustodyHistory changed = h;
    k.change(changed);
    EXPECT_EQ(canonicalRecords(changed), canonical(changed));
    EXPECT_EQ(canonicalRecords(before), canonical(start));
    // The same change now runs on the original, after its copy has already been through it, and
    // both must end with equal records.
    k.change(h);
    EXPECT_EQ(canonicalRecords(h), canonical(h));
    EXPECT_EQ(h, changed);
  }
}

// Members that hold the same custody in another order, or with a
// reservation still attached, agree on the head.
TEST(CustodyHead, CanonicalFormIgnoresOrderAndReservations) {
  const ledger::Config pair = ledger::testing::Pair();
  LeaseEntry a;
  a.Current = OwnedLease(pair, 'b', 1, 10, "auto");
  a.SpreadSeats = {{3, Peer(21), Payee(21)}, {1, Peer(20), Payee(20)}};
  a.RepairHistory = {Bare(Hex64(4), Peer(21)), Bare(Hex64(3), Peer(20)), Bare(Hex64(3), Peer(20))};
  LeaseEntry b = a;
  std::reverse(b.SpreadSeats.begin(), b.SpreadSeats.end());
  const std::vector<Assignment>& records = a.RepairHistory;
  b.RepairHistory = std::vector<Assignment>(records.rbegin(), records.rend());
  b.Reservation = UploadReservation{1180, 5, {}};
  EXPECT_EQ(custodyHead(a.Current.ID, signedEvidence(a)),
            custodyHead(a.Current.ID, signedEvidence(b)));
  const LeaseEvidence ev = signedEvidence(b);
  // The entry holds three records, two of them equal, and b lists them backwards. Both come down
  // to (peer 20, hash 3) and then (peer 21, hash 4).
  EXPECT_EQ(ev.History,
            (std::vector<Assignment>{Bare(Hex64(3), Peer(20)), Bare(Hex64(4), Peer(21))}));
  EXPECT_EQ(ev.SpreadSeats.front().Bucket, 1);
  // The lease was never revised, so the evidence carries no separate Current.
  EXPECT_FALSE(ev.Current);
  // Another seat is other custody.
  b.SpreadSeats.pop_back();
  EXPECT_NE(custodyHead(a.Current.ID, signedEvidence(a)),
            custodyHead(a.Current.ID, signedEvidence(b)));
}

// The canonical order is (peer, hash) as the texts compare, each pair once,
// whatever the texts share or hold; std's own order of the pairs is the
// measure.
TEST(CustodyHead, RecordsInTextOrderOnce) {
  const std::string p = kPeer.substr(0, 30);
  // h is exactly 16 bytes and p is 30, so texts built on them agree throughout their first 16
  // bytes. An order that looked only at that prefix would leave such pairs tied; the rest of the
  // text has to decide.
  const std::string h = Repeat("ab", 8);
  std::vector<std::vector<Assignment>> cases = {
      {},
      {Bare("x", kPeer)},
      // Peers alike far past their first 16 bytes, one the start of another.
      {Bare("2", p + "b"), Bare("1", p), Bare("1", p + "a"), Bare("0", p + "b"), Bare("1", p)},
      // Zero and high bytes, empty texts.
      {Bare("1", p + std::string(1, '\0')), Bare("1", p), Bare("", p + "\xff"), Bare("", ""),
       Bare("1", p + "\x7f"), Bare("", "")},
      // One peer; hashes that differ only after their first 16 bytes.
      {Bare(h + "2", kPeer), Bare(h + "10", kPeer), Bare(h + "1", kPeer), Bare(h, kPeer),
       Bare(h + "2", kPeer)},
      // Peers that tie on their first 16 bytes and part just after.
      {Bare("1", std::string(16, 'm') + "b"), Bare("1", std::string(16, 'm') + "a"), Bare("1", "x"),
       Bare("1", std::string(16, 'm') + "b")},
      // Peers that differ only in their first byte.
      {Bare("1", "b" + p), Bare("1", "a" + p), Bare("1", kOdd), Bare("0", "a" + p)},
  };
  std::mt19937 rng(71);
  // The length is given because the text begins with a zero byte. The byte 0xff must sort after
  // the letters, since std::string compares its bytes as unsigned.
  const std::string letters("\0ab\xff", 4);
  // Adds 0 to 19 random letters to the given start, so some texts equal the start itself and
  // others are prefixes of longer ones.
  auto text = [&](const std::string& start) {
    std::string t = start;
    for (size_t n = rng() % 20; n > 0; --n) t.push_back(letters[rng() % letters.size()]);
    return t;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<Assignment> list;
    // About one peer in four grows from nothing, which mixes short and possibly empty peers with
    // those that share the 30-byte start.
    for (int i = 0; i < 150; ++i) list.push_back(Bare(text(h), text(rng() % 4 == 0 ? "" : p)));
    cases.push_back(list);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::pair<std::string, std::string>> want, got;
    // The peer goes first in the pair because it is the leading key; the hash only decides between
    // records of one peer. Sorting comes before unique, which removes neighbours only.
    for (const Assignment& a : cases[i]) want.emplace_back(a.PeerID, a.Hash);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    for (const Assignment& a : orderedLocations(cases[i])) got.emplace_back(a.PeerID, a.Hash);
    EXPECT_EQ(got, want) << "case " << i;
  }
}

// An empty digest means the member gives no answer, which must differ from the digest of holding
// nothing. Each case starts from a fresh member with one paid lease and breaks a single thing.
TEST(CustodyDigest, EmptyWhenCustodyCannotBeVouchedFor) {
  const ledger::Config pair = ledger::testing::Pair();
  {
    // Nothing held and nothing paid: the digest of a null list.
    Custodian c(pair);
    EXPECT_EQ(c.e->CustodyDigest(), handoffDigest(ledger::GenesisID(pair), {}));
  }
  Custodian c(pair);
  const Lease l = c.Hold('b', 1);
  const std::string digest = c.e->CustodyDigest();
  ASSERT_FALSE(digest.empty());
  const LeaseHead head = custodyHead(l.ID, signedEvidence(c.State().Leases.at(0)));
  EXPECT_EQ(digest, handoffDigest(ledger::GenesisID(pair), {head}));
  EXPECT_EQ(c.e->LeaseHeads(""), std::vector<LeaseHead>{head});
  struct Case {
    const char* name;
    std::function<void(Custodian&)> change;
  } cases[] = {
      {"paid by another account",
       [&](Custodian& c) {
         // Replaces the whole map, so the other account is the only payer on record. The ID comes
         // from the outer member, yet it also names the lease in c2, because OwnedLease derives
         // the ID from the lease number alone.
         c.env.led.paid_by = {{l.ID, W('c').Address()}};
       }},
      {"held only as a bootstrap entry",
       [](Custodian& c) {
         Persisted s = c.State();
         // The ledger still shows the lease as paid by its owner; only the standing of the local
         // entry changes.
         s.Leases[0].TrustedBootstrap = true;
         EngineAccess::SetState(*c.e, s);
       }},
      {"retired without signed custody",
       [&](Custodian& c) {
         Persisted s = c.State();
         s.Leases.clear();
         // Indexing creates a new record with nothing but an owner. It has no Evidence from which
         // a head could be made, though the ledger still shows the lease as paid.
         s.Retired[l.ID].Owner = W('b').Address();
         EngineAccess::SetState(*c.e, s);
       }},
      {"latched", [](Custodian& c) { EngineAccess::Latch(*c.e, ErrStateWriteFailed.With("x")); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Custodian c2(pair);
    c2.Hold('b', 1);
    k.change(c2);
    EXPECT_EQ(c2.e->CustodyDigest(), "");
  }
}

// The engine writes each held lease's head straight from its entry: it must
// be the head of the lease's signed evidence, whatever order, repeats and
// extra fields the entry holds.
TEST(CustodyDigest, HeadsAreThoseOfTheSignedEvidence) {
  const ledger::Config pair = ledger::testing::Pair();
  Custodian c(pair);
  // Enough leases that the heads are shared out over the CPU pool.
  for (int n = 1; n <= 40; ++n) c.Hold('b', n, n == 1 ? "auto" : "");
  Persisted s = c.State();
  ASSERT_EQ(s.Leases.size(), 40u);
  // This is the first lease held, the only one made with the "auto" route, so it is the one that
  // gets seats.
  LeaseEntry& seated = s.Leases[0];
  seated.SpreadSeats = {
      {3, Peer(21), Payee(21)}, {1, Peer(20), Payee(20)}, {2, Peer(22), Payee(22)}};
  // Forty records cover just 15 pairs, from 3 hashes and 5 peers, so each pair comes up two or
  // three times. For example i = 0, 15 and 30 all give hash 0 on peer 20.
  for (int i = 0; i < 40; ++i) {
    Assignment a = Bare(Hex64(i % 3), Peer(20 + (i * 7) % 5));
    // Every fourth record carries a root, size, address and an empty list as well. At i = 0 the
    // full form meets the bare one of i = 15 for the same pair, and the two must still count as
    // one record.
    if (i % 4 == 0) a = {a.Hash, Hex64(9), 100, a.PeerID, Payee(1), std::vector<std::string>{}};
    seated.RepairHistory.push_back(a);
  }
  // Texts that need escaping take the codec's own way.
  seated.RepairHistory.push_back(Bare(Hex64(1), kOdd));
  seated.RepairHistory.push_back(Bare(kOdd, Peer(20)));
  // The copy has to be made before the revision is raised, so that the initial lease keeps
  // revision 0 beside a current one at 3.
  s.Leases[1].CommitteeInitialLease = s.Leases[1].Current;
  s.Leases[1].Current.Revision = 3;
  s.Leases[1].RepairHistory = {Bare(Hex64(5), Peer(30)), Bare(Hex64(5), Peer(30))};
  EngineAccess::SetState(*c.e, s);

  std::vector<LeaseHead> want;
  for (const LeaseEntry& e : s.Leases) want.push_back(custodyHead(e.Current.ID, signedEvidence(e)));
  // LeaseHeads returns heads in ID order, while the entries stand in the order in which they were
  // registered.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  EXPECT_EQ(c.e->LeaseHeads(""), want);
  // The argument works as a cursor and is itself left out: starting from the first ID gives the
  // other 39 of the 40 heads.
  EXPECT_EQ(c.e->LeaseHeads(want[0].ID), std::vector<LeaseHead>(want.begin() + 1, want.end()));
  EXPECT_EQ(c.e->CustodyDigest(), handoffDigest(ledger::GenesisID(pair), want));

  // An id counts by its first entry, as the evidence a member hands over.
  LeaseEntry shadow = s.Leases[2];
  shadow.TrustedBootstrap = true;
  // Two entries now share an ID, with the bootstrap one in front. A state file like this would be
  // refused by validateLoaded, so the state is set directly.
  s.Leases.insert(s.Leases.begin(), shadow);
  EngineAccess::SetState(*c.e, s);
  std::vector<LeaseHead> rest = want;
  std::erase_if(rest, [&](const LeaseHead& h) { return h.ID == shadow.Current.ID; });
  EXPECT_EQ(c.e->LeaseHeads(""), rest);
  EXPECT_FALSE(c.e->LeaseEvidence(shadow.Current.ID).second);
  // The ledger still lists the shadowed lease as paid. The digest therefore comes back empty
  // instead of covering only the 39 leases that do have heads.
  EXPECT_EQ(c.e->CustodyDigest(), "");
}

// Community members copy a peer's lease only when it moves custody forward.
TEST(CustodyNeeds, OnlyHeadsAheadOfTheLocalOne) {
  const ledger::Config pair = ledger::testing::Pair();
  Custodian c(pair);
  const Lease l = c.Hold('b', 1);
  const LeaseHead live = c.e->LeaseHeads("").at(0);
  LeaseHead retired = live;
  retired.Retired = true;
  LeaseHead higher = live;
  higher.Revision = 1;
  higher.Digest = Hex64(9);
  LeaseHead other = live;
  other.Digest = Hex64(9);
  LeaseHead short_digest = other;
  // Like "other", this head differs from the local one at the same place, so the digest's length
  // is the only thing left that can turn it down.
  short_digest.Digest.pop_back();
  LeaseHead unpaid = other;
  unpaid.ID = Id(99);
  EXPECT_FALSE(c.e->NeedsLease(live));
  EXPECT_TRUE(c.e->NeedsLease(retired));
  EXPECT_TRUE(c.e->NeedsLease(higher));
  EXPECT_TRUE(c.e->NeedsLease(other));  // same place, other content
  EXPECT_FALSE(c.e->NeedsLease(short_digest));
  EXPECT_FALSE(c.e->NeedsLease(unpaid));
  c.env.led.paid.insert(unpaid.ID);
  EXPECT_TRUE(c.e->NeedsLease(unpaid));  // paid and not held here

  // Once retired here, a live head is behind, and a lower revision too.
  Persisted s = c.State();
  s.Leases[0].CommitteeInitialLease = s.Leases[0].Current;
  // The local revision is now 2, so the head at revision 1, which was ahead a moment ago, has
  // fallen behind.
  s.Leases[0].Current.Revision = 2;
  EngineAccess::SetState(*c.e, s);
  EXPECT_FALSE(c.e->NeedsLease(higher));
  // Slots last 10 seconds here. Register takes a lease that starts at most one slot ahead, so
  // going forward by its whole length plus two slots lands past EndSlot, where pruning archives it
  // without waiting for a block.
  c.env.clock += 10 * int64_t(l.EndSlot - l.StartSlot + 2);
  EngineAccess::Prune(*c.e);
  ASSERT_TRUE(c.State().Retired.contains(l.ID));
  EXPECT_FALSE(c.e->NeedsLease(other));
}

// What one member holds, another adopts through heads and evidence alone.
TEST(CertifiedCustody, AdoptsExactlyTheCertifiedHead) {
  const ledger::Config pair = ledger::testing::Pair();
  Custodian a(pair);
  const Lease l = a.Hold('b', 1, "auto");
  // Piece 3 with 100 bytes is the first piece of lease 1, as OwnedLease numbers them. The seat
  // gives the evidence more to carry across than the bare lease.
  ASSERT_TRUE(a.e->AuthorizeSpread(Peer(20), Payee(20), l.ID, 1, Hex64(3), 100));
  Custodian b(pair);
  // The copied ledger shows the lease as paid while b does not hold it, which is what makes
  // NeedsLease true below.
  b.env.led = a.env.led;
  const LeaseHead head = a.e->LeaseHeads("").at(0);
  const auto [ev, found] = a.e->LeaseEvidence(l.ID);
  ASSERT_TRUE(found);
  ASSERT_TRUE(b.e->NeedsLease(head));
  // Evidence that is not the certified head's is refused before anything else.
  LeaseEvidence reordered = ev;
  reordered.History.push_back(reordered.History.front());
  ExpectFails(b.e->RecoverCertifiedCustody(head, reordered), ErrStaleCustody);
  // Correct custody in another order: its own head, but not canonical.
  LeaseEvidence seats = ev;
  seats.SpreadSeats.push_back({2, Peer(21), Payee(21)});
  seats.History.push_back(Bare(Hex64(4), Peer(21)));
  std::reverse(seats.History.begin(), seats.History.end());
  // The head is computed from this very evidence, so the two agree with each other and the refusal
  // has to come from the order of the records.
  ExpectFails(b.e->RecoverCertifiedCustody(custodyHead(l.ID, seats), seats),
              ErrInconsistentCustody);

  ASSERT_TRUE(b.e->RecoverCertifiedCustody(head, ev));
  EXPECT_EQ(b.e->CustodyDigest(), a.e->CustodyDigest());
  EXPECT_FALSE(b.e->CustodyDigest().empty());
  EXPECT_FALSE(b.e->NeedsLease(head));
  ASSERT_TRUE(b.e->RecoverCertifiedCustody(head, ev));  // not needed: no change
  EXPECT_EQ(b.State().Leases.size(), 1u);
}

TEST(CertifiedCustody, EndSlotBoundaryAndWorkload) {
  const ledger::Config pair = ledger::testing::Pair();
  // Runs one adoption with b's clock placed a number of slots from EndSlot and with b already
  // holding "others" entries. The clock of a stays where it was, so a still offers a live lease.
  auto adopt = [&](int64_t slots_later, size_t others) {
    Custodian a(pair);
    const Lease l = a.Hold('b', 1);
    Custodian b(pair);
    b.env.led = a.env.led;
    Persisted s;
    for (size_t i = 0; i < others; ++i) {
      // The fillers only take up room. They share the EndSlot of l, so the workload cases set the
      // clock five slots before it, where pruneSettled would not archive them.
      LeaseEntry filler;
      filler.Current = l;
      filler.Current.ID = Id(1000 + i);
      filler.TrustedBootstrap = true;
      s.Leases.push_back(filler);
    }
    EngineAccess::SetState(*b.e, s);
    const LeaseHead head = a.e->LeaseHeads("").at(0);
    const LeaseEvidence ev = a.e->LeaseEvidence(l.ID).first;
    b.env.clock = pair.GenesisTime + 10 * int64_t(l.EndSlot) + 10 * slots_later;
    return b.e->RecoverCertifiedCustody(head, ev);
  };
  // Adoption is still allowed in the slot EndSlot itself and becomes stale one slot later.
  EXPECT_TRUE(adopt(0, 0));
  ExpectFails(adopt(1, 0), ErrStaleCustody);
  // With one place free below kMaxLeases the lease goes in; with all places taken the same call is
  // refused.
  EXPECT_TRUE(adopt(-5, kMaxLeases - 1));
  ExpectFails(adopt(-5, kMaxLeases), ErrCustodyWorkload);
}

// A retired record is adopted, and permits purges of a sanctioned owner's
// pieces, only when it is proven and finished.
TEST(CertifiedCustody, ArchiveCheck) {
  const ledger::Config pair = ledger::testing::Pair();
  enum End { kRevoked, kSanctioned, kExpired };
  struct Case {
    const char* name;
    End end;
    // Runs after a has finished with the lease and b has copied a's ledger and clock. It can
    // therefore spoil either the record being offered or what b itself knows.
    std::function<void(RetiredStorage&, Custodian&)> change;
    bool adopted;
  } cases[] = {
      {"revoked with the owner's word", kRevoked, [](RetiredStorage&, Custodian&) {}, true},
      {"revocation on a record not revoked", kRevoked,
       [](RetiredStorage& r, Custodian&) { r.Revoked = false; }, false},
      {"sanctioned owner", kSanctioned, [](RetiredStorage&, Custodian&) {}, true},
      {"revoked without a word, owner not sanctioned", kSanctioned,
       [](RetiredStorage&, Custodian& b) { b.env.led.banned.clear(); }, false},
      {"expired", kExpired, [](RetiredStorage&, Custodian&) {}, true},
      {"not yet expired here", kExpired, [](RetiredStorage&, Custodian& b) { b.env.clock -= 20; },
       false},
      {"a location added", kRevoked,
       [](RetiredStorage& r, Custodian&) { r.Locations.push_back(Bare(Hex64(3), Peer(9))); },
       false},
      {"spread flag set", kRevoked, [](RetiredStorage& r, Custodian&) { r.Spread = true; }, false},
      {"another owner", kRevoked, [](RetiredStorage& r, Custodian&) { r.Owner = W('c').Address(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Custodian a(pair);
    const Lease l = a.Hold('b', 1);
    Custodian b(pair);
    // b registered the lease too but has not seen its payment confirmed.
    ASSERT_TRUE(b.e->Register(l, PaymentFor(pair, l, 'b')));
    if (c.end == kRevoked) {
      ASSERT_TRUE(
          a.e->RevokeWithEvidence(W('b').Address(), l, SignLeaseRevocation(l.ID, W('b'), pair)));
    } else if (c.end == kSanctioned) {
      a.env.led.banned.insert(W('b').Address());
      ASSERT_TRUE(a.e->ApplySanctions());
    } else {
      // One slot past EndSlot, which settles the lease without a block. The "not yet expired here"
      // case then takes 20 seconds off b's clock, putting b at EndSlot - 1.
      a.env.clock = pair.GenesisTime + 10 * int64_t(l.EndSlot) + 10;
      EngineAccess::Prune(*a.e);
    }
    b.env.led = a.env.led;
    b.env.clock = a.env.clock;
    // The baseline before adoption: b refuses the purge, so a later yes must come from the adopted
    // record.
    EXPECT_EQ(b.e->AllowPurge(W('b').Address(), l.ID, Hex64(3), Peer(1)), false);
    LeaseEvidence ev = a.e->LeaseEvidence(l.ID).first;
    ASSERT_TRUE(ev.Retired);
    c.change(*ev.Retired, b);
    // The head is made from the evidence after the change, so the two match. A refusal then shows
    // that the record itself was checked, not merely its digest.
    const auto got = b.e->RecoverCertifiedCustody(custodyHead(l.ID, ev), ev);
    if (!c.adopted) {
      ExpectFails(got, ErrStaleCustody);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    const Persisted s = b.State();
    // Adopting the retired record also clears b's own registration of the lease and the payment it
    // had queued.
    EXPECT_TRUE(s.Leases.empty());
    EXPECT_TRUE(s.Pending.empty());
    EXPECT_EQ(b.e->CustodyDigest(), a.e->CustodyDigest());
    // A revoked or sanctioned lease opens the purge of piece 3 on peer 1, while a lease that
    // simply ran out does not. Peer 2 holds the other piece, so it is refused in each case.
    EXPECT_EQ(b.e->AllowPurge(W('b').Address(), l.ID, Hex64(3), Peer(1)), c.end != kExpired);
    EXPECT_FALSE(b.e->AllowPurge(W('b').Address(), l.ID, Hex64(3), Peer(2)));
  }
}

// Random work on one member, replicated to another through heads and
// evidence only, leaves both with the same custody digest.
TEST(CertifiedCustody, ReplicationGivesEqualDigests) {
  const ledger::Config pair = ledger::testing::Pair();
  std::mt19937 rng(27);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Custodian a(pair);
    Custodian b(pair);
    std::vector<Lease> held;
    int next = 1;
    for (int step = 0; step < 24; ++step) {
      // Two of the four outcomes add a lease, so there is soon something to spread or revoke.
      switch (rng() % 4) {
        case 0:
        case 1: {
          const char owner = "bc"[rng() % 2];
          held.push_back(a.Hold(owner, next++, rng() % 2 ? "auto" : ""));
          break;
        }
        case 2:
          if (!held.empty()) {
            // The list also keeps leases that were revoked or have ended, so a step may aim at one
            // that is gone. Results of spreading and revoking are ignored for that reason.
            const Lease& l = held[rng() % held.size()];
            const int host = 20 + int(rng() % 5);
            const int bucket = 1 + int(rng() % 6);
            const auto parts = spreadParts(l, bucket);
            if (!parts.empty()) {
              (void)a.e->AuthorizeSpread(Peer(host), Payee(host), l.ID, bucket, parts[0].Hash,
                                         parts[0].Size);
            }
          }
          break;
        case 3:
          if (!held.empty()) {
            const Lease& l = held[rng() % held.size()];
            // The revocation must be signed by the wallet that owns the lease, so its letter is
            // found again from the address.
            const char owner = l.Owner() == W('b').Address() ? 'b' : 'c';
            (void)a.e->RevokeWithEvidence(l.Owner(), l, SignLeaseRevocation(l.ID, W(owner), pair));
          }
          break;
      }
      // Moves time on after about one step in three, by up to 199,999 slots of 10 seconds.
      if (rng() % 3 == 0) a.env.clock += 10 * int64_t(rng() % 200'000);
      // Each head as the signed evidence gives it, though the engine keeps
      // each lease's records in canonical form from call to call.
      for (const LeaseHead& h : a.e->LeaseHeads("")) {
        EXPECT_EQ(h, custodyHead(h.ID, a.e->LeaseEvidence(h.ID).first)) << step;
      }
    }
    // Settles a's ended leases into retired records first, so that b is offered the state that the
    // final digests compare.
    EngineAccess::Prune(*a.e);
    b.env.led = a.env.led;
    b.env.clock = a.env.clock;
    // Counts adoptions so that the test cannot pass by comparing two members between which nothing
    // moved.
    size_t adopted = 0;
    std::string after;
    for (;;) {
      const std::vector<LeaseHead> page = a.e->LeaseHeads(after);
      for (const LeaseHead& h : page) {
        if (!b.e->NeedsLease(h)) continue;
        const auto [ev, found] = a.e->LeaseEvidence(h.ID);
        ASSERT_TRUE(found);
        ASSERT_TRUE(b.e->RecoverCertifiedCustody(h, ev)) << h.ID;
        ++adopted;
      }
      // A page shorter than the limit is the last one. If the final page happens to be full, one
      // more call returns nothing and ends the loop.
      if (page.size() < kMaxLeaseHeads) break;
      after = page.back().ID;
    }
    EXPECT_GT(adopted, 0u);
    const std::string digest = a.e->CustodyDigest();
    EXPECT_FALSE(digest.empty());
    EXPECT_EQ(b.e->CustodyDigest(), digest);
  }
}

}  // namespace
}  // namespace ekv::rewards
