// The writer of one INI key over config.ini fixtures: which line it replaces
// or where it inserts, and that every other line comes back byte for byte.
#include "launcher/launcher_binds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/qor_config.h"
#include "launcher/launcher_settings.h"
#include "launcher_test_util.h"

namespace {

using launchertest::Exists;
using launchertest::ReadFile;
using launchertest::TempDir;
using launchertest::WriteFile;

// Drives launcher_ini_kv_write over small fixture files and compares the whole file afterwards, so
// a change to a neighbouring line fails as surely as a wrong value. The later tests go one level
// up: launcher_settings_load and launcher_settings_save work on the same kind of file, and the
// host's ParseConfigFile and WriteConfigFile must agree with them on which line counts. Those
// tests write to the global g_config, so they copy it first and put it back at the end. Each test
// has its own temporary folder.
struct IniCase {
  const char *what;
  // False means the writer starts without a file; before is then ignored.
  bool exists;
  std::string before;
  // A null value is allowed: the case that writes End with nullptr expects the line "End = " with
  // nothing after the blank.
  const char *section, *key, *value;
  // The complete file expected, not just the changed line.
  std::string after;
};

TEST(LauncherIni, KeyWriterTable) {
  const std::string map = "DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb";
  // Traced for the repeated [Sound] case: Volume=1 and Volume=2 go, the commented Volume=9 and the
  // Volume=5 of [Graphics] stay, and Volume=3 becomes "volume = 80" in its place, with the key
  // spelled as the caller gave it. The last case passes a value with line breaks in it; they are
  // dropped, so the text that looks like a [General] header stays inside the Name line.
  const IniCase kCases[] = {
      {"commented-out key comes back to life, ControlsP2 untouched", true,
       "[General]\nSkipLauncher = 0\n\n[GamepadMap]\nControlsP2 = A, B\n  #  Controls = old\nDeadzone = 10\n",
       "GamepadMap", "Controls", map.c_str(),
       "[General]\nSkipLauncher = 0\n\n[GamepadMap]\nControlsP2 = A, B\nControls = " + map + "\nDeadzone = 10\n"},
      {"live key wins over a commented one", true,
       "[GamepadMap]\n# Controls = a\nControls\t= b\n", "gamepadmap", "Controls", "c",
       "[GamepadMap]\n# Controls = a\nControls = c\n"},
      {"the last copy (the one read) is replaced, others in the section and a repeated header go", true,
       "[Sound]\nVolume=1\nVolume=2\n# Volume=9\n[Graphics]\nVolume=5\n[Sound]\nVolume=3\nMute=1\n", "Sound",
       "volume", "80", "[Sound]\n# Volume=9\n[Graphics]\nVolume=5\n[Sound]\nvolume = 80\nMute=1\n"},
      {"an include after the copy read stays after it", true,
       "[Sound]\nVolume = 1\n!include more.ini\nVolume = 2\n", "Sound", "Volume", "3",
       "[Sound]\n!include more.ini\nVolume = 3\n"},
      {"two commented marks are no commented key", true,
       "[Sound]\n## Volume = 1\n", "Sound", "Volume", "80", "[Sound]\n## Volume = 1\nVolume = 80\n"},
      {"before the two blank lines that end the section", true,
       "[Graphics]\nWindowScale = 2\n; keep\n\n\n[Sound]\nVolume = 50\n", "Graphics", "VSync", "1",
       "[Graphics]\nWindowScale = 2\n; keep\nVSync = 1\n\n\n[Sound]\nVolume = 50\n"},
      {"empty section: right after the header", true, "[Rewind]\n\n[Sound]\n", "Rewind", "Depth", "100",
       "[Rewind]\nDepth = 100\n\n[Sound]\n"},
      {"blanks inside the brackets are another section", true, "[ GamepadMap ]\nControls = x\n", "GamepadMap",
       "Controls", "y", "[ GamepadMap ]\nControls = x\n\n[GamepadMap]\nControls = y\n"},
      {"missing section after one blank line", true, "[General]\nSkipLauncher = 1", "KeyMap", "Pause", "P",
       "[General]\nSkipLauncher = 1\n\n[KeyMap]\nPause = P\n"},
      {"missing section after a file that ends blank", true, "[General]\n\n", "KeyMap", "Pause", "P",
       "[General]\n\n[KeyMap]\nPause = P\n"},
      {"missing file becomes two lines", false, "", "GamepadMap", "Controls", map.c_str(),
       "[GamepadMap]\nControls = " + map + "\n"},
      {"empty file becomes two lines", true, "", "GamepadMap", "Controls", "x", "[GamepadMap]\nControls = x\n"},
      {"CRLF comes back as LF", true, "[Sound]\r\nVolume = 1\r\n; note\r\n", "Sound", "Volume", "2",
       "[Sound]\nVolume = 2\n; note\n"},
      {"other lines kept byte for byte", true,
       "  ; lead\n[Graphics]  trailing text\n\tShader = a # b\nOdd\x01line\r\r\n[x]\nEnd = 1", "x", "End", nullptr,
       "  ; lead\n[Graphics]  trailing text\n\tShader = a # b\nOdd\x01line\n[x]\nEnd = \n"},
      // Headers are read as the desktop host reads them: only "[name]"
      // (blanks and a comment around it aside) names a section.
      {"a header without its bracket or with text after it names no section", true,
       "[x\nEnd = 1\n[x] y\nEnd = 2\n", "x", "End", "3", "[x\nEnd = 1\n[x] y\nEnd = 2\n\n[x]\nEnd = 3\n"},
      {"a comment after the header", true, "  [x]  # note\nEnd = 1\n", "x", "End", "3",
       "  [x]  # note\nEnd = 3\n"},
      {"a comment after the key", true, "[x]\nEnd # = 1\nEnd= 2 # old\n", "x", "End", "3",
       "[x]\nEnd # = 1\nEnd = 3\n"},
      {"control characters never reach the file", true, "[Netplay]\nName = a\n", "Netplay", "Name",
       "Eve\r\n[General]\nSkipLauncher = 1\x7f\t", "[Netplay]\nName = Eve[General]SkipLauncher = 1\n"},
  };
  TempDir dir;
  for (const IniCase &c : kCases) {
    const std::string path = dir / "config.ini";
    // The folder is shared by all cases, so the previous case's file must go first, or a case with
    // exists false would find it.
    remove(path.c_str());
    if (c.exists) WriteFile(path, c.before);
    EXPECT_EQ(launcher_ini_kv_write(path.c_str(), c.section, c.key, c.value), 1) << c.what;
    EXPECT_EQ(ReadFile(path), c.after) << c.what;
    size_t entries = 0;
    // A directory entry's path is not empty, so this adds one for each entry. One means that
    // config.ini is alone in the folder.
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) entries += !e.path().empty();
    EXPECT_EQ(entries, 1u) << c.what << ": a temporary file was left";
  }
}

