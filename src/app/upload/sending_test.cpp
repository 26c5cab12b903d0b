/*
 * Runs sendStagedShards and downloadShards against in-memory hosts and checks validReceiptMasks on
 * its own. The fakes wait, refuse or hang on demand and record who was asked and how many calls
 * overlapped. SendTest writes real piece files to a temporary folder, builds a record whose
 * placements and lease agree, and then compares receipts, saves and puts after a call.
 * DownloadTest encrypts random data into a map of pieces and compares what the writer receives
 * with that data. Both fixtures run the coroutine on two I/O threads and block until it ends, so
 * the fakes lock their counters, while a test can read them freely once the call has returned.
 */
#include "app/upload/sending.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>

#include "app/upload/internal.hpp"
#include "app/upload/stage.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(ReceiptMasks, Rule) {
  // Only the number of holders matters to the rule, so the replicas are left default-constructed
  // and each entry of holders becomes one placement with that many.
  auto record = [](std::vector<size_t> holders, base::Bytes masks, int64_t uploaded) {
    FileRecord r;
    r.ReservedUpload = true;
    for (size_t n : holders) {
      Placement p;
      p.Replicas.resize(n);
      r.Placements.push_back(p);
    }
    r.ReceiptMasks = std::move(masks);
    r.UploadedShards = uploaded;
    return r;
  };
  struct Row {
    const char* name;
    FileRecord r;
    bool want;
  };
  // The same single full mask is tried with neither sign of an upload, and then with only
  // PendingUpload set. The second must pass, so either ReservedUpload or a pending transaction
  // counts as under way.
  FileRecord unreserved = record({2}, {3}, 1);
  unreserved.ReservedUpload = false;
  FileRecord paid = unreserved;
  paid.PendingUpload = ledger::Transaction{};
  // With holders {2, 3} and masks {3, 5}, 3 is binary 11, both copies held, while 5 is 101, two of
  // three. One full mask therefore needs an uploaded count of 1. Mask 4 for two holders sets a
  // third bit that no holder stands for, and two full masks with a count of 1 disagree.
  const Row rows[] = {
      {"none", record({2, 2}, {}, 0), true},
      {"full and partial", record({2, 3}, {3, 5}, 1), true},
      {"not under way", unreserved, false},
      {"paid", paid, true},
      {"a byte short", record({2, 2}, {3}, 1), false},
      {"bit beyond the holders", record({2}, {4}, 0), false},
      {"count differs", record({2, 2}, {3, 3}, 1), false},
      {"a placement without holders", record({0}, {0}, 0), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(validReceiptMasks(r.r), r.want);
  }
}

// Hosts that take pieces after a delay, or refuse them.
struct SendingHosts {
  // Puts resume on either I/O thread and a test may count them while they run, so the records and
  // counters below change under this lock.
  std::mutex mu;
  std::map<std::string, milliseconds> delay;
  std::set<std::string> refusing;
  std::vector<std::pair<std::string, std::string>> sent;  // peer, hash
  std::map<std::string, int> running;
  // The highest value running reached for each peer, kept because running itself is back to zero
  // by the time a test looks.
  std::map<std::string, int> most;
  int running_all = 0;
};

// The name the sender gives is what a host would be told, so it must be the
// bytes' own hash.
base::Task<p2p::TimedPut> fakePut(SendingHosts* h, base::Context ctx, std::string peer,
                                  base::ByteView piece, std::string name,
                                  p2p::ProgressFunc progress) {
  milliseconds delay{5};
  bool refuse = false;
  EXPECT_EQ(name, encoding::HexEncode(crypto::Sha256(piece)));
  {
    // The lock's scope ends before the pause: a mutex held across co_await would block the other
    // puts and might be released on a different thread.
    std::lock_guard lk(h->mu);
    h->sent.emplace_back(peer, name);
    // The count is raised before it is compared, so the put that makes four overlap records 4 and
    // not 3.
    h->most[peer] = std::max(h->most[peer], ++h->running[peer]);
    ++h->running_all;
    if (auto it = h->delay.find(peer); it != h->delay.end()) delay = it->second;
    refuse = h->refusing.contains(peer);
  }
  co_await pauseFor(ctx, refuse ? milliseconds(1) : delay);
  // The sender's buffers go round: one must not change while its send runs.
  EXPECT_EQ(name, encoding::HexEncode(crypto::Sha256(piece)));
  if (progress) progress(piece.size());
  p2p::TimedPut out;
  out.Timing = {1ms, 1ms, 1ms, 1ms, 0};
  {
    // Counted down before the outcome is chosen, so cancelled and refused puts leave the counters
    // too. Tests rely on running_all being 0 to show that no put outlived the call.
    std::lock_guard lk(h->mu);
    --h->running[peer];
    --h->running_all;
  }
  // Cancellation is checked ahead of refusal, so a put cut short reports the context's error even
  // for a refusing host.
  if (base::Status st = ctx.Err(); !st) {
    out.Holder = base::Fail(st.error());
  } else if (refuse) {
    out.Holder = base::Fail("host rejected upload: busy");
    out.Timing.FailureStage = 2;
  } else {
    out.Holder = p2p::Replica{peer, {}};
  }
  co_return out;
}

