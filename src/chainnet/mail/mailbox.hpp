// What a mailbox host keeps for an offline recipient, and the relay loop's
// scheduling state. The service's mailbox methods work on these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "localfs/fs.hpp"
#include "parcel/contact.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::chainnet {

inline constexpr std::string_view kDirectoryFolder = "wallet-directory";
inline constexpr std::string_view kMailFolder = "parcel-relay";
inline constexpr std::string_view kCancelFolder = "parcel-relay-cancelled";

inline constexpr int64_t kContactFileLimit = 8192;
inline constexpr size_t kDirectoryEntries = 4096;
inline constexpr int kEvictionDraws = 16;
inline constexpr size_t kContactCandidates = 128;
inline constexpr int64_t kCustodyFileLimit = 32768;
inline constexpr size_t kMailEntries = 64;
inline constexpr size_t kMailPiece = 4194304;
inline constexpr uint64_t kMaxVaultSlots = 3814697;
inline constexpr size_t kCancelEntries = 128;
inline constexpr std::chrono::seconds kCancelAge{3000};
inline constexpr std::chrono::hours kMailRetention{24};
inline constexpr std::chrono::hours kContactTouch{24};

// One parcel held for its recipient. The member names are the file's keys.
struct custodyRecord {
  parcel::Contact Contact;
  std::vector<std::string> Chunks;
  bool Ready = false;
  base::Bytes Recall;
  base::Bytes Receipt;
  template <class V>
  void Fields(V& v) {
    v("Contact", Contact);
    v("Chunks", Chunks);
    v("Ready", Ready);
    v("Recall", Recall);
    v("Receipt", Receipt);
  }
  friend bool operator==(const custodyRecord&, const custodyRecord&) = default;
};

// The lease every piece of one held parcel is kept under in the vault.
std::string mailLeaseID(std::string_view parcel_id);
// Pieces of one vault slot each, the last one shorter.
std::vector<base::ByteView> mailPieces(base::ByteView sealed);
size_t mailSlots(uint64_t size);

// The names in a folder, sorted; a missing folder is empty.
base::Result<std::vector<std::string>> listFolder(const localfs::Path& dir);

// Custody records in dir, one file per canonical parcel ID; the write is
// durable before it returns. Callers serialise writers.
base::Result<custodyRecord> readCustodyFile(const localfs::Path& dir, localfs::FileSystem& fs,
                                            std::string_view id);
base::Status writeCustodyFile(const localfs::Path& dir, localfs::FileSystem& fs,
                              std::string_view id, const custodyRecord& r);

// Keeps code as the entry of address in folder: an unchanged entry is only
// touched once it is older than a day, a new one may evict a sampled older
// entry at the bound (drawn with rng when given). Callers serialise writers
// and check the contact.
base::Status storeDirectoryEntry(const localfs::Path& folder, localfs::FileSystem& fs,
                                 std::string_view address, std::string_view code,
                                 std::chrono::system_clock::time_point now,
                                 std::mt19937_64* rng = nullptr);

// The relay loop's memory of one record it tried.
struct mailAttempt {
  std::chrono::system_clock::time_point at{};  // zero: never
  bool connected = false;
  bool recall = false;
  bool due(std::chrono::system_clock::time_point now, bool connected_now, bool recall_now) const;
};

// What the relay loop knows of one listed record on a tick.
struct mailEntry {
  std::string id;
  std::string recipient;  // the contact's peer ID; empty when it does not parse
  bool connected = false;
  bool recall = false;
};

// The loop's bookkeeping, kept apart from its I/O. Not thread safe: only the
// loop touches it.
class mailSchedule {
 public:
  static constexpr size_t kRelays = 2;
  // Finishes one relay (empty: the contact publication).
  void finish(const std::string& id);
  bool active(const std::string& id) const { return active_.contains(id); }
  bool busy(const std::string& recipient) const { return busy_.contains(recipient); }
  bool full() const { return active_.size() >= kRelays; }
  // Decides on one entry; true when its relay starts now.
  bool consider(const mailEntry& e, std::chrono::system_clock::time_point now);
  // Forgets the attempts of records no longer listed.
  void keepOnly(const std::set<std::string>& present);
  size_t relays() const { return active_.size(); }
  const std::map<std::string, mailAttempt>& attempts() const { return attempts_; }

 private:
  std::map<std::string, mailAttempt> attempts_;
  std::map<std::string, std::string> active_;
  std::set<std::string> busy_;
};

// What the loop's tasks report as they end, read by the loop at its next
// tick. Not a channel raced against the ticker: a receive that loses the race
// can take a report with it, and after such a cancelled receive Asio's
// channel refuses try_send until the next receive, so a relay that ended
// mid-tick stayed active for good.
class mailReports {
 public:
  void relayEnded(std::string id) {
    std::lock_guard lk(mu_);
    relays_.push_back(std::move(id));
  }
  void publicationEnded() {
    std::lock_guard lk(mu_);
    published_ = true;
  }
  // The relays that ended since the last call, and whether a publication did.
  std::pair<std::vector<std::string>, bool> take() {
    std::lock_guard lk(mu_);
    return {std::exchange(relays_, {}), std::exchange(published_, false)};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> relays_;  // under mu_
  bool published_ = false;           // under mu_
};

}  // namespace ekv::chainnet
