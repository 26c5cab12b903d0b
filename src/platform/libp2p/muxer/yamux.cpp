#include "platform/libp2p/muxer/yamux.hpp"

#include <cstring>

#include "platform/base/on_strand.hpp"
#include "platform/base/pool.hpp"

namespace ekv::libp2p {
namespace {

constexpr uint32_t kGoAwayNormal = 0;
constexpr uint32_t kGoAwayProtocolError = 1;
constexpr uint32_t kGoAwayInternal = 2;
// Frames are read through this much buffer (released while idle); larger
// bodies go straight into their destination.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kDirectRead = 4096;
constexpr size_t kSmallWrite = 16 * 1024;
// Room past the write queue that only small writes may use, so that they do
// not wait behind bulk transfers; it is bounded all the same, or a peer that
// sends requests and reads no answers grows the queue without end.
constexpr size_t kSmallWriteRoom = 256 * 1024;
// The socket is written in pieces this large, each within the stall timeout.
constexpr size_t kWritePiece = 256 * 1024;
constexpr size_t kMaxReplyBacklog = 64 * 1024;
// A stream's first window always fits a scope that has room; growth, which
// only speeds a stream up, yields to other reservations first.
constexpr uint8_t kWindowPriority = 255;
constexpr uint8_t kGrowthPriority = 128;
// Past this, a batch's buffer takes room for the whole write queue at once:
// growing by doubling frees a block of every size on the way, and the I/O
// threads' arenas keep those resident long after, where blocks of one size
// are reused by the next bulk batch.
constexpr size_t kSmallBatch = 64 * 1024;
// Batches between the sealer and the socket: several are sealed at once on
// the pool while one is written (the write queue bounds their bytes).
constexpr size_t kBatchesInFlight = 4;
// Smaller batches and reads are sealed or opened where they are, since
// handing them to the pool costs more than the cipher.
constexpr size_t kCryptoInline = 16 * 1024;
constexpr size_t kNoiseReadBlock = 1 << 20;
// Frames opened by one pool job.
constexpr size_t kFramesPerOpen = 8;
constexpr size_t kNoiseReadAhead = 2 << 20;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void EncodeYamuxHeader(const YamuxHeader& h, uint8_t out[kYamuxHeaderLen]) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  putBe32(out + 4, h.stream_id);
  putBe32(out + 8, h.length);
}

Result<YamuxHeader> DecodeYamuxHeader(ByteView in) {
  if (in.size() < kYamuxHeaderLen) return base::Fail(ErrYamuxProtocol.With("short header"));
  YamuxHeader h;
  h.version = in[0];
  if (h.version != 0) return base::Fail(ErrYamuxProtocol.With("unsupported version"));
  if (in[1] > 3) return base::Fail(ErrYamuxProtocol.With("unknown frame type"));
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.stream_id = be32(in.data() + 4);
  h.length = be32(in.data() + 8);
  return h;
}

// ---- stream ----

YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id)
    : session_(std::move(session)),
      id_(id),
      recv_window_(session_->cfg_.initial_window),
      recv_target_(session_->cfg_.initial_window),
      last_update_(std::chrono::steady_clock::now()),
      send_window_(session_->cfg_.initial_window) {}

YamuxStream::~YamuxStream() {
  // Dropped without closing its side: the remote must not wait for more.
  bool abandoned = !reset_ && !local_fin_;
  std::vector<Bytes> held;
  size_t held_bytes = 0;
  for (const Bytes& b : held_) held_bytes += b.size();
  if (abandoned && send_window_ >= held_bytes) held = std::move(held_);
  asio::post(session_->strand_, [session = session_, id = id_, abandoned, held = std::move(held),
                                 window = send_window_] {
    if (abandoned && !session->closed_) {
      uint32_t left = window;
      session->queueHeld(id, held, left);
      session->queueFrame(YamuxType::kWindowUpdate, kRst, id, 0);
    }
    session->removeStream(id);
  });
}

Task<bool> YamuxStream::cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::strand<asio::any_io_executor> YamuxStream::Strand() const { return session_->strand_; }

Task<Result<size_t>> YamuxStream::ReadSome(MutableByteView buf) {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await readOnStrand(buf);
  co_return co_await base::OnStrand(Strand(), readOnStrand(buf));
}

Task<Status> YamuxStream::Write(ByteView data) {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await writeOnStrand(data);
  co_return co_await base::OnStrand(Strand(), writeOnStrand(data));
}

Task<Result<std::vector<RecvChunk>>> YamuxStream::TakeChunks(size_t max) {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await takeOnStrand(max);
  co_return co_await base::OnStrand(Strand(), takeOnStrand(max));
}

Task<Status> YamuxStream::WriteChunks(const std::vector<RecvChunk>& chunks) {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await writeChunksOnStrand(chunks);
  co_return co_await base::OnStrand(Strand(), writeChunksOnStrand(chunks));
}

Task<Status> YamuxStream::WriteWithNext(Bytes data) {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await holdOnStrand(std::move(data));
  co_return co_await base::OnStrand(Strand(), holdOnStrand(std::move(data)));
}

Task<Status> YamuxStream::SendHeld() {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await sendHeldOnStrand(false);
  co_return co_await base::OnStrand(Strand(), sendHeldOnStrand(false));
}

Task<Status> YamuxStream::SendHeldIfNothingToRead() {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await sendHeldOnStrand(true);
  co_return co_await base::OnStrand(Strand(), sendHeldOnStrand(true));
}

