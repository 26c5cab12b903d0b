/*
 * Pins the exact bytes the encoder produces. Each item is written to a fresh encoder and compared
 * with expected bytes that separate helpers assemble, then several items share one encoder. A
 * change of width, byte order or length prefix fails here instead of silently changing what gets
 * hashed and signed.
 */
#include "ledger/canonical.hpp"

#include <gtest/gtest.h>

namespace ekv::ledger {
namespace {

using base::Bytes;

// Writes eight bytes, highest first, without going through Canonical, so a mistake in u64 cannot
// hide in the expected value too.
Bytes be(uint64_t v) {
  Bytes b;
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) base::Append(out, p);
  return out;
}

TEST(Canonical, ItemsEncodeExactly) {
  struct Case {
    const char* name;
    void (*write)(Canonical&);
    Bytes want;
  };
  const Case cases[] = {
      {"empty str", [](Canonical& c) { c.str(""); }, Bytes(8, 0)},
      {"empty blob", [](Canonical& c) { c.blob({}); }, Bytes(8, 0)},
      {"tag", [](Canonical& c) { c.str("EKV/v6/transaction"); },
       cat({be(18), base::ToBytes("EKV/v6/transaction")})},
      {"u64 1", [](Canonical& c) { c.u64(1); }, Bytes{0, 0, 0, 0, 0, 0, 0, 1}},
      {"u64 big-endian", [](Canonical& c) { c.u64(0x0102030405060708ULL); },
       Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
      {"u64 of -1", [](Canonical& c) { c.u64(static_cast<uint64_t>(int64_t{-1})); },
       Bytes(8, 0xFF)},
      {"u8", [](Canonical& c) { c.u8(6); }, Bytes{6}},
      {"blob with zero bytes",
       [](Canonical& c) {
         c.blob(Bytes{0, 0xFF, 0});
       },
       cat({be(3), Bytes{0, 0xFF, 0}})},
      {"no weights", [](Canonical& c) { c.weights({}); }, Bytes(8, 0)},
      {"one weight",
       [](Canonical& c) {
         const HostWeight w[] = {{"a", 5}};
         c.weights(w);
       },
       cat({be(1), be(1), Bytes{'a'}, be(5)})},
      {"weights keep list order",
       [](Canonical& c) {
         // The list is deliberately not sorted: order is part of the encoding, so the same hosts
         // in another order give other bytes.
         const HostWeight w[] = {{"bb", 2}, {"a", 1}};
         c.weights(w);
       },
       cat({be(2), be(2), base::ToBytes("bb"), be(2), be(1), Bytes{'a'}, be(1)})},
  };
  for (const auto& tc : cases) {
    Canonical c = newCanonical();
    tc.write(c);
    EXPECT_EQ(c.bytes(), tc.want) << tc.name;
  }
}

// Only str gets a length prefix; the lone byte 2 stands bare.
TEST(Canonical, ItemsAppendInOrder) {
  Canonical c = newCanonical();
  c.str("t");
  c.u8(2);
  c.u64(3);
  EXPECT_EQ(std::move(c).take(), cat({be(1), Bytes{'t'}, Bytes{2}, be(3)}));
}

}  // namespace
}  // namespace ekv::ledger
