/*
 * Drives a YamuxSession from the far end of its connection and checks which frames it sends, when
 * it closes and how much it takes in. Some tests speak raw headers over loopback TCP, others swap
 * the connection for a scripted ByteStream that floods, stalls or records, and two put Noise
 * between session and socket. Where a test owns its io_context, the session moves only while that
 * context runs, so the test alternates short run_for slices with a look at a future or flag, and
 * blocking socket reads go to a second thread. The Noise tests just wait on futures, as their Loop
 * runs the context in the background.
 */
#include "platform/libp2p/muxer/yamux.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/transport/tcp.hpp"

namespace ekv::libp2p {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// The length field and the real body size are separate, because length counts body bytes only in
// data frames. A ping with len 0xabcd is 12 bytes in all, while a data frame of 5 bytes needs both
// len and body set to 5.
Bytes frame(YamuxType t, uint16_t flags, uint32_t id, uint32_t len, size_t body = 0) {
  Bytes f(kYamuxHeaderLen + body, 'x');
  EncodeYamuxHeader({0, t, flags, id, len}, f.data());
  return f;
}

// A server session on one end of a loopback TCP pair; the test speaks raw
// frames on the other end.
struct Rig {
  // Declared first so that it is destroyed last: the socket, the session and its streams all
  // depend on this context.
  asio::io_context ctx;
  tcp::socket raw{ctx};
  std::shared_ptr<YamuxSession> session;
  std::vector<std::shared_ptr<YamuxStream>> inbound;

  // Port 0 lets the system pick a free port. The blocking connect succeeds before accept is called
  // because the acceptor is already listening and the kernel queues the connection.
  explicit Rig(YamuxConfig cfg = {}) {
    tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    raw.connect(acc.local_endpoint());
    auto strand = asio::make_strand(ctx.get_executor());
    auto conn = std::make_shared<TcpStream>(acc.accept());
    session = YamuxSession::New(strand, conn, /*client=*/false, cfg);
    session->Start([this](std::shared_ptr<YamuxStream> s) { inbound.push_back(s); },
                   [](const base::Error&) {});
  }
  void Send(const Bytes& b) { asio::write(raw, asio::buffer(b)); }
  // Frames the session sends until the connection ends (or a go-away).
  std::vector<YamuxHeader> Collect() {
    // The blocking reads run on their own thread while this one keeps the context going. On a
    // single thread the read would wait for frames that the session can send only while the
    // context runs.
    std::vector<YamuxHeader> got;
    auto done = std::async(std::launch::async, [&] {
      uint8_t h[kYamuxHeaderLen];
      asio::error_code ec;
      // With an error code, asio::read returns a short count at the end of the connection instead
      // of throwing, and that ends the loop.
      while (asio::read(raw, asio::buffer(h), ec) == kYamuxHeaderLen) {
        auto hdr = *DecodeYamuxHeader(ByteView(h, kYamuxHeaderLen));
        got.push_back(hdr);
        // Only data frames carry a body. In other types length is a plain value, so treating a
        // ping's 0xabcd as a body size would swallow the frames after it.
        if (hdr.type == YamuxType::kData && hdr.length > 0) {
          Bytes body(hdr.length);
          asio::read(raw, asio::buffer(body), ec);
        }
        if (hdr.type == YamuxType::kGoAway) break;
      }
    });
    while (done.wait_for(1ms) != std::future_status::ready) ctx.run_for(10ms);
    return got;
  }
};

TEST(Yamux, KeepAliveClosesOnceThePeerStopsAnswering) {
  YamuxConfig cfg;
  cfg.keep_alive = 20ms;
  cfg.keep_alive_timeout = 200ms;
  Rig rig(cfg);
  // Atomic because the peer thread and the thread running the context both use them.
  std::atomic<bool> answer{true};
  std::atomic<int> pings{0};
  // Plays the remote side on a blocking thread. It ends on a go-away or a failed read, and the
  // test keeps running the context until then so that the session's closing can reach the socket.
  auto peer = std::async(std::launch::async, [&] {
    uint8_t h[kYamuxHeaderLen];
    asio::error_code ec;
    while (asio::read(rig.raw, asio::buffer(h), ec) == kYamuxHeaderLen) {
      auto hdr = *DecodeYamuxHeader(ByteView(h, kYamuxHeaderLen));
      if (hdr.type == YamuxType::kGoAway) break;
      // Skips everything but ping requests, which carry SYN; an answer carries ACK.
      if (hdr.type != YamuxType::kPing || !(hdr.flags & kSyn)) continue;
      ++pings;
      // The answer repeats the request's length field, which holds the ping's value.
      if (answer) rig.Send(frame(YamuxType::kPing, kAck, 0, hdr.length));
    }
  });
  // Answered, the pings go on and the session stays.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (pings < 5 && std::chrono::steady_clock::now() < until) rig.ctx.run_for(10ms);
  EXPECT_GE(pings.load(), 5);
  EXPECT_FALSE(rig.session->IsClosed());
  // Unanswered, one ping's timeout ends it.
  answer = false;
  // A generous guard: the session should close after about 200 ms without an answer, and 5 s only
  // keeps a broken one from hanging the test.
  until = std::chrono::steady_clock::now() + 5s;
  while (!rig.session->IsClosed() && std::chrono::steady_clock::now() < until)
    rig.ctx.run_for(10ms);
  EXPECT_TRUE(rig.session->IsClosed());
  while (peer.wait_for(1ms) != std::future_status::ready) rig.ctx.run_for(10ms);
}

TEST(Yamux, ProtocolViolationsEndTheSession) {
  // A window update with SYN opens a stream, here with no credit on top of the initial window. The
  // tests play the client, whose stream IDs are odd, so 1 is valid and the 2 in a case below
  // belongs to the wrong side.
  Bytes open = frame(YamuxType::kWindowUpdate, kSyn, 1, 0);
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) base::Append(out, p);
    return out;
  };
  // Each input is complete in itself. The handwritten ones follow the 12-byte header: version,
  // type, two bytes of flags, four of stream ID, four of length. The data case sends 300,000 bytes
  // against an initial window of 256 KiB, 262,144, so it is 37,856 over.
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"data beyond the window", concat({open, frame(YamuxType::kData, 0, 1, 300000, 300000)})},
      {"unknown version", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"unknown type", Bytes{0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"stream of the wrong side", frame(YamuxType::kWindowUpdate, kSyn, 2, 0)},
      {"duplicate stream", concat({open, open})},
      {"ping on a stream", frame(YamuxType::kPing, kSyn, 3, 1)},
      {"data on stream 0", frame(YamuxType::kData, 0, 0, 4, 4)},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case, since every input is meant to end its session.
    Rig rig;
    rig.Send(c.input);
    auto got = rig.Collect();
    ASSERT_FALSE(got.empty()) << c.name;
    // Other frames may come before it, but Collect stops at a go-away, so a go-away can only be
    // the last entry.
    EXPECT_EQ(got.back().type, YamuxType::kGoAway) << c.name;
    EXPECT_EQ(got.back().length, 1u) << c.name << ": protocol error code";
    EXPECT_TRUE(rig.session->IsClosed()) << c.name;
  }
}