// A refused write returns 0 and leaves what was there as it was. Each block checks both, since a
// writer that took unreadable content for an empty file would replace the player's settings with
// two lines.
TEST(LauncherIni, WritesNothingOverWhatItCannotRead) {
  TempDir dir;
  // A folder in the file's place.
  const std::string folder = dir / "folder.ini";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(launcher_ini_kv_write(folder.c_str(), "Sound", "Volume", "1"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A file above the bound keeps its size and bytes.
  const std::string big = dir / "big.ini";
  WriteFile(big, "[Sound]\nVolume = 5\n");
  // Growing the file with truncate fills it with zero bytes, so it ends one byte above the limit
  // while its text stays at the front.
  ASSERT_EQ(truncate(big.c_str(), (off_t)kLauncherIniFileLimit + 1), 0);
  EXPECT_EQ(launcher_ini_kv_write(big.c_str(), "Sound", "Volume", "1"), 0);
  EXPECT_EQ(std::filesystem::file_size(big), kLauncherIniFileLimit + 1);
  // "[Sound]\n" is 8 bytes and "Volume = 5\n" is 11, which makes the 19 compared here.
  EXPECT_EQ(ReadFile(big).substr(0, 19), "[Sound]\nVolume = 5\n");

  // A file that cannot be read.
  if (geteuid() != 0) {
    const std::string locked = dir / "locked.ini";
    WriteFile(locked, "[Sound]\nVolume = 5\n");
    // Write permission without read permission: opening for reading fails although writing would
    // be possible. Root passes over such modes, hence the check of the user id around this block.
    chmod(locked.c_str(), 0200);
    EXPECT_EQ(launcher_ini_kv_write(locked.c_str(), "Sound", "Volume", "1"), 0);
    // Reading must be allowed again before the test can compare the content.
    chmod(locked.c_str(), 0600);
    EXPECT_EQ(ReadFile(locked), "[Sound]\nVolume = 5\n");
  }

  // A line or header that would not fit is refused, not cut.
  const std::string path = dir / "config.ini";
  WriteFile(path, "[Graphics]\n");
  const std::string long_value(767 - std::string("Shader = ").size() + 1, 's');
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), "Graphics", "Shader", long_value.c_str()), 0);
  // The same bound for headers: a name of 94 characters is refused and one of 93, which makes 95
  // with its brackets, is accepted.
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), std::string(94, 'S').c_str(), "k", "v"), 0);
  // Compared before the accepted writes below, which do change the file.
  EXPECT_EQ(ReadFile(path), "[Graphics]\n");
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), "Graphics", "Shader", long_value.substr(1).c_str()), 1);
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), std::string(93, 'S').c_str(), "k", "v"), 1);
  // An empty section, an empty key and a null path are each refused with 0.
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), "", "k", "v"), 0);
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), "Graphics", "", "v"), 0);
  EXPECT_EQ(launcher_ini_kv_write(nullptr, "Graphics", "k", "v"), 0);
  EXPECT_FALSE(Exists(dir / "(null)"));

  // Names a reader would not find again are refused: each write would add
  // another copy.
  WriteFile(path, "[Graphics]\n");
  // These names contain characters that have a meaning in the file, or blanks at an end. For
  // instance, the key a=b would give the line "a=b = v", whose first equals sign ends the key
  // after a.
  const struct {
    const char *section, *key;
  } kUnreadable[] = {{"Gra#phics", "k"}, {"Graphics", "k#1"}, {"Graphics", "a=b"}, {"Graphics", "[k"},
                     {"Graphics", " k"}, {"Graphics", "k "}, {"Graphics", "#k"}};
  for (const auto &n : kUnreadable) {
    EXPECT_EQ(launcher_ini_kv_write(path.c_str(), n.section, n.key, "v"), 0) << n.section << " " << n.key;
    EXPECT_EQ(ReadFile(path), "[Graphics]\n") << n.section << " " << n.key;
  }
  // An odd name that can still be found again. The first write appends the header "[ Graphics]]",
  // and the second must recognise it and replace k = v with k = w, so that the file ends with one
  // such section and one k.
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), " Graphics]", "k", "v"), 1);
  EXPECT_EQ(launcher_ini_kv_write(path.c_str(), " Graphics]", "k", "w"), 1);
  EXPECT_EQ(ReadFile(path), "[Graphics]\n\n[ Graphics]]\nk = w\n");
}

