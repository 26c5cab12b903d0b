// Blocks and transactions arrive from peers as JSON. Decoding must never
// crash, the shape checks must take whatever decodes, and a decoded record
// must survive its own encoding unchanged (its hash depends on it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/block.hpp"

namespace {

// Input that does not decode is a normal outcome and returns quietly; abort is how a broken rule
// is reported to the fuzzer.
template <class T>
void check(std::string_view in) {
  auto v = ekv::json::Decode<T>(in, ekv::json::kStrict);
  if (!v) return;
  auto text = ekv::json::Encode(*v);
  if (!text) std::abort();
  auto back = ekv::json::Decode<T>(*text, ekv::json::kStrict);
  // Values are compared, not texts, so a list sent as [] and written back as null does not count
  // as a difference.
  if (!back || !(*back == *v)) std::abort();
  // The verdict is ignored because most decoded input may well be invalid. Hash is compared even
  // then, since it has no shape requirement of its own.
  if constexpr (std::is_same_v<T, ekv::ledger::Block>) {
    (void)v->validateShape();
    if (back->Hash() != v->Hash()) std::abort();
  } else {
    (void)v->validateShape(v->ChainID);
    if (back->ID() != v->ID()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte is read from data[0], so empty input has to leave first.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The low bit picks the record type and the remaining bytes are the JSON text.
  if (data[0] & 1) {
    check<ekv::ledger::Block>(in);
  } else {
    check<ekv::ledger::Transaction>(in);
  }
  return 0;
}

namespace {
// These texts are meant to decode, not to pass validateShape: the block holds several records that
// exclude one another, along with null, empty and short values, so one seed reaches nearly all
// fields.
const std::vector<std::vector<uint8_t>> kSeeds = [] {
  const std::string tx = ekv::base::Sprintf(
      R"({"version":6,"chain_id":"ekv-dev-x","genesis_id":"%s","kind":"storage_payment",)"
      R"("public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","amount":5,"nonce":1,)"
      R"("contract_id":"%s","storage_term":1,"storage_bytes":9,)"
      R"("hosts":[{"address":"ekv1x","bytes":3}],"signature":"AQID"})",
      std::string(64, 'a').c_str(), std::string(64, 'b').c_str());
  const std::string block = ekv::base::Sprintf(
      R"({"recovery":{"custody":"c","members":["m","n"],"proofs":[{"public_key":"AQ==",)"
      R"("since":-1,"start":null,"until":2,"end":"AQI="}]},"launch":{"operator":"AQ==",)"
      R"("certificates":[["AQ==","Ag=="]],"hours":[{"hour":1,"end":"AQ=="}]},)"
      R"("penalty":{"height":1,"member":300,"public_key":"ab","ballot":2,)"
      R"("original_signature":"","other_hash":"","other_signature":""},)"
      R"("rotation":{"candidates":[{"public_key":"AQ==","peer_id":"12D3","custody":"",)"
      R"("signature":null}],"remove":"r"},"approvals":[{"ballot":0,"member":1,)"
      R"("public_key":"AQ==","signature":"AQ=="}],"version":6,"chain_id":"ekv-dev-x",)"
      R"("height":1,"previous_hash":"p","slot":2,"reward_index":0,"transactions":[%s],)"
      R"("verified_hosts":null,"occupied_hosts":[{"address":"a","bytes":1}],)"
      R"("welcome_address":"w","signature":null,"certificate":[]})",
      tx.c_str());
  std::vector<std::vector<uint8_t>> s;
  // The tags 0 and 1 match the low bit tested by LLVMFuzzerTestOneInput.
  for (const auto& [tag, text] : {std::pair{'\0', tx}, std::pair{'\1', block}}) {
    std::vector<uint8_t> seed{static_cast<uint8_t>(tag)};
    seed.insert(seed.end(), text.begin(), text.end());
    s.push_back(std::move(seed));
  }
  return s;
}();
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// The index must be below EkvFuzzSeedCount. The pointer refers to static data that is never
// modified, so the caller must not free it.
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
