// The file catalog: this wallet's private list of the files it stores on the
// network, kept in memory under mu and sealed whole into "catalog.enc" after
// every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service/service.hpp"
#include "ledger/genesis.hpp"
#include "ledger/transaction.hpp"
#include "p2p/node.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"
#include "rewards/lease.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::app {

inline constexpr int64_t kCatalogVersion = 2;
inline constexpr size_t kMaxCatalogFiles = 500;
inline constexpr int64_t kCatalogReadLimit = 67'108'864;
inline constexpr size_t kMaxCatalogJSON = 67'108'736;
inline constexpr int64_t kMaxUnattributed = 67'108'864;
inline constexpr size_t kMaxPlacementCopies = 4;
inline constexpr std::chrono::seconds kReviseTimeout{30};
inline constexpr std::string_view kRevisionPendingPrefix = "Repaired lease update pending: ";
inline constexpr std::string_view kRevisionUnsavedPrefix =
    "Repaired lease saved remotely; local persistence needs retry: ";

inline const base::Sentinel ErrCatalogVersion{"invalid catalog version or file count"};
inline const base::Sentinel ErrCatalogIdentity{"invalid catalog file identity"};
inline const base::Sentinel ErrDeletionRecord{"invalid storage deletion record"};
inline const base::Sentinel ErrCatalogManifest{"catalog does not match authenticated manifest"};
inline const base::Sentinel ErrFileRoute{"invalid stored file route"};
inline const base::Sentinel ErrPlacementRoute{"inconsistent file placement or route"};
inline const base::Sentinel ErrPuzzleLease{"puzzle map does not match the approved lease"};
inline const base::Sentinel ErrUnsignedReservation{"invalid unsigned storage reservation"};
inline const base::Sentinel ErrUploadProgress{"invalid staged upload progress"};
inline const base::Sentinel ErrLeaseOwner{"catalog lease owner mismatch"};
inline const base::Sentinel ErrCatalogPlacement{"invalid catalog placement"};
inline const base::Sentinel ErrCatalogTooLarge{"development catalog limit reached"};
inline const base::Sentinel ErrCatalogInUse{
    "catalog is in use. Wait for active transfers to finish and try restoring again"};
inline const base::Sentinel ErrCatalogNetwork{"catalog belongs to another network"};
inline const base::Sentinel ErrCatalogFull{"catalog file limit reached"};

// The status texts a record's steps store.
inline constexpr std::string_view kStatusQueued =
    "Upload pending · encrypted locally, queued for approval";
inline constexpr std::string_view kStatusReserving =
    "Upload pending · requesting storage reservation";
inline constexpr std::string_view kStatusVerifying =
    "Upload pending · saved on hosts, verifying storage";
inline constexpr std::string_view kStatusPaid = "Upload pending · encrypted staging saved";
inline constexpr std::string_view kStatusRegistered = "Stored · awaiting block confirmation";
inline constexpr std::string_view kStatusPriceChanged =
    "Storage price changed · select file for a new quote";
inline constexpr std::string_view kStatusPaymentConflict =
    "Payment conflict · review the wallet before uploading again";
inline constexpr std::string_view kStatusAwaitingSubmission =
    "Stored · awaiting payment submission";
inline constexpr std::string_view kStatusBootstrap =
    "Devnet bootstrap · awaiting ordinary proof rewards";
inline constexpr std::string_view kDeletedName = "Deleted document";
inline constexpr std::string_view kZeroPrice = "0.00000000";

// Where one piece lies: its hash, how many copies the lease asks for, and
// the holders.
struct Placement {
  std::string Hash;
  int64_t Copies = 0;
  std::vector<p2p::Replica> Replicas;

  template <class V>
  void Fields(V& v) {
    v("hash", Hash);
    v("copies", Copies);
    v("replicas", Replicas);
  }
  friend bool operator==(const Placement&, const Placement&) = default;
};

