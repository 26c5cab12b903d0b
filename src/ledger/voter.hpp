// A committee member's durable acceptor: ballots, promises and commit votes
// for one seat wallet and one ledger. Every answer is backed by the vote
// record on disk before it is signed, so a member never breaks a promise or
// commits two blocks at one ballot, across crashes and restarts too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/block.hpp"
#include "ledger/genesis.hpp"
#include "ledger/records.hpp"
#include "localfs/fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/ed25519_verified.hpp"
#include "platform/json/json.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::ledger {

class Ledger;

inline constexpr std::string_view kVoterLockFile = "committee-voter.lock";
inline constexpr std::string_view kVoteFile = "committee-vote.json";
inline constexpr int64_t kVoteFileLimit = 4'294'656;

inline const base::Sentinel ErrVoterInputs{"missing voter inputs"};
inline const base::Sentinel ErrNotGenesisMember{"wallet is not a genesis committee member"};
inline const base::Sentinel ErrPriorVote{"cannot establish durable prior vote"};
inline const base::Sentinel ErrVoterClosed{"voter closed"};
inline const base::Sentinel ErrBallotOverflow{"ballot overflow"};
inline const base::Sentinel ErrPrepareNotExtending{"prepare does not extend current ledger"};
inline const base::Sentinel ErrPreparePreempted{"prepare preempted"};
inline const base::Sentinel ErrAcceptApprovals{
    "approval quorum required before accepting proposal"};
inline const base::Sentinel ErrPreviousProposal{"prepare quorum requires a previous proposal"};
inline const base::Sentinel ErrVotePreempted{"vote preempted or equivocating proposer"};
inline const base::Sentinel ErrRecoverySigned{"recovery decision already signed at this parent"};
inline const base::Sentinel ErrOutsideCommittee{"wallet outside current voting committee"};
inline const base::Sentinel ErrVotingEpoch{"cannot reconcile prior voting epoch"};
inline const base::Sentinel ErrVotingIdentity{"wrong voting identity"};
inline const base::Sentinel ErrQuorumUnavailable{"prepare quorum unavailable"};
inline const base::Sentinel ErrInvalidPrepareQuorum{"invalid prepare quorum"};
inline const base::Sentinel ErrConflictingPromises{"conflicting promises at same ballot"};
inline const base::Sentinel ErrStarterPromise{
    "startup handover requires a promise from the first signer"};
inline const base::Sentinel ErrNotStarter{"not the designated first test signer"};
inline const base::Sentinel ErrFullCommittee{"a full committee is required for this block"};

// A member's signed answer to a prepare.
struct Promise {
  uint16_t Member = 0;
  base::Bytes PublicKey;
  uint64_t Height = 0;
  std::string Parent;
  uint64_t Ballot = 0;
  uint64_t AcceptedBallot = 0;
  std::string AcceptedHash;
  base::Bytes Signature;
  friend bool operator==(const Promise&, const Promise&) = default;
  template <class V>
  void Fields(V& v) {
    v("member", Member);
    v("public_key", PublicKey);
    v("height", Height);
    v("parent", Parent);
    v("ballot", Ballot);
    v("accepted_ballot", AcceptedBallot);
    v("accepted_hash", AcceptedHash, json::kOmitEmpty);
    v("signature", Signature);
  }
};

base::Bytes promiseMessage(std::string_view genesis_id, const Promise& p);
// verified, when given, spares signatures it has already verified.
bool VerifyPromise(const Config& cfg, const Promise& p,
                   crypto::Ed25519Verified* verified = nullptr);
// The accepted hash the promises oblige the proposer to propose again;
// empty when none of them accepted anything at this height.
base::Result<std::string> CheckPromises(const Config& cfg, uint64_t height, std::string_view parent,
                                        uint64_t ballot, const std::vector<Promise>& promises,
                                        crypto::Ed25519Verified* verified = nullptr);

// A survivor's outage journal, kept inside the vote record.
struct recoveryJournal {
  std::string Parent;
  uint64_t Height = 0;
  RecoveryProof Observation;
  base::Bytes Decision;
  friend bool operator==(const recoveryJournal&, const recoveryJournal&) = default;
  template <class V>
  void Fields(V& v) {
    v("parent", Parent);
    v("height", Height);
    v("observation", Observation);
    v("decision", Decision, json::kOmitEmpty);
  }
};

