/*
 * Signs, verifies, merges and stores records that bind an Ed25519 key to an onion host on one
 * network, named by its genesis. Contacts and hints share the Record type and the code of check
 * and signWith, but differ in tag, lifetime and error texts. Contacts enter a Book through Put or
 * its file, and hints through a separate file read in Book::Open; both are verified on the way in.
 * The mutex guards records_, while hints_ is set before the Book is handed out and not changed
 * later.
 */
#include "peercontact/peercontact.hpp"

#include <algorithm>
#include <filesystem>

#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"

namespace ekv::peercontact {

using base::Fail;

namespace {

// The tag is part of the signed bytes, so a signature made for a contact does not verify as one
// for a hint.
constexpr std::string_view kContactTag = "EKV/v1/participant-onion-contact";
constexpr std::string_view kHintTag = "EKV/v1/public-rendezvous";

// The layout of both the book file and the hint file. decodeHints compares a re-encoding with the
// input, so a change to these fields makes existing hint files unreadable.
struct Disk {
  int64_t version = 0;
  std::string genesis;
  std::vector<Record> records;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("genesis", genesis);
    v("records", records);
  }
};

int64_t unix(TimePoint t) {
  // Fractions of a second are dropped downwards: 1800000000.999 becomes 1800000000.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The strict test for signed input: the expiry must be exactly the issue time plus the lifetime.
// The upper bound on IssuedAt is tested before the addition, which keeps a huge value from
// overflowing it.
bool current(const Record& r, TimePoint now, int64_t lifetime) {
  int64_t n = unix(now);
  return r.IssuedAt > 0 && r.IssuedAt <= n + kFutureSkew && r.ExpiresAt == r.IssuedAt + lifetime &&
         n < r.ExpiresAt;
}

// The lighter test for records that were verified when they came in. The issue time is looked at
// again because the clock may have been set back since.
bool live(const Record& r, TimePoint now) {
  int64_t n = unix(now);
  return n < r.ExpiresAt && r.IssuedAt <= n + kFutureSkew;
}

// The signature is cleared, and its key then left out of the JSON, so signer and verifier build
// the same bytes. Record::Fields is therefore part of the signed format: renaming or reordering a
// field breaks existing signatures.
Bytes tagged(std::string_view tag, const Record& r) {
  Record unsigned_copy = r;
  unsigned_copy.Signature.clear();
  Bytes out(tag.begin(), tag.end());
  out.push_back(0);
  auto json = json::Encode(unsigned_copy);
  // A record of texts, integers and bytes always encodes.
  if (json) base::Append(out, base::AsBytes(*json));
  return out;
}

struct Texts {
  const char* identity;
  const char* lifetime;
  const char* signature;
};
constexpr Texts kContactTexts{"invalid Tor contact identity or network",
                              "expired or invalid Tor contact lifetime",
                              "invalid Tor contact signature"};
constexpr Texts kHintTexts{"invalid public peer identity or network",
                           "expired or invalid public peer lifetime",
                           "invalid public peer signature"};

// Form and sizes come first, then the times, and the costly signature last. The error text tells
// which stage refused the record.
Status check(const Record& r, std::string_view genesis, TimePoint now, int64_t lifetime,
             const Texts& texts, Bytes (*message)(const Record&)) {
  if (!validGenesis(genesis) || r.Genesis != genesis || !onion::ValidHost(r.Hostname) ||
      r.PeerID.size() > 100 || r.PublicKey.size() != 32 || r.Signature.size() != 64) {
    return Fail(texts.identity);
  }
  if (!current(r, now, lifetime)) return Fail(texts.lifetime);
  // The peer ID is derived again from the key, so a record cannot claim another peer's ID even
  // when its own signature is good.
  auto id = keyID(r.PublicKey);
  if (!id || *id != r.PeerID || !crypto::Ed25519Verify(r.PublicKey, message(r), r.Signature)) {
    return Fail(texts.signature);
  }
  return base::Ok();
}

Result<Record> signWith(ByteView private_key, std::string_view genesis, std::string_view host,
                        TimePoint now, int64_t lifetime, Bytes (*message)(const Record&)) {
  if (private_key.size() != 64 || !validGenesis(genesis) || !onion::ValidHost(host)) {
    return Fail("invalid inputs for a participant contact");
  }
  Record r;
  r.Genesis = std::string(genesis);
  r.Hostname = std::string(host);
  // The public half is taken as given while the signing key comes from the seed half. If the two
  // do not belong together, the record will not verify.
  r.PublicKey.assign(private_key.begin() + 32, private_key.end());
  r.PeerID = EKV_TRY(keyID(r.PublicKey));
  r.IssuedAt = unix(now);
  r.ExpiresAt = r.IssuedAt + lifetime;
  auto key = EKV_TRY(crypto::Ed25519PrivateKey::FromSeed(private_key.first(32)));
  // Signing comes after the other fields are set, because the message covers them all.
  auto sig = key.Sign(message(r));
  r.Signature.assign(sig.begin(), sig.end());
  return r;
}

bool newerFirst(const Record& a, const Record& b) {
  if (a.IssuedAt != b.IssuedAt) return a.IssuedAt > b.IssuedAt;
  return a.PeerID < b.PeerID;
}

}  // namespace

Bytes signingBytes(const Record& r) { return tagged(kContactTag, r); }
Bytes hintMessage(const Record& r) { return tagged(kHintTag, r); }

Result<std::string> keyID(ByteView public_key) {
  if (public_key.size() != 32) return Fail(libp2p::ErrInvalidPublicKey());
  return libp2p::PeerId::FromEd25519(public_key).ToString();
}

bool validGenesis(std::string_view genesis) { return encoding::IsLowerHex(genesis, 64); }

Status Record::Verify(std::string_view genesis, TimePoint now) const {
  return check(*this, genesis, now, kContactLifetime, kContactTexts, &signingBytes);
}

Status verifyHint(const Record& r, std::string_view genesis, TimePoint now) {
  return check(r, genesis, now, kHintLifetime, kHintTexts, &hintMessage);
}

Result<Record> Sign(ByteView private_key, std::string_view genesis, std::string_view host,
                    TimePoint now) {
  return signWith(private_key, genesis, host, now, kContactLifetime, &signingBytes);
}

Result<Record> SignHint(ByteView private_key, std::string_view genesis, std::string_view host,
                        TimePoint now) {
  return signWith(private_key, genesis, host, now, kHintLifetime, &hintMessage);
}

// Merges r, which the caller must have verified. When false is returned the list is the old one
// unchanged, expired entries included, and Book::Put skips the write.
std::pair<std::vector<Record>, bool> updated(const std::vector<Record>& list, TimePoint now,
                                             const Record& r) {
  std::vector<Record> out;
  out.reserve(list.size() + 1);
  int64_t n = unix(now);
  for (const auto& old : list) {
    if (old.PeerID == r.PeerID) {
      // An equal issue time counts as old, so receiving the same record again does not touch the
      // disk.
      if (old.IssuedAt >= r.IssuedAt) return {list, false};
      continue;
    }
    if (n < old.ExpiresAt) out.push_back(old);
  }
  out.push_back(r);
  std::stable_sort(out.begin(), out.end(), newerFirst);
  if (out.size() > kMaxContacts) {
    // With list within the limit, out has at most 33 entries, so index 32 is the one to go. If
    // that is r itself, nothing was gained.
    if (out[kMaxContacts].PeerID == r.PeerID) return {list, false};
    out.resize(kMaxContacts);
  }
  return {std::move(out), true};
}

Status checkHints(const std::vector<Record>& hints, std::string_view genesis, TimePoint now) {
  if (hints.empty() || hints.size() > kMaxHints) {
    return Fail("expected 1 to 16 public peer introductions");
  }
  for (const auto& h : hints) EKV_CHECK(verifyHint(h, genesis, now));
  for (size_t i = 0; i < hints.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (hints[i].PeerID == hints[j].PeerID || hints[i].Hostname == hints[j].Hostname) {
        return Fail("duplicate public peer");
      }
    }
  }
  return base::Ok();
}

