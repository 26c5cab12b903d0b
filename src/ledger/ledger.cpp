#include "ledger/ledger.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "ledger/governance.hpp"
#include "ledger/internal.hpp"
#include "ledger/rotation.hpp"
#include "ledger/terms.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "policy/policy.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

constexpr Amount kStarterWelcomeLimit = 200'000'000;
constexpr Amount kEconomy1Rate = 500'000'000;
constexpr uint64_t kProofRoundBytes = 1'048'576;
constexpr uint64_t kStarterMinBytes = 5'000'000'000ULL;
constexpr uint64_t kStarterMaxBytes = 16'000'000'000'000ULL;

std::atomic<unsigned> verifyThreads{0};

// How many CPU pool workers share n signature checks: the configured
// number, fewer for a short list. Only these checks leave the caller's thread.
unsigned threadsFor(size_t n) {
  unsigned threads = verifyThreads.load(std::memory_order_relaxed);
  if (threads == 0) threads = static_cast<unsigned>(base::CpuPoolSize());
  // Handing an item to a waiting worker costs far less than one signature
  // check, but a worker woken for a single item mostly waits for the wake-up.
  return static_cast<unsigned>(std::min<size_t>(threads, n / 2));
}

// Runs fn(i) for every i below n on the calling thread and those workers,
// which take items as they free up.
template <class F>
void parallelFor(size_t n, F&& fn) {
  const unsigned threads = threadsFor(n);
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  // A share the pool has not started yet runs on the caller when it waits
  // for it, so a busy pool or a caller on a pool thread never stalls.
  base::ParallelFor(base::CpuPool(), threads, [&](size_t) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  });
}

}  // namespace

void SetVerifyThreads(unsigned n) { verifyThreads.store(n, std::memory_order_relaxed); }

// The signature checks of one block's transactions. Started, they run on the
// CPU pool while the caller applies the block, so the work that must be in
// order overlaps them instead of following them.
class SignatureChecks {
 public:
  // Checks already made.
  explicit SignatureChecks(std::vector<char> done) : ok_(std::move(done)), limit_(0) {}
  // with_ids: each check also makes its transaction's ID, for the index.
  SignatureChecks(const std::vector<Transaction>& txs, crypto::Ed25519Verified* verified,
                  bool with_ids)
      : txs_(&txs), verified_(verified), ok_(txs.size()), limit_(txs.size()) {
    if (with_ids) ids_.resize(txs.size());
    const unsigned threads = threadsFor(txs.size());
    if (threads <= 1) return;  // all on the caller, when it asks
    jobs_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
      jobs_.push_back(base::Submit(base::CpuPool(), [this] { take(); }));
  }
  SignatureChecks(const SignatureChecks&) = delete;
  SignatureChecks& operator=(const SignatureChecks&) = delete;
  // What has not started is dropped: a block that fails before its
  // transactions costs only the checks already under way.
  ~SignatureChecks() {
    limit_.store(0, std::memory_order_relaxed);
    for (auto& j : jobs_) {
      try {
        j.Get();
      } catch (...) {  // already thrown to the caller, or of no use to anyone now
      }
    }
  }

  // The first transaction below `end` whose signature fails, or none. The
  // caller takes a share of what is left; checks from `end` on are dropped.
  std::optional<size_t> FirstBad(size_t end) {
    end = std::min(end, ok_.size());
    if (txs_ != nullptr) {
      limit_.store(end, std::memory_order_relaxed);
      take();
      for (auto& j : jobs_) j.Get();
    }
    for (size_t i = 0; i < end; ++i) {
      if (ok_[i] == 0) return i;
    }
    return std::nullopt;
  }
  // Once FirstBad has found none among them all.
  std::vector<std::string> TakeIds() { return std::move(ids_); }

