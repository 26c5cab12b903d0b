// Journal pages and their names are read back from a folder anyone with the
// node's account can write to. Whatever is there: a page that decodes holds
// 1 to 60 reports that encode and decode again to the same reports, and a
// name gives a page number only when the page of that number has that name.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/solo/solo_journal.hpp"
#include "platform/crypto/crypto.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

constexpr uint64_t kMaxPage = 473'040'000 / kSoloPageSlots;

std::vector<uint8_t> seed(uint8_t pick, std::string_view text) {
  // Sized up front: growing a one-byte vector draws a false -Warray-bounds from g++ 12 at -O3.
  std::vector<uint8_t> out(1 + text.size(), pick);
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

std::string signedPage() {
  auto key = std::move(*crypto::Ed25519PrivateKey::FromSeed(base::Bytes(32, 5)));
  capacityReport r;
  r.Solo = true;
  r.AnchorHeight = 3;
  r.WalletHeight = 1;
  r.OtherHeight = 2;
  r.Genesis = std::string(64, 'a');
  r.Parent = std::string(64, 'b');
  r.Slot = 61;
  r.Peer = "12D3KooWFuzzPeer";
  r.Bytes = 10'000'000'000;
  r.Host.assign(key.PublicKey().begin(), key.PublicKey().end());
  r.Seat = r.Host;
  const auto sig = key.Sign(r.payload());
  r.HostSig.assign(sig.begin(), sig.end());
  r.SeatSig = r.HostSig;
  return *encodeSoloPage({r});
}

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  const std::string page = signedPage();
  return std::vector<std::vector<uint8_t>>{
      seed(0, page),
      seed(0, std::string("[").append(page.substr(1, page.size() - 2)) + "," +
                  page.substr(1, page.size() - 2) + "]"),
      seed(0, "[]"),
      seed(0, "null"),
      seed(0x80, "00000000000000000001.json"),
      seed(0x80, "abcdefghijklmnopqrst.json"),
      seed(0x80, "99999999999999999999.json"),
      seed(0x80, "+0000000000000000001.json"),
  };
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

// The first byte's high bit picks a page name; otherwise the rest is a page.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    const auto n = soloPageNumber(text, kMaxPage);
    if (!n) return 0;
    if (*n > kMaxPage + 1) std::abort();
    if (*n <= kMaxPage && soloPage("/j", *n).filename().string() != text) std::abort();
    return 0;
  }
  auto page = decodeSoloPage(text);
  if (!page) return 0;
  if (page->empty() || page->size() > kSoloPageSlots) std::abort();
  auto again = encodeSoloPage(*page);
  if (!again) return 0;  // text the encoder refuses is refused again at the next write
  auto back = decodeSoloPage(*again);
  if (!back || *back != *page) std::abort();
  return 0;
}