// The voter's whole durable state, the content of the vote file.
struct voteRecord {
  std::optional<recoveryJournal> Outage;
  std::string Signer;
  uint64_t Epoch = 0;
  uint64_t Allocated = 0;
  uint64_t Promised = 0;
  uint64_t Accepted = 0;
  std::string Parent;
  std::string Genesis;
  uint16_t Member = 0;
  uint64_t Height = 0;
  std::string Hash;
  Block Proposal;
  friend bool operator==(const voteRecord&, const voteRecord&) = default;
  template <class V>
  void Fields(V& v) {
    v("outage", Outage, json::kOmitEmpty);
    v("signer", Signer, json::kOmitEmpty);
    v("epoch", Epoch, json::kOmitEmpty);
    v("allocated", Allocated);
    v("promised", Promised);
    v("accepted", Accepted);
    v("parent", Parent, json::kOmitEmpty);
    v("genesis", Genesis);
    v("member", Member);
    v("height", Height);
    v("hash", Hash);
    v("proposal", Proposal);
  }
  // The record rules against the profile that gives stride and seats.
  bool valid(const Config& cfg) const;
};

// The record a vote file holds; any read or decode failure is ErrPriorVote.
base::Result<voteRecord> decodeVoteRecord(std::string_view text);

class Voter {
 public:
  struct Prepared {
    ledger::Promise Promise;
    std::optional<Block> Accepted;  // what this member accepted at the height
  };

  Voter(const Voter&) = delete;
  Voter& operator=(const Voter&) = delete;
  ~Voter();

  base::Result<uint64_t> NextBallot(uint64_t lowest);
  base::Result<Prepared> Prepare(uint64_t height, const std::string& parent, uint64_t ballot);
  base::Result<Attestation> Accept(const Block& b, int64_t now, uint64_t ballot,
                                   const std::vector<ledger::Promise>& promises);
  // The starter's own certification of a starter block while the test
  // start is open.
  base::Result<Block> AttestStarter(const Block& b, int64_t now);
  // Survivor recovery (recovery.cpp): whether the outage on parent has
  // lasted long enough to recover, and this survivor's signed proof.
  base::Result<bool> ObserveOutage(const std::string& parent, bool outage, int64_t now);
  base::Result<RecoveryProof> SignRecovery(const std::string& parent, const Recovery& r,
                                           int64_t now);
  std::pair<Block, bool> Pending(uint64_t height) const;
  bool PendingRotation() const;
  uint64_t Promised() const;
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Voter>> OpenVoter(const localfs::Path& folder,
                                                        const Ledger* l, const wallet::Wallet* w,
                                                        localfs::FileSystem& fs);
  static base::Result<std::unique_ptr<Voter>> open(const localfs::Path& folder, const Ledger& l,
                                                   const wallet::Wallet& w,
                                                   localfs::FileSystem& fs);
  Voter(const Ledger& l, const wallet::Wallet& w, localfs::FileSystem& fs)
      : l_(l), w_(w), fs_(fs) {}

  voteRecord freshLocked() const;
  base::Result<voteRecord> restoreJournal(const voteRecord& stored, const voteRecord& fresh) const;
  base::Result<voteRecord> requireActiveLocked() const;
  bool recoveryLocked() const;
  bool checkOutageJournal(const voteRecord& rec, const Config& active) const;
  bool acceptedFrom(const voteRecord& rec, uint64_t height) const;
  base::Status persist(const voteRecord& next);
  base::Result<Attestation> acceptLocked(voteRecord rec, int64_t now, uint64_t ballot,
                                         const std::string& obliged, const Block& b);

  mutable std::mutex mu_;
  localfs::File file_;
  bool closed_ = false;
  voteRecord last_;
  // Ballots are reserved on disk a run at a time, so that a proposal's draw
  // costs no flush of its own; after a restart the next draw starts above the
  // whole run, so none is handed out twice.
  static constexpr uint64_t kBallotRun = 64;
  uint64_t run_end_ = 0;
  uint64_t handed_ = 0;
  localfs::Path statePath_;
  const Ledger& l_;
  const wallet::Wallet& w_;
  localfs::FileSystem& fs_;
};

// Opens the voter folder (created private if missing) and holds its lock
// file until Close; fs carries the record writes and reads.
base::Result<std::unique_ptr<Voter>> OpenVoter(const localfs::Path& folder, const Ledger* l,
                                               const wallet::Wallet* w,
                                               localfs::FileSystem& fs = localfs::Os());

}  // namespace ekv::ledger
