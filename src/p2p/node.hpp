// The process's one endpoint in the peer-to-peer network: a libp2p host with
// the node's own protocols, its holder records and upload settings, the
// services over the local vault, and every task the node runs, all ended by
// Close.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/exchange.hpp"
#include "p2p/exchanges.hpp"
#include "p2p/file_route.hpp"
#include "p2p/frame.hpp"
#include "p2p/host.hpp"
#include "p2p/meeting.hpp"
#include "p2p/priority.hpp"
#include "p2p/relay_paths.hpp"
#include "p2p/route_cache.hpp"
#include "p2p/shard_stream.hpp"
#include "p2p/stripes.hpp"
#include "p2p/wallet_routes.hpp"
#include "platform/base/buffer_pool.hpp"
#include "platform/base/task_group.hpp"
#include "storage/vault.hpp"

namespace ekv::peercontact {
class Book;
}

namespace ekv::p2p {

using base::Bytes;
using base::ByteView;

// The vault's failure for a stored shard without verifiable lease attribution;
// callers compare by identity.
inline const base::Sentinel& ErrUnattributedReplica = storage::ErrUnattributed;

// A fixed Tor meeting point.
struct MeshSeed {
  std::string PeerID;
  std::string Hostname;
};

struct NodeConfig {
  std::vector<MeshSeed> Seeds;
  std::shared_ptr<peercontact::Book> Book;
  std::vector<std::string> Listen;
  std::vector<std::string> Announce;
  std::vector<std::string> Bootstrap;
  std::vector<std::string> Relays;
  storage::Deroz* Deroz = nullptr;  // not owned; outlives the node
  Bytes Identity;                   // empty or a 32-byte Ed25519 seed; zeroed by New
  std::string NetworkName;
  std::string GenesisHash;
  bool AllowPrivate = false;
  std::vector<std::string> WriteAllowlist;
  bool BackgroundBootstrap = false;
  bool RelayOnly = false;
  std::string CachePath;
  std::map<std::string, std::string> OperatorSockets;
  bool Participant = false;
  bool LoopbackOnly = false;
  bool LanOnly = false;
};

// One holder of a stored shard.
struct Replica {
  std::string PeerID;
  std::vector<std::string> Addresses;  // each ends in /p2p/<PeerID>; empty is written null
  template <class V>
  void Fields(V& v) {
    v("peer_id", PeerID);
    v("addresses", Addresses);
  }
  friend bool operator==(const Replica&, const Replica&) = default;
};

// How long each stage of one upload took, and where it failed: 0 success,
// 1 open, 2 admission, 3 write, 4 receipt. A stage that ran lasted at least
// 1 ns; one that never ran stays 0.
struct ShardTiming {
  std::chrono::nanoseconds Open{0};
  std::chrono::nanoseconds Admission{0};
  std::chrono::nanoseconds Write{0};
  std::chrono::nanoseconds Receipt{0};
  int64_t FailureStage = 0;
};

// An upload's holder entry, or its failure, with its stage timings either way.
struct TimedPut {
  Result<Replica> Holder;
  ShardTiming Timing;
};

// The holders acknowledged so far; Err says why there are fewer than asked.
struct Replicated {
  std::vector<Replica> Holders;
  Status Err;
};

// Where downloads and Replicate find storage hosts beyond the given holders.
// The peer exchange supplies it; without one no further hosts are known.
class HostFinder {
 public:
  virtual ~HostFinder() = default;
  // The known storage hosts, shuffled, without network traffic.
  virtual std::vector<std::string> KnownStorageProviders() = 0;
  // One exchange round that does not wait, then the storage hosts known.
  virtual Task<Result<std::vector<std::string>>> Discover(Context ctx) = 0;
};

// Admits or refuses one put: (context, uploader peer ID, lease ID, shard hash, size).
using UploadAuthorizer =
    std::function<Task<Status>(Context, std::string, std::string, std::string, uint32_t)>;

// Byte totals of stream payload since the node started (or the last Reset).
class nodeTraffic {
 public:
  nodeTraffic() : bw_(std::make_shared<libp2p::Bandwidth>()) {}
  const std::shared_ptr<libp2p::Bandwidth>& Reporter() const { return bw_; }
  // Received first, then sent.
  std::pair<int64_t, int64_t> Totals() const;
  void Reset();

