// A portable package's profile lies beside the application: the release's
// checks must never crash, and what they accept is a public test chain that
// meets over Tor and passes them again once rewritten.
#include <cstdint>
#include <cstdlib>

#include "app/distribution/distribution.hpp"
#include "onion/tor.hpp"
#include "platform/json/json.hpp"

using namespace ekv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1'048'576) return 0;
  auto n = app::PublicTestProfile(base::ByteView(data, size));
  if (!n) return 0;
  const std::string& chain = n->ledger.ChainID;
  if (!chain.starts_with("ekv-lab-public-v2-") && !chain.starts_with("ekv-lab-public-v1-")) {
    std::abort();
  }
  if (n->transport == "tor-relay" && !onion::ValidHost(n->onion_host)) std::abort();
  if (n->transport != "tor-relay" && n->transport != "tor-mesh") std::abort();
  auto text = json::Encode(*n);
  if (!text || !app::PublicTestProfile(base::AsBytes(*text))) std::abort();
  return 0;
}