TEST(Yamux, PingHalfCloseAndGoAway) {
  Rig rig;
  // All four frames are sent before the context runs, so the session meets them back to back. The
  // FIN on the data frame closes only the peer's sending side, and the go-away with code 0 is a
  // normal one that forbids new streams but leaves stream 1 usable.
  rig.Send(frame(YamuxType::kPing, kSyn, 0, 0xabcd));
  rig.Send(frame(YamuxType::kWindowUpdate, kSyn, 1, 0));
  rig.Send(frame(YamuxType::kData, kFin, 1, 5, 5));
  rig.Send(frame(YamuxType::kGoAway, 0, 0, 0));
  for (int i = 0; i < 50 && rig.inbound.empty(); ++i) rig.ctx.run_for(10ms);
  ASSERT_EQ(rig.inbound.size(), 1u);
  auto s = rig.inbound[0];
  // Session and stream are parameters, not captures: the coroutine keeps its own copies of
  // parameters, while the lambda object is gone by the end of this statement, before the coroutine
  // has finished.
  auto opened = asio::co_spawn(
      rig.ctx,
      [](std::shared_ptr<YamuxSession> session,
         std::shared_ptr<YamuxStream> s) -> Task<std::string> {
        Bytes buf(16);
        auto n = co_await s->ReadSome(buf);
        auto eof = co_await s->ReadSome(buf);
        auto w = co_await s->Write(base::AsBytes("back"));
        auto c = co_await s->CloseWrite();
        auto o = co_await session->OpenStream();
        // Folds the five results into one string so that a single comparison shows them all: bytes
        // read, whether the second read gave EOF, the write, the close, and the outcome of the
        // open.
        co_return base::Sprintf("%zu %d %d %d %s", n ? *n : 0, !eof && eof.error().Is(ErrEOF),
                                bool(w), bool(c), o ? "opened" : o.error().Message().c_str());
      }(rig.session, s),
      asio::use_future);
  while (opened.wait_for(0ms) != std::future_status::ready) rig.ctx.run_for(10ms);
  // Five bytes, then EOF; the write side stays open; no new streams after go-away.
  EXPECT_EQ(opened.get(), "5 1 1 1 " + std::string(ErrGoAway.Text()));
  // Closing first gives Collect a go-away to stop at. What the session wrote earlier is still in
  // the raw socket's receive buffer and is read then.
  rig.session->Close();
  auto got = rig.Collect();
  bool pong = false, echoed = false, fin = false;
  for (const auto& h : got) {
    // The ACK flag tells the answer from a ping of the session's own, which carries SYN.
    pong |= h.type == YamuxType::kPing && (h.flags & kAck) && h.length == 0xabcd;
    echoed |= h.type == YamuxType::kData && h.stream_id == 1 && h.length == 4;
    // The type is left open because a FIN may ride on a data frame or on a window update.
    fin |= h.stream_id == 1 && (h.flags & kFin);
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(fin);
  EXPECT_EQ(got.back().type, YamuxType::kGoAway);
  EXPECT_EQ(got.back().length, 0u);
}

// A relay passes received bytes on as they lie: taking never waits, never
// joins or crosses frames, and gives the sender no credit until given back.
TEST(Yamux, TakenChunksKeepTheirFramesAndTheirWindowUntilGivenBack) {
  Rig rig;
  // The four frames make 240,000 bytes, under the initial window of 262,144, so the peer may send
  // them all without new credit. A take of 100,000 is no multiple of a frame: it has room for one
  // whole frame and 40,000 bytes of the next, which must come as a chunk of its own.
  constexpr size_t kFrame = 60'000, kTake = 100'000, kAll = 4 * kFrame;
  rig.Send(frame(YamuxType::kWindowUpdate, kSyn, 1, 0));
  for (int i = 0; i < 4; ++i) rig.Send(frame(YamuxType::kData, 0, 1, kFrame, kFrame));
  for (int i = 0; i < 50 && rig.inbound.empty(); ++i) rig.ctx.run_for(10ms);
  ASSERT_EQ(rig.inbound.size(), 1u);
  struct Taken {
    std::vector<size_t> sizes;
    bool within_frames = true, within_take = true, right_bytes = true, last_empty = false;
    bool written = false;
  };
  auto run = asio::co_spawn(
      rig.ctx,
      [](std::shared_ptr<YamuxStream> s) -> Task<Taken> {
        Taken t;
        std::vector<RecvChunk> all;
        size_t total = 0;
        // Bounds the wait to 500 rounds, about 5 s when every take comes back empty.
        for (int i = 0; i < 500 && total < kAll; ++i) {
          std::vector<RecvChunk> got = (co_await s->TakeChunks(kTake)).value();
          size_t this_take = 0;
          for (auto& c : got) {
            t.sizes.push_back(c.size());
            // The first and the last byte of a chunk must fall in the same frame. A chunk of
            // 40,000 at offset 60,000 gives 60,000 / 60,000 = 1 and 99,999 / 60,000 = 1 and
            // passes; one of 60,001 at offset 0 gives 0 and 1 and fails.
            t.within_frames &= total / kFrame == (total + c.size() - 1) / kFrame;
            t.right_bytes &=
                std::all_of(c.data(), c.data() + c.size(), [](uint8_t b) { return b == 'x'; });
            total += c.size();
            this_take += c.size();
            all.push_back(std::move(c));
          }
          t.within_take &= this_take <= kTake;
          // TakeChunks returns at once even with nothing there, so without this pause the 500
          // rounds could be used up before the frames arrive.
          if (got.empty()) co_await Waiters().Wait(std::chrono::steady_clock::now() + 10ms);
        }
        t.last_empty = (co_await s->TakeChunks(kTake)).value().empty();
        // The chunks are written before the window is given back, so on the wire every data frame
        // must come ahead of the credit; credit_before_data checks this below.
        t.written = bool(co_await s->WriteChunks(all));
        s->GiveBack(total);
        co_return t;
      }(rig.inbound[0]),
      asio::use_future);
  while (run.wait_for(0ms) != std::future_status::ready) rig.ctx.run_for(10ms);
  const Taken t = run.get();
  size_t total = 0;
  for (size_t n : t.sizes) total += n;
  EXPECT_EQ(total, kAll);
  EXPECT_TRUE(t.within_frames);
  EXPECT_TRUE(t.within_take);
  EXPECT_TRUE(t.right_bytes);
  EXPECT_TRUE(t.last_empty);
  EXPECT_TRUE(t.written);
  rig.session->Close();
  std::vector<size_t> data;
  std::vector<uint32_t> credit;
  bool credit_before_data = false;
  for (const auto& h : rig.Collect()) {
    if (h.stream_id != 1) continue;
    if (h.type == YamuxType::kData && h.length > 0) data.push_back(h.length);
    // Updates of length 0, such as the one that accepts the stream, give no credit and are left
    // out.
    if (h.type == YamuxType::kWindowUpdate && h.length > 0) {
      credit.push_back(h.length);
      // Set if credit shows up before as many data frames have been seen as chunks were taken, for
      // instance after three of four.
      credit_before_data |= data.size() < t.sizes.size();
    }
  }
  // Each chunk went out as one frame of its own size.
  EXPECT_EQ(data, t.sizes);
  // Exactly one update for all 240,000 bytes. Credit granted already on taking would show up as a
  // further entry.
  EXPECT_EQ(credit, std::vector<uint32_t>{uint32_t{kAll}});
  EXPECT_FALSE(credit_before_data);
}

// A peer that sends pings without end and reads nothing until told to.
class PingFlood final : public ByteStream {
 public:
  // The gate never expires by itself, so a wait on it ends only when it is cancelled. kAsTuple
  // turns that cancellation into a value instead of an exception.
  PingFlood(asio::io_context& ctx, size_t pings) : left_(pings * kYamuxHeaderLen), gate_(ctx) {
    gate_.expires_at(SteadyTime::max());
  }
  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    // Once all pings are out, the read stays pending so that the connection seems open.
    // StartReading cancels the same gate and would turn a read already waiting here into EOF, so
    // it has to be called while pings are left.
    if (left_ == 0) {
      co_await gate_.async_wait(kAsTuple);
      co_return base::Fail(ErrEOF);
    }
    size_t n = std::min(buf.size(), left_);
    Bytes ping = frame(YamuxType::kPing, kSyn, 0, 7);
    // Indexes by the running total, so a read may end inside a header: after 10 bytes consumed,
    // the next read goes on with header byte 10.
    for (size_t i = 0; i < n; ++i) buf[i] = ping[(consumed + i) % kYamuxHeaderLen];
    consumed += n;
    left_ -= n;
    co_return n;
  }
  Task<Status> Write(ByteView data) override {
    // Until StartReading, a write hangs here and its bytes are not counted. The abort flag is
    // checked after the wait because Abort wakes the writer through the same gate.
    if (!reading_) co_await gate_.async_wait(kAsTuple);
    if (aborted_) co_return base::Fail(ErrConnClosed);
    written += data.size();
    co_return base::Ok();
  }
  void Abort() override {
    aborted_ = true;
    gate_.cancel();
  }
  void StartReading() {
    reading_ = true;
    gate_.cancel();
  }
  size_t consumed = 0, written = 0;

 private:
  size_t left_;
  bool reading_ = false, aborted_ = false;
  asio::steady_timer gate_;
};