Task<Status> YamuxStream::holdOnStrand(Bytes data) {
  if (reset_) co_return base::Fail(ErrReset);
  if (local_fin_) co_return base::Fail(ErrClosed);
  if (session_->closed_) co_return base::Fail(session_->close_reason_.value_or(ErrConnClosed()));
  if (!data.empty()) held_.push_back(std::move(data));
  co_return base::Ok();
}

Task<Status> YamuxStream::sendHeldOnStrand(bool if_nothing_to_read) {
  if ((recv_bytes_ > 0 && if_nothing_to_read) || reset_ || local_fin_) co_return base::Ok();
  co_return co_await sendHeld();
}

Task<Status> YamuxStream::sendHeld() {
  session_->sendSyns(id_);
  std::vector<Bytes> held = std::move(held_);
  held_.clear();
  for (const Bytes& b : held) EKV_CO_CHECK(co_await writeData(b));
  co_return base::Ok();
}

bool YamuxStream::opening() const { return session_->pending_syns_.contains(id_); }

Task<Status> YamuxStream::CloseWrite() {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await closeWriteOnStrand();
  co_return co_await base::OnStrand(Strand(), closeWriteOnStrand());
}

Task<Status> YamuxStream::Close() {
  auto self = shared_from_this();
  if (co_await onStrand(Strand())) co_return co_await closeOnStrand();
  co_return co_await base::OnStrand(Strand(), closeOnStrand());
}

Task<Status> YamuxStream::closeOnStrand() {
  read_closed_ = true;
  recv_.clear();
  recv_bytes_ = 0;
  recv_head_ = 0;
  auto st = co_await closeWriteOnStrand();
  session_->maybeRemove(*this);
  if (!st && st.error().Is(ErrClosed)) co_return base::Ok();  // closing twice is fine
  co_return st;
}

void YamuxStream::Reset() {
  asio::dispatch(Strand(), [self = shared_from_this()] { self->resetOnStrand(true); });
}

void YamuxStream::SetReadDeadline(SteadyTime t) {
  asio::dispatch(Strand(), [self = shared_from_this(), t] {
    self->read_deadline_ = t;
    self->readers_.NotifyAll();
  });
}

void YamuxStream::SetWriteDeadline(SteadyTime t) {
  asio::dispatch(Strand(), [self = shared_from_this(), t] {
    self->write_deadline_ = t;
    self->writers_.NotifyAll();
  });
}

Task<Result<size_t>> YamuxStream::readOnStrand(MutableByteView buf) {
  while (true) {
    if (reset_) co_return base::Fail(ErrReset);
    if (read_closed_) co_return base::Fail(ErrClosed);
    if (recv_bytes_ > 0) {
      size_t n = 0;
      while (n < buf.size() && !recv_.empty()) {
        RecvChunk& front = recv_.front();
        size_t take = std::min(buf.size() - n, front.size() - recv_head_);
        std::memcpy(buf.data() + n, front.data() + recv_head_, take);
        n += take;
        recv_head_ += take;
        if (recv_head_ == front.size()) {
          recv_.pop_front();
          recv_head_ = 0;
        }
      }
      consumed(n);
      co_return n;
    }
    if (remote_fin_) co_return base::Fail(ErrEOF);
    if (session_->closed_) co_return base::Fail(session_->close_reason_.value_or(ErrConnClosed()));
    if (opening() || !held_.empty()) {
      // The peer may be waiting for these before it sends what this read wants.
      if (auto st = co_await sendHeld(); !st) co_return base::Fail(st.error());
      continue;
    }
    if (std::chrono::steady_clock::now() >= read_deadline_) co_return base::Fail(ErrTimeout);
    co_await readers_.Wait(read_deadline_);
    // A caller's context that ended (WithDeadline) cancels the wait.
    if (co_await cancelled()) co_return base::Fail(ErrCanceled);
  }
}

Task<Result<std::vector<RecvChunk>>> YamuxStream::takeOnStrand(size_t max) {
  if (reset_) co_return base::Fail(ErrReset);
  if (read_closed_) co_return base::Fail(ErrClosed);
  // A taker waits elsewhere when nothing is here, so what is held goes now.
  if (recv_bytes_ == 0 && (opening() || !held_.empty())) {
    if (auto st = co_await sendHeld(); !st) co_return base::Fail(st.error());
  }
  std::vector<RecvChunk> out;
  size_t n = 0;
  while (n < max && !recv_.empty()) {
    RecvChunk& front = recv_.front();
    const size_t take = std::min(max - n, front.size() - recv_head_);
    out.push_back({front.hold, front.off + recv_head_, take});
    n += take;
    recv_head_ += take;
    if (recv_head_ == front.size()) {
      recv_.pop_front();
      recv_head_ = 0;
    }
  }
  recv_bytes_ -= n;
  co_return out;
}

void YamuxStream::GiveBack(size_t bytes) {
  asio::dispatch(Strand(), [self = shared_from_this(), bytes] {
    self->unacked_ += static_cast<uint32_t>(bytes);
    self->sendWindowUpdate();
  });
}

void YamuxStream::consumed(size_t n) {
  recv_bytes_ -= n;
  unacked_ += static_cast<uint32_t>(n);
  sendWindowUpdate();
}

