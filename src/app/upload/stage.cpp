/*
 * Turns a file into a folder of sealed pieces, one local file each, with the lease assignments and
 * placements that describe them, and can rebuild the plaintext from that folder. Disk space is
 * claimed first. One CPU-pool thread then encrypts and hands each piece to the caller's executor,
 * where it waits for a process slot and an upload slot before a task writes and hashes it. These
 * tasks share one stageRun, whose cancel source stops the rest after a failure. Their Merkle roots
 * are read only after the task group has ended.
 */
#include "app/upload/stage.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "app/service/layout.hpp"
#include "app/upload/internal.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/async_semaphore.hpp"
#include "platform/base/buffer_pool.hpp"
#include "platform/base/pool.hpp"
#include "platform/base/task_group.hpp"
#include "proof/proof.hpp"
#include "storage/vault.hpp"

namespace ekv::app {

std::string uploadStage(std::string_view service_dir, std::string_view id) {
  return (std::filesystem::path(service_dir) / kStagedUploadsDir / id).string();
}

// Must match the lengths the encryptor produces, since the disk claim rests on it. For 10 bytes in
// 4 pieces of width 4 there are 3 data columns: data pieces of 4, 3 and 3 bytes and a parity piece
// of 4, each plus a 16-byte tag, 78 in all.
int64_t stageBytes(int64_t size, int64_t pieces, int width) {
  if (width == 0) return size + kSealTagBytes * pieces;
  const int64_t w = width;
  // A third of the width, rounded down, is parity: width 3 splits into 2 + 1, width 10 into 7 + 3.
  const int64_t data = w - w / 3;
  // Rounds up to whole stripes. An empty file still gets one, because -1 divided by the chunk size
  // truncates to 0.
  const int64_t rows = (size - 1) / filecrypto::kChunkBytes / data + 1;
  const int64_t g = rows * data;
  int64_t total = 0;
  for (int64_t i = 0; i < pieces; ++i) {
    const int64_t stripe = i / w;
    const int64_t column = i % w;
    // A parity piece is as long as its stripe's first data piece.
    const int64_t k = column < data ? data * stripe + column : data * stripe;
    // The first size % g data pieces carry one byte more. 8'388'577 bytes over 4 data pieces leave
    // a remainder of 1, so only piece 0 and the parity piece of its stripe are longer.
    total += size / g + (k < size % g ? 1 : 0) + kSealTagBytes;
  }
  return total;
}

base::Result<std::function<void()>> StageBudget::reserve(const std::string& folder, uint64_t bytes,
                                                         localfs::FileSystem& fs) {
  // Held over both the query and the claim, so that two preparations cannot count the same free
  // bytes.
  std::lock_guard lk(mu_);
  base::Result<uint64_t> available = storage::AvailableDiskBytes(folder, fs);
  if (!available) {
    return base::Fail(base::Error::Wrap("checking encrypted staging space", available.error()));
  }
  // Compares by subtraction because bytes + pending_ could wrap. With 100 MB free and 60 MB
  // claimed, 50 MB fails (50 left, 60 needed) and 40 MB just fits.
  if (*available >= bytes && *available - bytes >= pending_) {
    pending_ += bytes;
    // Call it exactly once: a second call would subtract the bytes again and wrap pending_. It
    // points at this budget, which therefore has to outlive it.
    return std::function<void()>([this, bytes] {
      std::lock_guard relk(mu_);
      pending_ -= bytes;
    });
  }
  // The min keeps the reported remainder at 0 when the claims exceed what the volume now has free.
  return base::Fail(base::Sprintf(
      "encrypted upload needs %.2f MB of local disk space, %.2f MB available after other "
      "uploads. No payment submitted",
      static_cast<double>(bytes) / 1'000'000.0,
      static_cast<double>(*available - std::min(pending_, *available)) / 1'000'000.0));
}

namespace {

// One preparation: its writers, their slots and what they found.
struct stageRun {
  // Members initialise in declaration order, and group needs ex and child, so those stay declared
  // before it. At least one writer slot is kept, as a piece could never be admitted with none.
  stageRun(const StagingParts& p, std::string dir, asio::any_io_executor executor,
           const base::Context& ctx, size_t pieces, size_t piece_bytes, int width)
      : parts(p),
        folder(std::move(dir)),
        ex(std::move(executor)),
        child(ctx),
        // Pieces wait for the writers, and with recovery coding two stripes
        // are held at once: the buffers kept cover both.
        buffers(piece_bytes, kStagedWriteSlots + 2 + 2 * static_cast<size_t>(width)),
        group(ex, child.Get()),
        writers(static_cast<size_t>(std::max(1, p.priority->BulkWindow(2)))),
        roots(pieces) {}

