// The host layer's match pieces: the caps builder with its mod set forms,
// the room's set to adopt, the session slot plan and LAN session ids.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lobby.h"

namespace {

// The fake hooks below reach this state through their user pointer. The start value "(unset)"
// keeps a hook that was not called apart from one called with null, which SetAllow records as
// "(null)".
struct ModFixture {
  std::vector<RecompNetplayModRow> rows;
  std::string set;
  std::string allow_seen = "(unset)";
};

// Copies at most n rows but returns how many there are: with two rows and n = 1 it fills one and
// returns 2, so a caller can tell that its buffer was short.
int PlanRows(void *user, RecompNetplayModRow *rows, int n) {
  auto *f = static_cast<ModFixture *>(user);
  int count = 0;
  for (const auto &r : f->rows)
    if (count < n) rows[count++] = r;
  return (int)f->rows.size();
}

int EffectiveSet(void *user, char *out, size_t size) {
  auto *f = static_cast<ModFixture *>(user);
  snprintf(out, size, "%s", f->set.c_str());
  return 0;
}

void SetAllow(void *user, const char *text) { static_cast<ModFixture *>(user)->allow_seen = text ? text : "(null)"; }

RecompNetplayModRow Row(const char *id, const char *ver, const char *features) {
  RecompNetplayModRow r;
  memset(&r, 0, sizeof(r));
  snprintf(r.id, sizeof(r.id), "%s", id);
  snprintf(r.version, sizeof(r.version), "%s", ver);
  snprintf(r.features, sizeof(r.features), "%s", features);
  return r;
}

RecompNetplayCapsChoices Choices(int delay, int prediction = 0) {
  RecompNetplayCapsChoices c;
  memset(&c, 0, sizeof(c));
  c.input_delay = delay;
  c.rollback = 1;
  c.input_prediction = prediction;
  c.relay_host = 1;
  c.relay_via_ice = 1;
  return c;
}

// Puts values outside the allowed range into caps that are already filled, so that the second
// normalisation, after the hook, has something to correct: 30 comes back as 20 and 1 as 2.
void FillDelay30(void *, const RecompLauncherCSettings *, RNetMatchCaps *caps) {
  caps->input_delay = 30;
  caps->input_prediction = 1;
}

struct CapsRun {
  RNetMatchCaps caps;
  std::string log;
};

// The caps go in uninitialised, so a field that a test compares must have been written by the
// builder. The capture ends before the return, because gtest allows one stderr capture at a time
// and some tests build more than once.
CapsRun Build(const RecompNetplayHostConfig &config, const RecompNetplayCapsChoices &choices) {
  CapsRun run;
  testing::internal::CaptureStderr();
  recomp_netplay_build_caps(&config, &choices, nullptr, &run.caps);
  run.log = testing::internal::GetCapturedStderr();
  return run;
}

RecompNetplayHostConfig Config() {
  RecompNetplayHostConfig c;
  memset(&c, 0, sizeof(c));
  c.game_id = "Test";
  return c;
}

TEST(NetplayCaps, DelayAndPredictionAreNormalisedBeforeAndAfterTheHook) {
  RecompNetplayHostConfig config = Config();
  CapsRun plain = Build(config, Choices(1, 1));
  EXPECT_EQ(plain.caps.enabled, 1);
  EXPECT_EQ(plain.caps.input_delay, 2);
  EXPECT_EQ(plain.caps.input_prediction, 2);
  EXPECT_EQ(plain.caps.relay_host, 1);
  EXPECT_NE(plain.log.find("this build has no mod support"), std::string::npos);
  config.fill_caps = FillDelay30;
  CapsRun hooked = Build(config, Choices(6));
  EXPECT_EQ(hooked.caps.input_delay, 20);
  EXPECT_EQ(hooked.caps.input_prediction, 2);
  // Delay is held to 2..20. Prediction has its own upper end of 16 and keeps "off": -5 gives delay
  // 2 but prediction 0, while 21 gives 20 and 16.
  struct {
    int in, delay, prediction;
  } cases[] = {{-5, 2, 0}, {2, 2, 2}, {3, 3, 3}, {20, 20, 16}, {21, 20, 16}};
  for (const auto &c : cases) {
    EXPECT_EQ(recomp_netplay_norm_delay(c.in), c.delay) << c.in;
    EXPECT_EQ(recomp_netplay_norm_prediction(c.in), c.prediction) << c.in;
  }
}

class NetplayCapsMods : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the hooks that are not assigned below, so the layer sees them as null.
    hooks_ = {};
    hooks_.plan_rows = PlanRows;
    hooks_.effective_set = EffectiveSet;
    hooks_.set_cosmetic_allow = SetAllow;
    hooks_.user = &mods_;
    config_ = Config();
    config_.mods = &hooks_;
    config_.cosmetic_allow = "hats";
    mods_.rows = {Row("alpha.pack", "1.0.0", "f0"), Row("beta.pack", "2.1.0", "f1")};
  }
  // n entries of plan rows 0 and 1, each with a long feature id.
  std::string LongSet(int n) {
    // Even entries name plan row 0 and odd ones row 1, so the compact form can write 0 and 1 in
    // their place. For n = 14 the lines are 43 to 45 characters long and come to 613 in all.
    std::string set;
    for (int i = 0; i < n; i++)
      set += std::string(i % 2 ? "beta.pack@2.1.0" : "alpha.pack@1.0.0") + "/feature_with_a_long_name_" +
             std::to_string(i) + "\n";
    return set;
  }
  ModFixture mods_;
  RecompNetplayModHooks hooks_;
  RecompNetplayHostConfig config_;
};