TEST(Yamux, PeerThatDoesNotReadIsNotAnsweredWithoutBound) {
  asio::io_context ctx;
  // 1,200,000 bytes of pings, well above the 262,144 that the session may have consumed while its
  // answers are stuck.
  constexpr size_t kPings = 100000;
  auto peer = std::make_shared<PingFlood>(ctx, kPings);
  auto session = YamuxSession::New(asio::make_strand(ctx.get_executor()), peer, false);
  session->Start([](std::shared_ptr<YamuxStream>) {}, [](const base::Error&) {});
  ctx.run_for(1s);
  // Replies pile up only to a bound, then the peer's frames wait in its socket.
  EXPECT_LT(peer->consumed, 256u * 1024);
  peer->StartReading();
  // Each answer is one 12-byte header, so the total is 100,001 * 12 = 1,200,012 bytes.
  const size_t all_answered = (kPings + 1) * kYamuxHeaderLen;
  for (int i = 0; i < 1000 && peer->written < all_answered; ++i) ctx.run_for(10ms);
  EXPECT_EQ(peer->consumed, kPings * kYamuxHeaderLen);
  EXPECT_FALSE(session->IsClosed());
  // Every ping answered, plus the session's own ping.
  EXPECT_EQ(peer->written, all_answered);
  session->Close();
  ctx.run_for(100ms);
}

