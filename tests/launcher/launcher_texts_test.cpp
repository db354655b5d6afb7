// The texts the launcher shows about the ROM and the Update button, through
// the real program under a real X server (each test runs again under
// xvfb-run), with a screenshot of each page: a remembered ROM that was
// forgotten is named, and a ROM that is not a regular file gets the one
// reason every road gives.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// Every label the program drew, once each (ZEZ_LABEL_LOG).
std::vector<std::string> Labels(const std::string &log) {
  std::vector<std::string> out;
  std::string text = hostenv::ReadFile(log);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

bool Has(const std::vector<std::string> &labels, const std::string &text) {
  for (const std::string &l : labels)
    if (l == text) return true;
  return false;
}

TEST(LauncherTexts, TheRealLauncherSaysWhatItRefusedAndWhy) {
  REQUIRE_X_SERVER();
  const std::string kUpdateAnswer =
      "Updating needs the AppImage. Download the newest release from "
      "https://github.com/tessaline/TessalineQuillfen/releases";
  const std::string kFifo = "fifo.sfc was not used: it is not a regular file.";
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *rom_cfg;  // "@/" stands for the program's folder
    std::string script;   // before the shot
    std::vector<std::string> labels;
    bool rom_cfg_forgotten;
  } kCases[] = {
      {"a remembered ROM that was deleted, then the Update button and the built-in browser",
       {"--launcher"},
       "@/gone.sfc\n",
       "wait:3;clicklabel:Update game / Atualizar jogo;wait:3;shot:@/home.png;clicklabel:Browse For ROM (built-in);"
       "wait:3;text:fifo.sfc;wait:2;clicklabel:Use selected file;wait:3",
       {"Your last ROM, gone.sfc, was not used: it cannot be opened for reading. Browse for it again.", kUpdateAnswer,
        kFifo},
       true},
      {"a remembered file that is no ROM",
       {"--launcher"},
       "@/notes.sfc\n",
       "wait:3",
       {"Your last ROM, notes.sfc, was not used: it is 24 bytes; a ROM has at least 32768. Browse for it again."},
       true},
      {"a FIFO named on the command line", {"--launcher", "@/fifo.sfc"}, nullptr, "wait:3", {kFifo}, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    rebuilt::Program program;
    auto in = [&](std::string text) {
      for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at))
        text.replace(at, 2, program.path(""));
      return text;
    };
    ASSERT_EQ(mkfifo(program.path("fifo.sfc").c_str(), 0600), 0);
    hostenv::WriteFile(program.path("notes.sfc"), std::string(24, 'x'));
    // The updater and its VERSION beside the program: the Update button shows.
    fs::copy_file(test_paths::kUpdater, program.path("TessalineUpdater"));
    fs::permissions(program.path("TessalineUpdater"), fs::perms::owner_all);
    hostenv::WriteFile(program.path("VERSION"), "3.2.2\n");
    if (c.rom_cfg) hostenv::WriteFile(program.path("rom.cfg"), in(c.rom_cfg));
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(in(a));
    const std::string shot = program.path("texts.png"), log = program.path("labels.txt");
    const rebuilt::Result r =
        program.Run(args, {"ZEZ_SCRIPT=" + in(c.script) + ";shot:" + shot + ";quit", "ZEZ_LABEL_LOG=" + log,
                           "SDL_AUDIODRIVER=dummy", "TQE_NO_UPDATE_CHECK=1", "HOME=" + program.path("")});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[dbg] shot -> " + shot + " (1100x880)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[dbg] label not found"), std::string::npos) << r.err;
    const std::vector<std::string> labels = Labels(log);
    for (const std::string &want : c.labels) EXPECT_TRUE(Has(labels, want)) << "not shown: " << want;
    EXPECT_FALSE(Has(labels, "ROM unreadable")) << "no other text for a FIFO";
    EXPECT_EQ(hostenv::Exists(program.path("rom.cfg")), !c.rom_cfg_forgotten && c.rom_cfg);
  }
}

}  // namespace
