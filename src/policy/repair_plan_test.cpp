/*
 * Checks the heartbeat state machine, the hash format and the repair planner. The heartbeat tests
 * feed probes at chosen offsets from a fixed time and compare the resulting observation. The
 * planner tests fill a map of observations through the fixture's helpers, call PlanRepairs at a
 * fixed moment, and compare actions in exact order, since that order is part of the result.
 */
#include "policy/repair_plan.hpp"

#include <gtest/gtest.h>

namespace ekv::policy {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Any nonzero time would do, but it must differ from the zero time, which means never observed.
const base::TimePoint kT0 = base::TimePoint{} + seconds(1'700'000'000);

// Gives a valid piece hash when c is a digit or a letter from a to f, and an invalid one
// otherwise.
std::string hashOf(char c) { return std::string(64, c); }

// Carries one observation through all steps, so each row depends on the rows before it. The probe
// at 30 leaves the stamp at 0, which is why the one at 60 has a gap of 60 and counts. The step
// from 180 to 300 exceeds 90 seconds and restarts at 1, whereas 460 to 550 is exactly 90 and still
// counts, because the probe at 489 did not move the stamp.
TEST(HeartbeatTest, MissCounting) {
  RepairObservation o;
  const struct {
    int at;
    bool reachable;
    int64_t misses;
    int stamped_at;  // the observation's At afterwards
  } steps[] = {
      {0, false, 1, 0},     {30, false, 1, 0},    {60, false, 2, 60},   {120, false, 3, 120},
      {180, false, 3, 180}, {300, false, 1, 300}, {330, true, 0, 330},  {400, false, 1, 400},
      {460, false, 2, 460}, {489, false, 2, 460}, {550, false, 3, 550}, {551, true, 0, 551},
  };
  for (const auto& s : steps) {
    o = ObserveRepairHeartbeat(o, kT0 + seconds(s.at), s.reachable);
    EXPECT_EQ(o.Misses, s.misses) << "t+" << s.at;
    EXPECT_EQ(o.Reachable, s.reachable) << "t+" << s.at;
    EXPECT_EQ(o.At, kT0 + seconds(s.stamped_at)) << "t+" << s.at;
  }
}

// A probe at the same time, an earlier time or the zero time must return the previous observation
// whole, including its miss count.
TEST(HeartbeatTest, StaleOrZeroTimeKeepsPrevious) {
  const RepairObservation prev{kT0, false, 2};
  EXPECT_EQ(ObserveRepairHeartbeat(prev, kT0, true), prev);
  EXPECT_EQ(ObserveRepairHeartbeat(prev, kT0 - seconds(5), false), prev);
  EXPECT_EQ(ObserveRepairHeartbeat(prev, base::TimePoint{}, true), prev);
  EXPECT_EQ(ObserveRepairHeartbeat(RepairObservation{}, base::TimePoint{}, true),
            RepairObservation{});
}

// Pins both ends of the window: zero age and exactly 90 seconds are fresh, one nanosecond outside
// either end is not.
TEST(HeartbeatTest, Freshness) {
  const RepairObservation o{kT0, true, 0};
  EXPECT_TRUE(o.fresh(kT0));
  EXPECT_TRUE(o.fresh(kT0 + seconds(90)));
  EXPECT_FALSE(o.fresh(kT0 + seconds(90) + nanoseconds(1)));
  EXPECT_FALSE(o.fresh(kT0 - nanoseconds(1)));
  EXPECT_FALSE(RepairObservation{}.fresh(kT0));
}

// Covers letter case, the first letter past f, and lengths on both sides of 64.
TEST(RepairHashTest, OnlyLowercaseHex) {
  EXPECT_TRUE(validRepairHash(hashOf('a')));
  EXPECT_TRUE(validRepairHash(hashOf('0')));
  EXPECT_FALSE(validRepairHash(hashOf('A')));
  EXPECT_FALSE(validRepairHash(hashOf('g')));
  EXPECT_FALSE(validRepairHash(std::string(63, 'a')));
  EXPECT_FALSE(validRepairHash(std::string(66, 'a')));
}

class PlanRepairsTest : public ::testing::Test {
 protected:
  // Ten seconds after the stamps set by Live, Dead and Missing, so those observations are fresh.
  const base::TimePoint now = kT0 + seconds(10);
  RepairObservations obs;
  void Live(const std::string& id) { obs[id] = {kT0, true, 0}; }
  void Dead(const std::string& id) { obs[id] = {kT0, false, 3}; }
  // With one or two misses the peer is neither live nor dead, which makes it undetermined to the
  // planner.
  void Missing(const std::string& id, int64_t misses) { obs[id] = {kT0, false, misses}; }
  // The observation is 110 seconds old at now, so its reachable flag must be ignored.
  void Stale(const std::string& id) { obs[id] = {kT0 - seconds(100), true, 0}; }
};

// Two missing copies go to C with 9 slots before D with 5, although D is listed first. Two live
// holders keep the actions from being critical.
TEST_F(PlanRepairsTest, AdditionalCopiesByFreeSlots) {
  for (auto id : {"A", "B", "C", "D"}) Live(id);
  auto plan = PlanRepairs({{hashOf('1'), {"A", "B"}}}, obs, {{"D", 5}, {"C", 9}}, now);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->actions, (std::vector<RepairAction>{{hashOf('1'), "A", "C", "", false},
                                                      {hashOf('1'), "A", "D", "", false}}));
  EXPECT_TRUE(plan->lost.empty());
  EXPECT_TRUE(plan->deferred.empty());
}

// Four holders leave nothing missing, so each action must name the dead holder it replaces, in the
// order B, C, D. A is the sole live holder, which makes all three actions critical.
TEST_F(PlanRepairsTest, ReplacesDeadHoldersInOrder) {
  Live("A");
  for (auto id : {"B", "C", "D"}) Dead(id);
  for (auto id : {"E", "F", "G"}) Live(id);
  auto plan =
      PlanRepairs({{hashOf('1'), {"A", "B", "C", "D"}}}, obs, {{"E", 3}, {"F", 2}, {"G", 1}}, now);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->actions, (std::vector<RepairAction>{{hashOf('1'), "A", "E", "B", true},
                                                      {hashOf('1'), "A", "F", "C", true},
                                                      {hashOf('1'), "A", "G", "D", true}}));
}

