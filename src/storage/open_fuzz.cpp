// A vault file and its side files come from disk, where anything may have
// changed them. The input names changes to a small vault with shards, lease
// sets and a pending resize plan; Open must refuse it or give a vault whose
// every answer holds, and that keeps working. The vault lives in memory so
// each input costs little.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "localfs/fs.hpp"
#include "platform/encoding/encoding.hpp"
#include "storage/internal.hpp"
#include "storage/vault.hpp"

namespace {

using namespace ekv;
using base::Bytes;
using base::ByteView;
using base::Result;
using base::Status;
using localfs::Access;
using localfs::FileInfo;
using localfs::Path;

constexpr int64_t kPage = 4096;

// Sparse contents: pages that are all zero are not stored.
struct MemFile {
  int64_t size = 0;
  std::map<int64_t, Bytes> pages;
  uint64_t inode = 0;

  void read(int64_t at, uint8_t* out, size_t n) const {
    while (n > 0) {
      const int64_t page = at / kPage, in = at % kPage;
      const size_t take = std::min<size_t>(n, static_cast<size_t>(kPage - in));
      auto it = pages.find(page);
      if (it == pages.end()) {
        std::fill(out, out + take, 0);
      } else {
        std::copy_n(it->second.data() + in, take, out);
      }
      at += static_cast<int64_t>(take), out += take, n -= take;
    }
  }
  void write(int64_t at, const uint8_t* in, size_t n) {
    size = std::max(size, at + static_cast<int64_t>(n));
    while (n > 0) {
      const int64_t page = at / kPage, off = at % kPage;
      const size_t take = std::min<size_t>(n, static_cast<size_t>(kPage - off));
      const bool zero = std::all_of(in, in + take, [](uint8_t b) { return b == 0; });
      auto it = pages.find(page);
      if (it != pages.end() || !zero) {
        Bytes& p = pages[page];
        p.resize(kPage);
        std::copy_n(in, take, p.data() + off);
      }
      at += static_cast<int64_t>(take), in += take, n -= take;
    }
  }
  void truncate(int64_t n) {
    if (n < size) {
      pages.erase(pages.lower_bound((n + kPage - 1) / kPage), pages.end());
      if (auto it = pages.find(n / kPage); it != pages.end()) {
        std::fill(it->second.begin() + n % kPage, it->second.end(), 0);
      }
    }
    size = n;
  }
};

class MemFs final : public localfs::FileSystem {
 public:
  std::map<std::string, std::shared_ptr<MemFile>> files;
  std::set<std::string> dirs{"/v"};
  uint64_t next_inode = 1;

