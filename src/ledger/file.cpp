// The ledger file: the genesis profile and the blocks, nothing derived. On
// economy 3 older blocks move into write-once archive segments named by their
// SHA-256, so that a save writes at most one new segment and a short file.
#include <algorithm>
#include <ctime>
#include <mutex>

#include "ledger/internal.hpp"
#include "localfs/localfs.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::ledger {

using localfs::FileSystem;
using localfs::Path;

namespace {

// Appended to the whole ledger name, so "ledger.json" keeps its segments in "ledger.json.segments"
// beside it and two ledgers in one folder never share segments.
constexpr std::string_view kSegmentDirSuffix = ".segments";

base::Result<Path> absolute(const std::string& path) {
  std::error_code ec;
  Path p = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::Error::FromCode(ec, "absolute " + path));
  return p;
}

// A bare name such as "ledger.json" has an empty parent; "." gives createTemp and SyncDir a folder
// they can name.
Path folderOf(const Path& path) {
  Path parent = path.parent_path();
  return parent.empty() ? Path(".") : parent;
}

Path segmentDir(const Path& ledger_path) {
  return Path(ledger_path.string() + std::string(kSegmentDirSuffix));
}

// The name is the prefix followed by a random 64-bit number in decimal. If the random source
// fails, the save fails with it.
base::Result<std::string> tempName(std::string_view prefix) {
  uint64_t r = 0;
  EKV_CHECK(crypto::RandomBytes(base::MutableByteView(reinterpret_cast<uint8_t*>(&r), sizeof r)));
  return std::string(prefix).append(std::to_string(r));
}

// An exclusively created temporary file under a random name in dir.
base::Result<std::pair<std::unique_ptr<localfs::RandomFile>, Path>> createTemp(
    FileSystem& fs, const Path& dir, std::string_view prefix) {
  // Only a name that is already taken is worth another draw. Other errors return at once, and so
  // does the 101st clash.
  for (int attempt = 0;; ++attempt) {
    Path p = dir / EKV_TRY(tempName(prefix));
    auto f = fs.Create(p);
    if (f) return std::pair{std::move(*f), std::move(p)};
    if (!f.error().IsExist() || attempt >= 100) return base::Fail(f.error());
  }
}

// WriteAt may take less than it is given, so each round continues at the offset reached so far. A
// write of zero bytes becomes EIO, since the loop would otherwise never end.
base::Status writeAll(localfs::RandomFile& f, base::ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = EKV_TRY(f.WriteAt(static_cast<int64_t>(done), data.subspan(done)));
    if (n == 0) return base::Fail(base::Error::FromErrno(EIO, "write ledger file"));
    done += n;
  }
  return base::Ok();
}

// Writes, flushes and closes; the first failure wins, the file is closed either way.
base::Status fillAndClose(localfs::RandomFile& f, std::string_view data, bool chmod) {
  base::Status st = base::Ok();
  // The mode is narrowed while the file is still empty, so no ledger text is ever stored under a
  // wider one.
  if (chmod) st = f.Chmod(0600);
  if (st) st = writeAll(f, base::AsBytes(data));
  // The callers give the file its final name only after this returns, so that name never stands
  // for contents that were not flushed.
  if (st) st = f.Flush();
  base::Status closed = f.Close();
  if (!st) return st;
  return closed;
}

// Drops a temporary name on whichever path leaves the scope; a failed removal is ignored. The path
// is held by reference and must outlive the guard.
struct RemoveOnExit {
  FileSystem& fs;
  const Path& path;
  bool armed = true;
  ~RemoveOnExit() {
    if (armed) (void)fs.Remove(path);
  }
};

// The blocks must already be JSON text, as they are joined without escaping or checks. An empty
// list gives "[]".
void appendJoined(std::string& out, std::span<const std::string> blocks) {
  out += '[';
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += ',';
    out += blocks[i];
  }
  out += ']';
}

}  // namespace

// ------------------------------------------------------------ records ---