 private:
  // Items are taken in order, so every one below the limit is done once all
  // takers have returned.
  void take() {
    for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) <
                   limit_.load(std::memory_order_relaxed);) {
      ok_[i] = (*txs_)[i].signatureValid(verified_);
      if (!ids_.empty()) ids_[i] = (*txs_)[i].ID();
    }
  }

  const std::vector<Transaction>* txs_ = nullptr;
  crypto::Ed25519Verified* verified_ = nullptr;
  std::vector<char> ok_;
  std::vector<std::string> ids_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> limit_;
  std::vector<base::Job<void>> jobs_;
};

// ------------------------------------------------------------- copies ---

// Every record is a plain value that owns its buffers, so a copy is deep.
Transaction cloneTransaction(const Transaction& t) { return t; }
Block cloneBlock(const Block& b) { return b; }
State cloneState(const State& s) { return s; }

// ------------------------------------------------- confirmation index ---

void ConfirmationIndex::add(const std::vector<Transaction>& txs, std::vector<std::string> ids) {
  for (size_t i = 0; i < txs.size(); ++i) {
    const Transaction& t = txs[i];
    transactions_.insert_or_assign(i < ids.size() ? std::move(ids[i]) : t.ID(), &t);
    if (t.ContractID.empty()) continue;
    if (t.Kind == kKindStoragePayment) {
      const std::string payer = t.Sender();
      auto [it, fresh] = contracts_.try_emplace(t.ContractID, payer);
      if (fresh || it->second.empty()) {
        it->second = payer;
        storage_[t.ContractID] = &t;
      } else if (it->second != payer) {
        otherPayers_.emplace(t.ContractID, payer);
      }
    } else {
      contracts_.try_emplace(t.ContractID);
    }
  }
}

const Transaction* ConfirmationIndex::transaction(const std::string& id) const {
  auto it = transactions_.find(id);
  return it == transactions_.end() ? nullptr : it->second;
}

const Transaction* ConfirmationIndex::storage(const std::string& id) const {
  auto it = storage_.find(id);
  return it == storage_.end() ? nullptr : it->second;
}

bool ConfirmationIndex::paidBy(const std::string& id, const std::string& address) const {
  auto it = contracts_.find(id);
  if (it == contracts_.end() || it->second.empty()) return false;
  return it->second == address || otherPayers_.contains({id, address});
}

// ------------------------------------------------------------ credits ---

base::Status credit(State& n, const std::string& address, Amount amount) {
  Account& a = n.Accounts[address];
  a.Balance = EKV_TRY(addAmount(a.Balance, amount));
  return base::Ok();
}

base::Status creditPayout(State& n, const std::string& address, Amount amount, PayoutMap* m) {
  if (amount == 0) return base::Ok();
  EKV_CHECK(credit(n, address, amount));
  if (m != nullptr) {
    Amount& entry = (*m)[address];
    if (entry > UINT64_MAX - amount) return base::Fail(ErrPayoutOverflow);
    entry += amount;
  }
  return base::Ok();
}

base::Bytes approvalMessage(std::string_view genesis_id, const Block& b) {
  Canonical c;
  c.str("EKV/committee/open/v1/evidence");
  c.str(genesis_id);
  c.str(b.Hash());
  return std::move(c).take();
}

// ------------------------------------------------------------- ledger ---

Ledger::Ledger(ledger::Config cfg, PageValidator validate)
    : cfg_(std::move(cfg)),
      genesisID_(GenesisID(cfg_)),
      validatePage_(std::move(validate)),
      launchJournal_(LaunchJournalID(cfg_)) {
  auto s = std::make_shared<State>();
  s->Tip = genesisID_;
  if (cfg_.EconomyVersion == 1) s->governance.Rate = kEconomy1Rate;
  state_ = std::move(s);
}

base::Result<std::unique_ptr<Ledger>> Ledger::New(ledger::Config cfg, PageValidator validate) {
  cfg.Active.clear();
  cfg.BannedSeats = {};
  EKV_CHECK(validateConfig(cfg));
  return std::unique_ptr<Ledger>(new Ledger(std::move(cfg), std::move(validate)));
}

