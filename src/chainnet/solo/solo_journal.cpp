/*
 * Keeps signed capacity reports for hourly slots on disk and in memory until the ledger moves past
 * them. Reports are grouped into JSON pages by slot number, inside a folder named after the
 * genesis, peer and both signer addresses. A successful open must come before record; it checks
 * the stored pages and loads their unsettled reports into pending_. From then on record appends
 * one report at a time, writing its page before memory changes, while pending and reports read the
 * queue. These methods share pending_, projected_ and trash_ under mu_, and prune drops what the
 * ledger has passed.
 */
#include "chainnet/solo/solo_journal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "chainnet/storage/capacity.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "rewards/engine.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Status;

namespace {

// Collects every name before returning, so open can delete pages while it walks the list. Errors
// land in ec instead of being thrown, including one raised partway through the listing.
base::Result<std::vector<std::string>> sortedNames(const localfs::Path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
  if (ec) return Fail(base::Error::FromErrno(ec.value(), "list " + dir.string()));
  std::sort(out.begin(), out.end());
  return out;
}

base::Bytes keyBytes(const crypto::Ed25519PublicKey& k) { return base::Bytes(k.begin(), k.end()); }

}  // namespace

std::string soloFolderName(std::string_view genesis, std::string_view peer,
                           std::string_view host_address, std::string_view seat_address) {
  // The slash keeps neighbouring parts apart: "ab" then "c" gives "ab/c", while "a" then "bc"
  // gives "a/bc". Hashing turns any input into 64 hex digits, so no character of a peer or address
  // reaches the path.
  std::string text;
  for (std::string_view part : {genesis, peer, host_address}) {
    text += part;
    text += '/';
  }
  text += seat_address;
  return encoding::HexEncode(crypto::Sha256(base::AsBytes(text)));
}

localfs::Path soloFolder(const localfs::Path& parent, const soloSigners& who) {
  return parent / soloFolderName(who.genesis, who.peer, who.host->Address(), who.seat->Address());
}

localfs::Path soloPage(const localfs::Path& dir, uint64_t n) {
  // Twenty digits hold the largest uint64_t, and with ".json" and the terminator the name fits in
  // 32 bytes. Zero padding makes name order equal page order, which open relies on.
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.json", static_cast<unsigned long long>(n));
  return dir / name;
}

// Nullopt means the name does not have a page's shape and can be ignored. A name of the right
// shape with bad digits, an overflow or a number above max gives max + 1, so the caller can tell a
// damaged page from an unrelated file.
std::optional<uint64_t> soloPageNumber(std::string_view name, uint64_t max) {
  if (name.size() != kSoloPageNameChars || !name.ends_with(".json")) return std::nullopt;
  const std::string_view digits = name.substr(0, 20);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size() || n > max) return max + 1;
  return n;
}

// Sets no limit on the count, though decodeSoloPage refuses an empty page or one above
// kSoloPageSlots. Callers keep within that by passing distinct slots of a single page.
base::Result<std::string> encodeSoloPage(const std::vector<capacityReport>& page) {
  return json::Encode(page);
}

std::optional<std::vector<capacityReport>> decodeSoloPage(std::string_view text) {
  auto page = json::Decode<std::vector<capacityReport>>(text);
  if (!page || page->empty() || page->size() > kSoloPageSlots) return std::nullopt;
  return std::move(*page);
}

// Checks a report's anchor against the ledger: the block at AnchorHeight must hash to Parent and
// have an earlier slot than the report. The two welcome heights must name different addresses, the
// first being the host's own, and neither may lie above the anchor. With heights 1 and 2, the
// anchor must be at least 2.
bool soloAnchorOK(const ledger::Ledger& l, const capacityReport& r) {
  if (!r.Solo || r.WalletHeight == 0 || r.OtherHeight == 0 || r.WalletHeight == r.OtherHeight)
    return false;
  if (r.AnchorHeight < std::max(r.WalletHeight, r.OtherHeight) || r.Host.size() != 32) return false;
  const auto [anchor, anchored] = l.BlockAt(r.AnchorHeight);
  if (!anchored || anchor.Hash() != r.Parent || anchor.Slot >= r.Slot) return false;
  const auto [own, has_own] = l.BlockAt(r.WalletHeight);
  if (!has_own || own.WelcomeAddress != wallet::AddressFromPublicKey(r.Host)) return false;
  const auto [other, has_other] = l.BlockAt(r.OtherHeight);
  return has_other && !other.WelcomeAddress.empty() && other.WelcomeAddress != own.WelcomeAddress;
}

