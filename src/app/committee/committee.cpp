/*
 * Runs the recurring duties of a committee node and keeps its checkpoint status line.
 * nodeCommitteeDuties takes the running components from the Service under mu_ and puts them behind
 * Seats and GapJournal, through which the maintain functions then reach chain, ledger and vault.
 * Each maintain function builds a local run object whose methods runPeriodic calls as ticks.
 * Outcomes leave through the log and through launch_line_, launch_hours_ and launch_pending_,
 * written under mu_. The validator read-out is computed apart from the ticks, from facts gathered
 * with mu_ already held.
 */
#include "app/committee/committee.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "app/scheduler/scheduler.hpp"
#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "launchproof/journal.hpp"
#include "ledger/ledger.hpp"
#include "ledger/money.hpp"
#include "onion/launch.hpp"
#include "p2p/node.hpp"
#include "platform/base/join.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "policy/policy.hpp"
#include "rewards/engine.hpp"
#include "storage/vault.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {

namespace {

constexpr int64_t kHour = 3600;
constexpr uint64_t kPairMinimumBytes = 9'999'999'999;

// Err() converts to true when it holds no error, so this is true until the context ends.
bool live(const base::Context& ctx) { return static_cast<bool>(ctx.Err()); }

// The signer of the seat: the test-kit signer when there is one.
std::shared_ptr<const wallet::Wallet> signerLocked(Service& s) {
  return s.test_kit_signer_ ? s.test_kit_signer_ : s.wallet_;
}

// Shares ownership of the components, so a tick can finish on them even if the Service drops its
// own pointers. The Service itself is a plain reference and must outlive this object. engine_ and
// vault_ may be null: nodeCommitteeDuties does not test them.
class NodeSeats final : public Seats {
 public:
  NodeSeats(Service& s, std::shared_ptr<chainnet::Service> rpc, std::shared_ptr<p2p::Node> node,
            std::shared_ptr<rewards::Engine> engine, std::shared_ptr<ledger::Ledger> ledger,
            std::shared_ptr<storage::Deroz> vault, std::shared_ptr<const wallet::Wallet> signer)
      : s_(s),
        rpc_(std::move(rpc)),
        node_(std::move(node)),
        engine_(std::move(engine)),
        ledger_(std::move(ledger)),
        vault_(std::move(vault)),
        signer_(std::move(signer)) {}

  size_t Peers() override { return node_->Peers(); }
  bool HasVoter() override { return rpc_->committeeVoter() != nullptr; }
  bool RotationReady() override { return ledger_->RotationReady(); }
  base::Task<base::Status> RotateValidators(base::Context ctx) override {
    return rpc_->RotateValidators(std::move(ctx));
  }
  base::Task<base::Status> RecoverValidators(base::Context ctx) override {
    return rpc_->RecoverValidators(std::move(ctx));
  }
  base::Task<base::Status> SettlePenalties(base::Context ctx) override {
    return rpc_->SettlePenalties(std::move(ctx));
  }
  base::Status ApplySanctions() override {
    return engine_ ? engine_->ApplySanctions() : base::Ok();
  }
  base::Task<base::Status> PurgePenalizedUploads(base::Context ctx) override {
    return rpc_->PurgePenalizedUploads(std::move(ctx), vault_.get());
  }
  base::Task<base::Status> SettleGap(base::Context ctx, ledger::Page page) override {
    return rpc_->SettleGap(std::move(ctx), std::move(page));
  }
  std::tuple<bool, uint64_t, uint64_t> LaunchProgress() override {
    return ledger_->LaunchProgress();
  }
  std::pair<uint64_t, uint64_t> GapProgress() override { return ledger_->GapProgress(); }
  bool GapEligible(uint64_t hour) override {
    const crypto::Ed25519PublicKey key = signer_->PublicKey();
    return ledger_->GapEligible(hour, base::ByteView(key.data(), key.size()));
  }
  int64_t LastSettlementUnix() override {
    return ledger_->LastSettlementTime().time_since_epoch().count();
  }
  bool DiskReady(uint64_t hour) override { return launchDiskReady(s_, hour); }

 private:
  Service& s_;
  const std::shared_ptr<chainnet::Service> rpc_;
  const std::shared_ptr<p2p::Node> node_;
  const std::shared_ptr<rewards::Engine> engine_;
  const std::shared_ptr<ledger::Ledger> ledger_;
  const std::shared_ptr<storage::Deroz> vault_;
  const std::shared_ptr<const wallet::Wallet> signer_;
};

class NodeGapJournal final : public GapJournal {
 public:
  NodeGapJournal(launchproof::Journal journal, std::string dir,
                 std::shared_ptr<const wallet::Wallet> signer)
      : journal_(std::move(journal)), dir_(std::move(dir)), signer_(std::move(signer)) {}

  bool Has(uint64_t hour) override { return journal_.Has(hour); }
  std::vector<uint64_t> Hours(uint64_t from, uint64_t to) override {
    return journal_.Hours(from, to);
  }
  base::Result<ledger::Page> Pending(uint64_t from, uint64_t to) override {
    return journal_.Pending(from, to);
  }
  base::Status ReleaseConsumed(uint64_t from, uint64_t to) override {
    return journal_.ReleaseConsumed(from, to);
  }
  base::Task<base::Status> Prepare() override {
    auto prepare = [this] { return journal_.Prepare(); };
    auto job = base::RunOn(base::BlockingPool(), std::move(prepare));
    co_return co_await std::move(job);
  }
  base::Task<base::Status> Capture(base::Context ctx, uint64_t hour) override {
    // Tor dies with the thread that launched it: a pool thread lives on.
    const asio::any_io_executor home = co_await asio::this_coro::executor;
    co_await asio::post(base::BlockingPool().get_executor(), asio::use_awaitable);
    auto started = co_await onion::StartLaunchClient(ctx, dir_);
    co_await asio::post(home, asio::use_awaitable);
    if (!started) co_return base::Fail(started.error());
    std::shared_ptr<onion::LaunchClient> client = std::move(*started);
    const base::Status st =
        co_await journal_.CaptureAsync(ctx, &client->Client(), hour, signer_.get());
    // The client is closed whether or not the capture succeeded, and the caller gets the status of
    // the capture.
    co_await client->Close();
    co_return st;
  }

 private:
  launchproof::Journal journal_;
  const std::string dir_;
  const std::shared_ptr<const wallet::Wallet> signer_;
};

base::Task<base::Result<std::shared_ptr<GapJournal>>> openNodeGap(
    std::string dir, ledger::Config profile, std::string genesis,
    std::shared_ptr<const wallet::Wallet> signer, std::string recipient, localfs::FileSystem* fs,
    std::shared_ptr<const launchproof::Authorities> checks) {
  // Captures by reference: the arguments are copies in this coroutine's frame, and the frame waits
  // for the job below. checks is dereferenced, so it may not be null.
  auto open = [&]() -> base::Result<std::shared_ptr<GapJournal>> {
    const crypto::Ed25519PublicKey key = signer->PublicKey();
    launchproof::Journal j = EKV_TRY(launchproof::Journal::Open(
        std::filesystem::path(dir) / kGapJournalDir, genesis, profile.GenesisTime,
        base::ByteView(key.data(), key.size()), recipient, *checks, *fs));
    return std::make_shared<NodeGapJournal>(std::move(j), dir, signer);
  };
  auto job = base::RunOn(base::BlockingPool(), std::move(open));
  co_return co_await std::move(job);
}

}  // namespace

CommitteeDuties nodeCommitteeDuties(Service& s) {
  std::lock_guard lk(s.mu_);
  CommitteeDuties d;
  // Without one of these four the result is empty, with a null seats and no open_gap. The maintain
  // functions dereference seats, so a caller has to test it first.
  if (!s.rpc_ || !s.node_ || !s.ledger_ || !s.wallet_) return d;
  std::shared_ptr<const wallet::Wallet> signer = signerLocked(s);
  d.seats = std::make_shared<NodeSeats>(s, s.rpc_, s.node_, s.engine_, s.ledger_, s.vault_, signer);
  // Profile, genesis, signer and address are copied while mu_ is held, so each later opening uses
  // the same identity. fs() and launchAuthorities() are asked only when the function runs, and the
  // Service must still exist then.
  d.open_gap = [&s, dir = s.DataDir(), profile = s.cfg_.network.ledger,
                genesis = s.cfg_.network.genesis_id, signer, recipient = s.wallet_->Address()] {
    return openNodeGap(dir, profile, genesis, signer, recipient, &s.fs(), s.launchAuthorities());
  };
  return d;
}

