// The two records of the ledger protocol and the records they carry. Every
// member is left out when zero or empty, except "method", so an empty answer
// is {}. Records of the rewards engine that it does not define yet travel as
// checked raw JSON.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/wire/identity.hpp"
#include "ledger/block.hpp"
#include "ledger/genesis.hpp"
#include "ledger/records.hpp"
#include "ledger/transaction.hpp"
#include "ledger/voter.hpp"
#include "parcel/contact.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "rewards/custody.hpp"
#include "rewards/engine.hpp"
#include "rewards/lease.hpp"

namespace ekv::chainnet {

using json::kOmitEmpty;

// Does not hold the challenge it answers: payload and valid take it as an argument, so a verifier
// must pass the same bytes the signer used. All five keys are written even when empty, and since
// the signed payload contains this record, renaming or reordering a key changes what the signature
// covers.
struct vaultSample {
  std::string Peer;
  base::Bytes Host;
  uint64_t Bytes = 0;
  base::Bytes Digest;
  base::Bytes Signature;
  template <class V>
  void Fields(V& v) {
    v("peer", Peer);
    v("host", Host);
    v("bytes", Bytes);
    v("digest", Digest);
    v("signature", Signature);
  }
  friend bool operator==(const vaultSample&, const vaultSample&) = default;

  // The tag, the challenge and the sample with a null signature.
  base::Bytes payload(base::ByteView challenge) const;
  bool valid(base::ByteView challenge) const;
};

// Pairs one nonce and coordinator with the samples gathered under them. The challenge leaves the
// samples out, so it stays the same while Samples grows; the commitment covers them, so adding or
// changing a sample calls for a new one.
struct sampleSet {
  base::Bytes Nonce;
  base::Bytes Coordinator;
  std::vector<vaultSample> Samples;
  template <class V>
  void Fields(V& v) {
    v("nonce", Nonce);
    v("coordinator", Coordinator);
    v("samples", Samples, kOmitEmpty);
  }
  friend bool operator==(const sampleSet&, const sampleSet&) = default;

  // What one node must answer; the samples do not enter it.
  std::array<uint8_t, 32> challenge(std::string_view genesis, std::string_view parent,
                                    std::string_view peer, uint64_t slot) const;
  // Over the whole set, signatures included.
  std::string commitment() const;
  // The set names neither its parent nor its slot, so it can be judged only against the round the
  // caller passes in.
  bool valid(std::string_view parent, uint64_t slot, const ledger::Config& cfg) const;
};

// The signed payload drops Set, HostSig and SeatSig but keeps SetHash, so a report can travel
// without its full sample set and both signatures still verify. The other fields are all under the
// signatures and have to be filled in before signing.
struct capacityReport {
  std::optional<sampleSet> Set;
  std::string SetHash;
  bool Solo = false;
  uint64_t AnchorHeight = 0;
  uint64_t WalletHeight = 0;
  uint64_t OtherHeight = 0;
  std::string Genesis;
  std::string Parent;
  uint64_t Slot = 0;
  std::string Peer;
  uint64_t Bytes = 0;
  base::Bytes Host;
  base::Bytes Seat;
  std::vector<std::string> Ready;
  std::vector<ledger::HostWeight> External;
  base::Bytes HostSig;
  base::Bytes SeatSig;
  template <class V>
  void Fields(V& v) {
    // Optional parts vanish when empty: a report with Solo false and AnchorHeight 0 has neither
    // key, so a reader cannot tell a zero height from one that was not given. Slot and Bytes, by
    // contrast, are written even at zero.
    v("sample_set", Set, kOmitEmpty);
    v("set_hash", SetHash, kOmitEmpty);
    v("solo", Solo, kOmitEmpty);
    v("anchor_height", AnchorHeight, kOmitEmpty);
    v("wallet_height", WalletHeight, kOmitEmpty);
    v("other_height", OtherHeight, kOmitEmpty);
    v("genesis", Genesis);
    v("parent", Parent);
    v("slot", Slot);
    v("peer", Peer);
    v("bytes", Bytes);
    v("host", Host);
    v("seat", Seat);
    v("ready", Ready, kOmitEmpty);
    v("external", External, kOmitEmpty);
    v("host_sig", HostSig, kOmitEmpty);
    v("seat_sig", SeatSig, kOmitEmpty);
  }
  friend bool operator==(const capacityReport&, const capacityReport&) = default;

