// A held parcel's lease, vault pieces and custody record on disk, the relay
// loop's schedule, and the contact directory's files.
#include "chainnet/mail/mailbox.hpp"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

#include "chainnet/mail/parcel_ids.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using SysTime = std::chrono::system_clock::time_point;

namespace {

inline const base::Sentinel ErrCustodyID{"invalid custody id"};

constexpr std::chrono::seconds kRelayRetry{60};

inline const base::Sentinel ErrDirectoryFull{"wallet directory cannot free a slot"};

}  // namespace

// The fixed prefix is hashed in front of the parcel ID, so a lease ID differs from a plain hash of
// that ID. Changing the prefix would cut stored parcels off from their leases.
std::string mailLeaseID(std::string_view parcel_id) {
  std::string text = "EKV/custody/v1/";
  text += parcel_id;
  return encoding::HexEncode(crypto::Sha256(base::AsBytes(text)));
}

// The pieces are views into sealed, so that buffer must outlive them. Empty input gives no pieces.
std::vector<base::ByteView> mailPieces(base::ByteView sealed) {
  std::vector<base::ByteView> out;
  for (size_t at = 0; at < sealed.size(); at += kMailPiece)
    out.push_back(sealed.subspan(at, std::min(kMailPiece, sealed.size() - at)));
  return out;
}

// Rounds up to match the number of pieces mailPieces makes: 4194304 bytes take one slot, 4194305
// take two, and 0 takes none.
size_t mailSlots(uint64_t size) {
  return static_cast<size_t>((size + kMailPiece - 1) / kMailPiece);
}

Result<std::vector<std::string>> listFolder(const localfs::Path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(base::Error::FromErrno(ec.value(), "list " + dir.string()));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(base::Error::FromErrno(ec.value(), "list " + dir.string()));
    out.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this check a listing cut short would pass for a complete one.
  if (ec) return Fail(base::Error::FromErrno(ec.value(), "list " + dir.string()));
  std::sort(out.begin(), out.end());
  return out;
}

Result<custodyRecord> readCustodyFile(const localfs::Path& dir, localfs::FileSystem& fs,
                                      std::string_view id) {
  // Checking the ID before it is joined to dir keeps separators and dot names out of the path.
  if (dir.empty() || !canonicalID(id)) return Fail(ErrCustodyID);
  const base::Bytes raw = EKV_TRY(localfs::Read(dir / std::string(id), kCustodyFileLimit, fs));
  return json::Decode<custodyRecord>(base::AsText(raw));
}

Status writeCustodyFile(const localfs::Path& dir, localfs::FileSystem& fs, std::string_view id,
                        const custodyRecord& r) {
  // Encoding comes first, so a record that cannot be encoded leaves the disk untouched.
  const std::string text = EKV_TRY(json::Encode(r));
  EKV_CHECK(localfs::PrivateDir(dir, fs));
  return localfs::AtomicWrite(dir / std::string(id), base::AsBytes(text), fs);
}

// Only a change from false to true since the stored attempt cuts the wait short. A recipient that
// stays connected, or a recall already tried, waits the full 60 seconds.
bool mailAttempt::due(SysTime now, bool connected_now, bool recall_now) const {
  if (at == SysTime{}) return true;
  if (now - at >= kRelayRetry) return true;
  if (connected_now && !connected) return true;
  return recall_now && !recall;
}

// The attempt stays in attempts_, which is what makes a failed relay wait. An ID that is not
// active, such as the empty one, changes nothing.
void mailSchedule::finish(const std::string& id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  // The recipient is read from the active_ entry, so this must come before that entry is erased.
  busy_.erase(it->second);
  active_.erase(it);
}

bool mailSchedule::consider(const mailEntry& e, SysTime now) {
  if (active(e.id) || full() || e.recipient.empty() || busy(e.recipient)) return false;
  // Creates a blank attempt for an ID seen for the first time, and a blank attempt is due at once.
  mailAttempt& a = attempts_[e.id];
  if (a.due(now, e.connected, e.recall)) {
    a = mailAttempt{now, e.connected, e.recall};
    active_[e.id] = e.recipient;
    busy_.insert(e.recipient);
    return true;
  }
  // Only the loss of a connection is noted here, so that the next connection counts as a change.
  // Storing a gain would hide it from due.
  if (!e.connected && a.connected) a.connected = false;
  return false;
}

// Leaves active_ and busy_ alone: a running relay whose record has gone holds its slot until
// finish.
void mailSchedule::keepOnly(const std::set<std::string>& present) {
  std::erase_if(attempts_, [&](const auto& kv) { return !present.contains(kv.first); });
}

Status storeDirectoryEntry(const localfs::Path& folder, localfs::FileSystem& fs,
                           std::string_view address, std::string_view code,
                           std::chrono::system_clock::time_point now, std::mt19937_64* rng) {
  const localfs::Path path = folder / std::string(address);
  auto held = localfs::Read(path, kContactFileLimit, fs);
  if (held) {
    if (base::AsText(*held) == code) {
      auto info = fs.Lstat(path);
      if (info && now - info->modified > kContactTouch) return fs.SetModified(path, now);
      return base::Ok();
    }
  } else if (!held.error().IsNotExist()) {
    // Only a missing entry counts as new. After another read failure nothing is evicted or
    // written.
    return Fail(std::move(held).error());
  } else {
    const auto names = EKV_TRY(listFolder(folder));
    if (names.size() >= kDirectoryEntries) {
      thread_local std::mt19937_64 own{std::random_device{}()};
      std::mt19937_64& draw = rng != nullptr ? *rng : own;
      std::uniform_int_distribution<size_t> pick(0, names.size() - 1);
      std::optional<std::pair<std::chrono::system_clock::time_point, std::string>> victim;
      // Draws may repeat a name. Names that are no address are passed over but still use up a
      // draw, so a full folder can end without a victim.
      for (int i = 0; i < kEvictionDraws; ++i) {
        const std::string& name = names[pick(draw)];
        if (!wallet::ValidateAddress(name)) continue;
        auto info = fs.Lstat(folder / name);
        if (!info) continue;
        if (!victim || info->modified < victim->first) victim.emplace(info->modified, name);
      }
      if (!victim) return Fail(ErrDirectoryFull);
      // Removing first keeps a folder of 4096 names at 4096 after the write. If the write then
      // fails, the evicted entry is still gone.
      EKV_CHECK(fs.Remove(folder / victim->second));
    }
  }
  EKV_CHECK(localfs::PrivateDir(folder, fs));
  return localfs::AtomicWrite(path, base::AsBytes(code), fs);
}

}  // namespace ekv::chainnet
