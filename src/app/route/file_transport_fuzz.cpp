// "file-transport-v1" is read back from disk whatever it holds: parsing must
// never crash, always give one of the three routes, give a route other than
// "tor" only for the exact content that names it for this genesis, and give
// every route back from its own encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/route/route.hpp"

using namespace ekv;

namespace {

const std::string kGenesis(64, 'c');

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 5; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    std::vector<std::vector<uint8_t>> out;
    for (const char* route : {"tor", "auto", "relay", "auto-direct", "direct"}) {
      const std::string t = app::encodeFileTransport(route, kGenesis);
      out.emplace_back(t.begin(), t.end());
    }
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView content(data, size);
  const std::string route = app::parseFileTransport(content, kGenesis);
  if (route != "tor" && route != "auto" && route != "relay") std::abort();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (route == "relay" && text != app::encodeFileTransport("relay", kGenesis)) std::abort();
  if (route == "auto" && text != app::encodeFileTransport("auto", kGenesis) &&
      text != app::encodeFileTransport("auto-direct", kGenesis)) {
    std::abort();
  }
  if (app::parseFileTransport(base::AsBytes(app::encodeFileTransport(route, kGenesis)), kGenesis) !=
      route) {
    std::abort();
  }
  return 0;
}
