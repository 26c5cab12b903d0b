// Spread of puzzle uploads. A puzzle upload puts each piece on one host; on
// committee networks the validators hand out spread seats, and while this
// node is idle it copies such pieces into its own vault. Downloads in turn
// add the spread copies as holders and fetch from whichever answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/service/service.hpp"
#include "chainnet/committee/roster.hpp"
#include "p2p/file_route.hpp"
#include "p2p/frame.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "rewards/lease.hpp"

namespace ekv::chainnet {
class Service;
}
namespace ekv::storage {
class Deroz;
}

namespace ekv::app {

inline constexpr std::chrono::seconds kSpreadPeriod{15};
inline constexpr std::chrono::seconds kSpreadPassLimit{120};
inline constexpr std::chrono::seconds kSpreadReadLimit{60};
inline constexpr std::chrono::seconds kSpreadHintsLimit{6};
inline constexpr int kSpreadStoresPerPass = 8;
inline constexpr int kSpreadFullWindow = 8;
inline constexpr size_t kMaxPieceHolders = 4;

inline constexpr std::string_view kLogSpreadSaved =
    "Automatic distribution saved verified encrypted pieces in the reserved vault.";

inline const base::Sentinel ErrPieceHolders{"missing or excessive piece holders"};
inline const base::Sentinel ErrNoPieceHolder{"no authorized piece holder available"};

// What a spread pass asks of the running node, its vault and the chain
// service.
class SpreadNet {
 public:
  virtual ~SpreadNet() = default;
  virtual size_t Peers() = 0;
  virtual bool HasVault() = 0;
  virtual uint64_t FreeSlots() = 0;
  virtual int BulkWindow(int n) = 0;
  // Bulk transfer flows open now, uploads and downloads.
  virtual size_t OpenFlows() = 0;
  // The vault holds the piece for that lease.
  virtual bool Holds(const std::string& hash, const std::string& lease) = 0;
  // The node's own file route.
  virtual std::string OwnRoute() = 0;
  virtual base::Task<std::pair<chainnet::SpreadJob, bool>> NextSpread(base::Context ctx,
                                                                      std::string cursor) = 0;
  // Checks size and SHA-256 against hash.
  virtual base::Task<base::Result<base::Bytes>> ReadReplica(p2p::TransferContext ctx,
                                                            std::string holder,
                                                            std::string hash) = 0;
  virtual base::Task<base::Status> StoreSpread(p2p::TransferContext ctx, chainnet::SpreadJob job,
                                               base::Bytes piece) = 0;
};

// What a download asks when it fetches a puzzle piece from several holders.
class PieceNet {
 public:
  virtual ~PieceNet() = default;
  virtual bool Connected(const std::string& peer) = 0;
  virtual base::Task<base::Result<base::Bytes>> FetchPuzzlePiece(p2p::TransferContext ctx,
                                                                 std::string hash,
                                                                 p2p::Replica holder,
                                                                 p2p::ProgressFunc progress) = 0;
  // The spread copies the committee reports: piece hash and peer ID.
  virtual base::Task<std::vector<rewards::Assignment>> SpreadLocations(base::Context ctx,
                                                                       std::string lease) = 0;
};

// Counts the open bulk flows of a service; the folder that owns the
// download flows supplies it.
using OpenFlowsFunc = size_t (*)(Service&);

// The running node's parts; null when it is not running.
std::shared_ptr<SpreadNet> nodeSpreadNet(Service& s, OpenFlowsFunc open_flows);
// The same over the given parts; without a chain service no job is offered.
std::shared_ptr<SpreadNet> nodeSpreadNet(Service& s, OpenFlowsFunc open_flows,
                                         std::shared_ptr<p2p::Node> node,
                                         std::shared_ptr<chainnet::Service> rpc,
                                         std::shared_ptr<storage::Deroz> vault);
std::shared_ptr<PieceNet> nodePieceNet(std::shared_ptr<p2p::Node> node,
                                       std::shared_ptr<chainnet::Service> rpc);

bool validFileMode(std::string_view route);
// The route a job offered on job_route travels under for this node, or none.
std::optional<std::string> spreadRoute(std::string_view job_route, std::string_view own_route);

// Until ctx ends: a pass at once and then every 15 s, while connected and
// idle, each within 120 s; the cursor carries over between passes.
base::Task<void> spreadLoop(Service& s, base::Context ctx, OpenFlowsFunc open_flows);
base::Task<void> spreadLoop(Service& s, base::Context ctx, SpreadNet& net);
// A vault with a free slot, the full bulk window and no open flow.
bool spreadIdle(SpreadNet& net);
// One pass over the next job after cursor; the new cursor.
base::Task<std::string> spreadRound(Service& s, SpreadNet& net, base::Context ctx,
                                    std::string cursor);

// The piece from one of its one to four holders, connected ones first;
// progress counts each byte once however many holders were tried.
base::Task<base::Result<base::Bytes>> fetchAssigned(PieceNet& net, p2p::TransferContext ctx,
                                                    std::string hash,
                                                    std::vector<p2p::Replica> holders,
                                                    p2p::ProgressFunc progress);
// Appends the spread copies of the lease to the pieces listed with 1 to 3
// holders.
base::Task<void> addSpreadHints(PieceNet& net, base::Context ctx, std::string lease,
                                std::map<std::string, std::vector<p2p::Replica>>& holders);

}  // namespace ekv::app
