// The game's entry records and its frame step.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "game/host_contract.h"
#include "game/tqe_launcher.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/fresh_process.h"
#include "support/testdata.h"

namespace {

struct ChildOutput {
  int status = -1;
  std::string answer, err;  // what fn wrote to its answer file, and to stderr
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, (size_t)n);
  return text;
}

// Runs fn in a forked child (switches read once per process stay there);
// fn writes its answer into the file it is given.
ChildOutput InChild(const std::function<void(FILE *answer)> &fn) {
  fflush(stdout);
  fflush(stderr);
  FILE *out = tmpfile(), *err = tmpfile();
  ChildOutput r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(err), 2);
    fn(out);
    fflush(out);
    fflush(stderr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  rewind(out);
  rewind(err);
  r.answer = ReadAll(fileno(out));
  r.err = ReadAll(fileno(err));
  fclose(out);
  fclose(err);
  return r;
}

// The console as the rebuilt program starts it, with the game registered.
void StartConsole() {
  std::vector<uint8_t> rom = testdata::ReadFile(testdata::TestRom("nmi_counter"));
  static std::vector<uint8_t> s_rom;
  s_rom = rom;
  RtlRegisterGame(&kGameInfo);
  if (!rtl_console_start(s_rom.data(), s_rom.size())) {
    fprintf(stderr, "console did not start\n");
    _exit(3);
  }
}

TEST(GameRecords, DescriptorNamesTheGame) {
  const SnesDesktopDescriptor &g = kGameHost;
  EXPECT_STREQ(g.display_name, "Tessaline");
  EXPECT_STREQ(g.window_title, "Tessaline");
  EXPECT_EQ(g.launcher_title, nullptr);
  EXPECT_STREQ(g.region, "USA");
  EXPECT_STREQ(g.default_rom_name, "Tessaline (USA).sfc");
  EXPECT_STREQ(g.mod_game_id, "tessaline-jpn");
  EXPECT_STREQ(g.version, "3.2.2");
  EXPECT_STREQ(g.sram_path, "saves/save.srm");
  EXPECT_EQ(g.game_info, &kGameInfo);
  EXPECT_EQ(g.pad_seats, 5);
  EXPECT_TRUE(g.configure_launcher && g.prepare_netplay && g.netplay_ready);
  // The game draws 256 wide at the console's own rate; the launcher hides
  // the widescreen and MSU-1 switches.
  EXPECT_EQ(g.widescreen_frame | g.launcher_widescreen | g.launcher_msu1 | g.frame_width | g.frame_height, 0);
  EXPECT_EQ(g.simulation_hz, 0.0);
  EXPECT_EQ(g.default_config, nullptr) << "the host writes its own default text";
}

TEST(GameRecords, GameInformationRecord) {
  const RtlGameInfo &i = kGameInfo;
  EXPECT_STREQ(i.title, "tessaline");
  EXPECT_STREQ(i.save_prefix, "save");
  EXPECT_TRUE(i.initialize && i.run_one_frame && i.draw_ppu_frame && i.save_extra && i.load_extra &&
              i.after_load && i.session_reset && i.hardware_reset && i.snapshot_allowed);
  EXPECT_TRUE(i.exec_state_bound && i.exec_state_save && i.exec_state_load);
  EXPECT_EQ(i.tier2_capture_default, 0u);
  EXPECT_EQ(i.min_snapshot_version, 0u);
  EXPECT_FALSE(i.snapshot_identity || i.pre_load || i.input_filter || i.post_frame);
  EXPECT_TRUE(i.snapshot_allowed()) << "no boss rush runs";
}

TEST(GameEntry, ForceDelaySyncKeepsWhatIsSet) {
  struct Case {
    const char *name, *authority, *mode, *want_authority, *want_mode;
  } cases[] = {
      {"both unset", nullptr, nullptr, "1", "delay"},
      {"both set", "0", "rollback", "0", "rollback"},
      {"an empty value counts as set", "", nullptr, "", "delay"},
  };
  for (const Case &c : cases) {
    ChildOutput r = InChild([&](FILE *answer) {
      c.authority ? setenv("SNES_NET_HOST_AUTHORITY", c.authority, 1) : unsetenv("SNES_NET_HOST_AUTHORITY");
      c.mode ? setenv("SNES_NET_MODE", c.mode, 1) : unsetenv("SNES_NET_MODE");
      TqeForceDelaySync();
      fprintf(answer, "%s|%s", getenv("SNES_NET_HOST_AUTHORITY"), getenv("SNES_NET_MODE"));
    });
    EXPECT_EQ(r.answer, std::string(c.want_authority) + "|" + c.want_mode) << c.name;
  }
}

TEST(GameEntry, InitializePutsTheMultitapOnTheSecondPort) {
  ChildOutput r = InChild([](FILE *answer) {
    StartConsole();
    fprintf(answer, "%d %d %d", RtlGetMultitap(0), RtlGetMultitap(1), RtlPlayerCount());
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answer, "0 1 5");
}

TEST(GameFrame, StateTrace) {
  // The trace counts frames from the first one the process runs.
  if (freshprocess::RanInFreshProcess("QUILLFEN_TEST_FRESH_PROCESS", "1")) return;
  struct Case {
    const char *name;
    const char *period;  // TQE_STATE_TRACE; null unset
    std::vector<unsigned> traced;
  } cases[] = {
      {"unset", nullptr, {}},
      {"every frame, the first is frame 1", "1", {1, 2, 3, 4, 5}},
      {"every second frame", "2", {2, 4}},
      {"not a number", "often", {}},
      {"zero", "0", {}},
  };
  for (const Case &c : cases) {
    // The child answers with what each traced frame must show.
    ChildOutput r = InChild([&](FILE *answer) {
      c.period ? setenv("TQE_STATE_TRACE", c.period, 1) : unsetenv("TQE_STATE_TRACE");
      StartConsole();
      for (unsigned frame = 1; frame <= 5; frame++) {
        g_ram[0x1031] = (uint8_t)(0x40 + frame);
        GameRunOneFrame();
        for (unsigned t : c.traced) {
          if (t == frame)
            fprintf(answer, "tqe state frame=%u wram=%08x mode=%02x\n", frame, cpu_fnv1a(g_ram, sizeof(g_ram)),
                   g_ram[0x1031]);
        }
      }
    });
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, r.answer) << c.name;
    EXPECT_EQ(r.answer.empty(), c.traced.empty()) << c.name;
  }
}

