// Certified custody on community chains: every lease has one canonical
// evidence, summarised by a head whose digest hashes it, and the whole
// custody by one digest over all heads. Members compare these byte for
// byte, so the canonical forms and the hashed bytes must never drift.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "rewards/engine.hpp"
#include "rewards/internal.hpp"

namespace ekv::rewards {
namespace {

// Write-only stand-ins for members of LeaseEvidence, so that hashing a live
// lease's evidence copies neither its leases nor its history.
template <class T>
struct Ref {
  const T* p = nullptr;
};
struct BareRecords {
  std::vector<const Assignment*> list;  // already in canonical order
};

}  // namespace
}  // namespace ekv::rewards

namespace ekv::json {
template <class T>
struct Codec<rewards::Ref<T>> {
  static void Write(Writer& w, const rewards::Ref<T>& r) {
    if (r.p == nullptr) return w.Null();
    Codec<T>::Write(w, *r.p);
  }
  static bool IsEmpty(const rewards::Ref<T>& r) { return r.p == nullptr; }
};
template <>
struct Codec<rewards::BareRecords> {
  // Bare records differ only in hash and peer, so their encoding is cut once
  // from Assignment's own codec around two markers, and used only if it
  // refills to the codec's output.
  struct Form {
    std::string head, middle, tail;
    bool ok = false;
  };
  static std::string encodeBare(std::string hash, std::string peer) {
    rewards::Assignment a;
    a.Hash = std::move(hash);
    a.PeerID = std::move(peer);
    return Encode(a).value();
  }
  static const Form& form() {
    static const Form f = [] {
      Form f;
      const std::string one = encodeBare("H", "P");
      const size_t h = one.find("\"H\"");
      const size_t p = h == std::string::npos ? h : one.find("\"P\"", h + 3);
      if (p == std::string::npos) return f;
      f.head = one.substr(0, h + 1);
      f.middle = one.substr(h + 2, p - h - 1);
      f.tail = one.substr(p + 2);
      f.ok = f.head + "h1" + f.middle + "p2" + f.tail == encodeBare("h1", "p2");
      return f;
    }();
    return f;
  }
  static void Write(Writer& w, const rewards::BareRecords& r) {
    if (r.list.empty()) return w.Null();
    const Form& f = form();
    rewards::Assignment bare;
    w.BeginArray();
    for (const rewards::Assignment* a : r.list) {
      if (f.ok && Verbatim(a->Hash) && Verbatim(a->PeerID)) {
        w.Encoded({f.head, a->Hash, f.middle, a->PeerID, f.tail});
        continue;
      }
      bare.Hash = a->Hash;
      bare.PeerID = a->PeerID;
      Codec<rewards::Assignment>::Write(w, bare);
    }
    w.EndArray();
  }
  static bool IsEmpty(const rewards::BareRecords& r) { return r.list.empty(); }
};
}  // namespace ekv::json

