// A request head comes from whatever connects to the loopback port: it must
// parse into a request that keeps every promise of the parser, or fail.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/loopback_host.hpp"

namespace {

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::string> texts = {
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 30\r\n"
      "X-Kestrowin-Session: 00\r\nOrigin: http://127.0.0.1:1\r\n\r\n",
      "POST /drop HTTP/1.1\r\nHost: a\r\nX-Kestrowin-Filename: a%20b%2F..\r\n"
      "Content-Length: 3\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}();

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr uint64_t kLimit = 1 << 20;
  auto req = ekv::webview::ParseRequestHead(in, kLimit);
  if (req) {
    check(in.size() <= ekv::webview::kMaxRequestHead);
    check(req->content_length <= kLimit);
    check(!req->target.empty() && req->target[0] == '/');
    check(req->headers.size() <= ekv::webview::kMaxHeaders);
    for (const auto& [name, value] : req->headers) {
      check(!name.empty() && name != "transfer-encoding");
      for (char c : name) check(!(c >= 'A' && c <= 'Z') && c != ':' && c != ' ');
      check(value.find_first_of("\r\n") == std::string::npos);
    }
  }
  // The drop header's decoding: never longer than its input, and "%"-free
  // input comes back unchanged.
  auto decoded = ekv::webview::PercentDecode(in.substr(0, 512));
  if (decoded) {
    check(decoded->size() <= std::min<size_t>(in.size(), 512));
    if (in.substr(0, 512).find('%') == std::string_view::npos) check(*decoded == in.substr(0, 512));
  }
  return 0;
}