void YamuxStream::sendWindowUpdate() {
  if (unacked_ < recv_target_ / 2 || reset_ || remote_fin_) return;
  auto now = std::chrono::steady_clock::now();
  uint32_t grow = 0;
  // The window was used up within a few round trips: the link can carry
  // more than the window allows, so double it (up to the limit).
  if (session_->rtt_ && now - last_update_ < 4 * *session_->rtt_ &&
      recv_target_ < session_->cfg_.max_window) {
    uint32_t next = std::min<uint64_t>(uint64_t{recv_target_} * 2, session_->cfg_.max_window);
    if (session_->reserve(id_, next - recv_target_, kGrowthPriority)) {
      grow = next - recv_target_;
      recv_target_ = next;
    }
  }
  last_update_ = now;
  uint32_t delta = unacked_ + grow;
  unacked_ = 0;
  recv_window_ += delta;
  session_->queueFrame(YamuxType::kWindowUpdate, 0, id_, delta);
}

Task<Status> YamuxStream::writeOnStrand(ByteView data) {
  if (opening() || !held_.empty()) EKV_CO_CHECK(co_await sendHeld());
  co_return co_await writeData(data);
}

Task<Status> YamuxStream::writeData(ByteView data) {
  auto& s = *session_;
  // Small writes (negotiation, pings, requests) never wait behind bulk
  // transfers for queue space; only the stream's window holds them back.
  const size_t limit = s.cfg_.write_queue + (data.size() <= kSmallWrite ? kSmallWriteRoom : 0);
  auto queue_full = [&] { return s.out_.Size() + s.batched_ >= limit; };
  while (!data.empty()) {
    if (reset_) co_return base::Fail(ErrReset);
    if (local_fin_) co_return base::Fail(ErrClosed);
    if (s.closed_) co_return base::Fail(s.close_reason_.value_or(ErrConnClosed()));
    if (send_window_ == 0 || queue_full()) {
      if (std::chrono::steady_clock::now() >= write_deadline_) co_return base::Fail(ErrTimeout);
      if (send_window_ == 0)
        co_await writers_.Wait(write_deadline_);
      else
        co_await s.out_drained_.Wait(write_deadline_);
      if (co_await cancelled()) co_return base::Fail(ErrCanceled);
      continue;
    }
    while (!data.empty() && send_window_ > 0 && !queue_full()) {
      size_t n = std::min({data.size(), size_t{send_window_}, s.cfg_.max_frame});
      uint16_t flags = 0;
      if (!syn_sent_) {
        flags |= kSyn;
        syn_sent_ = true;
      }
      s.queueFrame(YamuxType::kData, flags, id_, static_cast<uint32_t>(n), data.first(n));
      send_window_ -= static_cast<uint32_t>(n);
      data = data.subspan(n);
    }
  }
  co_return base::Ok();
}

Task<Status> YamuxStream::writeChunksOnStrand(const std::vector<RecvChunk>& chunks) {
  for (const RecvChunk& c : chunks) {
    if (auto st = co_await writeOnStrand(ByteView(c.data(), c.size())); !st) co_return st;
  }
  co_return base::Ok();
}

Task<Status> YamuxStream::closeWriteOnStrand() {
  if (reset_) co_return base::Fail(ErrReset);
  if (local_fin_) co_return base::Fail(ErrClosed);
  if (session_->closed_) co_return base::Fail(ErrConnClosed);
  if (opening() || !held_.empty()) EKV_CO_CHECK(co_await sendHeld());
  local_fin_ = true;
  uint16_t flags = kFin;
  if (!syn_sent_) flags |= kSyn, syn_sent_ = true;
  session_->queueFrame(YamuxType::kWindowUpdate, flags, id_, 0);
  session_->maybeRemove(*this);
  co_return base::Ok();
}

void YamuxStream::resetOnStrand(bool send) {
  if (reset_) return;
  bool finished = local_fin_ && remote_fin_;
  reset_ = true;
  recv_.clear();
  recv_bytes_ = 0;
  if (send && !finished && !session_->closed_) {
    session_->queueHeld(id_, held_, send_window_);
    held_.clear();
    uint16_t flags = kRst;
    if (!syn_sent_) flags |= kSyn, syn_sent_ = true;
    session_->queueFrame(YamuxType::kWindowUpdate, flags, id_, 0);
  }
  readers_.NotifyAll();
  writers_.NotifyAll();
  // Writers waiting for queue room end now and drop what they hold.
  session_->out_drained_.NotifyAll();
  session_->removeStream(id_);
}

// ---- session ----

std::shared_ptr<YamuxSession> YamuxSession::New(asio::strand<asio::any_io_executor> strand,
                                                std::shared_ptr<ByteStream> conn, bool client,
                                                YamuxConfig cfg) {
  return std::shared_ptr<YamuxSession>(new YamuxSession(strand, std::move(conn), client, cfg));
}

YamuxSession::YamuxSession(asio::strand<asio::any_io_executor> strand,
                           std::shared_ptr<ByteStream> conn, bool client, YamuxConfig cfg)
    : strand_(strand),
      io_strand_(asio::make_strand(strand.get_inner_executor())),
      conn_(std::move(conn)),
      noise_(std::dynamic_pointer_cast<NoiseStream>(conn_)),
      client_(client),
      cfg_(cfg),
      next_id_(client ? 1 : 2),
      out_(noise_ != nullptr),
      spare_(noise_ != nullptr),
      // What out_ holds at most: the queue bound with the small writes' room,
      // the replies past it, and the frame that crosses it.
      bulk_batch_(cfg.write_queue + kSmallWriteRoom + kMaxReplyBacklog +
                  2 * (kYamuxHeaderLen + cfg.max_frame)),
      stall_timer_(io_strand_) {}

