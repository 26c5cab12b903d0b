/*
 * Keeps captured points on disk and in memory, and hands them out as pages. Opening reads the
 * directory into three members: points_ by hour, hours_ as the same hours in rising order, and
 * certs_ by digest. Capture builds one point, has it checked, and passes it to store, which writes
 * the files before it changes memory. Pending reads memory alone, and Release deletes the files,
 * then clears memory. On disk a bundle must be there before a point that names it and must go
 * after it, because opening refuses a point whose bundle is absent.
 */
#include "launchproof/journal.hpp"

#include <algorithm>
#include <system_error>

#include "launchdisk/launchdisk.hpp"
#include "launchproof/internal.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::launchproof {

using base::Bytes;
using base::ByteView;
using base::Fail;

namespace internal {

namespace {

// The length is given because the tag ends in a zero byte, which a view built from the literal
// alone would drop: 21 characters and the zero make 22.
constexpr std::string_view kJournalTag{"EKV/launch/journal/v1\0", 22};

// Big-endian, so hour 168 becomes seven zero bytes and then a8. getHour is the inverse and needs
// at least 8 bytes of input.
void putHour(Bytes& out, uint64_t hour) {
  for (int i = 0; i < 8; ++i) out.push_back((uint8_t)(hour >> (56 - 8 * i)));
}

uint64_t getHour(ByteView in) {
  uint64_t h = 0;
  for (int i = 0; i < 8; ++i) h = h << 8 | in[i];
  return h;
}

// The point must be long enough to hold the digest at kPointBundle. parseWeek and store see to
// that by taking only points of kPointBytes.
crypto::Hash256 bundleDigest(ByteView point) {
  crypto::Hash256 d;
  std::copy_n(point.begin() + kPointBundle, d.size(), d.begin());
  return d;
}

}  // namespace

// Hashing the identifier, key and recipient ahead of the records ties a week file to one journal:
// the same records under another operator or recipient give another sum. Reader and writer share
// this function, so changing the order makes existing files unreadable.
crypto::Hash256 checksum(std::string_view genesis, ByteView operator_key,
                         std::string_view recipient, ByteView records) {
  crypto::Sha256Stream h;
  h.Update(base::AsBytes(kJournalTag));
  h.Update(base::AsBytes(genesis));
  h.Update(operator_key);
  h.Update(base::AsBytes(recipient));
  h.Update(records);
  return h.Final();
}

// Hour 511 gives 511 / 168 = 3, hence utc-000000003.ekv. Nine digits is the least width, and
// larger week numbers simply make the name longer.
std::string weekName(uint64_t hour) {
  return base::Sprintf("utc-%09llu.ekv", (unsigned long long)(hour / kWeekHours));
}

std::string certName(const crypto::Hash256& digest) {
  return "tsa-" + encoding::HexEncode(digest) + ".ekv";
}

// The content is a 32-byte checksum followed by one or more whole records, each an 8-byte hour and
// a point. A file with no record is refused too. Repeated hours pass here, even within one file,
// and are caught while the journal is opened.
base::Result<std::vector<std::pair<uint64_t, Bytes>>> parseWeek(
    std::string_view genesis, ByteView operator_key, std::string_view recipient, int64_t start,
    std::string_view name, ByteView content) {
  if (content.size() <= 32 || (content.size() - 32) % kWeekRecordBytes != 0) {
    return Fail(ErrInvalidEvidence);
  }
  const ByteView records = content.subspan(32);
  const crypto::Hash256 sum = checksum(genesis, operator_key, recipient, records);
  if (!std::equal(sum.begin(), sum.end(), content.begin())) return Fail(ErrInvalidEvidence);
  std::vector<std::pair<uint64_t, Bytes>> out;
  for (size_t off = 0; off < records.size(); off += kWeekRecordBytes) {
    const uint64_t hour = getHour(records.subspan(off, 8));
    // The hour must have a boundary for this start and belong to the week in the file's name: hour
    // 168 inside utc-000000000.ekv is refused, since it belongs to week 1.
    if (!boundary(start, hour) || weekName(hour) != name) return Fail(ErrInvalidEvidence);
    const ByteView point = records.subspan(off + 8, kPointBytes);
    out.emplace_back(hour, Bytes(point.begin(), point.end()));
  }
  return out;
}

}  // namespace internal

