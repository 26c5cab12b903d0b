// Catalog plaintext of any shape, sealed for the fixed wallet: decoding must
// fail cleanly or give records that encode and decode again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "filecrypto/filecrypto.hpp"
#include "localfs/localfs.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "wallet/wallet.hpp"

using namespace ekv;
using namespace ekv::app;

namespace {

// The fixed mnemonic gives the same wallet in each run, so a seed or a saved input behaves the
// same when replayed. The function-local static derives it once, and every later call returns the
// same reference.
const wallet::Wallet& owner() {
  static const wallet::Wallet w = *wallet::Wallet::FromMnemonic(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about",
      "");
  return w;
}

ledger::Config network() {
  ledger::Config c;
  c.ChainID = "ekv-dev-fuzz";
  c.GenesisTime = 1'699'999'200;
  const auto key = owner().PublicKey();
  c.ValidatorPublicKey.assign(key.begin(), key.end());
  return c;
}

// A confirmed plain record and a deletion record of the fixed wallet.
std::string validCatalog() {
  const crypto::SecretBytes seed = owner().Seed();
  const std::string content = "fuzz catalog content";
  size_t read = 0;
  // Hands out the 20 bytes of content in order and returns 0 once they are used up: a buffer of 64
  // bytes gets 20 on the first call and 0 on the second.
  filecrypto::Source source = [&](base::MutableByteView out) -> base::Result<size_t> {
    const size_t n = std::min(out.size(), content.size() - read);
    std::copy_n(content.data() + read, n, out.data());
    read += n;
    return n;
  };
  // The encrypted pieces are dropped, because the record needs just the hashes and sizes that the
  // manifest keeps.
  filecrypto::Sink sink = [](const std::string&, base::Bytes) { return base::Ok(); };
  filecrypto::Manifest m = *filecrypto::Encrypt(seed.view(), "fuzz.txt", source, sink);
  FileRecord r;
  r.ID = m.ID;
  r.Name = m.Name;
  r.Size = m.Size;
  r.Price = "1.00000000";
  r.Created = "2026-12-19T14:00:00Z";
  r.Status = std::string(kStatusRegistered);
  r.Manifest = *filecrypto::SealManifest(seed.view(), m);
  r.Lease.ID = std::string(64, '7');
  r.Lease.LogicalBytes = static_cast<uint64_t>(m.Size);
  r.Lease.StartSlot = 1;
  r.Lease.EndSlot = 721;
  const std::string peer = libp2p::PeerId::FromEd25519(base::Bytes(32, 1)).ToString();
  // One assignment and one placement per shard, in the same order and naming the same holder, so
  // that lease, placements and manifest agree.
  for (const filecrypto::Shard& piece : m.Shards) {
    r.Lease.Assignments.push_back({piece.Hash,
                                   std::string(64, '2'),
                                   static_cast<uint32_t>(piece.Size),
                                   peer,
                                   wallet::AddressFromPublicKey(base::Bytes(32, 2)),
                                   {}});
    r.Placements.push_back({piece.Hash, 1, {{peer, {}}}});
  }
  // Signing follows the last change to the lease. The deletion record below copies the signed
  // lease.
  if (!r.Lease.Sign(network(), &owner())) std::abort();
  r.PaymentID = std::string(64, '9');
  r.PaymentNonce = 1;
  FileRecord d;
  d.ID = std::string(32, 'd');
  d.Name = std::string(kDeletedName);
  d.Lease = r.Lease;
  d.Deletion = FileDeletion{.Revoked = true, .Remaining = {{peer, std::string(64, 'e')}}};
  FileMap files{{r.ID, r}, {d.ID, d}};
  // Sealed and opened again to get the plaintext, since the fuzz entry point does the sealing
  // itself.
  const base::Bytes sealed = *encodeCatalog(files, owner());
  return base::ToString(*localfs::Open(seed.view(), sealed, "catalog"));
}

std::vector<std::vector<uint8_t>> seeds() {
  const std::string texts[] = {validCatalog(), R"({"version":2,"files":null})",
                               R"({"version":2,"files":{"0123456789abcdef0123456789abcdef":{}}})"};
  std::vector<std::vector<uint8_t>> out;
  for (const std::string& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return seeds().size(); }
// The static list keeps the returned pointer valid after the call. The index must be below
// EkvFuzzSeedCount().
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const auto all = seeds();
  return &all[i];
}

// Sealing the raw input with the right seed and purpose lets each mutation get past authentication
// to the JSON and record checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::SecretBytes seed = owner().Seed();
  base::Result<base::Bytes> sealed =
      localfs::Seal(seed.view(), base::ByteView(data, size), "catalog");
  if (!sealed) return 0;
  base::Result<FileMap> files = decodeCatalog(*sealed, owner());
  if (!files) return 0;
  if (files->size() > kMaxCatalogFiles) std::abort();
  base::Result<base::Bytes> again = encodeCatalog(*files, owner());
  if (!again) return 0;  // a text over the size limit
  base::Result<FileMap> back = decodeCatalog(*again, owner());
  // Records that decoded once must decode again and compare equal in every field.
  if (!back || *back != *files) std::abort();
  return 0;
}