ledger::Config Ledger::activeConfigLocked() const {
  ledger::Config c = cfg_;
  if (!c.Rotating()) return c;
  c.Active = state_->active;
  const auto& seats = c.addresses();
  for (size_t i = 0; i < seats.size() && i < kMaxSeats; ++i) {
    auto it = state_->Accounts.find(seats[i]);
    if (it != state_->Accounts.end() && it->second.Banned)
      c.BannedSeats[i / 64] |= 1ULL << (i % 64);
  }
  return c;
}

bool Ledger::starterOpen() const {
  return !cfg_.TestStarter.empty() && state_->WelcomeIssued < kStarterWelcomeLimit;
}

bool Ledger::starterBlock(const Block& b) const {
  if (state_->Height == 0) return !b.WelcomeAddress.empty();
  if (!b.WelcomeAddress.empty() || !b.Transactions.empty() || b.VerifiedHosts.size() != 1 ||
      blocks_.empty()) {
    return false;
  }
  const HostWeight& h = b.VerifiedHosts[0];
  return h.Address == blocks_[0]->WelcomeAddress && h.Bytes >= kStarterMinBytes &&
         h.Bytes <= kStarterMaxBytes && h.Bytes % 1'000'000'000 == 0 &&
         b.Slot < cfg_.TerminalSlots();
}

bool Ledger::checkApprovals(const ledger::Config& active, const Block& b,
                            crypto::Ed25519Verified* verified) const {
  if (!active.Rotating()) return b.Approvals.empty();
  const auto n = static_cast<size_t>(active.CommitteeSize());
  if (b.ChainID != active.ChainID || b.Approvals.size() < static_cast<size_t>(active.Quorum()) ||
      b.Approvals.size() > n) {
    return false;
  }
  const base::Bytes msg = approvalMessage(genesisID_, b);
  std::vector<bool> seen(kMaxSeats);
  for (const auto& a : b.Approvals) {
    if (a.Ballot != 0 || a.Member >= kMaxSeats || seen[a.Member] || a.PublicKey.size() != 32 ||
        !verifyAttestation(active, msg, a, verified)) {
      return false;
    }
    seen[a.Member] = true;
  }
  return true;
}

base::Status Ledger::verifyBlockSignature(const Block& b, crypto::Ed25519Verified* verified) const {
  if (b.recoveryOnly()) return base::Ok();
  // A fixed committee's active configuration is the configuration itself:
  // no copy per block.
  std::optional<ledger::Config> rotating;
  if (cfg_.Rotating()) rotating = activeConfigLocked();
  const ledger::Config& active = rotating ? *rotating : cfg_;
  if (active.Rotating() && !checkApprovals(active, b, verified)) {
    return base::Fail(ErrApprovalQuorum);
  }
  const int n = active.CommitteeSize();
  if (n == 0) {
    if (!b.Certificate.empty() || !crypto::Ed25519Verify(verified, active.ValidatorPublicKey,
                                                         b.signingBytes(), b.Signature)) {
      return base::Fail(ErrDevnetSignature);
    }
    return base::Ok();
  }
  const bool open = starterOpen();
  const size_t q = open && starterBlock(b) ? 1 : static_cast<size_t>(active.Quorum());
  if (!b.Signature.empty() || b.Certificate.size() < q ||
      b.Certificate.size() > static_cast<size_t>(n)) {
    return base::Fail(ErrCertificateSize);
  }
  const uint64_t ballot = b.Certificate[0].Ballot;
  if (!active.validBallot(ballot)) return base::Fail(ErrCommitBallot);
  const base::Bytes msg = committeeMessage(genesisID_, ballot, b);
  std::vector<bool> seen(static_cast<size_t>(n));
  for (const auto& a : b.Certificate) {
    if (a.Ballot != ballot || a.Member >= n || seen[a.Member] ||
        !verifyAttestation(active, msg, a, verified)) {
      return base::Fail(ErrAttestation);
    }
    seen[a.Member] = true;
  }
  if (open) {
    const auto& list = cfg_.CommitteeAddresses;
    const auto starter = static_cast<size_t>(
        std::lower_bound(list.begin(), list.end(), cfg_.TestStarter) - list.begin());
    if (starter >= seen.size() || !seen[starter] ||
        (b.Certificate.size() == 1 && ballot % 32 != starter)) {
      return base::Fail(ErrStarterSigner);
    }
  }
  return base::Ok();
}

