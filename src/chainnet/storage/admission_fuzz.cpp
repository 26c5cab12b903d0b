// Admission batches reach validators from any host, revocation pages and
// purge receipts reach owners from any validator or host. Whatever they
// carry, a batch is admitted only when it is well formed, and a page or a
// receipt passes only within its bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/storage/deletion.hpp"
#include "chainnet/wire/frame.hpp"
#include "chainnet/wire/messages.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

const std::string kLease(64, '7');

std::vector<uint8_t> seed(uint8_t first, std::string_view text) {
  // Sized up front: growing a one-byte vector draws a false -Warray-bounds from g++ 12 at -O3.
  std::vector<uint8_t> out(1 + text.size(), first);
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  const std::string h1(64, '1'), h2(64, '2');
  return std::vector<std::vector<uint8_t>>{
      seed(0, "{\"admission_batch\":{\"owner\":\"ekv1" + std::string(40, 'a') + "\",\"lease\":\"" +
                  kLease + "\",\"items\":[{\"hash\":\"" + h1 + "\",\"size\":1},{\"hash\":\"" + h2 +
                  "\",\"size\":4194304}]},\"method\":\"authorize-upload-batch\"}"),
      seed(3, "{\"more_locations\":true,\"repair_locations\":[{\"hash\":\"" + h1 +
                  "\"}],\"accepted\":\"" + kLease + "\"}"),
      seed(0x40,
           "{\"unattributed\":[\"" + h1 + "\",\"" + h1 + "\"],\"accepted\":\"" + kLease + "\"}"),
  };
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

// The first byte picks which item the engine refuses, how many locations
// were collected before the page, and the hashes asked of the host.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knob = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  request req;
  if (decodeBody(body, req) && req.AdmissionBatch) {
    const admissionBatch& b = *req.AdmissionBatch;
    const size_t refuse = knob % 8;
    size_t asked = 0;
    const response out = b.check("12D3KooWHost", [&](const admissionItem&) {
      return asked++ == refuse ? base::Status(base::Fail("refused")) : base::Ok();
    });
    if (out.Error.empty()) {
      std::set<std::string> seen;
      if (b.Items.size() < 2 || b.Items.size() > 4 || !canonicalID(b.Lease) ||
          out.Accepted != b.receipt("12D3KooWHost") || refuse < b.Items.size())
        std::abort();
      for (const auto& it : b.Items)
        if (!canonicalID(it.Hash) || it.Size == 0 || it.Size > 4194304 ||
            !seen.insert(it.Hash).second)
          std::abort();
    } else if (!out.Accepted.empty()) {
      std::abort();
    }
  }
  if (req.Purge && validPurgeRequest(*req.Purge)) {
    if (req.Purge->Hashes.empty() || req.Purge->Hashes.size() > kMaxPurgeHashes) std::abort();
  }

  response answer;
  if (decodeBody(body, answer)) {
    const size_t collected = (knob & 0x3f) * 1024u / 4;
    if (checkRevocationPage(answer, kLease, collected)) {
      const size_t page = answer.RepairLocations.size();
      if (answer.Accepted != kLease || page > kRevocationPage || collected + page > kMaxLocations ||
          (answer.MoreLocations && page != kRevocationPage))
        std::abort();
    }
    const std::vector<std::string> asked{std::string(64, '1'), std::string(64, '2')};
    if (checkPurgeReceipt(answer, kLease, asked)) {
      std::set<std::string> listed;
      for (const auto& h : answer.Unattributed)
        if ((h != asked[0] && h != asked[1]) || !listed.insert(h).second) std::abort();
    }
  }
  return 0;
}
