// What the vault's tests share: the one fault file system, the vault's side
// files, and deterministic shard contents.
#pragma once

#include <stdlib.h>

#include <filesystem>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "platform/encoding/encoding.hpp"
#include "storage/internal.hpp"

namespace ekv::storage::testing {

using localfs::testing::ErrInjected;
using localfs::testing::FaultFs;
using localfs::testing::Killed;
using localfs::testing::Op;
using localfs::testing::Pending;

class TempDir : public localfs::testing::TempDir {
 public:
  TempDir() : localfs::testing::TempDir("ekv-vault") {}
};

// How many changing calls one state file write of a fresh target makes in an
// existing private folder.
inline int StateWriteCalls() {
  TempDir dir;
  FaultFs fs;
  if (!localfs::AtomicWrite(dir.Path("probe"), base::AsBytes("x"), fs)) std::abort();
  return fs.Calls();
}

// Deterministic distinct piece contents.
inline base::Bytes Piece(size_t size, uint32_t seed) {
  base::Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

inline base::Bytes ReadFileBytes(const std::string& path, int64_t offset, size_t n) {
  auto f = OsFileSystem()->Open(path, localfs::Access::kRead);
  if (!f) std::abort();
  base::Bytes out(n);
  auto got = (*f)->ReadAt(offset, out);
  if (!got) std::abort();
  out.resize(*got);
  return out;
}

inline void WriteFileBytes(const std::string& path, int64_t offset, base::ByteView data) {
  auto f = OsFileSystem()->Open(path, localfs::Access::kReadWrite);
  if (!f || !(*f)->WriteAt(offset, data)) std::abort();
}

}  // namespace ekv::storage::testing