base::Status Ledger::checkSanctions(const Block& b) const {
  auto banned = [&](const std::string& addr) {
    auto it = state_->Accounts.find(addr);
    return it != state_->Accounts.end() && it->second.Banned;
  };
  for (const auto& t : b.Transactions) {
    if (banned(t.Sender())) return base::Fail(ErrSuspendedSigner);
  }
  for (const auto& h : b.VerifiedHosts) {
    if (banned(h.Address)) return base::Fail(ErrSuspendedProvider);
  }
  if (!b.WelcomeAddress.empty() && banned(b.WelcomeAddress)) {
    return base::Fail(ErrSuspendedActivation);
  }
  return base::Ok();
}

base::Status Ledger::applyTransaction(State& n, PayoutMap& m, const Transaction& t) const {
  const std::string sender = t.Sender();
  Account a;
  if (auto it = n.Accounts.find(sender); it != n.Accounts.end()) a = it->second;
  if (a.Nonce == UINT64_MAX || t.Nonce != a.Nonce + 1) return base::Fail(ErrNonce);
  if (t.Kind == kKindPriceVote) {
    EKV_CHECK(checkVote(n.governance, t));
    n.governance.Votes[sender] = t.VotePrice;
    a.Nonce = t.Nonce;
    n.Accounts[sender] = a;
    return base::Ok();
  }
  if (a.Balance < t.Amount) return base::Fail(ErrBalance);
  a.Balance -= t.Amount;
  a.Nonce = t.Nonce;
  n.Accounts[sender] = a;
  if (t.Kind == kKindTransfer) return credit(n, t.To, t.Amount);
  if (t.Kind == kKindPrivateDelivery) {
    auto fee = policy::ParcelFee(t.DeliveryBytes);
    if (!fee || t.Amount < *fee) return base::Fail(ErrDeliveryFee);
    n.Burned = EKV_TRY(addAmount(n.Burned, *fee));
    return credit(n, t.To, t.Amount - *fee);
  }
  if (t.Kind == kKindStoragePayment) {
    const FeeSplit split = EKV_TRY(SplitStorageFee(t.Amount, n.FeeBurnCarry));
    const auto shares = EKV_TRY(distribute(split.host_share, t.Hosts));
    for (const auto& [addr, share] : shares) EKV_CHECK(creditPayout(n, addr, share, &m));
    n.Burned = EKV_TRY(addAmount(n.Burned, split.burn));
    n.FeeBurnCarry = split.carry;
    return base::Ok();
  }
  return base::Fail(ErrTxKind);
}

base::Result<Ledger::Applied> Ledger::transition(const Block& b, int64_t now,
                                                 SignatureChecks& sigs) const {
  Applied out{cloneState(*state_), {}};
  EKV_CHECK(transitionInto(b, now, out.state, out.payouts, sigs));
  return out;
}

base::Result<Ledger::Applied> Ledger::transition(const Block& b, int64_t now) const {
  SignatureChecks sigs(b.Transactions, &verified_, false);
  return transition(b, now, sigs);
}

