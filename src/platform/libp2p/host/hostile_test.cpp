// Peers that try to make a host hold memory or descriptors for them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/libp2p/core/varint.hpp"
#include "platform/libp2p/host/host.hpp"
#include "platform/libp2p/host/testing.hpp"
#include "platform/libp2p/upgrader/multistream.hpp"
#include "platform/libp2p/upgrader/upgrader.hpp"

namespace ekv::libp2p {
namespace {

using asio::ip::tcp;
using testing::Loop;
using testing::makeHost;
using testing::seeded;
using namespace std::chrono_literals;

tcp::endpoint listenEndpoint(const Host& h) {
  auto ep = h.ListenAddrs()[0].TcpEndpoint();
  return {asio::ip::make_address(ep->host), ep->port};
}

template <class Pred>
bool hostileEventually(Pred p, std::chrono::milliseconds within = 10s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Bytes yamuxFrame(YamuxType t, uint16_t flags, uint32_t id, uint32_t len) {
  Bytes f(kYamuxHeaderLen);
  EncodeYamuxHeader({0, t, flags, id, len}, f.data());
  return f;
}

// Opens `streams` streams, grants the host a large send window on each and
// proposes `proposals` unknown protocols on each; then reads nothing, ever.
Task<Result<Upgraded>> proposalFlood(tcp::socket sock, PeerId target, int streams, int proposals) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  UpgradeOptions opts;
  opts.initiator = true;
  opts.expected_remote = target;
  auto up = co_await Upgrade(strand, std::make_shared<TcpStream>(std::move(sock)), seeded(1),
                             std::move(opts));
  if (!up) co_return base::Fail(up.error());
  Bytes body = EncodeMultistreamMessage(kMultistreamId);
  for (int i = 0; i < proposals; ++i) base::Append(body, EncodeMultistreamMessage("/a"));
  Bytes flood;
  for (int i = 0; i < streams; ++i) {
    uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
    base::Append(flood, yamuxFrame(YamuxType::kWindowUpdate, kSyn, id, 16 << 20));
    base::Append(flood, yamuxFrame(YamuxType::kData, 0, id, static_cast<uint32_t>(body.size())));
    base::Append(flood, body);
  }
  EKV_CO_CHECK(co_await up->secure->Write(flood));
  co_return std::move(*up);
}

TEST(Hostile, RefusedProposalFloodFromAPeerThatDoesNotReadStaysBounded) {
  Loop loop;
  HostConfig cfg;
  cfg.yamux.write_queue = 256 << 10;
  cfg.yamux.write_stall = 1s;
  // Only the stalled writer may end the connection: the unanswered ping and
  // the negotiations' deadline would end it too, and hide a writer that never
  // gives up.
  cfg.yamux.keep_alive_timeout = 1h;
  cfg.negotiate_timeout = 1h;
  auto b = makeHost(loop, 2, cfg);
  tcp::socket sock(loop.Ctx());
  sock.open(tcp::v4());
  // A small receive buffer keeps the kernel from soaking up the replies.
  sock.set_option(asio::socket_base::receive_buffer_size(4096));
  sock.connect(listenEndpoint(*b));
  // 200 streams x 2,000 refusals is about 6 MB of replies.
  auto peer = loop.Run(proposalFlood(std::move(sock), b->Id(), 200, 2000));
  ASSERT_TRUE(peer) << peer.error().Message();

  ASSERT_TRUE(hostileEventually([&] { return !b->Conns().empty(); }));
  auto conn = b->Conns()[0];
  size_t peak = 0;
  // The host answers until the kernel's buffers are full, which takes a slow
  // build many seconds; the bound is only against a hang.
  bool closed = hostileEventually(
      [&] {
        peak = std::max(peak, conn->Session().QueuedBytes());
        return conn->IsClosed() || peak > (4u << 20);
      },
      120s);
  // The queue and the batch being written, each up to the queue bound plus
  // the room for small writes, plus one frame.
  EXPECT_LE(peak, 2 * ((256u << 10) + (256u << 10)) + (64u << 10));
  EXPECT_TRUE(closed) << "a peer that does not read keeps its connection";
  EXPECT_TRUE(hostileEventually([&] { return b->Conns().empty(); }));
}

TEST(Hostile, IdentifyRecordsGoWithThePeersLastConnection) {
  Loop loop;
  auto b = makeHost(loop, 2);
  auto addr = b->ListenAddrs()[0].WithPeer(b->Id());
  auto connectAndIdentify = [&](const std::shared_ptr<Host>& c) {
    auto conn = loop.Run(c->Connect(addr));
    ASSERT_TRUE(conn) << conn.error().Message();
    // The host identifies inbound peers on its own time.
    ASSERT_TRUE(hostileEventually([&] { return b->PeerInfo(c->Id()).has_value(); }));
  };

  // Fresh identities that come and go.
  std::vector<PeerId> gone;
  for (uint8_t seed = 100; seed < 120; ++seed) {
    auto c = makeHost(loop, seed);
    connectAndIdentify(c);
    gone.push_back(c->Id());
    ASSERT_TRUE(loop.Run(c->Close()));
  }
  // One identity on two connections keeps its record until both are gone.
  auto first = makeHost(loop, 50), second = makeHost(loop, 50);
  connectAndIdentify(first);
  connectAndIdentify(second);
  ASSERT_TRUE(hostileEventually([&] { return b->ConnsToPeer(first->Id()).size() == 2; }));
  ASSERT_TRUE(loop.Run(first->Close()));
  ASSERT_TRUE(hostileEventually([&] { return b->ConnsToPeer(first->Id()).size() == 1; }));
  EXPECT_TRUE(b->PeerInfo(first->Id()));

  ASSERT_TRUE(loop.Run(second->Close()));
  ASSERT_TRUE(hostileEventually([&] { return b->Peers().empty(); }));
  gone.push_back(first->Id());
  for (const auto& id : gone) EXPECT_FALSE(b->PeerInfo(id)) << id.ToString();
}

// A raw TCP connection from `from` that never speaks.
struct Silent {
  int fd = -1;
  Silent(const char* from, const tcp::endpoint& to) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    tcp::endpoint src(asio::ip::make_address(from), 0);
    EXPECT_EQ(::bind(fd, src.data(), static_cast<socklen_t>(src.size())), 0) << from;
    EXPECT_EQ(::connect(fd, to.data(), static_cast<socklen_t>(to.size())), 0);
  }
  ~Silent() { ::close(fd); }
  // True when the host answers with its negotiation header, false when it
  // hangs up at once.
  bool Held() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char buf[64];
    return ::recv(fd, buf, sizeof buf, 0) > 0;
  }
};

