#include "platform/libp2p/nat/blackhole.hpp"

#include <gtest/gtest.h>

namespace ekv::libp2p {
namespace {

using S = BlackHoleState;

TEST(BlackHoleCounter, BlocksAFailingPathAndProbesIt) {
  BlackHoleCounter c("IPv6", 10, 2);
  for (int i = 0; i < 9; ++i) c.Record(false);
  EXPECT_EQ(c.State(), S::kProbing) << "judged before the window was full";
  c.Record(false);
  EXPECT_EQ(c.State(), S::kBlocked);
  // Blocked, every tenth request is let through to find out whether the path
  // works again.
  std::vector<S> answers;
  for (int i = 0; i < 20; ++i) answers.push_back(c.Request());
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(answers[i], (i + 1) % 10 == 0 ? S::kProbing : S::kBlocked) << i;
  // Failed probes keep it blocked; one success starts counting afresh.
  c.Record(false);
  EXPECT_EQ(c.State(), S::kBlocked);
  c.Record(true);
  EXPECT_EQ(c.State(), S::kProbing);
  EXPECT_EQ(c.Request(), S::kProbing);
}

TEST(BlackHoleCounter, JudgesTheLastWindowOnly) {
  BlackHoleCounter c("IPv6", 10, 2);
  c.Record(true);
  c.Record(true);
  for (int i = 0; i < 8; ++i) c.Record(false);
  EXPECT_EQ(c.State(), S::kAllowed);
  EXPECT_EQ(c.Request(), S::kAllowed);
  c.Record(false);  // the first success leaves the window
  EXPECT_EQ(c.State(), S::kBlocked);
  // The first success clears the blocked window; ten more fill a new one.
  for (int i = 0; i < 11; ++i) c.Record(i % 5 == 0);
  EXPECT_EQ(c.State(), S::kAllowed);
}

TEST(BlackHoleDetector, FiltersOnlyPublicIPv6) {
  BlackHoleDetector d(4, 1);
  auto v6 = *Multiaddr::Parse("/ip6/2a01:4f8::1/tcp/4001");
  auto v4 = *Multiaddr::Parse("/ip4/11.7.0.1/tcp/4001");
  auto lan6 = *Multiaddr::Parse("/ip6/fd00::1/tcp/4001");
  // Private IPv6 outcomes are not counted.
  for (int i = 0; i < 8; ++i) d.Record(lan6, false);
  EXPECT_EQ(d.IPv6().State(), S::kProbing);
  for (int i = 0; i < 4; ++i) d.Record(v6, false);
  ASSERT_EQ(d.IPv6().State(), S::kBlocked);

  auto mixed = d.Filter({v6, v4, lan6});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<Multiaddr>{v4, lan6}));
  auto only = d.Filter({v6});
  ASSERT_FALSE(only);
  EXPECT_TRUE(only.error().Is(ErrBlackHole));
  // Addresses on other paths do not count as requests for this one.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(d.Filter({v4}));
  EXPECT_FALSE(d.Filter({v6}));
  // The fourth request that wants IPv6 is a probe and keeps it.
  auto probe = d.Filter({v6, v4});
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, (std::vector<Multiaddr>{v6, v4}));
}

}  // namespace
}  // namespace ekv::libp2p
