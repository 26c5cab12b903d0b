/*
 * Checks the shape of the records that special blocks carry and turns them into the bytes that get
 * hashed or signed. The shape checks look at sizes, counts, order and text form; they verify no
 * signature. The writers fix a tag and a field order, so any change to either changes the
 * resulting hashes and signed messages.
 */
#include "ledger/records.hpp"

#include <set>

#include "ledger/transaction.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

// Every chunk but the last must be exactly this long, so a bundle can be cut in only one way:
// 7,000 bytes are 3,000, 3,000 and 1,000.
constexpr size_t kChunkBytes = 3'000;
constexpr size_t kBundleBytes = 8'192;

// A peer ID's multihash: SHA-256 (0x12 0x20 + 32 bytes) or an identity hash
// (0x00, one-byte length, that many bytes) of an embedded key.
bool peerIDBytes(base::ByteView b) {
  if (b.size() == 34 && b[0] == 0x12 && b[1] == 0x20) return true;
  return b.size() >= 2 && b[0] == 0x00 && b[1] < 0x80 && b.size() == size_t{b[1]} + 2 && b[1] <= 42;
}

}  // namespace

bool Page::Empty() const {
  return Operator.empty() && Recipient.empty() && Bundles.empty() && Start.empty() &&
         Records.empty();
}

bool Page::ShapeOK() const {
  // An empty page passes, so a caller that needs a real one must also ask Empty().
  if (Empty()) return true;
  if (Operator.size() != 32 || !wallet::ValidateAddress(Recipient) || Records.empty() ||
      Records.size() > 96 || Bundles.empty() || Bundles.size() > 4) {
    return false;
  }
  for (const auto& bundle : Bundles) {
    if (bundle.empty() || bundle.size() > 3) return false;
    size_t total = 0;
    for (size_t i = 0; i < bundle.size(); ++i) {
      const size_t n = bundle[i].size();
      if (n == 0 || n > kChunkBytes || (i + 1 < bundle.size() && n != kChunkBytes)) return false;
      total += n;
    }
    if (total > kBundleBytes) return false;
  }
  if (Start.size() != kPointBytes) return false;
  for (const auto& r : Records) {
    if (r.Proof.size() != kPointBytes) return false;
  }
  return true;
}

crypto::Hash256 Page::Digest() const {
  // A page holds only texts, numbers and byte strings, which always encode.
  auto text = json::Encode(*this);
  return crypto::Sha256(base::AsBytes(text ? *text : std::string()));
}

bool Candidate::validShape() const {
  if (PublicKey.size() != 32 || Signature.size() != 64 || PeerID.size() > 128 ||
      !validHash(Custody)) {
    return false;
  }
  auto raw = encoding::Base58Decode(PeerID);
  // Encoding the decoded bytes again admits a single spelling of each ID, which lets
  // Rotation::validShape find duplicates by comparing text.
  return raw && peerIDBytes(*raw) && encoding::Base58Encode(*raw) == PeerID;
}

bool Rotation::validShape(const Config& cfg) const {
  const size_t c = Candidates.size();
  if (Remove.empty()) {
    // Without a removal, a pair network takes 1 to 1,024 candidates and other networks exactly
    // four; a removal takes exactly one.
    if (cfg.PairNetwork() ? (c < 1 || c > 1'024) : c != 4) return false;
  } else if (!wallet::ValidateAddress(Remove) || c != 1) {
    return false;
  }
  std::set<std::string_view> peers;
  std::string previous;
  for (const auto& cand : Candidates) {
    if (!cand.validShape() || !peers.insert(cand.PeerID).second) return false;
    std::string addr = wallet::AddressFromPublicKey(cand.PublicKey);
    // Strictly ascending addresses fix the order and also rule out a repeated key.
    if (!(addr > previous)) return false;
    previous = std::move(addr);
  }
  return true;
}

void Rotation::write(Canonical& c) const {
  c.str("rotation/v1");
  c.str(Remove);
  c.u64(Candidates.size());
  for (const auto& cand : Candidates) {
    c.blob(cand.PublicKey);
    c.str(cand.PeerID);
    c.str(cand.Custody);
    c.blob(cand.Signature);
  }
}

std::string Penalty::digest() const {
  Canonical c;
  c.str("EKV/penalty/equivocation/v1");
  c.u64(Height);
  // 255 marks the long form: member 254 is one byte, while 300 is written as 255 and then 300.
  if (Member < 255) {
    c.u8(static_cast<uint8_t>(Member));
  } else {
    c.u8(255);
    c.u64(Member);
  }
  c.str(Key);
  c.u64(Ballot);
  c.str(Original);
  c.str(Hash);
  c.str(Signature);
  return encoding::HexEncode(crypto::Sha256(c.bytes()));
}

// Leaves out Proofs, because members sign these bytes before the proofs exist. The bytes stay the
// same once the proofs are added.
base::Bytes Recovery::decision() const {
  Canonical c;
  c.str("EKV/recovery/decision/v1");
  c.str(Custody);
  c.u64(Members.size());
  for (const auto& m : Members) c.str(m);
  return std::move(c).take();
}

void Recovery::write(Canonical& c) const {
  c.str("EKV/recovery/evidence/v1");
  c.blob(decision());
  c.u64(Proofs.size());
  for (const auto& p : Proofs) {
    c.blob(p.PublicKey);
    c.u64(static_cast<uint64_t>(p.Since));
    c.blob(p.Start);
    c.u64(static_cast<uint64_t>(p.Until));
    c.blob(p.End);
  }
}

}  // namespace ekv::ledger
