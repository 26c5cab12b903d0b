// Pages arrive in blocks from peers: the decoder must survive any text, and a page
// that decodes must encode back to a form that decodes to the same page.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "launchproof/launchproof.hpp"
#include "platform/json/json.hpp"
#include "wallet/wallet.hpp"

namespace {
std::vector<uint8_t> text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A page within every shape limit, so that mutations start from one that passes.
std::vector<uint8_t> shaped() {
  ekv::launchproof::Page p;
  p.Operator = ekv::base::Bytes(32, 7);
  p.Recipient = ekv::wallet::AddressFromPublicKey(p.Operator);
  p.Bundles = {{ekv::base::Bytes(3000, 1), ekv::base::Bytes(5, 2)}, {ekv::base::Bytes(9, 3)}};
  p.Start = ekv::base::Bytes(ekv::launchproof::kPointBytes, 4);
  p.Records = {{5, ekv::base::Bytes(ekv::launchproof::kPointBytes, 5)},
               {6, ekv::base::Bytes(ekv::launchproof::kPointBytes, 6)}};
  return text(*ekv::json::Encode(p));
}

const std::vector<std::vector<uint8_t>> kSeeds = {
    text("{}"),
    text(R"({"operator":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","recipient":"r",)"
         R"("certificates":[["AQID","BA=="]],"start":"AAE=","hours":[{"hour":5,"end":"AAI="},)"
         R"({"hour":18446744073709551615,"end":""}]})"),
    shaped(),
};
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ekv::launchproof::Page;
  auto page = ekv::json::Decode<Page>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!page) return 0;
  (void)ekv::launchproof::ShapeOK(*page);
  auto text = ekv::json::Encode(*page);
  if (!text) std::abort();
  auto again = ekv::json::Decode<Page>(*text);
  if (!again || !(*again == *page) || again->Digest() != page->Digest()) std::abort();
  if (page->Empty() && *text != "{}") std::abort();
  return 0;
}
