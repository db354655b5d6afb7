// The save-state browser through the harness on the busy test ROM: the
// Select+R gesture, saving a slot with its thumbnail file, loading it back,
// empty slots, closing and the held buttons kept from the game, key repeat,
// thumbnail files it must refuse, the netplay mirror and status texts, and
// the panel for fixed slot files against its reference image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/host_main_internal.h"
#include "host/qor_config.h"
#include "host/snes_osd.h"
#include "host/snes_savestate_menu.h"
#include "host_test_env.h"
#include "runtime/common_rtl_save.h"
#include "state_tools_util.h"
#include "support/child.h"

namespace {

enum : uint32_t { kB = 0x001, kUp = 0x010, kDown = 0x020, kA = 0x100, kX = 0x200, kSelectR = 0x804 };

const uint32_t kFooter = 0xFF171B25u, kStatusInk = 0xFFFFD24Du, kHelpInk = 0xFFB8BDC8u;

RtlGameInfo s_game = state_tools::BusyGame();

const uint32_t *Panel() {
  const uint32_t *px = nullptr;
  int w = 0, h = 0;
  if (!snes_savestate_menu_overlay_image(&px, &w, &h) || w != 512 || h != 448) return nullptr;
  return px;
}

::testing::AssertionResult PanelHas(int x, int y, const std::string &text, uint32_t ink, uint32_t ground) {
  const uint32_t *px = Panel();
  if (!px) return ::testing::AssertionFailure() << "no panel";
  return state_tools::HasText(px, 512, 448, x, y, text, ink, ground);
}

::testing::AssertionResult StatusIs(const std::string &text) {
  return PanelHas(20, 436, text + std::string(50 - text.size(), ' '), kStatusInk, kFooter);
}

::testing::AssertionResult OsdShows(const std::string &text) {
  state_tools::Image want = state_tools::OsdTextImage({text});
  const uint32_t *px = nullptr;
  int w = 0, h = 0;
  if (!snes_osd_image(&px, &w, &h)) return ::testing::AssertionFailure() << "no on-screen message";
  if (w != want.w || h != want.h || !std::equal(want.px.begin(), want.px.end(), px))
    return ::testing::AssertionFailure() << "the on-screen message is not \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

// A fresh working folder, the busy ROM running, the browser closed.
class SavestateMenu : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cwd_.ok());
    RtlSetSaveRoot(nullptr);
    ASSERT_TRUE(state_tools::BootBusy(&s_game));
    Close();
  }
  void TearDown() override { Close(); }

  static void Close() {
    snes_savestate_menu_close();
    snes_savestate_menu_poll_nav(0, 0);
    snes_savestate_menu_poll_open(0);
    snes_savestate_menu_filter_guest_input(0);
  }
  static void Open() {
    snes_savestate_menu_poll_open(0);
    ASSERT_EQ(snes_savestate_menu_poll_open(kSelectR), 1);
    snes_savestate_menu_poll_nav(kSelectR, 0);
    snes_savestate_menu_poll_nav(0, 0);
  }
  // Frames as the host runs them: each one noted for thumbnails.
  static void Frames(int n) {
    for (int i = 0; i < n; i++) {
      harness::RunFrames(1, 0x100);
      snes_savestate_menu_note_frame(harness::Frame().data(), 256, 224);
    }
  }
  static void Press(uint32_t bits, uint32_t at = 0) {
    snes_savestate_menu_poll_nav(bits, at);
    snes_savestate_menu_poll_nav(0, at + 1);
  }

  hostenv::TempDir dir_;
  hostenv::ScopedCwd cwd_{dir_.path()};
};

TEST_F(SavestateMenu, SelectAndROpensOnceUntilReleased) {
  struct Step {
    uint32_t pad;
    int opens;
    bool open_after;
  } steps[] = {
      {0x004, 0, false},
      {kSelectR, 1, true},
      {kSelectR, 0, true},  // held: opened once
      {0, 0, true},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(snes_savestate_menu_poll_open(s.pad), s.opens) << std::hex << s.pad;
    EXPECT_EQ(snes_savestate_menu_is_open(), s.open_after);
  }
  // Closing with Select+R: the held combination does not open it again.
  snes_savestate_menu_poll_nav(kSelectR, 0);
  EXPECT_FALSE(snes_savestate_menu_is_open());
  EXPECT_EQ(snes_savestate_menu_poll_open(kSelectR), 0);
  EXPECT_EQ(snes_savestate_menu_poll_open(0x804 | kB), 0);
  EXPECT_EQ(snes_savestate_menu_poll_open(0), 0);
  EXPECT_EQ(snes_savestate_menu_poll_open(kSelectR), 1);
}