// The far end of a connection: takes each write after `pace`, none at all
// once `limit` bytes are in, and never sends.
class SlowPeer final : public ByteStream {
 public:
  // Two timers, since a read and a write can be pending at once and have to be released
  // separately.
  SlowPeer(asio::io_context& ctx, size_t limit, std::chrono::milliseconds pace)
      : limit_(limit), pace_(pace), write_gate_(ctx), read_gate_(ctx) {
    read_gate_.expires_at(SteadyTime::max());
  }
  Task<Result<size_t>> ReadSome(MutableByteView) override {
    co_await read_gate_.async_wait(kAsTuple);
    co_return base::Fail(ErrEOF);
  }
  Task<Status> Write(ByteView data) override {
    auto now = std::chrono::steady_clock::now();
    // Looks at what was accepted before this write, so the write that crosses the limit still goes
    // through and the next one hangs. stuck_since marks the start of that hanging write.
    if (written < limit_) {
      // Setting a timer's expiry cancels waits already pending on it, so this peer relies on
      // writes coming one at a time.
      write_gate_.expires_at(now + pace_);
    } else {
      stuck_since = now;
      write_gate_.expires_at(SteadyTime::max());
    }
    co_await write_gate_.async_wait(kAsTuple);
    if (aborted) co_return base::Fail(ErrConnClosed);
    written += data.size();
    co_return base::Ok();
  }
  void Abort() override {
    aborted = true;
    write_gate_.cancel();
  }
  // Ends the pending read with EOF. Abort does not do this, so a test must call both paths, or the
  // session's read keeps the context busy.
  void Hangup() { read_gate_.cancel(); }
  size_t written = 0;
  bool aborted = false;
  SteadyTime stuck_since{};

 private:
  size_t limit_;
  std::chrono::milliseconds pace_;
  asio::steady_timer write_gate_, read_gate_;
};

// One new stream's whole send window.
Task<Status> fillWindow(std::shared_ptr<YamuxSession> session) {
  auto s = co_await session->OpenStream();
  if (!s) co_return base::Fail(s.error());
  Bytes window(256 * 1024, 'x');
  EKV_CO_CHECK(co_await (*s)->Write(window));
  co_return co_await (*s)->CloseWrite();
}