// Host and Slot must be filled in first, since the search and the final check use them. Nonzero
// heights are kept, which spares the scan from block 1.
bool setSoloAnchor(const ledger::Ledger& l, capacityReport& r) {
  r.Solo = true;
  const ledger::Totals t = l.Totals();
  r.Parent = t.Tip;
  r.AnchorHeight = t.Height;
  if (r.WalletHeight == 0 || r.OtherHeight == 0) {
    const std::string host = wallet::AddressFromPublicKey(r.Host);
    // The scan stops once both heights are known, and a repeat overwrites the earlier find. If
    // blocks 1 and 2 welcome the host and 3 someone else, the result is 2 and 3.
    for (uint64_t h = 1; h <= t.Height && (r.WalletHeight == 0 || r.OtherHeight == 0); ++h) {
      const auto [b, found] = l.BlockAt(h);
      if (!found) return false;
      if (b.WelcomeAddress.empty()) continue;
      if (b.WelcomeAddress == host) {
        r.WalletHeight = h;
      } else {
        r.OtherHeight = h;
      }
    }
  }
  return soloAnchorOK(l, r);
}

Status soloJournal::open(const localfs::Path& parent, const ledger::Ledger& l,
                         const soloSigners& who, localfs::FileSystem& fs) {
  std::lock_guard lk(mu_);
  if (opened_) return Fail(kSoloOpenedTwice);
  const ledger::Config cfg = l.Config();
  // Economy 3 refuses every solo report: its pages could only ever fail the
  // next start, so none is read or written.
  if (cfg.EconomyVersion != 2) {
    opened_ = true;
    fs_ = &fs;
    return base::Ok();
  }
  EKV_CHECK(localfs::PrivateDir(parent, fs));
  const localfs::Path dir = soloFolder(parent, who);
  EKV_CHECK(localfs::PrivateDir(dir, fs));
  // Page writes make only the page's own folder durable; a folder lost in a
  // power cut would take every acknowledged page with it.
  const localfs::Path above = parent.parent_path();
  if (!above.empty()) EKV_CHECK(fs.SyncDir(above));
  EKV_CHECK(fs.SyncDir(parent));
  const auto names = EKV_TRY(sortedNames(dir));

  const uint64_t first = l.NextWelcomeSlot();
  const uint64_t terminal = cfg.TerminalSlots();
  const base::Bytes host = keyBytes(who.host->PublicKey());
  const base::Bytes seat = keyBytes(who.seat->PublicKey());
  std::vector<capacityReport> loaded;
  ledger::Amount projected = 0;
  for (const std::string& name : names) {
    const auto n = soloPageNumber(name, terminal / kSoloPageSlots);
    if (!n) continue;
    const localfs::Path path = dir / name;
    auto info = fs.Lstat(path);
    if (*n > terminal / kSoloPageSlots || (info && info->symlink)) return Fail(kSoloBadPage);
    // With 60 slots a page and first at 125, pages 0 and 1 are wholly settled and go, while page 2
    // is read and its slots 120 to 124 are skipped below. A failed removal is harmless here, as
    // the next open tries again.
    if (*n < first / kSoloPageSlots) {
      (void)fs.Remove(path);
      continue;
    }
    const auto text = EKV_TRY(localfs::Read(path, kSoloPageBytes, fs));
    auto page = decodeSoloPage(base::AsText(text));
    if (!page) return Fail(kSoloBadData);
    for (const capacityReport& r : *page) {
      if (r.Slot / kSoloPageSlots != *n) return Fail(kSoloWrongPage);
      if (r.Slot < first) continue;
      // Slots must rise strictly across pages as well as within one, which also rules out
      // duplicates. A single bad report fails the whole open.
      const bool ok = loaded.size() < kSoloPendingLimit &&
                      (loaded.empty() || r.Slot > loaded.back().Slot) && r.Slot < terminal &&
                      r.Solo && r.Peer == who.peer && r.Host == host && r.Seat == seat &&
                      r.valid(r.Slot, r.Parent, cfg) && soloAnchorOK(l, r);
      if (!ok) return Fail(kSoloBadObservation);
      loaded.push_back(r);
      projected += cfg.HourlyEmission(r.Slot);
    }
  }
  // Members change only after every page has passed, so a failed open leaves the journal closed
  // and it can be tried again.
  opened_ = true;
  dir_ = dir;
  pending_ = std::move(loaded);
  projected_ = projected;
  fs_ = &fs;
  return base::Ok();
}

