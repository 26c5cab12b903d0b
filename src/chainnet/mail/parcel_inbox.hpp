// The recipient's inbox on disk: sealed parcels paid to this wallet, one file
// each, beside the deleted and recalled markers. These take no lock; the
// service calls them with its parcel lock held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chainnet/mail/parcel_ids.hpp"
#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace ekv::chainnet {

inline const base::Sentinel ErrInboxUnavailable{"inbox unavailable"};
inline const base::Sentinel ErrInboxRecipient{"invalid recipient or payment"};
inline const base::Sentinel ErrInboxQuota{"inbox quota reached"};
inline const base::Sentinel ErrInboxConflict{"inbox identity conflict"};
inline const base::Sentinel ErrReadParcelID{"invalid parcel id"};
inline const base::Sentinel ErrInvalidPaidParcel{"invalid paid parcel"};
inline const base::Sentinel ErrInvalidInboxMessage{"invalid inbox message"};

inline constexpr size_t kInboxEntries = 64;

// Keeps the exact bytes unless the parcel was deleted here before (success,
// nothing stored) or recalled; a second delivery of the same bytes changes
// nothing. The write is durable before success is returned.
Status storeInboxParcel(const ParcelFolders& f, localfs::FileSystem& fs, std::string_view id,
                        ByteView sealed);

// The IDs of well-named inbox files in ascending order, leftovers of deleted
// and recalled parcels removed on the way. No folder is an empty inbox.
Result<std::vector<std::string>> listInbox(const ParcelFolders& f);

// The stored bytes of an available parcel.
Result<base::Bytes> readInboxParcel(const ParcelFolders& f, localfs::FileSystem& fs,
                                    std::string_view id);

// The marker goes first, so a deletion cut short is finished by the next
// availability test. Deleting again succeeds.
Status deleteInboxParcel(const ParcelFolders& f, localfs::FileSystem& fs, std::string_view id);

}  // namespace ekv::chainnet