TEST(Yamux, WriterEndsTheConnectionOnlyOnceThePeerStopsTakingBytes) {
  YamuxConfig cfg;
  cfg.write_stall = 500ms;
  // The peer never answers pings, so with a shorter timeout the keep-alive could end the session
  // before the writer does.
  cfg.keep_alive_timeout = 1h;  // only the writer may end it
  constexpr int kStreams = 32;  // 8 MiB: 32 pieces of the writer
  // The slow case takes about 32 * 50 ms = 1.6 s in all, over three times the stall limit, yet
  // each piece needs only a tenth of it. The stuck case stops accepting once 1 MiB is in.
  struct Case {
    const char* name;
    size_t limit;
    std::chrono::milliseconds pace;
    bool closes;
  } cases[] = {
      // Every piece well within the stall time, the whole transfer beyond it.
      {"slow", SIZE_MAX, 50ms, false},
      {"stuck", 1 << 20, 0ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto peer = std::make_shared<SlowPeer>(ctx, c.limit, c.pace);
    auto session = YamuxSession::New(asio::make_strand(ctx.get_executor()), peer, true, cfg);
    std::optional<base::Error> why;
    SteadyTime closed_at{};
    session->Start([](std::shared_ptr<YamuxStream>) {},
                   [&](const base::Error& e) {
                     why = e;
                     closed_at = std::chrono::steady_clock::now();
                   });
    std::vector<std::future<Status>> sent;
    for (int i = 0; i < kStreams; ++i)
      sent.push_back(asio::co_spawn(ctx, fillWindow(session), asio::use_future));
    // Counts frame headers along with the bodies, so it can turn true slightly before the last
    // body byte is written.
    auto done = [&] { return why || peer->written >= kStreams * (256u << 10); };
    for (auto guard = std::chrono::steady_clock::now() + 60s;
         !done() && std::chrono::steady_clock::now() < guard;)
      ctx.run_for(10ms);
    if (c.closes) {
      ASSERT_TRUE(why);
      EXPECT_TRUE(why->Is(ErrTimeout)) << why->Message();
      // Measured from the start of the write that hung, so closing early because of the time spent
      // on earlier writes would fail here.
      EXPECT_GE(closed_at - peer->stuck_since, cfg.write_stall);
    } else {
      EXPECT_FALSE(why) << why->Message();
      EXPECT_GE(peer->written, kStreams * (256u << 10));
    }
    session->Close();
    // Close alone leaves the peer's read pending. After Hangup no work remains, and run returns
    // while the variables used by the callbacks still exist.
    peer->Hangup();
    ctx.run();
  }
}

// The connection under a Noise session, flipping one bit of what it writes.
class Tamper final : public ByteStream {
 public:
  // flip_at counts from the first byte written through this wrapper, the Noise handshake included;
  // without it everything passes unchanged.
  Tamper(std::shared_ptr<ByteStream> inner, std::optional<size_t> flip_at)
      : inner_(std::move(inner)), flip_at_(flip_at) {}
  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  Task<Status> Write(ByteView data) override {
    // True for the one write that covers the offset. Comparing first keeps the unsigned
    // subtraction from wrapping. With flip_at 2,097,152 and 2,090,000 bytes already written, index
    // 7,152 of this write is changed, on a copy because the caller's view is read-only.
    if (flip_at_ && *flip_at_ >= written_ && *flip_at_ - written_ < data.size()) {
      Bytes copy(data.begin(), data.end());
      copy[*flip_at_ - written_] ^= 0x10;
      written_ += data.size();
      co_return co_await inner_->Write(copy);
    }
    written_ += data.size();
    co_return co_await inner_->Write(data);
  }
  void Abort() override { inner_->Abort(); }
  bool Readable() override { return inner_->Readable(); }
  Task<void> WaitReadable() override { co_await inner_->WaitReadable(); }

 private:
  std::shared_ptr<ByteStream> inner_;
  std::optional<size_t> flip_at_;
  size_t written_ = 0;
};

// Sender and checker both build the bytes from the stream number alone. Each stream has the same
// eight sizes in rotated order, so all have equal length: stream 0 starts with 1 byte, stream 1
// with 32,761 and stream 2 with 4,000.
Bytes streamBytes(size_t stream) {
  // Bodies that fit a frame, fill one, span two and outgrow it, in a
  // different order on each stream so that their frames interleave.
  const std::vector<size_t> sizes = {1,     12,   32760,        32761, kNoiseMaxPlaintext,
                                     65520, 4000, (1 << 20) + 7};
  Bytes b;
  for (size_t i = 0; i < sizes.size(); ++i) {
    size_t n = sizes[(i + 3 * stream) % sizes.size()];
    // k * 7 repeats every 256 bytes, so k >> 12 shifts the pattern at each 4,096 to expose data
    // displaced by whole periods, and the stream number exposes bytes that ended up on another
    // stream.
    for (size_t k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(k * 7 + stream + (k >> 12)));
  }
  return b;
}

// Stream IDs of the client are 1, 3, 5 ...: ID / 2 picks the bytes.
Task<Status> sendStream(std::shared_ptr<YamuxSession> session) {
  auto s = co_await session->OpenStream();
  if (!s) co_return base::Fail(s.error());
  Bytes data = streamBytes((*s)->Id() / 2);
  // Writes of uneven sizes: yamux frames end where the writes do.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 5 + 3) {
    // The steps grow as 1, 8, 43, 218 and so on, and the last is cut to what remains, so that the
    // loop ends exactly at the end of the data.
    step = std::min(step, data.size() - at);
    EKV_CO_CHECK(co_await (*s)->Write(ByteView(data).subspan(at, step)));
  }
  co_return co_await (*s)->CloseWrite();
}