namespace ekv::rewards {
namespace {

// signedEvidence's encoding: LeaseEvidence's members in its order, without
// those a live lease never has.
struct EvidenceView {
  std::vector<SpreadSeat> SpreadSeats;
  Ref<Lease> Initial;
  Ref<Lease> Current;
  BareRecords History;
  template <class V>
  void Fields(V& v) {
    v("spread_seats", SpreadSeats, json::kOmitEmpty);
    v("initial", Initial, json::kOmitEmpty);
    v("current", Current, json::kOmitEmpty);
    v("history", History, json::kOmitEmpty);
  }
};

constexpr std::string_view kLeaseDigestTag = "EKV/custody/lease/v1";
constexpr std::string_view kHandoffTag = "EKV/custody/handoff/v1";
constexpr size_t kMaxArchiveLocations = 32'768;
// Heads worth a job of the CPU pool: each hashes a lease's whole evidence.
constexpr size_t kHeadsPerJob = 16;

bool byPeerThenHash(const Assignment& a, const Assignment& b) {
  return std::tie(a.PeerID, a.Hash) < std::tie(b.PeerID, b.Hash);
}

// tag 0 id 0 JSON "\n", the JSON hashed as it is written.
template <class T>
std::string taggedDigest(std::string_view tag, std::string_view id, const T& value) {
  crypto::Sha256Stream h;
  const uint8_t zero = 0, newline = '\n';
  h.Update(base::AsBytes(tag));
  h.Update({&zero, 1});
  h.Update(base::AsBytes(id));
  h.Update({&zero, 1});
  // Every member has a codec, so encoding cannot fail.
  json::EncodeChunks(value, [&](std::string_view piece) {
    h.Update(base::AsBytes(piece));
  }).value();
  h.Update({&newline, 1});
  return encoding::HexEncode(h.Final());
}

// The first 16 bytes of s, zero-padded, as two numbers that order like s
// wherever they differ.
std::pair<uint64_t, uint64_t> orderKey(const std::string& s) {
  uint8_t b[16] = {};
  std::memcpy(b, s.data(), std::min<size_t>(s.size(), 16));
  uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, b, 8);
  std::memcpy(&lo, b + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return {hi, lo};
}

// The (peer, hash) records of list sorted, each once, as pointers into it.
// Sorted by a prefix of the peer first: whole peer ids mostly differ there.
std::vector<const Assignment*> orderedRecords(const std::vector<Assignment>& list) {
  struct Keyed {
    std::pair<uint64_t, uint64_t> key;
    const Assignment* a;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  // The texts lie apart on the heap: fetching those a few records ahead
  // hides most of the misses.
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + kAhead < list.size()) {
      __builtin_prefetch(list[i + kAhead].PeerID.data());
      __builtin_prefetch(list[i + kAhead].Hash.data());
    }
    keyed.push_back({orderKey(list[i].PeerID), &list[i]});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    if (x.key != y.key) return x.key < y.key;
    return byPeerThenHash(*x.a, *y.a);
  });
  std::vector<const Assignment*> out;
  out.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    const Assignment* a = keyed[i].a;
    if (i > 0 && keyed[i].key == keyed[i - 1].key && a->PeerID == out.back()->PeerID &&
        a->Hash == out.back()->Hash) {
      continue;
    }
    out.push_back(a);
  }
  return out;
}

std::vector<SpreadSeat> orderedSeats(const std::vector<SpreadSeat>& seats) {
  std::vector<SpreadSeat> out = seats;
  std::stable_sort(out.begin(), out.end(),
                   [](const SpreadSeat& a, const SpreadSeat& b) { return a.Bucket < b.Bucket; });
  return out;
}

// custodyHead(id, signedEvidence(e)), written straight from the entry.
LeaseHead entryHead(const std::string& lease_id, const LeaseEntry& e) {
  EvidenceView v;
  v.SpreadSeats = orderedSeats(e.SpreadSeats);
  v.History.list = orderedRecords(e.RepairHistory);
  LeaseHead h;
  h.ID = lease_id;
  if (e.CommitteeInitialLease) {
    v.Initial.p = &*e.CommitteeInitialLease;
    v.Current.p = &e.Current;
    h.Revision = e.Current.Revision;
  } else {
    v.Initial.p = &e.Current;
  }
  h.Digest = taggedDigest(kLeaseDigestTag, lease_id, v);
  return h;
}

}  // namespace

std::vector<Assignment> orderedLocations(const std::vector<Assignment>& list) {
  // A record is only its (peer, hash) pair, so sorting and dropping repeats
  // keeps exactly the first of each.
  std::vector<Assignment> out;
  const std::vector<const Assignment*> records = orderedRecords(list);
  out.reserve(records.size());
  for (const Assignment* a : records) out.push_back({a->Hash, "", 0, a->PeerID, "", std::nullopt});
  return out;
}

bool sameLocations(const std::vector<Assignment>& a, const std::vector<Assignment>& b) {
  const std::vector<Assignment> x = orderedLocations(a), y = orderedLocations(b);
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](auto& p, auto& q) {
           return p.PeerID == q.PeerID && p.Hash == q.Hash;
         });
}

