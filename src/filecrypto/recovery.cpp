/*
 * Adds parity to an encrypted file and rebuilds lost pieces from it. EncryptRecovery lets
 * EncryptPuzzle seal the data pieces, collects them k at a time into stripes, computes p parity
 * pieces over the sealed bytes, and hands each stripe to the sink as data followed by parity.
 * decryptRecovery turns the manifest into one that lists only the data pieces and feeds
 * decryptPieces from a queue that is refilled stripe by stripe. Both directions, and Validate,
 * rely on a stripe being h consecutive shards with its data first.
 */
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "filecrypto/gf.hpp"
#include "filecrypto/internal.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"
#include "policy/policy.hpp"

namespace ekv::filecrypto {
namespace {

using slotList = std::vector<std::optional<Bytes>>;

// Parity of one stripe, split into byte ranges over `workers` threads.
void encodeStripe(std::span<const uint8_t> matrix, const std::vector<Bytes>& data,
                  std::vector<Bytes>& parity, int workers) {
  const size_t len = parity.front().size();
  constexpr size_t kAlign = 64;
  // A thread is worth starting only for 256 KiB or more: a 300,000-byte piece stays one range
  // whatever the worker count.
  const size_t ranges =
      std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(workers), len / (256 * 1024)));
  // Round the share up before aligning, or the last bytes belong to no range.
  const size_t share = (len + ranges - 1) / ranges;
  // With len 786,434 and 3 ranges the share is 262,145 and the step 262,208, so the ranges start
  // at 0, 262,208 and 524,416 and the last one ends at len.
  const size_t step = (share + kAlign - 1) / kAlign * kAlign;
  base::ParallelFor(base::CpuPool(), ranges, [&](size_t range) {
    const size_t a = std::min(len, range * step), b = std::min(len, a + step);
    // Rounding the step up can leave a last range with nothing to do.
    if (a >= b) return;
    std::vector<ByteView> in;
    for (const auto& d : data) {
      const size_t end = std::min(b, d.size());
      // A data piece that ends before this range still contributes an empty view, so the inputs
      // keep lining up with the matrix columns.
      in.push_back(end > a ? ByteView(d).subspan(a, end - a) : ByteView());
    }
    std::vector<MutableByteView> out;
    for (auto& q : parity) out.push_back(MutableByteView(q).subspan(a, b - a));
    combine(matrix, in, out);
  });
}

// Fetches run on the blocking pool under a child of the caller's context:
// the caller's end reaches them at once, and the child alone ends once
// `need` valid pieces have come, so the rest stop early.
void fetchStripe(const base::Context& ctx, std::span<const Shard> stripe, slotList& slots, int need,
                 const RecoveryFetch& fetch) {
  const base::CancelSource enough(ctx);
  std::mutex mu;
  base::ParallelFor(base::BlockingPool(), stripe.size(), [&](size_t pos) {
    if (enough.Cancelled()) return;
    auto got = fetch(enough.Get(), stripe[pos]);
    // A failed fetch and a piece with the wrong size or hash are treated alike: the slot stays
    // empty and need is not lowered.
    if (!got || !matchesShard(stripe[pos], *got)) return;
    std::lock_guard lk(mu);
    // Pieces that finish after the k-th are dropped, so at most k slots are filled and need never
    // goes below zero.
    if (need == 0) return;
    slots[pos] = std::move(*got);
    if (--need == 0) enough.Cancel();
  });
}

// Takes the first k pieces present, in index order, which prefers data over parity, and computes
// only the data pieces that are absent. Needs k of at least 1. On success slots 0 to k - 1 are all
// filled.
Status recoverData(slotList& slots, std::span<const Shard> stripe, int k) {
  std::vector<int> selected;
  for (size_t i = 0; i < slots.size() && selected.size() < static_cast<size_t>(k); ++i) {
    if (slots[i] && static_cast<int64_t>(slots[i]->size()) == stripe[i].Size) {
      selected.push_back(static_cast<int>(i));
    }
  }
  if (selected.size() < static_cast<size_t>(k)) {
    return base::Fail(base::Sprintf("recovery needs %d of %zu valid pieces, received %zu", k,
                                    stripe.size(), selected.size()));
  }
  // The indexes ascend, so k of them ending at k - 1 must be exactly 0 to k - 1: all the data is
  // there and no matrix is needed.
  if (selected.back() == k - 1) return base::Ok();

  std::vector<uint8_t> inv;
  if (!invertSelection(selected, k, inv)) return base::Fail(ErrRecoveryMatrix);
  std::vector<uint8_t> rows;
  std::vector<int> missing;
  for (int i = 0; i < k; ++i) {
    if (slots[static_cast<size_t>(i)]) continue;
    missing.push_back(i);
    // Row i of the inverse expresses data piece i through the selected pieces. With k = 2 and
    // piece 0 lost, selected is {1, 2} and only the first two entries of inv are used.
    rows.insert(rows.end(), inv.begin() + i * k, inv.begin() + (i + 1) * k);
  }
  std::vector<ByteView> in;
  for (int s : selected) in.push_back(*slots[static_cast<size_t>(s)]);
  // The stripe's first piece is its longest, and parity has that length too, so everything is
  // rebuilt at this size and cut to its own size afterwards.
  const auto len = static_cast<size_t>(stripe[0].Size);
  std::vector<Bytes> rebuilt(missing.size());
  for (auto& r : rebuilt) r.resize(len);
  std::vector<MutableByteView> out(rebuilt.begin(), rebuilt.end());
  combine(rows, in, out);
  for (size_t m = 0; m < missing.size(); ++m) {
    const auto i = static_cast<size_t>(missing[m]);
    rebuilt[m].resize(static_cast<size_t>(stripe[i].Size));
    // Slots are filled only after combine, whose inputs are views into the selected slots.
    slots[i] = std::move(rebuilt[m]);
  }
  return base::Ok();
}

}  // namespace

