// Peers hand over equivocation evidence ("committee-evidence") and certified
// blocks that may conflict with this node's own ("committee-commit"). Neither
// may crash the checks, and nothing these seats never signed twice may be
// filed or convict anyone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/service/service.hpp"
#include "chainnet/wire/frame.hpp"
#include "chainnet/wire/messages.hpp"
#include "ledger/committee.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

// The configuration and the ledger made from it, kept together and shared by the seeds and each
// fuzz run.
struct Chain {
  ledger::Config cfg;
  std::unique_ptr<ledger::Ledger> l;
};

// A three-seat rotating chain with one block certified by two seats.
const Chain& chain() {
  // Built on the first call, which happens while kSeeds is being initialised, and kept until the
  // process ends. Being local to the function, it is ready whichever caller comes first.
  static const Chain* c = [] {
    auto* out = new Chain();
    std::vector<wallet::Wallet> seats;
    for (const char* phrase :
         {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
          "abandon about",
          "legal winner thank year wave sausage worth useful legal winner thank yellow",
          "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"}) {
      seats.push_back(std::move(*wallet::Wallet::FromMnemonic(phrase, "")));
    }
    // The committee list below is filled in this order, so seats[i] is the wallet of committee
    // member i and the loops can use one index for both.
    std::sort(seats.begin(), seats.end(),
              [](const auto& x, const auto& y) { return x.Address() < y.Address(); });
    out->cfg.ChainID = std::string(ledger::kOpenPrefix) + "fuzz";
    out->cfg.GenesisTime = 1'699'999'200;
    out->cfg.EconomyVersion = 3;
    for (const auto& w : seats) out->cfg.CommitteeAddresses.push_back(w.Address());
    out->l = std::move(*ledger::Ledger::New(out->cfg));
    ledger::Block b = *out->l->MakeBlock(0, {}, {});
    const std::string gid = ledger::GenesisID(out->cfg);
    // Approvals go in before the certificate is made, so the committee votes below sign the block
    // with its approvals already present.
    for (uint16_t seat = 0; seat < 2; ++seat) {
      const auto key = seats[seat].PublicKey();
      const base::Bytes pub(key.begin(), key.end());
      const auto a = seats[seat].Sign(ledger::approvalMessage(gid, b));
      b.Approvals.push_back({0, seat, pub, base::Bytes(a.begin(), a.end())});
    }
    for (uint16_t seat = 0; seat < 2; ++seat) {
      const auto key = seats[seat].PublicKey();
      // The 32 in the signed message has to equal the 32 stored with the signature in the
      // certificate; changing one alone would make the vote disagree with its record.
      const auto s = seats[seat].Sign(ledger::committeeMessage(gid, 32, b));
      b.Certificate.push_back(
          {32, seat, base::Bytes(key.begin(), key.end()), base::Bytes(s.begin(), s.end())});
    }
    // The harness depends on block 1 being there, so a rejected block ends the process at once.
    if (!out->l->ApplyBlock(b, 1'800'000'000)) std::abort();
    return out;
  }();
  return *c;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The committed block again under a forged certificate, and evidence made
// of its real vote and a made-up second one.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  const ledger::Block b = chain().l->BlockAt(1).first;
  request commit;
  commit.Method = "committee-commit";
  commit.Certified = b;
  // The committed block was made for slot 0. Moving the copy to slot 1 gives a different block at
  // the same height.
  commit.Certified->Slot = 1;
  // Keeps the voters' keys and ballots but replaces each signature with 64 equal bytes.
  for (auto& a : commit.Certified->Certificate) a.Signature.assign(64, 7);
  request evidence;
  evidence.Method = "committee-evidence";
  const ledger::Attestation& a = b.Certificate[0];
  // The first half is a genuine vote for block 1. The second half has the right lengths only: 64
  // hex digits for a hash and 128 for a 64-byte signature.
  evidence.Penalty = ledger::Penalty{1,
                                     a.Member,
                                     encoding::HexEncode(a.PublicKey),
                                     a.Ballot,
                                     encoding::HexEncode(a.Signature),
                                     std::string(64, 'b'),
                                     std::string(128, 'c')};
  return std::vector<std::vector<uint8_t>>{bytes(*json::Encode(commit)),
                                           bytes(*json::Encode(evidence))};
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// There is no range check: i has to be below EkvFuzzSeedCount(). The pointer stays valid because
// the seed list is constant.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  request r;
  // Input that does not decode is a normal outcome and ends the run quietly.
  if (!decodeBody(std::string_view(reinterpret_cast<const char*>(data), size), r)) return 0;
  const ledger::Ledger& l = *chain().l;
  // Each seat that voted signed one block at height 1, so evidence that yields a penalty block
  // here must be false, and the run aborts.
  if (r.Penalty && l.MakePenaltyBlock(*r.Penalty)) std::abort();
  if (r.Certified) {
    for (const auto& p : conflictEvidence(l, *r.Certified)) {
      // Evidence drawn from a certified block has to name height 1, the one height this chain has
      // committed, and the hash of the block that was handed in.
      if (p.Height != 1 || p.Hash != r.Certified->Hash()) std::abort();
      // Only a real second vote convicts.
      if (l.MakePenaltyBlock(p)) std::abort();
    }
  }
  // The ledger is used as const throughout, so one input leaves nothing behind for the next.
  return 0;
}
