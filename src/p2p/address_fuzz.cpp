// Peer addresses and holder records from other peers on arbitrary bytes: no
// crash, what parses renders back to an address that parses the same, and a
// decoded holder record encodes back to what it decoded.
#include <cstdlib>
#include <string>

#include "p2p/host.hpp"
#include "p2p/node.hpp"
#include "platform/json/json.hpp"

namespace {

using namespace ekv;

// std::abort stays in force where NDEBUG removes assert, so a broken property ends the process in
// a release build too.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Must equal the number of entries in EkvFuzzSeed's list, whose valid indexes are 0 to 3.
extern "C" size_t EkvFuzzSeedCount() { return 4; }

// The list is static and built on the first call, so the returned pointer stays valid between
// calls.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    const std::string peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
    std::vector<std::string> texts = {
        "/ip4/192.168.1.20/tcp/47000/p2p/" + peer,
        "/ip6/2001:db8::1/tcp/1/p2p/" + peer,
        "/p2p/" + peer,
        R"({"peer_id":")" + peer + R"(","addresses":["/ip4/8.8.8.8/tcp/1/p2p/)" + peer + R"("]})",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
    return out;
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (bool allow_private : {false, true}) {
    auto r = p2p::parseAddress(text, allow_private);
    check(bool(r) == bool(p2p::ValidateEndpoint(text, allow_private)));
    if (!r) continue;
    // A bare /p2p/<peer> yields no transport; anything else must yield one, since the rebuilding
    // below reads addrs[0] alone.
    check(r->addrs.size() <= 1);
    std::string again = r->addrs.empty() ? std::string() : r->addrs[0].ToString();
    again.append("/p2p/").append(r->id.ToString());
    auto back = p2p::parseAddress(again, allow_private);
    check(back && back->id == r->id && back->addrs == r->addrs);
    for (const auto& a : r->addrs) {
      p2p::addressGate lan(allow_private, true), open(true, false), strict(false, false);
      check(open.permits(a));
      // One direction only: what the gate permits with both flags false must be public, but a
      // public address may still be refused.
      if (strict.permits(a)) check(libp2p::IsPublicAddr(a));
      (void)lan.permits(a);
    }
  }
  // The same bytes are tried as JSON whether or not they parsed as an address.
  auto rec = json::Decode<p2p::Replica>(text, json::kStrict);
  if (rec) {
    auto enc = json::Encode(*rec);
    check(bool(enc));
    auto again = json::Decode<p2p::Replica>(*enc, json::kStrict);
    // Compares records, not texts, because accepted input may be spaced differently from the
    // encoder's output.
    check(again && *again == *rec);
  }
  return 0;
}
