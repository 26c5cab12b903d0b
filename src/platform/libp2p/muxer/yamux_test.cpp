#include "platform/libp2p/muxer/yamux.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/libp2p/transport/tcp.hpp"

namespace ekv::libp2p {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

Bytes frame(YamuxType t, uint16_t flags, uint32_t id, uint32_t len, size_t body = 0) {
  Bytes f(kYamuxHeaderLen + body, 'x');
  EncodeYamuxHeader({0, t, flags, id, len}, f.data());
  return f;
}

// A server session on one end of a loopback TCP pair; the test speaks raw
// frames on the other end.
struct Rig {
  asio::io_context ctx;
  tcp::socket raw{ctx};
  std::shared_ptr<YamuxSession> session;
  std::vector<std::shared_ptr<YamuxStream>> inbound;

  Rig() {
    tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    raw.connect(acc.local_endpoint());
    auto strand = asio::make_strand(ctx.get_executor());
    auto conn = std::make_shared<TcpStream>(acc.accept());
    session = YamuxSession::New(strand, conn, /*client=*/false);
    session->Start([this](std::shared_ptr<YamuxStream> s) { inbound.push_back(s); },
                   [](const base::Error&) {});
  }
  void Send(const Bytes& b) { asio::write(raw, asio::buffer(b)); }
  // Frames the session sends until the connection ends (or a go-away).
  std::vector<YamuxHeader> Collect() {
    std::vector<YamuxHeader> got;
    auto done = std::async(std::launch::async, [&] {
      uint8_t h[kYamuxHeaderLen];
      asio::error_code ec;
      while (asio::read(raw, asio::buffer(h), ec) == kYamuxHeaderLen) {
        auto hdr = *DecodeYamuxHeader(ByteView(h, kYamuxHeaderLen));
        got.push_back(hdr);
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

TEST(Yamux, ProtocolViolationsEndTheSession) {
  Bytes open = frame(YamuxType::kWindowUpdate, kSyn, 1, 0);
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) base::Append(out, p);
    return out;
  };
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
    Rig rig;
    rig.Send(c.input);
    auto got = rig.Collect();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back().type, YamuxType::kGoAway) << c.name;
    EXPECT_EQ(got.back().length, 1u) << c.name << ": protocol error code";
    EXPECT_TRUE(rig.session->IsClosed()) << c.name;
  }
}

TEST(Yamux, PingHalfCloseAndGoAway) {
  Rig rig;
  rig.Send(frame(YamuxType::kPing, kSyn, 0, 0xabcd));
  rig.Send(frame(YamuxType::kWindowUpdate, kSyn, 1, 0));
  rig.Send(frame(YamuxType::kData, kFin, 1, 5, 5));
  rig.Send(frame(YamuxType::kGoAway, 0, 0, 0));
  for (int i = 0; i < 50 && rig.inbound.empty(); ++i) rig.ctx.run_for(10ms);
  ASSERT_EQ(rig.inbound.size(), 1u);
  auto s = rig.inbound[0];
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
        co_return base::Sprintf("%zu %d %d %d %s", n ? *n : 0, !eof && eof.error().Is(ErrEOF),
                                bool(w), bool(c), o ? "opened" : o.error().Message().c_str());
      }(rig.session, s),
      asio::use_future);
  while (opened.wait_for(0ms) != std::future_status::ready) rig.ctx.run_for(10ms);
  // Five bytes, then EOF; the write side stays open; no new streams after go-away.
  EXPECT_EQ(opened.get(), "5 1 1 1 " + std::string(ErrGoAway.Text()));
  rig.session->Close();
  auto got = rig.Collect();
  bool pong = false, echoed = false, fin = false;
  for (const auto& h : got) {
    pong |= h.type == YamuxType::kPing && (h.flags & kAck) && h.length == 0xabcd;
    echoed |= h.type == YamuxType::kData && h.stream_id == 1 && h.length == 4;
    fin |= h.stream_id == 1 && (h.flags & kFin);
  }
  EXPECT_TRUE(pong);
  EXPECT_TRUE(echoed);
  EXPECT_TRUE(fin);
  EXPECT_EQ(got.back().type, YamuxType::kGoAway);
  EXPECT_EQ(got.back().length, 0u);
}

// A peer that sends pings without end and reads nothing until told to.
class PingFlood final : public ByteStream {
 public:
  PingFlood(asio::io_context& ctx, size_t pings) : left_(pings * kYamuxHeaderLen), gate_(ctx) {
    gate_.expires_at(SteadyTime::max());
  }
  Task<Result<size_t>> ReadSome(MutableByteView buf) override {
    if (left_ == 0) {
      co_await gate_.async_wait(kAsTuple);
      co_return base::Fail(ErrEOF);
    }
    size_t n = std::min(buf.size(), left_);
    Bytes ping = frame(YamuxType::kPing, kSyn, 0, 7);
    for (size_t i = 0; i < n; ++i) buf[i] = ping[(consumed + i) % kYamuxHeaderLen];
    consumed += n;
    left_ -= n;
    co_return n;
  }
  Task<Status> Write(ByteView data) override {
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
  constexpr size_t kPings = 100000;
  auto peer = std::make_shared<PingFlood>(ctx, kPings);
  auto session = YamuxSession::New(asio::make_strand(ctx.get_executor()), peer, false);
  session->Start([](std::shared_ptr<YamuxStream>) {}, [](const base::Error&) {});
  ctx.run_for(1s);
  // Replies pile up only to a bound, then the peer's frames wait in its socket.
  EXPECT_LT(peer->consumed, 256u * 1024);
  peer->StartReading();
  const size_t all_answered = (kPings + 1) * kYamuxHeaderLen;
  for (int i = 0; i < 1000 && peer->written < all_answered; ++i) ctx.run_for(10ms);
  EXPECT_EQ(peer->consumed, kPings * kYamuxHeaderLen);
  EXPECT_FALSE(session->IsClosed());
  // Every ping answered, plus the session's own ping.
  EXPECT_EQ(peer->written, all_answered);
  session->Close();
  ctx.run_for(100ms);
}

}  // namespace
}  // namespace ekv::libp2p
