#include "ledger/genesis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "policy/policy.hpp"
#include "wallet/wallet.hpp"

namespace ekv::ledger {
namespace {

base::Bytes key(uint8_t n) { return base::Bytes(32, n); }

std::vector<std::string> addrs(std::initializer_list<uint8_t> ns) {
  std::vector<std::string> out;
  for (uint8_t n : ns) out.push_back(wallet::AddressFromPublicKey(key(n)));
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kPair(kPairPrefix);
const std::string kOpenS1(kOpenLaunchPrefix);

Config devnet() {
  Config c;
  c.ChainID = "ekv-dev-golden";
  c.GenesisTime = 1'699'999'200;
  for (uint8_t i = 1; i <= 32; ++i) c.ValidatorPublicKey.push_back(i);
  return c;
}
Config labKeys() {
  Config c;
  c.ChainID = "ekv-lab-golden";
  c.GenesisTime = 1'700'000'000;
  c.EconomyVersion = 2;
  c.Committee = {key(1), key(2), key(3)};
  return c;
}
Config cycleOneTime() {
  Config c;
  c.ChainID = "ekv-lab-cycle-golden";
  c.GenesisTime = 1'700'000'010;
  c.EconomyVersion = 1;
  c.ValidatorPublicKey = key(9);
  return c;
}
Config publicV1() {
  Config c;
  c.ChainID = "ekv-lab-public-v1-golden";
  c.GenesisTime = 1'700'000'020;
  c.CommitteeAddresses = addrs({1, 2, 3});
  return c;
}
Config publicV2Starter() {
  Config c;
  c.ChainID = "ekv-lab-public-v2-golden";
  c.GenesisTime = 1'700'000'030;
  c.EconomyVersion = 2;
  c.CommitteeAddresses = addrs({1, 2, 3});
  c.TestStarter = c.CommitteeAddresses[1];
  return c;
}
Config pair(std::string name = "s1-0123456789abcdef01234567") {
  Config c;
  c.ChainID = kPair + name;
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = addrs({1, 2});
  return c;
}
Config openLaunch() {
  Config c;
  c.ChainID = kOpenS1 + "2-0123456789abcdef01234567";
  c.GenesisTime = 1'699'999'200;
  c.EconomyVersion = 3;
  c.CommitteeAddresses = addrs({1, 2, 3});
  return c;
}

// Pinned from tests/genesis/genesis_golden.py, which computes them from the
// byte layout with hashlib alone.
TEST(Genesis, GoldenIDsFromTheIndependentScript) {
  const std::pair<Config, const char*> cases[] = {
      {devnet(), "cad448ba21d2f11bd88071ec5507cccb6824f679c20c8e4899e78191eacfd6ae"},
      {labKeys(), "00b36479c3545326b3ff17e3932aba4e8216cf91aebf1d49cb3d4d9b05321007"},
      {cycleOneTime(), "ab81714e2f5f1df42cc7da5cffe8abad668697678e0c7c0571e15a1be809638f"},
      {publicV1(), "f5e03943086fc8891ddb0382fc5b65023213ec7bf507782678c6b6a9bcae0bda"},
      {publicV2Starter(), "25ef7bcfaed8d4dc15f9d71680531a91bad2d0cdb91d230755cc479ffbee4f7d"},
      {pair(), "a369d3e903444f253c8d605bc5131fcc0e3614541a4e81a82ebbfaac576bfbab"},
      {pair("golden"), "ae3bb624fc295cff39b6db73f941806ad3e4131607ade2f733ce6c7ece63da79"},
      {openLaunch(), "9d1c987ef15adaf0b74393b970a342ae4a8ff502d5f35b068598d9b9d713cccb"},
  };
  for (const auto& [cfg, id] : cases) {
    SCOPED_TRACE(cfg.ChainID);
    EXPECT_TRUE(validateConfig(cfg)) << validateConfig(cfg).error().Message();
    EXPECT_EQ(GenesisID(cfg), id);
  }
}

TEST(Genesis, EveryWrittenFieldChangesTheIDButHiddenOnesDoNot) {
  const Config base = publicV2Starter();
  const std::string id = GenesisID(base);
  const std::function<void(Config&)> changes[] = {
      [](Config& c) { c.ChainID += "x"; },
      [](Config& c) { c.GenesisTime += 10; },
      [](Config& c) { c.EconomyVersion = 0; },
      [](Config& c) { c.TestStarter = c.CommitteeAddresses[0]; },
      [](Config& c) { c.TestStarter.clear(); },
      [](Config& c) { c.CommitteeAddresses.pop_back(); },
      [](Config& c) { c.Committee = {key(1)}; },
      [](Config& c) { c.ValidatorPublicKey = key(1); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    Config c = base;
    changes[i](c);
    EXPECT_NE(GenesisID(c), id) << i;
  }
  Config live = base;
  live.Active = {base.CommitteeAddresses[0]};
  live.BannedSeats[3] = 0x10;
  EXPECT_EQ(GenesisID(live), id);
  // Moving bytes between items must not collide: the items are length-prefixed.
  Config a = devnet(), b = devnet();
  a.ChainID = "ekv-dev-ab";
  b.ChainID = "ekv-dev-a";
  b.ValidatorPublicKey.insert(b.ValidatorPublicKey.begin(), 'b');
  EXPECT_NE(genesisBytes(a), genesisBytes(b));
}

TEST(Genesis, ValidateConfigRefusals) {
  const char* devnet_msg = "invalid devnet genesis configuration";
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"chain ID of 2", [](Config& c) { c.ChainID = "ek"; }, devnet_msg},
      {"chain ID of 65", [](Config& c) { c.ChainID = std::string(65, 'a'); }, devnet_msg},
      {"upper case", [](Config& c) { c.ChainID = "ekv-dev-Golden"; }, devnet_msg},
      {"dot", [](Config& c) { c.ChainID = "ekv-dev.golden"; }, devnet_msg},
      {"non-ASCII", [](Config& c) { c.ChainID = "ekv-dev-\xC3\xA9"; }, devnet_msg},
      {"negative time", [](Config& c) { c.GenesisTime = -3'600; }, devnet_msg},
      {"time past the limit",
       [](Config& c) { c.GenesisTime = 9'223'372'032'124'375'807LL + 3'600 - 3'007; }, devnet_msg},
      {"time off the slot grid", [](Config& c) { c.GenesisTime += 10; }, devnet_msg},
      {"economy 4", [](Config& c) { c.EconomyVersion = 4; }, devnet_msg},
      {"economy 3 off public v2", [](Config& c) { c.EconomyVersion = 3; }, devnet_msg},
      {"short key", [](Config& c) { c.ValidatorPublicKey.pop_back(); }, devnet_msg},
      {"no validator", [](Config& c) { c.ValidatorPublicKey.clear(); }, devnet_msg},
      {"key and committee",
       [](Config& c) {
         c.Committee = {key(1), key(2), key(3)};
       },
       devnet_msg},
      {"two keys",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.Committee = {key(1), key(2)};
       },
       devnet_msg},
      {"keys out of order",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.Committee = {key(1), key(3), key(2)};
       },
       devnet_msg},
      {"repeated key",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.Committee = {key(1), key(2), key(2)};
       },
       devnet_msg},
      {"31-byte committee key",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.Committee = {key(1), key(2), base::Bytes(31, 3)};
       },
       devnet_msg},
      {"addresses with a key",
       [](Config& c) {
         c.CommitteeAddresses = addrs({1, 2, 3});
       },
       devnet_msg},
      {"addresses out of order",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.CommitteeAddresses = addrs({1, 2, 3});
         std::swap(c.CommitteeAddresses[0], c.CommitteeAddresses[2]);
       },
       devnet_msg},
      {"two addresses off the pair network",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.CommitteeAddresses = addrs({1, 2});
       },
       devnet_msg},
      {"bad address",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.CommitteeAddresses = addrs({1, 2, 3});
         c.CommitteeAddresses[2].back() ^= 1;
       },
       devnet_msg},
      {"test starter off public v2",
       [](Config& c) {
         c.ValidatorPublicKey.clear();
         c.CommitteeAddresses = addrs({1, 2, 3});
         c.TestStarter = c.CommitteeAddresses[0];
       },
       devnet_msg},
  };
  for (const auto& tc : cases) {
    Config c = devnet();
    tc.change(c);
    auto r = validateConfig(c);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }

  struct Case2 {
    const char* name;
    Config cfg;
    const char* want;
  };
  Config pair3 = pair();
  pair3.CommitteeAddresses = addrs({1, 2, 3});
  Config pair_econ2 = pair();
  pair_econ2.EconomyVersion = 2;
  Config open2 = openLaunch();
  open2.ChainID = std::string(kOpenPrefix) + "golden";
  open2.CommitteeAddresses = addrs({1, 2});
  Config open_no_op = openLaunch();
  open_no_op.ChainID = kOpenS1 + "3-0123456789abcdef01234567";
  Config econ3_half_hour = pair();
  econ3_half_hour.GenesisTime += 1'800;
  Config econ3_starter = publicV2Starter();
  econ3_starter.EconomyVersion = 3;
  econ3_starter.GenesisTime = 1'699'999'200;
  Config starter_outside = publicV2Starter();
  starter_outside.TestStarter = wallet::AddressFromPublicKey(key(7));
  Config starter_four = publicV2Starter();
  starter_four.CommitteeAddresses = addrs({1, 2, 3, 4});
  starter_four.TestStarter = starter_four.CommitteeAddresses[0];
  const Case2 more[] = {
      {"pair with 3 addresses", pair3, "invalid rotating committee genesis"},
      {"pair on economy 2", pair_econ2, "invalid rotating committee genesis"},
      {"open with 2 addresses", open2, "invalid rotating committee genesis"},
      {"open-s1 without operator", open_no_op, "invalid one-time launch operator"},
      {"economy 3 at half past", econ3_half_hour, devnet_msg},
      {"economy 3 with test starter", econ3_starter, devnet_msg},
      {"starter not a member", starter_outside, devnet_msg},
      {"starter with 4 members", starter_four, devnet_msg},
  };
  for (const auto& tc : more) {
    auto r = validateConfig(tc.cfg);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
  }

  Config econ3_on_hour = pair();
  econ3_on_hour.GenesisTime = 3'600 * 500'000;
  EXPECT_TRUE(validateConfig(econ3_on_hour));
  Config max_time = devnet();
  max_time.GenesisTime = 9'223'372'032'124'375'807LL / 3'600 * 3'600;
  EXPECT_TRUE(validateConfig(max_time));
  Config lab_max = cycleOneTime();
  lab_max.GenesisTime = 9'223'372'032'124'375'800LL;
  EXPECT_TRUE(validateConfig(lab_max));
  lab_max.GenesisTime += 10;
  EXPECT_FALSE(validateConfig(lab_max));
  Config seats31 = publicV1();
  std::initializer_list<uint8_t> many = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                         12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                         23, 24, 25, 26, 27, 28, 29, 30, 31};
  seats31.CommitteeAddresses = addrs(many);
  EXPECT_TRUE(validateConfig(seats31));
  seats31.CommitteeAddresses.push_back("ekv1zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz");
  EXPECT_FALSE(validateConfig(seats31));
}

