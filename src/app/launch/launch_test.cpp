/*
 * Drives the launch watch and the operator's capture through simulated hours on a fake clock and
 * checks what they record, retry, show and offer. The Launch fixture builds a real service and
 * journal around a fake node and a client that reaches only a fake beacon and a loopback
 * authority, then runs maintainLaunch on its own threads. A test moves the clock, usually by five
 * seconds, with at or attemptAt, which wait in real time until the tasks have reacted, since a
 * tick could otherwise be skipped. Further tests cover the ledger's acceptance of recorded hours
 * and the disk readiness rule.
 */
#include "app/launch/launch.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/committee/committee.hpp"
#include "app/service/ledgers.hpp"
#include "app/service/service.hpp"
#include "app/service/testing.hpp"
#include "launchbeacon/chain.hpp"
#include "launchdisk/launchdisk.hpp"
#include "launchproof/journal.hpp"
#include "launchproof/testing.hpp"
#include "launchstamp/authority_fixture.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "storage/format.hpp"
#include "storage/vault.hpp"

namespace ekv::app {
namespace {

using namespace std::chrono_literals;
namespace lt = ledger::testing;
using Authority = launchstamp::testing::Authority;

constexpr int64_t kG = 1'767'225'600;  // 2026-01-01T00:00:00Z, inside the test leaf's validity
constexpr int64_t kH = 3600;

// Polls in real time, because the fake clock does not show when a coroutine on another thread has
// made progress. Gives false after 30 s, so callers assert the result.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A pair launch chain whose seat 1 (wallet 'b') is the launch operator.
ledger::Config launchChain() {
  ledger::Config c = lt::Pair();
  c.ChainID = std::string(ledger::kPairPrefix) + "s1-0123456789abcdef01234567";
  c.GenesisTime = kG;
  return c;
}

std::shared_ptr<const wallet::Wallet> walletOf(char name) {
  return std::make_shared<const wallet::Wallet>(
      *wallet::Wallet::FromMnemonic(lt::W(name).Mnemonic(), ""));
}

struct BeaconReply {
  uint64_t round = 0;
  std::string signature;
  template <class V>
  void Fields(V& v) {
    v("round", round);
    v("signature", signature);
  }
};

// Used by the fake server to recognise a request and by the client to build one. The closing slash
// lets the round be read as what follows the last slash.
std::string beaconPrefix() {
  return "https://" + std::string(launchbeacon::kApiHosts[0]) + "/v2/chains/" +
         std::string(launchbeacon::kChainHash) + "/rounds/";
}

// What the checkpoint client reaches: a fake beacon API signing with a test
// key, and the throwaway authority on loopback stamping at the fake clock's time.
class Net {
 public:
  Net(const base::Clock& clock, const launchproof::testing::TestBeacon& beacon)
      : clock_(clock), beacon_(beacon) {}

  // One entry per request to the authority. ok says that the request was let through, not what the
  // reply held.
  struct Stamp {
    int64_t at;  // seconds after genesis
    bool ok;
  };

  void failStamps(bool fail) {
    std::lock_guard lk(mu_);
    fail_stamps_ = fail;
  }
  std::vector<Stamp> stamps() {
    std::lock_guard lk(mu_);
    return stamps_;
  }
  size_t requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  http::Client Client() {
    return http::Client{{.transport = http::NewFuncTransport(
                             [this](const base::Context& ctx, const http::Request& req,
                                    size_t max_body) { return roundTrip(ctx, req, max_body); })}};
  }

