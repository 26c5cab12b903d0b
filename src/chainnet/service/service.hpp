// The chain network service of one running node: the ledger protocol's
// serving side with its priority lanes, and the tasks the service runs. It
// refers to the node, wallet, ledger and engine and owns none of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "chainnet/committee/agreement.hpp"
#include "chainnet/committee/proposer_gate.hpp"
#include "chainnet/committee/recovery.hpp"
#include "chainnet/committee/roster.hpp"
#include "chainnet/committee/rotation.hpp"
#include "chainnet/mail/mail.hpp"
#include "chainnet/mail/mailbox.hpp"
#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/solo/solo_journal.hpp"
#include "chainnet/storage/capacity_rounds.hpp"
#include "chainnet/storage/custody_gate.hpp"
#include "chainnet/wire/engine.hpp"
#include "chainnet/wire/frame.hpp"
#include "chainnet/wire/identity.hpp"
#include "chainnet/wire/messages.hpp"
#include "chainnet/wire/node.hpp"
#include "ledger/ledger.hpp"
#include "ledger/voter.hpp"
#include "localfs/fs.hpp"
#include "parcel/parcel.hpp"
#include "platform/base/context.hpp"
#include "platform/base/task_group.hpp"
#include "storage/vault.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

inline const base::Sentinel ErrMissingDependency{"missing ledger network dependency"};
inline const base::Sentinel ErrOutsideCommittee{"wallet is outside the genesis committee"};
inline const base::Sentinel ErrValidatorEnabled{"validator already enabled"};
inline const base::Sentinel ErrBadBinding{"invalid peer/wallet binding or different genesis"};
inline const base::Sentinel ErrNotPinnedValidator{"peer is not the pinned devnet validator"};
inline const base::Sentinel ErrSyncLimit{"sync batch limit reached; resume on next poll"};
// Work of the committee and mailbox paths that this build does not carry yet.

inline constexpr std::string_view kCertificateConflict = "certificate conflicts with local history";

inline constexpr std::string_view kWaitingReplica = "waiting for a connected ledger replica";
inline constexpr std::string_view kCatchUpLimitReached =
    "synchronization limit reached; resume next poll";
inline constexpr size_t kSyncBatch = 4;
inline constexpr std::chrono::seconds kSyncBatchTimeout{8};
inline constexpr std::chrono::milliseconds kInStepGrace{350};
inline constexpr size_t kPageBlocks = 16;
inline constexpr size_t kPageBytes = 393'216;
inline constexpr size_t kCatchUpLimit = 256;

inline constexpr size_t kSyncLimit = 4096;
inline constexpr size_t kSyncAvailableLimit = 256;
inline constexpr size_t kSyncAvailablePeers = 4;
inline constexpr std::chrono::seconds kSyncIdentityTimeout{4};
inline constexpr std::chrono::seconds kSyncPullTimeout{12};

inline constexpr size_t kMainLaneSlots = 8;
inline constexpr size_t kPriorityLaneSlots = 4;
inline constexpr size_t kStreamsPerPeer = 3;
// Fresh identities cost nothing: one address holds at most half the main
// lane, whatever the peer IDs it shows.
inline constexpr size_t kStreamsPerAddress = 4;
// A request frame must start within the grace and then come at the rate.
inline constexpr std::chrono::seconds kRequestGrace{5};
inline constexpr size_t kRequestRate = 1024;
// Resets at admission a caller tries again, within its context.
inline constexpr int kAdmissionRetries = 4;
inline constexpr std::chrono::milliseconds kAdmissionBackoff{100};
inline constexpr uint64_t kStreamMemory = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr size_t kInlineCodecBytes = 64 * 1024;

enum Lane : int { kMainLane = 0, kRoundLane = 1, kWalletLane = 2 };

int requestLane(const request& r);
bool walletLookup(const request& r);
bool allowedLane(int lane, const request& r);
bool isCommitteeMethod(std::string_view method);
bool spreadMethod(std::string_view method);
bool storageDeletionMethod(std::string_view method);

struct admissionGroup;

