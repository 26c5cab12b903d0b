// Plaintext of an outbox record or a queued delivery of any shape: each
// decoder must refuse it or give a record that keeps what it checked and
// encodes and decodes again unchanged. The first byte picks the decoder and,
// for records, the file the plaintext came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/parcels/parcels.hpp"
#include "ledger/genesis.hpp"
#include "platform/json/json.hpp"
#include "wallet/wallet.hpp"

using namespace ekv;
using namespace ekv::app;

namespace {

// The static is built on the first call and then shared, so the network, the contact and each
// input checked in a run rest on one key. The mnemonic is fixed, which keeps that key the same
// from run to run.
const wallet::Wallet& owner() {
  static const wallet::Wallet w = *wallet::Wallet::FromMnemonic(
      "legal winner thank year wave sausage worth useful legal winner thank yellow", "");
  return w;
}

// The owner's key doubles as the validator key. All the fields are constants, so the genesis ID
// derived from them stays the same between calls.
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

const std::string& genesis() {
  static const std::string g = ledger::GenesisID(network());
  return g;
}

parcel::Contact ownContact() {
  base::Bytes x(32, 7);
  const crypto::X25519PrivateKey key = *crypto::X25519PrivateKey::FromBytes(x);
  const crypto::Ed25519PublicKey pub = owner().PublicKey();
  const parcel::SignFunc sign = [](base::ByteView m) { return owner().Sign(m); };
  return *parcel::NewContact(genesis(), "peer-own", {}, &key, sign,
                             base::Bytes(pub.begin(), pub.end()));
}

// A parcel to the own wallet and its payment.
struct Sample {
  PaidParcel record;
  QueuedDelivery queued;
  std::string commitment;
};

// The commitment of the sealed bytes goes into the payment, and the same bytes go into both the
// record and the queued delivery. The three therefore agree, which the encoded seeds need to get
// past the cross-checks.
const Sample& sample() {
  static const Sample s = [] {
    Sample s;
    const parcel::Contact c = ownContact();
    const crypto::Ed25519PublicKey pub = owner().PublicKey();
    const parcel::SignFunc sign = [](base::ByteView m) { return owner().Sign(m); };
    parcel::Payload p{.Text = "fuzz"};
    base::Bytes raw =
        *parcel::SealForHosts(base::Bytes(pub.begin(), pub.end()), sign, {"host-1"}, c, p);
    s.commitment = parcel::Commitment(raw);
    s.record.Contact = c;
    s.record.Raw = raw;
    s.record.Tx = *ledger::NewPrivateDelivery(&owner(), owner().Address(), s.commitment, raw.size(),
                                              5, 1, network());
    s.record.Unsent = true;
    s.queued = {.Contact = c, .Raw = raw, .Gift = 5};
    return s;
  }();
  return s;
}

// The vector is filled with the tag first and the text is copied over all but byte 0: tag 2 with
// "{}" gives 2, '{', '}'.
std::vector<uint8_t> tagged(uint8_t tag, const std::string& text) {
  std::vector<uint8_t> out(1 + text.size(), tag);
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

}  // namespace

// Must equal the number of entries in EkvFuzzSeed's list, which indexes without a bounds check.
extern "C" size_t EkvFuzzSeedCount() { return 4; }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> all = [] {
    PaidParcel recall = sample().record;
    // A recall record may not hold the parcel, so the sample is emptied before the flag is set.
    recall.Raw.clear();
    recall.Unsent = false;
    recall.RecallPending = true;
    recall.Custodians = {"host-1"};
    return std::vector<std::vector<uint8_t>>{
        tagged(0, *encodePaidParcel(sample().record)),
        tagged(1, *encodePaidParcel(recall)),
        tagged(2, *encodeQueuedDelivery(sample().queued)),
        tagged(0, "{\"contact\":null,\"raw\":null,\"tx\":{},\"delivered\":true}"),
    };
  }();
  return &all[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no decoder to pick, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string id = sample().record.Tx.ID();
  // The remainder picks the decoder, so any byte value is usable: 5 gives 2, a queued delivery; 4
  // gives 1, a recall record; 3 gives 0, a record from the .enc file.
  if (data[0] % 3 == 2) {
    base::Result<QueuedDelivery> q = checkQueuedDelivery(text, sample().commitment, genesis());
    if (!q) return 0;
    if (parcel::Commitment(q->Raw) != sample().commitment) std::abort();
    base::Result<std::string> again = encodeQueuedDelivery(*q);
    if (!again) std::abort();
    base::Result<QueuedDelivery> back = checkQueuedDelivery(*again, sample().commitment, genesis());
    // Compares decoded values, not texts, since an accepted input may be spelled differently from
    // what the encoder writes.
    if (!back || !(*back == *q)) std::abort();
    return 0;
  }
  const bool from_recall = data[0] % 3 == 1;
  base::Result<PaidParcel> r = checkPaidParcel(text, id, from_recall, owner().Address(), network());
  if (!r) return 0;
  if (r->Tx.ID() != id || r->RecallPending != from_recall) std::abort();
  if (from_recall && !r->Raw.empty()) std::abort();
  // Escrowed means custodians hold the parcel, so an accepted record must name at least one and
  // keep no bytes itself.
  if (r->Escrowed && (!r->Raw.empty() || r->Custodians.empty())) std::abort();
  base::Result<std::string> again = encodePaidParcel(*r);
  if (!again) std::abort();
  base::Result<PaidParcel> back =
      checkPaidParcel(*again, id, from_recall, owner().Address(), network());
  if (!back || !(*back == *r)) std::abort();
  return 0;
}