// A holder whose release of a deleted file's piece is still outstanding.
struct PurgeTarget {
  std::string Peer;
  std::string Hash;

  template <class V>
  void Fields(V& v) {
    v("peer", Peer);
    v("hash", Hash);
  }
  friend bool operator==(const PurgeTarget&, const PurgeTarget&) = default;
};

struct FileDeletion {
  bool Revoked = false;      // the network confirmed the revocation
  bool Unavailable = false;  // the network holds no custody record of the lease
  int64_t Unattributed = 0;  // holder claims that could not be attributed
  std::vector<PurgeTarget> Remaining;

  template <class V>
  void Fields(V& v) {
    v("revoked", Revoked);
    v("unavailable", Unavailable, json::kOmitEmpty);
    v("unattributed", Unattributed, json::kOmitEmpty);
    v("remaining", Remaining, json::kOmitEmpty);
  }
  friend bool operator==(const FileDeletion&, const FileDeletion&) = default;
};

// The status line of a record being deleted (app/deletion).
std::string deletionStatus(const FileDeletion& d);

// One stored file. Its flags by state (a transaction "set" when present):
//
//   state        queued reserved pending receipt payment_id/nonce needs_quote
//   queued       true   false    null    null    empty, 0         false
//   reserved     true   true     null    null    empty, 0         false
//   paid         false  false    set     null    set              false
//   registered   false  false    null    set     set              false
//   confirmed    false  false    null    null    set              false
//   stopped      as before       null    null    as before        true
//
// A record being deleted carries Deletion and keeps only ID, Created, Price,
// PaymentNonce and Lease beside it.
struct FileRecord {
  int64_t GrantAt = 0;  // Unix milliseconds of the last granted reservation
  std::string FileMode;
  bool ReservedUpload = false;
  bool KeepEncrypted = false;
  int64_t SavedNanos = 0;
  bool DirectFiles = false;
  bool Puzzle = false;
  base::Bytes ReceiptMasks;  // one byte per placement, bit k: holder k receipted
  std::optional<rewards::Assignment> RepairTarget;
  std::optional<FileDeletion> Deletion;
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  std::string Price;
  std::string Created;
  std::string Status;
  base::Bytes Manifest;  // sealed with the wallet seed
  std::vector<Placement> Placements;
  rewards::Lease Lease;
  std::string PaymentID;
  bool RevisionPending = false;
  bool PlacementsDirty = false;
  bool NeedsQuote = false;
  bool QueuedUpload = false;
  uint64_t PaymentNonce = 0;
  std::optional<ledger::Transaction> PendingUpload;
  std::optional<ledger::Transaction> ReceiptPayment;
  int64_t ReceiptsAt = 0;  // Unix milliseconds
  int64_t UploadedShards = 0;
  bool Bootstrap = false;

  template <class V>
  void Fields(V& v) {
    v("upload_grant_at", GrantAt, json::kOmitEmpty);
    v("file_mode", FileMode, json::kOmitEmpty);
    v("reserved_upload", ReservedUpload, json::kOmitEmpty);
    v("keep_encrypted", KeepEncrypted, json::kOmitEmpty);
    v("saved_nanos", SavedNanos, json::kOmitEmpty);
    v("direct_files", DirectFiles, json::kOmitEmpty);
    v("puzzle", Puzzle, json::kOmitEmpty);
    v("receipt_masks", ReceiptMasks, json::kOmitEmpty);
    v("repair_target", RepairTarget, json::kOmitEmpty);
    v("deletion", Deletion, json::kOmitEmpty);
    v("id", ID);
    v("name", Name);
    v("size", Size);
    v("price", Price);
    v("created", Created);
    v("status", Status);
    v("manifest", Manifest);
    v("placements", Placements);
    v("lease", Lease);
    v("payment_id", PaymentID);
    v("revision_pending", RevisionPending);
    v("placements_dirty", PlacementsDirty);
    v("needs_quote", NeedsQuote, json::kOmitEmpty);
    v("queued_upload", QueuedUpload, json::kOmitEmpty);
    v("payment_nonce", PaymentNonce, json::kOmitEmpty);
    v("pending_upload", PendingUpload, json::kOmitEmpty);
    v("receipt_payment", ReceiptPayment, json::kOmitEmpty);
    v("receipts_at", ReceiptsAt, json::kOmitEmpty);
    v("uploaded_shards", UploadedShards, json::kOmitEmpty);
    v("devnet_bootstrap", Bootstrap, json::kOmitEmpty);
  }
  friend bool operator==(const FileRecord&, const FileRecord&) = default;

