// Development-network bootstrap: the single pinned validator stores 65,536
// random bytes as an ordinary encrypted file on three peers and registers its
// lease with its own rewards engine as trusted, so that hosts have storage
// the engine can verify before anyone has paid for any. No coins move.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/catalog/catalog.hpp"
#include "chainnet/wire/identity.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "rewards/lease.hpp"

namespace ekv::app {

class Service;

inline constexpr std::string_view kBootstrapLeasePrefix = "EKV/v2/local-devnet-bootstrap/";
inline constexpr std::string_view kBootstrapFileName = "devnet-bootstrap.bin";
inline constexpr size_t kBootstrapBytes = 65'536;
inline constexpr int kBootstrapCopies = 3;
inline constexpr std::chrono::seconds kBootstrapTimeout{120};
inline constexpr std::string_view kBootstrapLine =
    "Development bootstrap ciphertext committed on three peers; no EKV was pre-credited.";
inline constexpr std::string_view kBootstrapAnswer =
    "Encrypted development storage initialized. Hosts can earn the scheduled emission after the "
    "next completed proof round; no coins were credited by this action.";

inline const base::Sentinel ErrNotDevnetValidator{
    "only this devnet's local validator can initialize test storage"};
inline const base::Sentinel ErrBootstrapSeeded{"devnet reward storage was already initialized"};

// What the bootstrap asks of the running node: its network node, chain
// service and rewards engine.
class BootstrapNode {
 public:
  virtual ~BootstrapNode() = default;
  virtual bool HasEngine() = 0;
  virtual std::string PeerID() = 0;
  // data stays alive until the call returns.
  virtual base::Task<p2p::Replicated> Replicate(base::Context ctx, base::ByteView data,
                                                int copies) = 0;
  virtual base::Task<base::Result<chainnet::Identity>> GetIdentity(base::Context ctx,
                                                                   std::string peer) = 0;
  virtual base::Status RegisterTrustedBootstrap(const rewards::Lease& lease) = 0;
};

// The running node's components; null when it is not running.
std::shared_ptr<BootstrapNode> nodeBootstrap(Service& s);

// The lease ID every node of the network derives from its genesis ID.
std::string bootstrapLeaseID(std::string_view genesis_id);

// Holds op exclusively for the whole call.
base::Task<base::Result<std::string>> BootstrapDevnet(Service& s, base::Context ctx);
// The same with op held, on node's components.
base::Task<base::Result<std::string>> bootstrapWith(Service& s, base::Context ctx,
                                                    BootstrapNode& node);
// Registers the record's lease and saves the seeded flag.
base::Result<std::string> finishBootstrap(Service& s, BootstrapNode& node,
                                          const FileRecord& record);

}  // namespace ekv::app