TEST(Genesis, AccessorsByFamilyAndEconomy) {
  struct Case {
    const char* chain;
    uint8_t economy;
    uint64_t slot_seconds, lease_end_100, terminal;
    Amount grant;
    bool automatic;
  };
  const uint64_t kForever = UINT64_MAX;
  const Case cases[] = {
      {"ekv-dev-x", 0, 3'600, 820, 1'314'000, 100'000'000, false},
      {"ekv-lab-x", 0, 10, 259'300, 1'314'000, 1'000'000'000, false},
      {"ekv-lab-cycle-x", 2, 10, 820, 180, 1'000'000'000, false},
      {"ekv-lab-public-v1-x", 0, 10, 259'300, 473'040'000, 1'000'000'000, false},
      {"ekv-lab-public-v2-x", 2, 10, 259'300, 473'040'000, 100'000'000, true},
      {"ekv-lab-public-v2-community-pair-v1-x", 3, 10, 259'300, 473'040'000, 100'000'000, true},
      {"ekv-dev-x", 1, 10, kForever, 473'040'000, 100'000'000, true},
      {"ekv-lab-cycle-x", 1, 10, kForever, 473'040'000, 100'000'000, true},
  };
  for (const auto& tc : cases) {
    Config c;
    c.ChainID = tc.chain;
    c.EconomyVersion = tc.economy;
    SCOPED_TRACE(std::string(tc.chain) + " economy " + std::to_string(tc.economy));
    EXPECT_EQ(c.SlotSeconds(), tc.slot_seconds);
    EXPECT_EQ(c.LeaseEndSlot(100), tc.lease_end_100);
    EXPECT_EQ(c.TerminalSlots(), tc.terminal);
    EXPECT_EQ(c.WelcomeGrant(), tc.grant);
    EXPECT_EQ(c.AutomaticWelcome(), tc.automatic);
    EXPECT_EQ(c.WelcomeLimit(), 10'000'000'000'000u);
    EXPECT_EQ(c.OneTimeStorage(), tc.economy == 1);
    EXPECT_EQ(c.HourlyPayouts(), tc.economy == 3);
  }
  Config c;
  c.ChainID = "ekv-dev-x";
  EXPECT_EQ(c.WelcomeRemaining(0), 10'000'000'000'000u);
  EXPECT_EQ(c.WelcomeRemaining(9'999'999'999'999), 1u);
  EXPECT_EQ(c.WelcomeRemaining(10'000'000'000'000), 0u);
  EXPECT_EQ(c.WelcomeRemaining(UINT64_MAX), 0u);
}

TEST(Genesis, HourlyEmissionFollowsTheFamily) {
  Config one_time;
  one_time.ChainID = "ekv-lab-public-v2-x";
  one_time.EconomyVersion = 1;
  for (uint64_t s : {uint64_t{0}, uint64_t{358}}) EXPECT_EQ(one_time.HourlyEmission(s), 0u) << s;
  for (uint64_t s : {uint64_t{359}, uint64_t{718}}) {
    EXPECT_EQ(one_time.HourlyEmission(s), policy::Hourly(0)) << s;
  }
  EXPECT_EQ(one_time.HourlyEmission(719), policy::Hourly(1));
  EXPECT_EQ(one_time.HourlyEmission(UINT64_MAX), 0u);

  Config pub;
  pub.ChainID = "ekv-lab-public-v1-x";
  Config cycle;
  cycle.ChainID = "ekv-lab-cycle-x";
  Config lab;
  lab.ChainID = "ekv-lab-x";
  Config dev;
  dev.ChainID = "ekv-dev-x";
  for (uint64_t s : {uint64_t{0}, uint64_t{1}, uint64_t{179}, uint64_t{180}, uint64_t{87'600}}) {
    EXPECT_EQ(pub.HourlyEmission(s), policy::LabHourly(s));
    EXPECT_EQ(cycle.HourlyEmission(s), policy::slotAmount(s, 12));
    EXPECT_EQ(lab.HourlyEmission(s), policy::Hourly(s));
    EXPECT_EQ(dev.HourlyEmission(s), policy::Hourly(s));
  }
  EXPECT_EQ(cycle.HourlyEmission(180), 0u);
}

TEST(Genesis, LaunchNamesAndOperators) {
  const std::string hex24 = "0123456789abcdef01234567";
  struct Case {
    std::string chain;
    size_t seats;
    uint8_t economy;
    int operator_index;  // -1: none
    bool founder;
  };
  const Case cases[] = {
      {kPair + "s1-" + hex24, 2, 3, 1, false},
      {kPair + "s0-" + hex24, 2, 3, 0, false},
      {kPair + "f0-" + hex24, 2, 3, 0, true},
      {kPair + "s1-0123456789abcdef0123456A", 2, 3, -1, false},  // upper-case digit
      {kPair + "s2-" + hex24, 2, 3, -1, false},
      {kPair + "x1-" + hex24, 2, 3, -1, false},
      {kPair + "s1-" + hex24 + "0", 2, 3, -1, false},
      {kPair + "s1-" + hex24.substr(1), 2, 3, -1, false},
      {kPair + "s1-" + hex24, 2, 2, -1, false},  // economy 3 only
      {kPair + "f1-" + hex24, 3, 3, -1, false},  // wrong seat count
      {kOpenS1 + "2-" + hex24, 3, 3, 2, false},
      {kOpenS1 + "0-0123456789ABCDEF01234567", 3, 3, 0, false},  // any hex that decodes
      {kOpenS1 + "3-" + hex24, 3, 3, -1, false},
      {kOpenS1 + "1-0123456789abcdef0123456g", 3, 3, -1, false},
      {kOpenS1 + "1-" + hex24, 2, 3, -1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.chain);
    Config c;
    c.ChainID = tc.chain;
    c.EconomyVersion = tc.economy;
    std::initializer_list<uint8_t> two = {1, 2}, three = {1, 2, 3};
    c.CommitteeAddresses = addrs(tc.seats == 2 ? two : three);
    const std::string want = tc.operator_index < 0 ? "" : c.CommitteeAddresses[tc.operator_index];
    EXPECT_EQ(c.LaunchOperator(), want);
    EXPECT_EQ(c.FounderOnly(), tc.founder);
  }
  EXPECT_TRUE(pairLaunchName(kPair + "f1-" + hex24));
  EXPECT_FALSE(pairLaunchName(kPair + "F1-" + hex24));
  EXPECT_FALSE(pairLaunchName("ekv-lab-public-v2-community-pair-v2-s1-" + hex24));

  // The launch operator is committed to: same seats, named or not, differ.
  EXPECT_NE(GenesisID(pair()), GenesisID(pair("s0-0123456789abcdef01234567")));
}

TEST(Genesis, LatestLaunchSlot) {
  Config lab;
  lab.ChainID = "ekv-lab-x";
  lab.GenesisTime = 1'000;
  using P = std::pair<uint64_t, bool>;
  EXPECT_EQ(lab.latestLaunchSlot(1'009), (P{0, false}));
  EXPECT_EQ(lab.latestLaunchSlot(1'010), (P{0, true}));
  EXPECT_EQ(lab.latestLaunchSlot(1'019), (P{0, true}));
  EXPECT_EQ(lab.latestLaunchSlot(1'020), (P{1, true}));
  EXPECT_EQ(lab.latestLaunchSlot(0), (P{0, false}));
  EXPECT_EQ(lab.latestLaunchSlot(INT64_MIN), (P{0, false}));
  Config dev;
  dev.ChainID = "ekv-dev-x";
  dev.GenesisTime = INT64_MAX;  // no overflow on an unchecked profile
  EXPECT_EQ(dev.latestLaunchSlot(INT64_MAX), (P{0, false}));
  dev.GenesisTime = 0;
  EXPECT_EQ(dev.latestLaunchSlot(7'200), (P{1, true}));
}

}  // namespace
}  // namespace ekv::ledger

namespace ekv::ledger {
namespace {

TEST(GenesisJson, FieldsInOrderAndEmptyOnesLeftOut) {
  Config dev;
  dev.ChainID = "ekv-dev-x";
  dev.GenesisTime = 3'600;
  dev.ValidatorPublicKey = base::Bytes(32, 0);
  dev.Active = {"hidden"};
  dev.BannedSeats[0] = 1;
  EXPECT_EQ(json::Encode(dev).value(),
            R"({"chain_id":"ekv-dev-x","genesis_time":3600,)"
            R"("validator_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");

  Config full = publicV2Starter();
  full.Committee = {base::Bytes(32, 0xFF)};
  const std::string text = json::Encode(full).value();
  const std::string want =
      R"({"test_starter":")" + full.TestStarter +
      R"(","economy_version":2,"chain_id":"ekv-lab-public-v2-golden",)" +
      R"("genesis_time":1700000030,"committee":[")" +
      "//////////////////////////////////////////8=" + R"("],"committee_addresses":[")" +
      full.CommitteeAddresses[0] + R"(",")" + full.CommitteeAddresses[1] + R"(",")" +
      full.CommitteeAddresses[2] + R"("]})";
  EXPECT_EQ(text, want);

  auto back = json::Decode<Config>(text, json::kStrict);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(GenesisID(*back), GenesisID(full));
  EXPECT_EQ(json::Encode(*back).value(), text);
  EXPECT_FALSE(json::Decode<Config>(R"({"chain_id":"x","active":[]})", json::kStrict));
}

}  // namespace
}  // namespace ekv::ledger
