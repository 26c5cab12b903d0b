// What the ledger's own sources and tests share: the records of the ledger
// file and its archive segments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"

namespace ekv::ledger {

inline constexpr int64_t kLedgerFileLimit = 268'435'456;
inline constexpr int64_t kSegmentFileLimit = 5'246'976;
inline constexpr size_t kSegmentBlocks = 128;
inline constexpr uint64_t kSegmentCloseBytes = 1'048'576;
inline constexpr int64_t kLedgerFileVersion = 6;
inline constexpr uint64_t kSlotsPerHour = 360;
// Seats a committee record may list.
inline constexpr size_t kMaxSeats = 1'024;

struct archiveHeader {
  segmentRef Prefix;
  uint64_t Height = 0;
  std::string Tip;
  friend bool operator==(const archiveHeader&, const archiveHeader&) = default;
  template <class V>
  void Fields(V& v) {
    v("prefix", Prefix);
    v("height", Height);
    v("tip", Tip);
  }
};

// The reading form; writers assemble the same bytes from blocks they do not
// copy (encodeLedgerFile).
struct diskLedger {
  std::optional<archiveHeader> Archive;
  int64_t Version = 0;
  ledger::Config Config;
  std::vector<Block> Blocks;
  template <class V>
  void Fields(V& v) {
    v("archive", Archive, json::kOmitEmpty);
    v("version", Version);
    v("config", Config);
    v("blocks", Blocks);
  }
};

struct archiveSegment {
  segmentRef Previous;
  std::vector<Block> Blocks;
  template <class V>
  void Fields(V& v) {
    v("previous", Previous);
    v("blocks", Blocks);
  }
};

// The standard encoding of a ledger file whose blocks are already encoded.
base::Result<std::string> encodeLedgerFile(const std::optional<archiveHeader>& archive,
                                           const Config& cfg, std::span<const std::string> blocks);
base::Result<std::string> encodeSegment(const segmentRef& previous,
                                        std::span<const std::string> blocks);

// Strict decoding with the file's own failures for trailing data.
base::Result<diskLedger> decodeLedgerFile(std::string_view text);
base::Result<archiveSegment> decodeSegment(std::string_view text);

std::string segmentDigest(base::ByteView data);
base::Result<localfs::Path> segmentPath(localfs::FileSystem& fs, const localfs::Path& path,
                                        const segmentRef& ref);
base::Result<segmentRef> publishSegment(localfs::FileSystem& fs, const localfs::Path& path,
                                        const segmentRef& previous,
                                        std::span<const std::string> blocks);
base::Status writeSnapshot(localfs::FileSystem& fs, const localfs::Path& path,
                           std::string_view data);

// Stands a ledger on a state that this build's blocks cannot reach yet (a
// grown committee, long proof histories); tests only.
struct LedgerTestAccess {
  // A fresh copy put in force, so states taken before stay as they were.
  static State& state(Ledger& l) {
    std::unique_lock lock(l.mu_);
    auto own = std::make_shared<State>(*l.state_);
    l.state_ = own;
    return *own;
  }
};

}  // namespace ekv::ledger
