// Shared by the onion tests: an event loop on its own thread, a loopback echo
// server and blocking client helpers with time limits.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/async.hpp"

namespace ekv::onion::testing {

using asio::ip::tcp;
using base::kAsTuple;

// Runs an io_context on a thread of its own; tor children launched from it
// live as long as that thread.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }

  template <class T>
  T Run(asio::awaitable<T> task) {
    std::optional<T> result;
    Run(store(std::move(task), result));
    return std::move(*result);
  }
  void Run(asio::awaitable<void> task) {
    std::promise<void> done;
    auto f = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    f.get();
  }
  // Starts task and returns at once; the future holds its result.
  template <class T>
  std::future<T> Start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Echoes every accepted stream until the acceptor closes.
inline asio::awaitable<void> echoStream(tcp::socket s) {
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kAsTuple);
    if (rec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kAsTuple);
    if (wec) co_return;
  }
}

inline asio::awaitable<void> echoServer(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echoStream(std::move(s)), asio::detached);
  }
}

inline std::shared_ptr<tcp::acceptor> StartEcho(Loop& loop) {
  auto a = std::make_shared<tcp::acceptor>(
      loop.Executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::co_spawn(loop.Executor(), echoServer(a), asio::detached);
  return a;
}

inline std::string Text(const tcp::endpoint& ep) {
  return "127.0.0.1:" + std::to_string(ep.port());
}

// Blocking clients for the test thread.
class Client {
 public:
  static std::optional<Client> Connect(const std::string& address) {
    Client c;
    auto colon = address.rfind(':');
    tcp::endpoint ep(asio::ip::make_address_v4(address.substr(0, colon)),
                     static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    std::error_code ec;
    c.socket_->connect(ep, ec);
    if (ec) return std::nullopt;
    return c;
  }
  // Sends n random bytes and reads them back within the limit.
  bool Echo(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<uint8_t> sent(n), back;
    std::mt19937 rng(static_cast<unsigned>(n));
    for (auto& b : sent) b = static_cast<uint8_t>(rng());
    std::error_code ec;
    asio::write(*socket_, asio::buffer(sent), ec);
    if (ec) return false;
    auto end = std::chrono::steady_clock::now() + limit;
    while (back.size() < n) {
      int got = readSome(end, back, n - back.size());
      if (got <= 0) return false;
    }
    return back == sent;
  }
  // True when the other end closes the stream within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    std::vector<uint8_t> ignored;
    return readSome(std::chrono::steady_clock::now() + limit, ignored, 1) == 0;
  }
  tcp::socket& Socket() { return *socket_; }

 private:
  Client()
      : io_(std::make_unique<asio::io_context>()), socket_(std::make_unique<tcp::socket>(*io_)) {}
  // Bytes read (appended to out), 0 at the end of the stream or on a
  // failure, -1 when the deadline passed first.
  int readSome(std::chrono::steady_clock::time_point end, std::vector<uint8_t>& out, size_t max) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{socket_->native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    uint8_t buf[65536];
    ssize_t n = ::recv(socket_->native_handle(), buf, std::min(max, sizeof buf), 0);
    if (n <= 0) return 0;
    out.insert(out.end(), buf, buf + n);
    return static_cast<int>(n);
  }
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<tcp::socket> socket_;
};

inline int SessionFolders(const std::filesystem::path& data) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data, ec)) {
    if (e.path().filename().string().starts_with("session-")) ++n;
  }
  return n;
}

inline bool Alive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

}  // namespace ekv::onion::testing