 private:
  base::Result<http::Response> roundTrip(const base::Context& ctx, const http::Request& req,
                                         size_t max_body) {
    const Authority& authority = Authority::Get();
    const int64_t now = clock_.UnixSeconds();
    {
      // Counted before the address is looked at, so a count of zero proves that nothing at all was
      // asked.
      std::lock_guard lk(mu_);
      ++requests_;
    }
    if (req.url.starts_with(beaconPrefix())) {
      const uint64_t round = std::stoull(req.url.substr(req.url.rfind('/') + 1));
      const std::string body =
          base::Sprintf(R"({"round":%llu,"signature":"%s"})", (unsigned long long)round,
                        encoding::HexEncode(beacon_.Sign(round)).c_str());
      return http::Response{.status = 200, .body = base::ToBytes(body)};
    }
    if (!req.url.starts_with(authority.endpoint)) return base::Fail("not a test address");
    bool fail = false;
    {
      std::lock_guard lk(mu_);
      // The switch is read and the attempt logged in one step, so an entry matches how its request
      // was treated. The lock is let go before the real round trip below.
      fail = fail_stamps_;
      stamps_.push_back({now - kG, !fail});
    }
    if (fail) return base::Fail("authority unreachable");
    // Set before the request goes out, so that the stamp's time belongs to the hour under test.
    authority.Mode("at-" + std::to_string(now));
    return curl_->RoundTrip(ctx, req, max_body);
  }

  const base::Clock& clock_;
  const launchproof::testing::TestBeacon& beacon_;
  const std::shared_ptr<http::Transport> curl_ = http::NewCurlTransport();
  std::mutex mu_;
  bool fail_stamps_ = false;
  std::vector<Stamp> stamps_;
  size_t requests_ = 0;
};

// The throwaway authority's stamps and the test beacon.
std::shared_ptr<const launchproof::Authorities> testAuthorities(
    const launchproof::testing::TestBeacon& beacon, const launchstamp::Profile& tsa) {
  // Starts from the regular set for the given profile and replaces only the two beacon functions,
  // so the other checks stay as they are. Both functions refer to beacon, which must outlive the
  // result.
  launchproof::Authorities a = launchproof::ProductionAuthorities(tsa);
  a.verify_beacon = [&beacon](uint64_t r, base::ByteView s) { return beacon.Verify(r, s); };
  a.fetch_beacon = [&beacon](const base::Context& ctx, const http::Client* c,
                             uint64_t round) -> base::Result<base::Bytes> {
    auto resp = EKV_TRY(c->Get(ctx, beaconPrefix() + std::to_string(round), 2048));
    auto reply = EKV_TRY(json::Decode<BeaconReply>(base::AsText(resp.body)));
    // A valid signature for a different round must not pass, so the round is compared before the
    // signature is checked.
    if (reply.round != round) return base::Fail(launchbeacon::ErrInvalidRound);
    base::Bytes sig = EKV_TRY(encoding::HexDecode(reply.signature));
    EKV_CHECK(beacon.Verify(round, sig));
    return sig;
  };
  return std::make_shared<const launchproof::Authorities>(std::move(a));
}

class FakeClient final : public CheckpointClient {
 public:
  explicit FakeClient(http::Client c) : c_(std::move(c)) {}
  const http::Client& Client() override { return c_; }
  base::Task<void> Close() override { co_return; }

 private:
  const http::Client c_;
};

// Stands in for the running node. Its plain fields are guarded by mu, because the watch and the
// capture may call in from different threads while a test changes them; tests write through set.
class FakeLaunch final : public LaunchNode {
 public:
  FakeLaunch(const base::Clock& clock, Service& svc) : clock_(clock), svc_(svc) {}

  std::mutex mu;
  bool passed = false;
  uint64_t hours = 0, next = 0;
  bool disk_ready = true;
  size_t peers = 1;
  base::Status settle_result = base::Ok();
  bool credit = false;  // a settled page moves next past it
  struct Seen {
    int64_t at;  // seconds after genesis
    std::string line;
  };
  std::vector<Seen> seen;  // each progress read, with the line then shown
  struct Settle {
    int64_t at;
    bool with_source;
    std::vector<uint64_t> hours;  // of the page offered
  };
  std::vector<Settle> settles;

  // Makes several changes under one lock, so that no tick sees passed without the matching hours.
  template <class F>
  void set(F f) {
    std::lock_guard lk(mu);
    f(*this);
  }
  size_t readsAt(int64_t t) {
    std::lock_guard lk(mu);
    return std::count_if(seen.begin(), seen.end(), [t](const Seen& s) { return s.at == t; });
  }