void YamuxSession::Start(InboundHandler on_stream, CloseHandler on_close, Spawner spawn) {
  on_stream_ = std::move(on_stream);
  on_close_ = std::move(on_close);
  if (!spawn) {
    spawn = [strand = strand_](std::string, Task<void> task) {
      asio::co_spawn(strand, std::move(task), asio::detached);
      return true;
    };
  }
  auto self = shared_from_this();
  bool started = spawn("yamux read", holding(self, readLoop())) &&
                 (!noise_ || spawn("noise read", holding(self, noiseReadLoop()))) &&
                 spawn("yamux seal", holding(self, sealLoop())) &&
                 spawn("yamux write", holding(self, writeLoop())) &&
                 spawn("yamux ping", holding(self, keepAlive()));
  if (!started) {
    asio::dispatch(strand_, [self] {
      self->fail(ErrConnClosed(), kGoAwayNormal);
      self->abortConn();
    });
  }
}

Task<void> YamuxSession::holding([[maybe_unused]] std::shared_ptr<YamuxSession> self,
                                 Task<void> task) {
  co_await std::move(task);
}

// One ping up front gives the round trip that window growth needs; later
// ones find a peer that vanished without closing the connection.
Task<void> YamuxSession::keepAlive() {
  if (cfg_.keep_alive <= std::chrono::milliseconds::zero()) {
    co_await Ping(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    co_return;
  }
  while (!closed_) {
    auto rtt = co_await Ping(std::chrono::steady_clock::now() + cfg_.keep_alive_timeout);
    if (closed_) co_return;
    if (!rtt) {
      fail(ErrTimeout.With("keep-alive ping unanswered"), kGoAwayNormal);
      abortConn();
      co_return;
    }
    auto next = std::chrono::steady_clock::now() + cfg_.keep_alive;
    // Wakes early on every answered ping and at close; only time counts.
    while (!closed_ && std::chrono::steady_clock::now() < next) co_await ping_waiters_.Wait(next);
  }
}

Task<Result<std::shared_ptr<YamuxStream>>> YamuxSession::OpenStream() {
  auto self = shared_from_this();
  if (co_await onStrand(strand_)) co_return co_await openOnStrand();
  co_return co_await base::OnStrand(strand_, openOnStrand());
}

Task<Result<std::shared_ptr<YamuxStream>>> YamuxSession::openOnStrand() {
  if (closed_) co_return base::Fail(close_reason_.value_or(ErrConnClosed()));
  if (remote_goaway_) co_return base::Fail(ErrGoAway);
  if (streams_.size() >= cfg_.max_streams) co_return base::Fail(ErrTooManyStreams);
  if (next_id_ > 0xfffffffd) co_return base::Fail(ErrTooManyStreams.With("IDs exhausted"));
  uint32_t id = next_id_;
  if (reserve_) {
    auto r = reserve_(cfg_.initial_window, kWindowPriority);
    if (!r) co_return base::Fail(base::Error::Wrap("open stream", r.error()));
    reserved_[id] = cfg_.initial_window;
  }
  next_id_ += 2;
  auto st = std::make_shared<YamuxStream>(shared_from_this(), id);
  streams_[id] = st;
  num_streams_ = streams_.size();
  st->syn_sent_ = true;
  pending_syns_.insert(id);
  co_return st;
}

void YamuxSession::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->queueFrame(YamuxType::kGoAway, 0, 0, kGoAwayNormal);
    self->fail(ErrConnClosed(), kGoAwayNormal);
  });
}

Task<Result<std::chrono::nanoseconds>> YamuxSession::Ping(SteadyTime deadline) {
  auto self = shared_from_this();
  if (co_await onStrand(strand_)) co_return co_await pingOnStrand(deadline);
  co_return co_await base::OnStrand(strand_, pingOnStrand(deadline));
}

Task<Result<std::chrono::nanoseconds>> YamuxSession::pingOnStrand(SteadyTime deadline) {
  if (closed_) co_return base::Fail(ErrConnClosed);
  uint32_t id = ++ping_id_;
  pings_[id] = {std::chrono::steady_clock::now(), std::nullopt};
  queueFrame(YamuxType::kPing, kSyn, 0, id);
  while (true) {
    auto it = pings_.find(id);
    if (it == pings_.end()) co_return base::Fail(ErrConnClosed);
    if (it->second.second) {
      auto rtt = *it->second.second;
      pings_.erase(it);
      co_return rtt;
    }
    if (closed_ || std::chrono::steady_clock::now() >= deadline) {
      pings_.erase(it);
      co_return base::Fail(closed_ ? ErrConnClosed() : ErrTimeout());
    }
    co_await ping_waiters_.Wait(deadline);
  }
}

void YamuxSession::queueFrame(YamuxType type, uint16_t flags, uint32_t id, uint32_t length,
                              ByteView payload) {
  if (closed_ && type != YamuxType::kGoAway) return;
  uint8_t h[kYamuxHeaderLen];
  EncodeYamuxHeader({0, type, flags, id, length}, h);
  // With room for a length prefix and a tag as well.
  size_t need = out_.Size() + kYamuxHeaderLen + payload.size() + 64;
  if (need > kSmallBatch && need > out_.Capacity() && need < bulk_batch_) out_.Reserve(bulk_batch_);
  out_.Append(ByteView(h, kYamuxHeaderLen));
  out_.Append(payload);
  queued_.store(out_.Size() + inflight_, std::memory_order_relaxed);
  out_ready_.NotifyAll();
}

