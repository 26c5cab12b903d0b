/*
 * Keeps, for each peer, its latest observation and the start of its current run of failures, and
 * derives from them how long the peer has been offline. Observe updates that state and OfflineFor
 * and Eligible read it, all under mu_. Save encodes the state under the lock, then writes it
 * without the lock through a temporary file that replaces the old record. LoadTracker reads it
 * back and rejects states that Observe could not have produced. A zero TimePoint means "no time"
 * throughout and is written as the first instant of year 1.
 */
#include "repair/tracker.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "localfs/localfs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "repair/internal.hpp"

namespace ekv::repair {

namespace {

using base::Fail;
using base::Ok;

const base::Sentinel ErrInvalidTimeText{"invalid RFC 3339 time"};

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kDayNs = 86'400 * kSecondNs;

// b - a without overflow; the extremes of a TimePoint lie 584 years apart.
std::chrono::nanoseconds since(TimePoint a, TimePoint b) {
  // The difference of two 64-bit counts can need 65 bits. Clamping keeps a huge distance huge; a
  // wrapped one could turn negative and pass as a short gap.
  const __int128 d = static_cast<__int128>(b.time_since_epoch().count()) -
                     static_cast<__int128>(a.time_since_epoch().count());
  if (d > std::numeric_limits<int64_t>::max()) return std::chrono::nanoseconds::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// A time as the file holds it: its RFC 3339 text.
struct Stamp {
  TimePoint t{};
};

struct FileObservation {
  Stamp first_failure;
  Stamp last_observation;
  bool online = false;
  template <class V>
  void Fields(V& v) {
    v("first_failure", first_failure);
    v("last_observation", last_observation);
    v("online", online);
  }
};

// "uptime.json" as it is read; encodeTrackerFile writes the same members.
struct TrackerFile {
  int64_t version = 0;
  std::map<std::string, FileObservation> peers;
  template <class V>
  void Fields(V& v) {
    v("version", version);
    v("peers", peers);
  }
};

// Reads exactly n digits and refuses signs and blanks. out is meaningful only when this returns
// true; the callers ask for at most 9 digits, so it cannot overflow.
bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Zero-padded decimal digits of v at out[at, at + n).
void putDigits(char* out, size_t at, size_t n, int64_t v) {
  // Fills from the last place to the first: 7 in two places gives '7', then '0'. Digits of v
  // beyond n places are dropped.
  for (size_t i = at + n; i-- > at; v /= 10) out[i] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string formatTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  const int64_t ns = t.time_since_epoch().count();
  int64_t days = ns / kDayNs;
  int64_t rem = ns % kDayNs;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives day 0 and -1, which becomes day -1 and 23:59:59.999999999.
  if (rem < 0) {
    rem += kDayNs;
    --days;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int64_t secs = rem / kSecondNs;
  // Written by hand: a save formats two times for each of up to 10,000 peers,
  // and printf-style formatting was most of its cost.
  char buf[30] = "0000-00-00T00:00:00.000000000";
  // Four digits suffice: 64 bits of nanoseconds around 1970 reach only from 1677 to 2262.
  putDigits(buf, 0, 4, static_cast<int>(ymd.year()));
  putDigits(buf, 5, 2, static_cast<unsigned>(ymd.month()));
  putDigits(buf, 8, 2, static_cast<unsigned>(ymd.day()));
  putDigits(buf, 11, 2, secs / 3600);
  putDigits(buf, 14, 2, secs / 60 % 60);
  putDigits(buf, 17, 2, secs % 60);
  // 19 characters end after the seconds, so a whole second is written without a fraction.
  // Otherwise trailing zeros are cut, half a second becoming ".5"; the cut stops before the point
  // because frac is not zero.
  size_t end = 19;
  if (const int64_t frac = rem % kSecondNs; frac != 0) {
    putDigits(buf, 20, 9, frac);
    end = 29;
    while (buf[end - 1] == '0') --end;
  }
  std::string out(buf, end);
  out.push_back('Z');
  return out;
}

Result<TimePoint> parseTime(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  // The order matters: the length test comes before the direct indexing. Twenty characters are the
  // shortest valid text, 19 up to the seconds plus 'Z', so s[19] below exists as well.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return Fail(ErrInvalidTimeText);
  }
  size_t at = 19;
  int64_t frac = 0;
  if (s[at] == '.') {
    size_t n = 0;
    while (at + 1 + n < s.size() && s[at + 1 + n] >= '0' && s[at + 1 + n] <= '9') ++n;
    if (n == 0 || n > 9 || !digits(s, at + 1, n, frac)) return Fail(ErrInvalidTimeText);
    // Scales the fraction to nanoseconds: ".5" has n = 1, and 5 is multiplied by ten 8 times to
    // 500,000,000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    at += 1 + n;
  }
  int64_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int64_t oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(ErrInvalidTimeText);
    }
    // Seconds east of UTC, subtracted below: 12:00:00+02:00 has the offset 7200 and becomes
    // 10:00:00Z. The sign is read before at moves past the six characters of the offset.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return Fail(ErrInvalidTimeText);
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Text left over after the zone fails here, as do dates such as 30 February and a leap second
  // written as 60.
  if (at != s.size() || !ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Fail(ErrInvalidTimeText);
  }
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Years up to 9999 parse, and their nanoseconds do not fit 64 bits, so the sum is made in 128
  // bits and narrowed after the range check.
  const __int128 ns =
      static_cast<__int128>(days) * kDayNs +
      static_cast<__int128>((hour * 60 + minute) * 60 + second - offset) * kSecondNs + frac;
  constexpr int64_t kYearOneDays = -719'162;
  // Must come before the range check: year 1 lies far outside a TimePoint, yet it is how
  // formatTime writes the unset time.
  if (ns == static_cast<__int128>(kYearOneDays) * kDayNs) return TimePoint{};
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) {
    return Fail(ErrInvalidTimeText);
  }
  return TimePoint{std::chrono::nanoseconds(static_cast<int64_t>(ns))};
}

}  // namespace ekv::repair