LeaseEntry canonicalEntry(const LeaseEntry& e) {
  // Member by member, so the history is copied once, already canonical; a
  // new member of the entry must be added here too.
  LeaseEntry c;
  c.CommitteeInitialLease = e.CommitteeInitialLease;
  c.Current = e.Current;
  c.Repaired = e.Repaired;
  c.TrustedBootstrap = e.TrustedBootstrap;
  c.SpreadSeats = orderedSeats(e.SpreadSeats);
  c.RepairHistory = orderedLocations(e.RepairHistory);
  return c;
}

LeaseEvidence signedEvidence(const LeaseEntry& e) {
  LeaseEntry c = canonicalEntry(e);
  LeaseEvidence ev;
  ev.SpreadSeats = std::move(c.SpreadSeats);
  ev.History = std::move(c.RepairHistory);
  if (c.CommitteeInitialLease) {
    ev.Initial = std::move(c.CommitteeInitialLease);
    ev.Current = std::move(c.Current);
  } else {
    ev.Initial = std::move(c.Current);
  }
  return ev;
}

LeaseEvidence archiveEvidence(const RetiredStorage& r) {
  LeaseEvidence ev;
  ev.Retired = r;
  if (r.Evidence) ev.Retired->Evidence = canonicalEntry(*r.Evidence);
  ev.Retired->Locations = orderedLocations(r.Locations);
  return ev;
}

base::Bytes leaseHashInput(const std::string& lease_id, const LeaseEvidence& evidence) {
  base::Bytes out(kLeaseDigestTag.begin(), kLeaseDigestTag.end());
  out.push_back(0);
  base::Append(out, base::AsBytes(lease_id));
  out.push_back(0);
  // Every member has a codec, so encoding cannot fail.
  base::Append(out, base::AsBytes(json::Encode(evidence).value()));
  out.push_back('\n');
  return out;
}

LeaseHead custodyHead(const std::string& lease_id, const LeaseEvidence& evidence) {
  LeaseHead h;
  h.ID = lease_id;
  if (evidence.Retired) {
    h.Retired = true;
    h.Revoked = evidence.Retired->Revoked;
    if (evidence.Retired->Evidence) h.Revision = evidence.Retired->Evidence->Current.Revision;
  } else if (evidence.Current) {
    h.Revision = evidence.Current->Revision;
  }
  h.Digest = taggedDigest(kLeaseDigestTag, lease_id, evidence);
  return h;
}

std::string handoffDigest(const std::string& genesis_id, const std::vector<LeaseHead>& heads) {
  return taggedDigest(kHandoffTag, genesis_id, heads);
}

std::optional<LeaseEvidence> Engine::custodyEvidenceLocked(const std::string& lease_id) const {
  const Ledger& led = *cfg_.ledger;
  if (auto it = state_.Retired.find(lease_id); it != state_.Retired.end() && it->second.Evidence &&
                                               led.StoragePaidBy(lease_id, it->second.Owner)) {
    return archiveEvidence(it->second);
  }
  for (const LeaseEntry& e : state_.Leases) {
    if (e.Current.ID != lease_id) continue;
    if (e.TrustedBootstrap || !led.StoragePaidBy(lease_id, e.Current.Owner())) break;
    return signedEvidence(e);
  }
  return std::nullopt;
}