// Gives each test its own staging folder, flow manager, host history and fake hosts, wired into
// parts_. A test sets delays or refusals, builds a record and calls send, possibly several times
// on the same record to see it resume.
class SendTest : public ::testing::Test {
 protected:
  SendTest() {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // folder. Leftovers under that name are removed first.
    dir_ = fs::path(::testing::TempDir()) /
           ("send-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    parts_.bulk = &bulk_;
    parts_.history = &history_;
    parts_.fs = &localfs::Os();
    parts_.stage = dir_.string();
    parts_.route = "tor";
    parts_.put = [h = &hosts_](base::Context ctx, std::string peer, base::ByteView piece,
                               std::string name, std::string, p2p::ProgressFunc progress) {
      return fakePut(h, std::move(ctx), std::move(peer), piece, std::move(name),
                     std::move(progress));
    };
    // Calls are counted from 1 before the check, so the default fail_store_at_ of 0 matches none.
    // A failed save leaves stored_ at the last record that was accepted.
    parts_.store = [this](const FileRecord& r) -> base::Status {
      std::lock_guard lk(mu_);
      ++stores_;
      if (fail_store_at_ == stores_) return base::Fail("catalog save failed");
      stored_ = r;
      return base::Ok();
    };
  }
  ~SendTest() override { fs::remove_all(dir_); }

  // A reserved upload of one staged piece per entry, held by the named hosts.
  FileRecord record(const std::vector<std::vector<std::string>>& holders) {
    FileRecord r;
    r.ID = std::string(32, 'f');
    r.ReservedUpload = true;
    r.Lease.ID = std::string(64, 'e');
    // Seeded by the number of pieces, so the same number of entries gives the same bytes on every
    // run.
    std::mt19937 rng(static_cast<unsigned>(holders.size()));
    for (const auto& copies : holders) {
      base::Bytes piece(1000 + rng() % 1000);
      for (auto& b : piece) b = static_cast<uint8_t>(rng());
      const std::string hash = encoding::HexEncode(crypto::Sha256(piece));
      // The staged file is named by the piece's hash, which is also the placement's hash; tests
      // find the file again that way to alter or delete it.
      EXPECT_TRUE(localfs::AtomicWrite(dir_ / hash, piece));
      Placement p{hash, static_cast<int64_t>(copies.size()), {}};
      for (const std::string& peer : copies) {
        p.Replicas.push_back({peer, {}});
        // One assignment is added for each replica, with the same hash and peer and the piece's
        // real size. The lease and placements therefore match exactly until a test edits one side.
        r.Lease.Assignments.push_back({hash,
                                       std::string(64, '0'),
                                       static_cast<uint32_t>(piece.size()),
                                       peer,
                                       "ekv1" + peer,
                                       {}});
      }
      r.Placements.push_back(std::move(p));
    }
    return r;
  }
  base::Status send(FileRecord& r, base::Context ctx = {}) {
    // Blocks on the future until the coroutine ends, which keeps the caller's record alive while
    // it is updated by reference.
    return asio::co_spawn(io_.Executor(), sendStagedShards(parts_, ctx, r), asio::use_future).get();
  }
  size_t sentTo(const std::string& peer) {
    // Locked because the cancellation test polls this from another thread while puts are starting.
    std::lock_guard lk(hosts_.mu);
    return std::ranges::count(hosts_.sent, peer, &std::pair<std::string, std::string>::first);
  }

  base::IoThreads io_{2};
  fs::path dir_;
  BulkManager bulk_;
  HostPerformance history_;
  SendingHosts hosts_;
  ShardSending parts_;
  std::mutex mu_;
  int stores_ = 0;
  // Which call to store fails, counted from 1; 0 lets all of them through.
  int fail_store_at_ = 0;
  FileRecord stored_;
};

TEST_F(SendTest, RefusedBeforeAnythingMoves) {
  struct Row {
    const char* name;
    std::function<void(FileRecord&, ShardSending&)> edit;
    const base::Sentinel* want;
  };
  // Each edit breaks one rule on a record with pieces on {a, b} and {c}. Mask 4 is a bit past the
  // two holders, and an uploaded count of 3 exceeds two placements. Dropping b from the first
  // placement leaves its assignment unused, and the oversized assignment is one byte above 4 MiB.
  const Row rows[] = {
      {"paused route", [](FileRecord&, ShardSending& p) { p.paused = true; }, &ErrRoutePaused},
      {"bad masks",
       [](FileRecord& r, ShardSending&) {
         r.ReceiptMasks = {4, 0};
       },
       &ErrInvalidReceipts},
      {"too many uploaded", [](FileRecord& r, ShardSending&) { r.UploadedShards = 3; },
       &ErrInvalidReceipts},
      {"invalid hash", [](FileRecord& r, ShardSending&) { r.Placements[0].Hash = "abc"; },
       &ErrInvalidStagedShard},
      {"a foreign host",
       [](FileRecord& r, ShardSending&) { r.Placements[1].Replicas[0].PeerID = "stranger"; },
       &ErrPlacementDiffers},
      {"the same host twice",
       [](FileRecord& r, ShardSending&) {
         r.Placements[0].Replicas.push_back(r.Placements[0].Replicas[0]);
       },
       &ErrPlacementDiffers},
      {"an assignment no placement uses",
       [](FileRecord& r, ShardSending&) { r.Placements[0].Replicas.pop_back(); },
       &ErrIncompleteLease},
      {"an oversized assignment",
       [](FileRecord& r, ShardSending&) { r.Lease.Assignments[0].Size = 4'194'305; },
       &ErrPlacementDiffers},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileRecord r = record({{"a", "b"}, {"c"}});
    // An edit may change the shared parts_, as the paused route does, so it is put back after the
    // call and cannot affect the next row.
    ShardSending saved = parts_;
    row.edit(r, parts_);
    // Copied after the edit, so the later comparison shows only what the call itself changed,
    // which must be nothing.
    const FileRecord before = r;
    base::Status st = send(r);
    parts_ = saved;
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*row.want)) << st.error().Message();
    EXPECT_EQ(r, before);
    EXPECT_EQ(stores_, 0);
    EXPECT_TRUE(hosts_.sent.empty());
  }
}

