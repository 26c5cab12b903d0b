/*
 * Decides whether an identifier is well formed, whether a confirmed payment covers a sealed
 * parcel, and whether a parcel may still be used locally. The identifier test comes first for the
 * folder methods: a path is built only from an ID that passes. Availability then depends on two
 * marker files, and finding either one also removes the inbox copy.
 */
#include "chainnet/mail/parcel_ids.hpp"

#include <string>

#include "parcel/parcel.hpp"
#include "platform/encoding/encoding.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

// Encoding the decoded bytes again and comparing leaves one accepted spelling for each 32-byte
// value, so one parcel cannot go by two names.
bool canonicalID(std::string_view text) {
  uint8_t raw[32];
  if (!encoding::HexDecodeInto(text, raw)) return false;
  return encoding::HexEncode(raw) == text;
}

Result<ledger::Transaction> VerifyDelivery(const ledger::Ledger& ledger, std::string_view parcel_id,
                                           ByteView parcel) {
  // Which of the payment conditions failed is not told apart.
  auto [tx, found] = ledger.ConfirmedTransaction(std::string(parcel_id));
  // The size is compared before the commitment, so a parcel of the wrong length is refused without
  // computing it.
  if (!found || tx.Kind != ledger::kKindPrivateDelivery || tx.DeliveryBytes != parcel.size() ||
      tx.ContractID != parcel::Commitment(parcel)) {
    return base::Fail(ErrPaymentMismatch);
  }
  const parcel::Packet packet = EKV_TRY(parcel::Parse(parcel, ledger::GenesisID(ledger.Config())));
  if (wallet::AddressFromPublicKey(packet.Header.Sender) != tx.Sender() ||
      wallet::AddressFromPublicKey(packet.Header.Recipient) != tx.To) {
    return base::Fail(ErrPaymentParties);
  }
  // tx is a structured binding, which a return does not move by itself.
  return std::move(tx);
}

localfs::Path ParcelFolders::folderFile(std::string_view folder, std::string_view parcel_id,
                                        std::string_view suffix) const {
  // An empty path stands for "no such file"; callers test the ID and folder before using it.
  if (ledger_folder_.empty() || !canonicalID(parcel_id)) return {};
  return ledger_folder_ / folder / (std::string(parcel_id) + std::string(suffix));
}

localfs::Path ParcelFolders::inboxPath() const {
  if (ledger_folder_.empty()) return {};
  return ledger_folder_ / kInboxFolder;
}

localfs::Path ParcelFolders::inboxFile(std::string_view parcel_id) const {
  return folderFile(kInboxFolder, parcel_id, kInboxSuffix);
}

localfs::Path ParcelFolders::deletedInboxMarker(std::string_view parcel_id) const {
  return folderFile(kDeletedFolder, parcel_id);
}

localfs::Path ParcelFolders::recallMarker(std::string_view parcel_id) const {
  return folderFile(kRecalledFolder, parcel_id);
}

Result<bool> ParcelFolders::exists(const localfs::Path& path) const {
  auto info = fs_->Lstat(path);
  if (info) return true;
  if (info.error().IsNotExist()) return false;
  return base::Fail(std::move(info).error());
}

Status ParcelFolders::checkParcelAvailable(std::string_view parcel_id) const {
  if (!canonicalID(parcel_id)) return base::Fail(ErrInvalidParcelID);
  // This return also covers a default-constructed object, whose fs_ is null.
  if (ledger_folder_.empty()) return base::Ok();
  // The recall marker wins when both exist.
  if (EKV_TRY(exists(recallMarker(parcel_id)))) {
    // A failed removal is returned in place of ErrParcelRecalled, so that error also tells the
    // caller the copy is gone.
    EKV_CHECK(removeInboxCopy(parcel_id));
    return base::Fail(ErrParcelRecalled);
  }
  if (EKV_TRY(exists(deletedInboxMarker(parcel_id)))) {
    EKV_CHECK(removeInboxCopy(parcel_id));
    return base::Fail(ErrParcelDeleted);
  }
  return base::Ok();
}

Status ParcelFolders::removeInboxCopy(std::string_view parcel_id) const {
  if (!canonicalID(parcel_id)) return base::Fail(ErrInvalidParcelID);
  if (ledger_folder_.empty()) return base::Ok();
  auto st = fs_->Remove(inboxFile(parcel_id));
  if (!st && !st.error().IsNotExist()) return st;
  return base::Ok();
}

}  // namespace ekv::chainnet