std::vector<LeaseHead> Engine::custodyHeadsLocked(const std::string& after, size_t limit) const {
  // custodyEvidenceLocked for every id in one pass: a live lease counts by
  // the first entry that holds its id, as there.
  struct Held {
    const LeaseEntry* first = nullptr;
    bool first_ok = false;
    bool any_ok = false;
  };
  const Ledger& led = *cfg_.ledger;
  std::map<std::string_view, Held> held;
  for (const LeaseEntry& e : state_.Leases) {
    const std::string& id = e.Current.ID;
    if (!(id > after)) continue;
    Held& h = held[id];
    const bool ok = !e.TrustedBootstrap && led.StoragePaidBy(id, e.Current.Owner());
    if (h.first == nullptr) {
      h.first = &e;
      h.first_ok = ok;
    }
    h.any_ok = h.any_ok || ok;
  }
  std::map<std::string_view, const RetiredStorage*> ids;
  for (const auto& [id, h] : held) {
    if (h.any_ok) ids.emplace(id, nullptr);
  }
  for (const auto& [id, r] : state_.Retired) {
    if (id > after && r.Evidence && led.StoragePaidBy(id, r.Owner)) ids[id] = &r;
  }
  struct Item {
    std::string_view id;
    const RetiredStorage* retired;
    const LeaseEntry* live;
  };
  std::vector<Item> items;
  for (const auto& [id, retired] : ids) {
    if (limit > 0 && items.size() == limit) break;
    if (retired != nullptr) {
      items.push_back({id, retired, nullptr});
    } else if (const Held& h = held.at(id); h.first_ok) {
      items.push_back({id, nullptr, h.first});
    }
  }
  std::vector<LeaseHead> heads(items.size());
  // Each job takes the next lease until none is left, so that a pool thread
  // that starts late on a busy machine holds up no share of its own.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items.size();) {
      const std::string id(items[i].id);
      heads[i] = items[i].retired != nullptr ? custodyHead(id, archiveEvidence(*items[i].retired))
                                             : entryHead(id, *items[i].live);
    }
  };
  // The state only is read, and the caller holds the lock until every job
  // has ended, so the jobs need none of their own.
  const size_t jobs = std::min(base::CpuPoolSize(), items.size() / kHeadsPerJob);
  if (jobs < 2) {
    work();
  } else {
    base::ParallelFor(base::CpuPool(), jobs, [&](size_t) { work(); });
  }
  return heads;
}

std::string Engine::CustodyDigest() {
  std::lock_guard lock(mu_);
  if (fatal_) return "";
  const std::vector<LeaseHead> heads = custodyHeadsLocked("", 0);
  if (heads.size() != cfg_.ledger->PaidContractCount()) return "";
  return handoffDigest(ledger::GenesisID(cfg_.ledger->Config()), heads);
}

bool Engine::needsCustodyLocked(const LeaseHead& head) const {
  if (!validHash(head.ID) || !validHash(head.Digest)) return false;
  if (!cfg_.ledger->StoragePaid(head.ID)) return false;
  const auto ev = custodyEvidenceLocked(head.ID);
  if (!ev) return true;
  const LeaseHead local = custodyHead(head.ID, *ev);
  // Custody only moves forward: retired over live, revoked over not.
  const bool not_behind = (head.Retired || !local.Retired) && (head.Revoked || !local.Revoked) &&
                          head.Revision >= local.Revision;
  return not_behind && head != local;
}

base::Result<LeaseEntry> Engine::validateCustodyLocked(
    const std::string& lease_id, const rewards::LeaseEvidence& evidence) const {
  auto [payment, paid] = cfg_.ledger->StoragePayment(lease_id);
  if (!paid || evidence.Pending || evidence.Revocation || evidence.Retired ||
      evidence.History.size() > kMaxCustodyRecords) {
    return base::Fail(ErrInconsistentCustody);
  }
  LeaseEntry e =
      EKV_TRY(recoverEntry(lease_id, std::move(payment), evidence, cfg_.ledger->Config()));
  e.SpreadSeats = evidence.SpreadSeats;
  if (!validSpreadSeats(e)) return base::Fail(ErrInconsistentCustody);
  const Lease& l = e.Current;
  const std::string owner = l.Owner();
  std::set<std::string> hashes;
  for (const Assignment& a : l.Assignments) {
    if (a.Address == owner) return base::Fail(ErrInconsistentCustody);
    hashes.insert(a.Hash);
  }
  for (const Assignment& a : e.RepairHistory) {
    if (!validPeerID(a.PeerID) || !hashes.contains(a.Hash)) {
      return base::Fail(ErrInconsistentCustody);
    }
  }
  if (!l.SpreadRoute.empty()) {
    std::vector<Assignment> seated;
    for (const SpreadSeat& seat : e.SpreadSeats) {
      for (const Assignment& part : spreadParts(l, seat.Bucket)) {
        seated.push_back({part.Hash, "", 0, seat.Host, "", {}});
      }
    }
    if (!sameLocations(e.RepairHistory, seated)) return base::Fail(ErrInconsistentCustody);
  }
  // Only evidence already in canonical form gives back its own head.
  if (custodyHead(lease_id, signedEvidence(e)) != custodyHead(lease_id, evidence)) {
    return base::Fail(ErrInconsistentCustody);
  }
  return e;
}