 private:
  std::pair<int64_t, int64_t> raw() const;
  std::shared_ptr<libp2p::Bandwidth> bw_;
  mutable std::mutex mu_;
  std::pair<int64_t, int64_t> base_{0, 0};
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Builds and starts a node on the calling coroutine's executor; a failure
  // leaves nothing running.
  static Task<Result<std::shared_ptr<Node>>> New(Context ctx, NodeConfig cfg,
                                                 TraversalTimings timings = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Stops the node once and waits for its tasks; later calls return the
  // first result. The vault stays open.
  Task<Status> Close();
  // Dials one peer and runs one authenticated peer exchange with it.
  Task<Status> Connect(Context ctx, std::string address);

  std::string ID() const;
  const std::shared_ptr<libp2p::Host>& Host() const { return h_; }
  size_t Peers() const;
  Task<Result<std::shared_ptr<libp2p::Stream>>> OpenStream(Context ctx, PeerId peer,
                                                           std::vector<std::string> protocols);
  // The same for a peer ID in its text form ("invalid peer" otherwise).
  Task<Result<std::shared_ptr<libp2p::Stream>>> OpenStream(Context ctx, std::string peer,
                                                           std::vector<std::string> protocols);
  std::chrono::seconds ShardTimeout() const;
  std::vector<std::string> Addresses() const;
  std::string Scope() const;
  // Discovery: the own advertisement re-signed when due and a round that
  // does not wait; peers known to keep a vault, without network traffic;
  // a round that does not wait (or, for contacts, waits), then the table.
  Task<Status> Publish(Context ctx);
  std::vector<Candidate> KnownStorageProviders() const;
  Task<Result<std::vector<Candidate>>> Discover(Context ctx);
  Task<Result<std::vector<Candidate>>> DiscoverContacts(Context ctx);
  PeerExchange& Discovery() const { return *discovery_; }
  const std::string& Protocol() const { return protocol_; }
  const std::string& ExchangeProtocol() const { return exchange_protocol_; }
  const std::string& NetworkName() const { return network_name_; }
  const std::string& GenesisHash() const { return genesis_hash_; }
  const HostPlan& Plan() const { return plan_; }
  // What the NAT traversal services found: reachability, mapping, circuits.
  const Traversal& Nat() const { return *traversal_; }
  // The node context: ends at Close or with the context given to New.
  const Context& Ctx() const { return tasks_->Ctx(); }

  // Holders and peer resolution.
  std::pair<std::string, std::vector<std::string>> replica(const PeerId& peer) const;
  Status Remember(const std::vector<Replica>& holders);
  Task<Status> ResolvePeer(Context ctx, std::string peer);

  // Upload admission settings.
  Status SetWriteAllowlist(const std::vector<std::string>& peers);
  void SetUploadAuthorizer(UploadAuthorizer fn);
  bool Allowed(const PeerId& peer) const;
  UploadAuthorizer Authorizer() const;

  // Services over the local vault.
  uint64_t FreeStorageSlots() const;
  uint64_t LocalReservedBytes() const;
  Task<Status> StoreMailChunk(Bytes data, std::string lease);
  Task<Result<Bytes>> ReadMailChunk(std::string hash);
  Task<Status> ReleaseMailChunk(std::string hash, std::string lease);
  Task<storage::Readiness> SampleReservation(storage::Hash256 challenge);

  std::pair<int64_t, int64_t> Traffic() const { return traffic_->Totals(); }

  // Bulk-traffic priority.
  void SetPriority(std::shared_ptr<Priority> p) { priority_.store(std::move(p)); }
  std::shared_ptr<Priority> priority() const { return priority_.load(); }
  EndFunc BeginMessage();
  Task<Status> writeBulk(Context ctx, libp2p::ByteStream& w, ByteView data,
                         ProgressFunc progress = {});
  Task<Status> WriteAttachment(Context ctx, libp2p::ByteStream& w, ByteView data);

  bool connected(const PeerId& peer) const;
  bool closing() const;

  // ---- relay-only mode and the file relay ----
  // Absent outside relay-only mode.
  const std::shared_ptr<relayPaths>& RelayPaths() const { return relay_paths_; }
  // What the route cache keeps of this node's view.
  routeRules cacheRules() const;
  Task<void> renewReservation(relayIdentity relay);
  // The route data lanes take when their context carries none: "tor" (the
  // default), "auto" or "relay".
  Status SetFileRoute(std::string route);
  std::string FileRoute() const;
  // Lets this node serve as hop and as end of relayed file transfers.
  void SetRelayFiles(bool on);
  std::string relayHopID() const { return protocol_ + "/file-hop/1"; }
  std::string relayEndID() const { return protocol_ + "/file-end/1"; }
  Task<Result<std::shared_ptr<shardStream>>> openRoutedFileStream(Context ctx, PeerId peer,
                                                                  std::string route);
  // Succeeds when an end-to-end relay path to the peer opens now.
  Task<Status> ProbeFileRelay(Context ctx, std::string peer);
  struct fileRelay;
  Task<Result<std::shared_ptr<shardStream>>> openFileRelay(Context ctx, PeerId peer, bool probe);

  // ---- the shard client ----
  // The node's own peer exchange finds hosts until another finder is set.
  void SetHostFinder(std::shared_ptr<HostFinder> f);
  class lane;
  // One of a destination's 4 data lanes or its control lane, for at most 128
  // destinations; the release function gives it back on its first call.
  Task<Result<EndFunc>> acquireOutgoing(Context ctx, const PeerId& peer, bool control);
  Task<Result<lane>> openLane(TransferContext ctx, std::string peer, bool control);

  // Uploads read `data` until they return; it must outlive the call.
  Task<TimedPut> PutForLeaseTimed(TransferContext ctx, std::string peer, ByteView data,
                                  std::string lease, ProgressFunc progress = {});
  // The same for a caller that has just hashed the bytes itself: `name` is
  // their SHA-256 in lowercase hexadecimal, not computed a second time.
  Task<TimedPut> PutNamedForLease(TransferContext ctx, std::string peer, ByteView data,
                                  std::string name, std::string lease, ProgressFunc progress);
  Task<Result<Replica>> PutForLeaseProgress(TransferContext ctx, std::string peer, ByteView data,
                                            std::string lease, ProgressFunc progress);
  Task<Result<Replica>> PutForLease(TransferContext ctx, std::string peer, ByteView data,
                                    std::string lease);
  Task<Result<Replica>> Put(TransferContext ctx, std::string peer, ByteView data);
  Task<Replicated> Replicate(Context ctx, ByteView data, int n);

  Task<Result<Bytes>> fetchOneProgress(TransferContext ctx, std::string hash, std::string holder,
                                       ProgressFunc progress, base::BufferPool* buffers = nullptr);
  // A piece fetched from a peer comes in a buffer of `buffers` when given.
  Task<Result<Bytes>> FetchProgress(TransferContext ctx, std::string hash,
                                    std::vector<Replica> holders, ProgressFunc progress,
                                    base::BufferPool* buffers = nullptr);
  Task<Result<Bytes>> Fetch(TransferContext ctx, std::string hash, std::vector<Replica> holders);
  Task<Result<Bytes>> FetchPuzzlePiece(TransferContext ctx, std::string hash, Replica holder,
                                       ProgressFunc progress);
  Task<Status> Probe(Context ctx, std::string peer);
  Task<Result<proof::Proof>> RequestProof(Context ctx, std::string peer, std::string hash,
                                          uint32_t index);
  Task<Result<std::vector<proof::Proof>>> RequestProofs(Context ctx, std::string peer,
                                                        std::string hash,
                                                        std::vector<uint32_t> indices);
  Task<Result<std::vector<proof::Proof>>> remoteProofs(Context ctx, std::string peer,
                                                       std::string hash,
                                                       std::vector<uint32_t> indices);

  // Reads on the route ctx carries, like the other bulk calls.
  Task<Result<Bytes>> ReadReplica(TransferContext ctx, std::string holder, std::string hash);
  // A local write asks `admit`, when given, in place of the installed
  // authorizer: the caller's own admission travels with its write alone.
  Task<Status> StoreRepair(Context ctx, std::string target, std::string lease, Bytes data,
                           UploadAuthorizer admit = {});
  bool HasLeaseReplica(const std::string& hash, const std::string& lease) const;
  using AuthorizeFunc = std::function<Task<Status>(Context)>;
  Task<Status> PurgeAuthorized(Context ctx, std::string lease, std::string hash,
                               AuthorizeFunc authorize);

  // Serves one shard-protocol request on an inbound stream; relayed file
  // streams pass file_data_only. Refused streams are reset at once.
  void handleShardStream(std::shared_ptr<libp2p::Stream> s, bool file_data_only);
  // addr: the remote IP of a direct stream, empty for a relayed one.
  void handleShardStream(std::shared_ptr<shardStream> s, bool file_data_only,
                         std::string addr = {});
  // One of the node's 12 inbound stream places (6 per peer and per remote
  // address), shared by the shard protocol and the peer exchange; none when
  // refused.
  struct admission;
  std::shared_ptr<admission> admitStream(const PeerId& peer, const std::string& addr = {});
  stripeLocks& Stripes() { return stripes_; }

  // ---- Tor mesh: wallet onion routes and the wallet meeting point ----
  // The "127.0.0.1:PORT" the participant's onion service must forward to.
  Result<std::string> ParticipantTarget() const;
  // Records peer's route through the bridge at local and dials it there.
  Task<Status> ConnectOnionBridge(Context ctx, std::string peer, std::string local);
  bool HasWalletOnionConnection(const std::string& peer) const;
  void ForgetOnionBridge(const std::string& peer);
  bool renewWalletBridge(const std::string& peer, SystemTime now);
  const std::shared_ptr<walletRoutes>& WalletRoutes() const { return wallet_routes_; }
  // Runs the meeting point on the own onion host until ctx or the node ends.
  Task<Status> RunWalletContacts(Context ctx, std::string host,
                                 std::shared_ptr<WalletOnionBridges> bridges);
  std::optional<peercontact::Record> ownWalletContact();
  std::optional<peercontact::Record> WalletOnionContact(const std::string& peer);
  Status receiveContacts(const std::string& peer, const std::optional<peercontact::Record>& contact,
                         const std::vector<peercontact::Record>& contacts);
  void refreshWalletRoutes();
  std::vector<peercontact::Record> contactSample(const std::string& requester);
  Task<void> walletContactLoop(Context ctx, std::shared_ptr<WalletOnionBridges> bridges);
  // A hint file naming the own onion host, for other users.
  Result<Bytes> PublicPeerHints();
  walletContactExchange& meetingState() { return *meeting_; }
  bool spawnTask(std::string name, Task<void> task) {
    return tasks_->Spawn(std::move(name), std::move(task));
  }

 private:
  Node() = default;
  Status start(NodeConfig& cfg, asio::any_io_executor ex, const Context& parent);
  void setHandlers();
  static Task<void> bootstrapLoop(std::shared_ptr<Node> self, std::vector<std::string> addrs);
  static Task<void> advertise(std::shared_ptr<Node> self);
  static Task<void> serveShards(std::weak_ptr<Node> weak, std::shared_ptr<libp2p::Stream> s);
  static Task<void> serveExchange(std::weak_ptr<Node> weak, std::shared_ptr<libp2p::Stream> s);

  std::atomic<std::shared_ptr<Priority>> priority_;
  std::shared_ptr<nodeTraffic> traffic_;
  std::shared_ptr<libp2p::Host> h_;
  HostPlan plan_;
  TraversalTimings timings_;
  std::shared_ptr<Traversal> traversal_;
  std::unique_ptr<PeerExchange> discovery_;
  bool relay_only_ = false;  // relay paths present
  bool has_book_ = false;
  std::string cache_path_;
  storage::Deroz* vault_ = nullptr;
  std::string protocol_;
  std::string exchange_protocol_;
  std::string network_name_;
  std::string genesis_hash_;
  bool allow_private_ = false;
  std::vector<MeshSeed> seeds_;
  std::shared_ptr<peercontact::Book> book_;
  std::unique_ptr<base::TaskGroup> tasks_;
  bool participantMode() const;
  class walletContacts;
  std::shared_ptr<WalletContacts> newWalletContacts();
  std::shared_ptr<walletRoutes> wallet_routes_;     // relay-only mode only
  std::unique_ptr<walletContactExchange> meeting_;  // with a contact book

  std::shared_ptr<relayPaths> relay_paths_;
  std::shared_ptr<libp2p::relay::Client> relay_client_;
  static Task<void> maintainReservation(std::shared_ptr<Node> self, relayIdentity relay);
  // The route cache (route_cache.cpp): restored once, saved every minute and at stop.
  static Task<void> restoreRoutes(std::shared_ptr<Node> self);
  std::atomic<std::shared_ptr<fileRelay>> relay_files_;
  std::mutex relay_mu_;             // serialises switching the file relay
  std::string file_route_ = "tor";  // under mu_
  Task<Result<std::shared_ptr<shardStream>>> tryFileRelay(Context ctx, PeerId target, PeerId hop,
                                                          bool probe);
  static Task<void> forwardFile(std::weak_ptr<Node> weak, std::shared_ptr<fileRelay> relay,
                                std::shared_ptr<libp2p::Stream> in);
  static Task<void> acceptRelayedFile(std::weak_ptr<Node> weak, std::shared_ptr<fileRelay> relay,
                                      std::shared_ptr<libp2p::Stream> s);
  Task<void> serveRelayed(std::shared_ptr<libp2p::Stream> s);

  struct payloadSlot;
  std::optional<payloadSlot> takePayloadSlot(const PeerId& peer);
  static Task<void> serveShard(std::shared_ptr<Node> self, std::shared_ptr<shardStream> s,
                               bool file_data_only, std::shared_ptr<admission> admitted);
  Task<bool> serveRequest(std::shared_ptr<shardStream> s, bool file_data_only);
  Task<bool> serveGet(std::shared_ptr<shardStream> s, shardRequest req);
  Task<void> sendPiece(shardStream& s, shardResponse head, ByteView data);
  Task<bool> servePut(std::shared_ptr<shardStream> s, shardRequest req);
  Task<bool> serveProofs(std::shared_ptr<shardStream> s, shardRequest req);

  struct outboundGate;
  struct fetchState;
  Task<Result<Bytes>> localShard(const std::string& hash);
  Task<Result<Bytes>> fetchHedged(TransferContext parent, std::string hash,
                                  std::vector<std::string> queue, std::set<std::string> seen,
                                  ProgressFunc progress, base::BufferPool* buffers);
  static Task<void> runAttempt(std::shared_ptr<Node> self, std::shared_ptr<fetchState> st, int id,
                               TransferContext actx, std::string hash, std::string peer,
                               base::BufferPool* buffers);
  static Task<void> runDiscovery(std::shared_ptr<Node> self, std::shared_ptr<fetchState> st,
                                 Context dctx);
  // Holders a hedge overtook or dropped lately go after the others in later
  // downloads, so that a stalled host costs one hedge delay, not one per piece.
  void noteOvertaken(const std::set<std::string>& peers, const std::string& winner);
  void overtakenLast(std::vector<std::string>& order);
  std::map<std::string, std::chrono::steady_clock::time_point> overtaken_;  // under mu_
  // How long a hedge waits on a silent holder: learnt from the longest
  // silence of recent winners. `lowered` ends when the delay shrinks.
  std::chrono::steady_clock::duration hedgeDelay(Context& lowered);
  std::chrono::steady_clock::duration hedgeDelayLocked(std::chrono::steady_clock::time_point now);
  void noteSilence(std::chrono::steady_clock::duration longest);
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::duration>>
      silences_;  // under mu_
  std::shared_ptr<base::CancelSource> hedge_lowered_ =
      std::make_shared<base::CancelSource>();  // under mu_

  stripeLocks stripes_;
  mutable std::mutex mu_;                                     // never held across a co_await
  std::map<PeerId, std::shared_ptr<outboundGate>> outbound_;  // under mu_
  static std::shared_ptr<HostFinder> exchangeFinder(Node* n);
  std::shared_ptr<HostFinder> finder_;  // under mu_
  std::set<PeerId> allowed_;
  UploadAuthorizer upload_authorizer_;
  bool closing_ = false;
  std::map<PeerId, int> inflight_;  // admitted inbound streams per peer
  std::map<std::string, int> inflight_by_addr_;  // and per remote IP
  size_t admitted_ = 0;             // of the 12 places
  std::map<PeerId, int> payloads_;  // puts and gets in progress per peer
  size_t payload_total_ = 0;
  // Served gets read their pieces into these: a fresh 4 MiB per get costs
  // its page faults again each time. Two wait: the buffers of two gets at once.
  base::BufferPool get_buffers_{kMaxShard, 2};
  bool close_started_ = false;
  std::optional<Status> close_result_;
  base::CancelSource closed_;  // ends once Close has finished
};

}  // namespace ekv::p2p