  // What both signatures cover: the tag and the report without its set and
  // signatures.
  base::Bytes payload() const;
  // Form, binding to the round and both signatures; not whether the seat or
  // host is new to the round.
  bool valid(uint64_t slot, std::string_view parent, const ledger::Config& cfg) const;
};

// The block is not optional and its key is always written, while the reports, the storage flag and
// the claim disappear when empty or false.
struct committeeProposal {
  std::vector<capacityReport> Capacity;
  bool Storage = false;
  ledger::Block Block;
  std::optional<Identity> Claim;
  template <class V>
  void Fields(V& v) {
    v("capacity", Capacity, kOmitEmpty);
    v("storage", Storage, kOmitEmpty);
    v("block", Block);
    v("claim", Claim, kOmitEmpty);
  }
  friend bool operator==(const committeeProposal&, const committeeProposal&) = default;
};

// Declared ahead because admissionBatch::check returns it before it is defined. A declaration may
// use an incomplete return type, but code that calls or defines check needs the full definition
// below.
struct response;

// Asks about a single piece. The lease key is lease_id here but lease in admissionBatch, so the
// two records are not interchangeable on the wire.
struct UploadAdmission {
  std::string Owner;
  std::string LeaseID;
  std::string Hash;
  // Has the same 32-bit width as the size argument of UploadAuthorizer, so the value passes to it
  // without narrowing.
  uint32_t Size = 0;
  template <class V>
  void Fields(V& v) {
    v("owner", Owner);
    v("lease_id", LeaseID);
    v("hash", Hash);
    v("size", Size);
  }
  friend bool operator==(const UploadAdmission&, const UploadAdmission&) = default;
};

struct admissionItem {
  std::string Hash;
  uint32_t Size = 0;
  template <class V>
  void Fields(V& v) {
    v("hash", Hash);
    v("size", Size);
  }
  friend bool operator==(const admissionItem&, const admissionItem&) = default;
};

// The asking host is not a field: receipt and check take it as an argument, so the caller has to
// supply the host it is answering. Owner and lease stand once here instead of in each item.
struct admissionBatch {
  std::string Owner;
  std::string Lease;
  std::vector<admissionItem> Items;
  template <class V>
  void Fields(V& v) {
    v("owner", Owner);
    v("lease", Lease);
    v("items", Items);
  }
  friend bool operator==(const admissionBatch&, const admissionBatch&) = default;

  // What every validator computes alike for the host that asks.
  std::string receipt(std::string_view host) const;
  // The answer to the host: the receipt once every item passes authorize.
  response check(std::string_view host,
                 const std::function<base::Status(const admissionItem&)>& authorize) const;
};

// Names many pieces under one lease and owner. Node::PurgeAuthorized takes a single hash, so
// purging three hashes through it takes three calls.
struct PurgeRequest {
  std::string LeaseID;
  std::string Owner;
  std::vector<std::string> Hashes;
  template <class V>
  void Fields(V& v) {
    v("lease_id", LeaseID);
    v("owner", Owner);
    v("hashes", Hashes);
  }
  friend bool operator==(const PurgeRequest&, const PurgeRequest&) = default;
};

struct parcelRecallRequest {
  std::string ID;
  base::Bytes Signature;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("signature", Signature);
  }
  friend bool operator==(const parcelRecallRequest&, const parcelRecallRequest&) = default;
};

// One record serves the different methods: Method says which is meant, and a sender leaves the
// members it does not need empty. Method "m" with Height 7 is written as
// {"method":"m","height":7}, and an empty request as {"method":""}. A handler must test each
// optional before reading it.
struct request {
  std::optional<ledger::Recovery> Recovery;
  base::Bytes SampleNonce;
  std::optional<sampleSet> SampleSet;
  std::optional<ledger::Penalty> Penalty;
  std::optional<rewards::UploadReservation> UploadReservation;
  uint64_t CapacitySlot = 0;
  std::string MailAddress;
  std::string MailID;
  std::optional<parcel::Contact> MailContact;
  std::string AfterLease;
  std::optional<rewards::LeaseRevocation> LeaseRevocation;
  uint64_t Ballot = 0;
  std::vector<ledger::Promise> Promises;
  std::optional<committeeProposal> Proposal;
  std::optional<Identity> Organizer;
  std::optional<ledger::Block> Certified;
  // The only signed number among the request's own members, so a negative value can arrive and
  // needs a range check before it is used as an offset.
  int64_t StorageOffset = 0;
  std::optional<PurgeRequest> Purge;
  std::optional<parcelRecallRequest> ParcelRecall;
  std::string RepairLeaseID;
  std::optional<Identity> RepairIdentity;
  std::optional<UploadAdmission> Upload;
  std::optional<admissionBatch> AdmissionBatch;
  std::optional<Identity> WelcomeIdentity;
  std::string Method;
  // Zero is left out on the wire, so height 0 and no height look the same to the receiver;
  // CapacitySlot and Ballot behave alike.
  uint64_t Height = 0;
  std::string ParentHash;
  std::optional<ledger::Transaction> Transaction;
  std::optional<rewards::Lease> Lease;