base::Result<std::string> encodeLedgerFile(const std::optional<archiveHeader>& archive,
                                           const Config& cfg, std::span<const std::string> blocks) {
  // Only a size hint: one extra byte per block for its comma and 256 for the rest. A longer config
  // merely makes the string grow.
  size_t size = 256;
  for (const auto& b : blocks) size += b.size() + 1;
  std::string out;
  out.reserve(size);
  out += '{';
  // Without an archive the key is left out altogether, and LoadAt takes its absence to mean that
  // the file holds the whole chain.
  if (archive) {
    out += "\"archive\":";
    EKV_CHECK(json::EncodeTo(out, *archive));
    out += ',';
  }
  // The version is written as literal text here, while LoadAt compares it with kLedgerFileVersion,
  // so the two have to change together.
  out += "\"version\":6,\"config\":";
  EKV_CHECK(json::EncodeTo(out, cfg));
  out += ",\"blocks\":";
  // An empty list is stored as null, not "[]". Changing this changes the bytes of an empty ledger
  // and of one whose last block has just closed a segment.
  if (blocks.empty()) {
    out += "null";
  } else {
    appendJoined(out, blocks);
  }
  out += '}';
  return out;
}

// The reference to the previous segment is part of the text, so a segment's digest also fixes the
// segment before it, and through that the chain back to the first.
base::Result<std::string> encodeSegment(const segmentRef& previous,
                                        std::span<const std::string> blocks) {
  std::string out = "{\"previous\":";
  EKV_CHECK(json::EncodeTo(out, previous));
  out += ",\"blocks\":";
  appendJoined(out, blocks);
  out += '}';
  return out;
}

// Strict decoding refuses undeclared keys. Text after the object gets the ledger's own error, and
// other decoding errors pass through unchanged.
base::Result<diskLedger> decodeLedgerFile(std::string_view text) {
  auto r = json::Decode<diskLedger>(text, json::kStrict);
  if (!r && r.error().Is(json::ErrTrailingData)) return base::Fail(ErrTrailingLedger);
  return r;
}

base::Result<archiveSegment> decodeSegment(std::string_view text) {
  auto r = json::Decode<archiveSegment>(text, json::kStrict);
  if (!r && r.error().Is(json::ErrTrailingData)) return base::Fail(ErrTrailingSegment);
  return r;
}

// -------------------------------------------------------------- files ---

std::string segmentDigest(base::ByteView data) { return encoding::HexEncode(crypto::Sha256(data)); }

// Works out where a segment belongs without checking that it is there. The digest must be 64
// lower-case hex digits before it becomes part of a path, so a reference read from a file cannot
// lead out of the folder. Lstat sees a linked folder as a link, which is refused.
base::Result<Path> segmentPath(FileSystem& fs, const Path& path, const segmentRef& ref) {
  if (!encoding::IsLowerHex(ref.Digest, 64)) return base::Fail(ErrSegmentReference);
  const Path dir = segmentDir(path);
  const localfs::FileInfo info = EKV_TRY(fs.Lstat(dir));
  if (!info.directory || info.symlink) return base::Fail(ErrSegmentDirectory);
  return dir / (ref.Digest + ".json");
}

// Stores one closed group and returns the reference the next segment or the ledger header will
// carry. Heights are cumulative: 128 blocks after a prefix of height 128 give height 256.
base::Result<segmentRef> publishSegment(FileSystem& fs, const Path& path,
                                        const segmentRef& previous,
                                        std::span<const std::string> blocks) {
  const std::string data = EKV_TRY(encodeSegment(previous, blocks));
  // Checked before the disk is touched, so a group that is too large leaves neither a folder nor a
  // file.
  if (data.size() > static_cast<size_t>(kSegmentFileLimit)) {
    return base::Fail(ErrSegmentTooLarge);
  }
  const segmentRef ref{previous.Height + blocks.size(), segmentDigest(base::AsBytes(data))};
  const Path dir = segmentDir(path);
  // The folder has to exist before segmentPath runs, because that function fails when it finds
  // none.
  EKV_CHECK(localfs::PrivateDir(dir, fs));
  const Path target = EKV_TRY(segmentPath(fs, path, ref));
  // The name is the digest of the text, so a file already there is either this very segment, which
  // is reused unwritten, or one whose contents have changed.
  auto existing = localfs::Read(target, kSegmentFileLimit, fs);
  if (existing) {
    if (base::AsText(*existing) != data) return base::Fail(ErrDamagedSegment);
    return ref;
  }
  if (!existing.error().IsNotExist()) return base::Fail(existing.error());

  auto [tmp, tmp_path] = EKV_TRY(createTemp(fs, dir, ".pending-"));
  {
    // The guard stays armed even on success: the link gives the file its lasting name, and the
    // temporary one goes when this scope ends, ahead of the folder flush below.
    RemoveOnExit cleanup{fs, tmp_path};
    EKV_CHECK(fillAndClose(*tmp, data, false));
    EKV_CHECK(fs.Link(tmp_path, target));
  }
  // The ledger file about to name this segment must not outlive it across a
  // power cut, so a failed flush of the folder fails the save.
  EKV_CHECK(fs.SyncDir(dir));
  return ref;
}

