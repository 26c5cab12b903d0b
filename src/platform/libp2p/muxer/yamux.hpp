// yamux stream multiplexing over a secured connection, with per-stream flow
// control whose receive window grows on links with a long round trip.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/libp2p/core/io.hpp"
#include "platform/libp2p/security/noise.hpp"

namespace ekv::libp2p {

inline const base::Sentinel ErrYamuxProtocol{"yamux protocol error"};
inline const base::Sentinel ErrGoAway{"session shut down by the remote peer"};
inline const base::Sentinel ErrTooManyStreams{"too many streams"};

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";
inline constexpr size_t kYamuxHeaderLen = 12;

enum class YamuxType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum YamuxFlag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

struct YamuxHeader {
  uint8_t version = 0;
  YamuxType type = YamuxType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};
void EncodeYamuxHeader(const YamuxHeader& h, uint8_t out[kYamuxHeaderLen]);
// Refuses unknown versions and types.
Result<YamuxHeader> DecodeYamuxHeader(ByteView in);

struct YamuxConfig {
  uint32_t initial_window = 256 * 1024;  // fixed by the protocol for a new stream
  uint32_t max_window = 16 * 1024 * 1024;
  size_t max_streams = 1024;  // open streams in one session
  // Largest data frame sent: one Noise frame of payload.
  size_t max_frame = kNoiseMaxPlaintext;
  size_t write_queue = 4 << 20;  // bytes queued before writers wait
  // A connection whose peer takes longer than this to accept a piece of what
  // is queued for it is closed.
  std::chrono::milliseconds write_stall = std::chrono::seconds(10);
  // A ping this often (zero: only the first); a peer that does not answer
  // within keep_alive_timeout is taken for gone and the connection closed.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(30);
  std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(10);
};

class YamuxSession;

// Received bytes of one stream: its own copy, or a slice of an opened Noise
// frame that it shares with nothing larger than itself.
struct RecvChunk {
  std::shared_ptr<RawBytes> hold;
  size_t off = 0, len = 0;
  const uint8_t* data() const { return hold->data() + off; }
  size_t size() const { return len; }
};

class YamuxStream final : public ByteStream, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id);
  ~YamuxStream() override;

  Task<Result<size_t>> ReadSome(MutableByteView buf) override;
  // Returns once every byte is queued for the connection.
  Task<Status> Write(ByteView data) override;
  void Abort() override { Reset(); }
  // Takes up to `max` bytes already received, as they lie in the receive
  // queue, without waiting (none: an empty list); a relay passes them on
  // with no copy of its own. They stay in the receive window until given
  // back, so what the taker holds is still bounded by it.
  Task<Result<std::vector<RecvChunk>>> TakeChunks(size_t max);
  void GiveBack(size_t bytes);
  // Write of each chunk in turn, with one hop to the session for all.
  Task<Status> WriteChunks(const std::vector<RecvChunk>& chunks);
  // Holds bytes back to go out ahead of the stream's next write or close, or
  // of a read that has to wait: a peer that need not wait for them gets them
  // with what follows, in one socket write.
  Task<Status> WriteWithNext(Bytes data);
  Task<Status> SendHeld();
  // The same unless received bytes wait to be read.
  Task<Status> SendHeldIfNothingToRead();
  // Half-close: the remote reads EOF; this side may still read.
  Task<Status> CloseWrite();
  // Closes both directions; unread and later data is dropped.
  Task<Status> Close();
  void Reset();

  void SetReadDeadline(SteadyTime t);
  void SetWriteDeadline(SteadyTime t);
  void SetDeadline(SteadyTime t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  uint32_t Id() const { return id_; }
  asio::strand<asio::any_io_executor> Strand() const;
  uint32_t ReceiveWindow() const { return recv_target_; }

 private:
  friend class YamuxSession;
  Task<Result<size_t>> readOnStrand(MutableByteView buf);
  Task<Status> writeOnStrand(ByteView data);
  Task<Status> writeData(ByteView data);
  // The deferred opening and the held bytes, ahead of anything else sent.
  Task<Status> sendHeld();
  bool opening() const;
  Task<Status> holdOnStrand(Bytes data);
  Task<Status> sendHeldOnStrand(bool if_nothing_to_read);
  Task<Result<std::vector<RecvChunk>>> takeOnStrand(size_t max);
  Task<Status> writeChunksOnStrand(const std::vector<RecvChunk>& chunks);
  // Hands back credit for bytes the reader took.
  void consumed(size_t n);
  Task<Status> closeWriteOnStrand();
  Task<Status> closeOnStrand();
  void resetOnStrand(bool send);
  void sendWindowUpdate();
  static Task<bool> cancelled();

  std::shared_ptr<YamuxSession> session_;
  uint32_t id_;
  std::deque<RecvChunk> recv_;
  size_t recv_head_ = 0;  // consumed bytes of recv_.front()
  size_t recv_bytes_ = 0;
  uint32_t recv_window_;  // credit the remote still has
  uint32_t recv_target_;  // current window size
  uint32_t unacked_ = 0;  // consumed, not yet credited back
  SteadyTime last_update_{};
  uint32_t send_window_;
  bool syn_sent_ = false, acked_ = false;
  std::vector<Bytes> held_;  // each goes as the write it was
  bool local_fin_ = false, remote_fin_ = false, read_closed_ = false, reset_ = false;
  SteadyTime read_deadline_ = kNoDeadline, write_deadline_ = kNoDeadline;
  Waiters readers_, writers_;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
 public:
  using InboundHandler = std::function<void(std::shared_ptr<YamuxStream>)>;
  using CloseHandler = std::function<void(const base::Error&)>;
  // Starts one of the session's own tasks (in its owner's task group); false
  // when it will not run. Empty: the tasks are detached on the strand.
  using Spawner = std::function<bool(std::string name, Task<void> task)>;

  // `conn` must only be used by this session from now on; everything runs on
  // `strand`.
  static std::shared_ptr<YamuxSession> New(asio::strand<asio::any_io_executor> strand,
                                           std::shared_ptr<ByteStream> conn, bool client,
                                           YamuxConfig cfg = {});
  // Charges the memory behind receive windows to the connection's resource
  // scope: each stream's initial window when it opens (refused: the stream is
  // refused) and each growth (refused: the window stays). Given back with the
  // stream. Set before Start.
  using ReserveMemory = std::function<Status(size_t bytes, uint8_t priority)>;
  using ReleaseMemory = std::function<void(size_t bytes)>;
  void SetMemory(ReserveMemory reserve, ReleaseMemory release);
  void Start(InboundHandler on_stream, CloseHandler on_close, Spawner spawn = {});
  Task<Result<std::shared_ptr<YamuxStream>>> OpenStream();
  // Sends a go-away, flushes what is queued and ends the connection.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  size_t NumStreams() const { return num_streams_.load(); }
  std::optional<std::chrono::nanoseconds> Rtt() const { return rtt_; }
  // Sealed bytes waiting for the socket, the batch being written included.
  size_t QueuedBytes() const { return queued_.load(std::memory_order_relaxed); }
  asio::strand<asio::any_io_executor> Strand() const { return strand_; }
  // Round trip of one yamux ping.
  Task<Result<std::chrono::nanoseconds>> Ping(SteadyTime deadline);

 private:
  friend class YamuxStream;
  YamuxSession(asio::strand<asio::any_io_executor> strand, std::shared_ptr<ByteStream> conn,
               bool client, YamuxConfig cfg);
  Task<Result<std::shared_ptr<YamuxStream>>> openOnStrand();
  Task<Result<std::chrono::nanoseconds>> pingOnStrand(SteadyTime deadline);
  static Task<void> holding(std::shared_ptr<YamuxSession> self, Task<void> task);
  Task<void> keepAlive();
  Task<void> readLoop();
  // Over Noise, three stages keep the socket busy while the worker pool
  // seals and opens: batches get their nonces here in wire order, are sealed
  // in parallel and written in that same order; reads are split into frames
  // and opened ahead of the frame parser.
  Task<void> sealLoop();
  Task<void> writeLoop();
  Task<void> noiseReadLoop();
  Task<void> jobsDone();
  // The connection below is used only on io_strand_, so that socket calls
  // (and a secure channel's own crypto) run beside the session's work.
  void abortConn();
  static Task<bool> connReadable(std::shared_ptr<ByteStream> c);
  static Task<void> connWaitReadable(std::shared_ptr<ByteStream> c);
  static Task<Result<size_t>> connRead(std::shared_ptr<ByteStream> c, MutableByteView buf);
  Task<Status> writeBatch(ByteView batch);
  Task<Status> writePieces(ByteView batch);  // on io_strand_
  Task<Status> readExact(MutableByteView out);
  Task<Status> readOpened(MutableByteView out);
  // The next opened frame with unread bytes, in wire order.
  Task<Status> nextPlain();
  Task<Status> readBody(uint32_t len, std::vector<RecvChunk>& out);
  Task<Status> handleFrame(const YamuxHeader& h);
  void queueFrame(YamuxType type, uint16_t flags, uint32_t id, uint32_t length,
                  ByteView payload = {});
  // A stream's SYN (and those before it), then its held bytes as data frames
  // as far as `window` lets them, which is left with what remains of it.
  void queueHeld(uint32_t id, const std::vector<Bytes>& held, uint32_t& window);
  // A frame sent in answer to one the peer sent.
  void queueReply(YamuxType type, uint16_t flags, uint32_t id, uint32_t length);
  void fail(base::Error why, uint32_t goaway_code);
  void removeStream(uint32_t id);
  // The SYNs of the streams opened up to `id`, in the order of their IDs,
  // which the peer needs.
  void sendSyns(uint32_t id);
  bool reserve(uint32_t id, size_t bytes, uint8_t priority);
  void maybeRemove(YamuxStream& s);

  asio::strand<asio::any_io_executor> strand_, io_strand_;
  std::shared_ptr<ByteStream> conn_;
  std::shared_ptr<NoiseStream> noise_;
  bool client_;
  YamuxConfig cfg_;
  uint32_t next_id_;
  uint32_t last_inbound_ = 0;  // IDs only grow, so a reused one is refused
  // Open streams; a stream its owner dropped without closing is reset.
  std::map<uint32_t, std::weak_ptr<YamuxStream>> streams_;
  // Opened streams whose SYN waits for their first frame or read, so that
  // the opening and the first bytes share a socket write.
  std::set<uint32_t> pending_syns_;
  InboundHandler on_stream_;
  CloseHandler on_close_;
  ReserveMemory reserve_;
  ReleaseMemory release_;
  std::map<uint32_t, size_t> reserved_;  // by stream
  NoiseFrameBuffer out_;
  struct Batch {
    explicit Batch(bool framed) : frames(framed) {}
    NoiseFrameBuffer frames;
    bool ready = false;
    Status sealed;
    size_t replies = 0;
  };
  std::deque<std::shared_ptr<Batch>> batches_;  // in wire order
  // Bytes, and bytes of replies, in batches the socket writer has not taken
  // yet: they count against the queue bounds like out_ itself.
  size_t batched_ = 0, batched_replies_ = 0;
  // One read's frames, each opened into its own buffer by some pool job; the
  // parser takes a frame as soon as it is open, not when its job is done.
  struct Inbound {
    enum State : uint8_t { kPending, kOpened, kFailed };
    std::shared_ptr<NoiseInbound> frames;
    std::vector<std::shared_ptr<RawBytes>> plain;  // written by the frame's job
    // Stored by the frame's job after its plain, loaded by the parser.
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    size_t next = 0;  // frame the parser takes next
    size_t jobs = 0;  // still on the pool; the ciphertext goes with the last
  };
  // Wakes the parser, from the pool, as soon as the frame it waits for is open.
  void openFrames(Inbound& e, size_t from, size_t to, bool on_pool);
  void framesOpened(Inbound& e);
  std::deque<std::shared_ptr<Inbound>> inbound_;
  size_t inbound_bytes_ = 0;  // of frames the parser has not taken
  // The state of the frame the parser waits for.
  std::atomic<const std::atomic<uint8_t>*> awaited_{nullptr};
  std::optional<base::Error> read_failed_;
  NoiseFrameBuffer spare_;  // a written batch's buffer, reused while busy
  size_t bulk_batch_;       // capacity of a batch past kSmallBatch
  size_t jobs_ = 0;         // on the worker pool
  bool sealer_done_ = false, writer_done_ = false;
  Waiters batch_changed_, inbound_changed_, jobs_idle_;
  // Bytes of replies in out_: a peer that asks for them but never reads must
  // not grow out_ without bound, so reading pauses past a limit.
  size_t replies_ = 0;
  Waiters out_ready_, out_drained_;
  size_t inflight_ = 0;  // of the batch being written
  // One stall timer for the socket writer, on io_strand_: a piece the peer
  // does not take within write_stall ends the connection.
  void watchStall();
  void stallDue();
  asio::steady_timer stall_timer_;
  SteadyTime piece_started_{};
  bool piece_pending_ = false, stall_armed_ = false, stalled_ = false;
  std::atomic<size_t> queued_{0};
  // Read from other threads by IsClosed and NumStreams; written on the strand.
  std::atomic<bool> closed_{false};
  std::atomic<size_t> num_streams_{0};
  bool remote_goaway_ = false, writing_ = false;
  std::optional<base::Error> close_reason_;
  RawBytes rbuf_;
  size_t rpos_ = 0;
  std::shared_ptr<RawBytes> plain_;  // the opened frame being parsed
  size_t plain_pos_ = 0;
  std::optional<std::chrono::nanoseconds> rtt_;
  uint32_t ping_id_ = 0;
  std::map<uint32_t, std::pair<SteadyTime, std::optional<std::chrono::nanoseconds>>> pings_;
  Waiters ping_waiters_;
};

}  // namespace ekv::libp2p
