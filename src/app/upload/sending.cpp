/*
 * Moves the pieces of a stored file to and from their hosts. sendStagedShards works out which
 * copies are missing, starts sendCopy tasks within the flow's window and collects their results
 * through an inbox, so that one coroutine alone changes the record. downloadShards runs the
 * decryptor on a blocking thread, which either takes prefetched pieces in manifest order or asks
 * for recovery pieces as it needs them. In both directions a task takes a slot of the BulkFlow
 * before it uses the network, and the function waits for its task group before the shared run data
 * goes away.
 */
#include "app/upload/sending.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <utility>

#include "app/upload/internal.hpp"
#include "app/upload/stage.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/buffer_pool.hpp"
#include "platform/base/pool.hpp"
#include "platform/base/task_group.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "storage/vault.hpp"

namespace ekv::app {

namespace {

// The pieces a flow holds at once: its widest window.
constexpr size_t kWidestWindow = 8;

}  // namespace

// Each mask has one bit for each holder of a placement. With 3 holders a full mask is 7, and 5
// means the first and third copies are confirmed. UploadedShards must equal the number of full
// masks. A record without masks passes.
bool validReceiptMasks(const FileRecord& r) {
  if (r.ReceiptMasks.empty()) return true;
  if (!r.ReservedUpload && !r.PendingUpload) return false;
  if (r.ReceiptMasks.size() != r.Placements.size()) return false;
  int64_t full = 0;
  for (size_t i = 0; i < r.ReceiptMasks.size(); ++i) {
    const size_t holders = r.Placements[i].Replicas.size();
    // The shift below needs a small count, and with no holders an empty mask would look full.
    if (holders < 1 || holders > kMaxPlacementCopies) return false;
    const unsigned all = (1u << holders) - 1;
    const unsigned mask = r.ReceiptMasks[i];
    if ((mask & ~all) != 0) return false;
    if (mask == all) ++full;
  }
  return full == r.UploadedShards;
}

// Every assigned copy counts: a 10-byte piece assigned to 3 hosts adds 30.
int64_t uploadWireBytes(const rewards::Lease& lease) {
  int64_t total = 0;
  for (const rewards::Assignment& a : lease.Assignments) total += a.Size;
  return total;
}

// The returned function owns a share of the node. The piece is only a view, so its bytes must
// outlive the put.
PutFunc NodePut(std::shared_ptr<p2p::Node> node) {
  return [node = std::move(node)](base::Context ctx, std::string peer, base::ByteView piece,
                                  std::string hash, std::string lease, p2p::ProgressFunc progress) {
    return node->PutNamedForLease(std::move(ctx), std::move(peer), piece, std::move(hash),
                                  std::move(lease), std::move(progress));
  };
}

FetchFunc NodeFetch(std::shared_ptr<p2p::Node> node) {
  return [node = std::move(node)](base::Context ctx, std::string hash,
                                  std::vector<p2p::Replica> holders, p2p::ProgressFunc progress,
                                  base::BufferPool* buffers) {
    return node->FetchProgress(std::move(ctx), std::move(hash), std::move(holders),
                               std::move(progress), buffers);
  };
}

// ------------------------------------------------------------------ sending

namespace {

// One copy to send: index selects the placement and its mask, copy_index the bit in that mask.
struct shardJob {
  size_t index = 0;
  size_t copy_index = 0;
  std::string peer;
  std::string hash;
  int64_t size = 0;
};

struct shardResult {
  shardJob job;
  base::Status err;
};

struct sendRun {
  const ShardSending* parts;
  base::Context ctx;
  std::string lease;
  std::shared_ptr<BulkFlow> flow;
  base::BufferPool* buffers;
  Inbox<shardResult> results;
};

// The staged piece of exactly `size` bytes into `out`, whose room it reuses.
base::Status readStaged(const localfs::Path& path, int64_t size, base::Bytes& out,
                        localfs::FileSystem& fs) {
  EKV_CHECK(localfs::ReadInto(path, kStagedPieceLimit, out, fs));
  if (static_cast<int64_t>(out.size()) != size) return base::Fail(ErrStagedShardChanged);
  return base::Ok();
}

// Gives the buffer back on every way out of the scope, failures included.
struct givenBack {
  base::BufferPool* buffers;
  base::Bytes bytes;
  ~givenBack() { buffers->Give(std::move(bytes)); }
};

// sendCopy holds a flow slot around this call, so a piece is read into memory only once it may be
// sent. Reading and hashing each run on a pool of their own and leave the caller's executor free.
base::Task<base::Status> sendHeld(sendRun* run, const shardJob& job) {
  const localfs::Path path = localfs::Path(run->parts->stage) / job.hash;
  localfs::FileSystem& fs = *run->parts->fs;
  givenBack piece{run->buffers, run->buffers->Take()};
  const base::Bytes& bytes = piece.bytes;
  auto read = [&] { return readStaged(path, job.size, piece.bytes, fs); };
  base::Status staged = co_await base::RunOn(base::BlockingPool(), read);
  if (!staged) co_return staged;
  auto digest = [&] { return encoding::HexEncode(crypto::Sha256(bytes)); };
  std::string hash = co_await base::RunOn(base::CpuPool(), digest);
  // The hash covers the very bytes that are sent, so a file changed after staging stops here.
  if (hash != job.hash) co_return base::Fail(ErrStagedShardChanged);
  BulkFlow* flow = run->flow.get();
  p2p::ProgressFunc progress = [flow](uint64_t n) { flow->add(static_cast<int64_t>(n)); };
  // The hash just checked names the piece to the host.
  base::Task<p2p::TimedPut> put =
      run->parts->put(run->ctx, job.peer, bytes, std::move(hash), run->lease, progress);
  p2p::TimedPut done = co_await std::move(put);
  base::Status err = done.Holder ? base::Ok() : base::Status(base::Fail(done.Holder.error()));
  if (run->parts->record_shard) run->parts->record_shard(job.peer, job.size, done.Timing, err);
  // After a cancellation the outcome says nothing about the host, so it stays out of the history.
  if (!run->ctx.Done()) {
    run->parts->history->note(run->parts->route, job.peer, job.size, err, done.Timing);
  }
  co_return err;
}

// Pushes one result even when no slot is granted; the loop in sendStagedShards counts on that to
// bring in_flight back to zero.
base::Task<void> sendCopy(sendRun* run, shardJob job) {
  shardResult res{std::move(job), base::Ok()};
  base::Status slot = co_await run->flow->acquire(run->ctx);
  if (!slot) {
    res.err = std::move(slot);
  } else {
    res.err = co_await sendHeld(run, res.job);
    run->flow->release();
  }
  run->results.push(std::move(res));
}

bool lowerHex64(std::string_view s) { return storage::ValidHash(std::string(s)); }

}  // namespace

// Returns ok only when every missing copy was confirmed. A failing host does not stop the others,
// and the stored masks let a later call send just the rest.
base::Task<base::Status> sendStagedShards(const ShardSending& parts, base::Context ctx,
                                          FileRecord& record) {
  if (parts.paused) co_return base::Fail(ErrRoutePaused);
  const auto placed = static_cast<int64_t>(record.Placements.size());
  if (!validReceiptMasks(record) || record.UploadedShards < 0 || record.UploadedShards > placed) {
    co_return base::Fail(ErrInvalidReceipts);
  }
  base::Bytes masks = record.ReceiptMasks;
  if (masks.empty()) {
    masks.assign(record.Placements.size(), 0);
    // A record without masks says only how many placements are complete, counted from the start.
    // With UploadedShards 2 and 3 holders each, the masks become 7, 7, 0, 0 and so on.
    for (int64_t i = 0; i < record.UploadedShards; ++i) {
      masks[i] = static_cast<uint8_t>((1u << record.Placements[i].Replicas.size()) - 1);
    }
  }

  std::map<std::pair<std::string, std::string>, int64_t> expected;
  std::set<std::string> hosts;
  for (const rewards::Assignment& a : record.Lease.Assignments) {
    expected.insert_or_assign({a.Hash, a.PeerID}, int64_t{a.Size});
    hosts.insert(a.PeerID);
  }
  int64_t done = 0;
  std::list<shardJob> jobs;
  for (size_t i = 0; i < record.Placements.size(); ++i) {
    const Placement& p = record.Placements[i];
    // sendHeld uses the hash as a file name, so its form is checked before a job is made from it.
    if (!lowerHex64(p.Hash) || p.Replicas.empty() || p.Replicas.size() > kMaxPlacementCopies) {
      co_return base::Fail(ErrInvalidStagedShard);
    }
    for (size_t k = 0; k < p.Replicas.size(); ++k) {
      auto it = expected.find({p.Hash, p.Replicas[k].PeerID});
      if (it == expected.end() || it->second < 1 || it->second > kStagedPieceLimit) {
        co_return base::Fail(ErrPlacementDiffers);
      }
      const int64_t size = it->second;
      // Erasing each match makes a repeated copy fail the lookup above, and leaves behind the
      // lease entries that no placement covers.
      expected.erase(it);
      if ((masks[i] >> k) & 1u) {
        done += size;
      } else {
        jobs.push_back(shardJob{i, k, p.Replicas[k].PeerID, p.Hash, size});
      }
    }
  }
  if (!expected.empty()) co_return base::Fail(ErrIncompleteLease);

  auto ex = co_await asio::this_coro::executor;
  BulkManager::Started flow =
      parts.bulk->startFlow(record.ID, kDirectionUpload, uploadWireBytes(record.Lease), done);
  flow.flow->describeRoute(parts.route, static_cast<int64_t>(hosts.size()));
  const base::SteadyTime started = base::SteadyClock::now();
  const int64_t saved_before = record.SavedNanos;

  // A piece read for every copy in flight, one byte more to see it grow.
  int64_t largest = 1;
  for (const shardJob& j : jobs) largest = std::max(largest, j.size);
  base::BufferPool buffers(static_cast<size_t>(largest) + 1, kWidestWindow);
  sendRun run{&parts, ctx, record.Lease.ID, flow.flow, &buffers, {}};
  base::TaskGroup group(ex, ctx);
  std::map<std::string, int> in_flight_of;
  std::set<std::string> failed;
  int in_flight = 0;
  // stop ends the starting of new copies. first_failure is only kept to be reported, while other
  // hosts go on.
  std::optional<base::Error> stop;
  std::optional<base::Error> first_failure;

  for (;;) {
    if (!stop) {
      if (base::Status st = ctx.Err(); !st) stop = st.error();
    }
    while (!stop && in_flight < flow.flow->window()) {
      // Takes the first job whose host has not failed in this call and is below its own limit, so
      // a busy host does not hold up the rest. Jobs of failed hosts stay in the list unsent.
      auto next = std::ranges::find_if(jobs, [&](const shardJob& j) {
        return !failed.contains(j.peer) && in_flight_of[j.peer] < kCopiesPerHost;
      });
      if (next == jobs.end()) break;
      shardJob job = std::move(*next);
      jobs.erase(next);
      const std::string peer = job.peer;
      // A copy that could not be started brings no result, so it must not be counted as in flight.
      if (!group.Spawn("send shard", sendCopy(&run, std::move(job)))) {
        base::Status st = ctx.Err();
        stop = st ? base::ErrCanceled() : st.error();
        break;
      }
      ++in_flight_of[peer];
      ++in_flight;
    }
    // Nothing runs and nothing could be started, so waiting for a result would never end.
    if (in_flight == 0) break;

    // Every copy reports once, whatever ends it.
    co_await run.results.wait(base::Context{});
    std::vector<shardResult> batch;
    // Results that are already in the inbox share one store of the record.
    while (batch.size() < kReceiptBatch) {
      std::optional<shardResult> r = run.results.take();
      if (!r) break;
      batch.push_back(std::move(*r));
    }
    bool any = false;
    for (shardResult& r : batch) {
      --in_flight_of[r.job.peer];
      --in_flight;
      // err is a status, so false here means that the copy failed.
      if (!r.err) {
        failed.insert(r.job.peer);
        if (!first_failure) first_failure = r.err.error();
        continue;
      }
      any = true;
      flow.flow->acknowledge(r.job.size);
      const auto holders = record.Placements[r.job.index].Replicas.size();
      const auto all = static_cast<uint8_t>((1u << holders) - 1);
      // UploadedShards rises only when the last bit arrives: with 3 holders, a mask of 3 that
      // gains the bit worth 4 becomes 7.
      const bool was_full = masks[r.job.index] == all;
      masks[r.job.index] |= static_cast<uint8_t>(1u << r.job.copy_index);
      if (!was_full && masks[r.job.index] == all) ++record.UploadedShards;
    }
    if (any) {
      if (record.Puzzle) {
        // The time of this call is added to the value from its start, not to the last stored one.
        // Starting from 5 s, batches at 2 s and 3 s store 7 s and 8 s.
        record.SavedNanos = saved_before + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               base::SteadyClock::now() - started)
                                               .count();
      }
      record.ReceiptMasks = masks;
      // If the record cannot be stored, no new copies start, but those in flight are still
      // collected.
      base::Status stored = parts.store(record);
      if (!stored && !stop) stop = stored.error();
    }
  }