Result<std::vector<Record>> decodeHints(ByteView data, std::string_view genesis, TimePoint now,
                                        bool drop_expired) {
  const char* invalid = "invalid public peer list or network";
  if (data.empty() || data.size() > static_cast<size_t>(kMaxFileSize)) return Fail(invalid);
  std::string_view text = base::AsText(data);
  auto doc = json::Decode<Disk>(text);
  if (!doc || doc->version != 1 || doc->genesis != genesis) return Fail(invalid);
  // Only the exact encoding is accepted, white space aside: another key
  // order, case, spelling of a value or a repeated key is refused.
  auto again = json::Encode(*doc);
  auto compact = json::Compact(text);
  if (!again || !compact || *again != *compact) {
    return Fail("unexpected or duplicate public peer fields");
  }
  std::vector<Record> records = std::move(doc->records);
  // An oversized list is not thinned out: 17 records fail the count in checkHints even if some
  // have expired. Records dropped here are not verified.
  if (drop_expired && records.size() <= kMaxHints) {
    int64_t n = unix(now);
    std::erase_if(records, [n](const Record& r) { return r.ExpiresAt <= n; });
  }
  EKV_CHECK(checkHints(records, genesis, now));
  return records;
}

Result<std::vector<Record>> LiveHints(ByteView data, std::string_view genesis, TimePoint now) {
  return decodeHints(data, genesis, now, true);
}

