// Vault codecs on arbitrary bytes: no crash, and whatever decodes encodes back
// to the same bytes. Hashes are recomputed so that inputs reach the field checks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "storage/format.hpp"

namespace {

using namespace ekv::storage;

// Aborts directly instead of using assert, so the check still fires in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

void withHash(ekv::base::Bytes& b, size_t covered, size_t at) {
  Hash256 h = ekv::crypto::Sha256(ekv::base::ByteView(b.data(), covered));
  std::memcpy(b.data() + at, h.data(), 32);
}

}  // namespace

// Must match the list built in EkvFuzzSeed, which indexes it without a bounds check.
extern "C" size_t EkvFuzzSeedCount() { return 3; }

extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  // Static storage keeps the returned pointers valid. The seeds are a record, a resize plan and a
  // lease set, so each of those decoders starts from accepted input.
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    Record r;
    r.generation = 9;
    r.active = true;
    r.length = 77;
    r.leases.kind = kLeaseSet;
    r.leases.key[3] = 1;
    RecordBytes rec = encodeRecord(r);
    ResizePlan plan{5000000000, 8397312, {{1100, 0}, {1191, 1}}};
    std::string set = std::string(64, '1') + "\n" + std::string(64, '2');
    return std::vector<std::vector<uint8_t>>{
        {rec.begin(), rec.end()}, plan.marshal(), ekv::base::ToBytes(set)};
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ekv::base::Bytes in(data, data + size);

  if (size >= 128) {
    ekv::base::Bytes rec(in.begin(), in.begin() + 128);
    withHash(rec, 96, 96);
    // The raw bytes exercise the magic and hash refusals; the re-hashed copy gets past the hash to
    // the field rules.
    for (const auto& b : {ekv::base::Bytes(in.begin(), in.begin() + 128), rec}) {
      std::optional<Record> r = decodeRecord(b, 0);
      // An all-zero copy decodes but would encode with a magic and hash, so it cannot round-trip.
      if (!r || r->generation == 0) continue;
      RecordBytes again = encodeRecord(*r);
      RecordBytes masked;
      std::copy_n(b.begin(), masked.size(), masked.begin());
      std::fill_n(masked.begin() + 17, 3, 0);
      std::fill_n(masked.begin() + 89, 7, 0);
      // Bytes 17 to 19 and 89 to 95 are ignored by the decoder and written as zero by the encoder,
      // so equality is demanded only when they were zero already.
      if (std::equal(masked.begin(), masked.end(), b.begin())) check(again == masked);
    }
  }
  if (size >= 256) (void)chooseRecord(ekv::base::ByteView(in).first(256));

  Hash256 key = ekv::crypto::Sha256(in);
  // Keying the input with its own hash gets it past the first check to the entry rules.
  if (auto ids = parseLeaseSet(in, key)) check(ekv::base::ToBytes(encodeLeaseSet(*ids)) == in);

  ekv::base::Bytes plan = in;
  if (plan.size() >= 56 && plan.size() % 8 == 0) withHash(plan, plan.size() - 32, plan.size() - 32);
  for (const auto& b : {in, plan}) {
    if (auto p = parseResize(b)) check(p->marshal() == b);
  }

  if (size >= 32) {
    HeaderBytes h{};
    std::memcpy(h.data(), in.data(), std::min<size_t>(size, h.size()));
    (void)validHeader(h, static_cast<int64_t>(size));
  }
  return 0;
}