// Reads to the end or the first failure; what was read comes back either way.
Task<std::pair<Bytes, Status>> drain(std::shared_ptr<YamuxStream> s) {
  Bytes got, buf(50000);
  while (true) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      // EOF counts as success. Any other error is returned next to the bytes read before it, so
      // the caller can still check that prefix.
      Status st = base::Ok();
      if (!n.error().Is(ErrEOF)) st = base::Fail(n.error());
      co_return std::pair{got, st};
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Each end waits for the other's handshake messages, so the two must run at the same time; callers
// put one of them on another thread.
Task<Result<std::shared_ptr<NoiseStream>>> noiseEnd(std::shared_ptr<ByteStream> s, bool initiator) {
  NoiseOptions o;
  o.initiator = initiator;
  co_return co_await NoiseHandshake(std::move(s), testing::seeded(initiator ? 1 : 2), o);
}

TEST(Yamux, OverNoiseStreamsArriveIntactAndATamperedFrameEndsTheSession) {
  constexpr size_t kStreams = 3;
  for (bool tamper : {false, true}) {
    SCOPED_TRACE(tamper ? "tampered" : "intact");
    testing::Loop loop;
    tcp::acceptor acc(loop.Ctx(), {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket a(loop.Ctx());
    a.connect(acc.local_endpoint());
    // Past the first megabyte of each stream: inside a large read.
    auto wire = std::make_shared<Tamper>(std::make_shared<TcpStream>(std::move(a)),
                                         tamper ? std::optional<size_t>(2 << 20) : std::nullopt);
    auto server_end = std::async(std::launch::async, [&] {
      return loop.Run(noiseEnd(std::make_shared<TcpStream>(acc.accept()), false));
    });
    auto client_noise = loop.Run(noiseEnd(wire, true));
    auto server_noise = server_end.get();
    ASSERT_TRUE(client_noise && server_noise);

    // Guards reads: the accept callback fills the map on the loop's side while this thread looks
    // at it.
    std::mutex mu;
    std::map<uint32_t, std::future<std::pair<Bytes, Status>>> reads;  // by stream ID
    // A promise takes a value once only, so this counts on the close callback running a single
    // time.
    std::promise<base::Error> closed;
    auto closed_f = closed.get_future();
    auto client =
        YamuxSession::New(asio::make_strand(loop.Ctx().get_executor()), *client_noise, true);
    auto server =
        YamuxSession::New(asio::make_strand(loop.Ctx().get_executor()), *server_noise, false);
    server->Start(
        [&](std::shared_ptr<YamuxStream> s) {
          std::lock_guard lk(mu);
          reads[s->Id()] = asio::co_spawn(loop.Ctx(), drain(s), asio::use_future);
        },
        [&](const base::Error& e) { closed.set_value(e); });
    client->Start([](std::shared_ptr<YamuxStream>) {}, [](const base::Error&) {});
    std::vector<std::future<Status>> sends;
    for (size_t i = 0; i < kStreams; ++i)
      sends.push_back(asio::co_spawn(loop.Ctx(), sendStream(client), asio::use_future));
    for (auto& f : sends) {
      auto st = f.get();
      // In the tampered run the session may die in the middle of a send, so either result is
      // accepted there; the future must still complete.
      if (!tamper) {
        EXPECT_TRUE(st) << st.error().Message();
      }
    }
    // Waits up to 10 s for all streams to arrive, or for the server to close, since a tampered
    // connection may end before the last stream is seen.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(mu);
        if (reads.size() == kStreams || server->IsClosed()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Held while the map is walked so that no accept callback can insert into it. drain does not
    // take this lock, so waiting on its futures here is possible.
    std::unique_lock lk(mu);
    bool failed = false;
    for (auto& [id, f] : reads) {
      auto [got, st] = f.get();
      Bytes want = streamBytes(id / 2);
      // Never a byte of the tampered frame or of any after it.
      ASSERT_LE(got.size(), want.size());
      // Compares only the received prefix. This form of std::equal reads as many elements of want
      // as got has, which is why the size is asserted first.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "stream " << id;
      if (st) {
        // A clean EOF must mean the whole stream arrived; otherwise a cut-off stream would pass
        // for an intact one.
        EXPECT_EQ(got.size(), want.size()) << "stream " << id;
      }
      failed |= !st;
    }
    // Damage must show in at least one way, a failed read or a stream that never arrived, and the
    // intact run must show neither.
    EXPECT_EQ(failed || reads.size() < kStreams, tamper);
    lk.unlock();
    client->Close();
    server->Close();
    // In the intact run nothing has ended the session before the Close above, so this value comes
    // only from there.
    auto why = closed_f.get();
    if (tamper) {
      EXPECT_TRUE(why.Is(ErrNoiseFrame)) << why.Message();
    }
  }
}

// The peer of a flood over Noise: every ping in a few large writes.
Task<Status> sendPings(std::shared_ptr<NoiseStream> s, uint32_t pings) {
  Bytes batch;
  for (uint32_t id = 1; id <= pings; ++id) {
    uint8_t h[kYamuxHeaderLen];
    // The ping's number travels in the length field, so the answers can be matched and their order
    // checked.
    EncodeYamuxHeader({0, YamuxType::kPing, kSyn, 0, id}, h);
    batch.insert(batch.end(), h, h + kYamuxHeaderLen);
    // A batch goes out at the first size of 1 MiB or more, which is 87,382 pings or 1,048,584
    // bytes. 600,000 pings make six such writes, and the second condition sends the remaining
    // 75,708.
    if (batch.size() >= (1 << 20) || id == pings) {
      EKV_CO_CHECK(co_await s->Write(batch));
      batch.clear();
    }
  }
  co_return base::Ok();
}

// The IDs of the ping answers, in the order they came, until the last one.
Task<Result<std::vector<uint32_t>>> readAnswers(std::shared_ptr<NoiseStream> s, uint32_t last) {
  std::vector<uint32_t> ids;
  uint8_t h[kYamuxHeaderLen];
  while (ids.empty() || ids.back() != last) {
    EKV_CO_CHECK(co_await ReadFull(*s, MutableByteView(h, kYamuxHeaderLen)));
    auto hd = DecodeYamuxHeader(ByteView(h, kYamuxHeaderLen));
    if (!hd) co_return base::Fail(hd.error());
    // Skips the session's own ping, which carries SYN. Reading headers alone is enough because no
    // stream is open and so no data frame with a body arrives.
    if (hd->type == YamuxType::kPing && (hd->flags & kAck)) ids.push_back(hd->length);
  }
  co_return ids;
}

// Over Noise the session reads ahead of its parser only to a bound: a peer
// that floods it with pings and reads no answers is left holding the rest,
// and once it reads, reading resumes and every ping is answered in order.
TEST(Yamux, OverNoiseReadingAheadPausesAndResumesWithTheParser) {
  constexpr uint32_t kPings = 600000;  // 7.2 MB: more than every bound and buffer
  testing::Loop loop;
  tcp::acceptor acc(loop.Ctx(), {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket a(loop.Ctx());
  // Opened before connecting so that the buffer sizes are in place when the connection is set up.
  a.open(tcp::v4());
  // Small socket buffers, so that the session's own bounds decide.
  a.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  a.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  a.connect(acc.local_endpoint());
  auto accepted = acc.accept();
  accepted.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  accepted.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  auto server_end = std::async(std::launch::async, [&] {
    return loop.Run(noiseEnd(std::make_shared<TcpStream>(std::move(accepted)), false));
  });
  auto peer = loop.Run(noiseEnd(std::make_shared<TcpStream>(std::move(a)), true));
  auto server_noise = server_end.get();
  ASSERT_TRUE(peer && server_noise);
  // The peer answers no pings, the session's own included: only the first.
  YamuxConfig cfg;
  cfg.keep_alive = std::chrono::milliseconds::zero();
  auto session =
      YamuxSession::New(asio::make_strand(loop.Ctx().get_executor()), *server_noise, false, cfg);
  session->Start([](std::shared_ptr<YamuxStream>) {}, [](const base::Error&) {});
  // The peer's socket is used from one strand.
  auto peer_strand = asio::make_strand(loop.Ctx());
  auto flood = asio::co_spawn(peer_strand, sendPings(*peer, kPings), asio::use_future);
  // Not a race: however long it runs, the session holds no more than its bounds.
  EXPECT_EQ(flood.wait_for(500ms), std::future_status::timeout);
  // Reading the answers frees the session's output, which lets it resume reading the flood, so
  // both coroutines must be active together on the peer.
  auto answers = asio::co_spawn(peer_strand, readAnswers(*peer, kPings), asio::use_future);
  ASSERT_EQ(answers.wait_for(120s), std::future_status::ready);
  auto ids = answers.get();
  ASSERT_TRUE(ids) << ids.error().Message();
  ASSERT_EQ(ids->size(), kPings);
  for (uint32_t i = 0; i < kPings; ++i) ASSERT_EQ((*ids)[i], i + 1);
  EXPECT_TRUE(flood.get());
  EXPECT_FALSE(session->IsClosed());
  session->Close();
  (*peer)->Abort();
}

// The connection under a session: hands it scripted bytes and keeps each of
// its writes apart, as the socket would get them.
class WriteRecorder final : public ByteStream {
 public:
  explicit WriteRecorder(asio::io_context& ctx) : gate_(ctx) {
    gate_.expires_at(SteadyTime::max());
  }
  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    while (inbound_.empty() && !aborted_) co_await gate_.async_wait(kAsTuple);
    // After Abort, bytes delivered but not yet read are dropped and the reader gets EOF.
    if (aborted_) co_return base::Fail(ErrEOF);
    size_t n = std::min(buf.size(), inbound_.size());
    std::copy_n(inbound_.begin(), n, buf.begin());
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  Task<Status> Write(ByteView data) override {
    // Every call becomes an entry of its own and completes at once, so the boundaries in writes
    // are exactly the session's.
    writes.emplace_back(data.begin(), data.end());
    co_return base::Ok();
  }
  void Abort() override {
    aborted_ = true;
    gate_.cancel();
  }
  // The bytes are added before the wake-up, so a woken reader finds them. With no reader waiting
  // the cancel does nothing, and the next read sees the buffer is not empty.
  void Deliver(const Bytes& b) {
    base::Append(inbound_, b);
    gate_.cancel();
  }
  // Each write that carries frames of stream `id`, as the frames it holds.
  std::vector<std::string> FramesOf(uint32_t id) const {
    std::vector<std::string> out;
    for (const Bytes& w : writes) {
      std::string line;
      for (size_t at = 0; at + kYamuxHeaderLen <= w.size();) {
        auto h = *DecodeYamuxHeader(ByteView(w).subspan(at, kYamuxHeaderLen));
        at += kYamuxHeaderLen;
        size_t body = h.type == YamuxType::kData ? h.length : 0;
        if (h.stream_id == id) {
          std::string f = h.type == YamuxType::kData ? "data" : "update";
          for (auto [flag, name] :
               {std::pair{kSyn, " syn"}, {kAck, " ack"}, {kFin, " fin"}, {kRst, " rst"}})
            if (h.flags & flag) f += name;
          if (body > 0) f += " " + std::string(base::AsText(ByteView(w).subspan(at, body)));
          // Shows credit as "+N". No expected string contains one, so an unexpected grant fails
          // the comparison.
          if (h.type != YamuxType::kData && h.length > 0) f += " +" + std::to_string(h.length);
          line += (line.empty() ? "" : ", ") + f;
        }
        at += body;
      }
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  std::vector<Bytes> writes;

 private:
  Bytes inbound_;
  bool aborted_ = false;
  asio::steady_timer gate_;
};

// What a stream sends at its start goes to the socket in one write with what
// follows it: the opener's SYN and held bytes with its first write, read or
// close; an answerer's held bytes with its first write while the peer's
// bytes wait to be read, at once when none do. The frames are the same as
// when each went out on its own.
TEST(Yamux, AStreamsFirstBytesShareOneWrite) {
  using Act = std::function<Task<void>(std::shared_ptr<YamuxStream>)>;
  // Each string in want stands for one write to the connection, so both the frames and the way
  // they are grouped are checked.
  struct Case {
    const char* name;
    bool inbound;  // of a stream the peer opened with "req"
    Act act;
    std::vector<std::string> want;
    bool drop = false;  // the owner lets go of the stream after act
    YamuxConfig cfg = {};
  };
  // Held bytes are cut into frames and, past the send window, cut short.
  YamuxConfig small;
  // With these limits 14 held bytes, "abcdefg" and "hijklmn", can go out only as abc, def, g and
  // hij, which is 10 bytes. g and hij stay apart because frames do not join across separate
  // writes.
  small.max_frame = 3;
  small.initial_window = 10;
  auto hold = [](std::shared_ptr<YamuxStream> s, const char* text) {
    return s->WriteWithNext(Bytes(base::AsBytes(text).begin(), base::AsBytes(text).end()));
  };
  // The closures live in this vector to the end of the test, so their captures outlast the
  // coroutines started from them.
  const std::vector<Case> cases = {
      {"first write",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         EXPECT_TRUE(co_await hold(s, "hi"));
         EXPECT_TRUE(co_await s->Write(base::AsBytes("request")));
       },
       {"update syn, data hi, data request"}},
      {"read that waits",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         EXPECT_TRUE(co_await hold(s, "hi"));
         // The peer never answers, so the deadline is what ends the read; the wait itself is what
         // makes the held frames go out.
         s->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
         Bytes buf(8);
         auto n = co_await s->ReadSome(buf);
         EXPECT_TRUE(!n && n.error().Is(ErrTimeout));
       },
       {"update syn, data hi"}},
      {"only read, nothing held",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         s->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
         Bytes buf(8);
         (void)co_await s->ReadSome(buf);
       },
       {"update syn"}},
      {"close",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> { EXPECT_TRUE(co_await s->CloseWrite()); },
       {"update syn, update fin"}},
      {"reset",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         EXPECT_TRUE(co_await hold(s, "hi"));
         s->Reset();
         co_return;
       },
       {"update syn, data hi, update rst"}},
      {"reset past the window",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         // 14 bytes against a window of 10: an explicit reset still sends what fits before the
         // RST, and the last four are lost.
         EXPECT_TRUE(co_await hold(s, "abcdefg"));
         EXPECT_TRUE(co_await hold(s, "hijklmn"));
         s->Reset();
       },
       {"update syn, data abc, data def, data g, data hij, update rst"},
       false,
       small},
      {"dropped",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         // Exactly 10 bytes, the whole window, so dropping the stream still delivers everything
         // before the RST.
         EXPECT_TRUE(co_await hold(s, "abcdefg"));
         EXPECT_TRUE(co_await hold(s, "hij"));
       },
       {"update syn, data abc, data def, data g, data hij, update rst"},
       true,
       small},
      {"dropped past the window",
       false,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         // The same 14 bytes as in the reset case, but with a dropped stream none of them is sent
         // when they do not all fit.
         EXPECT_TRUE(co_await hold(s, "abcdefg"));
         EXPECT_TRUE(co_await hold(s, "hijklmn"));
       },
       {"update syn, update rst"},
       true,
       small},
      {"send held while the request waits",
       true,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         // SendHeld does not look at unread input: "ok" goes out although "req" is still waiting.
         EXPECT_TRUE(co_await hold(s, "ok"));
         EXPECT_TRUE(co_await s->SendHeld());
       },
       {"update ack", "data ok"}},
      {"answer while the request waits",
       true,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         EXPECT_TRUE(co_await hold(s, "ok"));
         // "req" is still unread, so this call sends nothing and "ok" stays back to share a write
         // with the answer.
         EXPECT_TRUE(co_await s->SendHeldIfNothingToRead());
         Bytes buf(3);
         EXPECT_TRUE(co_await ReadFull(*s, buf));
         EXPECT_TRUE(co_await s->Write(base::AsBytes("answer")));
       },
       {"update ack", "data ok, data answer"}},
      {"read past the request",
       true,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         EXPECT_TRUE(co_await hold(s, "ok"));
         EXPECT_TRUE(co_await s->SendHeldIfNothingToRead());
         // One byte more than the request has. Once the read runs out of input and has to wait,
         // the held bytes are sent, since the peer may be waiting for them.
         Bytes buf(4);
         s->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
         EXPECT_FALSE(co_await ReadFull(*s, buf));
       },
       {"update ack", "data ok"}},
      {"nothing to read",
       true,
       [&](std::shared_ptr<YamuxStream> s) -> Task<void> {
         // The request is read first, so nothing is left to read when the held bytes are offered
         // and they go out on their own.
         Bytes buf(3);
         EXPECT_TRUE(co_await ReadFull(*s, buf));
         EXPECT_TRUE(co_await hold(s, "ok"));
         EXPECT_TRUE(co_await s->SendHeldIfNothingToRead());
         // Long after: the held bytes did not wait for this.
         EXPECT_TRUE(co_await s->Write(base::AsBytes("answer")));
       },
       {"update ack", "data ok", "data answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto conn = std::make_shared<WriteRecorder>(ctx);
    auto session =
        YamuxSession::New(asio::make_strand(ctx.get_executor()), conn, !c.inbound, c.cfg);
    std::vector<std::shared_ptr<YamuxStream>> inbound;
    session->Start([&](std::shared_ptr<YamuxStream> s) { inbound.push_back(s); },
                   [](const base::Error&) {});
    std::shared_ptr<YamuxStream> s;
    if (c.inbound) {
      Bytes open = frame(YamuxType::kWindowUpdate, kSyn, 1, 0);
      Bytes req = frame(YamuxType::kData, 0, 1, 3, 3);
      // Writes the text over the filler body, which is the last three bytes of the frame.
      std::copy_n("req", 3, req.end() - 3);
      base::Append(open, req);
      conn->Deliver(open);
      for (int i = 0; i < 50 && inbound.empty(); ++i) ctx.run_for(10ms);
      ASSERT_EQ(inbound.size(), 1u);
      s = inbound[0];
      ctx.run_for(20ms);  // the ACK goes out on its own
    } else {
      auto opened = asio::co_spawn(ctx, session->OpenStream(), asio::use_future);
      while (opened.wait_for(0ms) != std::future_status::ready) ctx.run_for(10ms);
      auto o = opened.get();
      ASSERT_TRUE(o) << o.error().Message();
      s = *o;
    }
    // Kept apart because s may already be released when the frames are checked.
    const uint32_t id = s->Id();
    auto done = asio::co_spawn(ctx, c.act(s), asio::use_future);
    for (int i = 0; i < 300 && done.wait_for(0ms) != std::future_status::ready; ++i) {
      ctx.run_for(10ms);
    }
    ASSERT_EQ(done.wait_for(0ms), std::future_status::ready);
    // The finished coroutine has given up its copy, so this lets go of the test's last reference;
    // the run after it gives the resulting frames time to be written.
    if (c.drop) s.reset();
    ctx.run_for(20ms);
    EXPECT_EQ(conn->FramesOf(id), c.want);
    s.reset();
    inbound.clear();
    session->Close();
    ctx.run_for(20ms);
    // Close does not end the recorder's pending read, so Abort wakes it, and the last slice lets
    // that coroutine finish before the context goes away.
    conn->Abort();
    ctx.run_for(20ms);
  }
}

}  // namespace
}  // namespace ekv::libp2p