// n may be state_ itself: whatever of the old state is read after the first
// change to n is taken before it.
base::Status Ledger::transitionInto(const Block& b, int64_t now, State& n, PayoutMap& m,
                                    SignatureChecks& sigs) const {
  const ledger::Config& p = cfg_;
  const State& s = *state_;
  if (p.FounderOnly()) return base::Fail(ErrFounderOnly);
  if (b.ChainID != p.ChainID || b.Height != s.Height + 1 || b.PreviousHash != s.Tip) {
    return base::Fail(ErrNotExtending);
  }
  if (starterOpen() && b.WelcomeAddress.empty() && !starterBlock(b)) {
    return base::Fail(ErrStartupOnly);
  }
  if (b.RewardIndex != s.RewardedSlots) return base::Fail(ErrRewardIndex);
  // Special blocks: each enters its own rule here.
  if (b.Launch) {
    Applied a = EKV_TRY(applyLaunch(now, b));
    n = std::move(a.state);
    m = std::move(a.payouts);
    return base::Ok();
  }
  if (s.Height == 0 && !p.LaunchOperator().empty()) return base::Fail(ErrLaunchFirst);
  // The membership rules build the next state whole; their blocks pay nothing.
  if (b.Recovery) {
    n = EKV_TRY(applyRecovery(b, now));
    return base::Ok();
  }
  if (b.Penalty) {
    n = EKV_TRY(applyPenalty(b));
    return base::Ok();
  }
  if (p.Rotating()) EKV_CHECK(checkSanctions(b));
  if (b.Rotation) {
    n = EKV_TRY(applyRotation(p, s, b, now));
    return base::Ok();
  }
  if (!b.WelcomeAddress.empty()) {
    if (p.EconomyVersion == 3 && now < p.GenesisTime) return base::Fail(ErrActivationEarly);
    return applyWelcome(p, n, b);
  }

  const bool proof = !b.VerifiedHosts.empty();
  if (s.HasBlocks) {
    if (b.Slot < s.LastSlot) return base::Fail(ErrStaleSlot);
    if (b.Slot == s.LastSlot && !(p.IsCommittee() && ((!b.Transactions.empty() && !proof) ||
                                                      (proof && !s.ProofSlotSettled)))) {
      return base::Fail(ErrSlotSettled);
    }
  }
  {
    using i128 = __int128;
    const i128 len = p.SlotSeconds();
    const i128 g = p.GenesisTime;
    if (i128{b.Slot} >= (i128{INT64_MAX} - g) / len) return base::Fail(ErrSlotOverflow);
    if (g + len * (i128{b.Slot} + 1) > i128{now}) return base::Fail(ErrUnfinishedSlot);
  }

  const bool settled_before = s.HasBlocks && s.LastSlot == b.Slot && s.ProofSlotSettled;
  advance(n.governance, schedule(p), b.Slot, blocks_);

  // The rest runs as if every signature held, beside their checks. A bad
  // one at transaction k fails the block as it would have in order: every
  // failure found here at k or later gives way to it, and only a check that
  // comes before the signature in verifyChecked can still win at k itself.
  const auto& txs = b.Transactions;
  size_t reached = txs.size();
  base::Status st = applyTransactions(b, n, m, settled_before, proof, reached);
  if (const auto bad = sigs.FirstBad(reached + 1)) {
    auto why = txs[*bad].verifyChecked(p, genesisID_, false);
    return base::Fail(transactionError(*bad, std::move(why).error()));
  }
  return st;
}