  std::tuple<bool, uint64_t, uint64_t> LaunchProgress() override {
    // The service's lock is released before mu is taken, so the two are not held together here.
    // The line read is the one earlier ticks left, not what the current tick will show.
    std::string line;
    {
      std::lock_guard lk(svc_.mu_);
      line = svc_.launch_line_;
    }
    std::lock_guard lk(mu);
    seen.push_back({clock_.UnixSeconds() - kG, line});
    return {passed, hours, next};
  }
  size_t Peers() override {
    std::lock_guard lk(mu);
    return peers;
  }
  bool HasVoter() override { return true; }
  base::Task<base::Status> SettleLaunch(base::Context, LaunchPageSource source) override {
    Settle s{clock_.UnixSeconds() - kG, static_cast<bool>(source), {}};
    uint64_t from = 0, to = 0;
    {
      std::lock_guard lk(mu);
      from = next;
      to = hours;
    }
    if (source) {
      base::Result<ledger::Page> page = source(from, to);
      if (page) {
        for (const ledger::PageRecord& r : page->Records) s.hours.push_back(r.Hour);
      }
    }
    std::lock_guard lk(mu);
    // Imitates the network crediting a page: after hours 0 and 1 next becomes 2. Without credit
    // the same hours stay pending and are offered again at the next tick.
    if (credit && !s.hours.empty()) next = s.hours.back() + 1;
    settles.push_back(s);
    co_return settle_result;
  }
  bool DiskReady(uint64_t) override {
    std::lock_guard lk(mu);
    return disk_ready;
  }

 private:
  const base::Clock& clock_;
  Service& svc_;
};

// A service on a fake clock with a fake node, a real launch journal and a
// checkpoint client that reaches only the fake beacon and the throwaway authority.
class Launch : public ::testing::Test {
 protected:
  // signer decides the role: 'b' makes this node the operator. pinned false takes
  // launchstamp::kAuthority in place of the throwaway authority's profile, and journal_opens false
  // makes the opener fail without trying the real one.
  void build(char signer, bool pinned = true, bool journal_opens = true) {
    ServiceOptions options;
    options.clock = &clock_;
    options.test_kit_signer = walletOf(signer);
    options.launch_authorities = pinned ? testAuthorities(beacon_, Authority::Get().profile())
                                        : testAuthorities(beacon_, launchstamp::kAuthority);
    svc_ = std::make_unique<Service>(dir_.path(), std::move(options));
    LocalConfig cfg;
    cfg.network.ledger = launchChain();
    svc_->setConfig(std::move(cfg));
    {
      std::lock_guard lk(svc_->mu_);
      // The wallet that receives the credit differs from the signer 'b', so tests can tell the
      // recipient from the operator.
      svc_->wallet_ = walletOf('d');
    }
    node_ = std::make_shared<FakeLaunch>(clock_, *svc_);
    duties_.node = node_;
    duties_.recheck = 1ms;
    // The opener copies the wallet address and the network profile when it is made, so both are
    // set above.
    auto open = launchJournalOpener(*svc_);
    duties_.open_journal = [open, journal_opens]() {
      if (!journal_opens) {
        return base::Result<std::shared_ptr<launchproof::Journal>>(
            base::Fail(base::Error("unreadable week file")));
      }
      return open();
    };
    duties_.start_client = [this](base::Context) { return startClient(); };
  }
  ~Launch() override { stop(); }

  base::Task<base::Result<std::shared_ptr<CheckpointClient>>> startClient() {
    {
      std::lock_guard lk(mu_);
      starts_.push_back(clock_.UnixSeconds() - kG);
    }
    if (tor_fails_) co_return base::Fail(base::Error("tor exited"));
    co_return std::make_shared<FakeClient>(net_.Client());
  }
  std::vector<int64_t> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

  void start() {
    done_ = asio::co_spawn(io_.Executor(), maintainLaunch(*svc_, duties_, cancel_.Get()),
                           asio::use_future);
  }
  void stop() {
    cancel_.Cancel();
    // get() leaves the future invalid, so a second stop, such as the destructor's after a test
    // called it, waits for nothing; it also rethrows what the coroutine threw.
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(30s), std::future_status::ready);
      done_.get();
    }
  }
  bool returned() { return done_.wait_for(0s) == std::future_status::ready; }