// Piece 2 already has four holders and needs nothing, but it makes C a host of the file. C
// therefore wins with one slot over D with nine.
TEST_F(PlanRepairsTest, FileHostBeatsMoreFreeSlots) {
  for (auto id : {"A", "B", "C", "H", "D"}) Live(id);
  auto plan = PlanRepairs({{hashOf('1'), {"A", "B", "H"}}, {hashOf('2'), {"H", "A", "B", "C"}}},
                          obs, {{"D", 9}, {"C", 1}}, now);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->actions, (std::vector<RepairAction>{{hashOf('1'), "A", "C", "", false}}));
}

// H has five free slots but already holds all three pieces, so it is never a destination here.
TEST_F(PlanRepairsTest, FewestLiveFirstTiesByIDAndSlotsConsumed) {
  for (auto id : {"A", "B", "H", "X", "Y", "Z"}) Live(id);
  auto plan = PlanRepairs(
      {{hashOf('1'), {"A", "B", "H"}}, {hashOf('2'), {"B", "A", "H"}}, {hashOf('3'), {"H"}}}, obs,
      {{"Z", 9}, {"Y", 9}, {"X", 2}, {"H", 5}}, now);
  ASSERT_TRUE(plan);
  // Piece 3 goes first and takes Y (tie with Z, lower ID), Z, then X; pieces
  // 1 and 2 then see Y and Z as hosts of the file, Y first, and Y has one
  // slot fewer than Z by the time piece 2 is planned.
  const std::vector<RepairAction> want{
      {hashOf('3'), "H", "Y", "", true},  {hashOf('3'), "H", "Z", "", true},
      {hashOf('3'), "H", "X", "", true},  {hashOf('1'), "A", "Y", "", false},
      {hashOf('2'), "B", "Z", "", false},
  };
  EXPECT_EQ(plan->actions, want);
}

// Five pieces with two distinct holders each bring the file to exactly ten hosts, the most
// allowed.
TEST_F(PlanRepairsTest, HostCap) {
  std::vector<RepairShard> pieces;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(base::Sprintf("h%d", i));
    Live(ids.back());
  }
  for (int i = 0; i < 10; i += 2) {
    pieces.push_back({hashOf(static_cast<char>('0' + i)), {ids[i], ids[i + 1]}});
  }
  Live("new1");
  // The new host has by far the most slots but would be an eleventh. The single slots of h9 and h0
  // cannot cover the ten missing copies, so some pieces must be deferred.
  auto plan = PlanRepairs(pieces, obs, {{"new1", 100}, {"h9", 1}, {"h0", 1}}, now);
  ASSERT_TRUE(plan);
  for (const auto& a : plan->actions) EXPECT_NE(a.Destination, "new1");
  EXPECT_FALSE(plan->deferred.empty());

  // An eleventh existing holder fails the whole call, unlike an eleventh destination, which is
  // just skipped.
  pieces.push_back({hashOf('f'), {"h10"}});
  auto capped = PlanRepairs(pieces, obs, {}, now);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Message(), "file exceeds host cap");
}