// Replaces the ledger file as a whole: the text goes to a temporary file first, and the rename
// swaps it in, so a reader finds either the old or the new ledger.
base::Status writeSnapshot(FileSystem& fs, const Path& path, std::string_view data) {
  if (data.size() > static_cast<size_t>(kLedgerFileLimit)) {
    return base::Fail(ErrSnapshotTooLarge);
  }
  // A missing destination is normal on a first save. A folder or a link under that name is
  // refused, not replaced.
  if (auto info = fs.Lstat(path); info) {
    if (!info->regular || info->symlink) return base::Fail(ErrDestinationNotRegular);
  } else if (!info.error().IsNotExist()) {
    return base::Fail(info.error());
  }
  const Path dir = folderOf(path);
  // The temporary file lies in the destination's own folder, so the rename stays within one file
  // system and one SyncDir covers both names.
  auto [tmp, tmp_path] = EKV_TRY(createTemp(fs, dir, ".ledger-"));
  RemoveOnExit cleanup{fs, tmp_path};
  EKV_CHECK(fillAndClose(*tmp, data, true));
  EKV_CHECK(fs.Rename(tmp_path, path));
  // After the rename the temporary name no longer exists, so there is nothing left to remove.
  cleanup.armed = false;
  // A save is reported only once the new name is durable: a block whose
  // save succeeded must survive a power cut.
  return fs.SyncDir(dir);
}

// ------------------------------------------------------------- ledger ---

base::Status Ledger::persist(FileSystem& fs, const std::string& path,
                             std::span<const Block* const> blocks, bool reuse) {
  auto encodeAll =
      [](std::span<const Block* const> list) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const Block* b : list) out.push_back(EKV_TRY(json::Encode(*b)));
    return out;
  };
  // Other economies have no archive: each save encodes the full list of blocks into the one file.
  if (cfg_.EconomyVersion != 3) {
    const auto encoded = EKV_TRY(encodeAll(blocks));
    const std::string data = EKV_TRY(encodeLedgerFile(std::nullopt, cfg_, encoded));
    return writeSnapshot(fs, path, data);
  }

  const Path abs = EKV_TRY(absolute(path));
  segmentRef prefix;
  // The cursor is trusted only for the path it was recorded for. Otherwise the prefix stays at
  // height 0 and archiving starts again from the first block.
  if (reuse && cursor_.path == abs.string()) {
    prefix = cursor_.prefix;
    if (prefix.Height != 0) {
      const Path seg = EKV_TRY(segmentPath(fs, abs, prefix));
      // A light check that the newest segment is still a regular file of plausible size. Its
      // contents are not read here; loading checks the digest.
      const localfs::FileInfo info = EKV_TRY(fs.Lstat(seg));
      if (!info.regular || info.symlink || info.size < 1 || info.size > kSegmentFileLimit) {
        return base::Fail(ErrInvalidSegment);
      }
    }
  }
  // Also keeps the subspan below within range.
  if (blocks.size() < prefix.Height) return base::Fail(ErrArchiveExceedsTip);

  std::span<const Block* const> rest = blocks.subspan(prefix.Height);
  // Only a block the ledger holds at that height may take the text kept for
  // it; any other list is encoded afresh.
  auto textOf = [this, &blocks](size_t at) -> base::Result<std::string> {
    const Block* b = blocks[at];
    if (at < blocks_.size() && blocks_[at].get() == b) {
      for (auto& [kept, text] : tailText_) {
        if (kept != b) continue;
        // The text is moved out, so the entry is blanked to keep an emptied string from being
        // handed out again.
        kept = nullptr;
        return std::move(text);
      }
    }
    return json::Encode(*b);
  };
  std::vector<std::string> group;
  std::vector<const Block*> grouped;
  // Each pass fills one group. With 300 blocks and no prefix, two passes publish blocks 1 to 128
  // and 129 to 256, and the third runs out after 44, which stay in group for the ledger file. With
  // exactly 256 the last group is empty.
  for (;;) {
    group.clear();
    grouped.clear();
    uint64_t bytes = 0;
    bool closed = false;
    const size_t from = blocks.size() - rest.size();
    for (size_t i = from; i < blocks.size(); ++i) {
      group.push_back(EKV_TRY(textOf(i)));
      grouped.push_back(blocks[i]);
      bytes += group.back().size() + 1;
      // Whichever limit comes first closes the group, and the block that reaches it is included.
      // The open remainder is therefore always shorter than kSegmentBlocks, which replayArchived
      // insists on.
      if (group.size() == kSegmentBlocks || bytes >= kSegmentCloseBytes) {
        closed = true;
        break;
      }
    }
    if (!closed) break;
    // Segments are on disk before the file that names them. If a later step fails, the next save
    // finds the same segment under its digest and takes it over.
    prefix = EKV_TRY(publishSegment(fs, abs, prefix, group));
    rest = rest.subspan(group.size());
  }

  const std::string tip = blocks.empty() ? genesisID_ : blocks.back()->Hash();
  const archiveHeader header{prefix, blocks.size(), tip};
  const std::string data = EKV_TRY(encodeLedgerFile(header, cfg_, group));
  // Texts taken above are gone from the cache; this save's tail refills it
  // once it is on disk.
  tailText_.clear();
  EKV_CHECK(writeSnapshot(fs, abs, data));
  // Moved only after the file is written; after a failure the cursor still describes the last
  // complete save.
  cursor_ = {abs.string(), prefix};
  for (size_t i = 0; i < group.size(); ++i) tailText_.emplace_back(grouped[i], std::move(group[i]));
  return base::Ok();
}