void YamuxSession::queueHeld(uint32_t id, const std::vector<Bytes>& held, uint32_t& window) {
  sendSyns(id);
  for (const Bytes& b : held) {
    for (ByteView rest(b); !rest.empty() && window > 0;) {
      size_t n = std::min({rest.size(), size_t{window}, cfg_.max_frame});
      queueFrame(YamuxType::kData, 0, id, static_cast<uint32_t>(n), rest.first(n));
      window -= static_cast<uint32_t>(n);
      rest = rest.subspan(n);
    }
  }
}

void YamuxSession::queueReply(YamuxType type, uint16_t flags, uint32_t id, uint32_t length) {
  size_t before = out_.Size();
  queueFrame(type, flags, id, length);
  replies_ += out_.Size() - before;
}

Task<void> YamuxSession::sealLoop() {
  auto self = shared_from_this();
  while (!writer_done_) {
    if (out_.Empty()) {
      if (closed_) break;
      if (batches_.empty()) {
        out_.Release();
        spare_.Release();
      }
      co_await out_ready_.Wait(kNoDeadline);
      continue;
    }
    if (batches_.size() >= kBatchesInFlight) {
      co_await batch_changed_.Wait(kNoDeadline);
      continue;
    }
    auto b = std::make_shared<Batch>(noise_ != nullptr);
    b->frames.Swap(out_);
    out_.Swap(spare_);
    b->replies = replies_;
    batched_replies_ += replies_;
    replies_ = 0;
    inflight_ += b->frames.Size();
    batched_ += b->frames.Size();
    if (noise_) {
      auto first = noise_->ReserveSend(b->frames);
      if (!first) {
        // Only a worn-out nonce gets here; the session cannot go on.
        fail(first.error(), kGoAwayInternal);
        break;
      }
      if (b->frames.Size() <= kCryptoInline) {
        b->sealed = noise_->Seal(b->frames, *first);
        b->ready = true;
      } else {
        ++jobs_;
        // The job hands its references on to the strand, so the session is
        // never destroyed on a pool thread; the loop is held until the job
        // has let go of its copy of the strand, as with the opening jobs.
        auto work = asio::make_work_guard(strand_.get_inner_executor());
        asio::post(base::CpuPool(), [self, b, first = *first, work = std::move(work)]() mutable {
          b->sealed = self->noise_->Seal(b->frames, first);
          auto& strand = self->strand_;
          asio::post(strand, [self = std::move(self), b = std::move(b)] {
            b->ready = true;
            --self->jobs_;
            self->batch_changed_.NotifyAll();
            self->jobs_idle_.NotifyAll();
          });
          work.reset();
        });
      }
    } else {
      b->ready = true;
    }
    batches_.push_back(std::move(b));
    batch_changed_.NotifyAll();
  }
  sealer_done_ = true;
  batch_changed_.NotifyAll();
  co_await jobsDone();
}

Task<void> YamuxSession::writeLoop() {
  auto self = shared_from_this();
  while (true) {
    if (batches_.empty()) {
      if (sealer_done_) break;
      co_await batch_changed_.Wait(kNoDeadline);
      continue;
    }
    auto b = batches_.front();
    if (!b->ready) {
      co_await batch_changed_.Wait(kNoDeadline);
      continue;
    }
    batched_ -= b->frames.Size();
    batched_replies_ -= b->replies;
    out_drained_.NotifyAll();
    Status st = b->sealed;
    if (st) {
      writing_ = true;
      st = co_await writeBatch(b->frames.Wire());
      writing_ = false;
    }
    batches_.pop_front();
    if (spare_.Capacity() == 0) {
      b->frames.Clear();
      spare_.Swap(b->frames);
    }
    queued_.store(out_.Size() + inflight_, std::memory_order_relaxed);
    batch_changed_.NotifyAll();
    if (!st) {
      fail(st.error(), kGoAwayInternal);
      break;
    }
  }
  writer_done_ = true;
  batches_.clear();
  batch_changed_.NotifyAll();
  out_ready_.NotifyAll();
  co_await jobsDone();
  abortConn();
}

void YamuxSession::abortConn() {
  asio::dispatch(io_strand_, [conn = conn_] { conn->Abort(); });
}

Task<bool> YamuxSession::connReadable(std::shared_ptr<ByteStream> c) { co_return c->Readable(); }

Task<void> YamuxSession::connWaitReadable(std::shared_ptr<ByteStream> c) {
  co_await c->WaitReadable();
}

Task<Result<size_t>> YamuxSession::connRead(std::shared_ptr<ByteStream> c, MutableByteView buf) {
  co_return co_await c->ReadSome(buf);
}

Task<void> YamuxSession::jobsDone() {
  while (jobs_ > 0) co_await jobs_idle_.Wait(kNoDeadline);
}

