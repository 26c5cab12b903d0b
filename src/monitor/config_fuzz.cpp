// The monitor server profile comes from the user: a profile that parses
// must hold every rule the client relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/monitor.hpp"
#include "onion/tor.hpp"
#include "platform/encoding/encoding.hpp"

namespace {
const std::string kGenesis(64, 'e');
}

extern "C" size_t EkvFuzzSeedCount() { return 2; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    std::string host = ekv::onion::HostFromKey(std::vector<uint8_t>(32, 3));
    std::vector<std::string> texts = {"{\"kestrowin_monitor\":1,\"genesis\":\"" + kGenesis +
                                          "\",\"hostname\":\"" + host + "\",\"server_key\":\"" +
                                          std::string(62, '1') + "ab\"}",
                                      "{\"kestrowin_monitor\":2,\"genesis\":\"\"}"};
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv;
  // The json layer may read a little past the text (within its page); a
  // clang build cannot tell it that ASan watches, so give it room.
  std::vector<uint8_t> text;
  text.reserve(size + 128);
  text.assign(data, data + size);
  auto c = monitor::ParseConfig(base::ByteView(text.data(), size), kGenesis);
  if (!c) {
    if (!c.error().Is(monitor::ErrInvalidProfile)) std::abort();
    return 0;
  }
  if (size > monitor::kMaxProfile || c->Version != 1 || c->Genesis != kGenesis ||
      !onion::ValidHost(c->Hostname) || !encoding::IsLowerHex(c->ServerKey, 64) ||
      c->ServerKey == std::string(64, '0')) {
    std::abort();
  }
  return 0;
}