TEST_F(PlanRepairsTest, LostAndDeferred) {
  Live("A");
  Dead("D1");
  Dead("D2");
  Missing("M", 2);
  Stale("S");
  Live("C1");
  Live("C2");
  Live("C3");
  // Its holder has no observation at all, yet the piece counts as lost because nobody is known to
  // be live.
  const RepairShard unknown{hashOf('1'), {"never"}};
  const RepairShard all_dead{hashOf('2'), {"D1", "D2"}};
  // One live holder and two undetermined ones: the missing fourth copy is planned, M and S are not
  // replaced, and the piece is still deferred.
  const RepairShard partly{hashOf('3'), {"A", "M", "S"}};
  auto plan = PlanRepairs({unknown, all_dead, partly}, obs, {{"C1", 5}}, now);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->lost, (std::vector<std::string>{hashOf('1'), hashOf('2')}));
  EXPECT_EQ(plan->deferred, (std::vector<RepairShard>{unknown, all_dead, partly}));
  // C2 and C3 are live but not offered as candidates, so they must not appear as destinations.
  ASSERT_EQ(plan->actions.size(), 1u);
  EXPECT_EQ(plan->actions[0], (RepairAction{hashOf('3'), "A", "C1", "", true}));
}

// One candidate per reason for exclusion: no observation, a stale one, no free slots, and already
// holding the piece. The piece is deferred once, although two copies are missing.
TEST_F(PlanRepairsTest, UnusableCandidatesAreNeverChosen) {
  Live("A");
  Live("B");
  Stale("stale");
  Live("full");
  auto plan = PlanRepairs({{hashOf('1'), {"A", "B"}}}, obs,
                          {{"unobserved", 9}, {"stale", 9}, {"full", 0}, {"A", 9}}, now);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->actions.empty());
  EXPECT_EQ(plan->deferred.size(), 1u);
}

// Each list is one over its limit: 1025 pieces, 129 candidates, 257 observations and a peer ID of
// 129 characters.
TEST_F(PlanRepairsTest, InputErrors) {
  const std::string h = hashOf('1');
  const std::string long_id(129, 'p');
  std::vector<RepairShard> too_many;
  // Zero-padded hex keeps the hashes valid and distinct, so the number of pieces is the one thing
  // wrong with this input.
  for (int i = 0; i < 1025; ++i) too_many.push_back({base::Sprintf("%064x", i), {"A"}});
  std::vector<RepairCandidate> many_candidates;
  for (int i = 0; i < 129; ++i) many_candidates.push_back({base::Sprintf("c%d", i), 1});
  RepairObservations many_obs;
  for (int i = 0; i < 257; ++i) many_obs[base::Sprintf("o%d", i)] = {kT0, true, 0};

  // The observations are held by pointer so that most rows can share the fixture's empty map;
  // validation does not need holders to be observed.
  const struct {
    std::vector<RepairShard> pieces;
    std::vector<RepairCandidate> candidates;
    const RepairObservations* observations;
    base::TimePoint at;
    const char* want;
  } cases[] = {
      {{}, {}, &obs, now, "invalid repair input bounds"},
      {too_many, {}, &obs, now, "invalid repair input bounds"},
      {{{h, {"A"}}}, many_candidates, &obs, now, "invalid repair input bounds"},
      {{{h, {"A"}}}, {}, &many_obs, now, "invalid repair input bounds"},
      {{{h, {"A"}}}, {}, &obs, base::TimePoint{}, "invalid repair input bounds"},
      {{{h, {"A"}}, {h, {"B"}}}, {}, &obs, now, "invalid repair shard"},
      {{{hashOf('G'), {"A"}}}, {}, &obs, now, "invalid repair shard"},
      {{{h, {}}}, {}, &obs, now, "invalid repair shard"},
      {{{h, {"A", "B", "C", "D", "E"}}}, {}, &obs, now, "invalid repair shard"},
      {{{h, {"A", "A"}}}, {}, &obs, now, "invalid or duplicate holder"},
      {{{h, {""}}}, {}, &obs, now, "invalid or duplicate holder"},
      {{{h, {long_id}}}, {}, &obs, now, "invalid or duplicate holder"},
      {{{h, {"A"}}}, {{"", 1}}, &obs, now, "invalid repair candidate"},
      {{{h, {"A"}}}, {{long_id, 1}}, &obs, now, "invalid repair candidate"},
      {{{h, {"A"}}}, {{"C", 1}, {"C", 2}}, &obs, now, "duplicate repair candidate"},
  };
  for (const auto& c : cases) {
    auto plan = PlanRepairs(c.pieces, *c.observations, c.candidates, c.at);
    ASSERT_FALSE(plan) << c.want;
    EXPECT_EQ(plan.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace ekv::policy
