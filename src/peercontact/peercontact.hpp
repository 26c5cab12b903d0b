// Signed contact records of Tor mesh nodes, the contact book
// "wallet-contacts.json" and the rendezvous hint file "kestrowin-peers.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::peercontact {

using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;
using base::TimePoint;

inline constexpr int64_t kContactLifetime = 604800;  // 7 days
inline constexpr int64_t kHintLifetime = 31536000;   // 365 days
inline constexpr int64_t kFutureSkew = 30;
inline constexpr size_t kMaxContacts = 32;
inline constexpr size_t kMaxHints = 16;
inline constexpr int64_t kMaxFileSize = 32768;
inline constexpr char kHintFileName[] = "kestrowin-peers.json";

struct Record {
  std::string Genesis;
  std::string PeerID;
  std::string Hostname;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  Bytes PublicKey;
  Bytes Signature;

  template <class V>
  void Fields(V& v) {
    v("genesis", Genesis);
    v("peer_id", PeerID);
    v("hostname", Hostname);
    v("issued_at", IssuedAt);
    v("expires_at", ExpiresAt);
    v("public_key", PublicKey);
    v("signature", Signature, json::kOmitEmpty);
  }

  // The contact checks.
  Status Verify(std::string_view genesis, TimePoint now) const;
  friend bool operator==(const Record&, const Record&) = default;
};

// A contact signed now with a 64-byte Ed25519 private key (seed, then public key).
Result<Record> Sign(ByteView private_key, std::string_view genesis, std::string_view host,
                    TimePoint now);
// A rendezvous hint signed now.
Result<Record> SignHint(ByteView private_key, std::string_view genesis, std::string_view host,
                        TimePoint now);

// The hint file for hints.
Result<Bytes> EncodeHints(const std::vector<Record>& hints, std::string_view genesis,
                          TimePoint now);
// The hints of a hint file that are still valid.
Result<std::vector<Record>> LiveHints(ByteView data, std::string_view genesis, TimePoint now);

// Puts the live hints of a hint file found elsewhere (beside the application,
// in the data root) into dir as "kestrowin-peers.json", re-encoded; the file
// is replaced atomically and only when its bytes change.
Status InstallHints(ByteView data, const std::string& dir, std::string_view genesis, TimePoint now,
                    localfs::FileSystem& fs = localfs::Os());

// The contact book of one network; safe to use from several threads. Open,
// Put and InstallHints wait on the disk: call them from the blocking pool,
// never from an I/O thread.
class Book {
 public:
  // An empty path keeps the book in memory only.
  static Result<std::unique_ptr<Book>> Open(
      const std::string& path, std::string_view genesis,
      TimePoint now = std::chrono::system_clock::now(),
      std::shared_ptr<localfs::FileSystem> fs = localfs::OsFileSystem());
  // Verifies and stores a received contact (the file is replaced atomically).
  Status Put(const Record& r, TimePoint now);
  // Copies of the live contacts, newest first.
  std::vector<Record> List(TimePoint now) const;
  // The live contacts, then the live hints of peers without a contact.
  std::vector<Record> Routes(TimePoint now) const;

 private:
  Book(std::string path, std::string genesis, std::shared_ptr<localfs::FileSystem> fs)
      : path_(std::move(path)), genesis_(std::move(genesis)), fs_(std::move(fs)) {}
  mutable std::mutex mu_;
  std::string path_;
  std::string genesis_;
  std::shared_ptr<localfs::FileSystem> fs_;
  std::vector<Record> records_;
  std::vector<Record> hints_;
};

// ---- exposed for tests and fuzzing ----

Bytes signingBytes(const Record& r);
Bytes hintMessage(const Record& r);
Result<std::string> keyID(ByteView public_key);
bool validGenesis(std::string_view genesis);
// The merge rule: the new list and whether it changed.
std::pair<std::vector<Record>, bool> updated(const std::vector<Record>& list, TimePoint now,
                                             const Record& r);
Status verifyHint(const Record& r, std::string_view genesis, TimePoint now);
Status checkHints(const std::vector<Record>& hints, std::string_view genesis, TimePoint now);
Result<std::vector<Record>> decodeHints(ByteView data, std::string_view genesis, TimePoint now,
                                        bool drop_expired);
// The stored contacts of a book file that still verify (empty for another
// network).
Result<std::vector<Record>> decodeBook(ByteView data, std::string_view genesis, TimePoint now);

}  // namespace ekv::peercontact
