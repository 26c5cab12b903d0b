/*
 * Casts one committee member's votes on the next block in two phases and checks the promises of
 * other members. NextBallot picks a ballot, Prepare signs a promise for it and reports what this
 * member accepted before, and Accept takes a quorum of promises and signs an attestation for a
 * block they permit. The vote record reaches the disk before a signature that depends on it is
 * made, so a restarted voter still knows what binds it. Where both locks are needed, the voter's
 * mu_ comes first and the ledger's second, in shared mode.
 */
#include "ledger/voter.hpp"

#include <algorithm>
#include <shared_mutex>

#include "ledger/committee.hpp"
#include "ledger/ledger.hpp"
#include "platform/crypto/crypto.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {

namespace {

constexpr size_t kMaxPromiseSeat = 1'024;

bool verifyPromise(const Config& cfg, std::string_view genesis_id, const Promise& p,
                   crypto::Ed25519Verified* verified) {
  // The seat follows from the public key, and the claimed Member must agree with it, so a member
  // cannot promise in another seat's name.
  const auto [seat, ok] = cfg.CommitteeIndex(p.PublicKey);
  if (!ok || seat != p.Member || !cfg.validBallot(p.Ballot)) return false;
  if (p.Height == 0 || !validHash(p.Parent)) return false;
  // Setting either accepted field demands a valid ballot no higher than the promised one together
  // with a valid hash.
  if (p.AcceptedBallot > 0 || !p.AcceptedHash.empty()) {
    if (!cfg.validBallot(p.AcceptedBallot) || p.AcceptedBallot > p.Ballot ||
        !validHash(p.AcceptedHash)) {
      return false;
    }
  }
  return p.Signature.size() == 64 &&
         crypto::Ed25519Verify(verified, p.PublicKey, promiseMessage(genesis_id, p), p.Signature);
}

base::Bytes keyBytes(const wallet::Wallet& w) {
  const auto k = w.PublicKey();
  return base::Bytes(k.begin(), k.end());
}

base::Bytes signWith(const wallet::Wallet& w, base::ByteView message) {
  const auto sig = w.Sign(message);
  return base::Bytes(sig.begin(), sig.end());
}

size_t starterSeat(const Config& cfg) {
  const auto& list = cfg.CommitteeAddresses;
  // The binary search needs CommitteeAddresses in ascending order and TestStarter among them; for
  // an absent address it would give the insertion place, not a seat.
  return static_cast<size_t>(std::lower_bound(list.begin(), list.end(), cfg.TestStarter) -
                             list.begin());
}

}  // namespace

// ------------------------------------------------------------ promises ---

base::Bytes promiseMessage(std::string_view genesis_id, const Promise& p) {
  Canonical c;
  // Signer and verifier both build these bytes here, so a changed label, field or order
  // invalidates promises already signed. The genesis ID ties a promise to one ledger.
  c.str("EKV/committee/v2/promise");
  c.str(genesis_id);
  c.u64(p.Member);
  c.u64(p.Height);
  c.str(p.Parent);
  c.u64(p.Ballot);
  c.u64(p.AcceptedBallot);
  c.str(p.AcceptedHash);
  return std::move(c).take();
}

bool VerifyPromise(const Config& cfg, const Promise& p, crypto::Ed25519Verified* verified) {
  return verifyPromise(cfg, GenesisID(cfg), p, verified);
}

