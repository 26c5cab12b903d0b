// Frames come from any peer. Neither the header check, the structural walk
// nor the strict decoders may crash; a frame the walk refuses is never
// decoded, and a request or response that decodes keeps its meaning through
// its own encoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainnet/wire/frame.hpp"
#include "chainnet/wire/messages.hpp"

namespace {

using namespace ekv;
using namespace ekv::chainnet;

// Serves a borrowed view, which must outlive the stream, and reports ErrEOF once it is used up.
class Input final : public libp2p::ByteStream {
 public:
  explicit Input(std::string_view in) : in_(in) {}
  base::Task<base::Result<size_t>> ReadSome(base::MutableByteView buf) override {
    if (pos_ >= in_.size()) co_return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  base::Task<base::Status> Write(base::ByteView) override { co_return base::Ok(); }
  void Abort() override {}

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// Input that does not decode is no finding. The baseline is the first encoding, not the body,
// which may differ from it in white space or member order; decoding that text and encoding it
// again must give the same bytes.
template <class T>
void roundTrip(std::string_view body) {
  T first;
  if (!decodeBody(body, first)) return;
  auto text = json::Encode(first);
  if (!text) return;
  T second;
  if (!decodeBody(*text, second)) std::abort();
  auto again = json::Encode(second);
  if (!again || *again != *text) std::abort();
}

std::optional<std::string> readBody(std::string_view in) {
  asio::io_context io;
  Input s(in);
  std::optional<std::string> out;
  // The lambda takes s and out as parameters, not captures: the closure is gone after this
  // statement, while the coroutine does its work inside io.run().
  asio::co_spawn(
      io,
      [](Input& s, std::optional<std::string>& out) -> base::Task<void> {
        auto b = co_await readFrameBody(s);
        if (b) out = std::move(*b);
      }(s, out),
      asio::detached);
  io.run();
  return out;
}

// What the walk refuses must fail in decodeBody() too. What it accepts is tried as both record
// types, whichever it was meant to be.
void body(std::string_view in) {
  if (!boundedJSON(in)) {
    request r;
    if (decodeBody(in, r)) std::abort();
    return;
  }
  roundTrip<request>(in);
  roundTrip<response>(in);
}

const std::vector<std::vector<uint8_t>> kSeeds = [] {
  auto seed = [](uint8_t kind, std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(1 + text.size());
    out.push_back(kind);
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };
  // The first byte picks the mode: 0 for a bare body, 1 for a framed one. The framed texts carry
  // explicit lengths because they contain zero bytes; the last header says 0x00800001, one byte
  // over the 8 MiB limit.
  return std::vector<std::vector<uint8_t>>{
      seed(0, R"({"method":"blocks","height":3,"parent_hash":"ab"})"),
      seed(0, R"({"organizer":{"peer_id":"p","public_key":"AAAA","genesis":"g","signature":null},)"
              R"("method":"committee-member","METHOD":"x"})"),
      seed(0, R"({"error":"a\u003cb","blocks":[{"version":1,"height":1,"transactions":[]}]})"),
      seed(0, "[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]"),
      seed(1, std::string("\0\0\0\x02{}", 6)),
      seed(1, std::string("\0\x80\0\x01{", 5)),
  };
}();

}  // namespace

extern "C" size_t EkvFuzzSeedCount() { return kSeeds.size(); }
// No range check: i must be below EkvFuzzSeedCount().
extern "C" const std::vector<uint8_t>* EkvFuzzSeed(size_t i) { return &kSeeds[i]; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a mode byte, data[0] would be out of bounds and size - 1 would wrap.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (auto b = readBody(in)) {
      if (b->empty() || b->size() > kMaxFrameBody) std::abort();
      body(*b);
    }
  } else {
    body(in);
  }
  return 0;
}
