#include "platform/libp2p/host/host.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "platform/base/join.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/upgrader/multistream.hpp"

namespace ekv::libp2p {
namespace {

using testing::EchoHandler;
using testing::Loop;
using testing::makeHost;
using testing::protos;
using testing::seeded;

using namespace std::chrono_literals;

Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + salt) ^ (i >> 11));
  return b;
}

// Writes `data`, half-closes, reads everything back.
Task<Result<Bytes>> echoOnce(std::shared_ptr<Host> h, PeerId peer, Bytes data) {
  auto s = co_await h->NewStream(peer, protos("/echo/1"));
  if (!s) co_return base::Fail(s.error());
  auto reader = [](std::shared_ptr<Stream> s) -> Task<Result<Bytes>> {
    Bytes got, buf(65536);
    while (true) {
      auto n = co_await s->ReadSome(buf);
      if (!n) {
        if (n.error().Is(ErrEOF)) co_return got;
        co_return base::Fail(n.error());
      }
      base::Append(got, ByteView(buf).first(*n));
    }
  };
  // The status stays out of Asio's parallel group: a Status passed through it
  // draws a false -Wmaybe-uninitialized from g++ 12 under -fsanitize=thread.
  auto writer = [](std::shared_ptr<Stream> s, Bytes data, Status* out) -> Task<void> {
    *out = co_await s->Write(data);
    if (*out) *out = co_await s->CloseWrite();
  };
  // Read and write at once so that an echo larger than the windows cannot stall.
  Status w;
  auto both = base::AllOf(reader(*s), writer(*s, std::move(data), &w));
  auto ended = co_await std::move(both);
  if (!w) co_return base::Fail(w.error());
  co_return std::get<0>(std::move(ended));
}

constexpr size_t kEchoSize = 3 << 20;
constexpr int kStreams = 4;

TEST(Host, DialIdentifyPingAndEcho) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  b->SetStreamHandler("/echo/1", EchoHandler(100000));
  auto addr = b->ListenAddrs()[0].WithPeer(b->Id());

  auto conn = loop.Run(a->Connect(addr));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemotePeer(), b->Id());
  EXPECT_EQ((*conn)->Dir(), Direction::kOutbound);
  auto info = a->PeerInfo(b->Id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_version, "EKV/v0.6.5-testnet");
  EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), "/echo/1"),
            info->protocols.end());
  ASSERT_TRUE(info->observed_addr);

  auto rtt = loop.Run(a->Ping(b->Id()));
  ASSERT_TRUE(rtt) << rtt.error().Message();

  // Several streams at once, each larger than the initial window.
  std::vector<std::future<Result<Bytes>>> futs;
  for (int i = 0; i < kStreams; ++i)
    futs.push_back(asio::co_spawn(
        loop.Ctx(),
        [a, id = b->Id(), data = pattern(kEchoSize, i)]() { return echoOnce(a, id, data); },
        asio::use_future));
  for (int i = 0; i < kStreams; ++i) {
    auto got = futs[i].get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == pattern(kEchoSize, i)) << "stream " << i;
  }
  // A protocol added later reaches the peer through identify push.
  b->SetStreamHandler("/later/1", EchoHandler(100000));
  bool pushed = false;
  for (int i = 0; i < 100 && !pushed; ++i) {
    auto now = a->PeerInfo(b->Id());
    pushed = now && std::find(now->protocols.begin(), now->protocols.end(), "/later/1") !=
                        now->protocols.end();
    if (!pushed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(pushed);

  ASSERT_EQ(b->ConnsToPeer(a->Id()).size(), 1u);
  EXPECT_EQ(b->ConnsToPeer(a->Id())[0]->Dir(), Direction::kInbound);
  EXPECT_GT(a->Traffic().total_out.load(), kStreams * kEchoSize);
  EXPECT_GT(b->Traffic().total_in.load(), kStreams * kEchoSize);
  EXPECT_TRUE(loop.Run(a->Close()));
  EXPECT_TRUE(loop.Run(b->Close()));
}

TEST(Host, NegotiationPicksFirstSupportedAndRefusesUnknown) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  b->SetStreamHandler("/echo/1", EchoHandler(100000));
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto s = loop.Run(a->NewStream(b->Id(), {"/missing/1", "/echo/1"}));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Protocol(), "/echo/1");
  EXPECT_EQ((*s)->RemotePeer(), b->Id());
  auto none = loop.Run(a->NewStream(b->Id(), {"/missing/1", "/missing/2"}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrProtocolNotSupported)) << none.error().Message();
}

