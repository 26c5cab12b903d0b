// One node's copy of the chain: the genesis profile, every applied block, the
// state they produce, what each block paid out, and the confirmation index.
//
// One readers-writer lock guards it all. A member whose name ends in Locked
// expects the caller to hold that lock; the same name without the ending
// takes it. Every query answers with a copy the caller owns, except the
// state, which is shared and never changed once in force.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ledger/block.hpp"
#include "ledger/committee.hpp"
#include "ledger/genesis.hpp"
#include "ledger/transaction.hpp"
#include "localfs/fs.hpp"
#include "platform/crypto/ed25519_verified.hpp"

namespace ekv::ledger {

inline const base::Sentinel ErrFounderOnly{
    "private founding profile only records provisional evidence"};
inline const base::Sentinel ErrNotExtending{"block does not extend this chain"};
inline const base::Sentinel ErrStartupOnly{
    "only initial capacity or a second wallet activation is available during startup"};
inline const base::Sentinel ErrRewardIndex{"incorrect verified reward index"};
inline const base::Sentinel ErrLaunchFirst{"a certified launch boundary is required first"};
inline const base::Sentinel ErrActivationEarly{"activation before network start"};
inline const base::Sentinel ErrStaleSlot{"stale hourly slot"};
inline const base::Sentinel ErrSlotSettled{"hourly slot already settled"};
inline const base::Sentinel ErrSlotOverflow{"slot timestamp overflow"};
inline const base::Sentinel ErrUnfinishedSlot{"cannot settle an unfinished hourly slot"};
inline const base::Sentinel ErrNonce{"invalid or replayed account nonce"};
inline const base::Sentinel ErrBalance{"insufficient EKV balance"};
inline const base::Sentinel ErrDeliveryFee{"invalid delivery fee"};
inline const base::Sentinel ErrMintCap{"lifetime mint cap exceeded"};
inline const base::Sentinel ErrPayoutOverflow{"payout reporting overflow"};
inline const base::Sentinel ErrSupply{"supply invariant failed"};
inline const base::Sentinel ErrConservation{"ledger conservation invariant failed"};
inline const base::Sentinel ErrSuspendedSigner{"suspended signing address"};
inline const base::Sentinel ErrSuspendedProvider{"suspended proof provider"};
inline const base::Sentinel ErrSuspendedActivation{"suspended activation"};
inline const base::Sentinel ErrApprovalQuorum{"missing rotation-profile approval quorum"};
inline const base::Sentinel ErrDevnetSignature{"block lacks configured devnet validator signature"};
inline const base::Sentinel ErrCertificateSize{"invalid committee certificate size"};
inline const base::Sentinel ErrCommitBallot{"invalid commit ballot"};
inline const base::Sentinel ErrAttestation{"invalid or duplicate committee attestation"};
inline const base::Sentinel ErrStarterSigner{"test startup requires the designated first signer"};
inline const base::Sentinel ErrNotProposal{"expected an unsigned committee proposal"};
// A block that needs a rule this ledger was not given (a launch or gap page
// without a page validator) is refused with this failure, the rule named
// behind the colon.
inline const base::Sentinel ErrRuleMissing{"ledger rule not available in this build"};

// Launch and gap blocks.
inline const base::Sentinel ErrUnexpectedLaunch{"unexpected launch proposal"};
inline const base::Sentinel ErrFirstSlot{"first slot not yet complete"};
inline const base::Sentinel ErrLaunchStale{"launch boundary is not recent"};
inline const base::Sentinel ErrLaunchBoundary{"missing or repeated launch boundary"};
inline const base::Sentinel ErrLaunchSlotOpen{"launch slot is not complete"};
inline const base::Sentinel ErrLaunchRecipient{"invalid launch slot or suspended recipient"};
inline const base::Sentinel ErrLaunchParticipant{"invalid launch slot or suspended participant"};
inline const base::Sentinel ErrLaunchReceipts{"missing launch receipts or recipient"};
inline const base::Sentinel ErrLaunchHour{"launch hour repeated or outside closed period"};
inline const base::Sentinel ErrLaunchBudget{"launch issuance exceeds remaining budget"};
inline const base::Sentinel ErrNoGap{"no completed quorum gap"};
inline const base::Sentinel ErrGapHour{"hour already claimed, active, or signer ineligible"};

inline const base::Sentinel ErrWelcomeSlot{"welcome claim does not reference the next chain slot"};
inline const base::Sentinel ErrWelcomed{"wallet already received welcome EKV"};
inline const base::Sentinel ErrWelcomeExhausted{"welcome allocation exhausted"};

// The ledger file and its archive segments.
inline const base::Sentinel ErrSnapshotTooLarge{
    "development ledger snapshot exceeds 256 MiB; migrate persistence"};
inline const base::Sentinel ErrDestinationNotRegular{"ledger destination is not a regular file"};
inline const base::Sentinel ErrInvalidSegment{"invalid ledger segment"};
inline const base::Sentinel ErrArchiveExceedsTip{"ledger archive exceeds tip"};
inline const base::Sentinel ErrSegmentTooLarge{"ledger segment exceeds limit"};
inline const base::Sentinel ErrDamagedSegment{"damaged existing ledger segment"};
inline const base::Sentinel ErrSegmentReference{"invalid ledger segment reference"};
inline const base::Sentinel ErrSegmentDirectory{"invalid ledger segment directory"};
inline const base::Sentinel ErrInvalidSnapshot{"invalid ledger snapshot"};
inline const base::Sentinel ErrLedgerChanged{"ledger changed while opening"};
inline const base::Sentinel ErrTrailingLedger{"trailing ledger data"};
inline const base::Sentinel ErrGenesisMismatch{"ledger genesis configuration mismatch"};
inline const base::Sentinel ErrArchiveHeader{"invalid hourly archive header"};
inline const base::Sentinel ErrIncompleteChain{"incomplete ledger segment chain"};
inline const base::Sentinel ErrSegmentChecksum{"ledger segment checksum mismatch"};
inline const base::Sentinel ErrTrailingSegment{"trailing ledger segment data"};
inline const base::Sentinel ErrBrokenChain{"broken ledger segment chain"};
inline const base::Sentinel ErrArchivedTip{"ledger snapshot does not match archived tip"};

struct Account {
  bool Banned = false;
  uint64_t rounds = 0;
  uint64_t firstProof = 0;
  uint64_t lastProof = 0;
  Amount Accrued = 0;
  Amount Balance = 0;
  uint64_t Nonce = 0;
  bool Welcomed = false;
  bool Contributed = false;
  friend bool operator==(const Account&, const Account&) = default;
  template <class V>
  void Fields(V& v) {
    v("banned", Banned, json::kOmitEmpty);
    v("accrued", Accrued, json::kOmitEmpty);
    v("balance", Balance);
    v("nonce", Nonce);
    v("welcomed", Welcomed, json::kOmitEmpty);
    v("contributed", Contributed, json::kOmitEmpty);
  }
};

// The storage-price state: the rate in force, the open voting window with its
// eligible weights and votes, and what the last closed window decided.
struct priceState {
  Amount Rate = 0;
  uint64_t Window = 0;
  // Fixed once the window opens, so copies share it.
  std::shared_ptr<const std::map<std::string, unsigned __int128>> Weights;
  std::map<std::string, Amount> Votes;
  Amount PreviousRate = 0;
  uint64_t PreviousVoters = 0;
  uint64_t PreviousEligibleHosts = 0;
  uint64_t PreviousParticipationBps = 0;
  Amount PreviousProposedPrice = 0;
  std::string Result;
  uint64_t LastClosed = 0;