Task<void> YamuxSession::noiseReadLoop() {
  auto self = shared_from_this();
  // What the handshake's reader already took off the socket comes first.
  auto ahead = noise_->TakeReadAhead();
  if (ahead) {
    plain_ = std::make_shared<RawBytes>(std::move(*ahead));
    plain_pos_ = 0;
  } else {
    read_failed_ = ahead.error();
  }
  inbound_changed_.NotifyAll();
  while (!closed_ && !read_failed_) {
    if (inbound_bytes_ >= kNoiseReadAhead) {
      co_await inbound_changed_.Wait(kNoDeadline);
      continue;
    }
    auto in = co_await base::OnStrand(io_strand_, noise_->ReadFrames(kNoiseReadBlock));
    if (!in) {
      read_failed_ = in.error();
      break;
    }
    auto e = std::make_shared<Inbound>();
    e->frames = std::move(*in);
    size_t frames = e->frames->Frames();
    e->plain.resize(frames);
    e->state = std::make_unique<std::atomic<uint8_t>[]>(frames);
    inbound_bytes_ += e->frames->end;
    if (e->frames->end <= kCryptoInline) {
      openFrames(*e, 0, frames, false);
      framesOpened(*e);
    } else {
      // Jobs of about equal size, each opening its frames in order: the
      // parser follows the first job frame by frame while the rest run.
      size_t jobs = (frames + kFramesPerOpen - 1) / kFramesPerOpen;
      jobs_ += jobs;
      e->jobs = jobs;
      for (size_t j = 0; j < jobs; ++j) {
        size_t from = frames * j / jobs, to = frames * (j + 1) / jobs;
        // The parser may be done before the job's end reaches the strand, so
        // the session (and its event loop) may end as soon as that runs: the
        // loop is held until the job has let go of its copy of the strand.
        auto work = asio::make_work_guard(strand_.get_inner_executor());
        asio::post(base::CpuPool(), [self, e, from, to, work = std::move(work)]() mutable {
          self->openFrames(*e, from, to, true);
          auto& strand = self->strand_;
          asio::post(strand, [self = std::move(self), e = std::move(e)] {
            --e->jobs;
            self->framesOpened(*e);
            --self->jobs_;
            self->jobs_idle_.NotifyAll();
          });
          work.reset();
        });
      }
    }
    inbound_.push_back(std::move(e));
    inbound_changed_.NotifyAll();
  }
  inbound_changed_.NotifyAll();
  co_await jobsDone();
}

void YamuxSession::openFrames(Inbound& e, size_t from, size_t to, bool on_pool) {
  for (size_t i = from; i < to; ++i) {
    auto p = std::make_shared<RawBytes>(e.frames->PlainSize(i));
    if (!noise_->OpenFrame(*e.frames, i, *p)) {
      // The parser stops here; the job's end wakes it.
      e.state[i].store(Inbound::kFailed);
      return;
    }
    e.plain[i] = std::move(p);
    e.state[i].store(Inbound::kOpened);
    // Seen by the parser's check of the state, or the parser is woken: both
    // sides store, then load the other's (sequentially consistent).
    const std::atomic<uint8_t>* want = &e.state[i];
    if (on_pool && i + 1 < to && awaited_.compare_exchange_strong(want, nullptr)) {
      // Posted before the job's end, which holds the session, from the same
      // thread: the strand runs it first.
      asio::post(strand_, [this] { inbound_changed_.NotifyAll(); });
    }
  }
}

void YamuxSession::framesOpened(Inbound& e) {
  if (e.jobs == 0) RawBytes().swap(e.frames->buf);
  inbound_changed_.NotifyAll();
}

Task<Status> YamuxSession::writeBatch(ByteView batch) {
  // One hop for the whole batch, so that the socket stays busy between pieces.
  auto st = co_await base::OnStrand(io_strand_, writePieces(batch));
  inflight_ -= batch.size();
  queued_.store(out_.Size() + inflight_, std::memory_order_relaxed);
  co_return st;
}

Task<Status> YamuxSession::writePieces(ByteView batch) {
  ByteStream& out = noise_ ? noise_->Inner() : *conn_;
  while (!batch.empty()) {
    auto piece = batch.first(std::min(batch.size(), kWritePiece));
    piece_started_ = std::chrono::steady_clock::now();
    piece_pending_ = true;
    watchStall();
    auto st = co_await out.Write(piece);
    piece_pending_ = false;
    if (!st && stalled_)
      co_return base::Fail(base::Error::Wrap("peer stopped reading", base::ErrTimeout()));
    if (!st) co_return st;
    batch = batch.subspan(piece.size());
  }
  // An idle connection keeps no wait; the next batch arms it again.
  stall_timer_.cancel();
  co_return base::Ok();
}

// The timer is moved on only when it fires, so that a busy writer costs one
// wake-up per stall period instead of a timer per piece.
void YamuxSession::watchStall() {
  if (stall_armed_) return;
  stall_armed_ = true;
  stall_timer_.expires_at(piece_started_ + cfg_.write_stall);
  stall_timer_.async_wait([weak = weak_from_this()](asio::error_code) {
    if (auto self = weak.lock()) self->stallDue();
  });
}

void YamuxSession::stallDue() {
  stall_armed_ = false;
  if (!piece_pending_ || stalled_) return;
  if (std::chrono::steady_clock::now() < piece_started_ + cfg_.write_stall) {
    watchStall();
    return;
  }
  // A peer that stops reading would hold the queue and the descriptor forever.
  stalled_ = true;
  conn_->Abort();
}

Task<Status> YamuxSession::readExact(MutableByteView out) {
  if (noise_) co_return co_await readOpened(out);
  size_t got = 0;
  while (got < out.size()) {
    if (rpos_ < rbuf_.size()) {
      size_t n = std::min(out.size() - got, rbuf_.size() - rpos_);
      std::memcpy(out.data() + got, rbuf_.data() + rpos_, n);
      rpos_ += n;
      got += n;
      continue;
    }
    bool readable = co_await base::OnStrand(io_strand_, connReadable(conn_));
    if (!readable) {
      RawBytes().swap(rbuf_);
      co_await base::OnStrand(io_strand_, connWaitReadable(conn_));
    }
    rbuf_.resize(kReadChunk);
    rpos_ = 0;
    // Large bodies go straight into the destination.
    MutableByteView dst =
        out.size() - got >= kDirectRead ? out.subspan(got) : MutableByteView(rbuf_);
    auto n = co_await base::OnStrand(io_strand_, connRead(conn_, dst));
    if (!n) {
      rbuf_.clear();
      co_return base::Fail(n.error());
    }
    if (dst.data() == rbuf_.data()) {
      rbuf_.resize(*n);
    } else {
      rbuf_.clear();
      got += *n;
    }
  }
  co_return base::Ok();
}