// The caller must hold mu_. A page is queued for deletion only when its last pending report goes:
// with slots 118, 119 and 120 pending, first at 119 drops 118 and queues nothing, while first at
// 120 also drops 119 and queues page 1.
void soloJournal::prune(const ledger::Ledger& l) {
  const uint64_t first = l.NextWelcomeSlot();
  const ledger::Config cfg = l.Config();
  size_t drop = 0;
  while (drop < pending_.size() && pending_[drop].Slot < first) {
    const uint64_t slot = pending_[drop].Slot;
    projected_ -= cfg.HourlyEmission(slot);
    ++drop;
    if (drop == pending_.size() || pending_[drop].Slot / kSoloPageSlots != slot / kSoloPageSlots)
      trash_.push_back(slot / kSoloPageSlots);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(drop));
}

Status soloJournal::record(const ledger::Ledger& l, const soloSigners& who, uint64_t bytes,
                           int64_t now, const std::function<bool()>& isolated) {
  std::lock_guard lk(mu_);
  if (!opened_) return Fail(kSoloClosed);
  // An empty dir_ marks a journal opened under an economy that takes no solo reports.
  if (dir_.empty()) return base::Ok();
  prune(l);
  // The list is cleared only after every removal succeeds. A retry meets pages already deleted, so
  // a missing file is not an error.
  for (uint64_t n : trash_) {
    Status st = fs_->Remove(soloPage(dir_, n));
    if (!st && !st.error().IsNotExist()) return st;
  }
  trash_.clear();

  const ledger::Config cfg = l.Config();
  const auto [slot, completed] = rewards::LatestCompletedSlot(now, cfg);
  if (!completed || slot >= cfg.TerminalSlots() || slot < l.NextWelcomeSlot() ||
      cfg.HourlyEmission(slot) == 0)
    return base::Ok();
  // One report per slot: repeated calls within the same hour end here, and pending_ stays in
  // rising order.
  if (!pending_.empty() && pending_.back().Slot >= slot) return base::Ok();
  if (pending_.size() >= kSoloPendingLimit) return Fail(kSoloFull);

  capacityReport r;
  r.WalletHeight = own_;
  r.OtherHeight = other_;
  r.Genesis = who.genesis;
  r.Slot = slot;
  r.Peer = who.peer;
  r.Bytes = bytes;
  r.Host = keyBytes(who.host->PublicKey());
  r.Seat = keyBytes(who.seat->PublicKey());
  if (!setSoloAnchor(l, r)) return base::Ok();
  own_ = r.WalletHeight;
  other_ = r.OtherHeight;
  // Taken after setSoloAnchor has filled in the parent and heights, and only once, so both keys
  // sign the same bytes.
  const base::Bytes signed_bytes = r.payload();
  const auto host_sig = who.host->Sign(signed_bytes);
  const auto seat_sig = who.seat->Sign(signed_bytes);
  r.HostSig.assign(host_sig.begin(), host_sig.end());
  r.SeatSig.assign(seat_sig.begin(), seat_sig.end());

  // The page is rewritten whole, so its other pending reports must be gathered first. With 119,
  // 120 and 121 pending and slot 122 new, page 2 is written with 120, 121 and 122.
  const uint64_t n = slot / kSoloPageSlots;
  auto from = pending_.end();
  while (from != pending_.begin() && std::prev(from)->Slot / kSoloPageSlots == n) --from;
  std::vector<capacityReport> page(from, pending_.end());
  page.push_back(r);
  const std::string text = EKV_TRY(encodeSoloPage(page));
  // A peer or a new block since anchoring means the committee can settle
  // this slot itself.
  if (!isolated() || l.Tip() != r.Parent) return base::Ok();
  // Disk comes before memory: if the write fails, pending_ and projected_ stay as they were.
  EKV_CHECK(localfs::AtomicWrite(soloPage(dir_, n), base::AsBytes(text), *fs_));
  pending_.push_back(std::move(r));
  projected_ += cfg.HourlyEmission(slot);
  return base::Ok();
}

// Gives the number of unsettled reports and the sum of their slots' hourly emission. Pruning here
// only queues old pages; their files go at the next record.
std::pair<size_t, ledger::Amount> soloJournal::pending(const ledger::Ledger& l) {
  std::lock_guard lk(mu_);
  prune(l);
  return {pending_.size(), projected_};
}

std::vector<capacityReport> soloJournal::reports(const ledger::Ledger& l, int limit) {
  std::lock_guard lk(mu_);
  prune(l);
  // Must precede the cast below, which would turn a negative limit into a huge count. Otherwise
  // the oldest reports are returned first.
  if (limit <= 0) return {};
  const size_t n = std::min(static_cast<size_t>(limit), pending_.size());
  // Whole copies: the byte strings are vectors, so nothing is shared.
  return std::vector<capacityReport>(pending_.begin(),
                                     pending_.begin() + static_cast<ptrdiff_t>(n));
}

}  // namespace ekv::chainnet