TEST_F(SavestateMenu, SavesLoadsAndReportsEmptySlots) {
  Frames(30);
  Open();
  snes_savestate_menu_handle_key('1', 0);
  ASSERT_EQ(snes_savestate_menu_selected(), 0);
  std::vector<uint8_t> at_save(harness::Wram(), harness::Wram() + 0x20000);
  std::vector<uint32_t> frame = harness::Frame();

  Press(kX);
  EXPECT_TRUE(snes_savestate_menu_is_open()) << "a save leaves it open";
  EXPECT_TRUE(StatusIs("SAVED SLOT 01"));
  EXPECT_TRUE(OsdShows("Slot 1 saved"));
  struct stat st;
  ASSERT_EQ(stat("saves/save0.sav", &st), 0);
  EXPECT_GT(st.st_size, 0);
  std::string thumb = hostenv::ReadFile("saves/save0.sav.thumb");
  ASSERT_EQ(thumb.size(), 57356u);
  EXPECT_EQ(thumb.substr(0, 12), std::string("STHB\x80\0\0\0\x70\0\0\0", 12));
  int wrong = 0;
  for (int i = 0; i < 112; i++)
    for (int j = 0; j < 128; j++) {
      uint32_t want = frame[(size_t)(224 * i / 112) * 256 + 256 * j / 128] | 0xFF000000u, got;
      memcpy(&got, thumb.data() + 12 + 4 * (i * 128 + j), 4);
      wrong += got != want;
    }
  EXPECT_EQ(wrong, 0) << "the thumbnail samples the last frame, opaque";

  // B closes; the game sees B only once it was released.
  snes_savestate_menu_poll_nav(kB, 10);
  EXPECT_FALSE(snes_savestate_menu_is_open());
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(kB | kA), kA);
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(kB), 0u);
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(0), 0u);
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(kB), kB);

  Frames(20);
  ASSERT_NE(memcmp(harness::Wram(), at_save.data(), at_save.size()), 0);
  Open();
  EXPECT_EQ(snes_savestate_menu_selected(), 0);
  Press(kA);
  EXPECT_EQ(memcmp(harness::Wram(), at_save.data(), at_save.size()), 0) << "the work RAM of the save";
  EXPECT_FALSE(snes_savestate_menu_is_open()) << "a load closes it";
  EXPECT_TRUE(OsdShows("Slot 1 loaded"));

  // The empty numbered slot 5 and the empty quick slot.
  Open();
  snes_savestate_menu_handle_key('6', 0);
  Press(kA);
  EXPECT_TRUE(snes_savestate_menu_is_open());
  EXPECT_TRUE(StatusIs("SLOT 06 IS EMPTY"));
  EXPECT_TRUE(OsdShows("Slot 6 empty"));
  snes_savestate_menu_handle_key('q', 0);
  EXPECT_EQ(snes_savestate_menu_selected(), 12);
  Press(kA);
  EXPECT_TRUE(StatusIs("QUICK SLOT IS EMPTY"));
  EXPECT_TRUE(OsdShows("Quick slot is empty"));

  // An unreadable slot file fails to load and leaves it open.
  hostenv::WriteFile("saves/savequick.sav", "not a snapshot");
  Press(kA);
  EXPECT_TRUE(snes_savestate_menu_is_open());
  EXPECT_TRUE(StatusIs("QUICK LOAD FAILED"));
  EXPECT_EQ(memcmp(harness::Wram(), at_save.data(), at_save.size()), 0) << "a refused load changes nothing";

  // Keys: repeats and slots outside the range are ignored; Escape closes.
  snes_savestate_menu_handle_key('3', 1);
  EXPECT_EQ(snes_savestate_menu_selected(), 12);
  snes_savestate_menu_handle_key('=', 0);
  EXPECT_EQ(snes_savestate_menu_selected(), 11);
  snes_savestate_menu_handle_key('0', 0);
  EXPECT_EQ(snes_savestate_menu_selected(), 9);
  snes_savestate_menu_handle_key(27, 0);
  EXPECT_FALSE(snes_savestate_menu_is_open());
}

