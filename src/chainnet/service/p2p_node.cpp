/*
 * Adapts the process's network node to the narrower interface that the ledger service works with.
 * Most calls pass straight through to the node or its libp2p host; the adapter's own work is to
 * parse peer ids, convert between the two sets of types and mark outgoing streams. It keeps no
 * state besides its share of the node, so limits and admission checks remain the node's and their
 * errors reach the service unchanged.
 */
#include "chainnet/service/p2p_node.hpp"

#include <utility>

namespace ekv::chainnet {
namespace {

using base::Context;
using base::Result;
using base::Status;
using base::Task;

// What keeps a seat holder's connections from trimming.
constexpr const char* kSeatTag = "ekv-committee-seat";
// Given with both stream marks below as the reason for them.
constexpr const char* kStreamReason = "ledger protocol";

// Peer ids cross this interface as text. Each method that needs a parsed id decides for itself
// what a malformed one means: no connections, a failed stream or no action.
class nodeView final : public Node {
 public:
  explicit nodeView(std::shared_ptr<p2p::Node> n) : n_(std::move(n)) {}

  void SetStreamHandler(const std::string& protocol, libp2p::StreamHandler handler) override {
    n_->Host()->SetStreamHandler(protocol, std::move(handler));
  }
  void RemoveStreamHandler(const std::string& protocol) override {
    n_->Host()->RemoveStreamHandler(protocol);
  }
  std::vector<std::string> ConnectedPeers() const override {
    std::vector<std::string> out;
    for (const auto& p : n_->Host()->Peers()) out.push_back(p.ToString());
    return out;
  }
  size_t ConnsToPeer(const std::string& peer) const override {
    // An id that does not parse counts as a peer without connections, so callers need no separate
    // error path.
    auto id = libp2p::PeerId::Parse(peer);
    return id ? n_->Host()->ConnsToPeer(*id).size() : 0;
  }
  asio::any_io_executor Executor() const override { return n_->Host()->Executor(); }
  std::string ID() const override { return n_->ID(); }
  size_t Peers() const override { return n_->Peers(); }

  // Every ledger call is a stream of its own: the request goes with the
  // protocol proposal rather than one round trip after it.
  Task<Result<std::shared_ptr<libp2p::Stream>>> OpenStream(
      Context ctx, std::string peer, std::vector<std::string> protocols) override {
    auto id = libp2p::PeerId::Parse(peer);
    if (!id) co_return base::Fail("invalid peer");
    libp2p::Marks marks;
    // The first mark lets the stream use a limited connection, such as one through a relay;
    // without it a peer reachable only that way could not be called.
    marks.AllowLimited(kStreamReason).Early(kStreamReason);
    auto s = co_await n_->Host()->NewStream(*id, std::move(protocols), ctx, std::move(marks));
    co_return s;
  }
  Task<Status> ResolvePeer(Context ctx, std::string peer) override {
    return n_->ResolvePeer(std::move(ctx), std::move(peer));
  }
  // Only the id and addresses are carried over. Nothing is checked here, so a bad id or an
  // overlong list is refused by the node under its own rules.
  Status Remember(const std::vector<Replica>& replicas) override {
    std::vector<p2p::Replica> holders;
    holders.reserve(replicas.size());
    for (const auto& r : replicas) holders.push_back(p2p::Replica{r.PeerID, r.Addresses});
    return n_->Remember(holders);
  }
  // Both discovery calls fail at once and ignore the context, so the service has to learn of peers
  // by other means.
  Task<Result<std::vector<PeerRecord>>> Discover(Context) override {
    co_return base::Fail("peer discovery not available in this build");
  }
  Task<Result<std::vector<PeerRecord>>> DiscoverContacts(Context) override {
    co_return base::Fail("peer discovery not available in this build");
  }

  uint64_t FreeStorageSlots() override { return n_->FreeStorageSlots(); }
  uint64_t LocalReservedBytes() override { return n_->LocalReservedBytes(); }
  Task<Readiness> SampleReservation(std::array<uint8_t, 32> challenge) override {
    auto r = co_await n_->SampleReservation(challenge);
    // The node's struct becomes a pair: the reserved amount first, the digest second.
    co_return Readiness{r.reserved, r.digest};
  }
  Task<Status> StoreMailChunk(base::Bytes piece, std::string lease_id) override {
    return n_->StoreMailChunk(std::move(piece), std::move(lease_id));
  }
  Task<Result<base::Bytes>> ReadMailChunk(std::string hash) override {
    return n_->ReadMailChunk(std::move(hash));
  }
  Task<Status> ReleaseMailChunk(std::string hash, std::string lease_id) override {
    return n_->ReleaseMailChunk(std::move(hash), std::move(lease_id));
  }

  void ProtectSeat(const std::string& peer) override {
    auto id = libp2p::PeerId::Parse(peer);
    // Does nothing if the id is malformed or the host has no connection manager, and the caller is
    // not told. The tag keeps this protection apart from others on the same peer.
    if (auto* cm = n_->Host()->ConnMgr(); id && cm) cm->Protect(*id, kSeatTag);
  }

  Task<bool> HasLease(std::string hash, std::string lease_id) override {
    // The node answers at once; the coroutine only fits that answer to the interface. Both strings
    // are taken by value, so they live as long as the task.
    co_return n_->HasLeaseReplica(hash, lease_id);
  }

  void SetUploadAuthorizer(UploadAuthorizer authorizer) override {
    n_->SetUploadAuthorizer(std::move(authorizer));
  }
  Task<Status> StoreRepair(Context ctx, std::string uploader, std::string lease_id,
                           base::Bytes piece, UploadAuthorizer admit) override {
    return n_->StoreRepair(std::move(ctx), std::move(uploader), std::move(lease_id),
                           std::move(piece), std::move(admit));
  }
  Task<Status> PurgeAuthorized(Context ctx, std::string lease_id, std::string hash,
                               PurgeAuthorization authorize) override {
    return n_->PurgeAuthorized(std::move(ctx), std::move(lease_id), std::move(hash),
                               std::move(authorize));
  }

  std::function<void()> BeginMessage() override { return n_->BeginMessage(); }
  Task<Status> writeBulk(Context ctx, libp2p::ByteStream& w, base::ByteView data,
                         std::function<void(size_t)> progress) override {
    p2p::ProgressFunc each;
    // An empty callback is passed on as an empty one. Wrapped, it would look set to the node and
    // throw when called. The stream and the data are only referred to, so the caller must keep
    // both alive until the task ends.
    if (progress) each = [progress = std::move(progress)](uint64_t n) { progress(n); };
    return n_->writeBulk(std::move(ctx), w, data, std::move(each));
  }

 private:
  std::shared_ptr<p2p::Node> n_;
};

}  // namespace

// The view takes its own share of the node, so the node lives at least as long as the view. The
// pointer must not be null, as the methods use it unchecked.
std::shared_ptr<Node> NodeView(std::shared_ptr<p2p::Node> node) {
  return std::make_shared<nodeView>(std::move(node));
}

}  // namespace ekv::chainnet