Result<Bytes> EncodeHints(const std::vector<Record>& hints, std::string_view genesis,
                          TimePoint now) {
  EKV_CHECK(checkHints(hints, genesis, now));
  Disk doc{1, std::string(genesis), hints};
  std::string text = EKV_TRY(json::EncodeIndent(doc));
  text += '\n';
  return base::ToBytes(text);
}

Status InstallHints(ByteView data, const std::string& dir, std::string_view genesis, TimePoint now,
                    localfs::FileSystem& fs) {
  auto hints = EKV_TRY(LiveHints(data, genesis, now));
  Bytes encoded = EKV_TRY(EncodeHints(hints, genesis, now));
  std::filesystem::path path = std::filesystem::path(dir) / kHintFileName;
  auto stored = localfs::Read(path, kMaxFileSize, fs);
  // The comparison is with the re-encoded form, so a source file that differs only in white space
  // causes no write.
  if (stored && *stored == encoded) return base::Ok();
  // A missing or oversized file is replaced. Other read errors are returned and the file is left
  // alone.
  if (!stored && !stored.error().IsNotExist() && !stored.error().Is(localfs::ErrExceedsLimit)) {
    return Fail(stored.error());
  }
  return localfs::AtomicWrite(path, encoded, fs);
}

// More lenient than decodeHints: the encoding need not be exact, and a record that fails to verify
// is skipped without failing the book.
Result<std::vector<Record>> decodeBook(ByteView data, std::string_view genesis, TimePoint now) {
  auto doc = json::Decode<Disk>(base::AsText(data));
  if (!doc) return Fail("invalid stored peer contact book");
  if (doc->version != 1 || doc->records.size() > kMaxContacts) {
    return Fail("unsupported or oversized peer contact book");
  }
  std::vector<Record> records;
  // A book of another network opens as empty; the next stored contact then replaces the file.
  if (doc->genesis != genesis) return records;
  for (const auto& r : doc->records) {
    if (!r.Verify(genesis, now)) continue;
    // Going through updated restores order and drops repeated peers, whatever order the file has.
    records = updated(records, now, r).first;
  }
  return records;
}

Result<std::unique_ptr<Book>> Book::Open(const std::string& path, std::string_view genesis,
                                         TimePoint now, std::shared_ptr<localfs::FileSystem> fs) {
  if (!validGenesis(genesis)) return Fail("invalid contact book genesis");
  std::unique_ptr<Book> book(new Book(path, std::string(genesis), std::move(fs)));
  if (path.empty()) return book;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  // A missing or broken hint file only means there are no hints.
  if (auto data = localfs::Read(dir / kHintFileName, kMaxFileSize, *book->fs_)) {
    if (auto hints = decodeHints(*data, genesis, now, true)) book->hints_ = std::move(*hints);
  }
  auto data = localfs::Read(path, kMaxFileSize, *book->fs_);
  if (!data) {
    // Only a missing file counts as an empty book. Other errors fail, so that a later Put cannot
    // overwrite contacts that could not be read.
    if (data.error().IsNotExist()) return book;
    return Fail(data.error());
  }
  book->records_ = EKV_TRY(decodeBook(*data, genesis, now));
  return book;
}

Status Book::Put(const Record& r, TimePoint now) {
  EKV_CHECK(r.Verify(genesis_, now));
  // The lock is held across the disk write, so files are replaced in the order of the merges. List
  // waits meanwhile.
  std::lock_guard lock(mu_);
  auto [list, changed] = updated(records_, now, r);
  if (!changed) return base::Ok();
  // The file goes first and memory after it. If the write fails, records_ still lacks r, so a
  // repeated Put tries again.
  if (!path_.empty()) {
    Disk doc{1, genesis_, list};
    std::string text = EKV_TRY(json::Encode(doc));
    EKV_CHECK(localfs::AtomicWrite(path_, base::AsBytes(text), *fs_));
  }
  records_ = std::move(list);
  return base::Ok();
}

// Expired records stay in records_ until a merge removes them, so they are filtered on each call.
std::vector<Record> Book::List(TimePoint now) const {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (live(r, now)) out.push_back(r);
  }
  return out;
}

std::vector<Record> Book::Routes(TimePoint now) const {
  std::vector<Record> out = List(now);
  size_t contacts = out.size();
  for (const auto& h : hints_) {
    // Just the contacts at the front are searched, as hints have distinct peers already. The
    // iterators are taken anew each time because push_back may move the storage.
    bool known = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(contacts),
                             [&](const Record& c) { return c.PeerID == h.PeerID; });
    if (!known && live(h, now)) out.push_back(h);
  }
  return out;
}

}  // namespace ekv::peercontact
