// Test support shared by the unit and interop tests; not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/libp2p/host/host.hpp"

namespace ekv::libp2p::testing {

// An io_context on two threads, so that strand mistakes show up as races.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] {
        ctx_.run();
        ++idle_;
      });
  }
  // Hosts made for the test are closed here, and the loop runs until their
  // tasks have ended: a task group must never be torn down while it counts one.
  ~Loop() {
    for (auto& weak : hosts_)
      if (auto h = weak.lock()) Run(h->Close());
    hosts_.clear();
    work_.reset();
    for (int i = 0; i < 2000 && idle_ < threads_.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  void Adopt(const std::shared_ptr<Host>& h) { hosts_.push_back(h); }
  // Runs task to completion; a hung task ends the test binary rather than CI's budget.
  template <class T>
  T Run(Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(ctx_, deliver(std::move(task), p), asio::detached);
    if (f.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return f.get();
  }
  asio::io_context& Ctx() { return ctx_; }

 private:
  // The result goes to the promise inside the coroutine: passed through
  // co_spawn's completion instead, g++ 12 at -O2 warns that the Error inside
  // a Result may be used uninitialized, in Asio's code.
  template <class T>
  static Task<void> deliver(Task<T> task, std::promise<T>& p) {
    try {
      p.set_value(co_await std::move(task));
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> idle_{0};
  std::vector<std::weak_ptr<Host>> hosts_;
};

inline KeyPair seeded(uint8_t b) { return *KeyPair::FromSeed(Bytes(32, b)); }

// A host on the loop, listening on a loopback port unless told otherwise.
inline std::shared_ptr<Host> makeHost(Loop& loop, uint8_t seed, HostConfig cfg = {}) {
  if (cfg.listen.empty()) cfg.listen = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  auto h = Host::New(loop.Ctx().get_executor(), seeded(seed), std::move(cfg));
  EXPECT_TRUE(h) << h.error().Message();
  loop.Adopt(*h);
  return *h;
}
inline std::vector<std::string> protos(const char* p) { return {p}; }

// Dials that leave from `ip` (any of 127.0.0.0/8 on loopback): a crowd of
// hosts that shares one address.
inline TcpDialer DialFrom(asio::any_io_executor ex, std::string ip) {
  return [ex, ip](const Multiaddr& addr, const Context& ctx) {
    return DialTcpFrom(ex, addr, asio::ip::tcp::endpoint(asio::ip::make_address(ip), 0), ctx);
  };
}

// Dials each peer at its addresses, all at once, each within `within`; a
// result per target, in their order.
inline Task<std::vector<Result<std::shared_ptr<Connection>>>> DialAll(
    std::shared_ptr<Host> h, std::vector<std::pair<PeerId, std::vector<Multiaddr>>> targets,
    std::chrono::milliseconds within = std::chrono::milliseconds(500)) {
  std::vector<Result<std::shared_ptr<Connection>>> out(targets.size(), base::Fail("not run"));
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<size_t>>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Host> h, PeerId p, std::vector<Multiaddr> a,
           Result<std::shared_ptr<Connection>>* slot, std::chrono::milliseconds within,
           std::shared_ptr<std::atomic<size_t>> left) -> Task<void> {
          *slot = co_await h->Connect(p, std::move(a), Context().WithTimeout(within));
          --*left;
        }(h, targets[i].first, targets[i].second, &out[i], within, left),
        asio::detached);
  }
  asio::steady_timer tick(ex);
  while (*left > 0) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(kAsTuple);
  }
  co_return out;
}

inline Task<void> echo(std::shared_ptr<Stream> s, size_t buffer) {
  Bytes buf(buffer);
  while (true) {
    auto n = co_await s->ReadSome(buf);
    if (!n) break;
    if (!co_await s->Write(ByteView(buf).first(*n))) co_return;
  }
  co_await s->Close();
}

// Writes back each read of at most `buffer` bytes until the peer closes.
inline StreamHandler EchoHandler(size_t buffer = 65536) {
  // The stream and size live in the coroutine's frame, not in this closure.
  return [buffer](std::shared_ptr<Stream> s) { return echo(std::move(s), buffer); };
}

}  // namespace ekv::libp2p::testing