  // The clock at t seconds after genesis, once each task ran its tick there
  // (the watch reads the progress once a tick, the capture at least once).
  void at(int64_t t, size_t reads = 2) {
    clock_.Set(base::TimePoint{std::chrono::seconds(kG + t)});
    // A read shows that a tick has begun at t, not that it has finished. Tests therefore move one
    // step further before they judge the line a tick left.
    ASSERT_TRUE(eventually([&] { return node_->readsAt(t) >= reads; })) << t;
  }
  // The same when a capture attempt is due at t: once the authority was asked
  // and, for a failure, once it was logged.
  void attemptAt(int64_t t, bool ok) {
    const size_t stamps = net_.stamps().size(), logged = checkpointLines();
    at(t);
    ASSERT_TRUE(eventually([&] { return net_.stamps().size() > stamps; })) << t;
    // The capture sets its retry time before it logs the failure. Waiting for the log line keeps
    // the clock at t until then; moved earlier, the 20 s could count from a later time.
    if (!ok) {
      ASSERT_TRUE(eventually([&] { return checkpointLines() > logged; })) << t;
    }
  }
  size_t checkpointLines() {
    size_t n = 0;
    for (const std::string& m : messages()) n += m.starts_with(kLaunchCheckpointPrefix);
    return n;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const std::string& line : svc_->logLines()) out.push_back(line.substr(10));
    return out;
  }
  std::string line() {
    std::lock_guard lk(svc_->mu_);
    return svc_->launch_line_;
  }

  localfs::testing::TempDir dir_{"ekv-launch"};
  base::FakeClock clock_ = base::FakeClock::AtUnix(kG - 600);
  launchproof::testing::TestBeacon beacon_;
  Net net_{clock_, beacon_};
  std::unique_ptr<Service> svc_;
  std::shared_ptr<FakeLaunch> node_;
  LaunchDuties duties_;
  std::mutex mu_;
  std::vector<int64_t> starts_;
  std::atomic<bool> tor_fails_{false};
  base::IoThreads io_{2};
  base::CancelSource cancel_;
  std::future<void> done_;
};