TEST(Hostile, HalfOpenHandshakesAreCappedPerHostAndPerAddress) {
  Loop loop;
  HostConfig cfg;
  cfg.max_pending_handshakes = 5;
  cfg.max_pending_per_ip = 3;
  cfg.dial_timeout = 60s;  // the handshake deadline alone would hold them all
  auto b = makeHost(loop, 2, cfg);
  auto to = listenEndpoint(*b);
  struct Case {
    const char* from;
    bool held;
  } cases[] = {
      {"127.0.0.1", true},  {"127.0.0.1", true}, {"127.0.0.1", true},
      {"127.0.0.1", false},                                             // fourth from one address
      {"127.0.0.2", true},  {"127.0.0.2", true}, {"127.0.0.2", false},  // sixth for the host
  };
  std::vector<std::unique_ptr<Silent>> open;
  for (const auto& c : cases) {
    open.push_back(std::make_unique<Silent>(c.from, to));
    EXPECT_EQ(open.back()->Held(), c.held) << c.from << " #" << open.size();
  }
  // A handshake that ends gives its slot back.
  open.erase(open.begin());
  auto a = makeHost(loop, 1);
  bool connected = hostileEventually([&] {
    auto c = loop.Run(a->Connect(b->ListenAddrs()[0].WithPeer(b->Id())));
    return bool(c);
  });
  EXPECT_TRUE(connected);
}

Task<void> closeHolding(std::shared_ptr<Host> h) { co_await h->Close(); }

// Close on one thread and the destructor on another touch the listeners;
// each listening descriptor must be closed once, by one of them.
TEST(Hostile, CloseAndDestroyOnDifferentThreadsCloseEachListenerOnce) {
  Loop loop;
  for (int i = 0; i < 50; ++i) {
    auto h = makeHost(loop, 1);
    if (i % 2) {
      EXPECT_TRUE(loop.Run(h->Close()));
    } else {
      // Closing on the loop while this thread lets go: whichever is last ends the host.
      asio::co_spawn(loop.Ctx(), closeHolding(h), asio::detached);
    }
    h.reset();
    // Opened where the listener's number may be reused: a second close of
    // the listener would close this instead.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::this_thread::sleep_for(1ms);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace ekv::libp2p