base::Result<std::string> CheckPromises(const Config& cfg, uint64_t height, std::string_view parent,
                                        uint64_t ballot, const std::vector<Promise>& promises,
                                        crypto::Ed25519Verified* verified) {
  const int n = cfg.CommitteeSize();
  if (n == 0 || promises.size() < static_cast<size_t>(cfg.Quorum()) ||
      promises.size() > static_cast<size_t>(n)) {
    return base::Fail(ErrQuorumUnavailable);
  }
  const std::string gid = GenesisID(cfg);
  std::vector<bool> seen(kMaxPromiseSeat);
  uint64_t best = 0;
  std::string best_hash;
  for (const Promise& p : promises) {
    // The range test must come before seen[p.Member], which would otherwise read past the table. A
    // second promise from one seat is refused, since it would count twice towards the quorum.
    if (p.Height != height || p.Parent != parent || p.Ballot != ballot ||
        p.Member >= kMaxPromiseSeat || seen[p.Member] || !verifyPromise(cfg, gid, p, verified)) {
      return base::Fail(ErrInvalidPrepareQuorum);
    }
    seen[p.Member] = true;
    // The hash with the highest accepted ballot wins: accepted ballots 0, 5 and 9 oblige the
    // proposer to the hash of 9. Starting from ballot 0 and an empty hash lets promises without an
    // acceptance agree with each other.
    if (p.AcceptedBallot > best) {
      best = p.AcceptedBallot;
      best_hash = p.AcceptedHash;
    } else if (p.AcceptedBallot == best && p.AcceptedHash != best_hash) {
      return base::Fail(ErrConflictingPromises);
    }
  }
  // Empty when no promise reports an acceptance, which leaves the choice of block open.
  return best_hash;
}

base::Result<std::string> Ledger::checkCommitteePromisesLocked(
    uint64_t height, std::string_view parent, uint64_t ballot,
    const std::vector<Promise>& promises) const {
  std::string hash =
      EKV_TRY(CheckPromises(activeConfigLocked(), height, parent, ballot, promises, &verified_));
  // While starterOpen() holds, a quorum without the starter's seat is not enough.
  if (starterOpen()) {
    const size_t seat = starterSeat(cfg_);
    const bool found = std::any_of(promises.begin(), promises.end(),
                                   [&](const Promise& p) { return p.Member == seat; });
    if (!found) return base::Fail(ErrStarterPromise);
  }
  return hash;
}

base::Result<std::string> Ledger::CheckCommitteePromises(
    uint64_t height, std::string_view parent, uint64_t ballot,
    const std::vector<Promise>& promises) const {
  std::shared_lock lock(mu_);
  return checkCommitteePromisesLocked(height, parent, ballot, promises);
}

bool Ledger::StarterOpen() const {
  std::shared_lock lock(mu_);
  return starterOpen();
}

// -------------------------------------------------------- vote record ---

bool voteRecord::valid(const Config& cfg) const {
  // A member's ballots are stride * k + Member, so the remainder names the owner. With stride 8,
  // ballot 19 belongs to seat 3.
  if (Allocated != 0 && (!cfg.validBallot(Allocated) || Allocated % cfg.ballotStride() != Member)) {
    return false;
  }
  // Height 0 means no vote yet. Allocated may still be set, because NextBallot saves a run of
  // ballots before the first Prepare.
  if (Height == 0) {
    return Parent.empty() && Hash.empty() && Promised == 0 && Accepted == 0 && Proposal.Height == 0;
  }
  if (!validHash(Parent) || !cfg.validBallot(Promised)) return false;
  if (Accepted == 0) return Hash.empty() && Proposal.Height == 0;
  return cfg.validBallot(Accepted) && Accepted <= Promised && validHash(Hash) &&
         Proposal.Height == Height && Proposal.PreviousHash == Parent && Proposal.Hash() == Hash;
}

base::Result<voteRecord> decodeVoteRecord(std::string_view text) {
  auto rec = json::Decode<voteRecord>(text);
  if (!rec) return base::Fail(ErrPriorVote.With(rec.error().Message()));
  return std::move(*rec);
}

// -------------------------------------------------------------- voter ---

Voter::~Voter() = default;

voteRecord Voter::freshLocked() const {
  const Config active = l_.activeConfigLocked();
  voteRecord f;
  f.Genesis = l_.genesisID_;
  f.Member = active.CommitteeIndex(keyBytes(w_)).first;
  if (active.Rotating()) {
    f.Signer = w_.Address();
    f.Epoch = l_.state_->rotationHeight;
  }
  return f;
}

base::Result<voteRecord> Voter::restoreJournal(const voteRecord& stored,
                                               const voteRecord& fresh) const {
  const Config active = l_.activeConfigLocked();
  if (stored.Epoch != fresh.Epoch) {
    // Votes of an earlier membership may be dropped only once the new epoch
    // starts at or above every height they were cast for.
    if (active.Rotating() && fresh.Epoch >= stored.Epoch && fresh.Epoch >= stored.Height) {
      // A vote cast at height 40 is dropped for a later epoch starting at 40 or above, whereas an
      // epoch starting at 35 ends in the error below.
      return fresh;
    }
    return base::Fail(ErrPriorVote.With("vote record of another voting epoch"));
  }
  if (stored.Member != fresh.Member || !stored.valid(active)) {
    return base::Fail(ErrPriorVote.With("vote record breaks its rules"));
  }
  return stored;
}

