// What tor writes and answers (control-port file, listener reply, service
// host name) and host names from peers: checks must never crash, and a name
// accepted as a host re-encodes from its own key.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "onion/tor.hpp"
#include "platform/encoding/encoding.hpp"

extern "C" size_t EkvFuzzSeedCount() { return 3; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    std::vector<std::string> texts = {"PORT=127.0.0.1:9151\n",
                                      "250-net/listeners/socks=\"127.0.0.1:9050\"\r\n",
                                      ekv::onion::HostFromKey(std::vector<uint8_t>(32, 9))};
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace ekv::onion;
  if (auto c = controlEndpoint(in); c && !loopbackEndpoint(*c)) std::abort();
  if (auto v = listenerValue(in); v && v->find('"') == 0) std::abort();
  if (ValidHost(in)) {
    auto raw = ekv::encoding::Base32Decode(in.substr(0, 56));
    if (!raw || HostFromKey(ekv::base::ByteView(raw->data(), 32)) != in) std::abort();
  }
  (void)loopbackEndpoint(in);
  return 0;
}