// A friend of Journal, so it can use the private constructor and members; both ways of opening a
// journal end up here.
struct JournalAccess {
  static base::Result<Journal> open(const internal::Authorities& a, const Journal::Path& dir,
                                    std::string_view genesis, int64_t start, ByteView operator_key,
                                    std::string_view recipient, localfs::FileSystem& fs) {
    if (!internal::boundary(start, 0) || genesis.size() != 64 || operator_key.size() != 32 ||
        !wallet::ValidateAddress(recipient)) {
      return Fail(ErrInvalidEvidence);
    }
    // Has to come before the listing, which would fail on a directory that does not exist yet.
    EKV_CHECK(localfs::PrivateDir(dir, fs));
    Journal j;
    j.dir_ = dir;
    j.genesis_ = std::string(genesis);
    j.recipient_ = std::string(recipient);
    j.operator_ = Bytes(operator_key.begin(), operator_key.end());
    j.start_ = start;
    j.authorities_ = std::make_shared<const Authorities>(a);
    // Only the address is kept, so the file system must outlive the journal. The authorities above
    // are copied and need not.
    j.fs_ = &fs;

    std::error_code ec;
    std::vector<std::string> names;
    // An error ends this loop just as the last entry does, so ec is looked at afterwards;
    // otherwise a partial listing would pass for the whole journal.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return Fail(base::Sprintf("list %s: %s", dir.c_str(), ec.message().c_str()));

    for (const std::string& name : names) {
      // Other names are skipped, not refused: utc-000000000.ekv.bak does not end in .ekv. A .ekv
      // file with neither prefix below is passed over as well.
      if (!name.ends_with(".ekv")) continue;
      const Journal::Path path = dir / name;
      if (name.starts_with("tsa-")) {
        Bytes content = EKV_TRY(localfs::Read(path, kMaxBundle, fs));
        if (content.empty()) return Fail(ErrInvalidEvidence);
        const crypto::Hash256 d = crypto::Sha256(content);
        // The name must be the hash of the content, so a changed or renamed bundle is refused. The
        // count is tested before the insert, which allows 128 bundles and refuses the 129th.
        if (name != internal::certName(d) || j.certs_.size() >= kMaxJournalBundles) {
          return Fail(ErrInvalidEvidence);
        }
        j.certs_.emplace(d, std::move(content));
      } else if (name.starts_with("utc-")) {
        const Bytes content = EKV_TRY(localfs::Read(path, kMaxWeekFile, fs));
        auto records =
            EKV_TRY(internal::parseWeek(genesis, operator_key, recipient, start, name, content));
        for (auto& [hour, point] : records) {
          // points_ gathers the records of all week files, so this finds an hour repeated within
          // one file as well as across two.
          if (j.points_.contains(hour)) return Fail(ErrInvalidEvidence);
          j.points_.emplace(hour, std::move(point));
          j.hours_.push_back(hour);
        }
      }
    }
    // Directory order is unspecified, while store relies on the last element being the greatest
    // and Hours does a binary search.
    std::sort(j.hours_.begin(), j.hours_.end());
    // Done once everything is loaded, as a week file may be listed before its bundle. Pending can
    // then look up bundles without a missing case. A bundle that no point names is accepted, which
    // is what an interrupted store can leave behind.
    for (const auto& [hour, point] : j.points_) {
      if (!j.certs_.contains(internal::bundleDigest(point))) return Fail(ErrInvalidEvidence);
    }
    return j;
  }
};

namespace internal {

base::Result<Journal> OpenJournal(const Authorities& a, const Journal::Path& dir,
                                  std::string_view genesis, int64_t start, ByteView operator_key,
                                  std::string_view recipient, localfs::FileSystem& fs) {
  return JournalAccess::open(a, dir, genesis, start, operator_key, recipient, fs);
}

}  // namespace internal

base::Result<Journal> Journal::Open(const Path& dir, std::string_view genesis, int64_t start,
                                    ByteView operator_key, std::string_view recipient,
                                    const Authorities& a, localfs::FileSystem& fs) {
  return JournalAccess::open(a, dir, genesis, start, operator_key, recipient, fs);
}

Journal::Path Journal::weekFile(uint64_t hour) const { return dir_ / internal::weekName(hour); }

Journal::Path Journal::certFile(const crypto::Hash256& digest) const {
  return dir_ / internal::certName(digest);
}

