// The client's half of get, probe, proof and proofs fed a host's replies of
// arbitrary bytes: no crash, and a get returns only bytes that hash to the name.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "p2p/exchanges.hpp"

namespace {

using namespace ekv;

void check(bool ok) {
  if (!ok) std::abort();
}

// Replies in uneven pieces, then the end of the stream.
class Feed final : public libp2p::ByteStream {
 public:
  explicit Feed(base::ByteView data) : data_(data.begin(), data.end()) {}
  base::Task<base::Result<size_t>> ReadSome(base::MutableByteView buf) override {
    if (pos_ >= data_.size()) co_return base::Fail(base::ErrEOF);
    size_t want = 1 + (data_[pos_] % 29) * 11;
    size_t n = std::min({buf.size(), data_.size() - pos_, want});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  base::Task<base::Status> Write(base::ByteView) override { co_return base::Ok(); }
  void Abort() override {}

 private:
  base::Bytes data_;
  size_t pos_ = 0;
};

// The name of a one-byte shard "x", which the seeds serve.
const std::string& name() {
  static const std::string h = p2p::hashData(base::AsBytes("x"));
  return h;
}

// Coroutines live in named functions: g++ 12 mangles coroutine lambdas inside
// an extern "C" function twice.
base::Task<void> run(base::Bytes in) {
  {
    Feed f(in);
    uint64_t total = 0;
    auto got = co_await p2p::getExchange(f, name(), [&](uint64_t n) { total += n; });
    if (got) check(p2p::hashData(*got) == name() && total == got->size());
  }
  {
    Feed f(in);
    (void)co_await p2p::probeExchange(f);
  }
  {
    Feed f(in);
    auto p = co_await p2p::proofExchange(f, name(), 0);
    if (p) check(p->Index == 0);
  }
  {
    Feed f(in);
    std::vector<uint32_t> indices{0, 2};
    auto ps = co_await p2p::proofsExchange(f, name(), indices);
    if (ps) check(ps->size() == 2 && (*ps)[0].Index == 0 && (*ps)[1].Index == 2);
  }
}

std::vector<uint8_t> frame(const std::string& t) {
  // Sized up front: growing the 4-byte head draws a false -Warray-bounds from g++ 12 at -O3.
  std::vector<uint8_t> f(4 + t.size());
  f[2] = static_cast<uint8_t>(t.size() >> 8);
  f[3] = static_cast<uint8_t>(t.size());
  std::copy(t.begin(), t.end(), f.begin() + 4);
  return f;
}

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return 3; }

extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) {
  static const std::vector<std::vector<uint8_t>> seeds = [] {
    const std::string h = name();
    auto get = frame(R"({"ok":true,"hash":")" + h + R"(","size":1})");
    get.push_back('x');
    const std::string proof =
        R"(,"proof":{"index":0,"leaf":"eA==","siblings":[],"totalLeaves":1,"totalBytes":1}})";
    auto proofs = frame(R"({"ok":true,"hash":")" + h + "\"" + proof);
    auto second = frame(R"({"ok":true,"hash":")" + h + "\"" + proof);
    proofs.insert(proofs.end(), second.begin(), second.end());
    return std::vector<std::vector<uint8_t>>{get, proofs,
                                             frame(R"({"ok":false,"error":"unknown_operation"})")};
  }();
  return &seeds[i];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context ctx;
  asio::co_spawn(ctx, run(base::Bytes(data, data + size)), asio::detached);
  ctx.run();
  return 0;
}