// Equivocation evidence waiting for its penalty block, oldest first.
struct penaltyTracker {
  std::mutex mu;
  std::deque<ledger::Penalty> awaiting;  // under mu
  void Lock() { mu.lock(); }
  bool TryLock() { return mu.try_lock(); }
  void Unlock() { mu.unlock(); }
};
inline constexpr size_t kEvidenceQueue = 32;
inline constexpr size_t kConflictAttestations = 4;
inline constexpr int kPurgeBatches = 8;
inline constexpr int64_t kPurgeBatch = 32;
inline constexpr std::chrono::seconds kPurgeApprovalTimeout{5};
inline constexpr int kLaunchBlocksPerCall = 4;
inline constexpr std::string_view kGapNotCertified =
    "the committee certified an earlier accepted block instead of the gap page";
// The evidence a conflicting certified block holds against members that also
// voted for this ledger's block at its height, ballot and parent.
std::vector<ledger::Penalty> conflictEvidence(const ledger::Ledger& l, const ledger::Block& b);
// (from, to) -> the page of proven launch hours [from, to); empty: none ready.
using PageSource = std::function<base::Result<ledger::Page>(uint64_t, uint64_t)>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // node, wallet and ledger must be given; engine and ledger_path may be
  // absent. Ledger and service files go through fs.
  static base::Result<std::shared_ptr<Service>> New(Node* node, const wallet::Wallet* wallet,
                                                    ledger::Ledger* ledger, Engine* engine,
                                                    std::string ledger_path,
                                                    localfs::FileSystem& fs = localfs::Os());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Refuses new streams, unregisters, resets what is in flight and waits for
  // every handler and task. Fails when the voter could not be released (its
  // lock may still be held). Later calls return at once and report nothing.
  base::Task<base::Status> Close();

  const std::string& protocol() const { return protocol_; }
  std::string laneProtocol(int lane) const;
  // The identifiers to offer for r, in order of preference.
  std::vector<std::string> protocolsFor(const CallContext& ctx, const request& r) const;
  const base::Context& ctx() const { return tasks_->Ctx(); }

  // Installs the node's durable voter and the wallet whose key holds (or, as
  // a standby on a rotating network, waits for) the seat. Once per service;
  // the service closes the voter.
  base::Status EnableCommittee(std::unique_ptr<ledger::Voter> voter, const wallet::Wallet* signer);
  // The voter while the signer's key holds a seat of the current
  // configuration, else null: a rotation or a ban silences it at once.
  ledger::Voter* committeeVoter() { return agreement_->voter(); }
  bool ActiveValidator() { return committeeVoter() != nullptr; }
  // Whether the rewards engine may decide on the committee's behalf.
  bool authorityEngine();

  // Both follow the ledger's configuration at the moment of the call.
  bool SharedCapacityEnabled() const;
  bool UploadReservationsEnabled() const;

  // A custody change holds the gate shared from a true result until
  // endCustodyChange; it is refused while a handover holds or waits for the
  // gate, or while this validator has a rotation pending.
  bool beginCustodyChange();
  void endCustodyChange();
  CustodyGate& custodyGate() { return custody_; }

  // One request to one peer, or to this node in process. An answer with
  // "error" text comes back whole, with a failure of exactly that text.
  using CallResult = std::pair<response, base::Status>;
  base::Task<CallResult> call(CallContext ctx, std::string peer, request r);
  // One stream of a call; `reset` tells that the peer reset it.
  base::Task<CallResult> callOnce(CallContext ctx, std::string peer, const request& r, bool& reset);
  base::Task<base::Result<Identity>> GetIdentity(CallContext ctx, std::string peer);
  // The peer's verified identity carries the pinned validator key.
  base::Task<base::Status> verifyAuthority(CallContext ctx, std::string peer);

  // On a development network these go to the pinned validator `authority`.
  base::Task<base::Result<std::string>> Submit(CallContext ctx, std::string authority,
                                               ledger::Transaction tx);
  base::Task<base::Result<std::string>> Register(CallContext ctx, std::string authority,
                                                 rewards::Lease lease, ledger::Transaction payment);
  base::Task<base::Status> Revise(CallContext ctx, std::string authority, rewards::Lease lease);
  // Blocks applied, and why the pull stopped early; what was applied stays.
  using SyncResult = std::pair<size_t, base::Status>;
  base::Task<SyncResult> Sync(CallContext ctx, std::string authority);
  base::Task<SyncResult> syncBlocks(CallContext ctx, std::string peer, size_t limit);
  base::Task<SyncResult> SyncAvailable(CallContext ctx, std::string preferred);
  // Committee chains: the next block from whichever connected peer has it,
  // then pages from that peer, at most 256 blocks per call.
  base::Task<SyncResult> syncCommittee(CallContext ctx);
  base::Task<SyncResult> catchUpFrom(CallContext ctx, std::string peer, size_t limit);
  // The "block-page" answer: up to 16 blocks after height within the byte
  // budget, the first always.
  response committeePage(uint64_t height) const;
  base::Task<base::Status> RequestWelcome(CallContext ctx, std::string authority);

  // Committee upkeep of test starts (test_start.cpp) and outages, the face
  // of the recovery concern. The route check says whether the wallet's Tor
  // route is online; the vault size is the vault's capacity, 0 when the
  // disk allowance no longer covers it.
  using RouteCheck = std::function<bool(base::Context)>;
  using VaultSize = std::function<int64_t()>;
  base::Task<base::Status> AdvanceTestStart(base::Context ctx, RouteCheck route, VaultSize vault);
  base::Task<base::Status> RecoverValidators(base::Context ctx) {
    return recovery_->RecoverValidators(std::move(ctx));
  }
  base::Task<response> answerRecovery(std::string peer, request r) {
    return recovery_->answerRecovery(std::move(peer), std::move(r));
  }

  // The committee roster ordered by seat: this node while its signer holds a
  // seat, and the seat holders the roster probe found.
  base::Task<std::vector<member>> committeeRoster(CallContext ctx, bool proposing) {
    return agreement_->roster(std::move(ctx), proposing);
  }
  // Connected peers to ask, remembered seat holders first.
  std::vector<member> connectedCandidates() { return agreement_->candidates(); }
  // Every block of a committee chain enters the ledger here or through
  // applyCertificates;
  // a block already held succeeds unchanged, another block at a known height
  // is refused and kept as evidence.
  base::Task<base::Status> applyCertificate(ledger::Block b);
  // Consecutive blocks as applyCertificate takes each, its locks taken once
  // for all; stops at the first failure or once ctx ends and counts the
  // blocks before it. The blocks must outlive the call.
  base::Task<SyncResult> applyCertificates(base::Context ctx,
                                           std::span<const ledger::Block> blocks);
  void observeConflict(const ledger::Block& b);
  // Sends a block this node has just certified to the connected members and
  // returns within 350 ms; at most 2 run at once, rotations always go out.
  base::Task<void> announceCertificate(CallContext ctx, ledger::Block b) {
    return agreement_->announce(std::move(ctx), std::move(b));
  }
  // One call per member at once; exactly members.size() replies arrive.
  std::shared_ptr<ReplyQueue> committeeFanout(CallContext ctx, const std::vector<member>& members,
                                              request r) {
    return agreement_->fanout(std::move(ctx), members, std::move(r));
  }
  // Succeeds once a quorum of members answered "accepted" = expected, with
  // the waiting rule of the request's method.
  base::Task<base::Status> storageQuorum(CallContext ctx, std::string expected, request r);
  base::Task<base::Status> storageQuorumWithMembers(CallContext ctx, std::string expected,
                                                    std::vector<member> members, request r);

  base::Task<base::Status> ReserveUpload(CallContext ctx, rewards::Lease lease,
                                         ledger::Amount amount);
  base::Task<base::Status> CheckUploadProofs(CallContext ctx, std::string lease_id);

  base::Task<base::Result<std::vector<rewards::Assignment>>> RepairLocations(CallContext ctx,
                                                                             std::string authority,
                                                                             std::string lease_id);
  // The pieces the standby peer holds of the lease; nothing when its answer
  // cannot be trusted.
  base::Task<std::optional<std::set<std::string>>> StandbyCopies(CallContext ctx,
                                                                 std::string standby,
                                                                 std::string lease_id);
  base::Task<base::Status> authorizeLocalStandby(CallContext ctx, std::string lease_id,
                                                 std::string hash, uint32_t size);
  base::Task<response> repairLocations(std::string peer, request r);
  base::Task<response> authorizeStandbyUpload(std::string peer, request r);

  // The next lease and bucket to copy after `cursor`, and the agreed pieces.
  base::Task<std::pair<SpreadJob, bool>> NextSpread(CallContext ctx, std::string cursor);
  base::Task<base::Status> StoreSpread(CallContext ctx, SpreadJob job, base::Bytes piece);
  base::Task<base::Status> admitSpread(CallContext ctx, std::string lease_id, std::string hash,
                                       uint32_t size, SpreadJob job);
  base::Task<std::vector<rewards::Assignment>> SpreadLocations(CallContext ctx,
                                                               std::string lease_id);
  base::Task<response> handleSpread(std::string peer, request r);

  // Upload admission: the authorizer the node asks before it stores a piece
  // for a lease (installed on lab chains), its validator side, and the free
  // slots a candidate host claims.
  void EnableAutomaticUploads(std::string authority);
  // spread: the job of the StoreSpread write being decided, if it is one.
  base::Task<base::Status> authorizePiece(base::Context ctx, std::string uploader,
                                          std::string lease_id, std::string hash, uint32_t size,
                                          std::optional<SpreadJob> spread = std::nullopt);
  base::Task<base::Status> admitPiece(base::Context ctx, std::string uploader, std::string lease_id,
                                      std::string hash, uint32_t size);
  struct UploadLookup {
    std::string owner;
    std::vector<member> members;
    base::Status err;
  };
  base::Task<UploadLookup> lookupUpload(base::Context ctx, std::string uploader,
                                        std::string lease_id);
  base::Task<response> authorizeUpload(std::string peer, request r);
  base::Task<response> authorizeBatch(std::string peer, request r);
  base::Task<base::Result<uint64_t>> FreeSlots(CallContext ctx, std::string peer);

  // Ending a lease: revocation with the validators, then purge at each host
  // once the validators confirm it.
  base::Task<base::Result<std::vector<rewards::Assignment>>> RevokeStorage(CallContext ctx,
                                                                           std::string authority,
                                                                           rewards::Lease lease);
  base::Task<base::Result<std::vector<rewards::Assignment>>> revokeOn(CallContext ctx,
                                                                      std::string peer,
                                                                      rewards::Lease lease);
  // The hashes the host held without a verifiable lease attribution.
  base::Task<base::Result<std::vector<std::string>>> PurgeStorage(CallContext ctx, std::string host,
                                                                  std::string lease_id,
                                                                  std::vector<std::string> hashes);
  base::Task<base::Status> checkPurgeQuorum(CallContext ctx, PurgeRequest req);
  base::Task<std::vector<member>> deletionMembers(CallContext ctx);
  base::Task<response> storageDeletion(base::Context ctx, std::string peer, request r);

  // The member's side of the committee protocol; every refusal is an answer.
  base::Task<response> handleCommittee(base::Context ctx, std::string peer, request r);
  // What a member checks of a proposal before it approves or votes for it.
  base::Task<base::Status> verifyCommitteeProposal(base::Context ctx, const committeeProposal& p);
  // The check of a block that settles one user request.
  static base::Status validateCommitteeIntent(const std::optional<Identity>& claim,
                                              const ledger::Config& cfg, const ledger::Block& b,
                                              crypto::Ed25519Verified* verified = nullptr);
  // Has the committee agree on the proposal and applies and announces the
  // certified block. The caller holds the proposer gate; members must
  // include this node's seat. The block may be a value a quorum accepted
  // earlier at this height rather than the proposal's.
  base::Task<base::Result<ledger::Block>> proposeCommittee(CallContext ctx,
                                                           std::vector<member> members,
                                                           committeeProposal proposal) {
    return agreement_->propose(std::move(ctx), std::move(members), std::move(proposal));
  }
  // "committee-submit" offered to the members in seat order; the settled
  // transaction ID or welcomed address.
  base::Task<base::Result<std::string>> submitCommittee(CallContext ctx, request r);
  // The member that took a submission: one block for it, certified.
  base::Task<base::Result<ledger::Block>> coordinate(CallContext ctx, request r);
  // The one-request block that already settled r, if any.
  std::pair<ledger::Block, bool> settled(const request& r);

  // Committee upkeep: seats handed to standby nodes, and the lease custody
  // every member (and standby) copies from the others.
  base::Task<base::Status> RotateValidators(base::Context ctx);
  base::Task<response> answerCandidacy(std::string peer, request r);
  // A member's test of a proposed rotation before it votes.
  base::Task<base::Status> checkHandover(const ledger::Block& b);
  // Standby nodes and other connected peers to poll, roster members left out.
  std::vector<member> rotationTargets(const std::vector<member>& roster);
  void rememberStandby(const std::string& peer);
  base::Task<std::vector<ledger::Candidate>> pollCandidates(base::Context ctx,
                                                            std::vector<member> targets,
                                                            std::string tip, std::string custody);
  base::Task<base::Status> SyncCommitteeLeases(base::Context ctx);
  base::Task<base::Status> syncRotatingCustody(base::Context ctx);

  // Capacity rounds and the settlement of closed slots: the face of the
  // capacity concern that the committee, the node and the tests use.
  base::Task<response> reportCapacity(std::string peer, request r) {
    return capacity_->reportCapacity(std::move(peer), std::move(r));
  }
  bool checkPairSamples(const sampleSet& set, const std::string& parent, uint64_t slot,
                        const ledger::Config& cfg) {
    return capacity_->checkPairSamples(set, parent, slot, cfg);
  }
  base::Task<response> answerSample(std::string peer, request r) {
    return capacity_->answerSample(std::move(peer), std::move(r));
  }
  base::Task<sampleSet> collectPairSamples(CallContext ctx, uint64_t slot, std::string parent,
                                           Identity organizer) {
    return capacity_->collectPairSamples(std::move(ctx), slot, std::move(parent),
                                         std::move(organizer));
  }
  base::Task<base::Result<ledger::Block>> storageCandidate(base::Context ctx, uint64_t slot,
                                                           std::string parent,
                                                           std::vector<capacityReport> reports) {
    return capacity_->storageCandidate(std::move(ctx), slot, std::move(parent), std::move(reports));
  }
  base::Task<base::Status> SettleCommitteeStorage(base::Context ctx) {
    return capacity_->SettleCommitteeStorage(std::move(ctx));
  }
  base::Task<std::vector<capacityReport>> collectCapacity(base::Context ctx,
                                                          std::vector<member> members,
                                                          uint64_t slot, std::string parent) {
    return capacity_->collectCapacity(std::move(ctx), std::move(members), slot, std::move(parent));
  }
  base::Task<base::Status> verifyCommitteeStorage(base::Context ctx,
                                                  std::vector<capacityReport> reports,
                                                  ledger::Block proposed) {
    return capacity_->verifyCommitteeStorage(std::move(ctx), std::move(reports),
                                             std::move(proposed));
  }

  // Solo capacity journal of three-seat test kits and its settlement
  // (solo_settlement.cpp). dir is the folder the journal's own folder goes in.
  base::Status InitSoloJournal(std::string dir);
  base::Status RecordSoloSlot();
  std::pair<size_t, ledger::Amount> SoloPending();
  std::vector<capacityReport> soloReports(int limit);
  base::Status recordSoloMeasurement(uint64_t bytes);
  // The oldest slot some members observed alone, one observation each.
  std::vector<capacityReport> pendingSolo(const std::vector<member>& roster, uint64_t up_to);
  // Reads the ledger and checks signatures: callers run it off the I/O threads.
  base::Result<ledger::Block> soloCandidate(const std::vector<capacityReport>& batch);
  base::Status verifySoloProposal(const committeeProposal& p);
  // Up to 8 certified blocks in a row; the caller holds the proposer gate.
  base::Task<base::Status> settleSoloBatch(base::Context ctx, std::vector<member> roster,
                                           uint64_t up_to);
  // Equivocation penalties (penalties.cpp) and launch and gap blocks
  // (launch_settlement.cpp).
  response receivePenalty(const std::optional<ledger::Penalty>& evidence);
  base::Task<base::Status> SettlePenalties(base::Context ctx);
  // vault may be null.
  base::Task<base::Status> PurgePenalizedUploads(base::Context ctx, storage::Deroz* vault);
  // (lease ID, at most) -> hashes of the lease's pieces that the vault holds.
  using LeasePieces = std::function<std::vector<std::string>(const std::string&, int64_t)>;
  base::Task<base::Status> purgePenalizedWith(base::Context ctx, LeasePieces pieces);
  base::Task<base::Status> purgePenalized(base::Context ctx, std::string lease_id,
                                          std::string owner, std::string hash);
  base::Task<base::Status> suspendedOwner(base::Context ctx, std::string lease_id,
                                          std::string owner);
  // source may be empty.
  base::Task<base::Status> SettleLaunch(base::Context ctx, PageSource source);
  base::Task<base::Status> SettleGap(base::Context ctx, ledger::Page page);
  penaltyTracker& penalties() { return penalties_; }

  // The serving side: routes by method name; over_stream is false for a
  // call from the node to itself.
  base::Task<response> routeRequest(base::Context ctx, std::string peer, request r,
                                    bool over_stream);

  // Parcels and mailboxes: the mail concern, and the face of it that the
  // node's callers use.
  Mail& mail() { return *mail_; }
  const Mail& mail() const { return *mail_; }
  base::Result<parcel::Contact> Contact() const { return mail_->Contact(); }
  base::Result<std::vector<InboxItem>> Inbox() { return mail_->Inbox(); }
  base::Result<parcel::Payload> ReadParcel(std::string_view id) { return mail_->ReadParcel(id); }
  base::Status DeleteInboxParcel(std::string_view id) { return mail_->DeleteInboxParcel(id); }
  base::Task<base::Result<parcel::Contact>> ResolveContact(CallContext ctx, std::string address) {
    return mail_->ResolveContact(std::move(ctx), std::move(address));
  }
  base::Task<base::Status> Deliver(CallContext ctx, parcel::Contact recipient, std::string tx_id,
                                   base::Bytes sealed) {
    return mail_->Deliver(std::move(ctx), std::move(recipient), std::move(tx_id),
                          std::move(sealed));
  }
  base::Task<std::vector<std::string>> MailHosts(CallContext ctx, std::string recipient,
                                                 int64_t size) {
    return mail_->MailHosts(std::move(ctx), std::move(recipient), size);
  }
  base::Task<base::Status> DepositMail(CallContext ctx, std::string host, std::string id,
                                       parcel::Contact recipient, base::Bytes sealed) {
    return mail_->DepositMail(std::move(ctx), std::move(host), std::move(id), std::move(recipient),
                              std::move(sealed));
  }
  base::Task<bool> hasMailReceipt(CallContext ctx, std::string id, std::vector<std::string> peers,
                                  parcel::Contact recipient, std::string kind) {
    return mail_->hasMailReceipt(std::move(ctx), std::move(id), std::move(peers),
                                 std::move(recipient), std::move(kind));
  }
  base::Task<base::Status> RecallParcel(CallContext ctx, parcel::Contact recipient,
                                        ledger::Transaction tx) {
    return mail_->RecallParcel(std::move(ctx), std::move(recipient), std::move(tx));
  }
  base::Task<base::Status> RecallMailHost(CallContext ctx, std::string host, std::string id) {
    return mail_->RecallMailHost(std::move(ctx), std::move(host), std::move(id));
  }

  // This node's peer ID bound to w's key on this network.
  Identity bindIdentity(const wallet::Wallet& w) const;
  const std::string& genesis() const { return genesis_; }

  Node* const node;
  ledger::Ledger* const ledger;
  Engine* const engine;
  const std::string LedgerPath;

 private:
  friend struct ServiceTestAccess;
  // Answers one request: (request context, caller's peer ID, request).
  using Router = std::function<base::Task<response>(base::Context, std::string, request)>;

  struct laneBudget {
    size_t slots = 0;
    std::atomic<size_t> active{0};
    std::map<std::string, size_t> byPeer;  // under mu_
    std::map<std::string, size_t> byAddr;  // remote IP; under mu_
    bool tryTake();
    void give();
  };

  Service(Node* node, const wallet::Wallet* wallet, ledger::Ledger* ledger, Engine* engine,
          std::string ledger_path, localfs::FileSystem& fs, const ledger::Config& cfg);

  std::vector<std::string> registeredProtocols() const;
  std::pair<int, laneBudget*> budgetFor(const std::string& protocol);
  void initPriorityLanes();

  static base::Task<void> serve(std::weak_ptr<Service> weak, std::shared_ptr<libp2p::Stream> s);
  static base::Task<void> serveParcel(std::weak_ptr<Service> weak,
                                      std::shared_ptr<libp2p::Stream> s);
  base::Task<void> handle(std::shared_ptr<libp2p::Stream> s);
  base::Task<void> handleParcel(std::shared_ptr<libp2p::Stream> s);
  base::Task<base::Status> decodeRequest(std::string body, request& out);
  base::Task<base::Result<std::string>> encodeResponse(response r);
  base::Task<response> answer(base::Context ctx, std::string peer, request r);
  base::Task<response> route(base::Context ctx, std::string peer, request r);
  base::Task<response> dispatch(base::Context ctx, request r);
  base::Task<response> claimWelcome(std::string peer, request r);
  base::Task<response> blocks(request r);
  base::Task<response> storageRecord(base::Context ctx, request r);
  base::Task<response> holderCheck(base::Context ctx, const rewards::Lease& lease);
  base::Task<base::Status> applyPulled(ledger::Block b);
  base::Task<SyncResult> pullFrom(CallContext ctx, std::string peer, size_t limit,
                                  std::chrono::seconds timeout);
  // A "blocks" or "block-page" request from the local tip.
  request blocksRequest(std::string method) const;

  // Seconds of the committee clock.
  int64_t committeeNow() const;
  const wallet::Wallet* committeeSigner() { return agreement_->signer(); }

  bool admit();
  void release();

  const wallet::Wallet* wallet_;
  localfs::FileSystem* fs_;
  std::string genesis_;
  std::string protocol_;
  bool committee_ = false;
  Clock committeeClock_;

  // Bindings signed so far (a few keys), under their own lock: Ed25519 signs
  // deterministically, so a key's binding is signed once.
  mutable std::mutex identitiesMu_;
  mutable std::vector<Identity> identities_;
  coordinatorGate coordinatorMu_;  // taken before custody_ and syncMu_
  CustodyGate custody_;
  AsyncMutex syncMu_;
  AsyncMutex pullMu_;         // one catch-up at a time; taken before syncMu_
  penaltyTracker penalties_;  // after syncMu_ and the ledger's lock

  std::mutex mu_;
  bool closed_ = false;
  size_t handlers_ = 0;              // streams in progress, all protocols
  std::array<laneBudget, 3> lanes_;  // 0 is the main lane

  Router router_;  // under mu_
  // Upload admission's queue and shared look-ups; set once by
  // EnableAutomaticUploads. Both under mu_.
  struct admissionState;
  std::shared_ptr<admissionState> admission_;
  std::string storageAuthority_;
  std::shared_ptr<admissionState> admissionQueue();
  std::string storageAuthority();
  base::Task<void> decideGroup(std::shared_ptr<admissionState> q, std::string uploader,
                               std::string lease_id, std::shared_ptr<admissionGroup> group);
  static base::Task<base::Status> authorizeVia(std::weak_ptr<Service> weak, base::Context ctx,
                                               std::string uploader, std::string lease_id,
                                               std::string hash, uint32_t size);
  base::Task<base::Status> authorizeDevnet(base::Context ctx, std::string uploader,
                                           std::string lease_id, std::string hash, uint32_t size);
  base::Task<base::Status> purgeCheck(base::Context ctx, PurgeRequest req,
                                      std::shared_ptr<bool> confirmed);
  base::Task<response> purgeStorage(base::Context ctx, std::string peer, request r);
  // The solo journal; its lock comes after the proposer gate, before the ledger's.
  soloJournal solo_;
  soloSigners soloIdentity();

  // Rotation and lease synchronisation: the standby list, and one
  // synchronisation at a time whose flag guards the cursors by member peer
  // ID (and the rotating networks' committee-wide key).
  standbyList standby_;
  std::atomic<bool> leaseSyncing_{false};
  std::map<std::string, std::string> leaseCursor_;
  // Ends once Close has begun and no handler runs.
  base::CancelSource idle_;
  // Run in tasks_, which therefore ends first.
  std::unique_ptr<Agreement> agreement_;
  std::unique_ptr<Mail> mail_;
  std::unique_ptr<CapacityRounds> capacity_;
  std::unique_ptr<OutageRecovery> recovery_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

}  // namespace ekv::chainnet