// The slot keys (Shift+F1 saves slot 1, F1 loads it) show the notices the
// browser shows, and say so when a slot is empty or cannot be used.
TEST_F(SavestateMenu, SlotKeysShowTheirNoticeOnScreen) {
  Frames(30);
  std::filesystem::create_directories("saves/save3.sav");  // slot 4's file cannot be written
  hostenv::WriteFile("saves/save4.sav", "not a snapshot");
  const struct {
    int command;
    const char *notice;
  } kSteps[] = {
      {kCmdLoadSlot0 + 2, "Slot 3 empty"},
      {kCmdSaveSlot0 + 2, "Slot 3 saved"},
      {kCmdLoadSlot0 + 2, "Slot 3 loaded"},
      {kCmdSaveSlot0 + 3, "Slot 4 not saved"},
      {kCmdLoadSlot0 + 4, "Slot 5 could not be loaded"},
  };
  for (const auto &step : kSteps) {
    SCOPED_TRACE(step.notice);
    snes_osd_push("-", 0);
    HandleCommand(step.command, true);
    HandleCommand(step.command, false);
    EXPECT_TRUE(OsdShows(step.notice));
  }
}

TEST_F(SavestateMenu, HeldDirectionsRepeatAfter350ThenEvery90Ms) {
  Open();
  snes_savestate_menu_handle_key('1', 0);
  struct Step {
    uint32_t pad, at;
    int selected;
  } steps[] = {
      {kDown, 1000, 1}, {kDown, 1349, 1}, {kDown, 1350, 2}, {kDown, 1439, 2}, {kDown, 1440, 3},
      {kDown, 1530, 4}, {kUp, 1531, 3},   {kUp, 1600, 3},   {kUp, 1881, 2},   {0, 1882, 2},
      {kUp, 1883, 1},   {kUp, 1884, 1},   {kUp, 2233, 0},   {kUp, 2323, 12},  {kDown, 2324, 0},
  };
  for (const Step &s : steps) {
    snes_savestate_menu_poll_nav(s.pad, s.at);
    EXPECT_EQ(snes_savestate_menu_selected(), s.selected) << "at " << s.at << " ms";
  }
  // The clock wraps: deadlines compare by signed difference.
  snes_savestate_menu_poll_nav(0, 0);
  snes_savestate_menu_poll_nav(kDown, 0xFFFFFF00u);
  EXPECT_EQ(snes_savestate_menu_selected(), 1);
  snes_savestate_menu_poll_nav(kDown, 0xFFFFFF00u + 350);
  EXPECT_EQ(snes_savestate_menu_selected(), 2);
}

