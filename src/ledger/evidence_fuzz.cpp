// Equivocation evidence arrives from peers, on its own or inside a penalty
// block. Whatever decodes must be judged without a crash, and no evidence
// that these wallets never signed may ever convict a seat.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace ekv;
using namespace ekv::ledger;

struct Chain {
  Config cfg;
  std::unique_ptr<Ledger> l;
};

// A pair chain with one committed block, its certificate by both seats.
const Chain& chain() {
  static const Chain* c = [] {
    auto* out = new Chain();
    std::vector<wallet::Wallet> seats;
    for (const char* phrase :
         {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
          "abandon about",
          "legal winner thank year wave sausage worth useful legal winner thank yellow"}) {
      seats.push_back(std::move(*wallet::Wallet::FromMnemonic(phrase, "")));
    }
    std::sort(seats.begin(), seats.end(),
              [](const auto& x, const auto& y) { return x.Address() < y.Address(); });
    out->cfg.ChainID = std::string(kPairPrefix) + "fuzz";
    out->cfg.GenesisTime = 1'699'999'200;
    out->cfg.EconomyVersion = 3;
    for (const auto& w : seats) out->cfg.CommitteeAddresses.push_back(w.Address());
    out->l = std::move(*Ledger::New(out->cfg));
    Block b = *out->l->MakeBlock(0, {}, {});
    const std::string gid = GenesisID(out->cfg);
    uint16_t seat = 0;
    for (const auto& w : seats) {
      const auto key = w.PublicKey();
      const base::Bytes pub(key.begin(), key.end());
      const auto a = w.Sign(approvalMessage(gid, b));
      b.Approvals.push_back({0, seat, pub, base::Bytes(a.begin(), a.end())});
      ++seat;
    }
    seat = 0;
    for (const auto& w : seats) {
      const auto key = w.PublicKey();
      const auto s = w.Sign(committeeMessage(gid, 1'024, b));
      b.Certificate.push_back(
          {1'024, seat, base::Bytes(key.begin(), key.end()), base::Bytes(s.begin(), s.end())});
      ++seat;
    }
    if (!out->l->ApplyBlock(b, 1'800'000'000)) std::abort();
    return out;
  }();
  return *c;
}

// Near-valid evidence: the committed block's real commit vote, a made-up
// second one.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  const Block b = chain().l->BlockAt(1).first;
  const Attestation& a = b.Certificate[0];
  Penalty p{1,
            a.Member,
            encoding::HexEncode(a.PublicKey),
            a.Ballot,
            encoding::HexEncode(a.Signature),
            std::string(64, 'b'),
            std::string(128, 'c')};
  const std::string text = *json::Encode(p);
  return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(text.begin(), text.end())};
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = json::Decode<Penalty>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  if (p->digest().size() != 64) std::abort();
  if (chain().l->MakePenaltyBlock(*p)) std::abort();
  return 0;
}

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