bool startsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// Follows the operator through hours 0 to 3, one case an hour: a clean capture, a late container
// with one failure, an immediate capture and an hour that fails throughout. Then the launch passes
// and the recorded hours are offered.
TEST_F(Launch, ThreeLaunchHoursOnTheOperatorsNode) {
  build('b');
  start();
  // Ten minutes before genesis: no Tor client until 300 s ahead.
  at(-600);
  ASSERT_TRUE(eventually([&] { return !line().empty(); }));  // the disk sample is slow
  for (int64_t t = -595; t < -300; t += 5) at(t);
  EXPECT_TRUE(starts().empty());
  at(-300);
  ASSERT_TRUE(eventually([&] { return !starts().empty(); }));
  ASSERT_EQ(starts(), std::vector<int64_t>{-300});
  for (int64_t t = -295; t < 0; t += 5) at(t);
  EXPECT_TRUE(net_.stamps().empty());

  // Hour 0 at its first run; the recorded point is not captured again.
  attemptAt(0, true);
  for (int64_t t = 5; t <= 30; t += 5) at(t);
  EXPECT_EQ(net_.stamps().size(), 1u);
  // Hour 0 is complete only with the point of hour 1, hence 0 provisional hours although a point
  // is recorded.
  EXPECT_TRUE(startsWith(line(), "Solo · Checkpoint recorded · 0 provisional hours")) << line();

  // Hour 1: the vault is not ready for 100 s, the first attempt fails, the
  // next is at the first run 20 s later.
  at(kH - 5);
  node_->set([](FakeLaunch& n) { n.disk_ready = false; });
  for (int64_t t = kH; t < kH + 100; t += 5) at(t);
  EXPECT_TRUE(startsWith(line(), "Solo · Reserved container unavailable")) << line();
  node_->set([](FakeLaunch& n) { n.disk_ready = true; });
  net_.failStamps(true);
  // The missing container set no retry time, so the first attempt comes as soon as the disk is
  // ready, at 100 s. Its failure makes 120 s the next due time.
  attemptAt(kH + 100, false);
  net_.failStamps(false);
  for (int64_t t = kH + 105; t < kH + 120; t += 5) at(t);
  EXPECT_TRUE(
      startsWith(line(), "Solo · Checkpoint unavailable. Waiting for the next attempt · 0 "))
      << line();
  attemptAt(kH + 120, true);
  at(kH + 125);
  EXPECT_TRUE(startsWith(line(), "Solo · Checkpoint recorded · 1 provisional hours · ")) << line();

  // Hour 2 at once; hours 0 and 1 are complete.
  attemptAt(2 * kH, true);
  at(2 * kH + 5);
  EXPECT_TRUE(startsWith(line(), "Solo · Checkpoint recorded · 2 provisional hours · ")) << line();

  // Hour 3 fails all through its window: retried every 20 s, never after it.
  net_.failStamps(true);
  // The window is open for 300 s. Attempts at 0, 20 and so on up to 280 make 15; the one due at
  // 300 falls outside it.
  for (int64_t t = 3 * kH; t < 3 * kH + 300; t += 5) {
    if ((t - 3 * kH) % 20 == 0) {
      attemptAt(t, false);
    } else {
      at(t);
    }
  }
  for (int64_t t = 3 * kH + 300; t <= 3 * kH + 400; t += 5) at(t);
  EXPECT_TRUE(startsWith(line(), "Solo · Waiting for the next UTC checkpoint · 2 provisional"))
      << line();

  // The launch passes: the recorded hours are offered, then the journal released.
  node_->set([](FakeLaunch& n) {
    // With hours at 3 the watch looks at hours 0 to 2. Points 0, 1 and 2 complete only hours 0 and
    // 1, as point 3 was never recorded.
    n.passed = true;
    n.hours = 3;
    n.credit = true;
  });
  // Which task reads it first is open; a few runs settle it.
  for (int64_t t = 3 * kH + 600; !returned() && t < 3 * kH + 700; t += 5) {
    // The clock is set directly, because at would wait for two reads, while here the capture may
    // be gone and the watch may have returned.
    clock_.Set(base::TimePoint{std::chrono::seconds(kG + t)});
    ASSERT_TRUE(eventually([&] { return returned() || node_->readsAt(t) >= 1; })) << t;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return returned(); }));
  EXPECT_EQ(line(), kLaunchSealedEmptyLine);

  const std::vector<Net::Stamp> stamps = net_.stamps();
  std::vector<std::pair<int64_t, bool>> got;
  for (const Net::Stamp& s : stamps) got.emplace_back(s.at, s.ok);
  std::vector<std::pair<int64_t, bool>> want = {
      {0, true}, {kH + 100, false}, {kH + 120, true}, {2 * kH, true}};
  for (int64_t k = 0; k < 15; ++k) want.emplace_back(3 * kH + 20 * k, false);
  EXPECT_EQ(got, want);
  EXPECT_EQ(checkpointLines(), 16u);
  EXPECT_EQ(messages().front(), "Launch checkpoint: authority unreachable") << messages().front();

  // Until the first window the word was the wait for the next checkpoint.
  for (const FakeLaunch::Seen& s : node_->seen) {
    // The first tick may read an empty line, so -600 is left out. The read at 0 still sees the
    // line from the tick before.
    if (s.at > -600 && s.at <= 0) {
      EXPECT_TRUE(startsWith(s.line, "Solo · Waiting for the next UTC checkpoint · 0 "))
          << s.at << " " << s.line;
    }
  }
  // Before the launch the voter settled without pages; after it, one page of
  // the recorded complete hours.
  std::vector<std::vector<uint64_t>> pages;
  size_t without = 0;
  for (const FakeLaunch::Settle& s : node_->settles) {
    if (s.with_source) {
      pages.push_back(s.hours);
    } else {
      ++without;
    }
  }
  // The 120 ticks from -600 to -5 alone settle without a page, so 100 is a loose lower bound.
  EXPECT_GT(without, 100u);
  EXPECT_EQ(pages, (std::vector<std::vector<uint64_t>>{{0, 1}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(svc_->DataDir()) / kLaunchJournalDir /
                                       "utc-000000000.ekv"));
}