// Thumbnail files the browser must refuse leave the slot without a picture:
// its box then says SAVED.
TEST_F(SavestateMenu, RefusesThumbnailsThatAreNotExactlyItsOwn) {
  auto header = [](uint32_t w, uint32_t h) {
    std::string s = "STHB";
    for (uint32_t v : {w, h})
      for (int i = 0; i < 4; i++) s += (char)(v >> (8 * i));
    return s;
  };
  std::string pixels(128 * 112 * 4, '\x55');
  struct Case {
    const char *name;
    std::string file;
    bool shown;
  } cases[] = {
      {"its own", header(128, 112) + pixels, true},
      {"headed 256 x 224", header(256, 224) + std::string(256 * 224 * 4, '\x55'), false},
      {"headed 112 x 128", header(112, 128) + pixels, false},
      {"wrong magic", "STHX" + header(128, 112).substr(4) + pixels, false},
      {"one byte short", header(128, 112) + pixels.substr(1), false},
      {"empty", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hostenv::WriteFile("saves/save1.sav", "x");
    hostenv::WriteFile("saves/save1.sav.thumb", c.file);
    Open();
    snes_savestate_menu_handle_key('2', 0);
    const uint32_t *px = Panel();
    ASSERT_NE(px, nullptr);
    // Row 1 (the middle one) holds slot 1: its box at (108, 167).
    EXPECT_EQ(px[(167 + 50) * 512 + 108 + 58], c.shown ? 0xFF555555u : 0xFF242A35u);
    if (!c.shown) {
      EXPECT_TRUE(PanelHas(142, 210, "SAVED", 0xFF9AA3B2u, 0xFF242A35u));
    }
    Close();
  }
}

// A FIFO or a folder at a thumbnail's name is neither waited on nor shown.
TEST_F(SavestateMenu, AThumbnailThatIsNotAFileIsNotWaitedOn) {
  hostenv::WriteFile("saves/save1.sav", "x");
  hostenv::WriteFile("saves/save2.sav", "x");
  ASSERT_EQ(mkfifo("saves/save1.sav.thumb", 0600), 0);
  ASSERT_EQ(mkdir("saves/save2.sav.thumb", 0700), 0);
  ExpectPassesInChild([] {
    alarm(10);  // a read that waits on the FIFO ends here
    Open();
    for (int key : {'2', '3'}) {
      snes_savestate_menu_handle_key(key, 0);
      // The chosen slot sits in the middle row: its box at (108, 167).
      EXPECT_TRUE(PanelHas(142, 210, "SAVED", 0xFF9AA3B2u, 0xFF242A35u)) << (char)key;
    }
  });
}

// The thumbnail goes through the tear-free writer: it appears whole at a
// rename, after the slot file. One that cannot be written is reported.
TEST_F(SavestateMenu, ThumbnailsAppearWholeAndAFailedOneIsReported) {
  Frames(5);
  Open();
  snes_savestate_menu_handle_key('2', 0);
  static std::vector<long> s_at_rename;
  s_at_rename.clear();
  atomic_file_set_step_hook([](int step) {
    struct stat st;
    if (step == 3) s_at_rename.push_back(stat("saves/save1.sav.thumb", &st) == 0 ? (long)st.st_size : -1);
  });
  Press(kX);
  atomic_file_set_step_hook(nullptr);
  EXPECT_EQ(s_at_rename, (std::vector<long>{-1, 57356})) << "the slot file, then the whole thumbnail";
  EXPECT_TRUE(StatusIs("SAVED SLOT 02"));

  // A folder stands where the thumbnail goes: the state is saved all the same.
  ASSERT_EQ(mkdir("saves/save2.sav.thumb", 0755), 0);
  snes_savestate_menu_handle_key('3', 0);
  testing::internal::CaptureStderr();
  Press(kX);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(StatusIs("SAVED SLOT 03 (NO THUMBNAIL)"));
  EXPECT_NE(err.find("[savestate] cannot write the thumbnail saves/save2.sav.thumb: "), std::string::npos) << err;
  struct stat st;
  ASSERT_EQ(stat("saves/save2.sav", &st), 0);
  EXPECT_GT(st.st_size, 0);
}

TEST_F(SavestateMenu, NetplayShowMirrorsTheHostsMenuAndStatusTextsAreNotFormats) {
  // No session: this peer is not the host, so it mirrors.
  Open();
  snes_savestate_menu_handle_key('q', 0);
  Close();
  snes_savestate_menu_netplay_show();
  EXPECT_TRUE(snes_savestate_menu_is_open());
  EXPECT_EQ(snes_savestate_menu_selected(), 0) << "the quick slot becomes slot 0";
  EXPECT_TRUE(PanelHas(20, 422, "NETPLAY: THE HOST CONTROLS THIS MENU", kHelpInk, kFooter));
  snes_savestate_menu_netplay_cursor(12);
  EXPECT_EQ(snes_savestate_menu_selected(), 0) << "slots above 11 are ignored";
  snes_savestate_menu_netplay_cursor(7);
  EXPECT_EQ(snes_savestate_menu_selected(), 7);

  struct Case {
    const char *format;
    int slot;
    std::string want;
  } cases[] = {
      {"SAVED SLOT %02d ON EVERY PEER", 2, "SAVED SLOT 03 ON EVERY PEER"},
      {"LOAD FAILED: SLOT %02d", 11, "LOAD FAILED: SLOT 12"},
      {"100%% %s%n%x%p%02d", 0, "100% %s%n%x%p01"},
      {"%02d%02d", 4, "0505"},
      {"SLOT %02d: HOST COPY RECEIVED AND A TEXT TOO LONG TO FIT", 0,
       "SLOT 01: HOST COPY RECEIVED AND A TEXT TOO LONG"},
  };
  for (const Case &c : cases) {
    snes_savestate_menu_netplay_status(c.format, c.slot);
    EXPECT_TRUE(StatusIs(c.want)) << c.format;
  }
  snes_savestate_menu_netplay_status(nullptr, 0);
  EXPECT_TRUE(StatusIs(""));

  snes_savestate_menu_netplay_hide();
  EXPECT_FALSE(snes_savestate_menu_is_open());
  Open();
  EXPECT_TRUE(PanelHas(20, 422, "KEYS: ARROWS SLOT  X LOAD  S SAVE  ESC BACK  Q QUICK", kHelpInk, kFooter));
  EXPECT_EQ(snes_savestate_menu_netplay_write_slot(12), 0) << "netplay writes numbered slots only";
  EXPECT_EQ(snes_savestate_menu_netplay_write_slot(-1), 0);
  EXPECT_EQ(snes_savestate_menu_netplay_write_slot(4), 1);
  EXPECT_TRUE(hostenv::Exists("saves/save4.sav"));
}

TEST(SavestateMenuViewport, LargestCentred4by3) {
  struct Case {
    int w, h, x, y, rw, rh;
  } cases[] = {{1024, 448, 213, 0, 597, 448}, {640, 480, 0, 0, 640, 480}, {300, 800, 0, 287, 300, 225},
               {0, 100, 0, 0, 0, 0},          {100, -1, 0, 0, 0, 0},      {1, 1, 0, 0, 1, 0}};
  for (const Case &c : cases) {
    int x = -1, y = -1, w = -1, h = -1;
    snes_savestate_menu_viewport(c.w, c.h, &x, &y, &w, &h);
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.x, c.y, c.rw, c.rh})) << c.w << "x" << c.h;
  }
  snes_savestate_menu_viewport(640, 480, nullptr, nullptr, nullptr, nullptr);
}