  template <class V>
  void Fields(V& v) {
    // The calls follow member order, which also sets the key order of the encoded text. A new
    // member needs its own line here, or it is silently neither sent nor read.
    v("recovery", Recovery, kOmitEmpty);
    v("sample_nonce", SampleNonce, kOmitEmpty);
    v("sample_set", SampleSet, kOmitEmpty);
    v("penalty", Penalty, kOmitEmpty);
    v("upload_reservation", UploadReservation, kOmitEmpty);
    v("capacity_slot", CapacitySlot, kOmitEmpty);
    v("mail_address", MailAddress, kOmitEmpty);
    v("mail_id", MailID, kOmitEmpty);
    v("mail_contact", MailContact, kOmitEmpty);
    v("after_lease", AfterLease, kOmitEmpty);
    v("lease_revocation", LeaseRevocation, kOmitEmpty);
    v("ballot", Ballot, kOmitEmpty);
    v("promises", Promises, kOmitEmpty);
    v("proposal", Proposal, kOmitEmpty);
    v("organizer", Organizer, kOmitEmpty);
    v("certified", Certified, kOmitEmpty);
    v("storage_offset", StorageOffset, kOmitEmpty);
    v("purge", Purge, kOmitEmpty);
    v("parcel_recall", ParcelRecall, kOmitEmpty);
    v("repair_lease_id", RepairLeaseID, kOmitEmpty);
    v("repair_identity", RepairIdentity, kOmitEmpty);
    v("upload", Upload, kOmitEmpty);
    v("admission_batch", AdmissionBatch, kOmitEmpty);
    v("welcome_identity", WelcomeIdentity, kOmitEmpty);
    v("method", Method);
    v("height", Height, kOmitEmpty);
    v("parent_hash", ParentHash, kOmitEmpty);
    v("transaction", Transaction, kOmitEmpty);
    v("lease", Lease, kOmitEmpty);
  }
};

struct response {
  std::optional<ledger::RecoveryProof> RecoveryProof;
  std::optional<vaultSample> Sample;
  std::optional<ledger::Candidate> Candidate;
  std::optional<ledger::Attestation> Approval;
  json::Raw SpreadOffers;
  std::vector<capacityReport> SoloPage;
  std::optional<capacityReport> Capacity;
  json::Raw LeaseHeads;
  json::Raw LeaseEvidence;
  std::optional<ledger::Promise> Promise;
  uint64_t Promised = 0;
  std::optional<ledger::Attestation> Vote;
  std::optional<ledger::Block> Prior;
  bool MoreLocations = false;
  std::vector<std::string> Unattributed;
  base::Bytes RecallAck;
  std::vector<rewards::Assignment> RepairLocations;
  std::optional<parcel::Contact> Contact;
  uint64_t FreeSlots = 0;
  // An empty text is left out, so a refusal needs a non-empty one; otherwise it arrives like an
  // answer without an error.
  std::string Error;
  // The type is qualified because the member has the same name: a plain Identity would change its
  // meaning inside the class, which C++ does not allow.
  std::optional<chainnet::Identity> Identity;
  std::vector<ledger::Block> Blocks;
  std::string Accepted;

  template <class V>
  void Fields(V& v) {
    v("recovery_proof", RecoveryProof, kOmitEmpty);
    v("sample", Sample, kOmitEmpty);
    v("candidate", Candidate, kOmitEmpty);
    v("approval", Approval, kOmitEmpty);
    v("spread_offers", SpreadOffers, kOmitEmpty);
    v("solo_page", SoloPage, kOmitEmpty);
    v("capacity", Capacity, kOmitEmpty);
    v("lease_heads", LeaseHeads, kOmitEmpty);
    v("lease_evidence", LeaseEvidence, kOmitEmpty);
    v("promise", Promise, kOmitEmpty);
    v("promised", Promised, kOmitEmpty);
    v("vote", Vote, kOmitEmpty);
    v("prior", Prior, kOmitEmpty);
    v("more_locations", MoreLocations, kOmitEmpty);
    v("unattributed", Unattributed, kOmitEmpty);
    v("recall_ack", RecallAck, kOmitEmpty);
    v("repair_locations", RepairLocations, kOmitEmpty);
    v("contact", Contact, kOmitEmpty);
    v("free_slots", FreeSlots, kOmitEmpty);
    v("error", Error, kOmitEmpty);
    v("identity", Identity, kOmitEmpty);
    v("blocks", Blocks, kOmitEmpty);
    v("accepted", Accepted, kOmitEmpty);
  }
};

// Replaces the whole message when an error has a non-zero code of the generic or system category.
// A failed open with ENOENT on a named path therefore reaches the peer as this text, while an
// error without a code keeps its own message.
inline constexpr std::string_view kStorageFailureText =
    "node_storage_failure: the operator must check local persistence";

// What a peer sees of a local failure: failures of file operations on named
// paths become one fixed text, so no local path leaves the node.
std::string remoteError(const base::Error& e);

// A refusal answer carrying e's remote text.
response errorResponse(const base::Error& e);
// A refusal answer with a text of the protocol's own.
response refusal(std::string_view text);

}  // namespace ekv::chainnet