  class Handle final : public localfs::RandomFile {
   public:
    explicit Handle(std::shared_ptr<MemFile> f) : f_(std::move(f)) {}
    Result<size_t> ReadAt(int64_t offset, base::MutableByteView out) override {
      if (offset < 0) return base::Fail("bad offset");
      const int64_t n = std::clamp<int64_t>(f_->size - offset, 0, static_cast<int64_t>(out.size()));
      f_->read(offset, out.data(), static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    Result<size_t> WriteAt(int64_t offset, ByteView data) override {
      if (offset < 0) return base::Fail("bad offset");
      f_->write(offset, data.data(), data.size());
      return data.size();
    }
    Status Truncate(int64_t size) override {
      f_->truncate(size);
      return base::Ok();
    }
    Status Flush() override { return base::Ok(); }
    Result<FileInfo> Stat() override { return info(*f_); }
    Status Chmod(unsigned) override { return base::Ok(); }
    Status Lock() override { return base::Ok(); }
    Status Close() override { return base::Ok(); }

   private:
    std::shared_ptr<MemFile> f_;
  };

  static FileInfo info(const MemFile& f) {
    FileInfo i;
    i.regular = true;
    i.mode = 0600;
    i.device = 1;
    i.inode = f.inode;
    i.size = f.size;
    i.allocated = f.size;
    i.links = 1;
    return i;
  }
  static std::unexpected<base::Error> missing(const Path& p) {
    return base::Fail(base::Error::FromErrno(ENOENT, p.string()));
  }
  static std::string key(const Path& p) { return p.lexically_normal().string(); }

  Result<std::unique_ptr<localfs::RandomFile>> Create(const Path& path) override {
    const std::string k = key(path);
    if (files.contains(k) || dirs.contains(k)) {
      return base::Fail(base::Error::FromErrno(EEXIST, k));
    }
    if (!dirs.contains(key(path.parent_path()))) return missing(path);
    auto f = std::make_shared<MemFile>();
    f->inode = next_inode++;
    files[k] = f;
    return std::make_unique<Handle>(f);
  }
  Result<std::unique_ptr<localfs::RandomFile>> Open(const Path& path, Access) override {
    auto it = files.find(key(path));
    if (it == files.end()) return missing(path);
    return std::make_unique<Handle>(it->second);
  }
  Result<FileInfo> Lstat(const Path& path) override { return Stat(path); }
  Result<FileInfo> Stat(const Path& path) override {
    const std::string k = key(path);
    if (auto it = files.find(k); it != files.end()) return info(*it->second);
    if (dirs.contains(k)) {
      FileInfo i;
      i.directory = true;
      i.mode = 0700;
      return i;
    }
    return missing(path);
  }
  Result<localfs::VolumeSpace> Volume(const Path&) override {
    return localfs::VolumeSpace{1ull << 40, 1ull << 39};
  }
  Status Mkdir(const Path& dir) override {
    dirs.insert(key(dir));
    return base::Ok();
  }
  Status Chmod(const Path&, unsigned) override { return base::Ok(); }
  Status Rename(const Path& from, const Path& to) override {
    auto it = files.find(key(from));
    if (it == files.end()) return missing(from);
    auto f = it->second;
    files.erase(it);
    files[key(to)] = f;
    return base::Ok();
  }
  Status Link(const Path& from, const Path& to) override {
    auto it = files.find(key(from));
    if (it == files.end()) return missing(from);
    if (files.contains(key(to))) return base::Fail(base::Error::FromErrno(EEXIST, key(to)));
    files[key(to)] = it->second;
    return base::Ok();
  }
  Status Remove(const Path& path) override {
    if (files.erase(key(path)) == 0) return missing(path);
    return base::Ok();
  }
  Status SyncDir(const Path&) override { return base::Ok(); }
};

const std::string kPath = "/v/vault.dat";

std::string lease(int n) { return std::string(63, '0') + static_cast<char>('1' + n); }

Bytes shard(int n) { return Bytes(static_cast<size_t>(100 + 37 * n), static_cast<uint8_t>(n + 1)); }

// Three shards in four slots: one with one lease, one with a lease set, and
// in the last slot one freed and stored again so both metadata copies are in
// use; the slot before it is free.
const MemFs& pristine() {
  static const MemFs fs = [] {
    auto mem = std::make_shared<MemFs>();
    auto v = storage::Deroz::Create(kPath, storage::SlotOffset(4), mem);
    if (!v) std::abort();
    bool ok = (*v)->PutForLease(shard(0), lease(0)).has_value();
    ok = ok && (*v)->PutForLease(shard(1), lease(1)) && (*v)->PutForLease(shard(1), lease(2));
    auto gap = (*v)->Put(shard(3));
    auto last = (*v)->Put(shard(2));
    ok = ok && gap && last && (*v)->Delete(*gap) && (*v)->Delete(*last) && (*v)->Put(shard(2));
    if (!ok || !(*v)->Close()) std::abort();
    return *mem;
  }();
  return fs;
}

// A shrink to three slots that moves the last slot's shard into the free one,
// as Resize writes it before it starts.
Bytes plan() {
  storage::ResizePlan p{storage::SlotOffset(4), storage::SlotOffset(3), {{3, 2}}};
  return p.marshal();
}

// The input, read as a list of changes.
struct Reader {
  const uint8_t* p;
  size_t n;
  bool more() const { return n > 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "opened vault broke a rule: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fs = std::make_shared<MemFs>();
  {
    const MemFs& b = pristine();
    fs->dirs = b.dirs;
    fs->next_inode = b.next_inode;
    for (const auto& [name, f] : b.files) fs->files[name] = std::make_shared<MemFile>(*f);
  }
  MemFile& vault = *fs->files.at(kPath);
  Reader in{data, size};
  while (in.more()) {
    switch (in.byte() % 6) {
      case 0: {  // a byte of the header or of a slot's metadata
        const uint32_t where = in.u32();
        const int64_t slot = where % 5;  // 4: the header
        const int64_t at = slot == 4 ? where / 5 % storage::kHeaderSize
                                     : storage::SlotOffset(slot) + where / 5 % storage::kMetaSize;
        uint8_t b;
        vault.read(at, &b, 1);
        b ^= in.byte() | 1;
        vault.write(at, &b, 1);
        break;
      }
      case 1: {  // a byte anywhere in the file
        const int64_t at = in.u32() % std::max<int64_t>(vault.size, 1);
        const uint8_t b = in.byte();
        vault.write(at, &b, 1);
        break;
      }
      case 2:  // a cut or a longer file
        vault.truncate(storage::SlotOffset(in.byte() % 6) + in.byte() % 3 - 1);
        break;
      case 3: {  // a pending resize plan, perhaps altered
        Bytes p = plan();
        const size_t edits = in.byte() % 4;
        for (size_t e = 0; e < edits && !p.empty(); ++e) p[in.u32() % p.size()] ^= in.byte();
        if (in.byte() % 4 == 0) p.resize(in.u32() % (p.size() + 1));
        auto f = std::make_shared<MemFile>();
        f->inode = fs->next_inode++;
        f->write(0, p.data(), p.size());
        fs->files[storage::PlanFile(kPath)] = f;
        break;
      }
      case 4: {  // a lease set's bytes changed or removed
        const std::string prefix = kPath + ".lease-refs/";
        std::vector<std::string> sets;
        for (const auto& [name, f] : fs->files) {
          if (name.starts_with(prefix)) sets.push_back(name);
        }
        if (sets.empty()) break;
        const std::string& name = sets[in.byte() % sets.size()];
        MemFile& f = *fs->files.at(name);
        if (in.byte() % 3 == 0) {
          fs->files.erase(name);
        } else {
          const int64_t at = in.u32() % std::max<int64_t>(f.size, 1);
          const uint8_t b = in.byte();
          f.write(at, &b, 1);
        }
        break;
      }
      default: {  // a metadata copy replaced by the other one
        const int64_t slot = in.byte() % 4;
        Bytes copy(storage::kRecordSize);
        const int64_t from = storage::SlotOffset(slot) + (in.byte() & 1) * storage::kRecordSize;
        vault.read(from, copy.data(), copy.size());
        const int64_t to = storage::SlotOffset(slot) + (in.byte() & 1) * storage::kRecordSize;
        vault.write(to, copy.data(), copy.size());
        break;
      }
    }
  }

  auto opened = storage::Deroz::Open(kPath, fs);
  if (!opened) return 0;
  storage::Deroz& v = **opened;
  const storage::Stats st = v.Stats();
  check(st.Shards <= st.Usable / storage::kMaxShard, "more shards than slots");
  check(st.Used >= 0 && st.Used <= st.Shards * storage::kMaxShard, "used bytes out of range");
  check(!fs->files.contains(storage::PlanFile(kPath)), "plan left after open");
  int found = 0;
  for (int n = 0; n < 3; ++n) {
    const std::string name = encoding::HexEncode(crypto::Sha256(shard(n)));
    if (!v.Has(name)) continue;
    ++found;
    auto got = v.Get(name);
    // A damaged payload is caught on read, never returned.
    check(!got || *got == shard(n), "a shard read back different");
    (void)v.HasLease(name, lease(n));
    (void)v.LeasePieces(lease(n), 8);
  }
  check(found <= st.Shards, "more shards found than counted");
  // Still usable: takes a new shard, frees it, and closes.
  if (auto put = v.Put(shard(7)); put) {
    auto back = v.Get(*put);
    check(back && *back == shard(7), "a new shard read back different");
    (void)v.Delete(*put);
  }
  check(v.Close().has_value(), "close failed");
  return 0;
}

namespace {
const std::vector<std::vector<uint8_t>> kSeeds = {
    {},                                 // the vault as written
    {3, 0, 1},                          // with its resize plan
    {0, 0, 0, 0, 9, 0x40, 5, 1, 0, 1},  // one record's byte, one copy swapped
    {2, 3, 1, 4, 1, 0, 0, 0, 7, 0x55},  // cut to three slots, a lease set altered
};
}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }
