// The server side of the shard protocol: one request per inbound stream.
#include <array>
#include <asio/steady_timer.hpp>

#include "p2p/node.hpp"
#include "p2p/reservation.hpp"
#include "platform/base/join.hpp"
#include "platform/base/pool.hpp"
#include "platform/libp2p/core/paced.hpp"

namespace ekv::p2p {

namespace {

constexpr size_t kStreamPlaces = 12;
constexpr int kStreamsPerPeer = 6;
// Identities cost nothing: one address holds at most half the places.
constexpr int kStreamsPerAddress = 6;
// The request must start within the grace and then come at the rate.
constexpr auto kRequestGrace = std::chrono::seconds(5);
constexpr size_t kRequestRate = 1024;
constexpr size_t kPayloadSlots = 8;
constexpr int kPayloadsPerPeer = 4;
constexpr uint8_t kPriorityHigh = libp2p::kReservationPriorityHigh;
constexpr uint8_t kPriorityAlways = libp2p::kReservationPriorityAlways;
constexpr auto kAuthorizeTimeout = std::chrono::seconds(15);
constexpr uint32_t kMaxLeafIndex = 1024;

// A served get's buffer, given back for the next get on every way out of it.
// Taken at full length, the vault's read only shortens it to the piece.
struct keptBuffer {
  base::BufferPool& pool;
  Bytes bytes = pool.Take(pool.size());
  ~keptBuffer() { pool.Give(std::move(bytes)); }
};

// A piece arrives in parts of this size; each goes to the vault while the next
// one arrives.
constexpr size_t kPutPart = 512 << 10;

// Writes the error frame; the stream then ends normally.
Task<bool> answer(shardStream& s, const char* code) {
  shardResponse r;
  r.Error = code;
  (void)co_await writeFrame(s, r);
  co_return true;
}

Task<Status> receivePart(shardStream& s, base::MutableByteView into) {
  auto st = co_await libp2p::ReadFull(s, into);
  co_return st;
}

Task<Status> storePart(storage::PieceWriter& w, ByteView part) {
  auto st = co_await base::RunOn(base::BlockingPool(), [&w, part] { return w.Append(part); });
  co_return st;
}

// Exactly `size` bytes from s into w. Two part buffers take turns, so the
// piece is never held whole.
Task<Status> receivePiece(shardStream& s, storage::PieceWriter& w, size_t size) {
  const size_t part = std::min(kPutPart, size);
  std::array<Bytes, 2> bufs{Bytes(part), Bytes(size > part ? part : 0)};
  size_t received = part;
  size_t held = part;  // bytes of bufs[cur] not yet stored
  int cur = 0;
  auto first = onStreamStrand(s, receivePart(s, bufs[0]));
  EKV_CO_CHECK(co_await std::move(first));
  while (received < size) {
    const size_t n = std::min(part, size - received);
    auto next = base::MutableByteView(bufs[1 - cur]).first(n);
    auto receive = onStreamStrand(s, receivePart(s, next));
    auto both = base::AllOf(std::move(receive), storePart(w, ByteView(bufs[cur]).first(held)));
    auto [got, stored] = co_await std::move(both);
    EKV_CO_CHECK(got);
    EKV_CO_CHECK(stored);
    received += n;
    held = n;
    cur = 1 - cur;
  }
  EKV_CO_CHECK(co_await storePart(w, ByteView(bufs[cur]).first(held)));
  co_return base::Ok();
}

}  // namespace

struct Node::admission {
  Node* node;
  PeerId peer;
  std::string addr;
  ~admission() {
    std::lock_guard lock(node->mu_);
    --node->admitted_;
    if (--node->inflight_[peer] <= 0) node->inflight_.erase(peer);
    if (!addr.empty() && --node->inflight_by_addr_[addr] <= 0) node->inflight_by_addr_.erase(addr);
  }
};

struct Node::payloadSlot {
  Node* node;
  PeerId peer;
  payloadSlot(Node* n, PeerId p) : node(n), peer(std::move(p)) {}
  payloadSlot(payloadSlot&& o) noexcept : node(std::exchange(o.node, nullptr)), peer(o.peer) {}
  payloadSlot(const payloadSlot&) = delete;
  ~payloadSlot() {
    if (!node) return;
    std::lock_guard lock(node->mu_);
    --node->payload_total_;
    if (--node->payloads_[peer] <= 0) node->payloads_.erase(peer);
  }
};

std::shared_ptr<Node::admission> Node::admitStream(const PeerId& peer, const std::string& addr) {
  std::lock_guard lock(mu_);
  if (closing_) return nullptr;
  auto it = inflight_.find(peer);
  if (it != inflight_.end() && it->second >= kStreamsPerPeer) return nullptr;
  auto at = addr.empty() ? inflight_by_addr_.end() : inflight_by_addr_.find(addr);
  if (at != inflight_by_addr_.end() && at->second >= kStreamsPerAddress) return nullptr;
  if (admitted_ >= kStreamPlaces) return nullptr;
  ++admitted_;
  ++inflight_[peer];
  if (!addr.empty()) ++inflight_by_addr_[addr];
  return std::shared_ptr<admission>(new admission{this, peer, addr});
}

std::optional<Node::payloadSlot> Node::takePayloadSlot(const PeerId& peer) {
  std::lock_guard lock(mu_);
  auto it = payloads_.find(peer);
  if (payload_total_ >= kPayloadSlots || (it != payloads_.end() && it->second >= kPayloadsPerPeer))
    return std::nullopt;
  ++payload_total_;
  ++payloads_[peer];
  return std::optional<payloadSlot>(std::in_place, this, peer);
}

void Node::handleShardStream(std::shared_ptr<libp2p::Stream> s, bool file_data_only) {
  std::string addr = libp2p::RemoteIp(*s->Conn());
  handleShardStream(std::shared_ptr<shardStream>(std::make_shared<directShardStream>(std::move(s))),
                    file_data_only, std::move(addr));
}

void Node::handleShardStream(std::shared_ptr<shardStream> s, bool file_data_only,
                             std::string addr) {
  auto admitted = admitStream(s->RemotePeer(), addr);
  if (!admitted) {
    s->Reset();
    return;
  }
  // The node's task group counts the request, so Close waits for it.
  auto self = shared_from_this();
  auto stream = s;
  if (!tasks_->Spawn("shard stream", serveShard(self, std::move(s), file_data_only, admitted)))
    stream->Reset();
}

Task<void> Node::serveShard(std::shared_ptr<Node> self, std::shared_ptr<shardStream> s,
                            bool file_data_only, std::shared_ptr<admission> admitted) {
  bool close = co_await self->serveRequest(s, file_data_only);
  if (close)
    (void)co_await s->Close();
  else
    s->Reset();
  admitted.reset();
}

// True: the stream ends normally after the replies; false: it is reset.
Task<bool> Node::serveRequest(std::shared_ptr<shardStream> s, bool file_data_only) {
  const auto end = std::chrono::steady_clock::now() + ShardTimeout();
  s->SetDeadline(end);
  libp2p::Pace pace;
  pace.grace = kRequestGrace;
  pace.rate = kRequestRate;
  pace.end = end;
  Result<Bytes> body = base::Fail(libp2p::ErrReset);
  {
    libp2p::PacedReader paced(
        *s, [&s](base::SteadyTime t) { s->SetDeadline(t); }, pace);
    body = co_await readFrameBody(paced);
  }
  if (!body) co_return false;
  s->SetDeadline(end);
  shardRequest req;
  if (!decodeFrame(*body, req)) co_return false;

  if (req.Version != 2) co_return co_await answer(*s, "unsupported_version");
  if (file_data_only && req.Op != "put" && req.Op != "get")
    co_return co_await answer(*s, "file_data_only");
  if (!req.LeaseID.empty() && req.Op != "put") co_return co_await answer(*s, "invalid_request");
  if (req.Op == "probe") {
    if (!req.Hash.empty() || req.Size != 0 || req.Index != 0)
      co_return co_await answer(*s, "invalid_request");
    shardResponse r;
    r.OK = true;
    r.Storage = vault_ != nullptr;
    (void)co_await writeFrame(*s, r);
    co_return true;
  }
  if (!vault_) co_return co_await answer(*s, "not_storage_host");
  if (!validHash(req.Hash)) co_return co_await answer(*s, "invalid_hash");
  if (req.Op == "put" || req.Op == "get") {
    auto slot = takePayloadSlot(s->RemotePeer());
    if (!slot) co_return co_await answer(*s, "busy");
    if (req.Op == "get") {
      bool r = co_await serveGet(s, std::move(req));
      co_return r;
    }
    bool r = co_await servePut(s, std::move(req));
    co_return r;
  }
  if (req.Op == "proof" || req.Op == "proofs") {
    bool r = co_await serveProofs(s, std::move(req));
    co_return r;
  }
  co_return co_await answer(*s, "unknown_operation");
}

Task<bool> Node::serveGet(std::shared_ptr<shardStream> s, shardRequest req) {
  if (req.Size != 0 || req.Index != 0) co_return co_await answer(*s, "invalid_request");
  reservation mem(*s, kMaxShard, kPriorityHigh);
  if (!mem) co_return co_await answer(*s, "busy");
  auto* v = vault_;
  keptBuffer data{get_buffers_};
  auto got =
      co_await base::RunOn(base::BlockingPool(), [&] { return v->GetInto(req.Hash, data.bytes); });
  if (!got) co_return co_await answer(*s, "shard_unavailable");
  // The vault checked the bytes against their name as it read them.
  if (data.bytes.empty() || data.bytes.size() > kMaxShard)
    co_return co_await answer(*s, "corrupt_shard");
  shardResponse r;
  r.OK = true;
  r.Hash = req.Hash;
  r.Size = static_cast<uint32_t>(data.bytes.size());
  auto send = sendPiece(*s, std::move(r), data.bytes);
  co_await onStreamStrand(*s, std::move(send));
  co_return true;
}

Task<void> Node::sendPiece(shardStream& s, shardResponse head, ByteView data) {
  auto wrote = co_await writeFrame(s, head);
  if (!wrote) co_return;
  // Piece bytes yield to reward and payment traffic and stop with the node.
  (void)co_await writeBulk(Ctx(), s, data);
}

Task<bool> Node::servePut(std::shared_ptr<shardStream> s, shardRequest req) {
  if (req.Size == 0 || req.Size > kMaxShard || req.Index != 0)
    co_return co_await answer(*s, "invalid_size");
  const PeerId peer = s->RemotePeer();
  bool allowed = false;
  UploadAuthorizer authorize;
  {
    std::lock_guard lock(mu_);
    allowed = allowed_.contains(peer);
    authorize = upload_authorizer_;
  }
  // Admission runs before the stripe lock: the authorizer may wait up to 15 s
  // on the validators, and a stripe held meanwhile would stall every put of it.
  const size_t stripe_index = shardStripe(req.Hash);
  const uint64_t generation = stripes_.Generation(stripe_index);
  if (authorize) {
    if (!validHash(req.LeaseID)) co_return co_await answer(*s, "storage_lease_required");
    Context actx = Ctx().WithTimeout(kAuthorizeTimeout);
    auto ok = co_await authorize(actx, peer.ToString(), req.LeaseID, req.Hash, req.Size);
    if (!ok) co_return co_await answer(*s, "storage_lease_not_authorized");
  } else if (!allowed || !req.LeaseID.empty()) {
    co_return co_await answer(*s, "upload_not_authorized");
  }

  Context sctx = Ctx().WithTimeout(ShardTimeout());
  auto stripe = co_await stripes_.Lock(stripe_index, sctx);
  if (!stripe) co_return false;
  // A purge of the stripe slipped in after the check, perhaps of a lease just
  // revoked: the answer may be stale, so ask again, this time under the lock.
  if (authorize && stripe->Generation() != generation) {
    Context actx = Ctx().WithTimeout(kAuthorizeTimeout);
    auto ok = co_await authorize(actx, peer.ToString(), req.LeaseID, req.Hash, req.Size);
    if (!ok) co_return co_await answer(*s, "storage_lease_not_authorized");
  }
  reservation mem(*s, req.Size, kPriorityHigh);
  if (!mem) co_return co_await answer(*s, "busy");
  auto* v = vault_;
  const std::string lease = authorize ? req.LeaseID : std::string();
  // The vault hashes the piece as it writes it and refuses it at the end
  // unless it is the one named; a full or failed vault says so only then.
  auto writer = co_await base::RunOn(base::BlockingPool(),
                                     [&] { return v->BeginPut(req.Hash, req.Size, lease); });
  if (!writer) co_return co_await answer(*s, "storage_write_failed");
  shardResponse ready;
  ready.OK = true;
  auto wrote = co_await writeFrame(*s, ready);
  Status got = wrote;
  if (wrote) got = co_await receivePiece(*s, **writer, req.Size);
  if (!got) {
    // An unfinished piece gives its slot back under the vault's lock.
    co_await base::RunOn(base::BlockingPool(), [&] { writer->reset(); });
    co_return !wrote;
  }
  auto stored = co_await base::RunOn(base::BlockingPool(), [&] { return (*writer)->Commit(); });
  co_await base::RunOn(base::BlockingPool(), [&] { writer->reset(); });
  if (!stored) {
    co_return co_await answer(
        *s, stored.error().Is(storage::ErrHashMismatch) ? "hash_mismatch" : "storage_write_failed");
  }
  shardResponse receipt;
  receipt.OK = true;
  receipt.Hash = *stored;
  receipt.Size = req.Size;
  (void)co_await writeFrame(*s, receipt);
  co_return true;
}

Task<bool> Node::serveProofs(std::shared_ptr<shardStream> s, shardRequest req) {
  std::vector<uint32_t> indices{req.Index};
  if (req.Op == "proofs") {
    if (req.Index != 0 || req.Size < 1 || req.Size > proof::kMaxChallenges)
      co_return co_await answer(*s, "invalid_request");
    auto body = co_await readFrameBody(*s);
    if (!body || !decodeFrame(*body, indices) || indices.size() != req.Size)
      co_return co_await answer(*s, "invalid_request");
  } else if (req.Size != 0) {
    co_return co_await answer(*s, "invalid_request");
  }
  for (uint32_t i : indices)
    if (i >= kMaxLeafIndex) co_return co_await answer(*s, "invalid_index");
  reservation mem(*s, kMaxShard, kPriorityAlways);
  if (!mem) co_return co_await answer(*s, "busy");
  auto* v = vault_;
  auto data = co_await base::RunOn(base::BlockingPool(), [&] { return v->Get(req.Hash); });
  if (!data) co_return co_await answer(*s, "shard_unavailable");
  auto proofs =
      co_await base::RunOn(base::CpuPool(), [&] { return proof::BuildBatch(*data, indices); });
  if (!proofs) co_return co_await answer(*s, "invalid_index");
  for (auto& p : *proofs) {
    shardResponse r;
    r.OK = true;
    r.Hash = req.Hash;
    r.Proof = std::move(p);
    auto st = co_await writeFrame(*s, r);
    if (!st) break;
  }
  co_return true;
}

}  // namespace ekv::p2p
