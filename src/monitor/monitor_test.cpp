#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "monitor/internal.hpp"
#include "onion/tor.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::monitor {
namespace {

const std::string kGenesis(64, 'a');
const std::string kHost = onion::HostFromKey(base::Bytes(32, 5));
const std::string kKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

std::string profile(std::string version, std::string genesis, std::string host, std::string key,
                    std::string extra = "") {
  return "{\"kestrowin_monitor\":" + version + ",\"genesis\":\"" + genesis + "\",\"hostname\":\"" +
         host + "\",\"server_key\":\"" + key + "\"" + extra + "}";
}

TEST(ParseConfig, Table) {
  std::string good = profile("1", kGenesis, kHost, kKey);
  std::string upper = kKey;
  upper[0] = 'D';
  struct Case {
    const char* name;
    std::string data;
    std::string genesis;
    bool ok;
  };
  std::string at_limit = good;
  at_limit.insert(1, std::string(2048 - good.size(), ' '));
  std::string over_limit = good;
  over_limit.insert(1, std::string(2049 - good.size(), ' '));
  const Case cases[] = {
      {"good", good, kGenesis, true},
      {"2,048 bytes", at_limit, kGenesis, true},
      {"2,049 bytes", over_limit, kGenesis, false},
      {"extra key", profile("1", kGenesis, kHost, kKey, ",\"x\":1"), kGenesis, false},
      {"version 2", profile("2", kGenesis, kHost, kKey), kGenesis, false},
      {"version 0", profile("0", kGenesis, kHost, kKey), kGenesis, false},
      {"version as text", profile("\"1\"", kGenesis, kHost, kKey), kGenesis, false},
      {"other genesis", profile("1", std::string(64, 'b'), kHost, kKey), kGenesis, false},
      {"short local genesis", profile("1", "aa", kHost, kKey), "aa", false},
      {"bad host", profile("1", kGenesis, "example.onion", kKey), kGenesis, false},
      {"all-zero key", profile("1", kGenesis, kHost, std::string(64, '0')), kGenesis, false},
      {"upper-case key", profile("1", kGenesis, kHost, upper), kGenesis, false},
      {"short key", profile("1", kGenesis, kHost, kKey.substr(2)), kGenesis, false},
      {"trailing data", good + "{}", kGenesis, false},
      {"two values", good + " 1", kGenesis, false},
      {"not an object", "[1]", kGenesis, false},
      {"empty", "", kGenesis, false},
      {"missing key", "{\"kestrowin_monitor\":1,\"genesis\":\"" + kGenesis + "\"}", kGenesis,
       false},
  };
  for (const Case& c : cases) {
    auto r = ParseConfig(base::AsBytes(c.data), c.genesis);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->Hostname, kHost);
      EXPECT_EQ(r->ServerKey, kKey);
      EXPECT_EQ(r->Genesis, kGenesis);
    } else {
      EXPECT_TRUE(r.error().Is(ErrInvalidProfile)) << c.name;
      EXPECT_EQ(r.error().Message(), "invalid Kestrowin Server profile for this test network");
    }
  }
}

TEST(Frame, MatchesTheIndependentEncoder) {
  std::ifstream in(std::string(EKV_SOURCE_DIR) + "/tests/monitor/frame.txt");
  std::string hex;
  std::getline(in, hex);
  Sample s;
  struct Fill {
    int i = 0;
    void operator()(std::string_view, int64_t& v) {
      v = (i + 1) * int64_t{0x0102030405} * (i % 2 ? -1 : 1);
      ++i;
    }
  } fill;
  s.Fields(fill);
  ASSERT_EQ(fill.i, 33);
  auto frame = encodeFrame(1234567890123, s);
  EXPECT_EQ(encoding::HexEncode(frame), hex);
}

TEST(Frame, ProtocolPicksTheLength) {
  auto offered = protocols(kGenesis);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], "kestr-monitor/2/" + kGenesis);
  EXPECT_EQ(offered[1], "kestr-monitor/1/" + kGenesis);
  EXPECT_EQ(frameBytes(offered[0]), 272u);
  EXPECT_EQ(frameBytes(offered[1]), 208u);
  EXPECT_EQ(frameBytes(""), 208u);
}

}  // namespace
}  // namespace ekv::monitor
