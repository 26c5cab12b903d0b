/*
 * Cuts a source into chunks, seals each one and hands the pieces to a sink, ending with an
 * authenticated manifest. The calling thread reads and hashes the plaintext; sealing runs on pool
 * workers, or inline when there is one worker. Jobs wait in a queue emptied from the front, so the
 * sink and the manifest see pieces in index order even if workers finish out of order. A chunk
 * buffer stays with its job until delivery and is then reused. On an early return, queued sealing
 * is waited for before the buffers are wiped.
 */
#include <algorithm>
#include <deque>
#include <memory>

#include "filecrypto/internal.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::filecrypto {
namespace {

// Reads until the buffer is full or the source ends.
Result<size_t> readFull(const Source& source, MutableByteView buf) {
  size_t got = 0;
  while (got < buf.size()) {
    const size_t n = EKV_TRY(source(buf.subspan(got)));
    if (n == 0) break;
    // Clamped so that a source reporting more than it was given cannot push got past the buffer.
    got += std::min(n, buf.size() - got);
  }
  return got;
}

// A worker holds this job's raw address, so the queue stores it by unique_ptr, and the encrypting
// thread leaves piece and name alone until sealing has been collected.
struct job {
  uint64_t index = 0;
  Bytes* plain = nullptr;
  size_t length = 0;
  ByteView id;
  Bytes piece;
  const std::function<Bytes()>* buffer = nullptr;  // absent: a fresh piece
  std::string name;
  Status status;
  base::Job<Status> sealing;  // empty when sealed on the caller's thread
};

Status sealJob(crypto::AesGcm& aead, job& j) {
  if (j.buffer) j.piece = (*j.buffer)();
  // A supplied buffer may come with any size. A full plain chunk gives 4'194'288 + 16 = 4'194'304
  // bytes, exactly kMaxPieceBytes.
  j.piece.resize(j.length + crypto::kAeadTagSize);
  const auto nonce = nonceFor(j.index);
  const auto aad = chunkAAD(j.id, j.index, static_cast<uint32_t>(j.length));
  EKV_CHECK(aead.SealInto(nonce, ByteView(*j.plain).first(j.length), aad, j.piece));
  // Hashes the sealed bytes, not the plaintext, so a fetched piece can be checked before it is
  // decrypted.
  j.name = encoding::HexEncode(crypto::Sha256(j.piece));
  return base::Ok();
}

// On a worker: a key schedule of its own, cheap beside sealing a piece.
Status sealOnWorker(const crypto::SecretBytes& key, job& j) {
  auto aead = crypto::AesGcm::New(key.view());
  if (!aead) return base::Fail(aead.error());
  return sealJob(*aead, j);
}

// Plaintext chunk buffers, wiped when the encryption ends however it ends.
class bufferPool {
 public:
  explicit bufferPool(size_t size) : size_(size) {}
  ~bufferPool() {
    for (auto& b : all_) crypto::Cleanse(*b);
  }
  // A reused buffer still holds an earlier chunk's plaintext, so callers must go by the length
  // they read. The pointers stay valid while all_ grows, because each buffer is allocated
  // separately.
  Bytes* get() {
    if (!free_.empty()) {
      Bytes* b = free_.back();
      free_.pop_back();
      return b;
    }
    all_.push_back(std::make_unique<Bytes>(size_));
    return all_.back().get();
  }
  void put(Bytes* b) { free_.push_back(b); }

 private:
  size_t size_;
  std::vector<std::unique_ptr<Bytes>> all_;
  std::vector<Bytes*> free_;
};

}  // namespace