TEST_F(Launch, WithoutTheIssuerFingerprintNothingIsAsked) {
  build('b', /*pinned=*/false);
  start();
  // Runs past the moment Tor would start, at -300, and into the window of hour 0, where a capture
  // would be due.
  for (int64_t t = -310; t <= 20; t += 5) at(t);
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(net_.requests(), 0u);
  EXPECT_TRUE(startsWith(line(), std::string(kSoloLabelPrefix).append(kWordNoIssuer))) << line();
}

TEST_F(Launch, ADiskSampleOrTorThatFailsIsTriedAgain) {
  build('b');
  // A folder where the sample file belongs: the sample cannot be prepared.
  const std::filesystem::path sample =
      std::filesystem::path(svc_->DataDir()) / kLaunchJournalDir / launchdisk::kFileName;
  std::filesystem::create_directories(sample);
  tor_fails_ = true;
  // Tor would be due from the first tick here, so the empty list of starts shows that the sample
  // has to be prepared first.
  clock_.Set(base::TimePoint{std::chrono::seconds(kG - 300)});
  start();
  for (int64_t t = -300; t <= -290; t += 5) at(t);
  EXPECT_TRUE(startsWith(line(), std::string(kSoloLabelPrefix).append(kWordDiskSample))) << line();
  EXPECT_TRUE(starts().empty());

  // Prepared at the next run; Tor fails to start, and starts again 30 s later.
  std::filesystem::remove(sample);
  for (int64_t t = -285; t <= -220; t += 5) {
    const size_t before = starts().size();
    at(t);
    // The first start follows the repaired sample at -285. Each failure puts the next 30 s later:
    // -255, then -225.
    if (t == -285 || t == -255 || t == -225) {
      ASSERT_TRUE(eventually([&] { return starts().size() > before; })) << t;
    }
  }
  EXPECT_EQ(starts(), (std::vector<int64_t>{-285, -255, -225}));
  // The failed start's tick said so; the waits between are outside a window.
  bool said = false;
  // The word for the failed start lasts until the next tick writes another, so the lines seen at
  // each read are searched instead of the present one.
  for (const FakeLaunch::Seen& s : node_->seen) {
    said |= startsWith(s.line, std::string(kSoloLabelPrefix).append(kWordTorUnavailable));
  }
  EXPECT_TRUE(said);
  tor_fails_ = false;
  // This is 30 s after the failure at -225. The tick at -190 then shows that a running client is
  // not started again.
  at(-195);
  ASSERT_TRUE(eventually([&] { return starts().size() == 4; }));
  at(-190);
  EXPECT_EQ(starts(), (std::vector<int64_t>{-285, -255, -225, -195}));
  EXPECT_TRUE(startsWith(line(), std::string(kSoloLabelPrefix).append(kWordWaiting))) << line();
}

TEST_F(Launch, TheStatusOfNodesThatCaptureNothing) {
  struct Case {
    const char* name;
    char signer;
    bool journal_opens;
    std::string_view before, after;
  } cases[] = {
      {"not the operator", 'a', true, kLaunchAwaitingLine, kLaunchSealedLine},
      {"journal unreadable", 'b', false, kLaunchJournalLine, kLaunchNoEvidenceLine},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The previous case cancelled the source and used up the future, so each case begins with
    // fresh ones.
    cancel_ = base::CancelSource();
    done_ = {};
    build(k.signer, true, k.journal_opens);
    node_->set([](FakeLaunch& n) { n.settle_result = base::Fail(base::Error("no quorum")); });
    start();
    // One read is enough: neither case has a capture task, the first because its signer is not the
    // operator, the second for want of a journal.
    at(10, 1);
    at(15, 1);
    EXPECT_EQ(line(), k.before);
    node_->set([](FakeLaunch& n) { n.passed = true; });
    at(20, 1);
    ASSERT_TRUE(eventually([&] { return returned(); }));
    stop();
    EXPECT_EQ(line(), k.after);
    EXPECT_TRUE(starts().empty());
    // Each settlement before the launch failed and was logged.
    const std::vector<std::string> logged = messages();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "Launch quorum pending: no quorum");
  }
}

