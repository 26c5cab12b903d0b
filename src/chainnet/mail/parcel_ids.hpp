// What every parcel operation of the service stands on: the identifier test,
// the payment check a holder makes before it accepts, keeps or forwards a
// sealed parcel, and the recipient's inbox folder with its two marker folders.
#pragma once

#include <string>
#include <string_view>

#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::chainnet {

using base::ByteView;
using base::Result;
using base::Status;

inline const base::Sentinel ErrPaymentMismatch{"parcel payment is not confirmed or does not match"};
inline const base::Sentinel ErrPaymentParties{"parcel payment parties differ"};
inline const base::Sentinel ErrParcelRecalled{"the sender has recalled this parcel"};
inline const base::Sentinel ErrParcelDeleted{"this message was deleted from the local inbox"};
inline const base::Sentinel ErrInvalidParcelID{"invalid parcel ID"};

inline constexpr std::string_view kInboxFolder = "parcel-inbox";
inline constexpr std::string_view kDeletedFolder = "parcel-inbox-deleted";
inline constexpr std::string_view kRecalledFolder = "parcel-recalled";
inline constexpr std::string_view kInboxSuffix = ".parcel";

// Exactly 64 lowercase hexadecimal characters; every identifier taken from a
// peer or a caller must pass before it is used.
bool canonicalID(std::string_view text);

// The confirmed "private_delivery" transaction that paid for this exact
// parcel, with the parcel's sender as payer and its recipient as payee.
Result<ledger::Transaction> VerifyDelivery(const ledger::Ledger& ledger, std::string_view parcel_id,
                                           ByteView parcel);

// The inbox and its markers beside the ledger file. Without a ledger folder
// there is no inbox and no marker. Paths are given only for canonical IDs, so
// no identifier can name a file outside these folders.
class ParcelFolders {
 public:
  ParcelFolders() = default;
  explicit ParcelFolders(localfs::Path ledger_folder, localfs::FileSystem& fs = localfs::Os())
      : ledger_folder_(std::move(ledger_folder)), fs_(&fs) {}

  localfs::Path inboxPath() const;
  localfs::Path inboxFile(std::string_view parcel_id) const;
  localfs::Path deletedInboxMarker(std::string_view parcel_id) const;
  localfs::Path recallMarker(std::string_view parcel_id) const;

  // Success, ErrParcelRecalled or ErrParcelDeleted (the inbox copy removed
  // first), or a file-system failure; never "available" on a failure. The
  // caller holds the parcel lock.
  Status checkParcelAvailable(std::string_view parcel_id) const;
  // A copy that does not exist counts as removed.
  Status removeInboxCopy(std::string_view parcel_id) const;

 private:
  localfs::Path folderFile(std::string_view folder, std::string_view parcel_id,
                           std::string_view suffix = {}) const;
  // True when something is at path; false when nothing is; a failure otherwise.
  Result<bool> exists(const localfs::Path& path) const;

  localfs::Path ledger_folder_;
  localfs::FileSystem* fs_ = nullptr;
};

}  // namespace ekv::chainnet