TEST_F(SendTest, FullMasksSendNothingButOpenAFlow) {
  FileRecord r = record({{"a", "b"}, {"c"}});
  // Two holders are full at 3 (binary 11) and a single holder at 1, so both pieces are complete
  // and the uploaded count must be 2.
  r.ReceiptMasks = {3, 1};
  r.UploadedShards = 2;
  // A flow of the same file from before is replaced by the call's, which ends.
  auto earlier = bulk_.startFlow(r.ID, kDirectionUpload, 1, 0);
  ASSERT_TRUE(send(r));
  EXPECT_EQ(bulk_.activeFlows(), 0u);
  earlier.finish();
  EXPECT_TRUE(hosts_.sent.empty());
  EXPECT_EQ(stores_, 0);
}

TEST_F(SendTest, OlderRecordsResumeAfterTheirUploadedCount) {
  FileRecord r = record({{"a", "b"}, {"a", "b"}, {"a", "b"}, {"c", "a"}});
  // With no masks present, the count alone says that the first two pieces are done. The last two
  // go to two hosts each, which makes the four puts expected below, and the call fills in full
  // masks for all four pieces.
  r.UploadedShards = 2;
  r.Puzzle = true;
  ASSERT_TRUE(send(r));
  std::set<std::string> sent_hashes;
  for (const auto& [peer, hash] : hosts_.sent) sent_hashes.insert(hash);
  EXPECT_EQ(hosts_.sent.size(), 4u);
  EXPECT_EQ(sent_hashes, (std::set<std::string>{r.Placements[2].Hash, r.Placements[3].Hash}));
  EXPECT_EQ(r.ReceiptMasks, (base::Bytes{3, 3, 3, 3}));
  EXPECT_EQ(r.UploadedShards, 4);
  EXPECT_GT(r.SavedNanos, 0);
  // Four receipts are fewer than kReceiptBatch, so this also shows that a last, short batch is
  // saved before the call returns.
  EXPECT_GE(stores_, 1);
  EXPECT_EQ(stored_, r);
  // The hosts' costs were noted for the route.
  EXPECT_TRUE(history_.cost("tor", "c"));
}

