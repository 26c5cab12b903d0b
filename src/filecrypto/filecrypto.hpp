// Client-side file encryption: a file becomes AES-256-GCM sealed pieces under
// keys derived from the wallet seed, described by an authenticated manifest.
// Optionally the pieces are recovery-coded across 3 to 10 hosts. Pieces leave
// through a caller's sink and come back through a caller's fetch function; this
// code never touches files or the network.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::filecrypto {

using base::Bytes;
using base::ByteView;
using base::MutableByteView;
using base::Result;
using base::Status;

inline constexpr int64_t kChunkBytes = 4'194'288;  // a sealed chunk fills one 4 MiB shard
inline constexpr int64_t kMaxPieceBytes = 4'194'304;
inline constexpr int64_t kMaxFileBytes = 2'199'023'255'552;  // 2 TiB
inline constexpr int64_t kMaxPieces = 524'291;
inline constexpr size_t kMaxManifestJSON = 100'663'296;
inline constexpr size_t kEnvelopeHeader = 52;
inline constexpr int64_t kMaxRecoveryFileBytes = 3'000'000'000;

inline const base::Sentinel ErrSeed{"expected a 64-byte BIP-39 seed"};
inline const base::Sentinel ErrSalt{"invalid key-derivation salt"};
inline const base::Sentinel ErrName{
    "file name must be a plain, bounded name without path separators or control characters"};
inline const base::Sentinel ErrSourceSink{"reader and shard sink are required"};
inline const base::Sentinel ErrPuzzleLayout{"invalid puzzle layout"};
inline const base::Sentinel ErrTooLarge{"file exceeds 2 TiB format limit"};
inline const base::Sentinel ErrPuzzleChanged{"source changed during puzzle encryption"};
inline const base::Sentinel ErrInvalidManifest{"invalid file manifest"};
inline const base::Sentinel ErrShardCount{"invalid manifest shard count"};
inline const base::Sentinel ErrPuzzleShardCount{"invalid puzzle shard count"};
inline const base::Sentinel ErrRecoveryShardCount{"invalid recovery shard count"};
inline const base::Sentinel ErrManifestAuth{"file manifest authentication failed"};
inline const base::Sentinel ErrFetchDestination{"shard source and destination are required"};
inline const base::Sentinel ErrIntegrity{"reconstructed file integrity mismatch"};
inline const base::Sentinel ErrManifestSize{"manifest exceeds size limit"};
inline const base::Sentinel ErrEnvelope{"invalid encrypted manifest"};
inline const base::Sentinel ErrEnvelopeAuth{"encrypted manifest authentication failed"};
inline const base::Sentinel ErrEncoding{"invalid manifest encoding"};
inline const base::Sentinel ErrTrailing{"trailing manifest data"};
inline const base::Sentinel ErrRecoveryLayout{"invalid recovery layout"};
inline const base::Sentinel ErrRecoveryRequest{"invalid recovery request"};
inline const base::Sentinel ErrRecoveryMatrix{"invalid recovery matrix"};
// What a source's end looks like to a reader that needed more bytes; the
// end-of-file and short-write identities are the ones every layer shares.
using base::ErrEOF;
using base::ErrShortWrite;
inline const base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};

struct Shard {
  std::string Hash;  // lowercase hex SHA-256 of the piece, its name everywhere
  int64_t Size = 0;
  friend bool operator==(const Shard&, const Shard&) = default;
  template <class V>
  void Fields(V& v) {
    v("hash", Hash);
    v("size", Size);
  }
};

struct Manifest {
  uint8_t RecoveryHosts = 0;  // 0, or pieces per recovery stripe (3..10)
  int64_t Version = 0;        // 2 plain, 3 puzzle or recovery
  std::string ID;             // 16 random bytes, hex
  std::string Name;
  int64_t Size = 0;
  std::string Salt;  // 32 random bytes, hex
  std::string SHA256;
  std::vector<Shard> Shards;
  std::string Authentication;
  friend bool operator==(const Manifest&, const Manifest&) = default;

  // The JSON members in their fixed order; `authentication` is given apart so
  // that the authenticated form can be written with it empty.
  template <class V>
  void Fields(V& v) {
    FieldsWith(v, Authentication);
  }
  template <class V>
  void FieldsWith(V& v, std::string& authentication) {
    v("recovery_hosts", RecoveryHosts, json::kOmitEmpty);
    v("version", Version);
    v("id", ID);
    v("name", Name);
    v("size", Size);
    v("salt", Salt);
    v("sha256", SHA256);
    v("shards", Shards);
    v("authentication", authentication);
  }
};

// Fills the front of the buffer and returns how many bytes it wrote; 0 means
// the source has ended.
using Source = std::function<Result<size_t>(MutableByteView)>;
// Takes one piece; the buffer is the sink's to keep. Called in manifest
// order, never concurrently, from the encrypting thread.
using Sink = std::function<Status(const std::string& name, Bytes piece)>;
// Returns the bytes of the piece with that name; they are checked, not trusted.
using Fetch = std::function<Result<Bytes>(const std::string& name)>;
// Like Fetch, but called for several pieces of a stripe at once on the
// blocking pool. The context is a child of the caller's (its deadline and its
// end reach the fetch at once) that also ends once enough pieces have come;
// a fetch should return soon after it ends.
using RecoveryFetch = std::function<Result<Bytes>(const base::Context&, const Shard&)>;
// Writes all of the bytes or fails; returns how many it wrote.
using Writer = std::function<Result<size_t>(ByteView)>;
// Takes back a fetched piece's buffer once its bytes are decrypted.
using Recycle = std::function<void(Bytes)>;

struct EncryptOptions {
  // Pieces sealed and hashed at once on the process's worker pool while the
  // caller's thread reads the source and hashes the whole file; 0 is the
  // pool's size, 1 does everything on the caller's thread. Memory grows by
  // about two pieces per worker.
  int workers = 0;
  // Where the buffers of sealed and parity pieces come from (empty: fresh
  // ones), so that a sink can hand each back once written. Called from the
  // encrypting thread and the pool's workers.
  std::function<Bytes()> piece_buffer;
};

// Plain layout: chunks of kChunkBytes; an empty file gets one empty chunk.
Result<Manifest> Encrypt(ByteView seed, std::string_view name, const Source& source,
                         const Sink& sink, const EncryptOptions& options = {});
// Exactly `size` bytes into exactly `pieces` nearly equal chunks.
Result<Manifest> EncryptPuzzle(ByteView seed, std::string_view name, const Source& source,
                               int64_t size, int64_t pieces, const Sink& sink,
                               const EncryptOptions& options = {});
// Puzzle chunks in stripes of k data pieces, each followed by its parity pieces.
Result<Manifest> EncryptRecovery(ByteView seed, std::string_view name, const Source& source,
                                 int64_t size, int hosts, const Sink& sink,
                                 const EncryptOptions& options = {});

Status Validate(ByteView seed, const Manifest& manifest);

// Plaintext already written before a failure stays written: a caller that
// must not expose unchecked data writes to a temporary destination.
Status Decrypt(ByteView seed, const Manifest& manifest, const Fetch& fetch,
               const Writer& destination, const Recycle& recycle = {});
Status DecryptRecovery(const base::Context& ctx, ByteView seed, const Manifest& manifest,
                       const RecoveryFetch& fetch, const Writer& destination);

Result<Bytes> SealManifest(ByteView seed, const Manifest& manifest);
Result<Manifest> OpenManifest(ByteView seed, ByteView envelope);

}  // namespace ekv::filecrypto