Task<Status> YamuxSession::nextPlain() {
  while (!plain_ || plain_pos_ == plain_->size()) {
    plain_.reset();
    plain_pos_ = 0;
    if (!inbound_.empty()) {
      auto& e = *inbound_.front();
      auto& state = e.state[e.next];
      uint8_t s = state.load();
      if (s == Inbound::kPending) {
        awaited_.store(&state);
        s = state.load();
      }
      if (s == Inbound::kFailed) co_return base::Fail(ErrNoiseFrame);
      if (s == Inbound::kOpened) {
        awaited_.store(nullptr, std::memory_order_relaxed);
        plain_ = std::move(e.plain[e.next]);
        inbound_bytes_ -= e.frames->WireSize(e.next);
        // Room for at least a read block again, not a frame at a time.
        if (inbound_bytes_ + kNoiseReadBlock / 4 <= kNoiseReadAhead) inbound_changed_.NotifyAll();
        if (++e.next == e.frames->Frames()) inbound_.pop_front();
        continue;
      }
    } else if (read_failed_) {
      co_return base::Fail(*read_failed_);
    }
    if (closed_) co_return base::Fail(close_reason_.value_or(ErrConnClosed()));
    co_await inbound_changed_.Wait(kNoDeadline);
  }
  co_return base::Ok();
}

Task<Status> YamuxSession::readOpened(MutableByteView out) {
  for (size_t got = 0; got < out.size();) {
    EKV_CO_CHECK(co_await nextPlain());
    size_t n = std::min(out.size() - got, plain_->size() - plain_pos_);
    std::memcpy(out.data() + got, plain_->data() + plain_pos_, n);
    plain_pos_ += n;
    got += n;
  }
  co_return base::Ok();
}

// Over Noise, a body that fills most of its frame keeps that frame as its
// chunk instead of a copy; the rest is copied, so a chunk never holds more
// than twice its own bytes.
Task<Status> YamuxSession::readBody(uint32_t len, std::vector<RecvChunk>& out) {
  if (!noise_) {
    RecvChunk c{std::make_shared<RawBytes>(len), 0, len};
    EKV_CO_CHECK(co_await readExact(*c.hold));
    out.push_back(std::move(c));
    co_return base::Ok();
  }
  while (len > 0) {
    EKV_CO_CHECK(co_await nextPlain());
    size_t n = std::min<size_t>(len, plain_->size() - plain_pos_);
    RecvChunk c{plain_, plain_pos_, n};
    if (2 * n <= plain_->size()) {
      c.hold = std::make_shared<RawBytes>(n);
      c.off = 0;
      std::memcpy(c.hold->data(), plain_->data() + plain_pos_, n);
    }
    out.push_back(std::move(c));
    plain_pos_ += n;
    len -= static_cast<uint32_t>(n);
  }
  co_return base::Ok();
}

Task<void> YamuxSession::readLoop() {
  auto self = shared_from_this();
  uint8_t hb[kYamuxHeaderLen];
  while (!closed_) {
    if (replies_ + batched_replies_ >= kMaxReplyBacklog) {
      co_await out_drained_.Wait(kNoDeadline);
      continue;
    }
    auto st = co_await readExact(MutableByteView(hb, kYamuxHeaderLen));
    if (!st) {
      fail(st.error(), kGoAwayNormal);
      break;
    }
    auto h = DecodeYamuxHeader(ByteView(hb, kYamuxHeaderLen));
    if (!h) {
      fail(h.error(), kGoAwayProtocolError);
      break;
    }
    auto handled = co_await handleFrame(*h);
    if (!handled) {
      fail(handled.error(),
           handled.error().Is(ErrYamuxProtocol) ? kGoAwayProtocolError : kGoAwayNormal);
      break;
    }
  }
}

