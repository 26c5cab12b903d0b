/*
 * Keeps sealed parcels as one file per identifier and lets the deleted and recalled markers decide
 * what may be stored, listed or read. Each operation asks checkParcelAvailable before it touches a
 * copy, and that call also removes copies left behind under a marker. Files and markers are
 * written through AtomicWrite. The functions hold no state of their own, so a caller has to
 * serialise them over the same folders.
 */
#include "chainnet/mail/parcel_inbox.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "localfs/localfs.hpp"
#include "parcel/parcel.hpp"

namespace ekv::chainnet {

using base::Fail;

namespace {

// Gives the bare names in whatever order the folder yields them. A folder that does not exist is
// an empty list; missing, when given, is set to true in that case and otherwise left as it was.
Result<std::vector<std::string>> entries(const localfs::Path& dir, bool* missing) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      if (missing != nullptr) *missing = true;
      return out;
    }
    return Fail(base::Error::FromErrno(ec.value(), "list " + dir.string()));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(base::Error::FromErrno(ec.value(), "list " + dir.string()));
    out.push_back(it->path().filename().string());
  }
  // An iterator that fails to advance becomes the end iterator and leaves the loop, so without
  // this test a partial list would pass for a whole one.
  if (ec) return Fail(base::Error::FromErrno(ec.value(), "list " + dir.string()));
  return out;
}

}  // namespace

Status storeInboxParcel(const ParcelFolders& f, localfs::FileSystem& fs, std::string_view id,
                        ByteView sealed) {
  if (f.inboxPath().empty() || !canonicalID(id)) return Fail(ErrInboxUnavailable);
  EKV_CHECK(localfs::PrivateDir(f.inboxPath(), fs));
  if (Status st = f.checkParcelAvailable(id); !st) {
    if (st.error().Is(ErrParcelDeleted)) return base::Ok();
    return st;
  }
  const localfs::Path file = f.inboxFile(id);
  auto held = localfs::Read(file, static_cast<int64_t>(parcel::kMaxSealed), fs);
  if (held) {
    if (held->size() == sealed.size() && std::equal(held->begin(), held->end(), sealed.begin()))
      return base::Ok();
    return Fail(ErrInboxConflict);
  }
  // Only a file that is not there may be written. Any other read failure is returned, so a copy
  // that cannot be read is not replaced.
  if (!held.error().IsNotExist()) return Fail(std::move(held).error());
  const auto names = EKV_TRY(entries(f.inboxPath(), nullptr));
  // Counts every name in the folder, not just well-formed parcels. With 63 entries one more is
  // stored, with 64 it is refused. The test follows the comparison above, so a repeated delivery
  // succeeds even when the folder is full.
  if (names.size() >= kInboxEntries) return Fail(ErrInboxQuota);
  return localfs::AtomicWrite(file, sealed, fs);
}

Result<std::vector<std::string>> listInbox(const ParcelFolders& f) {
  if (f.inboxPath().empty()) return Fail(ErrInboxUnavailable);
  auto names = EKV_TRY(entries(f.inboxPath(), nullptr));
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.size() != 64 + kInboxSuffix.size() || !name.ends_with(kInboxSuffix)) continue;
    std::string id = name.substr(0, 64);
    if (!canonicalID(id)) continue;
    if (Status st = f.checkParcelAvailable(id); !st) {
      if (st.error().Is(ErrParcelRecalled) || st.error().Is(ErrParcelDeleted)) continue;
      // An availability that cannot be determined fails the whole listing, so a parcel is not
      // silently left out.
      return Fail(st.error());
    }
    out.push_back(std::move(id));
  }
  return out;
}

Result<base::Bytes> readInboxParcel(const ParcelFolders& f, localfs::FileSystem& fs,
                                    std::string_view id) {
  if (f.inboxPath().empty()) return Fail(ErrInboxUnavailable);
  if (!canonicalID(id)) return Fail(ErrReadParcelID);
  EKV_CHECK(f.checkParcelAvailable(id));
  return localfs::Read(f.inboxFile(id), static_cast<int64_t>(parcel::kMaxSealed), fs);
}

Status deleteInboxParcel(const ParcelFolders& f, localfs::FileSystem& fs, std::string_view id) {
  if (f.inboxPath().empty() || !canonicalID(id)) return Fail(ErrInvalidInboxMessage);
  if (Status st = f.checkParcelAvailable(id); !st) {
    if (st.error().Is(ErrParcelDeleted) || st.error().Is(ErrParcelRecalled)) return base::Ok();
    return st;
  }
  // A parcel that is not held gives an error here, before a marker could be written for it.
  if (auto info = fs.Lstat(f.inboxFile(id)); !info) return Fail(std::move(info).error());
  EKV_CHECK(localfs::AtomicWrite(f.deletedInboxMarker(id), {}, fs));
  // If this fails, the marker already stands; calling again ends in the availability check above,
  // which retries the removal.
  return f.removeInboxCopy(id);
}

}  // namespace ekv::chainnet