TEST_F(NetplayCapsMods, ShortSetIsJoinedAndPlanRowsAreCarried) {
  mods_.set = "alpha.pack@1.0.0/f0\nbeta.pack@2.1.0/f1\n";
  CapsRun run = Build(config_, Choices(6));
  EXPECT_STREQ(run.caps.mod_set, "alpha.pack@1.0.0/f0;beta.pack@2.1.0/f1");
  EXPECT_EQ(run.caps.mod_plan_count, 2);
  EXPECT_STREQ(run.caps.mod_plan[1].ver, "2.1.0");
  EXPECT_STREQ(run.caps.mod_cosmetic_allow, "hats");
  EXPECT_EQ(mods_.allow_seen, "hats");
  EXPECT_NE(run.log.find("netplay:   requires beta.pack@2.1.0 [f1]"), std::string::npos);
}

TEST_F(NetplayCapsMods, LongSetIsPublishedCompactAndExpandsBack) {
  mods_.set = LongSet(14);
  // Guards the premise of the test: a set that fits would be published in the plain joined form
  // and the compact one would not be exercised.
  ASSERT_GT(mods_.set.size(), 511u);
  CapsRun run = Build(config_, Choices(6));
  ASSERT_EQ(run.caps.mod_set[0], '~') << run.log;
  // With a start position of 0, rfind can match at the very beginning and nowhere else, so this is
  // a prefix test.
  EXPECT_EQ(std::string(run.caps.mod_set).rfind("~0/feature_with_a_long_name_0;1/feature_with_a_long_name_1", 0), 0u);
  EXPECT_NE(run.log.find("mod set published in compact form"), std::string::npos);
  char want[4096];
  ASSERT_EQ(recomp_netplay_room_want_set(&run.caps, want, sizeof(want)), 1);
  EXPECT_EQ(std::string(want), mods_.set);
}

TEST_F(NetplayCapsMods, LongSetWithALineWithoutSlashIsNotPublished) {
  // The added line has no feature part, so the compact form cannot carry the set either. The
  // builder then publishes an empty set and says so in its log, rather than a shortened one.
  mods_.set = LongSet(14) + "noslash@1.0\n";
  CapsRun run = Build(config_, Choices(6));
  EXPECT_STREQ(run.caps.mod_set, "");
  EXPECT_NE(run.log.find("mod set too long to publish"), std::string::npos);
  mods_.set = "(none)\n";
  EXPECT_STREQ(Build(config_, Choices(6)).caps.mod_set, "");
  mods_.rows.clear();
  EXPECT_NE(Build(config_, Choices(6)).log.find("publishing mod plan (none) - vanilla match"), std::string::npos);
}

// The rows are copied into the array inside the caps without a bound check, so callers must pass
// no more than it holds; the cases below use none or one.
RNetMatchCaps CapsWithPlan(const char *mod_set, std::vector<RNetModPkg> rows) {
  RNetMatchCaps caps;
  memset(&caps, 0, sizeof(caps));
  caps.enabled = 1;
  snprintf(caps.mod_set, sizeof(caps.mod_set), "%s", mod_set);
  caps.mod_plan_count = (int)rows.size();
  for (size_t i = 0; i < rows.size(); i++) caps.mod_plan[i] = rows[i];
  return caps;
}

RNetModPkg Pkg(const char *id, const char *ver, const char *features) {
  RNetModPkg p;
  memset(&p, 0, sizeof(p));
  snprintf(p.id, sizeof(p.id), "%s", id);
  snprintf(p.ver, sizeof(p.ver), "%s", ver);
  snprintf(p.features, sizeof(p.features), "%s", features);
  return p;
}

