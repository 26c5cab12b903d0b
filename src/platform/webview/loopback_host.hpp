// A test-only HTTP host on 127.0.0.1 that serves the front-end files and
// answers the browser transport ("/session", "/rpc", "/drop", "/heartbeat",
// "/quit") from the same binding table as the window, so that a browser can
// drive the real page against real native methods.
//
// Only one tab gets a session: a single-use token (handed to the browser in
// the address's fragment) buys one nonce, which every later request carries.
// Requests naming another host or coming from another origin are refused, so
// a web page elsewhere cannot reach the methods through the browser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/bindings.hpp"

namespace ekv::webview {

inline const base::Sentinel ErrBadRequest{"bad request"};
inline const base::Sentinel ErrBodyTooLarge{"request body too large"};
inline const base::Sentinel ErrUnsupportedEncoding{"transfer encoding not supported"};

inline constexpr size_t kMaxRequestHead = 16 * 1024;
inline constexpr size_t kMaxHeaders = 64;

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  uint64_t content_length = 0;
  // The value of a header named once (lower-case name); absent or repeated gives null.
  const std::string* Header(std::string_view lower_name) const;
};

// Parses a request head: everything up to and including the empty line.
// Strict on purpose (no folded lines, no bare LF, one Content-Length of
// digits only, no Transfer-Encoding): a lenient parser is where request
// smuggling starts.
base::Result<HttpRequest> ParseRequestHead(std::string_view head, uint64_t max_body);

// Percent-decoding of a header value ("%2F" and friends); bad escapes fail.
base::Result<std::string> PercentDecode(std::string_view text);

struct LoopbackOptions {
  Assets assets;
  const Bindings* bindings = nullptr;
  // Dropped files are staged in a private folder made under this one.
  std::filesystem::path drop_parent = std::filesystem::temp_directory_path();
  uint64_t max_drop_bytes = uint64_t{1} << 32;
  // Called once, after "/quit" was answered.
  std::function<void()> on_quit;
};

class LoopbackHost {
 public:
  // Listens on 127.0.0.1 on a port of the system's choosing.
  static base::Result<std::unique_ptr<LoopbackHost>> Start(LoopbackOptions options);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  uint16_t Port() const { return port_; }
  // The start page with the session token as its fragment.
  std::string StartUrl() const;
  const std::filesystem::path& DropFolder() const { return drop_dir_; }
  // Stops listening and waits for the connections in flight.
  void Stop();

 private:
  explicit LoopbackHost(LoopbackOptions options);
  void acceptLoop();
  void serve(int fd);
  struct Response;
  Response handle(int fd, const HttpRequest& request, std::string& leftover);
  Response handleDrop(int fd, const HttpRequest& request, std::string& leftover);
  bool sessionValid(const HttpRequest& request);

  LoopbackOptions options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path drop_dir_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t active_ = 0;
  std::string token_;  // cleared once used
  std::string nonce_;  // empty until a session exists
  bool quit_called_ = false;
};

}  // namespace ekv::webview