uint64_t hourIndex(const ledger::Config& profile, int64_t unix) {
  // Catches times before genesis, whose negative difference would wrap to a huge unsigned hour. At
  // 21,599 s after genesis the division gives 5, at 21,600 s it gives 6.
  if (unix <= profile.GenesisTime) return 0;
  return static_cast<uint64_t>((unix - profile.GenesisTime) / kHour);
}

bool inCaptureWindow(const ledger::Config& profile, int64_t unix, uint64_t hour) {
  if (hour > kLastWindowHour) return false;
  // The window is half open: 299 s into the hour is inside, 300 s is not. A time before genesis
  // gets hour 0 from hourIndex but lies before this start, so it has no window.
  const int64_t start = profile.GenesisTime + static_cast<int64_t>(hour) * kHour;
  return unix >= start && unix < start + kCaptureWindow;
}

// Copies what it needs and releases mu_ before asking the vault, so sampling does not hold up
// others waiting for the lock.
bool launchDiskReady(Service& s, uint64_t hour) {
  std::shared_ptr<storage::Deroz> vault;
  bool pair = false;
  std::string genesis;
  {
    std::lock_guard lk(s.mu_);
    vault = s.vault_;
    pair = s.cfg_.network.ledger.PairNetwork();
    genesis = s.cfg_.network.genesis_id;
  }
  if (!vault) return false;
  if (!pair) return vault->ReservedBytes() != 0;
  std::string challenge = genesis;
  // Appends the hour as eight bytes, highest first, so the hash differs by chain and by hour. Hour
  // 258 adds six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) challenge.push_back(static_cast<char>(hour >> (8 * i)));
  const storage::Readiness r = vault->SampleReservation(crypto::Sha256(base::AsBytes(challenge)));
  return r.reserved > kPairMinimumBytes;
}

void launchStatus(Service& s, std::string_view text) {
  std::lock_guard lk(s.mu_);
  s.launch_line_ = std::string(text);
  // The figures go too, so a plain line does not stand beside the hours and amount of an earlier
  // provisional one.
  s.launch_hours_ = 0;
  s.launch_pending_.clear();
}

// Adds slotAmount hour by hour because the amount depends on the hour: 0, 1 and 87,600 give two
// slots of the first era and one of the second. The three fields change under one lock, so a
// reader holding mu_ sees them agree.
void publishProvisional(Service& s, const std::vector<uint64_t>& hours, std::string_view label) {
  ledger::Amount sum = 0;
  for (uint64_t h : hours) sum += policy::slotAmount(h, kHoursPerEra);
  const std::string pending = ledger::FormatAmount(sum);
  std::lock_guard lk(s.mu_);
  s.launch_line_ =
      base::Sprintf("%s · %d provisional hours · %s EKV pending (not spendable)",
                    std::string(label).c_str(), static_cast<int>(hours.size()), pending.c_str());
  s.launch_hours_ = static_cast<int64_t>(hours.size());
  s.launch_pending_ = pending;
}

ValidatorFields validatorState(const ledger::Config& profile, const SignerFacts& f) {
  ValidatorFields v;
  v.count = profile.CommitteeSize();
  v.quorum = profile.Quorum();
  const std::vector<std::string>& active = profile.addresses();
  // One address shared with CommitteeAddresses makes this false; an empty active list would make
  // it true.
  v.community_independent = std::none_of(active.begin(), active.end(), [&](const auto& a) {
    return std::find(profile.CommitteeAddresses.begin(), profile.CommitteeAddresses.end(), a) !=
           profile.CommitteeAddresses.end();
  });
  v.is_validator = f.voter;
  std::tie(v.rounds, v.span, v.recent) = f.progress;
  // The first match wins, and the order matters because the facts overlap. A banned signer with a
  // voter reads as banned although is_validator stays true, and a test-kit signer without a voter
  // is retired even when it is eligible.
  if (f.banned) {
    v.status = "banned";
  } else if (f.voter) {
    v.status = f.test_kit ? "founder" : "active";
  } else if (f.test_kit) {
    v.status = "retired";
  } else if (f.eligible) {
    v.status = "eligible";
  } else {
    v.status = "verifying";
  }
  return v;
}