bool Voter::recoveryLocked() const {
  const State& s = *l_.state_;
  // Holds while the outage decision names the next height on the current tip; meanwhile
  // requireActiveLocked refuses ordinary votes.
  return last_.Outage && !last_.Outage->Decision.empty() && last_.Outage->Height == s.Height + 1 &&
         last_.Outage->Parent == s.Tip;
}

// Gives a copy of the record, so callers can change it and last_ follows only after persist
// succeeds.
base::Result<voteRecord> Voter::requireActiveLocked() const {
  if (recoveryLocked()) return base::Fail(ErrRecoverySigned);
  const Config active = l_.activeConfigLocked();
  if (!active.Rotating()) return last_;
  const auto [seat, ok] = active.CommitteeIndex(keyBytes(w_));
  if (!ok) return base::Fail(ErrOutsideCommittee);
  voteRecord rec = last_;
  if (rec.Epoch != l_.state_->rotationHeight) {
    auto restored = restoreJournal(last_, freshLocked());
    if (!restored) return base::Fail(ErrVotingEpoch);
    rec = std::move(*restored);
  }
  if (rec.Member != seat || rec.Signer != w_.Address()) return base::Fail(ErrVotingIdentity);
  return rec;
}

base::Status Voter::persist(const voteRecord& next) {
  const std::string text = EKV_TRY(json::Encode(next));
  // Memory follows the disk: if the write fails, last_ keeps the old vote and the caller returns
  // before signing.
  EKV_CHECK(localfs::AtomicWrite(statePath_, base::AsBytes(text), fs_));
  last_ = next;
  return base::Ok();
}

// Reserves a run of ballots with one write and hands them out from memory. On a new record with
// stride 8, seat 3, a run of 16 and lowest 20, k is 2, the ballot is 8 * 3 + 3 = 27 and Allocated
// becomes 8 * 18 + 3 = 147. The next call with the same lowest gives 35 without a write.
base::Result<uint64_t> Voter::NextBallot(uint64_t lowest) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrVoterClosed);
  std::shared_lock ledger_lock(l_.mu_);
  voteRecord rec = EKV_TRY(requireActiveLocked());
  const uint64_t stride = l_.cfg_.ballotStride();
  // The run stands while the record still names its end: another epoch's
  // fresh record does not.
  const bool in_run = run_end_ != 0 && rec.Allocated == run_end_;
  // Without a run in hand, counting goes on from Allocated, which skips reserved ballots that may
  // have been handed out before a restart.
  const uint64_t m = std::max({lowest, in_run ? handed_ : rec.Allocated, rec.Promised});
  const uint64_t k = m / stride;
  if (k >= UINT64_MAX / stride) return base::Fail(ErrBallotOverflow);
  const uint64_t ballot = stride * (k + 1) + rec.Member;
  if (!in_run || ballot > rec.Allocated) {
    const uint64_t last = k < UINT64_MAX / stride - kBallotRun ? k + kBallotRun : k + 1;
    rec.Allocated = stride * last + rec.Member;
    EKV_CHECK(persist(rec));
    run_end_ = rec.Allocated;
  }
  handed_ = ballot;
  return ballot;
}