// The transactions in order and what follows them; reached is left at the
// index of a transaction that failed.
base::Status Ledger::applyTransactions(const Block& b, State& n, PayoutMap& m, bool settled_before,
                                       bool proof, size_t& reached) const {
  const ledger::Config& p = cfg_;
  const auto& txs = b.Transactions;
  for (size_t i = 0; i < txs.size(); ++i) {
    const Transaction& t = txs[i];
    auto st = t.verifyChecked(p, genesisID_, true);
    if (st) st = t.checkStorageRate(rateInForce(n.governance.Rate));
    if (st) st = applyTransaction(n, m, t);
    if (!st) {
      reached = i;
      return base::Fail(transactionError(i, std::move(st).error()));
    }
  }

  if (p.EconomyVersion == 3 && n.LastPaidHour < b.Slot / kSlotsPerHour) {
    EKV_CHECK(closeHour(n, b.Slot / kSlotsPerHour, m));
  }
  if (proof) {
    Amount e = p.HourlyEmission(b.Slot);
    if (p.EconomyVersion == 1) {
      const uint64_t h = (b.Slot + 1) / kSlotsPerHour;
      if (n.LastPaidHour >= h) {
        e = 0;
      } else if (e > 0) {
        n.LastPaidHour = h;
      }
    }
    if (n.Minted > kSupplyCap || kSupplyCap - n.Minted < e) return base::Fail(ErrMintCap);
    const auto shares = EKV_TRY(b.proofShares(e));
    for (const auto& [addr, share] : shares) {
      if (p.EconomyVersion == 3) {
        Account& a = n.Accounts[addr];
        a.Accrued = EKV_TRY(addAmount(a.Accrued, share));
      } else {
        EKV_CHECK(creditPayout(n, addr, share, &m));
      }
    }
    if (b.Slot < p.TerminalSlots()) {
      for (const auto& h : b.VerifiedHosts) {
        Account& a = n.Accounts[h.Address];
        a.Contributed = true;
        if (p.Rotating() && h.Bytes >= kProofRoundBytes) {
          if (a.rounds == 0) a.firstProof = b.Slot;
          ++a.rounds;
          a.lastProof = b.Slot;
        }
      }
    }
    if (p.EconomyVersion == 3) {
      if ((b.Slot + 1) % kSlotsPerHour == 0) {
        EKV_CHECK(closeHour(n, (b.Slot + 1) / kSlotsPerHour, m));
      }
    } else {
      n.Minted += e;
    }
    if (n.RewardedSlots < p.TerminalSlots() && (p.EconomyVersion != 1 || e > 0)) {
      ++n.RewardedSlots;
    }
  }

  if (n.Minted > kSupplyCap || n.Burned > n.Minted) return base::Fail(ErrSupply);
  n.Circulating = n.Minted - n.Burned;
  Amount sum = 0;
  for (const auto& [addr, a] : n.Accounts) sum = EKV_TRY(addAmount(sum, a.Balance));
  if (sum != n.Circulating) return base::Fail(ErrConservation);

  n.Height = b.Height;
  if (p.IsCommittee()) {
    n.ProofSlotSettled = proof || settled_before;
  }
  n.LastSlot = b.Slot;
  n.HasBlocks = true;
  n.Tip = b.Hash();
  return base::Ok();
}

base::Result<Ledger::Copied> Ledger::validateAndApply(
    const Block& in, int64_t now, std::unique_lock<std::shared_mutex>& lock) const {
  // The transactions' checks start on the caller's block, so that its copy,
  // its shape check and the block's own signature run beside them; a block
  // that fails those drops the checks not yet started.
  SignatureChecks sigs(in.Transactions, &verified_, true);
  Copied out{std::make_unique<Block>(cloneBlock(in)), {}};
  const Block& b = *out.block;
  EKV_CHECK(b.validateShape());
  lock.lock();
  EKV_CHECK(verifyBlockSignature(b, &verified_));
  out.applied = EKV_TRY(transition(b, now, sigs));
  out.applied.ids = sigs.TakeIds();
  return out;
}

base::Status Ledger::ApplyBlock(const Block& in, int64_t now) {
  std::unique_lock lock(mu_, std::defer_lock);
  Copied c = EKV_TRY(validateAndApply(in, now, lock));
  state_ = std::make_shared<State>(std::move(c.applied.state));
  commit(std::move(c.block), std::move(c.applied.payouts), std::move(c.applied.ids));
  return base::Ok();
}