ValidatorFields validatorStateLocked(Service& s, const ledger::Config& profile) {
  SignerFacts f;
  f.voter = s.rpc_ && s.rpc_->committeeVoter() != nullptr;
  f.test_kit = s.test_kit_signer_ != nullptr;
  const std::shared_ptr<const wallet::Wallet> signer = signerLocked(s);
  // Without a ledger or signer the facts keep their defaults, so progress is zero and neither
  // banned nor eligible is set.
  if (s.ledger_ && signer) {
    const std::string address = signer->Address();
    f.progress = s.ledger_->ValidatorProgress(address);
    f.banned = s.ledger_->Banned(address);
    f.eligible = s.ledger_->EligibleValidator(address);
  }
  return validatorState(profile, f);
}

namespace {

struct CommitteeRun {
  Service& s;
  Seats& seats;
  const base::Context ctx;

  base::Task<void> rotate() {
    if (seats.Peers() == 0 || !seats.HasVoter() || !seats.RotationReady()) co_return;
    const base::Context call = ctx.WithTimeout(kRotateTimeout);
    auto op = seats.RotateValidators(call);
    (void)co_await base::WithDeadline(call, std::move(op));
  }

  base::Task<void> recover() {
    const base::Context call = ctx.WithTimeout(kRecoverTimeout);
    auto op = seats.RecoverValidators(call);
    const base::Status st = co_await base::WithDeadline(call, std::move(op));
    // Tests the duty's own context, not call: a recovery that used up its 25 s is reported, one
    // cut short by shutdown is not.
    if (!st && live(ctx)) {
      s.log(std::string("Validator recovery pending: ").append(st.error().Message()));
    }
  }

  base::Task<void> sanctions() {
    if (seats.Peers() == 0) co_return;
    // One 12 s limit spans the whole tick: if the penalties take 10 s, the purge has 2 s left. A
    // failed step does not stop those after it, and its status is dropped.
    const base::Context call = ctx.WithTimeout(kSanctionsTimeout);
    auto penalties = seats.SettlePenalties(call);
    (void)co_await base::WithDeadline(call, std::move(penalties));
    (void)seats.ApplySanctions();
    auto purge = seats.PurgePenalizedUploads(call);
    (void)co_await base::WithDeadline(call, std::move(purge));
  }
};

base::Task<void> nothing() { co_return; }

}  // namespace

base::Task<void> maintainCommittee(Service& s, const CommitteeDuties& d, base::Context ctx) {
  bool pair = false;
  {
    std::lock_guard lk(s.mu_);
    // Read once, so a later change of configuration reaches this duty only when it is started
    // again.
    pair = s.cfg_.network.ledger.PairNetwork();
  }
  CommitteeRun run{s, *d.seats, ctx};
  const std::function<base::Task<void>()> rotate = [&run] { return run.rotate(); };
  const std::function<base::Task<void>()> recover = [&run] { return run.recover(); };
  auto watcher = pair ? runPeriodic(ctx, s.clock(), kRecoverEvery, recover, d.recheck) : nothing();
  auto rotation = runPeriodic(ctx, s.clock(), kRotateEvery, rotate, d.recheck);
  co_await base::AllOf(std::move(rotation), std::move(watcher));
}

base::Task<void> maintainSanctions(Service& s, const CommitteeDuties& d, base::Context ctx) {
  CommitteeRun run{s, *d.seats, ctx};
  const std::function<base::Task<void>()> sanctions = [&run] { return run.sanctions(); };
  co_await runPeriodic(ctx, s.clock(), kSanctionsEvery, sanctions, d.recheck);
}

namespace {

// The gap task's own state.
struct GapRun {
  Service& s;
  const CommitteeDuties& d;
  Seats& seats;
  const base::Context ctx;
  const ledger::Config profile;
  // Opened by the first tick that needs it. It stays null after a failed open, so the next tick
  // tries again.
  std::shared_ptr<GapJournal> journal;
  std::optional<int64_t> next_attempt;
  size_t provisional = 0;

