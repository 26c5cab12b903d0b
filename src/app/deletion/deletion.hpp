// Deleting a stored file: a permanent local marker and the staged pieces
// removed first, then the lease revoked with the validators, then every
// holder asked to release its copies. The record stays in the catalog, reduced
// to its deletion state, until every known holder has acknowledged; a
// background task takes the unfinished ones, one file per tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "rewards/lease.hpp"

namespace ekv::app {

inline constexpr std::chrono::seconds kDeleteLimit{8};
inline constexpr std::chrono::seconds kDeletionRetryLimit{30};
inline constexpr std::chrono::seconds kDeletionPeriod{5};
inline constexpr size_t kPurgeBatchTargets = 32;
inline constexpr std::string_view kDeletionMarker = "deleted\n";

inline const base::Sentinel ErrFileNotFound{"file not found"};
inline const base::Sentinel ErrDeletionLease{"invalid owner or signed lease"};
inline const base::Sentinel ErrCustodyHistory{"invalid custody history from validator"};

inline constexpr std::string_view kDeletedLine =
    "Deleted from My Files. All known storage replicas acknowledged release.";
inline constexpr std::string_view kDeletionRetryPrefix = "Storage deletion needs retry: ";

// The chain calls of a deletion; by default the running node's chain service.
class DeletionChain {
 public:
  virtual ~DeletionChain() = default;
  // The custody locations the validators held for the revoked lease.
  virtual base::Task<base::Result<std::vector<rewards::Assignment>>> RevokeStorage(
      chainnet::CallContext ctx, std::string authority, rewards::Lease lease) = 0;
  // The hashes the host held without a verifiable lease attribution.
  virtual base::Task<base::Result<std::vector<std::string>>> PurgeStorage(
      chainnet::CallContext ctx, std::string host, std::string lease_id,
      std::vector<std::string> hashes) = 0;
};

std::shared_ptr<DeletionChain> ServiceDeletionChain(std::shared_ptr<chainnet::Service> rpc);

// What a deletion leans on; must outlive the calls it is given to.
struct DeletionParts {
  std::shared_ptr<DeletionChain> chain;  // null: the running node's
  // Called under mu: the cancel of the file's running upload, empty when
  // none runs. Unset: no upload is ever cancelled.
  std::function<std::function<void()>(Service&, const std::string& file_id)> upload_cancel;
};

// The record a deletion keeps of r; revoked at once when r was queued but
// never reserved, since no host can hold its pieces.
FileRecord deletionRecordOf(const FileRecord& r);

// Starts or continues the deletion of a stored file, for at most 8 s of the
// node context; the status text of where it stands.
base::Task<base::Result<std::string>> DeleteFile(Service& s, base::Context ctx, std::string file_id,
                                                 const DeletionParts* parts = nullptr);

// The resumable body shared by DeleteFile and the background attempts; the
// caller holds op shared and the file's stripe, and record has a deletion.
base::Task<base::Result<std::string>> continueFileDeletion(Service& s, base::Context ctx,
                                                           DeletionChain& chain, FileRecord record);

// One background attempt on the pending deletion after `last` in ID order
// (wrapping round); last becomes the file tried. Takes nothing it must wait
// for: with op or the stripe busy it does nothing.
base::Task<void> retryFileDeletion(Service& s, base::Context ctx, std::string& last,
                                   const DeletionParts* parts = nullptr);

// The node's task: an attempt at once, then every 5 s until ctx ends.
base::Task<void> resumeFileDeletions(Service& s, base::Context ctx,
                                     const DeletionParts* parts = nullptr,
                                     std::chrono::milliseconds recheck = std::chrono::seconds(1));

}  // namespace ekv::app