// A launcher save over a file with copies of its keys leaves one copy, and
// the game's reader then takes the saved value.
TEST(LauncherIni, ASavedSettingIsTheOneReadAtTheNextStart) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  // WindowScale stands here three times under two [Graphics] headers, once with a value that is no
  // number. The save must replace the 7, the last one, and remove the 2 and the banana.
  WriteFile(path,
            "[Graphics]\nWindowScale = 2\nFullscreen = 0\nWindowScale = banana\n[Sound]\nVolume = 50\n"
            "[Graphics]\nWindowScale = 7\n");
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.config_path = path.c_str();
  RecompLauncherCSettings base{}, cur{};
  launcher_settings_load(&base, &d);
  // The save is given both the loaded values and the edited ones. Just window_scale differs, and
  // the expected text shows the lines for Fullscreen and Volume unchanged and no other key added.
  cur = base;
  cur.window_scale = 4;
  launcher_settings_save(&cur, &base, &d);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text, "[Graphics]\nFullscreen = 0\n[Sound]\nVolume = 50\n[Graphics]\nWindowScale = 4\n");
  // ParseConfigFile stores into the global g_config, which other tests in this program may read.
  const Config saved = g_config;
  ParseConfigFile(path.c_str());
  EXPECT_EQ(g_config.window_scale, 4);
  g_config = saved;
}