// Hours must strictly rise: after 7, both 7 and 6 are refused. The files are written first and
// points_ and hours_ last, so a failed write leaves the recorded points as they were.
base::Status Journal::store(uint64_t hour, const Bytes& point, const Bytes& bundle) {
  if (point.size() != kPointBytes || bundle.empty() || bundle.size() > kMaxBundle ||
      (!hours_.empty() && hour <= hours_.back())) {
    return Fail(ErrInvalidEvidence);
  }
  const crypto::Hash256 digest = crypto::Sha256(bundle);
  if (digest != internal::bundleDigest(point)) return Fail(ErrInvalidEvidence);
  // Points that share a bundle share its file. It is written ahead of the week file, so stopping
  // in between leaves a spare bundle and not a point without one.
  if (!certs_.contains(digest)) {
    if (certs_.size() >= kMaxJournalBundles) return Fail(ErrInvalidEvidence);
    EKV_CHECK(localfs::WriteNew(certFile(digest), bundle, *fs_));
    // Remembered at once, so that a retry after a failed week file write does not try to create
    // this file again.
    certs_.emplace(digest, bundle);
  }
  Bytes records;
  // The checksum covers all records, so the week's file is rebuilt whole. For hour 170 the week
  // starts at 170 - 2 = 168. The new hour is above every stored one, so the points from there on
  // are all of this week and the new record goes last.
  const uint64_t week_start = hour - hour % kWeekHours;
  for (auto it = points_.lower_bound(week_start); it != points_.end(); ++it) {
    internal::putHour(records, it->first);
    records.insert(records.end(), it->second.begin(), it->second.end());
  }
  internal::putHour(records, hour);
  records.insert(records.end(), point.begin(), point.end());
  const crypto::Hash256 sum = internal::checksum(genesis_, operator_, recipient_, records);
  Bytes file(sum.begin(), sum.end());
  file.insert(file.end(), records.begin(), records.end());
  EKV_CHECK(localfs::AtomicWrite(weekFile(hour), file, *fs_));
  hours_.push_back(hour);
  points_.emplace(hour, point);
  return base::Ok();
}

// Each step feeds the next: the boundary's beacon goes into the sample, both go into the
// statement, the signer signs that, and the stamp covers statement and signature. Whether the hour
// comes after the last one is tested only in store, once the beacon and stamp have been fetched.
base::Status Journal::Capture(const base::Context& ctx, const http::Client* client, uint64_t hour,
                              const wallet::Wallet* signer) {
  EKV_CHECK(authorities_->ready);
  if (signer == nullptr) return Fail(ErrInvalidEvidence);
  const auto pk = signer->PublicKey();
  if (!std::equal(pk.begin(), pk.end(), operator_.begin(), operator_.end())) {
    return Fail(ErrInvalidEvidence);
  }
  const auto t = EKV_TRY(internal::boundary(start_, hour));
  const uint64_t round = internal::roundAt(t);
  const Bytes beacon = EKV_TRY(authorities_->fetch_beacon(ctx, client, round));
  const crypto::Hash256 sample =
      EKV_TRY(launchdisk::Sample(dir_, genesis_, operator_, beacon, *fs_));
  const crypto::Hash256 statement =
      internal::payload(genesis_, operator_, recipient_, hour, beacon, sample);
  const auto signature = signer->Sign(statement);
  const crypto::Hash256 message = internal::imprint(statement, signature);
  launchstamp::Stamp stamp = EKV_TRY(authorities_->request_stamp(ctx, client, message));
  // A point has a fixed size, so a compact stamp of another length cannot be placed in it.
  if (stamp.compact.size() != launchstamp::kCompactSize) return Fail(ErrInvalidEvidence);
  const crypto::Hash256 digest = crypto::Sha256(stamp.bundle);
  // Reserved first: g++ 12 misreads an insert that grows a vector built from a
  // fixed array (-Warray-bounds).
  Bytes point;
  point.reserve(digest.size() + beacon.size() + signature.size() + stamp.compact.size());
  point.insert(point.end(), digest.begin(), digest.end());
  point.insert(point.end(), beacon.begin(), beacon.end());
  point.insert(point.end(), signature.begin(), signature.end());
  point.insert(point.end(), stamp.compact.begin(), stamp.compact.end());
  // The finished point must pass the check before it is written; a stamp outside the time window
  // ends here with nothing stored.
  EKV_CHECK(internal::checkPoint(*authorities_, genesis_, start_, operator_, recipient_, hour,
                                 point, stamp.bundle));
  // The context may have ended during the steps above, and an ended one must not store a point.
  EKV_CHECK(ctx.Err());
  return store(hour, point, stamp.bundle);
}

base::Task<base::Status> Journal::CaptureAsync(base::Context ctx, const http::Client* client,
                                               uint64_t hour, const wallet::Wallet* signer) {
  return base::RunOn(base::BlockingPool(), [this, ctx = std::move(ctx), client, hour, signer] {
    return Capture(ctx, client, hour, signer);
  });
}