  friend bool operator==(const priceState& x, const priceState& y);
};
using PriceState = priceState;

struct State {
  int64_t recoveryTime = 0;
  uint64_t GapNext = 0;
  uint64_t LaunchHours = 0;
  uint64_t LaunchNext = 0;
  std::vector<std::string> active;
  uint64_t rotationHeight = 0;
  uint64_t rotationSlot = 0;
  PriceState governance;
  std::map<std::string, Account> Accounts;
  Amount WelcomeIssued = 0;
  Amount Minted = 0;
  Amount Burned = 0;
  Amount Circulating = 0;
  uint64_t Height = 0;
  uint64_t LastSlot = 0;
  bool HasBlocks = false;
  std::string Tip;
  bool ProofSlotSettled = false;
  uint64_t LastPaidHour = 0;
  uint64_t RewardedSlots = 0;
  uint8_t FeeBurnCarry = 0;
  friend bool operator==(const State&, const State&) = default;
  template <class V>
  void Fields(V& v) {
    v("gap_next", GapNext, json::kOmitEmpty);
    v("launch_hours", LaunchHours, json::kOmitEmpty);
    v("launch_next", LaunchNext, json::kOmitEmpty);
    v("accounts", Accounts);
    v("welcome_issued", WelcomeIssued);
    v("minted", Minted);
    v("burned", Burned);
    v("circulating", Circulating);
    v("height", Height);
    v("last_slot", LastSlot);
    v("has_blocks", HasBlocks);
    v("tip", Tip);
    v("proof_slot_settled", ProofSlotSettled, json::kOmitEmpty);
    v("last_paid_hour", LastPaidHour, json::kOmitEmpty);
    v("rewarded_slots", RewardedSlots);
    v("fee_burn_carry", FeeBurnCarry);
  }
};

// The membership in force after the block at height.
struct membership {
  uint64_t height = 0;
  std::vector<std::string> active;
  std::array<uint64_t, 16> bannedSeats{};
};

struct Totals {
  std::string Tip;
  uint64_t Height = 0;
  Amount Minted = 0;
  Amount Burned = 0;
  Amount Circulating = 0;
  Amount WelcomeIssued = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

using PayoutMap = std::map<std::string, Amount>;

struct Promise;
class Voter;

struct RewardStatus {
  uint64_t LastSlot = 0;
  bool HasBlocks = false;
  bool ProofSlotSettled = false;
  friend bool operator==(const RewardStatus&, const RewardStatus&) = default;
};

// Names one archive segment: the height of its last block and the SHA-256 of
// its bytes.
struct segmentRef {
  uint64_t Height = 0;
  std::string Digest;
  friend bool operator==(const segmentRef&, const segmentRef&) = default;
  template <class V>
  void Fields(V& v) {
    v("height", Height);
    v("sha256", Digest);
  }
};

// Which transactions and storage contracts are confirmed, and who paid.
// Refers to the transactions held in the ledger's blocks; never copies them.
class ConfirmationIndex {
 public:
  // ids, when given, are the transactions' IDs, made beside their checks.
  void add(const std::vector<Transaction>& txs, std::vector<std::string> ids = {});
  const Transaction* transaction(const std::string& id) const;
  bool hasContract(const std::string& id) const { return contracts_.contains(id); }
  const Transaction* storage(const std::string& id) const;
  bool paidBy(const std::string& id, const std::string& address) const;
  size_t paidCount() const { return storage_.size(); }
  // Contract ID to the first storage payer (empty when none paid yet).
  const std::map<std::string, std::string>& payers() const { return contracts_; }
  bool otherPayer(const std::string& id) const {
    auto it = otherPayers_.lower_bound({id, std::string()});
    return it != otherPayers_.end() && it->first == id;
  }