namespace ekv::json {
// Has to be declared before decodeTrackerFile makes the compiler instantiate the reading of
// TrackerFile, which is why the namespace is left and reopened here.
template <>
struct Codec<repair::Stamp> {
  static void Write(Writer& w, const repair::Stamp& s) { w.String(repair::formatTime(s.t)); }
  static Status Read(Reader& r, repair::Stamp& s) {
    // A null leaves s as it was, which is the unset time for a newly made Stamp. decodeTrackerFile
    // then decides whether the time may be unset.
    if (EKV_TRY(r.ConsumeNull())) return base::Ok();
    if (EKV_TRY(r.Peek()) != Kind::kString) return base::Fail(r.Mismatch("time"));
    s.t = EKV_TRY(repair::parseTime(EKV_TRY(r.String())));
    return base::Ok();
  }
};
}  // namespace ekv::json

namespace ekv::repair {

// Written member by member rather than through a copy into TrackerFile: the
// tracker's lock is held while this runs.
Result<std::string> encodeTrackerFile(const std::map<std::string, Observation>& peers) {
  std::string out;
  // An estimate that avoids repeated growth while the lock is held; a longer text still fits, at
  // the price of a reallocation.
  out.reserve(32 + peers.size() * 160);
  json::Writer w(out);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("peers");
  w.BeginObject();
  for (const auto& [id, o] : peers) {
    w.Key(id);
    w.BeginObject();
    w.Key("first_failure");
    w.String(formatTime(o.FirstFailure));
    w.Key("last_observation");
    w.String(formatTime(o.LastObservation));
    w.Key("online");
    w.Bool(o.Online);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  // The writer's failure is looked at once, after the last member, so no partial text is returned
  // as a success.
  if (w.failure()) return Fail(*w.failure());
  return out;
}

Result<std::map<std::string, Observation>> decodeTrackerFile(std::string_view text) {
  Result<TrackerFile> f = json::Decode<TrackerFile>(text, json::kStrict);
  if (!f) {
    if (f.error().Is(json::ErrTrailingData)) return Fail(ErrTrailingTrackerData);
    return Fail(std::move(f).error());
  }
  // A file without a version leaves the member at 0 and is refused here like one with another
  // version.
  if (f->version != 1 || f->peers.size() > kMaxTrackedPeers) return Fail(ErrInvalidTrackerState);
  std::map<std::string, Observation> out;
  for (const auto& [id, o] : f->peers) {
    if (!libp2p::PeerId::Parse(id)) return Fail(ErrInvalidTrackedPeer);
    const TimePoint first = o.first_failure.t, last = o.last_observation.t;
    // The last observation must be set. An online peer has no first failure; an offline one has
    // one that is not later than its last observation. OfflineFor counts on this.
    const bool times_ok = last != TimePoint{} &&
                          (o.online ? first == TimePoint{} : first != TimePoint{} && first <= last);
    if (!times_ok) return Fail(ErrInvalidTrackedTimes);
    // The source map is already sorted by the same key, so each entry belongs at the end and the
    // hint saves the search.
    out.emplace_hint(
        out.end(), id,
        Observation{.FirstFailure = first, .LastObservation = last, .Online = o.online});
  }
  return out;
}

// ---- Tracker ----

Tracker::Tracker(std::chrono::nanoseconds max_gap, std::map<std::string, Observation> peers)
    : max_gap_(max_gap > std::chrono::nanoseconds::zero() ? max_gap : kDefaultMaxGap),
      peers_(std::move(peers)) {}

// Starts without any peers. The constructor replaces a max_gap that is not positive with
// kDefaultMaxGap.
std::unique_ptr<Tracker> NewTracker(std::chrono::nanoseconds max_gap) {
  return std::unique_ptr<Tracker>(new Tracker(max_gap));
}

Status Tracker::Observe(std::string_view peer, bool online, TimePoint now) {
  if (!libp2p::PeerId::Parse(peer)) return Fail(ErrInvalidObservationPeer);
  if (now == TimePoint{}) return Fail(ErrInvalidObservationTime);
  std::lock_guard lk(mu_);
  auto it = peers_.find(std::string(peer));
  // The limit stops new peers only; one already tracked can still be updated when the map is full.
  if (it == peers_.end() && peers_.size() >= kMaxTrackedPeers) {
    return Fail(ErrTooManyTrackedPeers);
  }
  Observation next{.LastObservation = now, .Online = online};
  if (!online) {
    next.FirstFailure = now;
    if (it != peers_.end()) {
      const Observation& prev = it->second;
      // A failure continues the run only if the previous observation also failed, is not later
      // than now and lies within max_gap_. With a gap of 5 minutes, failures at 10:00 and 10:04
      // keep 10:00 as the start, while the next at 10:20 starts a new run. Unobserved time is thus
      // not counted as offline, and a success clears the start.
      if (!prev.Online && prev.FirstFailure != TimePoint{} && now >= prev.LastObservation &&
          since(prev.LastObservation, now) <= max_gap_) {
        next.FirstFailure = prev.FirstFailure;
      }
    }
  }
  if (it == peers_.end()) {
    peers_.emplace(std::string(peer), next);
  } else {
    it->second = next;
  }
  return Ok();
}

// Zero stands for "not known to be offline": an unknown or online peer, a now before the last
// observation, or a last observation older than max_gap_. With a 5-minute gap, a run from 10:00
// last seen failing at 10:08 gives 10 minutes at 10:10 but zero at 10:14.
std::chrono::nanoseconds Tracker::OfflineFor(std::string_view peer, TimePoint now) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(std::string(peer));
  if (it == peers_.end()) return {};
  const Observation& o = it->second;
  if (o.Online || o.FirstFailure == TimePoint{} || now < o.LastObservation ||
      since(o.LastObservation, now) > max_gap_) {
    return {};
  }
  return since(o.FirstFailure, now);
}

bool Tracker::Eligible(std::string_view peer, TimePoint now) const {
  // Reaching the limit exactly is enough. The lock is taken inside OfflineFor, so it must not be
  // held here.
  return OfflineFor(peer, now) >= kReplaceAfter;
}

Status Tracker::Save(const localfs::Path& path, localfs::FileSystem& fs) const {
  std::string text;
  {
    // Only the encoding needs the lock; the slow file work below uses the copy in text and does
    // not hold up Observe.
    std::lock_guard lk(mu_);
    text = EKV_TRY(encodeTrackerFile(peers_));
  }
  // LoadTracker applies the same limit, so a larger record would be saved but could not be loaded
  // again.
  if (text.size() > static_cast<size_t>(kMaxTrackerFile)) return Fail(ErrTrackerTooLarge);
  // Lstat does not follow a symbolic link, so a link or folder at path is refused rather than
  // replaced. A missing file is the normal first save.
  if (Result<localfs::FileInfo> st = fs.Lstat(path); st) {
    if (!st->regular) return Fail(ErrTrackerDestination);
  } else if (!st.error().IsNotExist()) {
    return Fail(std::move(st).error());
  }

  // A bare file name has an empty parent. The temporary file goes into the destination's own
  // folder so that the rename stays within one file system.
  const localfs::Path dir = path.has_parent_path() ? path.parent_path() : localfs::Path(".");
  EKV_CHECK(localfs::PrivateDir(dir, fs));
  std::unique_ptr<localfs::RandomFile> file;
  localfs::Path tmp;
  // Only a name that is already taken leads to another try, with new random bytes, for at most 101
  // attempts; other errors end the save at once.
  for (int attempt = 0; !file; ++attempt) {
    uint8_t r[16];
    EKV_CHECK(crypto::RandomBytes(base::MutableByteView(r, sizeof r)));
    tmp = dir / (".uptime-" + encoding::HexEncode(base::ByteView(r, sizeof r)));
    Result<std::unique_ptr<localfs::RandomFile>> made = fs.Create(tmp);
    if (made) {
      file = std::move(*made);
    } else if (!made.error().IsExist() || attempt >= 100) {
      return Fail(std::move(made).error());
    }
  }

  // From here st holds the first failure, and each later step runs only while it is still good.
  Status st = file->Chmod(0600);
  base::ByteView rest = base::AsBytes(text);
  for (int64_t at = 0; st && !rest.empty();) {
    Result<size_t> n = file->WriteAt(at, rest);
    if (!n) {
      st = Fail(std::move(n).error());
    } else if (*n == 0) {
      // A write that makes no progress would repeat this loop forever, so it is turned into a
      // disk-full error.
      st = Fail(base::Error::FromErrno(ENOSPC, "write"));
    } else {
      rest = rest.subspan(*n);
      at += static_cast<int64_t>(*n);
    }
  }
  // The contents are flushed before the rename, so that after a power cut path does not name a
  // file whose data never reached the disk.
  if (st) st = file->Flush();
  if (st) st = file->Close();
  if (st) st = fs.Rename(tmp, path);
  if (!st) {
    (void)file->Close();
    (void)fs.Remove(tmp);
    // The old record is still in place. The results of the clean-up are dropped so that the caller
    // sees the first error.
    return st;
  }
  // Until the folder is flushed a power cut can bring the old record back,
  // so a failure here is the save's failure.
  if (Status synced = fs.SyncDir(dir); !synced) {
    // The rename has already taken place, so path holds the new record even though the save
    // reports a failure.
    return Fail(base::Error::Wrap("flush folder", std::move(synced).error()));
  }
  return Ok();
}

Result<std::unique_ptr<Tracker>> LoadTracker(const localfs::Path& path,
                                             std::chrono::nanoseconds max_gap,
                                             localfs::FileSystem& fs) {
  // A missing file comes back as Lstat's own error, so a caller can tell it from a damaged one.
  const localfs::FileInfo info = EKV_TRY(fs.Lstat(path));
  if (!info.regular || info.size > kMaxTrackerFile) return Fail(ErrInvalidTrackerFile);
  // The limit is given again because the file may have grown since Lstat. That case ends as
  // ErrTrackerTooLarge, while a size already too large above is ErrInvalidTrackerFile.
  Result<base::Bytes> data = localfs::Read(path, kMaxTrackerFile, fs);
  if (!data) {
    if (data.error().Is(localfs::ErrExceedsLimit)) return Fail(ErrTrackerTooLarge);
    if (data.error().Is(localfs::ErrInvalidStateFile)) return Fail(ErrInvalidTrackerFile);
    return Fail(std::move(data).error());
  }
  std::map<std::string, Observation> peers = EKV_TRY(decodeTrackerFile(base::AsText(*data)));
  return std::unique_ptr<Tracker>(new Tracker(max_gap, std::move(peers)));
}

}  // namespace ekv::repair