base::Result<Voter::Prepared> Voter::Prepare(uint64_t height, const std::string& parent,
                                             uint64_t ballot) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrVoterClosed);
  std::shared_lock ledger_lock(l_.mu_);
  voteRecord rec = EKV_TRY(requireActiveLocked());
  const State& s = *l_.state_;
  if (!l_.activeConfigLocked().validBallot(ballot) || height == 0 || height < rec.Height ||
      height != s.Height + 1 || parent != s.Tip) {
    return base::Fail(ErrPrepareNotExtending);
  }
  // A higher height is a new agreement, so promise and acceptance start over, while Allocated
  // stays and ballots keep rising.
  if (rec.Height < height) {
    rec.Height = height;
    rec.Parent = parent;
    rec.Promised = 0;
    rec.Accepted = 0;
    rec.Hash.clear();
    rec.Proposal = Block{};
  }
  // A ballot equal to the promised one passes: asking again repeats the promise without another
  // write.
  if (rec.Parent != parent || ballot < rec.Promised) return base::Fail(ErrPreparePreempted);
  if (ballot > rec.Promised) {
    rec.Promised = ballot;
    EKV_CHECK(persist(rec));
  }
  Prepared out;
  Promise& p = out.Promise;
  p.Member = rec.Member;
  p.PublicKey = keyBytes(w_);
  p.Height = height;
  p.Parent = parent;
  p.Ballot = ballot;
  // A later proposer learns from these what it must carry on; the block itself goes along because
  // its hash would not be enough to propose it again.
  p.AcceptedBallot = rec.Accepted;
  p.AcceptedHash = rec.Hash;
  p.Signature = signWith(w_, promiseMessage(rec.Genesis, p));
  if (rec.Accepted > 0) out.Accepted = cloneBlock(rec.Proposal);
  return out;
}

base::Result<Attestation> Voter::acceptLocked(voteRecord rec, int64_t now, uint64_t ballot,
                                              const std::string& obliged, const Block& b) {
  const std::string h = b.Hash();
  if (!obliged.empty() && obliged != h) return base::Fail(ErrPreviousProposal);
  // A proposal the promises oblige was judged fresh when first accepted.
  if (obliged.empty()) EKV_CHECK(l_.checkLaunchFreshness(b, now));
  EKV_CHECK(l_.validateProposalLocked(b, now));
  // Promises and acceptances bind within one height only: the next height is
  // a new agreement.
  if (b.Height < rec.Height ||
      (b.Height == rec.Height && (b.PreviousHash != rec.Parent || ballot < rec.Promised ||
                                  (ballot == rec.Accepted && h != rec.Hash)))) {
    return base::Fail(ErrVotePreempted);
  }
  // The same block at the same ballot is signed again without a write, so a lost reply can be
  // asked for once more.
  if (!(rec.Height == b.Height && rec.Accepted == ballot)) {
    rec.Height = b.Height;
    rec.Parent = b.PreviousHash;
    // Accepting also raises the promise, which keeps Accepted at or below Promised as
    // voteRecord::valid demands on the next start.
    rec.Promised = ballot;
    rec.Accepted = ballot;
    rec.Hash = h;
    rec.Proposal = cloneBlock(b);
    EKV_CHECK(persist(rec));
  }
  Attestation a;
  a.Ballot = ballot;
  a.Member = rec.Member;
  a.PublicKey = keyBytes(w_);
  a.Signature = signWith(w_, committeeMessage(rec.Genesis, ballot, b));
  return a;
}

base::Result<Attestation> Voter::Accept(const Block& b, int64_t now, uint64_t ballot,
                                        const std::vector<ledger::Promise>& promises) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrVoterClosed);
  std::shared_lock ledger_lock(l_.mu_);
  voteRecord rec = EKV_TRY(requireActiveLocked());
  const Config active = l_.activeConfigLocked();
  if (active.Rotating() && !l_.checkApprovals(active, b, &l_.verified_)) {
    return base::Fail(ErrAcceptApprovals);
  }
  const std::string obliged =
      EKV_TRY(l_.checkCommitteePromisesLocked(b.Height, b.PreviousHash, ballot, promises));
  return acceptLocked(std::move(rec), now, ballot, obliged, b);
}