// Loading only: a failure drops the whole ledger, so blocks apply in place
// without a copy of the state, and move into the ledger without a copy.
base::Status Ledger::replay(std::span<std::vector<Block>* const> runs, int64_t now,
                            bool by_height) {
  // Nobody can hold the state before the ledger is loaded, and every state
  // is made mutable and only published const.
  State& n = const_cast<State&>(*state_);
  // Where no block can change who signs, every signature is checked up front
  // on all cores, in one pass over all runs: an archive's runs are short, and
  // a pass per run left the cores waiting on its slowest block each time.
  // Elsewhere block signatures wait for the state before them. A file's
  // signatures are new to this node, so none go through verified_.
  const bool fixed_signers = !cfg_.Rotating() && cfg_.TestStarter.empty();
  std::vector<Block*> all;
  for (std::vector<Block>* run : runs) {
    for (Block& b : *run) all.push_back(&b);
  }
  std::vector<char> block_ok(all.size());
  std::vector<std::vector<char>> tx_ok(all.size());
  parallelFor(all.size(), [&](size_t i) {
    const Block& b = *all[i];
    tx_ok[i].resize(b.Transactions.size());
    for (size_t j = 0; j < b.Transactions.size(); ++j) {
      tx_ok[i][j] = b.Transactions[j].signatureValid();
    }
    block_ok[i] = fixed_signers && b.validateShape() && verifyBlockSignature(b, nullptr);
  });
  size_t i = 0;
  for (std::vector<Block>* run : runs) {
    for (Block& b : *run) {
      PayoutMap m;
      base::Status st = base::Ok();
      if (block_ok[i] == 0) {
        st = b.validateShape();
        if (st) st = verifyBlockSignature(b, nullptr);
      }
      if (st) {
        SignatureChecks sigs(std::move(tx_ok[i]));
        st = transitionInto(b, now, n, m, sigs);
      }
      if (!st) {
        const uint64_t at = by_height ? b.Height : i + 1;
        return base::Fail(base::Error::Wrap(
            base::Sprintf("replay block %llu", static_cast<unsigned long long>(at)),
            std::move(st).error()));
      }
      commit(std::make_unique<Block>(std::move(b)), std::move(m));
      ++i;
    }
    run->clear();
    run->shrink_to_fit();
  }
  return base::Ok();
}

void Ledger::commit(std::unique_ptr<Block> b, PayoutMap payouts, std::vector<std::string> ids) {
  blocks_.push_back(std::move(b));
  index_.add(blocks_.back()->Transactions, std::move(ids));
  payouts_.push_back(std::move(payouts));
  const Block& last = *blocks_.back();
  if (last.Recovery || last.Rotation || last.Penalty) {
    const ledger::Config active = activeConfigLocked();
    membership_.push_back({state_->Height, active.Active, active.BannedSeats});
  }
}

// ------------------------------------------------------------ queries ---

ledger::Config Ledger::Config() const {
  std::shared_lock lock(mu_);
  return activeConfigLocked();
}

Amount Ledger::Balance(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = state_->Accounts.find(address);
  return it == state_->Accounts.end() ? 0 : it->second.Balance;
}

uint64_t Ledger::Nonce(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = state_->Accounts.find(address);
  return it == state_->Accounts.end() ? 0 : it->second.Nonce;
}

std::pair<Transaction, bool> Ledger::ConfirmedTransaction(const std::string& id) const {
  if (!validHash(id)) return {Transaction{}, false};
  std::shared_lock lock(mu_);
  const Transaction* t = index_.transaction(id);
  if (t == nullptr) return {Transaction{}, false};
  return {cloneTransaction(*t), true};
}

uint64_t Ledger::Height() const {
  std::shared_lock lock(mu_);
  return state_->Height;
}

std::string Ledger::Tip() const {
  std::shared_lock lock(mu_);
  return state_->Tip;
}

std::shared_ptr<const State> Ledger::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

namespace {
Totals totalsOf(const State& s) {
  return {s.Tip, s.Height, s.Minted, s.Burned, s.Circulating, s.WelcomeIssued};
}
}  // namespace

Totals Ledger::Totals() const {
  std::shared_lock lock(mu_);
  return totalsOf(*state_);
}