TEST(Host, WrongExpectedPeerFailsTheHandshake) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  auto c = seeded(3);
  auto r = loop.Run(a->Connect(c.Id(), b->ListenAddrs()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPeerIdMismatch)) << r.error().Message();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(b->Peers().empty());
  EXPECT_TRUE(a->Peers().empty());
}

TEST(Host, ResetDeadlinesAndHalfClose) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  std::promise<std::string> seen;
  b->SetStreamHandler("/hold/1", [&seen](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(16);
    auto n = co_await s->ReadSome(buf);
    // Reply after the client's half-close: writing still works.
    auto eof = co_await s->ReadSome(buf);
    if (n && !eof && eof.error().Is(ErrEOF)) {
      co_await s->Write(base::AsBytes("after-fin"));
      // Give the client's read deadline time to pass, then write until the
      // client's reset arrives.
      asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
      co_await pause.async_wait(asio::use_awaitable);
      std::string why = "never reset";
      for (int i = 0; i < 500; ++i) {
        auto w = co_await s->Write(base::AsBytes("z"));
        if (!w) {
          why = w.error().Message();
          break;
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      seen.set_value(why);
    } else {
      seen.set_value("no half-close");
    }
  });
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto result = loop.Run([](std::shared_ptr<Host> a, PeerId b) -> Task<Result<std::string>> {
    auto sr = co_await a->NewStream(b, protos("/hold/1"));
    if (!sr) co_return base::Fail(sr.error());
    auto s = *sr;
    EKV_CO_CHECK(co_await s->Write(base::AsBytes("x")));
    EKV_CO_CHECK(co_await s->CloseWrite());
    Bytes buf(9);
    EKV_CO_CHECK(co_await ReadFull(*s, buf));
    if (co_await s->Write(base::AsBytes("y"))) co_return base::Fail("write after CloseWrite");
    // A read deadline expires on its own; the write side is unaffected.
    s->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    auto r = co_await s->ReadSome(buf);
    if (r || !r.error().Is(ErrTimeout)) co_return base::Fail("read deadline did not fire");
    s->Reset();
    auto after = co_await s->ReadSome(buf);
    if (after || !after.error().Is(ErrReset)) co_return base::Fail("read after reset");
    co_return base::ToString(buf);
  }(a, b->Id()));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, "after-fin");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrReset.Text());
}

TEST(Host, WriteDeadlineWhenThePeerStopsReading) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  b->SetStreamHandler("/stall/1", [](std::shared_ptr<Stream> s) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 2s);
    co_await t.async_wait(kAsTuple);
    s->Reset();
  });
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto r = loop.Run([](std::shared_ptr<Host> a, PeerId b) -> Task<Result<std::string>> {
    auto s = co_await a->NewStream(b, protos("/stall/1"));
    if (!s) co_return base::Fail(s.error());
    (*s)->SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
    // More than the peer's window: the write has to wait, and gives up.
    Bytes big(2 << 20);
    auto w = co_await (*s)->Write(big);
    if (w) co_return base::Fail("write beyond the window finished");
    co_return w.error().Message();
  }(a, b->Id()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, ErrTimeout.Text());
}