Result<Manifest> encrypt(ByteView seed, std::string_view name, const Source& source,
                         const Sink& sink, int64_t size, int64_t pieces,
                         const EncryptOptions& options, const encryptLimits& limits) {
  if (!validName(name)) return base::Fail(ErrName);
  if (!source || !sink) return base::Fail(ErrSourceSink);
  // The nonce is built from the piece index alone, so every file needs its own key. A salt
  // repeated under the same seed would repeat key and nonce pairs, which breaks GCM.
  const Bytes salt = EKV_TRY(crypto::RandomBytes(kSaltBytes));
  const Bytes id = EKV_TRY(crypto::RandomBytes(kIDBytes));
  const crypto::SecretBytes key = EKV_TRY(derived(seed, salt, "file-key"));

  Manifest m;
  m.Version = 2;
  m.ID = encoding::HexEncode(id);
  m.Salt = encoding::HexEncode(salt);
  m.Name = std::string(name);
  const bool puzzle = pieces >= 1;
  size_t capacity = static_cast<size_t>(kChunkBytes);
  if (puzzle) {
    m.Version = 3;
    // Rounds up so the buffer holds the largest chunk: 10 bytes in 3 pieces gives (10 + 2) / 3 =
    // 4.
    capacity = static_cast<size_t>((size + pieces - 1) / pieces);
    m.Shards.reserve(static_cast<size_t>(pieces));
  }

  // More workers than this only add memory: the source is read by one.
  constexpr int kMaxWorkers = 64;
  const int workers =
      std::clamp(options.workers > 0 ? options.workers : static_cast<int>(base::CpuPoolSize()), 1,
                 kMaxWorkers);
  const bool pooled = workers > 1;
  bufferPool buffers(capacity);
  std::unique_ptr<crypto::AesGcm> inline_aead;
  if (!pooled) {
    inline_aead = std::make_unique<crypto::AesGcm>(EKV_TRY(crypto::AesGcm::New(key.view())));
  }
  // In flight: one piece per worker plus one queued, so workers never idle
  // while this thread reads the next chunk.
  const size_t max_inflight = pooled ? static_cast<size_t>(workers) + 1 : 1;
  std::deque<std::unique_ptr<job>> inflight;

  auto deliver = [&]() -> Status {
    job* j = inflight.front().get();
    // The handle is emptied before waiting, so if a later step fails, the drain below skips this
    // job instead of collecting its result twice.
    if (j->sealing.Valid()) j->status = std::exchange(j->sealing, {}).Get();
    EKV_CHECK(j->status);
    // Read now, since the next statement moves the piece away.
    const auto piece_size = static_cast<int64_t>(j->piece.size());
    EKV_CHECK(sink(j->name, std::move(j->piece)));
    m.Shards.push_back({std::move(j->name), piece_size});
    buffers.put(j->plain);
    inflight.pop_front();
    return base::Ok();
  };
  // Pieces still sealing must finish before their buffers are wiped.
  struct drain {
    // Declared after the key, buffers and queue, so it is destroyed first, while all that the
    // workers use is still alive.
    std::deque<std::unique_ptr<job>>& q;
    ~drain() {
      for (auto& j : q) {
        if (!j->sealing.Valid()) continue;
        try {
          (void)j->sealing.Get();
        } catch (...) {  // already failing; only the buffers' lifetime matters here
        }
      }
    }
  } drain_on_exit{inflight};

  crypto::Sha256Stream whole;
  int64_t total = 0;
  uint64_t read_count = 0;
  for (uint64_t k = 0;; ++k) {
    while (inflight.size() >= max_inflight) EKV_CHECK(deliver());
    Bytes* buf = buffers.get();
    size_t length;
    bool last = false;
    if (puzzle) {
      // With all pieces read, one more byte is requested: getting it, or an error, means the
      // source no longer matches the given size.
      if (k == static_cast<uint64_t>(pieces)) {
        buffers.put(buf);
        uint8_t extra;
        auto n = readFull(source, MutableByteView(&extra, 1));
        if (!n || *n != 0) return base::Fail(ErrPuzzleChanged);
        break;
      }
      const auto want = static_cast<size_t>(puzzlePlainSize(size, pieces, static_cast<int64_t>(k)));
      auto n = readFull(source, MutableByteView(*buf).first(want));
      if (!n) {
        buffers.put(buf);
        return base::Fail(base::Error::Wrap("incomplete puzzle input", n.error()));
      }
      if (*n < want) {
        buffers.put(buf);
        return base::Fail(
            base::Error::Wrap("incomplete puzzle input", *n == 0 ? ErrEOF() : ErrUnexpectedEOF()));
      }
      length = want;
    } else {
      auto n = readFull(source, MutableByteView(*buf));
      if (!n) {
        buffers.put(buf);
        return base::Fail(n.error());
      }
      length = *n;
      // Only k = 0 may be empty, which gives an empty file its single chunk. A source of exactly
      // two full chunks reads 0 bytes at k = 2 and stops here.
      if (length == 0 && k > 0) {
        buffers.put(buf);
        break;
      }
      last = length < capacity;
    }
    // The length is subtracted from the limit rather than added to total, so the comparison cannot
    // overflow.
    if (total > limits.max_bytes - static_cast<int64_t>(length) ||
        static_cast<int64_t>(read_count) >= limits.max_pieces) {
      buffers.put(buf);
      return base::Fail(ErrTooLarge);
    }
    whole.Update(ByteView(*buf).first(length));
    total += static_cast<int64_t>(length);
    ++read_count;

    auto j = std::make_unique<job>();
    j->index = k;
    j->plain = buf;
    j->length = length;
    j->id = id;
    if (options.piece_buffer) j->buffer = &options.piece_buffer;
    if (pooled) {
      // The job's address is taken before the unique_ptr moves into the queue; that move leaves
      // the job itself in place.
      j->sealing =
          base::Submit(base::CpuPool(), [&key, jp = j.get()] { return sealOnWorker(key, *jp); });
      inflight.push_back(std::move(j));
    } else {
      j->status = sealJob(*inline_aead, *j);
      inflight.push_back(std::move(j));
      EKV_CHECK(deliver());
    }
    if (last) break;
  }
  while (!inflight.empty()) EKV_CHECK(deliver());

  m.Size = total;
  m.SHA256 = encoding::HexEncode(whole.Final());
  // Comes last because it needs the finished manifest, including the total size and hash set just
  // above.
  EKV_CHECK(authenticate(seed, m));
  return m;
}

Result<Manifest> Encrypt(ByteView seed, std::string_view name, const Source& source,
                         const Sink& sink, const EncryptOptions& options) {
  // Zero pieces selects the plain layout, where the source's end decides the size.
  return encrypt(seed, name, source, sink, 0, 0, options);
}

Result<Manifest> EncryptPuzzle(ByteView seed, std::string_view name, const Source& source,
                               int64_t size, int64_t pieces, const Sink& sink,
                               const EncryptOptions& options) {
  // Checked here because encrypt would take a piece count below 1 as the plain layout instead of
  // refusing it.
  if (!validPuzzleLayout(size, pieces)) return base::Fail(ErrPuzzleLayout);
  return encrypt(seed, name, source, sink, size, pieces, options);
}

}  // namespace ekv::filecrypto