std::pair<Account, Totals> Ledger::WalletTotals(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = state_->Accounts.find(address);
  return {it == state_->Accounts.end() ? Account{} : it->second, totalsOf(*state_)};
}

std::vector<Block> Ledger::BlocksSince(uint64_t height) const {
  std::shared_lock lock(mu_);
  std::vector<Block> out;
  if (height >= blocks_.size()) return out;
  out.reserve(blocks_.size() - height);
  for (size_t i = height; i < blocks_.size(); ++i) out.push_back(cloneBlock(*blocks_[i]));
  return out;
}

std::pair<Block, bool> Ledger::BlockAt(uint64_t height) const {
  std::shared_lock lock(mu_);
  if (height == 0 || height > blocks_.size()) return {Block{}, false};
  return {cloneBlock(*blocks_[height - 1]), true};
}

std::pair<PayoutMap, bool> Ledger::PayoutsAt(uint64_t height) const {
  std::shared_lock lock(mu_);
  if (height == 0 || height > payouts_.size()) return {PayoutMap{}, false};
  return {payouts_[height - 1], true};
}

bool Ledger::HasConfirmedContract(const std::string& id) const {
  std::shared_lock lock(mu_);
  return index_.hasContract(id);
}

bool Ledger::StoragePaid(const std::string& id) const {
  std::shared_lock lock(mu_);
  return index_.storage(id) != nullptr;
}

bool Ledger::StoragePaidBy(const std::string& id, const std::string& address) const {
  std::shared_lock lock(mu_);
  return index_.paidBy(id, address);
}

std::pair<Transaction, bool> Ledger::StoragePayment(const std::string& id) const {
  std::shared_lock lock(mu_);
  const Transaction* t = index_.storage(id);
  if (t == nullptr) return {Transaction{}, false};
  return {cloneTransaction(*t), true};
}

size_t Ledger::PaidContractCount() const {
  std::shared_lock lock(mu_);
  return index_.paidCount();
}

// ---------------------------------------------------------- proposals ---

base::Result<Block> Ledger::MakeCapacityBlock(uint64_t slot, const std::vector<Transaction>& txs,
                                              const std::vector<HostWeight>& verified,
                                              const std::vector<HostWeight>& occupied) const {
  std::shared_lock lock(mu_);
  Block b;
  b.Version = kBlockVersion;
  b.ChainID = cfg_.ChainID;
  b.Height = state_->Height + 1;
  b.PreviousHash = state_->Tip;
  b.Slot = slot;
  b.RewardIndex = state_->RewardedSlots;
  b.Transactions.reserve(txs.size());
  for (const auto& t : txs) b.Transactions.push_back(cloneTransaction(t));
  auto byAddress = [](const HostWeight& x, const HostWeight& y) { return x.Address < y.Address; };
  b.VerifiedHosts = verified;
  b.OccupiedHosts = occupied;
  std::stable_sort(b.VerifiedHosts.begin(), b.VerifiedHosts.end(), byAddress);
  std::stable_sort(b.OccupiedHosts.begin(), b.OccupiedHosts.end(), byAddress);
  EKV_CHECK(b.validateShape());
  return b;
}

base::Result<Block> Ledger::MakeBlock(uint64_t slot, const std::vector<Transaction>& txs,
                                      const std::vector<HostWeight>& verified) const {
  return MakeCapacityBlock(slot, txs, verified, {});
}

base::Status Ledger::ValidateProposal(const Block& b, int64_t now) const {
  std::shared_lock lock(mu_);
  EKV_CHECK(checkLaunchFreshness(b, now));
  return validateProposalLocked(b, now);
}

base::Status Ledger::validateProposalLocked(const Block& b, int64_t now) const {
  if (b.Recovery || !cfg_.IsCommittee() || !b.Signature.empty() || !b.Certificate.empty()) {
    return base::Fail(ErrNotProposal);
  }
  EKV_CHECK(b.validateShape());
  EKV_CHECK(transition(b, now));
  return base::Ok();
}

}  // namespace ekv::ledger