Result<Manifest> EncryptRecovery(ByteView seed, std::string_view name, const Source& source,
                                 int64_t size, int hosts, const Sink& sink,
                                 const EncryptOptions& options) {
  // Negative values get an empty shape before the casts, which would otherwise turn them into huge
  // unsigned numbers.
  const policy::RecoveryShape shape =
      size < 0 || hosts < 0
          ? policy::RecoveryShape{}
          : policy::RecoveryLayout(static_cast<uint64_t>(size), policy::RecoveryPieceBytes(),
                                   static_cast<uint64_t>(hosts));
  if (shape.stripes == 0 || !sink) return base::Fail(ErrRecoveryLayout);
  const int k = static_cast<int>(shape.data_pieces);
  const int p = hosts - k;
  const std::vector<uint8_t> matrix = parityMatrix(k, p);

  const int workers = options.workers > 0 ? options.workers : static_cast<int>(base::CpuPoolSize());
  std::vector<Shard> shards;
  shards.reserve(static_cast<size_t>(hosts) * shape.stripes);

  // A stripe's data pieces stay here until its parity is computed, so the
  // parity is one pass of the coder over the whole stripe. With workers, the
  // parity of one stripe is computed and hashed while this thread reads the
  // next; the stripe reaches the sink once the next one is complete.
  struct stripe {
    std::vector<std::string> names;
    std::vector<Bytes> data;
    std::vector<Bytes> parity;
    std::vector<std::string> parity_names;
  };
  // Fills in the parity and the parity names of a complete stripe. It may run on a pool thread, so
  // it touches only the stripe it is given and values that stay fixed during the encryption.
  auto finish = [&matrix, &options, workers, p](stripe& st) {
    st.parity.resize(static_cast<size_t>(p));
    // The coder adds into the parity: a reused buffer starts from zero too.
    for (auto& q : st.parity) {
      if (options.piece_buffer) q = options.piece_buffer();
      // Parity takes the length of the first data piece, the longest one of the stripe.
      q.assign(st.data.front().size(), 0);
    }
    encodeStripe(matrix, st.data, st.parity, workers);
    st.parity_names.resize(st.parity.size());
    // With several workers each parity piece is hashed in a lane of its own; otherwise the single
    // lane steps through all of them.
    const size_t lanes = workers > 1 ? st.parity.size() : 1;
    base::ParallelFor(base::CpuPool(), lanes, [&](size_t lane) {
      for (size_t q = lane; q < st.parity.size(); q += lanes) {
        st.parity_names[q] = encoding::HexEncode(crypto::Sha256(st.parity[q]));
      }
    });
  };
  // Data goes out before parity, and shards grows in the same order, which is the order the
  // manifest's position arithmetic expects.
  auto deliver = [&](stripe& st) -> Status {
    for (size_t c = 0; c < st.data.size(); ++c) {
      // The size is read before the piece is moved into the sink.
      const auto piece_size = static_cast<int64_t>(st.data[c].size());
      EKV_CHECK(sink(st.names[c], std::move(st.data[c])));
      shards.push_back({st.names[c], piece_size});
    }
    for (size_t j = 0; j < st.parity.size(); ++j) {
      const auto piece_size = static_cast<int64_t>(st.parity[j].size());
      EKV_CHECK(sink(st.parity_names[j], std::move(st.parity[j])));
      shards.push_back({st.parity_names[j], piece_size});
    }
    return base::Ok();
  };
  stripe filling;
  std::unique_ptr<stripe> finishing;
  base::Job<void> finisher;  // done before `finishing` is touched or released
  // Declared last, so it is destroyed first: if a sink or source error returns early, the running
  // job is waited for while its stripe and the finish lambda still exist.
  struct waitOnExit {
    base::Job<void>& j;
    ~waitOnExit() {
      if (j.Valid()) j.Get();
    }
  } wait_on_exit{finisher};
  // Waits for the stripe in progress and delivers it; does nothing when there is none. Taking both
  // the job and the stripe out leaves the state empty, so another call or the exit guard finds
  // nothing to wait for.
  auto flush = [&]() -> Status {
    if (!finishing) return base::Ok();
    if (finisher.Valid()) std::exchange(finisher, {}).Get();
    auto st = std::move(finishing);
    return deliver(*st);
  };

  const Sink inner = [&](const std::string& piece_name, Bytes piece) -> Status {
    filling.names.push_back(piece_name);
    filling.data.push_back(std::move(piece));
    if (filling.data.size() < static_cast<size_t>(k)) return base::Ok();
    // The previous stripe must be delivered before its place is taken; this keeps the stripes in
    // order and at most one of them in the background.
    EKV_CHECK(flush());
    finishing = std::make_unique<stripe>(std::move(filling));
    filling = stripe{};
    if (workers > 1) {
      // The job gets the raw pointer; the heap object stays where it is until flush has waited for
      // the job.
      finisher = base::Submit(base::CpuPool(), [&finish, st = finishing.get()] { finish(*st); });
      return base::Ok();
    }
    finish(*finishing);
    return flush();
  };
  // The piece count is a multiple of k, so the last stripe is always complete and nothing stays
  // behind in filling.
  Manifest m = EKV_TRY(EncryptPuzzle(seed, name, source, size,
                                     k * static_cast<int64_t>(shape.stripes), inner, options));
  // With several workers the last stripe is still waiting here; with one worker it has already
  // gone out.
  EKV_CHECK(flush());
  m.RecoveryHosts = static_cast<uint8_t>(hosts);
  // EncryptPuzzle's manifest lists only the data pieces. Host count and shard list are replaced
  // first and the HMAC is computed last, since it covers both.
  m.Shards = std::move(shards);
  EKV_CHECK(authenticate(seed, m));
  return m;
}