Task<Status> YamuxSession::handleFrame(const YamuxHeader& h) {
  switch (h.type) {
    case YamuxType::kPing:
      if (h.stream_id != 0) co_return base::Fail(ErrYamuxProtocol.With("ping on a stream"));
      if (h.flags & kSyn) queueReply(YamuxType::kPing, kAck, 0, h.length);
      if (h.flags & kAck) {
        auto it = pings_.find(h.length);
        if (it != pings_.end() && !it->second.second) {
          auto rtt = std::chrono::steady_clock::now() - it->second.first;
          it->second.second = rtt;
          if (!rtt_ || rtt < *rtt_) rtt_ = rtt;
          ping_waiters_.NotifyAll();
        }
      }
      co_return base::Ok();
    case YamuxType::kGoAway:
      if (h.stream_id != 0) co_return base::Fail(ErrYamuxProtocol.With("go-away on a stream"));
      remote_goaway_ = true;
      co_return base::Ok();
    case YamuxType::kData:
    case YamuxType::kWindowUpdate:
      break;
  }
  if (h.stream_id == 0) co_return base::Fail(ErrYamuxProtocol.With("stream frame on stream 0"));
  std::shared_ptr<YamuxStream> s;
  auto it = streams_.find(h.stream_id);
  bool known = it != streams_.end();
  if (known) s = it->second.lock();
  bool refuse = false;
  if (h.flags & kSyn) {
    bool theirs = (h.stream_id % 2 == 1) != client_;
    if (!theirs) co_return base::Fail(ErrYamuxProtocol.With("stream ID of the wrong side"));
    if (known || h.stream_id <= last_inbound_)
      co_return base::Fail(ErrYamuxProtocol.With("duplicate stream ID"));
    last_inbound_ = h.stream_id;
    if (streams_.size() >= cfg_.max_streams || !on_stream_ ||
        !reserve(h.stream_id, cfg_.initial_window, kWindowPriority)) {
      refuse = true;
    } else {
      s = std::make_shared<YamuxStream>(shared_from_this(), h.stream_id);
      s->syn_sent_ = true;  // our first frame carries the ACK instead
      streams_[h.stream_id] = s;
      num_streams_ = streams_.size();
      queueReply(YamuxType::kWindowUpdate, kAck, h.stream_id, 0);
    }
  }
  if (h.type == YamuxType::kData) {
    if (s && !s->reset_ && !s->read_closed_ && !s->remote_fin_) {
      if (h.length > s->recv_window_)
        co_return base::Fail(ErrYamuxProtocol.With("data beyond the receive window"));
      if (h.length > 0) {
        std::vector<RecvChunk> body;
        EKV_CO_CHECK(co_await readBody(h.length, body));
        s->recv_window_ -= h.length;
        s->recv_bytes_ += h.length;
        for (auto& c : body) s->recv_.push_back(std::move(c));
        s->readers_.NotifyAll();
      }
    } else {
      // Data for a stream that is gone or no longer read: drain and drop it.
      RawBytes sink(std::min<size_t>(h.length, kReadChunk));
      for (uint32_t left = h.length; left > 0;) {
        size_t n = std::min<size_t>(left, sink.size());
        EKV_CO_CHECK(co_await readExact(MutableByteView(sink).first(n)));
        left -= static_cast<uint32_t>(n);
      }
      if (s && s->read_closed_ && h.length > 0)
        queueReply(YamuxType::kWindowUpdate, 0, h.stream_id, h.length);
    }
  } else if (s && h.length > 0) {
    uint64_t w = uint64_t{s->send_window_} + h.length;
    if (w > 0xffffffffu) co_return base::Fail(ErrYamuxProtocol.With("send window overflow"));
    s->send_window_ = static_cast<uint32_t>(w);
    s->writers_.NotifyAll();
  }
  if (refuse) {
    queueReply(YamuxType::kWindowUpdate, kRst, h.stream_id, 0);
    co_return base::Ok();
  }
  if (!s) co_return base::Ok();
  if (h.flags & kAck) s->acked_ = true;
  if (h.flags & kRst) {
    s->resetOnStrand(false);
    co_return base::Ok();
  }
  if (h.flags & kFin) {
    s->remote_fin_ = true;
    s->readers_.NotifyAll();
    maybeRemove(*s);
  }
  if ((h.flags & kSyn) && on_stream_) on_stream_(s);
  co_return base::Ok();
}

void YamuxSession::maybeRemove(YamuxStream& s) {
  if (s.local_fin_ && (s.remote_fin_ || s.read_closed_)) {
    // A closed reader still needs the remote's FIN or RST before the ID is free,
    // but nothing more is delivered to it.
    if (s.remote_fin_) removeStream(s.id_);
  }
}

void YamuxSession::sendSyns(uint32_t id) {
  while (!pending_syns_.empty() && *pending_syns_.begin() <= id) {
    queueFrame(YamuxType::kWindowUpdate, kSyn, *pending_syns_.begin(), 0);
    pending_syns_.erase(pending_syns_.begin());
  }
}

void YamuxSession::removeStream(uint32_t id) {
  streams_.erase(id);
  pending_syns_.erase(id);
  num_streams_ = streams_.size();
  if (auto it = reserved_.find(id); it != reserved_.end()) {
    if (release_) release_(it->second);
    reserved_.erase(it);
  }
}

void YamuxSession::SetMemory(ReserveMemory reserve, ReleaseMemory release) {
  reserve_ = std::move(reserve);
  release_ = std::move(release);
}

bool YamuxSession::reserve(uint32_t id, size_t bytes, uint8_t priority) {
  if (!reserve_) return true;
  if (closed_) return false;
  if (!reserve_(bytes, priority)) return false;
  reserved_[id] += bytes;
  return true;
}

void YamuxSession::fail(base::Error why, uint32_t goaway_code) {
  if (closed_) return;
  if (goaway_code != kGoAwayNormal) queueFrame(YamuxType::kGoAway, 0, 0, goaway_code);
  closed_ = true;
  close_reason_ = why.Is(ErrConnClosed) ? why : base::Error::Wrap(ErrConnClosed.Text(), why);
  auto streams = std::move(streams_);
  streams_.clear();
  num_streams_ = 0;
  size_t held = 0;
  for (const auto& [id, bytes] : reserved_) held += bytes;
  reserved_.clear();
  if (held > 0 && release_) release_(held);
  for (auto& [id, weak] : streams) {
    if (auto s = weak.lock()) {
      s->readers_.NotifyAll();
      s->writers_.NotifyAll();
    }
  }
  out_ready_.NotifyAll();
  out_drained_.NotifyAll();
  ping_waiters_.NotifyAll();
  batch_changed_.NotifyAll();
  inbound_changed_.NotifyAll();
  if (!writing_ && out_.Empty() && batches_.empty()) abortConn();
  if (on_close_) {
    auto cb = std::move(on_close_);
    on_close_ = nullptr;
    cb(*close_reason_);
  }
  on_stream_ = nullptr;
}

}  // namespace ekv::libp2p
