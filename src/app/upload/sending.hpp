// Moving a file's encrypted pieces between this node and its hosts. Sending
// takes a reserved upload's staged pieces to the hosts its signed lease
// names, one receipt bit per copy in the record, so that a later call sends
// only what is missing. Downloading fetches a stored file's pieces ahead of
// the decryptor within the flow's window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/transfer/flows.hpp"
#include "app/upload/hosts.hpp"
#include "filecrypto/filecrypto.hpp"
#include "localfs/fs.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/buffer_pool.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

inline constexpr int kCopiesPerHost = 4;
inline constexpr size_t kReceiptBatch = 8;

inline const base::Sentinel ErrRoutePaused{
    "File route paused. Select Relay only or Auto on this computer and the original hosts to "
    "resume."};
inline const base::Sentinel ErrInvalidReceipts{"invalid saved shard receipts"};
inline const base::Sentinel ErrInvalidStagedShard{"invalid staged shard"};
inline const base::Sentinel ErrPlacementDiffers{"placement differs from approved lease"};
inline const base::Sentinel ErrIncompleteLease{"incomplete staged lease"};
inline const base::Sentinel ErrStagedShardChanged{"staged shard changed"};
inline const base::Sentinel ErrUnexpectedOrder{"unexpected manifest order"};

// A record's receipt masks: none, or one byte per placement of an upload
// under way, no bit beyond its holders, UploadedShards the full ones.
bool validReceiptMasks(const FileRecord& record);

// The sum of the lease's assignment sizes: every copy's bytes.
int64_t uploadWireBytes(const rewards::Lease& lease);

// One put of a piece, named by its hash, under a lease (PutNamedForLease of
// the node).
using PutFunc = std::function<base::Task<p2p::TimedPut>(base::Context, std::string peer,
                                                        base::ByteView piece, std::string hash,
                                                        std::string lease, p2p::ProgressFunc)>;
// One fetch of a piece from its holders (FetchProgress of the node, or the
// puzzle fetch from authorized holders), into a buffer of the download's
// when it can.
using FetchFunc = std::function<base::Task<base::Result<base::Bytes>>(
    base::Context, std::string hash, std::vector<p2p::Replica> holders, p2p::ProgressFunc,
    base::BufferPool*)>;

// The running node's put and fetch.
PutFunc NodePut(std::shared_ptr<p2p::Node> node);
FetchFunc NodeFetch(std::shared_ptr<p2p::Node> node);

// What sending leans on; one per call.
struct ShardSending {
  BulkManager* bulk = nullptr;
  HostPerformance* history = nullptr;
  localfs::FileSystem* fs = nullptr;
  std::string stage;    // the lease's staging folder
  std::string route;    // the record's route now
  bool paused = false;  // its pieces cannot move under the current route
  PutFunc put;
  // The record's one write path (storeRecord).
  std::function<base::Status(const FileRecord&)> store;
  // The monitor's view of the last piece; may be empty.
  std::function<void(const std::string& peer, int64_t size, const p2p::ShardTiming&,
                     const base::Status&)>
      record_shard;
};

// Sends every copy still without a receipt; the caller holds the file's work
// lock. The record is updated and stored after every batch of receipts.
base::Task<base::Status> sendStagedShards(const ShardSending& parts, base::Context ctx,
                                          FileRecord& record);

struct ShardFetching {
  BulkManager* bulk = nullptr;
  std::string route;
  FetchFunc fetch;           // plain files
  FetchFunc fetch_assigned;  // puzzle files (manifest version 3)
};

// Fetches the pieces from their holders and writes the plaintext to writer,
// from the node's event loop, where the decryptor's fetches start their tasks.
base::Task<base::Status> downloadShards(
    const ShardFetching& parts, base::Context ctx, base::ByteView seed,
    const filecrypto::Manifest& manifest,
    const std::map<std::string, std::vector<p2p::Replica>>& holders, filecrypto::Writer writer);

}  // namespace ekv::app