// An hour counts only when the points at its start and its end are both held: points 10, 11, 12,
// 14, 15 give hours 10, 11, 14. The range excludes to, but the end point may lie at to itself. The
// UINT64_MAX test keeps the + 1 from wrapping to 0.
std::vector<uint64_t> Journal::Hours(uint64_t from, uint64_t to) const {
  std::vector<uint64_t> out;
  for (auto it = std::lower_bound(hours_.begin(), hours_.end(), from);
       it != hours_.end() && *it < to; ++it) {
    if (*it < UINT64_MAX && points_.contains(*it + 1)) out.push_back(*it);
  }
  return out;
}

// Builds a page from the first unbroken run of hours in the range. Having no complete hour is a
// success with an empty page.
base::Result<Page> Journal::Pending(uint64_t from, uint64_t to) const {
  const std::vector<uint64_t> hours = Hours(from, to);
  if (hours.empty()) return Page{};
  const uint64_t d = hours.front();
  Page page;
  page.Operator = operator_;
  page.Recipient = recipient_;
  page.Start = points_.at(d);
  std::vector<crypto::Hash256> added;
  // Cuts a bundle into pieces of kChunkBytes, the last one possibly shorter. added lists the
  // digests in the order of page.Bundles, so its size is the number of bundles used.
  auto addBundle = [&](const crypto::Hash256& digest) {
    const Bytes& bundle = certs_.at(digest);
    std::vector<Bytes> chunks;
    for (size_t i = 0; i < bundle.size(); i += kChunkBytes) {
      const size_t n = std::min(kChunkBytes, bundle.size() - i);
      chunks.emplace_back(bundle.begin() + i, bundle.begin() + i + n);
    }
    page.Bundles.push_back(std::move(chunks));
    added.push_back(digest);
  };
  addBundle(internal::bundleDigest(page.Start));
  for (uint64_t hour : hours) {
    // With hours 10, 11, 14 the third is compared with 10 + 2 = 12, so the page ends and 14 is
    // left for a later call.
    if (hour != d + page.Records.size() || page.Records.size() == kMaxRecords) break;
    const Bytes& end = points_.at(hour + 1);
    const crypto::Hash256 digest = internal::bundleDigest(end);
    if (std::find(added.begin(), added.end(), digest) == added.end()) {
      // Stops before the record is added, so a page never holds a record whose bundle did not fit.
      if (added.size() == kMaxBundles) break;
      addBundle(digest);
    }
    page.Records.push_back({hour, end});
  }
  if (!ShapeOK(page)) return Fail(ErrInvalidEvidence);
  return page;
}

// The range only decides whether release is allowed; what is deleted is the whole journal,
// including points outside the range. Memory is cleared last, so after a failure the names to
// remove are still known.
base::Status Journal::Release(uint64_t from, uint64_t to) {
  if (!Hours(from, to).empty()) return Fail(ErrInvalidEvidence);
  EKV_CHECK(launchdisk::Release(dir_, genesis_, operator_, *fs_));
  auto remove = [&](const Path& path) -> base::Status {
    base::Status s = fs_->Remove(path);
    // A file already gone counts as removed, so a release that stopped halfway, or files deleted
    // by hand, do not block this step.
    if (!s && !s.error().IsNotExist()) return s;
    return base::Ok();
  };
  std::vector<std::string> weeks;
  // hours_ is sorted, so hours of one week are neighbours and comparing with the last name is
  // enough to list each file once.
  for (uint64_t hour : hours_) {
    std::string name = internal::weekName(hour);
    if (weeks.empty() || weeks.back() != name) weeks.push_back(std::move(name));
  }
  for (const auto& name : weeks) EKV_CHECK(remove(dir_ / name));
  // Points outlive their bundles on disk nowhere: the week files' removal is durable
  // before any certificate goes, or a power cut could leave a point without its bundle,
  // which Open refuses.
  EKV_CHECK(fs_->SyncDir(dir_));
  for (const auto& [digest, bundle] : certs_) EKV_CHECK(remove(certFile(digest)));
  EKV_CHECK(fs_->SyncDir(dir_));
  points_.clear();
  hours_.clear();
  certs_.clear();
  return base::Ok();
}

// With 200 as the last hour, the range 200 to 300 releases and 100 to 300 does nothing, yet both
// succeed. Starting at or after the last point, the range can hold no complete hour, so Release
// does not refuse it.
base::Status Journal::ReleaseConsumed(uint64_t from, uint64_t to) {
  if (hours_.empty()) return base::Ok();
  const uint64_t last = hours_.back();
  if (last < to && from >= last) return Release(from, to);
  return base::Ok();
}

// Readies the sample ahead of time, so that a later Capture need not spend its time on that.
base::Status Journal::Prepare() const {
  return launchdisk::Prepare(dir_, genesis_, operator_, *fs_);
}

}  // namespace ekv::launchproof