TEST_F(SendTest, AtMostFourCopiesToOneHost) {
  // Long enough for puts to the same host to overlap; otherwise the peak might stay below the cap
  // without proving anything.
  hosts_.delay["a"] = 30ms;
  FileRecord r = record({{"a"}, {"a"}, {"a"}, {"a"}, {"a"}, {"b"}});
  auto other = bulk_.startFlow("other", kDirectionUpload, 1, 0);
  // A new flow's window of 6 is wider than kCopiesPerHost. The peak of 4 at host a therefore comes
  // from the per-host cap and not from the window, and the fifth piece has to wait for a free
  // place.
  ASSERT_EQ(other.flow->window(), 6);
  other.finish();
  ASSERT_TRUE(send(r));
  EXPECT_EQ(hosts_.most["a"], kCopiesPerHost);
  EXPECT_EQ(sentTo("a"), 5u);
  EXPECT_EQ(r.UploadedShards, 6);
}

TEST_F(SendTest, ARefusingHostIsLeftForTheNextCall) {
  hosts_.refusing.insert("b");
  // Refusals return after 1 ms, well before a's puts finish, so the receipts from a show that one
  // host's failure does not discard or stop the work of another.
  hosts_.delay["a"] = 20ms;
  FileRecord r = record({{"b"}, {"b"}, {"b"}, {"b"}, {"b"}, {"b"}, {"a"}, {"a"}, {"a"}});
  base::Status st = send(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "host rejected upload: busy");
  // The four copies in flight to b reported; the other two were not tried.
  EXPECT_EQ(sentTo("b"), 4u);
  EXPECT_EQ(sentTo("a"), 3u);
  EXPECT_EQ(r.ReceiptMasks, (base::Bytes{0, 0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(r.UploadedShards, 3);
  EXPECT_EQ(stored_, r);

  // The next call sends only what is missing, to b as well.
  hosts_.refusing.clear();
  // Emptied so that the counts below cover the second call alone: six puts to b added to the three
  // saved receipts make nine.
  hosts_.sent.clear();
  ASSERT_TRUE(send(r));
  EXPECT_EQ(sentTo("b"), 6u);
  EXPECT_EQ(sentTo("a"), 0u);
  EXPECT_EQ(r.UploadedShards, 9);
}

TEST_F(SendTest, AnEditedStagedPieceIsNotSent) {
  FileRecord r = record({{"a"}, {"b"}});
  base::Bytes edited = *localfs::Read(dir_ / r.Placements[0].Hash, kStagedPieceLimit);
  // Flipping one bit keeps the length, so only comparing the content with its hash can reveal the
  // change.
  edited[0] ^= 1;
  ASSERT_TRUE(localfs::AtomicWrite(dir_ / r.Placements[0].Hash, edited));
  base::Status st = send(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStagedShardChanged));
  EXPECT_EQ(sentTo("a"), 0u);
  // The bad piece fails the call, yet the other piece is still sent and its receipt kept.
  EXPECT_EQ(sentTo("b"), 1u);
  EXPECT_EQ(r.ReceiptMasks, (base::Bytes{0, 1}));

  // The flip is undone and a byte appended, so the file begins with the right content and differs
  // only in length. Piece b already has its receipt, leaving this one as the only piece to send.
  edited[0] ^= 1;
  edited.push_back(0);
  ASSERT_TRUE(localfs::AtomicWrite(dir_ / r.Placements[0].Hash, edited));
  st = send(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrStagedShardChanged)) << "a piece that grew by a byte";

  fs::remove(dir_ / r.Placements[0].Hash);
  st = send(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNotExist()) << st.error().Message();
}

TEST_F(SendTest, AFailedSaveStopsNewSends) {
  // Twelve copies at four at a time cannot all have started when the first batch is saved. Failing
  // that save must leave some unsent, while the puts already running are still waited for.
  fail_store_at_ = 1;
  hosts_.delay["a"] = 20ms;
  std::vector<std::vector<std::string>> holders(12, {"a"});
  FileRecord r = record(holders);
  base::Status st = send(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "catalog save failed");
  EXPECT_LT(sentTo("a"), 12u);
  EXPECT_EQ(hosts_.running_all, 0);
}

TEST_F(SendTest, CancellationCollectsWhatIsInFlight) {
  // Far longer than the 5 s allowed after cancelling, so a call that waited for its puts to run
  // their course would fail the time check.
  hosts_.delay["a"] = 10s;
  std::vector<std::vector<std::string>> holders(6, {"a"});
  FileRecord r = record(holders);
  base::CancelSource cancel;
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  // Cancelled once the window is full (a fixed wait missed it under TSan on a loaded machine).
  std::thread stop([&] {
    // Polls for at most about 5 s, so the thread still ends and can be joined if four puts never
    // start. The extra 20 ms gives a wrongly started fifth put time to show up.
    for (int i = 0; i < 1'000 && sentTo("a") < 4; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(20ms);
    cancelled_at = std::chrono::steady_clock::now();
    cancel.Cancel();
  });
  base::Status st = send(r, cancel.Get());
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the process.
  stop.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at.load(), 5s);
  EXPECT_EQ(hosts_.running_all, 0);
  EXPECT_EQ(sentTo("a"), 4u);
  EXPECT_EQ(bulk_.activeFlows(), 0u);
}

// ------------------------------------------------------------------ download

struct FakeHolders {
  std::map<std::string, base::Bytes> pieces;
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> asked;  // hash: holders in the order given
  int running = 0;
  int most = 0;
  milliseconds delay{2};
  bool hang = false;
};

// A piece comes in one of the download's buffers, as the node's fetch gives
// it, so that a buffer handed back too early shows as a piece that fails.
base::Task<base::Result<base::Bytes>> fakeFetch(FakeHolders* h, base::Context ctx, std::string hash,
                                                std::vector<p2p::Replica> holders,
                                                p2p::ProgressFunc progress,
                                                base::BufferPool* buffers) {
  {
    // Released before the pause so that other fetches can start meanwhile; their overlap is what
    // most measures.
    std::lock_guard lk(h->mu);
    std::vector<std::string> ids;
    for (const p2p::Replica& r : holders) ids.push_back(r.PeerID);
    h->asked[hash] = ids;
    h->most = std::max(h->most, ++h->running);
  }
  // A hanging fetch pauses for an hour, so in practice only cancellation ends it.
  co_await pauseFor(ctx, h->hang ? milliseconds(3'600'000) : h->delay);
  std::lock_guard lk(h->mu);
  // Counted down before the cancellation check, so a cancelled fetch leaves running as well.
  --h->running;
  if (base::Status st = ctx.Err(); !st) co_return base::Fail(st.error());
  // An unknown hash would throw here. A test that wants a bad piece therefore stores wrong bytes
  // under the hash instead of leaving the entry out.
  const base::Bytes& piece = h->pieces.at(hash);
  if (progress) progress(piece.size());
  base::Bytes out = buffers != nullptr ? buffers->Take() : base::Bytes{};
  out.assign(piece.begin(), piece.end());
  co_return out;
}

// Holds the fake holders, the plaintext and the output for a round trip: file encrypts into the
// holders' map and fills where_, then download collects what the writer is given in out_.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    parts_.bulk = &bulk_;
    parts_.route = "tor";
    // One fake serves both the plain and the assigned fetch, so these tests do not tell which of
    // the two a download chose.
    FetchFunc fetch = [h = &holders_](base::Context ctx, std::string hash,
                                      std::vector<p2p::Replica> from, p2p::ProgressFunc p,
                                      base::BufferPool* buffers) {
      return fakeFetch(h, std::move(ctx), std::move(hash), std::move(from), std::move(p), buffers);
    };
    parts_.fetch = fetch;
    parts_.fetch_assigned = fetch;
  }
  // A puzzle file of n pieces, every piece on holders h1, h2, h3.
  filecrypto::Manifest file(int64_t n, int width = 0) {
    std::mt19937 rng(3);
    data_.resize(static_cast<size_t>(n) * 50);
    for (auto& b : data_) b = static_cast<uint8_t>(rng());
    size_t at = 0;
    // Hands out as much as fits and then 0 once data_ is used up, which marks the end of the
    // input.
    filecrypto::Source source = [&](base::MutableByteView out) -> base::Result<size_t> {
      const size_t k = std::min(out.size(), data_.size() - at);
      std::copy_n(data_.data() + at, k, out.data());
      at += k;
      return k;
    };
    filecrypto::Sink sink = [&](const std::string& hash, base::Bytes piece) {
      holders_.pieces[hash] = std::move(piece);
      return base::Ok();
    };
    // A non-zero width selects recovery encryption, which takes the width and not n. There n only
    // sets the data size: file(6, 3) encrypts 6 × 50 = 300 bytes.
    auto m = width != 0
                 ? filecrypto::EncryptRecovery(seed_, "film.mkv", source,
                                               static_cast<int64_t>(data_.size()), width, sink)
                 : filecrypto::EncryptPuzzle(seed_, "film.mkv", source,
                                             static_cast<int64_t>(data_.size()), n, sink);
    EXPECT_TRUE(m) << m.error().Message();
    for (const filecrypto::Shard& s : m->Shards) {
      where_[s.Hash] = {{"h1", {}}, {"h2", {}}, {"h3", {}}};
    }
    return *m;
  }
  base::Status download(const filecrypto::Manifest& m, base::Context ctx = {}) {
    // Cleared so that a second download in one test would not append to the first one's output.
    out_.clear();
    filecrypto::Writer w = [this](base::ByteView b) -> base::Result<size_t> {
      out_.insert(out_.end(), b.begin(), b.end());
      return b.size();
    };
    return asio::co_spawn(io_.Executor(), downloadShards(parts_, ctx, seed_, m, where_, w),
                          asio::use_future)
        .get();
  }

  base::IoThreads io_{2};
  base::Bytes seed_ = base::Bytes(64, 0x33);
  BulkManager bulk_;
  FakeHolders holders_;
  ShardFetching parts_;
  std::map<std::string, std::vector<p2p::Replica>> where_;
  base::Bytes data_;
  base::Bytes out_;
};