// The calls of each step in the order they are made, with every mod off (the
// overlay queries are then all asked). Mods share work RAM, the ROM image,
// video memory and the interpreter hook chain, so each order is part of the
// contract.
TEST(GameFrame, EachStepCallsTheModsInItsOrder) {
  const std::vector<std::string> frame = {
      "BossRushResultsBeforeFrame", "SubordinateBeforeFrame", "ExtraCharactersBeforeFrame",
      "NormalCharacterBeforeFrame", "SelectionColorBeforeFrame", "NormalCoopBeforeFrame", "InfiniteTimeBeforeFrame",
      "InfiniteLivesBeforeFrame", "PauseMenuBeforeFrame", "GoldBattleBeforeFrame", "JorrelBeforeFrame",
      "NormalHudBeforeFrame", "ComLevel4BeforeFrame", "BattleVariantsBeforeFrame", "BattleRulesBeforeFrame",
      "BossRushBeforeFrame",
      // The picker's interpreter hook goes on top of the chain the mods built.
      "NormalCharacterInstallHook", "snes_beam_frame_driver_run_frame",
      "JorrelAfterFrame", "PauseMenuAfterFrame", "NormalCoopAfterFrame", "InfiniteLivesAfterFrame",
      "BattleRulesAfterFrame", "BattleVariantsAfterFrame", "SelectionColorAfterFrame", "BossRushAfterFrame",
      "NormalCharacterFrame", "NameTagsAfterFrame", "BossRushResultsAfterFrame", "TqeDiscordFrame"};
  // ExtraCharactersOverlayOn asks ExtraCharactersEnabled, then
  // ExtraCharactersPagelessMounts; BattleRulesFinishAndDraw is
  // BattleRulesFinishDraw, then BattleRulesDraw.
  const std::vector<std::string> draw = {
      "NormalHudEnabled", "SelectionColorEnabled", "SubordinateEnabled", "ExtraCharactersOverlayOn",
      "PauseMenuEnabled", "PortalLabelsEnabled", "BattleRulesPrepareDraw", "PtbrDrawPpuFrameObserved",
      "BattleRulesFinishAndDraw", "BattleVariantsDraw", "BossRushDraw", "BossRushResultsDraw"};
  const std::vector<std::string> line = {"SelectionColorObserve", "SubordinateObserve", "ExtraCharactersObserve",
                                         "PortalLabelsObserve", "PauseMenuObserve", "NormalHudObserve"};
  // Line 224 restores what line 1 changed, so it undoes in reverse order.
  const std::vector<std::string> last_line(line.rbegin(), line.rend());
  // The resets take the interpreter hook chain apart from the top.
  const std::vector<std::string> reset = {
      "snes_beam_frame_driver_reset", "NormalHudReset", "NormalCharacterReset", "JorrelReset", "GoldBattleReset",
      "PauseMenuReset", "BattleVariantsReset", "BattleRulesReset", "BossRushReset", "BossRushResultsReset",
      "InfiniteLivesReset", "InfiniteTimeReset", "NormalCoopReset", "SelectionColorReset"};

  const struct {
    const char *step;
    void (*run)();
    const std::vector<std::string> &want;
    bool after_reset = false;
  } steps[] = {
      {"frame", [] { GameRunOneFrame(); }, frame},
      {"draw", [] { GameDrawPpuFrame(); }, draw},
      {"line 1", [] { ObserveOverlays(g_ppu, 1, nullptr); }, line},
      {"line 224", [] { ObserveOverlays(g_ppu, 224, nullptr); }, last_line},
      {"session reset", [] { GameSessionReset(); }, reset},
      {"hardware reset", [] { GameHardwareReset(); }, reset},
      {"the frame after a reset", [] { GameRunOneFrame(); }, frame, true},
  };
  for (const auto &step : steps) {
    // The child answers with the calls, one a line.
    ChildOutput r = InChild([&](FILE *answer) {
      StartConsole();
      static uint32_t pixels[256 * 224];
      PpuBeginDrawing(g_ppu, pixels, 256 * 4, 0);
      if (step.after_reset) GameHardwareReset();
      static FILE *s_answer;
      s_answer = answer;
      GameSetCallTrace([](const char *call) { fprintf(s_answer, "%s\n", call); });
      step.run();
      GameSetCallTrace(nullptr);
    });
    ASSERT_EQ(r.status, 0) << step.step << "\n" << r.err;
    std::vector<std::string> calls;
    for (size_t at = 0, end; (end = r.answer.find('\n', at)) != std::string::npos; at = end + 1)
      calls.push_back(r.answer.substr(at, end - at));
    EXPECT_EQ(calls, step.want) << step.step;
  }
}

}  // namespace