base::Result<Block> Voter::AttestStarter(const Block& in, int64_t now) {
  if (l_.cfg_.TestStarter.empty() || l_.cfg_.TestStarter != w_.Address()) {
    return base::Fail(ErrNotStarter);
  }
  const uint64_t ballot = EKV_TRY(NextBallot(Promised()));
  Prepared prepared = EKV_TRY(Prepare(in.Height, in.PreviousHash, ballot));
  // A block accepted earlier at this height takes the place of the input, so the caller may get
  // back another block than it passed in.
  Block b = prepared.Accepted ? std::move(*prepared.Accepted) : cloneBlock(in);
  // NextBallot and Prepare lock mu_ themselves, so it is taken only now. Close or a ledger change
  // may have come in between, hence the repeated checks.
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrVoterClosed);
  std::shared_lock ledger_lock(l_.mu_);
  if (!l_.starterOpen() || !l_.starterBlock(b)) return base::Fail(ErrFullCommittee);
  voteRecord rec = EKV_TRY(requireActiveLocked());
  Attestation a =
      EKV_TRY(acceptLocked(std::move(rec), now, ballot, prepared.Promise.AcceptedHash, b));
  b.Certificate = {std::move(a)};
  return b;
}

std::pair<Block, bool> Voter::Pending(uint64_t height) const {
  std::lock_guard lock(mu_);
  if (height > 0 && height == last_.Height && last_.Accepted > 0) {
    return {cloneBlock(last_.Proposal), true};
  }
  return {Block{}, false};
}

bool Voter::PendingRotation() const {
  std::lock_guard lock(mu_);
  std::shared_lock ledger_lock(l_.mu_);
  if (recoveryLocked()) return true;
  const State& s = *l_.state_;
  // An accepted rotation counts only while it would extend the current tip.
  return last_.Accepted > 0 && last_.Proposal.Rotation && last_.Proposal.Height == s.Height + 1 &&
         last_.Proposal.PreviousHash == s.Tip;
}

uint64_t Voter::Promised() const {
  std::lock_guard lock(mu_);
  return last_.Promised;
}

base::Status Voter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  // Set before the file is closed, so voting stops even if that fails; a second Close does nothing
  // and succeeds.
  closed_ = true;
  return file_.Close();
}

base::Result<std::unique_ptr<Voter>> OpenVoter(const localfs::Path& folder, const Ledger* l,
                                               const wallet::Wallet* w, localfs::FileSystem& fs) {
  if (l == nullptr || w == nullptr || folder.empty()) return base::Fail(ErrVoterInputs);
  return Voter::open(folder, *l, *w, fs);
}

base::Result<std::unique_ptr<Voter>> Voter::open(const localfs::Path& folder, const Ledger& ledger,
                                                 const wallet::Wallet& wallet,
                                                 localfs::FileSystem& fs) {
  const Ledger* l = &ledger;
  const wallet::Wallet* w = &wallet;
  std::shared_lock ledger_lock(l->mu_);
  const Config active = l->activeConfigLocked();
  // A rotating committee may take in this key later, so an outsider can open a voter there;
  // requireActiveLocked turns it away until it has a seat.
  if (!active.Rotating() && !active.CommitteeIndex(keyBytes(*w)).second) {
    return base::Fail(ErrNotGenesisMember);
  }
  EKV_CHECK(localfs::PrivateDir(folder, fs));
  auto v = std::unique_ptr<Voter>(new Voter(*l, *w, fs));
  // The lock comes before the vote file is read, so that two voters on one folder do not start
  // from the same record.
  v->file_ = EKV_TRY(localfs::File::OpenLockFile(folder / kVoterLockFile));
  EKV_CHECK(localfs::LockFile(v->file_));
  v->statePath_ = folder / kVoteFile;
  const voteRecord fresh = v->freshLocked();
  auto text = localfs::Read(v->statePath_, kVoteFileLimit, fs);
  if (!text) {
    // Just a missing file counts as a first start. Treating another read error the same way would
    // forget votes already signed.
    if (!text.error().IsNotExist()) return base::Fail(ErrPriorVote.With(text.error().Message()));
    v->last_ = fresh;
    return v;
  }
  voteRecord stored = EKV_TRY(decodeVoteRecord(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size())));
  if (stored.Genesis != fresh.Genesis || stored.Signer != fresh.Signer) {
    return base::Fail(ErrPriorVote.With("vote record of another genesis or signer"));
  }
  if (!v->checkOutageJournal(stored, active)) {
    return base::Fail(ErrPriorVote.With("outage journal fails its checks"));
  }
  // May be the fresh record after a change of membership. It is not written here; the next persist
  // stores it.
  v->last_ = EKV_TRY(v->restoreJournal(stored, fresh));
  return v;
}

}  // namespace ekv::ledger