 private:
  std::map<std::string, const Transaction*> transactions_;
  std::map<std::string, std::string> contracts_;
  std::map<std::string, const Transaction*> storage_;
  std::set<std::pair<std::string, std::string>> otherPayers_;
};

struct diskLedger;
struct PriceGovernance;
class SignatureChecks;

// Checks every point of a launch or gap page against the outside authorities:
// page, journal ID, start time, operator address, first hour, end hour.
// launchproof::Validate is the one a node installs; it must not call back
// into the ledger. A ledger without one refuses every page it would check.
using PageValidator = std::function<base::Status(const Page&, std::string_view, int64_t,
                                                 std::string_view, uint64_t, uint64_t)>;

// The journal that a chain's launch points belong to (the genesis ID unless
// a pair launch chain names its operator).
std::string LaunchJournalID(const Config& profile);

Transaction cloneTransaction(const Transaction& t);
Block cloneBlock(const Block& b);
State cloneState(const State& s);

class Ledger {
 public:
  static base::Result<std::unique_ptr<Ledger>> New(ledger::Config cfg, PageValidator validate = {});

  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  base::Status ApplyBlock(const Block& b, int64_t now);

  // The ledger file. Every file access goes through fs.
  base::Status Save(const std::string& path, localfs::FileSystem& fs = localfs::Os());
  static base::Result<std::unique_ptr<Ledger>> Load(const std::string& path, ledger::Config cfg,
                                                    localfs::FileSystem& fs = localfs::Os(),
                                                    PageValidator validate = {});
  static base::Result<std::unique_ptr<Ledger>> LoadAt(const std::string& path, ledger::Config cfg,
                                                      int64_t now,
                                                      localfs::FileSystem& fs = localfs::Os(),
                                                      PageValidator validate = {});
  // ApplyBlock that writes the file first: on failure memory is unchanged.
  base::Status ApplyBlockAndSave(const Block& b, int64_t now, const std::string& path,
                                 localfs::FileSystem& fs = localfs::Os());
  // The signatures this node has verified, for its checks outside the ledger.
  crypto::Ed25519Verified& Verified() const { return verified_; }