// A ledger opened by the service applies a launch block of hours its journal
// recorded; one opened without the service's check refuses the same block.
TEST_F(Launch, TheServicesLedgerAppliesCapturedHours) {
  build('b');
  auto journal = launchJournalOpener(*svc_)();
  ASSERT_TRUE(journal) << journal.error().Message();
  const http::Client client = net_.Client();
  const std::shared_ptr<const wallet::Wallet> signer = walletOf('b');
  for (uint64_t h : {1u, 2u}) {
    // 17 s into the hour, inside its window. Two points are needed to complete hour 1; point 2
    // serves as its end.
    clock_.Set(base::TimePoint{std::chrono::seconds(kG + static_cast<int64_t>(h) * kH + 17)});
    const base::Status st =
        (*journal)->Capture(base::Context::Background().WithTimeout(60s), &client, h, signer.get());
    ASSERT_TRUE(st) << st.error().Message();
  }
  auto page = (*journal)->Pending(1, 2);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Records.size(), 1u);

  const ledger::Config c = launchChain();
  // The time at which a slot ends: slot 0 gives genesis plus one slot length.
  auto slotTime = [&c](uint64_t slot) {
    return c.GenesisTime + static_cast<int64_t>((slot + 1) * c.SlotSeconds());
  };
  const uint64_t hour_slots = kH / c.SlotSeconds();
  // Applies an empty boundary block at hour 5, then one carrying the page at hour 6, both sealed
  // first. A failure of either is returned, so the caller can check which error it was.
  auto offer = [&](ledger::Ledger& l) -> base::Status {
    ledger::Block boundary = *l.MakeLaunchBlock({}, slotTime(5 * hour_slots));
    lt::Seal(c, boundary);
    EKV_CHECK(l.ApplyBlock(boundary, slotTime(5 * hour_slots)));
    ledger::Block block = EKV_TRY(l.MakeLaunchBlock(*page, slotTime(6 * hour_slots)));
    lt::Seal(c, block);
    return l.ApplyBlock(block, slotTime(6 * hour_slots));
  };
  auto served = createLedger(c, svc_->launchAuthorities());
  ASSERT_TRUE(served);
  // The balance watched is that of 'd', the wallet the service held when the opener was made; the
  // operator 'b' only signs.
  const ledger::Amount before = (*served)->Balance(lt::Addr('d'));
  const base::Status applied = offer(**served);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_GT((*served)->Balance(lt::Addr('d')), before);

  auto bare = ledger::Ledger::New(c);
  ASSERT_TRUE(bare);
  const base::Status refused = offer(**bare);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ledger::ErrRuleMissing)) << refused.error().Message();
}

// The vault counts as reserved for an hour: any reservation off the pair
// network, more than 9,999,999,999 bytes of a whole, sampled one on it.
TEST(LaunchDiskReady, ByNetworkAndReservedSize) {
  struct Case {
    const char* name;
    bool pair;
    int64_t capacity;  // 0: no vault
    bool ready;
  } cases[] = {
      {"no vault", false, 0, false},
      {"any reservation elsewhere", false, storage::kMinCapacity, true},
      {"a small vault on the pair network", true, storage::kMinCapacity, false},
      {"10 GB on the pair network", true, 10'000'000'000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    localfs::testing::TempDir dir("ekv-launch-disk");
    Service svc(dir.path());
    LocalConfig cfg;
    cfg.network.ledger = launchChain();
    if (!k.pair) cfg.network.ledger.ChainID = "ekv-lab-public-v2-community-open-0123456789abcdef";
    cfg.network.genesis_id = ledger::GenesisID(cfg.network.ledger);
    svc.setConfig(std::move(cfg));
    if (k.capacity > 0) {
      // The largest case has 10,000,000,000 bytes, one more than the size that still counts as too
      // small. The vault is made on a test file system, not in dir.
      auto vault =
          storage::Deroz::Create("/v/vault.dat", k.capacity, std::make_shared<testing::SparseFs>());
      ASSERT_TRUE(vault) << vault.error().Message();
      std::lock_guard lk(svc.mu_);
      svc.vault_ = std::move(*vault);
    }
    for (uint64_t hour : {0u, 1u, 500u}) EXPECT_EQ(launchDiskReady(svc, hour), k.ready) << hour;
  }
}

}  // namespace
}  // namespace ekv::app
