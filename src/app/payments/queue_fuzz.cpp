// Plaintext of "wallet-payments.enc" of any shape: decoding must fail with
// one of the queue's own refusals (or a JSON failure), or give a queue that
// encodes and decodes again unchanged and keeps the invariants it checked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/payments/payments.hpp"
#include "ledger/genesis.hpp"
#include "platform/json/json.hpp"
#include "wallet/wallet.hpp"

using namespace ekv;
using namespace ekv::app;

namespace {

// Built once from the well-known BIP-39 test phrase, so the seeds and each later input are checked
// against the same keys.
const wallet::Wallet& owner() {
  static const wallet::Wallet w = *wallet::Wallet::FromMnemonic(
      "legal winner thank year wave sausage worth useful legal winner thank yellow", "");
  return w;
}

// The wallet's own key serves as the validator key, so one wallet is enough to sign transfers and
// complete the network profile.
const ledger::Config& network() {
  static const ledger::Config c = [] {
    ledger::Config c;
    c.ChainID = "ekv-dev-fuzz";
    c.GenesisTime = 1'699'999'200;
    const auto key = owner().PublicKey();
    c.ValidatorPublicKey.assign(key.begin(), key.end());
    return c;
  }();
  return c;
}

WalletQueue expected() {
  WalletQueue q;
  q.Genesis = ledger::GenesisID(network());
  q.Owner = owner().Address();
  return q;
}

// Holds a signed transfer followed by an unsigned one, since the fuzz check accepts a signature at
// index 0 only.
std::string signedQueue() {
  WalletQueue q = expected();
  const std::string to = owner().Address();
  q.Transfers.push_back({.ID = std::string(64, 'a'), .To = to, .Amount = 5});
  q.Transfers[0].Signed = *ledger::NewTransfer(&owner(), to, 5, 1, network());
  q.Transfers.push_back({.ID = std::string(64, 'b'), .To = to, .Amount = 7'500'000'000'000'000});
  return *json::Encode(q);
}

std::vector<std::vector<uint8_t>> seeds() {
  // Built by hand rather than through json::Encode, so that an extra "x" key can be put into the
  // transfer.
  const std::string loose = "{\"genesis\":\"" + expected().Genesis + "\",\"owner\":\"" +
                            expected().Owner + "\",\"transfers\":[{\"id\":\"" +
                            std::string(64, 'c') + "\",\"to\":\"" + expected().Owner +
                            "\",\"amount\":1,\"x\":null}]}";
  std::vector<std::vector<uint8_t>> out;
  for (const std::string& s : {signedQueue(), *json::Encode(expected()), loose}) {
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  // Static, because the caller gets a pointer into this vector that must stay valid after the
  // return. i must be below EkvFuzzSeedCount().
  static const auto all = seeds();
  return &all[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const WalletQueue want = expected();
  base::Result<WalletQueue> q = decodeWalletQueue(base::ByteView(data, size), want, network());
  if (!q) return 0;
  if (q->Genesis != want.Genesis || q->Owner != want.Owner ||
      q->Transfers.size() > kMaxQueuedTransfers) {
    std::abort();
  }
  for (size_t i = 0; i < q->Transfers.size(); ++i) {
    const TransferIntent& t = q->Transfers[i];
    // An amount must lie in 1 to kSupplyCap; a signed transfer at i = 1 aborts whatever its
    // amount.
    if (t.Amount == 0 || t.Amount > ledger::kSupplyCap || (i > 0 && t.Signed)) std::abort();
  }
  base::Result<base::Bytes> again = encodeWalletQueue(*q);
  if (!again) std::abort();
  // The encoded bytes go through the same checks as the input did, so a queue the decoder would
  // refuse afterwards is caught as well as one that comes back changed.
  base::Result<WalletQueue> back = decodeWalletQueue(*again, want, network());
  if (!back || !(*back == *q)) std::abort();
  return 0;
}