  // Queries.
  ledger::Config Config() const;
  Amount Balance(const std::string& address) const;
  uint64_t Nonce(const std::string& address) const;
  std::pair<Transaction, bool> ConfirmedTransaction(const std::string& id) const;
  uint64_t Height() const;
  std::string Tip() const;
  // The state in force, shared: it is never changed, a block replaces it.
  std::shared_ptr<const State> Snapshot() const;
  ledger::Totals Totals() const;
  std::pair<Account, ledger::Totals> WalletTotals(const std::string& address) const;
  std::vector<Block> BlocksSince(uint64_t height) const;
  std::pair<Block, bool> BlockAt(uint64_t height) const;
  std::pair<PayoutMap, bool> PayoutsAt(uint64_t height) const;

  // Confirmation queries.
  bool HasConfirmedContract(const std::string& id) const;
  bool StoragePaid(const std::string& id) const;
  bool StoragePaidBy(const std::string& id, const std::string& address) const;
  std::pair<Transaction, bool> StoragePayment(const std::string& id) const;
  size_t PaidContractCount() const;

  // Emission and welcome grants.
  bool HourlyCloseDue(uint64_t slot) const;
  bool WelcomeClaimed(const std::string& address) const;
  bool HasVerifiedContribution(const std::string& address) const;
  uint64_t NextWelcomeSlot() const;
  // Unsigned, with the outcome of its shape check.
  std::pair<Block, base::Status> MakeWelcomeBlock(uint64_t slot, const std::string& address) const;
  ledger::RewardStatus RewardStatus() const;
  bool RewardDue(uint64_t slot) const;

  // Storage-price governance.
  base::Status CheckVoteForSlot(const Transaction& vote, uint64_t slot) const;
  Amount StorageUnitRate() const;
  base::Result<Amount> StoragePrice(uint64_t bytes) const;
  base::Result<Amount> MonthlyStoragePrice(uint64_t bytes) const;
  ledger::PriceGovernance PriceGovernance(const std::string& address) const;
  uint64_t ActiveVoteWindow() const;
  bool PriceWindowTransitionDue(uint64_t slot) const;

  // Storage prices at the rate in force.
  base::Result<Amount> StoragePriceForTerm(uint64_t bytes, bool permanent) const;
  // The rate check a block of that slot would apply, without changing anything.
  base::Status CheckStorageRateForSlot(const Transaction& t, uint64_t slot) const;

