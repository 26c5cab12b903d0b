// Control-port replies, the control-port file and listener lists come from
// another process: parsing must never crash, and a parsed reply keeps every
// line it was fed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tor/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ekv::tor::ParseControlPortFile(in);
  (void)ekv::tor::ParseListeners(in);
  (void)ekv::tor::ParseKeyValues(in);
  (void)ekv::tor::Unquote(in);

  ekv::tor::ReplyParser parser;
  std::string_view rest = in;
  size_t fed = 0;
  while (!rest.empty()) {
    // When no newline is left, nl is npos and substr takes the whole remainder, so an unterminated
    // last line is still fed.
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto done = parser.Feed(line);
    // A refused line ends the run; the parser is not fed again after an error.
    if (!done) break;
    ++fed;
    if (*done) {
      auto reply = parser.Take();
      // Data lines are folded into the '+' line that opened them, so a reply may hold fewer lines
      // than were fed but never more. The config-text seed feeds five lines and yields two.
      if (reply.lines.empty() || reply.lines.size() > fed) std::abort();
      if (reply.status != reply.lines.back().status) std::abort();
      // The parser is reused for the next reply in the same input, so the count restarts with it.
      fed = 0;
    }
  }
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  std::vector<std::vector<uint8_t>> s;
  for (std::string_view t :
       {"250-net/listeners/socks=\"127.0.0.1:9050\" \"[::1]:9050\"\n250 OK",
        "250+config-text=\nSocksPort 0\n..x\n.\n250 OK", "PORT=127.0.0.1:9151\n",
        "250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"/a\\\\b\\042\"\n250 OK",
        "650 CIRC 1 BUILT\n515 Authentication failed"}) {
    s.emplace_back(t.begin(), t.end());
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The pointer refers into kSeeds and stays valid while the program runs; i must be below
// EkvFuzzSeedCount().
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