  (void)co_await group.Wait();
  // The tasks report to the flow, so it is finished only after they have ended.
  flow.finish();
  if (stop) co_return base::Fail(*stop);
  if (first_failure) co_return base::Fail(*first_failure);
  co_return base::Ok();
}

// ------------------------------------------------------------------ download

namespace {

// One prefetched piece: filled by its fetch task, taken by the decryptor.
struct resultSlot {
  // A mutex and a condition variable, because the receiver is a blocked thread and not a
  // coroutine.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<base::Bytes>> value;
  bool ended = false;  // the call's context ended

  void deliver(base::Result<base::Bytes> v) {
    {
      std::lock_guard lk(mu);
      value = std::move(v);
    }
    cv.notify_all();
  }
};

// next counts the pieces started and consumed those handed over; their difference is how far the
// fetches run ahead.
struct fetchRun {
  const ShardFetching* parts;
  const filecrypto::Manifest* manifest;
  const std::map<std::string, std::vector<p2p::Replica>>* holders;
  base::CancelSource child;
  std::shared_ptr<BulkFlow> flow;
  base::TaskGroup* group = nullptr;
  // The decryptor's thread alone.
  size_t next = 0;
  size_t consumed = 0;
  std::map<size_t, std::shared_ptr<resultSlot>> slots;
  // Every fetch's and the decryptor's.
  base::BufferPool* buffers = nullptr;
};

// Returns a copy, which fetchPiece may reorder. An unknown hash gives an empty list.
std::vector<p2p::Replica> holdersOf(const fetchRun* run, const std::string& hash) {
  auto it = run->holders->find(hash);
  if (it == run->holders->end()) return {};
  return it->second;
}

base::Task<base::Result<base::Bytes>> fetchHeld(fetchRun* run, base::Context ctx,
                                                const FetchFunc& fetch, std::string hash,
                                                std::vector<p2p::Replica> holders) {
  base::Status slot = co_await run->flow->acquire(ctx);
  if (!slot) co_return base::Fail(slot.error());
  BulkFlow* flow = run->flow.get();
  p2p::ProgressFunc progress = [flow](uint64_t n) { flow->add(static_cast<int64_t>(n)); };
  base::Task<base::Result<base::Bytes>> op =
      fetch(ctx, std::move(hash), std::move(holders), progress, run->buffers);
  base::Result<base::Bytes> got = co_await std::move(op);
  run->flow->release();
  co_return got;
}

base::Task<void> fetchPiece(fetchRun* run, size_t index, std::shared_ptr<resultSlot> slot) {
  const filecrypto::Shard& shard = run->manifest->Shards[index];
  std::vector<p2p::Replica> holders = holdersOf(run, shard.Hash);
  // Successive pieces try their holders first in turn.
  if (holders.size() > 1) {
    // With holders A, B and C, piece 4 gives 4 % 3 = 1 and the order B, C, A.
    std::ranges::rotate(holders,
                        holders.begin() + static_cast<std::ptrdiff_t>(index % holders.size()));
  }
  const FetchFunc& fetch =
      run->manifest->Version == 3 ? run->parts->fetch_assigned : run->parts->fetch;
  base::Result<base::Bytes> got =
      co_await fetchHeld(run, run->child.Get(), fetch, shard.Hash, std::move(holders));
  // Failures are delivered as well, or the decryptor would wait until the context ends.
  slot->deliver(std::move(got));
}

void startFetches(fetchRun* run) {
  const size_t n = run->manifest->Shards.size();
  // With consumed 5, next 7 and a window of 4, pieces 7 and 8 are started. The minimum of 1 makes
  // sure that the piece wanted now has a slot.
  while (run->next < n &&
         run->next - run->consumed < static_cast<size_t>(std::max(1, run->flow->window()))) {
    auto slot = std::make_shared<resultSlot>();
    run->slots.emplace(run->next, slot);
    if (!run->group->Spawn("fetch shard", fetchPiece(run, run->next, slot))) {
      base::Status st = run->child.Get().Err();
      // No task will fill this slot, so the refusal is put in it.
      slot->deliver(base::Fail(st ? base::ErrCanceled() : st.error()));
    }
    ++run->next;
  }
}

// The decryptor's fetch: the pieces strictly in manifest order.
base::Result<base::Bytes> nextPiece(fetchRun* run, const std::string& hash) {
  const auto& shards = run->manifest->Shards;
  // Prefetching follows the manifest, so a request for another piece than the next one is refused.
  if (run->consumed >= shards.size() || hash != shards[run->consumed].Hash) {
    return base::Fail(ErrUnexpectedOrder);
  }
  startFetches(run);
  std::shared_ptr<resultSlot> slot = run->slots.at(run->consumed);
  {
    // Wakes the wait when the context ends. The callback takes the slot's mutex, so the lock below
    // is released before the registration goes.
    base::ContextRegistration ended = run->child.Get().OnDone([slot](const base::Error&) {
      {
        std::lock_guard lk(slot->mu);
        slot->ended = true;
      }
      slot->cv.notify_all();
    });
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->value.has_value() || slot->ended; });
    if (!slot->value) {
      lk.unlock();
      base::Status st = run->child.Get().Err();
      return base::Fail(st ? base::ErrCanceled() : st.error());
    }
  }
  run->slots.erase(run->consumed);
  ++run->consumed;
  std::lock_guard lk(slot->mu);
  return std::move(*slot->value);
}