// The launcher and the desktop host read config.ini by the same rules: of a
// repeated section or key, and under headers the host does not take as a
// section, both take the same line. The launcher starts from the host's
// values, as at the hand-off; a launcher save and then a host write, done
// twice, give the same file with the values read.
TEST(LauncherIni, LauncherAndHostTakeTheSameLinesAndWriteToAFixedPoint) {
  const std::string spaces(3000, ' ');
  // The case with a NUL passes its length of 35 because a plain C string would end at that byte: 8
  // for the header, 12 for the first Volume line, 3 for the line with the NUL and 12 for the last.
  const struct {
    const char *name;
    std::string text;
    // What both readers must report. Where the text sets no valid WindowScale, 3 is the value put
    // into g_config before the parse; where it sets no Volume, 100 is what a fresh Config gives.
    int volume, scale;
  } kCases[] = {
      {"text after the bracket", "[Sound] x\nVolume = 25\n[Sound]\nVolume = 50\n", 50, 3},
      {"text after the later bracket", "[Sound]\nVolume = 25\n[Sound] x\nVolume = 50\n", 25, 3},
      {"blanks inside the brackets", "[Sound]\nVolume = 40\n[Sound ]\nVolume = 30\n", 40, 3},
      {"a comment after the bracket", "[Sound] # mine\nVolume = 30\n", 30, 3},
      {"a comment inside the brackets", "[Sound]\nVolume = 40\n[Sou#nd]\nVolume = 30\n", 40, 3},
      {"no closing bracket", "[Graphics]\nWindowScale = 2\n[Graphics\nWindowScale = 5\n", 100, 2},
      {"a commented copy", "[Sound]\nVolume = 40\n#Volume = 30\n", 40, 3},
      {"a line of another comment mark", "[Sound]\nVolume = 40\n;Volume = 30\n", 40, 3},
      {"a comment after the value", "[Sound]\nVolume = 30 # was 40\nVolume = 35 ; was 45\n", 35, 3},
      {"a last copy of another form", "[Sound]\nVolume = 40\nVolume = 30abc\n", 30, 3},
      {"a NUL in a line before the copy", std::string("[Sound]\nVolume = 40\n\0x\nVolume = 30\n", 35), 30, 3},
      {"a long copy", "[Sound]\nVolume = 40\nVolume = 30" + spaces + "\n", 30, 3},
      {"copies in two sections of one name",
       "[Graphics]\nWindowScale = 2\n[Sound]\n[graphics]\nWindowScale = 4\nWindowScale = 6\n", 100, 6},
      {"CR line ends", "[Sound]\r\nVolume = 40\r\n[Sound] x\r\nVolume = 30\r\n", 40, 3},
  };
  const Config saved = g_config;
  TempDir dir;
  const std::string path = dir / "config.ini";
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.config_path = path.c_str();
  // The host's values in a settings block, as the hand-off seeds it.
  auto seeded = [] {
    RecompLauncherCSettings s{};
    s.volume = (int32_t)g_config.volume;
    s.window_scale = g_config.window_scale;
    s.audio_freq = (int32_t)g_config.audio_freq;
    s.fullscreen = g_config.fullscreen;
    return s;
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    // A fresh Config keeps the previous case's values from passing for values read from this file.
    g_config = Config{};
    g_config.window_scale = 3;
    // Messages about the odd lines are caught and thrown away, as the values are what counts.
    // GoogleTest allows one capture of stderr at a time, so each must be ended before the next
    // begins.
    testing::internal::CaptureStderr();
    ParseConfigFile(path.c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ((int)g_config.volume, c.volume) << "host";
    EXPECT_EQ((int)g_config.window_scale, c.scale) << "host";
    // Seeded after the host's parse, so the load must arrive at the same values when it reads the
    // file itself.
    RecompLauncherCSettings s = seeded();
    launcher_settings_load(&s, &d);
    EXPECT_EQ(s.volume, c.volume) << "launcher";
    EXPECT_EQ(s.window_scale, c.scale) << "launcher";

    std::string files[2];
    // The first round changes fullscreen to 2. In the second, the seed already holds 2 from
    // g_config, so cur equals base and neither the save nor the host write may alter the file.
    for (std::string &file : files) {
      RecompLauncherCSettings base = seeded();
      launcher_settings_load(&base, &d);
      RecompLauncherCSettings cur = base;
      cur.fullscreen = 2;  // a change, as a player makes one
      launcher_settings_save(&cur, &base, &d);
      // The hand-off takes the launcher's values.
      g_config.volume = (uint32_t)cur.volume;
      g_config.window_scale = (uint8_t)cur.window_scale;
      g_config.fullscreen = (uint8_t)cur.fullscreen;
      testing::internal::CaptureStderr();
      WriteConfigFile(path.c_str());
      // Parsing the host's own output shows that what it wrote reads back to the same values.
      ParseConfigFile(path.c_str());
      testing::internal::GetCapturedStderr();
      EXPECT_EQ((int)g_config.volume, c.volume) << "after a save";
      EXPECT_EQ((int)g_config.window_scale, c.scale) << "after a save";
      EXPECT_EQ(g_config.fullscreen, 2) << "after a save";
      file = ReadFile(path);
    }
    EXPECT_EQ(files[1], files[0]) << "a second save and write changed the file";
  }
  g_config = saved;
}

}  // namespace
