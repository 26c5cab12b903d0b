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
// One (peer, hash) record of a history, as ordering and writing it need.
struct Record {
  std::pair<uint64_t, uint64_t> key;       // of the peer, after what all peers share
  std::pair<uint64_t, uint64_t> hash_key;  // of the hash
  const Assignment* a;
  bool plain;  // its hash and peer are written as they are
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
}  // namespace ekv::json

namespace ekv::rewards {
namespace {

// signedEvidence's encoding up to its history: LeaseEvidence's members in
// its order, without those a live lease never has. The history, its last
// member, is written after them by hand.
struct EvidenceView {
  std::vector<SpreadSeat> SpreadSeats;
  Ref<Lease> Initial;
  Ref<Lease> Current;
  template <class V>
  void Fields(V& v) {
    v("spread_seats", SpreadSeats, json::kOmitEmpty);
    v("initial", Initial, json::kOmitEmpty);
    v("current", Current, json::kOmitEmpty);
  }
};

// Bare records differ only in hash and peer, so their encoding is cut once
// from Assignment's own codec around two markers, and used only if it
// refills to the codec's output.
struct BareForm {
  std::string head, middle, tail;
  bool ok = false;
};
std::string encodeBare(std::string_view hash, std::string_view peer) {
  Assignment a;
  a.Hash = hash;
  a.PeerID = peer;
  return json::Encode(a).value();
}
const BareForm& bareForm() {
  static const BareForm f = [] {
    BareForm f;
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

constexpr std::string_view kLeaseDigestTag = "EKV/custody/lease/v1";
constexpr std::string_view kHandoffTag = "EKV/custody/handoff/v1";
constexpr size_t kMaxArchiveLocations = 32'768;
// Heads worth a job of the CPU pool: each hashes a lease's whole evidence.
constexpr size_t kHeadsPerJob = 16;

// s against t as std::string compares them, given that they agree before
// byte at wherever both have bytes.
int compareFrom(const std::string& s, const std::string& t, size_t at) {
  const size_t n = std::min(s.size(), t.size());
  size_t k = std::min(at, n);
  for (uint64_t x, y; k + 8 <= n; k += 8) {
    std::memcpy(&x, s.data() + k, 8);
    std::memcpy(&y, t.data() + k, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; k < n; ++k) {
    if (s[k] != t[k]) return uint8_t(s[k]) < uint8_t(t[k]) ? -1 : 1;
  }
  return s.size() == t.size() ? 0 : s.size() < t.size() ? -1 : 1;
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

// The 16 bytes of s from offset at, zero-padded, as two numbers that order
// like s wherever they differ, given that every text compared shares its
// first at bytes.
std::pair<uint64_t, uint64_t> orderKey(const std::string& s, size_t at) {
  uint8_t b[16] = {};
  if (s.size() > at) std::memcpy(b, s.data() + at, std::min<size_t>(s.size() - at, 16));
  uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, b, 8);
  std::memcpy(&lo, b + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return {hi, lo};
}

// The (peer, hash) records of list sorted, each once, into out. Sorted by
// the peers' bytes after the prefix they all share first (peer ids of one
// kind share several), so that whole texts are compared mostly only
// between records of one peer.
void orderedRecords(const std::vector<Assignment>& list, std::vector<Record>& out) {
  out.clear();
  if (list.empty()) return;
  out.reserve(list.size());
  // The texts lie apart on the heap: fetching those a few records ahead
  // hides most of the misses. This first pass touches each text once, so
  // that the passes after it find them in the cache.
  constexpr size_t kAhead = 16;
  const std::string& first = list.front().PeerID;
  size_t shared = first.size();
  const auto sharedWith = [&](const std::string& peer) {
    const size_t n = std::min(shared, peer.size());
    size_t k = 0;
    for (uint64_t x, y; k + 8 <= n; k += 8) {
      std::memcpy(&x, first.data() + k, 8);
      std::memcpy(&y, peer.data() + k, 8);
      if (x != y) break;
    }
    while (k < n && first[k] == peer[k]) ++k;
    return k;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    if (i + 2 * kAhead < list.size()) {
      // The record itself first, so that its texts' addresses are at hand
      // when they are fetched in turn.
      const char* r = reinterpret_cast<const char*>(&list[i + 2 * kAhead]);
      for (size_t line = 0; line < sizeof(Assignment); line += 64) __builtin_prefetch(r + line);
    }
    if (i + kAhead < list.size()) {
      const Assignment& b = list[i + kAhead];
      __builtin_prefetch(b.PeerID.data());
      __builtin_prefetch(b.PeerID.data() + b.PeerID.size() - 1);
      __builtin_prefetch(b.Hash.data());
      __builtin_prefetch(b.Hash.data() + b.Hash.size() - 1);
    }
    const Assignment& a = list[i];
    shared = sharedWith(a.PeerID);
    out.push_back(
        {{}, orderKey(a.Hash, 0), &a, json::Verbatim(a.Hash) && json::Verbatim(a.PeerID)});
  }
  for (Record& r : out) r.key = orderKey(r.a->PeerID, shared);
  // Records of one peer tie on its key: the rest of the peer and then the
  // hash's key settle most of them.
  const size_t past = shared + 16;
  std::sort(out.begin(), out.end(), [past](const Record& x, const Record& y) {
    if (x.key != y.key) return x.key < y.key;
    if (const int c = compareFrom(x.a->PeerID, y.a->PeerID, past); c != 0) return c < 0;
    if (x.hash_key != y.hash_key) return x.hash_key < y.hash_key;
    return compareFrom(x.a->Hash, y.a->Hash, 16) < 0;
  });
  const auto same = [past](const Record& x, const Record& y) {
    // Both keys at once: neighbours of one peer are common, and a branch on
    // each key would be missed as often as not.
    const bool keys =
        ((x.key.first ^ y.key.first) | (x.key.second ^ y.key.second) |
         (x.hash_key.first ^ y.hash_key.first) | (x.hash_key.second ^ y.hash_key.second)) == 0;
    return keys && compareFrom(x.a->PeerID, y.a->PeerID, past) == 0 &&
           compareFrom(x.a->Hash, y.a->Hash, 16) == 0;
  };
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
}

std::vector<SpreadSeat> orderedSeats(const std::vector<SpreadSeat>& seats) {
  std::vector<SpreadSeat> out = seats;
  std::stable_sort(out.begin(), out.end(),
                   [](const SpreadSeat& a, const SpreadSeat& b) { return a.Bucket < b.Bucket; });
  return out;
}

// The records as a JSON array's members, each as Assignment's codec writes
// it with only its hash and peer set.
std::string writeRecords(const std::vector<Record>& records) {
  const BareForm& f = bareForm();
  const size_t fixed = 1 + f.head.size() + f.middle.size() + f.tail.size();
  size_t size = 0;
  for (const Record& r : records) size += fixed + r.a->Hash.size() + r.a->PeerID.size();
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const Record& r : records) {
    const Assignment& a = *r.a;
    if (!first) out += ',';
    if (f.ok && r.plain) {
      out += f.head;
      out += a.Hash;
      out += f.middle;
      out += a.PeerID;
      out += f.tail;
    } else {
      out += encodeBare(a.Hash, a.PeerID);
    }
    first = false;
  }
  return out;
}

// custodyHead(id, signedEvidence(e)), written straight from the entry; sha
// and text are a stream and room the caller reuses from lease to lease.
LeaseHead entryHead(std::string_view lease_id, const LeaseEntry& e, crypto::Sha256Stream& sha,
                    std::string& text) {
  EvidenceView v;
  v.SpreadSeats = orderedSeats(e.SpreadSeats);
  LeaseHead h;
  h.ID = lease_id;
  if (e.CommitteeInitialLease) {
    v.Initial.p = &*e.CommitteeInitialLease;
    v.Current.p = &e.Current;
    h.Revision = e.Current.Revision;
  } else {
    v.Initial.p = &e.Current;
  }
  const std::string& records = canonicalRecords(e.RepairHistory);
  // As taggedDigest, with the object's closing brace held back until the
  // history is hashed after the members before it.
  text.assign(kLeaseDigestTag);
  text += '\0';
  text += lease_id;
  text += '\0';
  const size_t start = text.size();
  // Every member has a codec, so encoding cannot fail.
  json::EncodeTo(text, v).value();
  const bool members = text.size() - start > 2;
  text.pop_back();
  if (!records.empty()) text += members ? ",\"history\":[" : "\"history\":[";
  sha.Update(base::AsBytes(text));
  if (!records.empty()) sha.Update(base::AsBytes(records));
  sha.Update(base::AsBytes(std::string_view(records.empty() ? "}\n" : "]}\n")));
  h.Digest = encoding::HexEncode(sha.Final());
  return h;
}

}  // namespace

const std::string& canonicalRecords(const CustodyHistory& h) {
  if (!h.canonical_) {
    std::vector<Record> records;
    orderedRecords(h.records_, records);
    h.canonical_ = std::make_shared<const std::string>(writeRecords(records));
  }
  return *h.canonical_;
}

std::vector<Assignment> orderedLocations(const std::vector<Assignment>& list) {
  // A record is only its (peer, hash) pair, so sorting and dropping repeats
  // keeps exactly the first of each.
  std::vector<Record> records;
  orderedRecords(list, records);
  std::vector<Assignment> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back({r.a->Hash, "", 0, r.a->PeerID, "", std::nullopt});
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
  // the first entry that holds its id, as there. Sorted lists rather than
  // maps, as every digest runs this.
  struct Held {
    std::string_view id;
    const LeaseEntry* e;
    bool ok;
  };
  const Ledger& led = *cfg_.ledger;
  std::vector<Held> held;
  held.reserve(state_.Leases.size());
  // An owner mostly holds many leases: its address, two hashes away from
  // its key, is derived again only when the key changes.
  const base::Bytes* owner_key = nullptr;
  std::string owner;
  for (const LeaseEntry& e : state_.Leases) {
    const std::string& id = e.Current.ID;
    if (!(id > after)) continue;
    bool ok = false;
    if (!e.TrustedBootstrap) {
      if (owner_key == nullptr || *owner_key != e.Current.OwnerPublicKey) {
        owner_key = &e.Current.OwnerPublicKey;
        owner = e.Current.Owner();
      }
      ok = led.StoragePaidBy(id, owner);
    }
    held.push_back({id, &e, ok});
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const Held& x, const Held& y) { return x.id < y.id; });
  // Ids some entry of which is paid for, each with its first entry.
  std::vector<Held> live;
  for (size_t i = 0, j; i < held.size(); i = j) {
    bool any_ok = false;
    for (j = i; j < held.size() && held[j].id == held[i].id; ++j) any_ok = any_ok || held[j].ok;
    if (any_ok) live.push_back(held[i]);
  }
  struct Item {
    std::string_view id;
    const RetiredStorage* retired;
    const LeaseEntry* live;
  };
  std::vector<Item> items;
  // Both lists in id order, merged; a record of an ended lease wins over a
  // live entry of its id.
  auto l = live.begin();
  for (auto r = state_.Retired.upper_bound(after);;) {
    while (r != state_.Retired.end() &&
           !(r->second.Evidence && led.StoragePaidBy(r->first, r->second.Owner))) {
      ++r;
    }
    if (r == state_.Retired.end() && l == live.end()) break;
    if (limit > 0 && items.size() == limit) break;
    if (l == live.end() || (r != state_.Retired.end() && std::string_view(r->first) <= l->id)) {
      if (l != live.end() && l->id == r->first) ++l;
      items.push_back({r->first, &r->second, nullptr});
      ++r;
    } else {
      if (l->ok) items.push_back({l->id, nullptr, l->e});
      ++l;
    }
  }
  std::vector<LeaseHead> heads(items.size());
  // Each job takes the next lease until none is left, so that a pool thread
  // that starts late on a busy machine holds up no share of its own.
  std::atomic<size_t> next{0};
  auto work = [&] {
    crypto::Sha256Stream sha;
    std::string text;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < items.size();) {
      if (items[i].retired != nullptr) {
        heads[i] = custodyHead(std::string(items[i].id), archiveEvidence(*items[i].retired));
      } else {
        heads[i] = entryHead(items[i].id, *items[i].live, sha, text);
      }
    }
  };
  // The state only is read, but for each live lease's canonical records,
  // made by the one job that takes it; the caller holds the lock until every
  // job has ended, so the jobs need none of their own.
  const size_t jobs = std::min(base::UsableCores(), items.size() / kHeadsPerJob);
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
  if (!sameLocations(r.Locations, mergedLocations({&l.Assignments, &e.RepairHistory.List()}))) {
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
