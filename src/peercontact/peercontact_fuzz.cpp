// Book files and hint files come from disk that other programs and users
// write: reading must never crash, and an accepted hint file re-encodes to
// the same document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <vector>

#include "onion/tor.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/crypto/crypto.hpp"

namespace {
constexpr char kGenesis[] = "3f5e1c0d9b8a7968574635241302f1e0d9c8b7a6958473625140312f1e0d9c8b";
}

// Valid documents to mutate from: random bytes alone never carry a signature.
extern "C" size_t EkvFuzzSeedCount() { return 2; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  using namespace ekv::peercontact;
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    auto now = ekv::base::TimePoint{std::chrono::seconds(1800000000)};
    auto key = ekv::crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 7));
    if (!key) std::abort();
    std::vector<uint8_t> priv(key->Seed().view().begin(), key->Seed().view().end());
    priv.insert(priv.end(), key->PublicKey().begin(), key->PublicKey().end());
    std::string host = ekv::onion::HostFromKey(key->PublicKey());
    auto hint = SignHint(priv, kGenesis, host, now);
    auto contact = Sign(priv, kGenesis, host, now);
    if (!hint || !contact) std::abort();
    auto file = EncodeHints({*hint}, kGenesis, now);
    auto book = ekv::json::Encode(*contact);
    if (!file || !book) std::abort();
    std::string doc =
        std::string("{\"version\":1,\"genesis\":\"") + kGenesis + "\",\"records\":[" + *book + "]}";
    return std::vector<std::vector<uint8_t>>{*file, std::vector<uint8_t>(doc.begin(), doc.end())};
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ekv::peercontact;
  ekv::base::ByteView in(data, size);
  auto now = ekv::base::TimePoint{std::chrono::seconds(1800000000)};
  (void)decodeBook(in, kGenesis, now);
  for (bool drop : {false, true}) {
    auto hints = decodeHints(in, kGenesis, now, drop);
    if (!hints) continue;
    auto again = EncodeHints(*hints, kGenesis, now);
    if (!again) std::abort();
    auto back = LiveHints(*again, kGenesis, now);
    if (!back || *back != *hints) std::abort();
  }
  return 0;
}