void SetTime(const std::string &path, int year, int month, int day, int hour, int minute) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  time_t t = timegm(&tm);
  struct timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// Slot 1 with its thumbnail, slot 2 saved with a thumbnail it refuses and
// selected after a failed load, slot 3 new.
TEST_F(SavestateMenu, PanelForFixedSlotFilesMatchesItsImage) {
  struct TzReset {
    ~TzReset() { tzset(); }
  } tz_reset;
  hostenv::ScopedEnv tz("TZ", "UTC");
  tzset();
  std::string thumb = "STHB";
  for (uint32_t v : {128u, 112u})
    for (int i = 0; i < 4; i++) thumb += (char)(v >> (8 * i));
  for (int y = 0; y < 112; y++)
    for (int x = 0; x < 128; x++) {
      uint32_t p =
          0x00000000u | (uint32_t)(2 * x) << 16 | (uint32_t)(2 * y) << 8 | (uint32_t)((x ^ y) & 0x10 ? 0xC0 : 0x30);
      for (int i = 0; i < 4; i++) thumb += (char)(p >> (8 * i));
    }
  hostenv::WriteFile("saves/save1.sav", "slot one");
  hostenv::WriteFile("saves/save1.sav.thumb", thumb);
  hostenv::WriteFile("saves/save2.sav", "slot two");
  hostenv::WriteFile("saves/save2.sav.thumb", std::string("STHB\x00\x01\0\0\xE0\0\0\0", 12) + std::string(64, 'z'));
  SetTime("saves/save1.sav", 2024, 3, 5, 7, 8);
  SetTime("saves/save2.sav", 2023, 12, 31, 23, 59);

  Open();
  snes_savestate_menu_handle_key('3', 0);
  Press(kA);
  ASSERT_TRUE(snes_savestate_menu_is_open());
  const uint32_t *px = Panel();
  ASSERT_NE(px, nullptr);
  EXPECT_TRUE(state_tools::MatchesGolden(px, 512, 448, "savestate_panel.png"));
  EXPECT_TRUE(PanelHas(242, 94 + 0, "2024-03-05 07:08", 0xFFB2B8C2u, 0xFF191D27u));
  EXPECT_TRUE(PanelHas(242, 94 + 112, "2023-12-31 23:59", 0xFFFFFFFFu, 0xFF2B2830u));
  EXPECT_TRUE(PanelHas(242, 94 + 224, "NEW SLOT", 0xFFB2B8C2u, 0xFF191D27u));
}

}  // namespace