  // Proposals for the next height, unsigned.
  base::Result<Block> MakeCapacityBlock(uint64_t slot, const std::vector<Transaction>& txs,
                                        const std::vector<HostWeight>& verified,
                                        const std::vector<HostWeight>& occupied) const;
  base::Result<Block> MakeBlock(uint64_t slot, const std::vector<Transaction>& txs,
                                const std::vector<HostWeight>& verified) const;
  // A committee member's dry run of an unsigned proposal; changes nothing.
  base::Status ValidateProposal(const Block& b, int64_t now) const;
  base::Status validateProposalLocked(const Block& b, int64_t now) const;

  // Committee agreement (voter.cpp): the accepted hash a promise quorum
  // obliges the proposer to propose again, empty when none.
  base::Result<std::string> CheckCommitteePromises(uint64_t height, std::string_view parent,
                                                   uint64_t ballot,
                                                   const std::vector<Promise>& promises) const;
  base::Result<std::string> checkCommitteePromisesLocked(
      uint64_t height, std::string_view parent, uint64_t ballot,
      const std::vector<Promise>& promises) const;
  bool StarterOpen() const;

  // Membership rotation (rotation.cpp).
  std::tuple<uint64_t, uint64_t, bool> ValidatorProgress(const std::string& address) const;
  bool EligibleValidator(const std::string& address) const;
  bool ReplaceableValidator(const std::string& address) const;
  bool RotationReady() const;
  base::Result<Block> MakeRotationBlock(const ledger::Rotation& r, int64_t now) const;
  ledger::Config configAtParentLocked(uint64_t height) const;

  // Sanctions (sanctions.cpp).
  bool Banned(const std::string& address) const;
  base::Result<Block> MakePenaltyBlock(const ledger::Penalty& p) const;
  // Contracts that only a banned address paid, contract ID to payer.
  std::optional<std::map<std::string, std::string>> SanctionedContracts() const;
  base::Result<std::string> offenderLocked(const ledger::Penalty& p) const;

  // Survivor recovery (recovery.cpp).
  base::Result<Block> MakeRecoveryBlock(const std::string& parent, const ledger::Recovery& r,
                                        int64_t now) const;

  // Launch and gap blocks (launch.cpp).
  // (boundary passed, LaunchHours, LaunchNext).
  std::tuple<bool, uint64_t, uint64_t> LaunchProgress() const;
  base::Result<Block> MakeLaunchBlock(const Page& page, int64_t now) const;
  // The quiet hours [first, end) that may be claimed now; (0, 0) when none can.
  std::pair<uint64_t, uint64_t> GapProgress() const;
  std::pair<uint64_t, uint64_t> gapProgressLocked() const;
  bool quietHourLocked(uint64_t hour, base::ByteView public_key) const;
  bool GapEligible(uint64_t hour, base::ByteView public_key) const;
  std::chrono::sys_seconds LastSettlementTime() const;

 private:
  base::Status checkLaunchFreshness(const Block& b, int64_t now) const;
  base::Status checkLaunchPage(std::string_view operator_address, const Page& page) const;
  base::Status checkGapPage(State& n, PayoutMap& m, const Page& page) const;
  base::Status validatePage(const Page& page, std::string_view journal,
                            std::string_view operator_address, uint64_t from, uint64_t to) const;
  base::Result<State> applyRecovery(const Block& b, int64_t now) const;
  int64_t outageFloorLocked() const;
  base::Result<State> applyPenalty(const Block& b) const;
  friend class Voter;
  friend struct LedgerTestAccess;

  Ledger(ledger::Config cfg, PageValidator validate);

