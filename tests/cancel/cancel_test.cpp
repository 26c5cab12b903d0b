// Ending one context ends every operation pending under it at once, with the
// one "cancelled" identity, whichever layer the operation belongs to. Each
// layer adds its pending operation to the table below.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filecrypto/filecrypto.hpp"
#include "filecrypto/test_fixtures.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/pool.hpp"
#include "platform/http/http.hpp"
#include "platform/libp2p/host/host.hpp"
#include "platform/tor/socks.hpp"

namespace ekv {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using base::Bytes;
using base::Context;
using base::Status;
using base::SteadyClock;
using base::SteadyTime;

// One operation under test: started under ctx, it calls `started` once it is
// truly pending (its peer has seen it) and `ended` when it returns.
struct Pending {
  std::string name;
  std::promise<void> started;
  std::promise<std::pair<Status, SteadyTime>> ended;
  void End(Status s) { ended.set_value({std::move(s), SteadyClock::now()}); }
};

// A loopback server that accepts, reads what it is sent, and never answers:
// a SOCKS proxy building a slow circuit, an HTTP server thinking. `seen`
// fires once the first bytes have arrived.
class SilentServer {
 public:
  SilentServer(asio::any_io_executor ex, std::promise<void>& seen)
      : acceptor_(ex, {asio::ip::address_v4::loopback(), 0}), seen_(seen) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  ~SilentServer() {
    // The loop may still run: close on it, and wait.
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [&] {
      std::error_code ignored;
      acceptor_.close(ignored);
      if (peer_) peer_->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

 private:
  base::Task<void> serve() {
    auto [ec, s] = co_await acceptor_.async_accept(base::kAsTuple);
    if (ec) co_return;
    peer_.emplace(std::move(s));
    uint8_t byte;
    auto [rec, n] = co_await asio::async_read(*peer_, asio::buffer(&byte, 1), base::kAsTuple);
    if (!rec) seen_.set_value();
    std::array<uint8_t, 4096> rest;
    for (;;) {
      auto [e, m] = co_await peer_->async_read_some(asio::buffer(rest), base::kAsTuple);
      if (e) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::optional<tcp::socket> peer_;
  std::promise<void>& seen_;
};

base::Task<void> socksConnect(tcp::endpoint proxy, Context ctx, Pending* p) {
  auto s = co_await tor::SocksConnect(proxy, "peer.example", 443, ctx);
  p->End(s ? Status() : base::Fail(s.error()));
}

base::Task<void> httpRequest(const http::Client* client, std::string url, Context ctx, Pending* p) {
  http::Request req;
  req.url = std::move(url);
  auto r = co_await client->DoAsync(std::move(ctx), std::move(req));
  p->End(r ? Status() : base::Fail(r.error()));
}

// A read on a stream whose peer has the stream and sends nothing.
base::Task<void> libp2pRead(std::shared_ptr<libp2p::Host> host, libp2p::PeerId peer, Context ctx,
                            Pending* p) {
  std::vector<std::string> protocols{"/quiet/1"};
  auto s = co_await host->NewStream(peer, protocols);
  if (!s) {
    p->End(base::Fail(s.error()));
    co_return;
  }
  Bytes hello{1}, buf(16);
  if (auto w = co_await (*s)->Write(hello); !w) {
    p->End(base::Fail(w.error()));
    co_return;
  }
  auto r = co_await base::WithDeadline(ctx, (*s)->ReadSome(buf));
  p->End(r ? Status() : base::Fail(r.error()));
}

std::shared_ptr<libp2p::Host> libp2pHost(asio::any_io_executor ex, uint8_t seed) {
  libp2p::HostConfig cfg;
  cfg.listen = {*libp2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = libp2p::Host::New(ex, *libp2p::KeyPair::FromSeed(Bytes(32, seed)), std::move(cfg));
  EXPECT_TRUE(h) << h.error().Message();
  return *h;
}

TEST(Cancel, OneContextEndsEveryPendingOperationAtOnce) {
  base::IoThreads loop(2);
  base::CancelSource node;
  std::vector<std::unique_ptr<Pending>> ops;
  auto add = [&](std::string name) {
    ops.push_back(std::make_unique<Pending>());
    ops.back()->name = std::move(name);
    return ops.back().get();
  };

  // SOCKS connect: the proxy has the greeting and never answers.
  Pending* socks = add("SOCKS connect");
  SilentServer proxy(loop.Executor(), socks->started);
  asio::co_spawn(loop.Executor(), socksConnect(proxy.Endpoint(), node.Get(), socks),
                 asio::detached);

  // HTTP request: the server has the request and never answers.
  Pending* web = add("HTTP request");
  SilentServer server(loop.Executor(), web->started);
  const http::Client client({.transport = http::NewCurlTransport()});
  asio::co_spawn(loop.Executor(),
                 httpRequest(&client,
                             "http://" + server.Endpoint().address().to_string() + ":" +
                                 std::to_string(server.Endpoint().port()) + "/r/1",
                             node.Get(), web),
                 asio::detached);

  // Recovery fetch: every host of the stripe is asked and none answers.
  Pending* fetch = add("recovery fetch");
  using namespace filecrypto::testing;
  const Bytes seed = testSeed(), data = pattern(1000);
  MemorySink store;
  auto manifest =
      filecrypto::EncryptRecovery(seed, "f.bin", bytesSource(data), 1000, 4, store.sink(), {});
  ASSERT_TRUE(manifest) << manifest.error().Message();
  std::atomic<int> asked{0};
  const filecrypto::RecoveryFetch silent = [&](const Context& ctx,
                                               const filecrypto::Shard&) -> base::Result<Bytes> {
    if (++asked == 4) fetch->started.set_value();
    ctx.Wait();
    return base::Fail(ctx.Err().error());
  };
  std::thread decrypting([&] {
    Collector out;
    fetch->End(filecrypto::DecryptRecovery(node.Get(), seed, *manifest, silent, out.writer()));
  });

  // libp2p read: the peer has the stream and its first byte, and stays quiet.
  Pending* read = add("libp2p read");
  auto reader = libp2pHost(loop.Executor(), 1), quiet = libp2pHost(loop.Executor(), 2);
  quiet->SetStreamHandler("/quiet/1",
                          [read](std::shared_ptr<libp2p::Stream> s) -> base::Task<void> {
                            Bytes buf(16);
                            if (co_await s->ReadSome(buf)) read->started.set_value();
                            while (co_await s->ReadSome(buf)) {
                            }
                          });
  reader->AddAddrs(quiet->Id(), quiet->ListenAddrs());
  asio::co_spawn(loop.Executor(), libp2pRead(reader, quiet->Id(), node.Get(), read),
                 asio::detached);

  for (auto& op : ops) {
    ASSERT_EQ(op->started.get_future().wait_for(10s), std::future_status::ready) << op->name;
  }
  std::vector<std::future<std::pair<Status, SteadyTime>>> ended;
  for (auto& op : ops) ended.push_back(op->ended.get_future());
  for (auto& e : ended) EXPECT_EQ(e.wait_for(50ms), std::future_status::timeout);  // still pending

  const SteadyTime cancelled_at = SteadyClock::now();
  node.Cancel();
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i]->name);
    ASSERT_EQ(ended[i].wait_for(10s), std::future_status::ready);
    auto [status, at] = ended[i].get();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Is(base::ErrCanceled)) << status.error().Message();
    EXPECT_LT(at - cancelled_at, 100ms);
    std::printf("%s ended %.2f ms after the cancel\n", ops[i]->name.c_str(),
                std::chrono::duration<double, std::milli>(at - cancelled_at).count());
  }
  decrypting.join();
  for (auto& h : {reader, quiet}) {
    EXPECT_TRUE(asio::co_spawn(loop.Executor(), h->Close(), asio::use_future).get());
  }
}

}  // namespace
}  // namespace ekv