// Recovery names the pieces it wants, so nothing is prefetched or kept in a slot, and the caller's
// context is used in place of the run's own.
base::Task<base::Result<base::Bytes>> fetchStripePiece(fetchRun* run, base::Context ctx,
                                                       std::string hash) {
  std::vector<p2p::Replica> holders = holdersOf(run, hash);
  co_return co_await fetchHeld(run, std::move(ctx), run->parts->fetch_assigned, std::move(hash),
                               std::move(holders));
}

}  // namespace

base::Task<base::Status> downloadShards(
    const ShardFetching& parts, base::Context ctx, base::ByteView seed,
    const filecrypto::Manifest& manifest,
    const std::map<std::string, std::vector<p2p::Replica>>& holders, filecrypto::Writer writer) {
  auto ex = co_await asio::this_coro::executor;
  int64_t total = 0;
  int64_t largest = 1;
  for (const filecrypto::Shard& s : manifest.Shards) {
    total += s.Size;
    largest = std::max(largest, s.Size);
  }
  // The window's pieces, the one being decrypted and the one fetched for it.
  base::BufferPool buffers(static_cast<size_t>(largest), kWidestWindow + 2);
  fetchRun run{&parts, &manifest, &holders, base::CancelSource(ctx), {}, nullptr, 0, 0, {}};
  run.buffers = &buffers;
  base::TaskGroup group(ex, run.child.Get());
  run.group = &group;
  BulkManager::Started flow = parts.bulk->startFlow(manifest.ID, kDirectionDownload, total, 0);
  flow.flow->describeRoute(parts.route, 0);
  run.flow = flow.flow;

  // The decryptor waits on the network between pieces: a blocking-pool thread.
  base::Status result;
  if (manifest.RecoveryHosts != 0) {
    auto work = [&]() -> base::Status {
      filecrypto::RecoveryFetch fetch =
          [&](const base::Context& c, const filecrypto::Shard& s) -> base::Result<base::Bytes> {
        // blockOn holds this thread until the coroutine, run on ex, is done. On ex's only thread
        // that would deadlock, which is why the work runs on the blocking pool.
        return blockOn(ex, fetchStripePiece(&run, c, s.Hash));
      };
      return filecrypto::DecryptRecovery(run.child.Get(), seed, manifest, fetch, writer);
    };
    result = co_await base::RunOn(base::BlockingPool(), work);
  } else {
    auto work = [&]() -> base::Status {
      filecrypto::Fetch fetch = [&](const std::string& hash) { return nextPiece(&run, hash); };
      // Buffers the decryptor has finished with go back to the pool for later fetches.
      filecrypto::Recycle recycle = [&buffers](base::Bytes piece) {
        buffers.Give(std::move(piece));
      };
      return filecrypto::Decrypt(seed, manifest, fetch, writer, recycle);
    };
    result = co_await base::RunOn(base::BlockingPool(), work);
  }

  // The decryptor may stop early with fetches still running. They use run, buffers and holders, so
  // they are cancelled and awaited before this frame ends.
  run.child.Cancel();
  (void)co_await group.Wait();
  flow.finish();
  co_return result;
}

}  // namespace ekv::app
