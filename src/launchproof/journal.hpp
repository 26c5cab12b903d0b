// The launch proof journal: one directory holding the points an operator captured at
// hour boundaries (week files), the authority's certificate bundles they need, and the
// launch sample file, until the ledger has credited the hours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launchproof/launchproof.hpp"
#include "localfs/fs.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "wallet/wallet.hpp"

namespace ekv::launchproof {

inline constexpr size_t kMaxJournalBundles = 128;
inline constexpr size_t kWeekHours = 168;
inline constexpr size_t kWeekRecordBytes = 8 + kPointBytes;
inline constexpr size_t kMaxWeekFile = 32 + kWeekHours * kWeekRecordBytes;

class Journal {
 public:
  using Path = std::filesystem::path;

  // a is copied: captures ask it and points are checked against it.
  static base::Result<Journal> Open(const Path& dir, std::string_view genesis, int64_t start,
                                    base::ByteView operator_key, std::string_view recipient,
                                    const Authorities& a, localfs::FileSystem& fs = localfs::Os());

  // Blocks for the beacon and the time-stamping authority, each bounded by its own
  // time-out and by ctx: run it on the blocking pool (CaptureAsync does).
  base::Status Capture(const base::Context& ctx, const http::Client* client, uint64_t hour,
                       const wallet::Wallet* signer);
  // Capture on the blocking pool. The journal, client and signer must outlive the call.
  base::Task<base::Status> CaptureAsync(base::Context ctx, const http::Client* client,
                                        uint64_t hour, const wallet::Wallet* signer);

  base::Result<Page> Pending(uint64_t from, uint64_t to) const;
  base::Status Release(uint64_t from, uint64_t to);
  base::Status ReleaseConsumed(uint64_t from, uint64_t to);
  bool Has(uint64_t hour) const { return points_.contains(hour); }
  std::vector<uint64_t> Hours(uint64_t from, uint64_t to) const;
  base::Status Prepare() const;
  // Why no capture can start (Capture refuses with it first).
  base::Status Ready() const { return authorities_->ready; }

 private:
  friend struct JournalAccess;
  Journal() = default;
  Path weekFile(uint64_t hour) const;
  Path certFile(const crypto::Hash256& digest) const;
  base::Status store(uint64_t hour, const base::Bytes& point, const base::Bytes& bundle);

  Path dir_;
  std::string genesis_;
  std::string recipient_;
  base::Bytes operator_;
  int64_t start_ = 0;
  std::map<uint64_t, base::Bytes> points_;
  std::vector<uint64_t> hours_;
  std::map<crypto::Hash256, base::Bytes> certs_;
  std::shared_ptr<const Authorities> authorities_;
  localfs::FileSystem* fs_ = nullptr;
};

}  // namespace ekv::launchproof
