// The staging folder of an upload: every ciphertext piece written to the
// local disk before anything is paid, kept until the hosts hold it and the
// payment is registered (for a puzzle upload without recovery coding, for
// good, as the local encrypted backup). Also the disk budget that uploads
// prepared at once share.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/service/staging.hpp"
#include "app/upload/hosts.hpp"
#include "filecrypto/filecrypto.hpp"
#include "localfs/fs.hpp"
#include "p2p/priority.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "policy/placement.hpp"
#include "rewards/lease.hpp"

namespace ekv::app {

inline constexpr int64_t kStagedPieceLimit = 4'194'304;
inline constexpr int64_t kSealTagBytes = 16;

inline const base::Sentinel ErrFileGrew{"file grew during upload"};
inline const base::Sentinel ErrFileChangedEncrypting{"file changed while encrypting"};
inline const base::Sentinel ErrInvalidEncryptedRecord{"invalid encrypted record"};

// The folder of one upload inside the service directory.
std::string uploadStage(std::string_view service_dir, std::string_view id);

// The disk bytes an upload of `size` bytes in `pieces` pieces needs, with
// recovery coding of `width` (3..10) or without (0).
int64_t stageBytes(int64_t size, int64_t pieces, int width);

// Staged bytes that preparations in progress have claimed.
class StageBudget {
 public:
  StageBudget() = default;
  StageBudget(const StageBudget&) = delete;
  StageBudget& operator=(const StageBudget&) = delete;

  // Claims bytes of the volume holding folder beside the other claims; the
  // function gives them back. Looks at the volume under the budget's lock,
  // so call it off the event loop.
  base::Result<std::function<void()>> reserve(const std::string& folder, uint64_t bytes,
                                              localfs::FileSystem& fs);

 private:
  std::mutex mu_;
  uint64_t pending_ = 0;
};

// What preparing ciphertext leans on.
struct StagingParts {
  StageBudget* budget = nullptr;
  p2p::Priority* priority = nullptr;  // bounds the writers of one upload
  StagedWriteGate* gate = nullptr;    // bounds the writers of the process
  localfs::FileSystem* fs = nullptr;
};

struct PreparedUpload {
  filecrypto::Manifest manifest;
  // Per piece in manifest order, per holder in placement order.
  std::vector<rewards::Assignment> assignments;
  std::vector<Placement> placements;
};

// Encrypts the file read through `reader` into `folder`, one file per piece
// named by its SHA-256, and builds the lease assignments and the catalog's
// placements for the planned hosts. The reader should yield at most size + 1
// bytes, so that growth shows. Runs from the node's event loop: the encryptor's
// pool thread waits on it for the write slots.
base::Task<base::Result<PreparedUpload>> prepareCiphertext(
    const StagingParts& parts, base::Context ctx, base::ByteView seed, filecrypto::Source reader,
    bool puzzle, std::string name, int64_t size, std::string folder,
    std::vector<StorageCandidate> candidates, policy::Layout placement, int width);

// Removes the record's staging folder unless it keeps its encrypted backup.
void releaseUploadedStage(const FileRecord& record, const std::string& folder);

// Rebuilds the plaintext from the staged pieces into out, from its start.
base::Task<base::Status> restoreEncryptedStage(base::Context ctx, base::ByteView seed,
                                               const filecrypto::Manifest& manifest,
                                               localfs::RandomFile& out, std::string folder,
                                               localfs::FileSystem& fs);

}  // namespace ekv::app