  base::Task<void> tick() {
    if (!seats.HasVoter() || !std::get<0>(seats.LaunchProgress())) co_return;
    const int64_t now = s.clock().UnixSeconds();
    const uint64_t e = hourIndex(profile, now);
    const bool window = inCaptureWindow(profile, now, e);
    const auto [first, end] = seats.GapProgress();
    if (!journal) {
      base::Result<std::shared_ptr<GapJournal>> opened = co_await d.open_gap();
      if (!opened) {
        launchStatus(s, "Unable to read the local gap journal. Preserve its backup.");
        co_return;
      }
      journal = std::move(*opened);
    }

    // An hour is complete only when its own point and the next one are recorded, so a recorded,
    // eligible e - 1 calls for the point of e even soon after a settlement. first < e also keeps e
    // - 1 from wrapping at hour 0.
    const bool previous = window && first < e && journal->Has(e - 1) && seats.GapEligible(e - 1);
    const bool quiet = now - seats.LastSettlementUnix() > kQuietSettlement;
    if (window && e >= first && !journal->Has(e) && (previous || quiet) &&
        (!next_attempt || now >= *next_attempt)) {
      // Set before the checks, so a vault that is not ready waits 20 s as well: after a failure 10
      // s into the hour, the tick at 20 s skips and the one at 30 s tries again.
      next_attempt = now + kGapRetry;
      bool ready = seats.DiskReady(e);
      if (ready) ready = static_cast<bool>(co_await journal->Prepare());
      if (!ready) {
        launchStatus(s, "Cannot verify the reserved container");
        co_return;
      }
      // The capture may use only what is left of the window: 200 s into the hour, that is 100 s.
      const int64_t close = profile.GenesisTime + static_cast<int64_t>(e) * kHour + kCaptureWindow;
      const base::Context call =
          ctx.WithTimeout(std::chrono::seconds(std::max<int64_t>(close - now, 0)));
      auto capture = journal->Capture(call, e);
      const base::Status st = co_await base::WithDeadline(call, std::move(capture));
      if (!st) {
        launchStatus(s, "UTC checkpoint unavailable. Waiting for the next attempt.");
        co_return;
      }
      // No return here: the new point can complete hour e - 1, which is then published and offered
      // in this same tick.
      launchStatus(s, "UTC checkpoint recorded. Waiting for a complete hour.");
    }

    std::vector<uint64_t> eligible;
    // The range ends before e because the current hour is not over. The cap makes 1,313,999 the
    // last candidate, since its closing point, 1,314,000, is the last hour with a window.
    for (uint64_t h : journal->Hours(first, std::min<uint64_t>(e, kLastWindowHour))) {
      if (journal->Has(h + 1) && seats.GapEligible(h)) eligible.push_back(h);
    }
    if (!eligible.empty()) {
      provisional = eligible.size();
      publishProvisional(s, eligible, kGapLabel);
      if (seats.Peers() == 0 || eligible.front() >= end) co_return;
      // Grows a half-open run of consecutive hours. For 5, 6, 7, 9 with end 20, after goes 6, 7, 8
      // and stops because 9 is not 8: the page is [5, 8). With end 7 it stops at 7. A run of 96
      // hours is full, and the rest waits for a later tick.
      uint64_t after = eligible.front() + 1;
      for (size_t i = 1; i < eligible.size() && eligible[i] == after && after < end &&
                         after - eligible.front() < kGapPageHours;
           ++i) {
        ++after;
      }
      base::Result<ledger::Page> page = journal->Pending(eligible.front(), after);
      if (!page || page->Records.empty()) co_return;
      const base::Context call = ctx.WithTimeout(kGapTimeout);
      auto settle = seats.SettleGap(call, std::move(*page));
      const base::Status st = co_await base::WithDeadline(call, std::move(settle));
      if (!st && live(ctx)) {
        s.log(std::string("Provisional gap pending: ").append(st.error().Message()));
      }
      co_return;
    }
    // Reached on each tick that finds no eligible hour, so it has to bear repetition. Success
    // changes the line only if provisional hours were shown before.
    if (!journal->ReleaseConsumed(first, end)) {
      launchStatus(s, "Gap confirmed. Check temporary evidence cleanup in gap-v1.");
    } else if (provisional > 0) {
      launchStatus(s, "Gap accounting reconciled with the certified ledger.");
    }
    // Reset after either outcome, so the next tick does not announce the same reconciliation
    // again.
    provisional = 0;
  }
};

}  // namespace

base::Task<void> maintainGap(Service& s, const CommitteeDuties& d, base::Context ctx) {
  ledger::Config profile;
  {
    std::lock_guard lk(s.mu_);
    profile = s.cfg_.network.ledger;
  }
  GapRun run{s, d, *d.seats, ctx, std::move(profile)};
  const std::function<base::Task<void>()> tick = [&run] { return run.tick(); };
  co_await runPeriodic(ctx, s.clock(), kGapEvery, tick, d.recheck);
}

}  // namespace ekv::app