// Passing false for reuse makes an economy 3 save start from the first block, so it compares
// existing segments with the ledger's text and writes missing ones again.
base::Status Ledger::Save(const std::string& path, FileSystem& fs) {
  std::unique_lock lock(mu_);
  std::vector<const Block*> list;
  list.reserve(blocks_.size());
  for (const auto& b : blocks_) list.push_back(b.get());
  return persist(fs, path, list, false);
}

// The block goes to disk before it goes into memory. A validation or save failure returns before
// state_ and blocks_ change, so the caller can offer the same block again.
base::Status Ledger::ApplyBlockAndSave(const Block& in, int64_t now, const std::string& path,
                                       FileSystem& fs) {
  std::unique_lock lock(mu_, std::defer_lock);
  Copied c = EKV_TRY(validateAndApply(in, now, lock));
  std::vector<const Block*> list;
  list.reserve(blocks_.size() + 1);
  for (const auto& x : blocks_) list.push_back(x.get());
  // The new block is not in blocks_ yet, so textOf encodes it afresh instead of looking for kept
  // text.
  list.push_back(c.block.get());
  EKV_CHECK(persist(fs, path, list, true));
  state_ = std::make_shared<State>(std::move(c.applied.state));
  commit(std::move(c.block), std::move(c.applied.payouts), std::move(c.applied.ids));
  return base::Ok();
}

base::Result<std::unique_ptr<Ledger>> Ledger::Load(const std::string& path, ledger::Config cfg,
                                                   FileSystem& fs, PageValidator validate) {
  return LoadAt(path, std::move(cfg), static_cast<int64_t>(::time(nullptr)), fs,
                std::move(validate));
}