TEST_F(DownloadTest, PrefetchWithinTheWindowAndHoldersInTurn) {
  const filecrypto::Manifest m = file(10);
  holders_.delay = 20ms;
  ASSERT_TRUE(download(m));
  EXPECT_EQ(out_, data_);
  EXPECT_GT(holders_.most, 1);
  EXPECT_LE(holders_.most, 6);  // a new flow's window
  // Piece i starts at holder i % 3 and goes round from there. Piece 4, for example, asks h2, h3,
  // h1, which spreads the first requests evenly over the holders.
  const std::vector<std::vector<std::string>> turns = {
      {"h1", "h2", "h3"}, {"h2", "h3", "h1"}, {"h3", "h1", "h2"}};
  for (size_t i = 0; i < m.Shards.size(); ++i) {
    EXPECT_EQ(holders_.asked[m.Shards[i].Hash], turns[i % 3]) << "piece " << i;
  }
  EXPECT_EQ(bulk_.activeFlows(), 0u);
}

TEST_F(DownloadTest, AFailedFetchNamesItsPiece) {
  const filecrypto::Manifest m = file(4);
  holders_.pieces.erase(m.Shards[2].Hash);
  // Three bytes arrive without a fetch error, so it is the length check after the fetch that must
  // fail and name the piece by its zero-based index.
  holders_.pieces[m.Shards[2].Hash] = base::Bytes(3, 0);
  base::Status st = download(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "shard 2 length mismatch");
  where_.clear();
}

TEST_F(DownloadTest, RecoveryStripes) {
  const filecrypto::Manifest m = file(6, 3);
  // Makes sure the manifest really is a recovery one, so the round trip below cannot pass on an
  // ordinary puzzle file.
  ASSERT_NE(m.RecoveryHosts, 0);
  ASSERT_TRUE(download(m));
  EXPECT_EQ(out_, data_);
}

TEST_F(DownloadTest, CancellationLeavesNoFetch) {
  const filecrypto::Manifest m = file(10);
  holders_.hang = true;
  base::CancelSource cancel;
  std::thread stop([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  base::Status st = download(m, cancel.Get());
  stop.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled)) << st.error().Message();
  // Several fetches are pending when the context ends, but the error names the first piece, the
  // one the decryptor needs first.
  EXPECT_EQ(st.error().Message(), "fetch shard 0: context canceled");
  // The prefetched pieces behind it must have unwound too by the time the call returns, since they
  // use this fixture's holders and buffers of the download.
  EXPECT_EQ(holders_.running, 0);
  EXPECT_EQ(bulk_.activeFlows(), 0u);
}

}  // namespace
}  // namespace ekv::app
