// Pieces shared by the codec's translation units and its tests.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "filecrypto/filecrypto.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::filecrypto {

inline constexpr size_t kSeedBytes = 64;
inline constexpr size_t kSaltBytes = 32;
inline constexpr size_t kIDBytes = 16;
inline constexpr size_t kAADBytes = 46;
inline constexpr std::string_view kEnvelopeMagic = "EKVMAN02";

// HKDF-SHA256(seed, salt, "EKV/<label>/v2").
Result<crypto::SecretBytes> derived(ByteView seed, ByteView salt, std::string_view label);

std::array<uint8_t, 12> nonceFor(uint64_t index);
std::array<uint8_t, kAADBytes> chunkAAD(ByteView id, uint64_t index, uint32_t length);
int64_t puzzlePlainSize(int64_t size, int64_t pieces, int64_t index);
bool validPuzzleLayout(int64_t size, int64_t pieces);
bool validName(std::string_view name);
bool validHex(std::string_view text, size_t length);

// The manifest's JSON: with_auth false gives the text that the HMAC covers.
Result<std::string> canonical(const Manifest& manifest, bool with_auth = false);
Result<crypto::Hash256> authentication(ByteView seed, const Manifest& manifest);
Status authenticate(ByteView seed, Manifest& manifest);
Result<Manifest> decodeManifest(std::string_view json);

bool matchesShard(const Shard& shard, ByteView bytes);

// The shared body of both recovery decoders; sequential fetches run on the
// caller's thread one piece after the other.
Status decryptRecovery(const base::Context& ctx, ByteView seed, const Manifest& manifest,
                       const RecoveryFetch& fetch, const Writer& destination, bool parallel);

// Plain decryption of a validated manifest whose pieces come by index.
using IndexedFetch = std::function<Result<Bytes>(size_t index, const Shard& shard)>;
Status decryptPieces(ByteView seed, const Manifest& manifest, const IndexedFetch& fetch,
                     const Writer& destination, const Recycle& recycle = {});

// The format's ceilings; tests lower them to reach the limit quickly.
struct encryptLimits {
  int64_t max_bytes = kMaxFileBytes;
  int64_t max_pieces = kMaxPieces;
};
// Plain layout when pieces is 0.
Result<Manifest> encrypt(ByteView seed, std::string_view name, const Source& source,
                         const Sink& sink, int64_t size, int64_t pieces,
                         const EncryptOptions& options, const encryptLimits& limits = {});

}  // namespace ekv::filecrypto