  // Keeps the first error and cancels the other writers. Those that merely notice the cancellation
  // return without calling this, so the cause is what gets reported.
  void fail(base::Error e) {
    {
      std::lock_guard lk(mu);
      if (!first) first = std::move(e);
    }
    child.Cancel();
  }

  const StagingParts parts;
  const std::string folder;
  const asio::any_io_executor ex;
  base::CancelSource child;
  base::BufferPool buffers;  // the sealed pieces', outliving their writers
  base::TaskGroup group;
  base::AsyncSemaphore writers;  // this upload's share
  // Written by the writers at distinct indexes, read once they all ended.
  std::vector<std::string> roots;
  size_t next = 0;  // the encrypting thread's alone
  std::mutex mu;
  std::optional<base::Error> first;  // under mu
};

// Returns the buffer and both slots on each way out of writePiece. The caller must already hold
// the two slots, and piece refers to the coroutine's own parameter, which outlives this local.
struct writerSlots {
  stageRun* run;
  base::Bytes& piece;
  ~writerSlots() {
    run->buffers.Give(std::move(piece));
    run->writers.Release();
    run->parts.gate->Release();
  }
};

base::Task<base::Status> writePiece(stageRun* run, size_t index, std::string hash,
                                    base::Bytes piece) {
  writerSlots held{run, piece};
  // A piece admitted before a failure but started after it ends here, without touching the disk.
  if (base::Status st = run->child.Get().Err(); !st) co_return st;
  const localfs::Path path = localfs::Path(run->folder) / hash;
  localfs::FileSystem& fs = *run->parts.fs;
  auto write = [&] { return localfs::AtomicWrite(path, piece, fs); };
  base::Status written = co_await base::RunOn(base::BlockingPool(), write);
  if (!written) {
    run->fail(written.error());
    co_return written;
  }
  auto hash_tree = [&] { return proof::MerkleRoot(piece); };
  std::string root = co_await base::RunOn(base::CpuPool(), hash_tree);
  if (root.empty()) {
    run->fail(ErrInvalidEncryptedRecord());
    co_return base::Fail(ErrInvalidEncryptedRecord);
  }
  run->roots[index] = std::move(root);
  co_return base::Ok();
}

// On the caller's executor: a slot of the process's gate, then one of the
// upload's writers, then the write task.
base::Task<base::Status> admitPiece(stageRun* run, size_t index, std::string hash,
                                    base::Bytes piece) {
  base::Context ctx = run->child.Get();
  base::Status gate = co_await run->parts.gate->Acquire(ctx);
  if (!gate) co_return gate;
  base::Status writer = co_await run->writers.Acquire(ctx);
  if (!writer) {
    // The gate slot is already taken at this point; keeping it would shrink the whole process's
    // share for good.
    run->parts.gate->Release();
    co_return writer;
  }
  // From here the spawned task owns both slots. If the group refuses it, they are given back
  // below.
  if (!run->group.Spawn("stage piece", writePiece(run, index, std::move(hash), std::move(piece)))) {
    run->writers.Release();
    run->parts.gate->Release();
    // A refused piece was not staged, so an error is returned even while the context itself
    // reports none.
    base::Status st = ctx.Err();
    co_return st ? base::Status(base::Fail(base::ErrCanceled)) : st;
  }
  co_return base::Ok();
}

struct claimRelease {
  std::function<void()> release;
  ~claimRelease() {
    if (release) release();
  }
};

}  // namespace

base::Task<base::Result<PreparedUpload>> prepareCiphertext(
    const StagingParts& parts, base::Context ctx, base::ByteView seed, filecrypto::Source reader,
    bool puzzle, std::string name, int64_t size, std::string folder,
    std::vector<StorageCandidate> candidates, policy::Layout placement, int width) {
  const size_t pieces = placement.size();
  const auto need = static_cast<uint64_t>(stageBytes(size, static_cast<int64_t>(pieces), width));
  auto claim = [&] { return parts.budget->reserve(folder, need, *parts.fs); };
  base::Result<std::function<void()>> claimed = co_await base::RunOn(base::BlockingPool(), claim);
  if (!claimed) co_return base::Fail(claimed.error());
  // Declared before run, so the claim is given back only after the run and its buffers are gone.
  claimRelease release{std::move(*claimed)};

  auto ex = co_await asio::this_coro::executor;
  // No piece is longer than the file and its tag.
  const auto piece_bytes =
      static_cast<size_t>(std::clamp<int64_t>(size + kSealTagBytes, 1, kStagedPieceLimit));
  // The tasks hold a raw pointer to this object, so the coroutine must not return before the
  // group's Wait below.
  stageRun run(parts, folder, ex, ctx, pieces, piece_bytes, width);

  // The encryptor reads and seals on one pool thread; its sink waits there
  // for a writer, so at most a few pieces wait in memory.
  auto encrypt = [&]() -> base::Result<filecrypto::Manifest> {
    filecrypto::Sink sink = [&](const std::string& hash, base::Bytes piece) -> base::Status {
      // A piece beyond the plan has no placement and no place in roots.
      if (run.next == pieces) return base::Fail(ErrFileGrew);
      const size_t index = run.next++;
      // Blocks this pool thread until the piece is admitted. Success means admitted, not written:
      // a later write error shows in run.first.
      return blockOn(run.ex, admitPiece(&run, index, hash, std::move(piece)));
    };
    // One worker keeps the sink calls sequential, which run.next and the match between index and
    // manifest order rely on.
    const filecrypto::EncryptOptions one{.workers = 1,
                                         .piece_buffer = [&run] { return run.buffers.Take(); }};
    // A width takes precedence over puzzle when both are set.
    if (width != 0) return filecrypto::EncryptRecovery(seed, name, reader, size, width, sink, one);
    if (puzzle) {
      return filecrypto::EncryptPuzzle(seed, name, reader, size, static_cast<int64_t>(pieces), sink,
                                       one);
    }
    return filecrypto::Encrypt(seed, name, reader, sink, one);
  };
  base::Result<filecrypto::Manifest> manifest = co_await base::RunOn(base::CpuPool(), encrypt);
  (void)co_await run.group.Wait();

  {
    // Checked before the manifest: a failed write cancels the child, so the encryptor may report
    // only that cancellation.
    std::lock_guard lk(run.mu);
    if (run.first) co_return base::Fail(*run.first);
  }
  if (!manifest) co_return base::Fail(manifest.error());
  // The group's own result was dropped, so a cancellation after the last piece was admitted is
  // caught here.
  if (base::Status st = ctx.Err(); !st) co_return base::Fail(st.error());
  if (manifest->Shards.size() != pieces) co_return base::Fail(ErrFileChangedEncrypting);

  PreparedUpload out;
  out.placements.reserve(pieces);
  // A placement of {{0, 1}, {2}} gives three assignments but two placements, the first with two
  // replicas.
  for (size_t i = 0; i < pieces; ++i) {
    const filecrypto::Shard& shard = manifest->Shards[i];
    Placement p{shard.Hash, static_cast<int64_t>(placement[i].size()), {}};
    for (int64_t h : placement[i]) {
      const StorageCandidate& c = candidates.at(static_cast<size_t>(h));
      rewards::Assignment a;
      a.Hash = shard.Hash;
      a.Root = run.roots[i];
      a.Size = static_cast<uint32_t>(shard.Size);
      a.PeerID = c.peer_id;
      a.Address = c.address;
      out.assignments.push_back(std::move(a));
      p.Replicas.push_back(p2p::Replica{c.peer_id, {}});
    }
    out.placements.push_back(std::move(p));
  }
  // Moved last, because the loop reads its shards.
  out.manifest = std::move(*manifest);
  co_return out;
}

// Removal is best effort: errors are dropped, and a folder that is already gone is fine.
void releaseUploadedStage(const FileRecord& record, const std::string& folder) {
  if (record.KeepEncrypted) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

base::Task<base::Status> restoreEncryptedStage(base::Context ctx, base::ByteView seed,
                                               const filecrypto::Manifest& manifest,
                                               localfs::RandomFile& out, std::string folder,
                                               localfs::FileSystem& fs) {
  // Without this, an output longer than the file would keep its old tail. A failure later on
  // leaves out partly written.
  EKV_CO_CHECK(out.Truncate(0));
  int64_t offset = 0;
  auto rebuild = [&]() -> base::Status {
    filecrypto::Fetch fetch = [&](const std::string& hash) -> base::Result<base::Bytes> {
      // Checked before each piece is read, so a cancelled restore stops between pieces.
      EKV_CHECK(ctx.Err());
      return localfs::Read(localfs::Path(folder) / hash, kStagedPieceLimit, fs);
    };
    filecrypto::Writer write = [&](base::ByteView b) -> base::Result<size_t> {
      const size_t n = EKV_TRY(out.WriteAt(offset, b));
      if (n != b.size()) return base::Fail(base::ErrShortWrite);
      offset += static_cast<int64_t>(n);
      return n;
    };
    return filecrypto::Decrypt(seed, manifest, fetch, write);
  };
  co_return co_await base::RunOn(base::CpuPool(), rebuild);
}

}  // namespace ekv::app