// Starts from a fresh ledger for cfg and replays the stored blocks into it. Nothing derived is
// read from the file, and a failure returns no ledger at all.
base::Result<std::unique_ptr<Ledger>> Ledger::LoadAt(const std::string& path, ledger::Config cfg,
                                                     int64_t now, FileSystem& fs,
                                                     PageValidator validate) {
  std::unique_ptr<Ledger> l = EKV_TRY(New(std::move(cfg), std::move(validate)));
  diskLedger file;
  {
    // Folders, links and oversized files are refused before any reading. A missing file passes its
    // own error on, so a caller can tell it from a damaged one.
    const localfs::FileInfo info = EKV_TRY(fs.Lstat(path));
    if (!info.regular || info.symlink || info.size > kLedgerFileLimit) {
      return base::Fail(ErrInvalidSnapshot);
    }
    auto data = localfs::Read(path, kLedgerFileLimit, fs);
    if (!data) {
      const base::Error& e = data.error();
      if (e.Is(localfs::ErrChangedWhileOpening) || e.Is(localfs::ErrInvalidStateFile)) {
        return base::Fail(ErrLedgerChanged);
      }
      if (e.Is(localfs::ErrExceedsLimit)) return base::Fail(ErrInvalidSnapshot);
      return base::Fail(e);
    }
    file = EKV_TRY(decodeLedgerFile(base::AsText(*data)));
  }
  if (file.Version != kLedgerFileVersion || file.Config.EconomyVersion != l->cfg_.EconomyVersion ||
      GenesisID(file.Config) != l->genesisID_) {
    return base::Fail(ErrGenesisMismatch);
  }
  if (file.Archive) {
    EKV_CHECK(l->replayArchived(fs, path, file, now));
  } else {
    // replay takes a list of runs; an unarchived file is a single run.
    std::vector<Block>* run = &file.Blocks;
    EKV_CHECK(l->replay({&run, 1}, now, false));
  }
  return l;
}

// Follows the references from the newest segment to the oldest, checking each, then replays the
// blocks in height order and compares the result with the header.
base::Status Ledger::replayArchived(FileSystem& fs, const std::string& path, diskLedger& file,
                                    int64_t now) {
  const Path abs = EKV_TRY(absolute(path));
  const archiveHeader& h = *file.Archive;
  // The order matters: the heights are compared first so that the subtraction cannot wrap below
  // zero.
  if (cfg_.EconomyVersion != 3 || h.Height < h.Prefix.Height ||
      file.Blocks.size() != h.Height - h.Prefix.Height || file.Blocks.size() >= kSegmentBlocks) {
    return base::Fail(ErrArchiveHeader);
  }
  std::vector<std::vector<Block>> segments;  // newest first
  for (segmentRef ref = h.Prefix;;) {
    // The chain ends at height 0, where the digest must be empty. Each earlier reference has a
    // lower height than the one before, so the walk always ends.
    if (ref.Height == 0) {
      if (!ref.Digest.empty()) return base::Fail(ErrIncompleteChain);
      break;
    }
    auto seg_path = segmentPath(fs, abs, ref);
    if (!seg_path) {
      return base::Fail(base::Error::Wrap(
          base::Sprintf("open ledger segment at %llu", static_cast<unsigned long long>(ref.Height)),
          std::move(seg_path).error()));
    }
    auto data = localfs::Read(*seg_path, kSegmentFileLimit, fs);
    if (!data) {
      return base::Fail(base::Error::Wrap(
          base::Sprintf("read ledger segment at %llu", static_cast<unsigned long long>(ref.Height)),
          std::move(data).error()));
    }
    // The digest is checked before decoding, so altered text is reported as a checksum failure,
    // whatever it would have decoded to.
    if (segmentDigest(*data) != ref.Digest) return base::Fail(ErrSegmentChecksum);
    archiveSegment seg = EKV_TRY(decodeSegment(base::AsText(*data)));
    const size_t n = seg.Blocks.size();
    // A segment at height 256 whose previous height is 128 must hold 128 blocks, the last at
    // height 256. Fewer than kSegmentBlocks is allowed, since size can close a group early.
    if (n < 1 || n > kSegmentBlocks || seg.Previous.Height >= ref.Height ||
        n != ref.Height - seg.Previous.Height || seg.Blocks.back().Height != ref.Height) {
      return base::Fail(ErrBrokenChain);
    }
    segments.push_back(std::move(seg.Blocks));
    ref = std::move(seg.Previous);
  }
  std::vector<std::vector<Block>*> runs;
  // The runs point into segments, which must not grow from here on.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) runs.push_back(&*it);
  runs.push_back(&file.Blocks);
  EKV_CHECK(replay(runs, now, true));
  if (state_->Height != h.Height || state_->Tip != h.Tip) return base::Fail(ErrArchivedTip);
  // Set only after the whole chain has checked out. The next ApplyBlockAndSave to this path then
  // continues from the newest segment.
  cursor_ = {abs.string(), h.Prefix};
  return base::Ok();
}

}  // namespace ekv::ledger