  struct Applied {
    State state;
    PayoutMap payouts;
    std::vector<std::string> ids;  // of the block's transactions, when made
  };
  struct Copied {
    std::unique_ptr<Block> block;  // the ledger's own copy of the caller's block
    Applied applied;
  };
  // Takes lock (on mu_, not yet held) once what needs no state is done; on
  // failure it may be held or not.
  base::Result<Copied> validateAndApply(const Block& in, int64_t now,
                                        std::unique_lock<std::shared_mutex>& lock) const;
  base::Result<Applied> applyLaunch(int64_t now, const Block& b) const;
  base::Result<Applied> transition(const Block& b, int64_t now, SignatureChecks& sigs) const;
  base::Result<Applied> transition(const Block& b, int64_t now) const;
  // The transition into n, which starts as the current state and may be the
  // ledger's own state (loading, where a failure drops the whole ledger).
  // sigs holds the checks of b's transaction signatures, done or running.
  base::Status transitionInto(const Block& b, int64_t now, State& n, PayoutMap& m,
                              SignatureChecks& sigs) const;
  base::Status applyTransactions(const Block& b, State& n, PayoutMap& m, bool settled_before,
                                 bool proof, size_t& reached) const;
  void commit(std::unique_ptr<Block> b, PayoutMap payouts, std::vector<std::string> ids = {});
  base::Status persist(localfs::FileSystem& fs, const std::string& path,
                       std::span<const Block* const> blocks, bool reuse);
  // Replays runs of blocks in order (oldest run first); by_height names a
  // failing block by its height rather than its place in the file.
  base::Status replay(std::span<std::vector<Block>* const> runs, int64_t now, bool by_height);
  base::Status replayArchived(localfs::FileSystem& fs, const std::string& path, diskLedger& file,
                              int64_t now);
  base::Status verifyBlockSignature(const Block& b, crypto::Ed25519Verified* verified) const;
  base::Status applyTransaction(State& n, PayoutMap& m, const Transaction& t) const;
  base::Status checkSanctions(const Block& b) const;
  bool starterOpen() const;
  bool starterBlock(const Block& b) const;
  ledger::Config activeConfigLocked() const;
  // The storage rate a block of slot would see, the ledger unchanged.
  Amount rateAtSlotLocked(uint64_t slot) const;
  bool checkApprovals(const ledger::Config& active, const Block& b,
                      crypto::Ed25519Verified* verified) const;

  mutable std::shared_mutex mu_;
  ledger::Config cfg_;
  std::string genesisID_;
  // Replaced whole by each block, so a reader may keep the one it took.
  std::shared_ptr<const State> state_;
  // Stable addresses: the confirmation index points into these blocks.
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<PayoutMap> payouts_;
  ConfirmationIndex index_;
  struct {
    std::string path;
    segmentRef prefix;
  } cursor_;
  // The JSON of the blocks the last save wrote after its last closed segment,
  // each beside the block it encodes: a save rewrites that tail, and a block
  // never changes once the ledger holds it.
  std::vector<std::pair<const Block*, std::string>> tailText_;
  std::vector<membership> membership_;
  PageValidator validatePage_;
  std::string launchJournal_;
  // The last launch page that passed validation, with the bounds it passed
  // under. Its lock nests inside mu_, never the other way round.
  mutable struct {
    std::mutex mu;
    bool valid = false;
    crypto::Hash256 digest{};
    uint64_t next = 0;
    uint64_t cutoff = 0;
  } launchCheck_;
  // Signatures this node has verified, whichever road brought them.
  mutable crypto::Ed25519Verified verified_;
};

// Threads for one block's signature checks; 0 (the default) means one per core.
void SetVerifyThreads(unsigned n);

base::Status credit(State& n, const std::string& address, Amount amount);
// Pays every accrued reward of the hours before hour.
base::Status closeHour(State& n, uint64_t hour, PayoutMap& m);
// The welcome grant of block b on n, which holds the state before it.
base::Status applyWelcome(const Config& cfg, State& n, const Block& b);
base::Status creditPayout(State& n, const std::string& address, Amount amount, PayoutMap* m);
// Pays the page's hours, from n.LaunchNext up to n.LaunchHours, to its recipient.
base::Status creditLaunch(State& n, PayoutMap& m, const Page& page);
base::Bytes approvalMessage(std::string_view genesis_id, const Block& b);

}  // namespace ekv::ledger
