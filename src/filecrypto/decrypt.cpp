/*
 * Turns sealed pieces back into the file a manifest describes. The manifest is validated against
 * the seed first, then goes to stripe recovery if it names recovery hosts, or else to a loop that
 * takes pieces in manifest order. In that loop a piece must pass its size, hash and authentication
 * checks before its plaintext is hashed and written. The whole file's size and hash can only be
 * compared after the last write.
 */
#include "filecrypto/internal.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::filecrypto {

Status decryptPieces(ByteView seed, const Manifest& m, const IndexedFetch& fetch,
                     const Writer& destination, const Recycle& recycle) {
  Bytes id(kIDBytes), salt(kSaltBytes);
  EKV_CHECK(encoding::HexDecodeInto(m.ID, id));
  EKV_CHECK(encoding::HexDecodeInto(m.Salt, salt));
  const crypto::SecretBytes key = EKV_TRY(derived(seed, salt, "file-key"));
  crypto::AesGcm aead = EKV_TRY(crypto::AesGcm::New(key.view()));

  crypto::SecretBytes plain;
  crypto::Sha256Stream whole;
  int64_t written = 0;
  for (size_t i = 0; i < m.Shards.size(); ++i) {
    const Shard& s = m.Shards[i];
    auto fetched = fetch(i, s);
    if (!fetched) {
      return base::Fail(base::Error::Wrap(base::Sprintf("fetch shard %zu", i), fetched.error()));
    }
    const Bytes& piece = *fetched;
    // Must precede the subtraction below: a piece shorter than the tag would make the unsigned
    // length wrap.
    if (static_cast<int64_t>(piece.size()) != s.Size || piece.size() < crypto::kAeadTagSize) {
      return base::Fail(base::Sprintf("shard %zu length mismatch", i));
    }
    if (encoding::HexEncode(crypto::Sha256(piece)) != s.Hash) {
      return base::Fail(base::Sprintf("shard %zu SHA-256 mismatch", i));
    }
    const size_t length = piece.size() - crypto::kAeadTagSize;
    // One buffer serves the whole loop and grows only for a longer piece, hence the cut to length.
    if (plain.size() < length) plain = crypto::SecretBytes(length);
    const MutableByteView out = plain.span().first(length);
    const auto nonce = nonceFor(i);
    const auto aad = chunkAAD(id, i, static_cast<uint32_t>(length));
    if (!aead.OpenInto(nonce, piece, aad, out)) {
      crypto::Cleanse(out);
      return base::Fail(base::Sprintf("shard %zu authentication failed", i));
    }
    whole.Update(out);
    auto n = destination(out);
    // Wiped before the write's result is examined, so a failed write also leaves no plaintext
    // here.
    crypto::Cleanse(out);
    if (!n) return base::Fail(n.error());
    if (*n < length) return base::Fail(ErrShortWrite);
    written += static_cast<int64_t>(length);
    if (recycle) recycle(std::move(*fetched));
  }
  if (written != m.Size || encoding::HexEncode(whole.Final()) != m.SHA256) {
    return base::Fail(ErrIntegrity);
  }
  return base::Ok();
}

Status Decrypt(ByteView seed, const Manifest& manifest, const Fetch& fetch,
               const Writer& destination, const Recycle& recycle) {
  if (!fetch || !destination) return base::Fail(ErrFetchDestination);
  EKV_CHECK(Validate(seed, manifest));
  if (manifest.RecoveryHosts != 0) {
    // A plain Fetch takes no context, so this adapter drops it and passes only the hash.
    const RecoveryFetch by_name = [&](const base::Context&, const Shard& s) {
      return fetch(s.Hash);
    };
    return decryptRecovery(base::Context(), seed, manifest, by_name, destination, false);
  }
  return decryptPieces(
      seed, manifest, [&](size_t, const Shard& s) { return fetch(s.Hash); }, destination, recycle);
}

}  // namespace ekv::filecrypto