TEST(Host, ReplaceableDialerAndDialDeadline) {
  Loop loop;
  auto b = makeHost(loop, 2);
  auto real = b->ListenAddrs()[0];
  std::atomic<int> calls{0};
  HostConfig cfg;
  cfg.dial_timeout = 300ms;
  // Every address is dialled through the real listener, whatever it says.
  cfg.dialer = [&calls, real, &loop](const Multiaddr&, const Context& ctx) {
    ++calls;
    return DialTcpDirect(loop.Ctx().get_executor(), real, ctx);
  };
  auto a = makeHost(loop, 1, cfg);
  auto fake = *Multiaddr::Parse("/dns4/relay.example/tcp/443");
  auto c = loop.Run(a->Connect(b->Id(), std::vector<Multiaddr>{fake}));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(calls.load(), 1);

  // A listener that never answers the handshake is abandoned at the deadline.
  asio::ip::tcp::acceptor silent(loop.Ctx(), {asio::ip::make_address("127.0.0.1"), 0});
  auto silent_addr = Multiaddr::Tcp(Bytes{127, 0, 0, 1}, silent.local_endpoint().port());
  auto d = makeHost(loop, 4, HostConfig{.dial_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto r = loop.Run(d->Connect(seeded(9).Id(), std::vector<Multiaddr>{silent_addr}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The host's tasks belong to one group: a handler's failure is not lost, and
// Close returns only once every handler has ended.
TEST(Host, CloseWaitsForHandlersAndReportsTheirFailures) {
  Loop loop;
  auto a = makeHost(loop, 1);
  std::promise<std::string> heard;
  auto b = makeHost(loop, 2, HostConfig{.on_task_failure = [&heard](const base::Error& e) {
                      heard.set_value(e.Message());
                    }});
  std::atomic<bool> slow_done{false};
  b->SetStreamHandler("/throws/1", [](std::shared_ptr<Stream>) -> Task<void> {
    throw std::runtime_error("handler blew up");
    co_return;
  });
  b->SetStreamHandler("/slow/1", [&slow_done](std::shared_ptr<Stream> s) -> Task<void> {
    // Ignores the closing connection on purpose: Close must still wait.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(kAsTuple);
    slow_done = true;
    s->Reset();
  });
  a->AddAddrs(b->Id(), b->ListenAddrs());
  // The reset that follows the throw may reach the opener before the agreement.
  (void)loop.Run(a->NewStream(b->Id(), protos("/throws/1")));
  auto slow = loop.Run(a->NewStream(b->Id(), protos("/slow/1")));
  ASSERT_TRUE(slow) << slow.error().Message();
  // The failure is heard while the host runs, not only at Close.
  auto f = heard.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get().find("handler blew up"), std::string::npos);
  std::this_thread::sleep_for(50ms);  // the slow handler has started
  auto closed = loop.Run(b->Close());
  EXPECT_TRUE(slow_done);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Message().find("handler blew up"), std::string::npos)
      << closed.error().Message();
}

// Noise run again inside a stream, as an end-to-end channel through a relay:
// both ends must share the prologue and the initiator must find the peer it
// expects.
Task<Result<std::string>> relayed(std::shared_ptr<Host> a, PeerId b, PeerId expect,
                                  std::string prologue) {
  auto s = co_await a->NewStream(b, protos("/relay/1"));
  if (!s) co_return base::Fail(s.error());
  NoiseOptions opts;
  opts.initiator = true;
  opts.expected_remote = expect;
  opts.prologue = base::ToBytes(prologue);
  auto inner = co_await NoiseHandshake(*s, a->Identity(), std::move(opts));
  if (!inner) co_return base::Fail(inner.error());
  EKV_CO_CHECK(co_await (*inner)->Write(base::AsBytes("sealed hello")));
  Bytes buf(5);
  EKV_CO_CHECK(co_await ReadFull(**inner, buf));
  co_return base::ToString(buf);
}

TEST(Host, NoiseOverAStreamWithPrologue) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  KeyPair end = seeded(5);  // the far end's identity, distinct from the relay host's
  b->SetStreamHandler("/relay/1", [&end](std::shared_ptr<Stream> s) -> Task<void> {
    NoiseOptions opts;
    opts.prologue = base::ToBytes("/file-hop/1");
    auto inner = co_await NoiseHandshake(s, end, std::move(opts));
    if (!inner) {
      s->Reset();
      co_return;
    }
    Bytes buf(12);
    if (co_await ReadFull(**inner, buf)) co_await (*inner)->Write(base::AsBytes("reply"));
    co_await s->Close();
  });
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto ok = loop.Run(relayed(a, b->Id(), end.Id(), "/file-hop/1"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "reply");
  auto wrong_peer = loop.Run(relayed(a, b->Id(), b->Id(), "/file-hop/1"));
  ASSERT_FALSE(wrong_peer);
  EXPECT_TRUE(wrong_peer.error().Is(ErrPeerIdMismatch)) << wrong_peer.error().Message();
  auto wrong_prologue = loop.Run(relayed(a, b->Id(), end.Id(), "/file-end/1"));
  ASSERT_FALSE(wrong_prologue);
  EXPECT_TRUE(wrong_prologue.error().Is(ErrNoiseHandshake)) << wrong_prologue.error().Message();
}

// Forwards one TCP connection with a fixed one-way delay, as a slow link does.
class DelayProxy {
 public:
  DelayProxy(asio::io_context& ctx, asio::ip::tcp::endpoint target, std::chrono::milliseconds delay)
      : strand_(asio::make_strand(ctx)), acc_(strand_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(strand_, run(target, delay), asio::detached);
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }
  // Holds back what the target sends until released.
  void Hold(bool on) {
    std::promise<void> done;
    asio::post(strand_, [this, on, &done] {
      held_ = on;
      if (down_) down_->ready.NotifyAll();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  struct Pipe {
    std::deque<std::pair<SteadyTime, Bytes>> q;
    Waiters ready;
    bool done = false;
  };
  Task<void> pump(asio::ip::tcp::socket& from, std::shared_ptr<Pipe> p,
                  std::chrono::milliseconds delay) {
    Bytes buf(64 * 1024);
    while (true) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kAsTuple);
      if (ec) break;
      p->q.emplace_back(std::chrono::steady_clock::now() + delay,
                        Bytes(buf.begin(), buf.begin() + n));
      p->ready.NotifyAll();
    }
    p->done = true;
    p->ready.NotifyAll();
  }
  Task<void> deliver(asio::ip::tcp::socket& to, std::shared_ptr<Pipe> p) {
    while (true) {
      if (p == down_ && held_ && !p->done) {
        co_await p->ready.Wait(kNoDeadline);
        continue;
      }
      if (p->q.empty()) {
        if (p->done) break;
        co_await p->ready.Wait(kNoDeadline);
        continue;
      }
      auto [when, data] = std::move(p->q.front());
      p->q.pop_front();
      asio::steady_timer t(strand_, when);
      co_await t.async_wait(kAsTuple);
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(data), kAsTuple);
      if (ec) break;
    }
    asio::error_code ec;
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  Task<void> run(asio::ip::tcp::endpoint target, std::chrono::milliseconds delay) {
    auto [ec, in] = co_await acc_.async_accept(kAsTuple);
    if (ec) co_return;
    auto in_s = std::make_shared<asio::ip::tcp::socket>(std::move(in));
    auto out_s = std::make_shared<asio::ip::tcp::socket>(strand_);
    auto [ec2] = co_await out_s->async_connect(target, kAsTuple);
    if (ec2) co_return;
    auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
    down_ = down;
    asio::co_spawn(
        strand_, [this, in_s, up, delay] { return pump(*in_s, up, delay); }, asio::detached);
    asio::co_spawn(
        strand_, [this, out_s, up] { return deliver(*out_s, up); }, asio::detached);
    asio::co_spawn(
        strand_, [this, out_s, down, delay] { return pump(*out_s, down, delay); }, asio::detached);
    asio::co_spawn(
        strand_, [this, in_s, down] { return deliver(*in_s, down); }, asio::detached);
  }
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acc_;
  std::shared_ptr<Pipe> down_;  // on strand_
  bool held_ = false;           // on strand_
};

// On a link with a 100 ms round trip a fixed 256 KiB window caps a stream at
// about 2.5 MB/s; the window has to grow for the transfer to finish in time.
TEST(Host, WindowGrowsOnSlowLink) {
  Loop loop;
  auto b = makeHost(loop, 2);
  std::promise<std::pair<size_t, uint32_t>> received;
  b->SetStreamHandler("/sink/1", [&received](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(1 << 20);
    size_t total = 0;
    while (true) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      total += *n;
    }
    received.set_value({total, s->Raw().ReceiveWindow()});
    co_await s->Close();
  });
  auto ep = b->ListenAddrs()[0].TcpEndpoint();
  DelayProxy proxy(loop.Ctx(), {asio::ip::make_address(ep->host), ep->port}, 50ms);
  HostConfig cfg;
  uint16_t port = proxy.Port();
  cfg.dialer = [&loop, port](const Multiaddr&, const Context& ctx) {
    return DialTcpDirect(loop.Ctx().get_executor(), Multiaddr::Tcp(Bytes{127, 0, 0, 1}, port), ctx);
  };
  auto a = makeHost(loop, 1, cfg);
  a->AddAddrs(b->Id(), b->ListenAddrs());
  constexpr size_t kTotal = 16 << 20;
  auto start = std::chrono::steady_clock::now();
  auto sent = loop.Run([](std::shared_ptr<Host> a, PeerId b) -> Task<Status> {
    auto s = co_await a->NewStream(b, protos("/sink/1"));
    if (!s) co_return base::Fail(s.error());
    Bytes chunk(1 << 20, 0x5a);
    for (size_t i = 0; i < kTotal / chunk.size(); ++i) EKV_CO_CHECK(co_await (*s)->Write(chunk));
    co_return co_await (*s)->CloseWrite();
  }(a, b->Id()));
  ASSERT_TRUE(sent) << sent.error().Message();
  auto f = received.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto [total, window] = f.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(total, kTotal);
  EXPECT_GT(window, 256u * 1024);
  // A fixed window needs at least 6.4 s (64 windows of 100 ms), however idle
  // the machine; anything quicker had a grown window. A tighter bound only
  // measured the scheduler of a loaded machine.
  EXPECT_LT(took, 6400ms) << std::chrono::duration<double>(took).count() << " s";
}

// Marked early, a protocol the peer's identify announced goes out with the
// first request:
// its handler has the request while the peer's answers are still held back.
// One announced only after the hold is negotiated first, and one withdrawn
// meanwhile fails at the first read instead of hanging on the answer.
TEST(Host, AnnouncedProtocolIsProposedWithoutWaiting) {
  Loop loop;
  auto b = makeHost(loop, 2);
  auto request = std::make_shared<std::promise<Bytes>>();
  b->SetStreamHandler("/announced/1", [request](std::shared_ptr<Stream> s) -> Task<void> {
    Bytes buf(5);
    if (!co_await ReadFull(*s, buf)) co_return;
    request->set_value(buf);
    if (co_await s->Write(buf)) co_await s->Close();
  });
  b->SetStreamHandler("/withdrawn/1", EchoHandler(100000));
  auto ep = b->ListenAddrs()[0].TcpEndpoint();
  DelayProxy proxy(loop.Ctx(), {asio::ip::make_address(ep->host), ep->port}, 0ms);
  HostConfig cfg;
  uint16_t port = proxy.Port();
  cfg.dialer = [&loop, port](const Multiaddr&, const Context& ctx) {
    return DialTcpDirect(loop.Ctx().get_executor(), Multiaddr::Tcp(Bytes{127, 0, 0, 1}, port), ctx);
  };
  auto a = makeHost(loop, 1, cfg);
  a->AddAddrs(b->Id(), b->ListenAddrs());
  ASSERT_TRUE(loop.Run(a->Connect(b->Id())));  // identify has run

  proxy.Hold(true);
  b->SetStreamHandler("/late/1", EchoHandler(100000));
  b->RemoveStreamHandler("/withdrawn/1");
  const Bytes hello{0x68, 0x65, 0x6c, 0x6c, 0x6f};  // "hello"
  auto open = [&](const char* p) {
    Marks marks;
    marks.Early("test");
    return asio::co_spawn(loop.Ctx(), a->NewStream(b->Id(), protos(p), {}, std::move(marks)),
                          asio::use_future);
  };
  auto write = [&](std::shared_ptr<Stream> s) {
    return asio::co_spawn(loop.Ctx(), s->Write(hello), asio::use_future).get();
  };
  auto read = [&](std::shared_ptr<Stream> s) {
    return asio::co_spawn(
        loop.Ctx(),
        [](std::shared_ptr<Stream> s) -> Task<Result<Bytes>> {
          Bytes buf(5);
          auto st = co_await ReadFull(*s, buf);
          if (!st) co_return base::Fail(st.error());
          co_return buf;
        }(s),
        asio::use_future);
  };

  auto announced = open("/announced/1");
  // Nothing from b passes the proxy: only an open that does not wait ends.
  ASSERT_EQ(announced.wait_for(60s), std::future_status::ready);
  auto s = announced.get();
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(write(*s));
  auto served = request->get_future();
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(served.get(), hello);

  auto late = open("/late/1");
  auto withdrawn = open("/withdrawn/1");
  ASSERT_EQ(withdrawn.wait_for(60s), std::future_status::ready);
  auto w = withdrawn.get();
  ASSERT_TRUE(w) << w.error().Message();
  ASSERT_TRUE(write(*w));
  auto refused = read(*w);
  EXPECT_EQ(late.wait_for(200ms), std::future_status::timeout);

  proxy.Hold(false);
  auto answer = read(*s).get();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, hello);
  auto l = late.get();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Protocol(), "/late/1");
  ASSERT_TRUE(write(*l));
  auto echoed = read(*l).get();
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, hello);
  auto r = refused.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrProtocolNotSupported)) << r.error().Message();
  EXPECT_TRUE(loop.Run(a->Close()));
  EXPECT_TRUE(loop.Run(b->Close()));
}

