/*
 * Tests recovery files end to end: encode writes a file with parity into memory, lossy answers
 * fetches while dropping or damaging chosen positions, and decode runs the parallel decoder and
 * keeps whatever it wrote. The cases cover fixed vectors, refused layouts, each host count from 3
 * to 10 with as many losses as its parity allows and one more, several stripes, worker splits and
 * reused buffers. The later ones check cancellation: running fetches must be told, waited for and
 * not started again. Timed waits have upper limits, so most faults fail a test without hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "filecrypto/filecrypto.hpp"
#include "filecrypto/gf.hpp"
#include "filecrypto/internal.hpp"
#include "filecrypto/test_fixtures.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::filecrypto {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const Bytes kRecoverySeed = testSeed();

// Returned by pointer, so its address stays fixed; lossy keeps a reference to it, and it must
// outlive every fetch made that way.
struct Encoded {
  Bytes data;
  MemorySink store;
  Manifest manifest;
};

std::unique_ptr<Encoded> encode(int hosts, size_t size, int workers = 1,
                                std::function<Bytes()> buffer = {}) {
  auto e = std::make_unique<Encoded>();
  e->data = pattern(size, static_cast<uint32_t>(hosts));
  const EncryptOptions options{.workers = workers, .piece_buffer = std::move(buffer)};
  auto m = EncryptRecovery(kRecoverySeed, "r.bin", bytesSource(e->data, 777),
                           static_cast<int64_t>(size), hosts, e->store.sink(), options);
  EXPECT_TRUE(m) << m.error().Message();
  if (m) e->manifest = *m;
  // The sink must have received the pieces in exactly the manifest's order, parity included. This
  // holds for every test that encodes.
  EXPECT_EQ(e->store.order, shardNames(e->manifest));
  return e;
}

// An error from the host, or an answer of the right length whose hash does not match. The decoder
// has to count both as a lost piece.
enum class Fault { kFail, kWrongBytes };

// A fetch that loses the given positions (counted over the whole manifest).
RecoveryFetch lossy(const Encoded& e, std::set<size_t> lost, Fault fault) {
  return [&e, lost, fault](const base::CancelToken&, const Shard& s) -> Result<Bytes> {
    size_t index = 0;
    while (e.manifest.Shards[index].Hash != s.Hash) ++index;
    Bytes b = e.store.pieces.at(s.Hash);
    if (!lost.contains(index)) return b;
    if (fault == Fault::kFail) return base::Fail("host offline");
    // One flipped bit leaves the length intact, so only the hash comparison can reject the piece.
    b[b.size() / 2] ^= 0x10;
    return b;
  };
}

Status decode(const Encoded& e, const RecoveryFetch& fetch, Bytes& out) {
  Collector c;
  auto st = DecryptRecovery(base::CancelToken(), kRecoverySeed, e.manifest, fetch, c.writer());
  // Copied out on failure too, so tests can see what had been written before the error.
  out = std::move(c.out);
  return st;
}

TEST(RecoveryTest, ThreeHostsTwoBytes) {
  auto e = encode(3, 2);
  // Two data pieces of one byte each, plus the 16-byte tag; the parity is as long as they are.
  ASSERT_EQ(shardSizes(e->manifest), (std::vector<int64_t>{17, 17, 17}));
  EXPECT_EQ(e->manifest.RecoveryHosts, 3);
  EXPECT_EQ(e->manifest.Version, 3);
  const Bytes& d0 = e->store.pieces.at(e->manifest.Shards[0].Hash);
  const Bytes& d1 = e->store.pieces.at(e->manifest.Shards[1].Hash);
  const Bytes& parity = e->store.pieces.at(e->manifest.Shards[2].Hash);
  for (size_t i = 0; i < 17; ++i) {
    // 0x8e and 0xf4 are the parity row's factors for two data pieces and one parity piece;
    // addition in the field is XOR.
    EXPECT_EQ(parity[i], gfMul(0x8e, d0[i]) ^ gfMul(0xf4, d1[i])) << i;
  }
  EXPECT_TRUE(Validate(kRecoverySeed, e->manifest));
}

// The golden puzzle file of the manifest tests, coded for three hosts with
// parity computed by an independent implementation of the field.
TEST(RecoveryTest, GoldenVector) {
  constexpr const char* kPieces[] = {
      "717ad36820d5619e37a55c33130de337a05cb455586e93",
      "61087c228bf8e5dda93bcc7cc4924fa4fda8d4f6b65f",
      "62ce382a69471604f23e6a48300d3102f0bd16f6b502c7",
  };
  constexpr char kJSON[] =
      R"({"recovery_hosts":3,"version":3,"id":"c8c9cacbcccdcecfd0d1d2d3d4d5d6d7","name":"résumé \u003cdraft\u003e \u0026 \"final\"\u2028.txt","size":13,"salt":"6465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f80818283","sha256":"68e656b251e67e8358bef8483ab0d51c6619f3e7a1a9f0e75838d41ff368f728","shards":[{"hash":"c51c028b5002143a0bf8bebeb07272e0a270d21f8543e5ad4aa911f291d8d932","size":23},{"hash":"89d48768b6079dbd939b0b04ed38b54154e8c3dc1b370c8fcf1135f00f9804d8","size":22},{"hash":"338e4a3634c2cd9c3c8c5fe80ee05e586ebc6251a99835527dfa9c95c19c4a31","size":23}],"authentication":"e7b5e5645b97dfef6e3591f00a56058daae87468e101aa071a7d3c250ed2dcf4"})";
  std::vector<Bytes> pieces;
  for (const char* hex : kPieces) pieces.push_back(*encoding::HexDecode(hex));
  Bytes parity(pieces[0].size());
  // The second piece is one byte shorter than the first, so the last parity byte depends on the
  // first piece alone.
  const std::vector<ByteView> in{pieces[0], pieces[1]};
  const std::vector<MutableByteView> out{parity};
  combine(parityMatrix(2, 1), in, out);
  EXPECT_EQ(parity, pieces[2]);

  auto m = decodeManifest(kJSON);
  ASSERT_TRUE(m);
  ASSERT_TRUE(Validate(kRecoverySeed, *m));
  EXPECT_EQ(*canonical(*m, true), kJSON);
  // Each of the three pieces is missing once: a loss of 0 or 1 needs a rebuild, a loss of 2 leaves
  // both data pieces.
  for (size_t missing = 0; missing < 3; ++missing) {
    Collector c;
    auto st = DecryptRecovery(
        base::CancelToken(), kRecoverySeed, *m,
        [&](const base::CancelToken&, const Shard& s) -> Result<Bytes> {
          for (size_t i = 0; i < 3; ++i) {
            if (m->Shards[i].Hash == s.Hash && i != missing) return pieces[i];
          }
          return base::Fail("missing");
        },
        c.writer());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(base::AsText(c.out), "hello, world!");
  }
}

TEST(RecoveryTest, LayoutErrors) {
  MemorySink store;
  const Bytes data = pattern(10);
  const struct {
    int hosts;
    int64_t size;
  } cases[] = {{2, 10}, {11, 10}, {3, 1}, {10, 6}, {10, 3'000'000'001}, {3, -1}, {-3, 10}};
  // Too few and too many hosts, files with fewer bytes than data pieces (10 hosts have 7, so 6
  // bytes are not enough), a size that is too large, and negative values.
  for (const auto& c : cases) {
    auto r = EncryptRecovery(kRecoverySeed, "r", bytesSource(data), c.size, c.hosts, store.sink());
    ASSERT_FALSE(r) << c.hosts << " " << c.size;
    EXPECT_EQ(r.error().Message(), "invalid recovery layout");
  }
  EXPECT_EQ(EncryptRecovery(kRecoverySeed, "r", bytesSource(data), 10, 3, Sink()).error().Message(),
            "invalid recovery layout");
  // Refusal must come before any piece reaches the sink.
  EXPECT_TRUE(store.order.empty());
}

// All r-element subsets of 0 to n - 1, in order of their bit masks. The first is therefore the r
// lowest positions and the last the r highest: for n = 3 and r = 2 they are {0, 1}, {0, 2} and {1,
// 2}.
std::vector<std::set<size_t>> subsets(size_t n, size_t r) {
  std::vector<std::set<size_t>> out;
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    if (static_cast<size_t>(__builtin_popcount(mask)) != r) continue;
    std::set<size_t> s;
    for (size_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) s.insert(i);
    }
    out.push_back(s);
  }
  return out;
}

// Every host count, with data pieces one byte apart in length: any p pieces
// may be lost or corrupt, one more is fatal with the nested message.
TEST(RecoveryTest, EveryHostCountSurvivesParityLosses) {
  for (int h = 3; h <= 10; ++h) {
    const int p = h / 3, k = h - p;
    SCOPED_TRACE(::testing::Message() << h << " hosts");
    // The k - 1 spare bytes make every data piece 51 bytes long except the last, which has 50.
    // With 10 hosts k is 7 and the file has 356 bytes.
    auto e = encode(h, static_cast<size_t>(k) * 50 + static_cast<size_t>(k) - 1);
    ASSERT_EQ(e->manifest.Shards.size(), static_cast<size_t>(h));
    EXPECT_EQ(e->manifest.Shards[static_cast<size_t>(k) - 1].Size, 50 + 16);  // the short one
    EXPECT_EQ(e->manifest.Shards[static_cast<size_t>(k)].Size, 51 + 16);

    Bytes out;
    int n = 0;
    for (const auto& lost : subsets(static_cast<size_t>(h), static_cast<size_t>(p))) {
      // Alternates the two faults over the subsets, so both are met without running each subset
      // twice.
      const Fault fault = n++ % 2 ? Fault::kFail : Fault::kWrongBytes;
      auto st = decode(*e, lossy(*e, lost, fault), out);
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_EQ(out, e->data);
    }
    // One loss too many, at both ends: the lowest p + 1 positions are lost data first, the highest
    // are all the parity and the last data piece.
    for (const auto& lost : {subsets(static_cast<size_t>(h), static_cast<size_t>(p) + 1).front(),
                             subsets(static_cast<size_t>(h), static_cast<size_t>(p) + 1).back()}) {
      for (Fault fault : {Fault::kFail, Fault::kWrongBytes}) {
        auto st = decode(*e, lossy(*e, lost, fault), out);
        ASSERT_FALSE(st);
        // h - (p + 1) pieces remain, which is k - 1. Stripes count from 1, shards from 0.
        EXPECT_EQ(st.error().Message(),
                  base::Sprintf("fetch shard 0: stripe 1: recovery needs %d of %d valid pieces, "
                                "received %d",
                                k, h, k - 1));
        EXPECT_TRUE(out.empty());
      }
    }
    // The sequential form behind Decrypt takes the same losses.
    Collector c;
    // The highest p positions are exactly the parity pieces, so here the data pieces have to be
    // enough by themselves.
    const auto lost = subsets(static_cast<size_t>(h), static_cast<size_t>(p)).back();
    const RecoveryFetch by_index = lossy(*e, lost, Fault::kFail);
    auto st = Decrypt(
        kRecoverySeed, e->manifest,
        [&](const std::string& name) {
          // The lossy fetch looks only at the hash, so the size can be left at 0.
          return by_index(base::CancelToken(), Shard{name, 0});
        },
        c.writer());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(c.out, e->data);
  }
}

TEST(RecoveryTest, SeveralStripes) {
  const size_t size = 2 * static_cast<size_t>(kChunkBytes) + 5;  // 3 hosts: two stripes
  auto e = encode(3, size, 3);
  ASSERT_EQ(e->manifest.Shards.size(), 6u);
  ASSERT_TRUE(Validate(kRecoverySeed, e->manifest));
  Bytes out;
  // One loss in each stripe: position 1 is data in the first, position 3 the first data piece of
  // the second.
  auto st = decode(*e, lossy(*e, {1, 3}, Fault::kWrongBytes), out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(out == e->data);
  // The first stripe loses one piece and survives; the second loses positions 4 and 5 and keeps
  // one of the two it needs. Its first data piece is number 2 of the file, hence "fetch shard 2".
  st = decode(*e, lossy(*e, {0, 4, 5}, Fault::kFail), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "fetch shard 2: stripe 2: recovery needs 2 of 3 valid pieces, received 1");
  // The first stripe was already written when the second failed: its two data pieces without their
  // 16-byte tags.
  EXPECT_EQ(out.size(),
            static_cast<size_t>(e->manifest.Shards[0].Size + e->manifest.Shards[1].Size - 32));

  // A sink failure while a finished stripe is handed over stops everything.
  int calls = 0;
  // Fails on the second piece. A call count of 2 afterwards shows that neither the rest of that
  // stripe nor the next one was delivered.
  const Sink failing = [&](const std::string&, Bytes) -> Status {
    return ++calls == 2 ? Status(base::Fail("staging full")) : base::Ok();
  };
  auto r = EncryptRecovery(kRecoverySeed, "r", bytesSource(e->data), static_cast<int64_t>(size), 3,
                           failing, {3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "staging full");
  EXPECT_EQ(calls, 2);
}

// Parity split over worker threads must still cover every byte, for piece
// lengths that do not divide evenly between the workers.
TEST(RecoveryTest, WorkersComputeEveryParityByte) {
  // 262,144 bytes is the smallest range a worker gets, so each length gives as many ranges as
  // workers, with one byte less than the worker count left over.
  const struct {
    int workers;
    size_t piece;  // length of each sealed data piece of the one stripe
  } cases[] = {{2, 2 * 262'144 + 1}, {3, 3 * 262'144 + 2}, {4, 4 * 262'144 + 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.piece << " bytes");
    // Two data pieces share the file, and each gains a 16-byte tag, which makes the sealed length
    // exactly c.piece.
    auto e = encode(3, 2 * (c.piece - 16), c.workers);
    ASSERT_EQ(shardSizes(e->manifest), std::vector<int64_t>(3, static_cast<int64_t>(c.piece)));
    const Bytes& d0 = e->store.pieces.at(e->manifest.Shards[0].Hash);
    const Bytes& d1 = e->store.pieces.at(e->manifest.Shards[1].Hash);
    Bytes want(c.piece, 0);
    // The expected parity is built in one pass over the whole length, without the split into
    // ranges that is under test.
    filecrypto::accumulate(want, d0, 0x8e);
    filecrypto::accumulate(want, d1, 0xf4);
    EXPECT_TRUE(e->store.pieces.at(e->manifest.Shards[2].Hash) == want);
    Bytes out;
    // Losing the first data piece forces a rebuild of this length from the parity.
    auto st = decode(*e, lossy(*e, {0}, Fault::kFail), out);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(out == e->data);
  }
}

// Pieces may come in buffers that held other pieces: none of their old bytes
// may reach a piece, the parity that the coder adds into least of all.
TEST(RecoveryTest, ReusedBuffersLeaveNoOldBytes) {
  for (int workers : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    // Every buffer arrives with 5000 bytes of 0xa5, while a piece needs only 1000 + 16. Old
    // contents or an old length would both show in the comparisons below.
    auto e = encode(3, 2000, workers, [] { return Bytes(5000, 0xa5); });
    const Bytes& d0 = e->store.pieces.at(e->manifest.Shards[0].Hash);
    const Bytes& d1 = e->store.pieces.at(e->manifest.Shards[1].Hash);
    Bytes want(d0.size(), 0);
    filecrypto::accumulate(want, d0, 0x8e);
    filecrypto::accumulate(want, d1, 0xf4);
    EXPECT_TRUE(e->store.pieces.at(e->manifest.Shards[2].Hash) == want);
    Bytes out;
    auto st = decode(*e, lossy(*e, {0}, Fault::kFail), out);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(out == e->data);
  }
}

// Pieces that answer first win, parity included; the slow ones are cancelled
// and waited for.
TEST(RecoveryTest, ParityAnsweringFirstRebuildsTheSameFile) {
  // Four hosts mean three data pieces and one parity piece, so the stripe is complete without the
  // slow first piece.
  auto e = encode(4, 300);
  std::atomic<int> cancelled_fetches{0}, running{0};
  const RecoveryFetch slow_first = [&](const base::CancelToken& t,
                                       const Shard& s) -> Result<Bytes> {
    ++running;
    if (s.Hash == e->manifest.Shards[0].Hash) {
      // The limit lets the test fail instead of hanging if the cancellation never arrives.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!t.Cancelled() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (t.Cancelled()) ++cancelled_fetches;
    }
    --running;
    // The slow fetch still returns a valid piece after it was cancelled; the decoder already has
    // its three and must cope with a late fourth.
    return e->store.pieces.at(s.Hash);
  };
  Bytes out;
  auto st = decode(*e, slow_first, out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out, e->data);
  EXPECT_EQ(cancelled_fetches.load(), 1);
  // Zero means the decoder returned only after the slow fetch had ended; otherwise that fetch
  // could still be using these locals.
  EXPECT_EQ(running.load(), 0);
}

TEST(RecoveryTest, CancellationEndsTheDownload) {
  auto e = encode(5, 400);
  std::atomic<int> running{0}, calls{0};
  const RecoveryFetch hanging = [&](const base::CancelToken& t, const Shard&) -> Result<Bytes> {
    ++running;
    ++calls;
    while (!t.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return base::Fail(t.Check().error());
  };
  base::CancelSource source;
  std::thread canceller([&] {
    // Once every fetch runs (a slow sanitizer build starts pool threads late).
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits for all five fetches, so the count of 5 checked below does not depend on how fast pool
    // threads start.
    while (calls.load() < 5 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    source.Cancel();
  });
  Collector c;
  auto st = DecryptRecovery(source.Token(), kRecoverySeed, e->manifest, hanging, c.writer());
  canceller.join();
  ASSERT_FALSE(st);
  // The cancellation itself is reported, not the lack of valid pieces that follows from it.
  EXPECT_EQ(st.error().Message(), "fetch shard 0: context canceled");
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(calls.load(), 5);

  // The same source is already cancelled, so the decoder must give up before it starts a single
  // fetch.
  calls = 0;
  st = DecryptRecovery(source.Token(), kRecoverySeed, e->manifest, hanging, c.writer());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  EXPECT_EQ(calls.load(), 0);
}

// Every fetch runs under a child of the caller's context: the caller's end
// (and its reason) reaches fetches blocked on their context at once, with no
// polling anywhere.
TEST(RecoveryTest, CallersEndReachesRunningFetchesAtOnce) {
  auto e = encode(5, 400);
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const base::Sentinel* want;
  };
  for (const Case& c :
       {Case{"cancel", true, &base::ErrCanceled}, Case{"deadline", false, &base::ErrTimeout}}) {
    SCOPED_TRACE(c.name);
    base::CancelSource source;
    // The deadline leaves a slow sanitizer build time to start every fetch.
    const base::Context ctx = c.cancel ? source.Get() : source.Get().WithTimeout(1s);
    std::atomic<int> calls{0}, saw_reason{0}, saw_deadline{0};
    // A deadline is known in advance. Without one the value starts at the far end of the clock,
    // and the cancelling thread sets it just before it cancels.
    std::atomic<std::chrono::steady_clock::time_point> ended_at{
        ctx.Deadline().value_or(std::chrono::steady_clock::time_point::max())};
    const RecoveryFetch blocked = [&](const base::Context& t, const Shard&) -> Result<Bytes> {
      ++calls;
      // The child context made for the fetches has to carry the caller's deadline unchanged.
      saw_deadline += t.Deadline() == ctx.Deadline();
      // A false result means five seconds passed without a wake-up; the error then lacks the
      // wanted reason and the checks below fail.
      if (!t.WaitUntil(std::chrono::steady_clock::now() + 5s)) return base::Fail("never woken");
      saw_reason += t.Err().error().Is(*c.want);
      return base::Fail(t.Err().error());
    };
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (calls.load() < 5 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        // Stored before the cancel call, so the measured time includes all of the propagation.
        ended_at = std::chrono::steady_clock::now();
        source.Cancel();
      });
    }
    Collector out;
    auto st = DecryptRecovery(ctx, kRecoverySeed, e->manifest, blocked, out.writer());
    // Taken before the join, so only the decoder's own return is measured.
    const auto took = std::chrono::steady_clock::now() - ended_at.load();
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Message();
    EXPECT_EQ(calls.load(), 5);
    EXPECT_EQ(saw_reason.load(), 5);
    EXPECT_EQ(saw_deadline.load(), 5);
    // Far below the five-second wait of the fetches, so a decoder that merely waits them out
    // cannot pass.
    EXPECT_LT(took, 100ms);
  }
}

TEST(RecoveryTest, SequentialDecryptPrefersDataPieces) {
  auto e = encode(6, 200);
  std::vector<std::string> asked;
  Collector c;
  auto st = Decrypt(
      kRecoverySeed, e->manifest,
      [&](const std::string& name) -> Result<Bytes> {
        asked.push_back(name);
        Bytes b = e->store.pieces.at(name);
        // Six hosts have four data pieces, so shard 4 is the first parity piece. Its damage must
        // go unnoticed, as the data is complete.
        if (name == e->manifest.Shards[4].Hash) b[0] ^= 1;  // bad parity is never needed
        return b;
      },
      c.writer());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(c.out, e->data);
  // The sequential form asks for each piece once, in manifest order, and that includes the parity.
  EXPECT_EQ(asked, shardNames(e->manifest));
}

TEST(RecoveryTest, RequestErrors) {
  auto e = encode(3, 20);
  const RecoveryFetch fetch = lossy(*e, {}, Fault::kFail);
  Collector c;
  EXPECT_EQ(DecryptRecovery({}, kRecoverySeed, e->manifest, RecoveryFetch(), c.writer())
                .error()
                .Message(),
            "invalid recovery request");
  EXPECT_EQ(DecryptRecovery({}, kRecoverySeed, e->manifest, fetch, Writer()).error().Message(),
            "invalid recovery request");
  MemorySink store;
  const Bytes data = pattern(20);
  // A valid manifest without recovery hosts passes Validate and must be refused by the request
  // check.
  const Manifest plain = *Encrypt(kRecoverySeed, "p", bytesSource(data), store.sink());
  EXPECT_EQ(DecryptRecovery({}, kRecoverySeed, plain, fetch, c.writer()).error().Message(),
            "invalid recovery request");
  Manifest tampered = e->manifest;
  // 20 bytes on 3 hosts make all three pieces 26 bytes long, so the swap keeps every size correct
  // and only the HMAC can reveal it.
  std::swap(tampered.Shards[0], tampered.Shards[2]);
  EXPECT_EQ(DecryptRecovery({}, kRecoverySeed, tampered, fetch, c.writer()).error().Message(),
            "file manifest authentication failed");
}

}  // namespace
}  // namespace ekv::filecrypto
