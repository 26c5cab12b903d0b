// What a monitor server shows in its handshake: the protocol it picked and
// its certificate chain. Only one certificate with the pinned key and an
// offered protocol may pass. Input: one length byte, the protocol, then DER
// certificates back to back.
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/internal.hpp"
#include "platform/encoding/encoding.hpp"

namespace {

const std::string kGenesis(64, 'e');

struct Pinned {
  std::vector<uint8_t> der;
  ekv::monitor::Config config;
};

const Pinned& pinned() {
  static const Pinned p = [] {
    Pinned out;
    auto c = ekv::monitor::certificate(ekv::monitor::Seed{4});
    if (!c) std::abort();
    int n = i2d_X509(c->cert.get(), nullptr);
    out.der.resize(static_cast<size_t>(n));
    uint8_t* at = out.der.data();
    i2d_X509(c->cert.get(), &at);
    uint8_t raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(c->key.get(), raw, &len);
    out.config = {1, kGenesis, "", ekv::encoding::HexEncode(ekv::base::ByteView(raw, 32))};
    return out;
  }();
  return p;
}

std::vector<uint8_t> input(const std::string& protocol, int copies) {
  // Reserved first: g++ 12 misreads an insert that grows a one-byte vector
  // (-Warray-bounds).
  std::vector<uint8_t> v;
  v.reserve(1 + protocol.size() + size_t(std::max(copies, 0)) * pinned().der.size());
  v.push_back(static_cast<uint8_t>(protocol.size()));
  v.insert(v.end(), protocol.begin(), protocol.end());
  for (int i = 0; i < copies; ++i) v.insert(v.end(), pinned().der.begin(), pinned().der.end());
  return v;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 3; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = {input("kestr-monitor/2/" + kGenesis, 1),
                                                          input("kestr-monitor/1/" + kGenesis, 2),
                                                          input("h2", 1)};
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t plen = data[0];
  if (plen > size - 1) return 0;
  std::string protocol(reinterpret_cast<const char*>(data + 1), plen);
  STACK_OF(X509)* chain = sk_X509_new_null();
  const uint8_t* at = data + 1 + plen;
  const uint8_t* end = data + size;
  while (at < end) {
    X509* x = d2i_X509(nullptr, &at, static_cast<long>(end - at));
    if (!x) break;
    sk_X509_push(chain, x);
  }
  const auto& config = pinned().config;
  if (ekv::monitor::checkServer(chain, protocol, config)) {
    if (sk_X509_num(chain) != 1) std::abort();
    if (protocol != "kestr-monitor/2/" + kGenesis && protocol != "kestr-monitor/1/" + kGenesis) {
      std::abort();
    }
    uint8_t raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(X509_get0_pubkey(sk_X509_value(chain, 0)), raw, &len) != 1 ||
        ekv::encoding::HexEncode(ekv::base::ByteView(raw, 32)) != config.ServerKey) {
      std::abort();
    }
  }
  sk_X509_pop_free(chain, X509_free);
  return 0;
}