  // The route of the record's own pieces: "tor", "auto" or "relay".
  std::string uploadMode() const;
};

using FileMap = std::map<std::string, FileRecord>;

// The content of "catalog.enc" before sealing.
struct Catalog {
  int64_t Version = kCatalogVersion;
  FileMap Files;

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("files", Files);
  }
};

// --- the lifecycle steps a record goes through ---

// The automatic upload's record: encrypted and staged, unpaid.
void markQueued(FileRecord& r);
// The storage queue asks for a reservation.
void markReserving(FileRecord& r);
// Every piece receipted; ReceiptsAt keeps the first time.
void markReceipted(FileRecord& r, int64_t now_ms);
// The storage payment signed.
void markPaid(FileRecord& r, ledger::Transaction payment);
// Registered with the storage authority; confirmed says the ledger already
// holds the payment.
void markRegistered(FileRecord& r, bool confirmed);
// The account's confirmed nonce reached the payment's: the status stays.
void markConfirmed(FileRecord& r);
// The upload stops until the file is quoted again.
void markPriceChanged(FileRecord& r);
void markPaymentConflict(FileRecord& r);

// --- decoding and the file ---

// Opens a sealed catalog with the wallet's seed and checks every record.
base::Result<FileMap> decodeCatalog(base::ByteView sealed, const wallet::Wallet& w);
// Files of a catalog at path; none when there is no file.
base::Result<FileMap> loadCatalog(const std::string& path, const wallet::Wallet& w,
                                  localfs::FileSystem& fs);
// The sealed catalog of files.
base::Result<base::Bytes> encodeCatalog(const FileMap& files, const wallet::Wallet& w);

// --- on the service; *Locked: the caller holds mu ---

// The service's files, empty when none were installed.
const FileMap& filesLocked(const Service& s);
base::Result<base::Bytes> encodeCatalogLocked(const Service& s);
base::Status saveCatalogLocked(const Service& s);
// The one write path of a record: put under its ID and saved, or, when the
// save fails, the earlier record (or none) kept and the failure returned.
base::Status storeRecord(Service& s, FileRecord record);
// Sends the record's lease as a revision; once accepted, clears
// RevisionPending in record and stores a copy. False when either failed.
base::Task<bool> submitRevision(Service& s, base::Context ctx, FileRecord& record);
// A freshly sealed copy of the catalog, for the user to keep.
base::Task<base::Result<base::Bytes>> CatalogBackup(Service& s, base::Context ctx);
// Merges a backup into the catalog, all or nothing.
base::Task<base::Status> ImportCatalog(Service& s, base::Context ctx, std::string path);

// Whether the file was deleted on this device (its marker in
// "deleted-file-ids"); a missing marker is false, any other failure returned.
base::Result<bool> hasLocalDeletion(const Service& s, std::string_view file_id);
// Every record's lease must verify against the network.
base::Status checkNetwork(const FileMap& files, const ledger::Config& cfg);
// What a start installs: the catalog at path, every lease of this network.
base::Result<FileMap> loadNetworkCatalog(const std::string& path, const wallet::Wallet& w,
                                         const ledger::Config& cfg, localfs::FileSystem& fs);

}  // namespace ekv::app
