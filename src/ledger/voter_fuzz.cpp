// Vote records come back from disk and promises from peers; neither may
// crash its reader, and a record that decodes must keep its meaning through
// its own encoding (the voter rewrites it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/voter.hpp"

namespace {

using namespace ekv::ledger;

const Config& pair() {
  static const Config* c = [] {
    auto* p = new Config();
    p->ChainID = std::string(kPairPrefix) + "fuzz";
    p->GenesisTime = 1'699'999'200;
    p->EconomyVersion = 3;
    p->CommitteeAddresses = {"ekv1a", "ekv1b"};
    return p;
  }();
  return *c;
}

void record(std::string_view in) {
  auto r = decodeVoteRecord(in);
  if (!r) return;
  (void)r->valid(pair());
  auto text = ekv::json::Encode(*r);
  if (!text) return;  // a decoded block may be too large to encode again
  auto back = decodeVoteRecord(*text);
  if (!back || !(*back == *r)) std::abort();
}

void promise(std::string_view in) {
  auto p = ekv::json::Decode<Promise>(in);
  if (!p) return;
  if (VerifyPromise(pair(), *p)) std::abort();  // no key of these seats signs here
  const std::vector<Promise> ps = {*p, *p};
  if (CheckPromises(pair(), p->Height, p->Parent, p->Ballot, ps)) std::abort();
}

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  auto seed = [](char kind, std::string_view text) {
    // Reserved first: g++ 12 misreads an insert that grows a one-byte vector
    // (-Warray-bounds).
    std::vector<uint8_t> out;
    out.reserve(1 + text.size());
    out.push_back(static_cast<uint8_t>(kind));
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  return std::vector<std::vector<uint8_t>>{
      seed(1, R"({"signer":"ekv1b","epoch":3,"allocated":1025,"promised":2049,"accepted":1025,)"
              R"("parent":"abababababababababababababababababababababababababababababababab",)"
              R"("genesis":"g","member":1,"height":4,"hash":"","proposal":{"version":6,)"
              R"("chain_id":"c","height":4,"previous_hash":"","slot":0,"reward_index":0,)"
              R"("transactions":[],"verified_hosts":[],"signature":null}})"),
      seed(1, R"({"outage":{"parent":"p","height":2,"observation":{"public_key":"AAAA",)"
              R"("since":-1,"start":"","until":0,"end":""},"decision":"AQ=="}})"),
      seed(0, R"({"member":1,"public_key":"AAAA","height":1,"parent":"x","ballot":1025,)"
              R"("accepted_ballot":0,"signature":"AAAA"})"),
  };
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    record(in);
  } else {
    promise(in);
  }
  return 0;
}

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