TEST(NetplayWantSet, ReadsEveryFormOfTheRoomSet) {
  RNetModPkg one = Pkg("alpha.pack", "1.0.0", "f0,f2");
  struct {
    const char *mod_set;
    int plan_rows;
    int result;
    const char *want;
  } cases[] = {
      {"~0/f0;beta@2/f1", 1, 1, "alpha.pack@1.0.0/f0\nbeta@2/f1\n"},
      {"~3/f0", 1, -1, ""},
      {"~", 1, 1, "(none)\n"},
      {"a@1/x;b@2/y", 0, 1, "a@1/x\nb@2/y\n"},
      {"", 1, 1, "alpha.pack@1.0.0/f0\nalpha.pack@1.0.0/f2\n"},
      {"", 0, 1, "(none)\n"},
      {"(plan-too-large)", 1, -1, ""},
  };
  for (const auto &c : cases) {
    std::vector<RNetModPkg> rows;
    if (c.plan_rows) rows.push_back(one);
    RNetMatchCaps caps = CapsWithPlan(c.mod_set, rows);
    char out[4096];
    EXPECT_EQ(recomp_netplay_room_want_set(&caps, out, sizeof(out)), c.result) << c.mod_set;
    EXPECT_STREQ(out, c.want) << c.mod_set;
  }
  // Starts non-empty, so the check below proves that a call with null caps still clears the
  // buffer.
  char out[16] = "x";
  EXPECT_EQ(recomp_netplay_room_want_set(nullptr, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
}

TEST(NetplaySlotPlan, MapsSeatsToSessionSlots) {
  // Seats are sorted, repeats count once and 9 is dropped, so {3,1,1,9,0} leaves 0, 1 and 3. Mode
  // 0 puts the host's seat first: table {1,0,3}, mask 7. Mode 1 makes the slot equal the seat,
  // leaving a hole at 2: four slots, mask 1+2+8 = 11. A lone player still gets two slots.
  struct {
    std::vector<int> seats;
    int host_seat, local_seat, local_is_host, mode;
    int local_slot, slot_count;
    uint32_t mask;
    std::vector<int> table;
  } cases[] = {
      {{3, 1, 1, 9, 0}, 1, 3, 0, 0, 2, 3, 7u, {1, 0, 3}},
      {{3, 1, 1, 9, 0}, 1, 3, 0, 1, 3, 4, 11u, {0, 1, -1, 3}},
      {{3, 1, 1, 9, 0}, 1, 1, 1, 0, 0, 3, 7u, {1, 0, 3}},
      {{0, 1}, 0, 1, 0, 0, 1, 2, 3u, {0, 1}},
      {{1, 0}, 1, 0, 0, 0, 1, 2, 3u, {1, 0}},
      {{1, 0}, 1, 0, 0, 1, 0, 2, 3u, {0, 1}},
      {{2}, 2, 2, 1, 0, 0, 2, 1u, {2}},
      {{0}, 0, -1, 0, 1, -1, 2, 1u, {0}},
      {{}, -1, -1, 0, 0, -1, 2, 1u, {-1}},
  };
  for (const auto &c : cases) {
    RecompNetplaySlotPlan plan;
    recomp_netplay_plan_session_slots(c.seats.data(), (int)c.seats.size(), c.host_seat, c.local_seat, c.local_is_host,
                                      c.mode, &plan);
    SCOPED_TRACE(testing::Message() << "host seat " << c.host_seat << " local seat " << c.local_seat << " mode "
                                    << c.mode);
    EXPECT_EQ(plan.local_slot, c.local_slot);
    EXPECT_EQ(plan.slot_count, c.slot_count);
    EXPECT_EQ(plan.active_mask, c.mask);
    // Goes through all nine entries, past the expected table as well: plan starts uninitialised,
    // so the unused entries must have been set to -1.
    for (int i = 0; i < 9; i++) EXPECT_EQ(plan.seat_table[i], i < (int)c.table.size() ? c.table[i] : -1) << i;
  }
}

TEST(NetplaySlotPlan, LanSessionIdsSkipZero) {
  // One more than 0xFFFFFFFF wraps to 0 in 32 bits, so the next id is 1. The loop below starts
  // from 0 and tries twelve pairs of the other two arguments, among them two zeros.
  EXPECT_EQ(recomp_netplay_next_lan_session_id(0xFFFFFFFFu, 0, 0), 1u);
  EXPECT_EQ(recomp_netplay_next_lan_session_id(41, 0, 0), 42u);
  for (uint32_t t : {0u, 1u, 0xFFFFFFFFu, 1765000000u})
    for (uint32_t m : {0u, 7u, 0x80000000u}) EXPECT_NE(recomp_netplay_next_lan_session_id(0, t, m), 0u);
}

}  // namespace
