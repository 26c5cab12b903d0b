// Sealed parcels arrive from any peer and decrypted byte forms from any
// sender: parsing must never crash, and what parses must be the canonical
// encoding of what it parsed to.
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "parcel/internal.hpp"
#include "parcel/parcel.hpp"

namespace {
const std::string kGenesis(64, 'a');

// Keys come from fixed seeds, so an input that was signed or encrypted for them in one run still
// gets as far in the next.
struct Fixture {
  ekv::crypto::Ed25519PrivateKey sender = *ekv::crypto::Ed25519PrivateKey::FromSeed(seed(1));
  ekv::crypto::Ed25519PrivateKey recipient = *ekv::crypto::Ed25519PrivateKey::FromSeed(seed(2));
  ekv::crypto::X25519PrivateKey x = *ekv::crypto::X25519PrivateKey::FromBytes(seed(3));
  static ekv::base::Bytes seed(uint8_t first) {
    ekv::base::Bytes s(32);
    // Fills the 32 bytes by counting up: seed(1) is 1 to 32, seed(2) is 2 to 33, which keeps the
    // three keys distinct.
    std::iota(s.begin(), s.end(), first);
    return s;
  }
  ekv::base::Bytes recipientPub() const {
    return {recipient.PublicKey().begin(), recipient.PublicKey().end()};
  }
};
// Built on the first call, which happens while the seed list below is being initialised.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::vector<uint8_t> sealedSeed(const ekv::parcel::Payload& p, std::vector<std::string> hosts) {
  const Fixture& f = fixture();
  auto contact = *ekv::parcel::NewContact(
      kGenesis, "12D3KooWPeer", {}, &f.x,
      [&](ekv::base::ByteView m) { return f.recipient.Sign(m); }, f.recipientPub());
  const ekv::base::Bytes pub(f.sender.PublicKey().begin(), f.sender.PublicKey().end());
  return *ekv::parcel::SealForHosts(
      pub, [&](ekv::base::ByteView m) { return f.sender.Sign(m); }, hosts, contact, p);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ekv::base::ByteView in(data, size);
  const Fixture& f = fixture();
  if (auto p = ekv::parcel::Parse(in, kGenesis)) {
    auto again = ekv::json::Encode(*p);
    // The sizes are compared first because std::equal reads as many bytes from the new encoding as
    // the input has.
    if (!again || ekv::base::AsBytes(*again).size() != size ||
        !std::equal(in.begin(), in.end(), again->begin()))
      std::abort();
    auto opened = ekv::parcel::Open(in, kGenesis, f.recipientPub(), &f.x);
    // A refusal to open is fine; only an opened payload that breaks the content rules aborts.
    if (opened && !ekv::parcel::validatePayload(*opened)) std::abort();
  }
  // The raw input also goes straight to the decoder, since mutated bytes seldom get past the
  // signature and decryption.
  if (auto p = ekv::parcel::decodePayload(in)) {
    auto form = ekv::parcel::encodePayload(*p);
    if (!form || form->size() != size || !std::equal(in.begin(), in.end(), form->data()))
      std::abort();
  }
  (void)ekv::parcel::Commitment(in);
  return 0;
}

namespace {
// Has to stay below kGenesis, which sealing reads: objects in one file are initialised in order of
// definition. The third seed is a bare byte form for the decoder.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  return std::vector<std::vector<uint8_t>>{
      sealedSeed({"hello", "", {}}, {}),
      sealedSeed({"with file", "a.txt", {1, 2, 3}}, {"12D3KooWHostA", "12D3KooWHostB"}),
      {0, 0, 0, 2, 0, 0, 0, 5, 'h', 'i', 'a', '.', 't', 'x', 't', 9, 8, 7},
  };
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The index must be below the count; the pointer stays valid while the program runs.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