// The answers of a negotiation wait to go with the handler's first write only
// while the peer's bytes are there to read: a peer that waits for each answer
// gets it at once, before a handler that does not write yet, and before the
// answerer waits for the proposal of a peer that sent its header alone.
TEST(Host, PeerThatWaitsForEachAnswerGetsItAtOnce) {
  Loop loop;
  auto a = makeHost(loop, 1);
  auto b = makeHost(loop, 2);
  auto go = std::make_shared<std::atomic<bool>>(false);
  b->SetStreamHandler("/later/1", [go](std::shared_ptr<Stream> s) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !go->load(); ++i) {
      t.expires_after(5ms);
      co_await t.async_wait(kAsTuple);
    }
    if (co_await s->Write(base::AsBytes("late"))) co_await s->Close();
  });
  b->SetStreamHandler("/echo/1", EchoHandler(100000));
  a->AddAddrs(b->Id(), b->ListenAddrs());
  auto conn = loop.Run(a->Connect(b->Id()));
  ASSERT_TRUE(conn) << conn.error().Message();

  auto opened = loop.Run(a->NewStream(b->Id(), protos("/later/1"), Context{}.WithTimeout(5s)));
  ASSERT_TRUE(opened) << opened.error().Message();
  go->store(true);
  auto late = loop.Run([](std::shared_ptr<Stream> s) -> Task<Result<Bytes>> {
    Bytes buf(4);
    EKV_CO_CHECK(co_await ReadFull(*s, buf));
    co_return buf;
  }(*opened));
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(*late, Bytes(base::AsBytes("late").begin(), base::AsBytes("late").end()));

  auto stepwise = loop.Run([](std::shared_ptr<Connection> c) -> Task<Result<std::string>> {
    auto s = co_await c->Session().OpenStream();
    if (!s) co_return base::Fail(s.error());
    (*s)->SetDeadline(std::chrono::steady_clock::now() + 5s);
    EKV_CO_CHECK(co_await (*s)->Write(EncodeMultistreamMessage(kMultistreamId)));
    auto header = co_await ReadMultistreamMessage(**s);
    if (!header) co_return base::Fail(header.error());
    EKV_CO_CHECK(co_await (*s)->Write(EncodeMultistreamMessage("/echo/1")));
    auto agreed = co_await ReadMultistreamMessage(**s);
    if (!agreed) co_return base::Fail(agreed.error());
    EKV_CO_CHECK(co_await (*s)->Write(base::AsBytes("hello")));
    Bytes buf(5);
    EKV_CO_CHECK(co_await ReadFull(**s, buf));
    co_return *header + " " + *agreed + " " + std::string(base::AsText(buf));
  }(*conn));
  ASSERT_TRUE(stepwise) << stepwise.error().Message();
  EXPECT_EQ(*stepwise, std::string(kMultistreamId) + " /echo/1 hello");
  EXPECT_TRUE(loop.Run(a->Close()));
  EXPECT_TRUE(loop.Run(b->Close()));
}

}  // namespace
}  // namespace ekv::libp2p