Status decryptRecovery(const base::Context& ctx, ByteView seed, const Manifest& m,
                       const RecoveryFetch& fetch, const Writer& destination, bool parallel) {
  const size_t h = m.RecoveryHosts;
  const policy::RecoveryShape shape = policy::RecoveryLayout(
      static_cast<uint64_t>(m.Size), policy::RecoveryPieceBytes(), static_cast<uint64_t>(h));
  const int k = static_cast<int>(shape.data_pieces);
  if (k == 0 || m.Shards.size() != h * shape.stripes) return base::Fail(ErrRecoveryShardCount);

  // A copy without parity reads as an ordinary puzzle manifest. For 3 hosts and two stripes it
  // keeps shards 0, 1, 3 and 4, and needs an HMAC of its own before it can pass Validate.
  Manifest data = m;
  data.RecoveryHosts = 0;
  data.Shards.clear();
  for (size_t s = 0; s < shape.stripes; ++s) {
    for (int c = 0; c < k; ++c) data.Shards.push_back(m.Shards[s * h + static_cast<size_t>(c)]);
  }
  EKV_CHECK(authenticate(seed, data));
  EKV_CHECK(Validate(seed, data));

  size_t next_stripe = 0;
  std::deque<Bytes> queue;
  // Ignores the requested index and hands out pieces in file order, so it depends on decryptPieces
  // asking for each piece once and in sequence.
  const IndexedFetch feeder = [&](size_t, const Shard&) -> Result<Bytes> {
    if (queue.empty()) {
      EKV_CHECK(ctx.Err());
      if (next_stripe >= shape.stripes) return base::Fail(ErrRecoveryShardCount);
      const std::span<const Shard> stripe(m.Shards.data() + next_stripe * h, h);
      slotList slots(h);
      if (parallel) {
        fetchStripe(ctx, stripe, slots, k, fetch);
      } else {
        // Asks for all h pieces in manifest order; an error or a mismatch only leaves the slot
        // empty.
        for (size_t pos = 0; pos < h; ++pos) {
          auto got = fetch(ctx, stripe[pos]);
          if (got && matchesShard(stripe[pos], *got)) slots[pos] = std::move(*got);
        }
      }
      // Checked before recoverData, so a cancelled download reports the cancellation and not a
      // shortage of pieces.
      EKV_CHECK(ctx.Err());
      // Raised before the error text is built, so messages count stripes from 1.
      ++next_stripe;
      if (auto st = recoverData(slots, stripe, k); !st) {
        return base::Fail(
            base::Error::Wrap(base::Sprintf("stripe %zu", next_stripe), std::move(st).error()));
      }
      for (int c = 0; c < k; ++c) queue.push_back(std::move(*slots[static_cast<size_t>(c)]));
    }
    Bytes piece = std::move(queue.front());
    queue.pop_front();
    return piece;
  };
  return decryptPieces(seed, data, feeder, destination);
}

Status DecryptRecovery(const base::Context& ctx, ByteView seed, const Manifest& manifest,
                       const RecoveryFetch& fetch, const Writer& destination) {
  // Comes before the request checks, so an altered manifest is reported as such, and the host
  // count read next is covered by the HMAC.
  EKV_CHECK(Validate(seed, manifest));
  if (!fetch || !destination || manifest.RecoveryHosts == 0) {
    return base::Fail(ErrRecoveryRequest);
  }
  return decryptRecovery(ctx, seed, manifest, fetch, destination, true);
}

}  // namespace ekv::filecrypto