bool Engine::validArchiveLocked(const std::string& lease_id, const RetiredStorage& r) const {
  if (!r.Evidence || r.Locations.size() > kMaxArchiveLocations) return false;
  const LeaseEntry& e = *r.Evidence;
  const Lease& l = e.Current;
  if (e.TrustedBootstrap || e.Reservation || !e.Repaired.empty() || l.Owner() != r.Owner ||
      r.Spread != !l.SpreadRoute.empty() || r.Standby != standbyOf(e)) {
    return false;
  }
  if (!validateCustodyLocked(lease_id, signedEvidence(e))) return false;
  if (!sameLocations(r.Locations, mergedLocations({&l.Assignments, &e.RepairHistory}))) {
    return false;
  }
  // Finished: ended by the owner's word, by a sanction, or by its term.
  if (r.Revocation) {
    return r.Revoked && r.Revocation->Verify(cfg_.ledger->Config(), lease_id, r.Owner);
  }
  if (r.Revoked) return cfg_.ledger->Banned(r.Owner);
  return currentSlot() >= l.EndSlot;
}

base::Status Engine::RecoverCertifiedCustody(const LeaseHead& head,
                                             const rewards::LeaseEvidence& evidence) {
  std::lock_guard lock(mu_);
  if (fatal_) return base::Fail(*fatal_);
  const ledger::Config profile = cfg_.ledger->Config();
  const std::string& id = head.ID;
  if (!communityChain(profile.ChainID) || !validHash(id) || custodyHead(id, evidence) != head) {
    return base::Fail(ErrStaleCustody);
  }
  if (!needsCustodyLocked(head)) return base::Ok();
  std::optional<RetiredStorage> record;
  std::optional<LeaseEntry> entry;
  const Lease* incoming = nullptr;
  if (evidence.Retired) {
    if (!validArchiveLocked(id, *evidence.Retired)) return base::Fail(ErrStaleCustody);
    rewards::LeaseEvidence canonical = archiveEvidence(*evidence.Retired);
    if (custodyHead(id, canonical) != head) return base::Fail(ErrStaleCustody);
    record = std::move(*canonical.Retired);
    incoming = &record->Evidence->Current;
  } else {
    entry = EKV_TRY(validateCustodyLocked(id, evidence));
    // A lease whose end slot is the current slot is still taken: the
    // pruning that follows retires it at once. Lease synchronisation refuses
    // that same slot on purpose; each rule stands as the committee runs it.
    if (cfg_.ledger->Banned(entry->Current.Owner()) || entry->Current.EndSlot < currentSlot()) {
      return base::Fail(ErrStaleCustody);
    }
    incoming = &entry->Current;
  }
  std::vector<LeaseEntry> leases = state_.Leases;
  std::map<std::string, RetiredStorage> records = state_.Retired;
  std::vector<ledger::Transaction> pending = state_.Pending;
  if (const LeaseEntry* held = find(id)) {
    if (held->Current.Revision == incoming->Revision &&
        held->Current.Signature != incoming->Signature) {
      return base::Fail(ErrStaleCustody);
    }
  }
  std::erase_if(state_.Leases, [&](const LeaseEntry& e) { return e.Current.ID == id; });
  if (record) {
    state_.Retired[id] = std::move(*record);
  } else {
    if (state_.Leases.size() >= kMaxLeases ||
        effectiveTotal() + entry->Current.Assignments.size() > kMaxEffectiveAssignments) {
      state_.Leases = std::move(leases);
      return base::Fail(ErrCustodyWorkload);
    }
    state_.Leases.push_back(std::move(*entry));
  }
  std::erase_if(state_.Pending, [&](const ledger::Transaction& tx) {
    return tx.Kind == ledger::kKindStoragePayment && tx.ContractID == id;
  });
  return saveOrRestore(std::move(leases), std::move(records), std::move(pending));
}

}  // namespace ekv::rewards
