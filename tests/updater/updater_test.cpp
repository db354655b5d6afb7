// The updater's command line and its utilities: the release answer, the
// checksum list, versions, progress texts and the tree copy.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "updater/tqe_updater.h"

namespace {

using hostenv::Exists;
using hostenv::ReadFile;
using hostenv::TempDir;
using hostenv::WriteFile;

int RunUpdater(std::vector<std::string> args, std::string *out = nullptr) {
  args.insert(args.begin(), "TessalineUpdater");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  const int status = tqe_updater_main((int)argv.size(), argv.data());
  const std::string text = testing::internal::GetCapturedStdout();
  if (out) *out = text;
  return status;
}

TEST(Updater, CommandLine) {
  const char kUsage[] =
      "usage: TessalineUpdater [--check] [--dir DIR] [--wait-pid PID] [--appimage PATH] [--launch] [--force]\n";
  const std::vector<std::string> bad[] = {{"--dir"}, {"--check", "--wait-pid"}, {"--appimage"}, {"--bogus"},
                                          {"--check", "check"}};
  for (const auto &args : bad) {
    std::string out;
    EXPECT_EQ(RunUpdater(args, &out), 2) << args.back();
    EXPECT_EQ(out, kUsage) << args.back();
  }

  TqeUpdaterOptions o;
  std::vector<std::string> args = {"u",        "--wait-pid", "42",      "--dir", "/opt/g", "--yes", "--appimage",
                                   "/opt/g/G.AppImage", "--from-temp", "--launch", "--force"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  ASSERT_EQ(tqe_updater_parse_args((int)argv.size(), argv.data(), &o), 1);
  EXPECT_EQ(o.wait_pid, 42);
  EXPECT_STREQ(o.dir, "/opt/g");
  EXPECT_STREQ(o.appimage, "/opt/g/G.AppImage");
  EXPECT_TRUE(o.launch && o.force && !o.check);
}

// ---- Release answer

std::string Asset(const std::string &url, const std::string &size = "") {
  return "{\"name\": \"x\"" + (size.empty() ? "" : ", \"size\": " + size) + ", \"browser_download_url\": \"" + url +
         "\"}";
}

const std::string kSums = Asset("https://h/d/SHA256SUMS", "99");

TEST(UpdaterRelease, ReadsTagAssetsAndSize) {
  const std::string kImage = "https://h/d/Tess-3.3-linux-x86_64.AppImage";
  struct Case {
    const char *name;
    std::string json;
    int result;
    std::string tag, url, file, sums;
    int64_t size;
  } cases[] = {
      {"one of each, white space after the colons",
       "{\"tag_name\" :\r\n\t \"v3.3.0\", \"assets\": [" + kSums + "," + Asset(kImage, "1234") + "]}", 1, "v3.3.0",
       kImage, "Tess-3.3-linux-x86_64.AppImage", "https://h/d/SHA256SUMS", 1234},
      {"a name of only the ending is no AppImage",
       "{\"tag_name\":\"v1\"," + kSums + "," + Asset("https://h/d/-linux-x86_64.AppImage", "5") + "}", 0, "v1", "",
       "", "https://h/d/SHA256SUMS", 0},
      {"one character before the ending is enough",
       "{\"tag_name\":\"v1\"," + kSums + "," + Asset("https://h/d/a-linux-x86_64.AppImage", "5") + "}", 1, "v1",
       "https://h/d/a-linux-x86_64.AppImage", "a-linux-x86_64.AppImage", "https://h/d/SHA256SUMS", 5},
      {"a later AppImage replaces an earlier one, with its own size",
       "{\"tag_name\":\"v1\"," + Asset("https://h/a-linux-x86_64.AppImage", "100") + "," +
           Asset("https://h/b-linux-x86_64.AppImage", "200") + "," + kSums + "}",
       1, "v1", "https://h/b-linux-x86_64.AppImage", "b-linux-x86_64.AppImage", "https://h/d/SHA256SUMS", 200},
      {"the size is the one of its own asset or none",
       "{\"tag_name\":\"v1\"," + Asset("https://h/a-linux-x86_64.AppImage", "100") + "," +
           Asset("https://h/b-linux-x86_64.AppImage") + "," + kSums + "}",
       1, "v1", "https://h/b-linux-x86_64.AppImage", "b-linux-x86_64.AppImage", "https://h/d/SHA256SUMS", 0},
      {"a size that is no number is 0",
       "{\"tag_name\":\"v1\"," + kSums + "," + Asset("https://h/a-linux-x86_64.AppImage", "\"12\"") + "}", 1, "v1",
       "https://h/a-linux-x86_64.AppImage", "a-linux-x86_64.AppImage", "https://h/d/SHA256SUMS", 0},
      {"only SHA256SUMS itself is the checksum list",
       "{\"tag_name\":\"v1\"," + Asset("https://h/SHA256SUMS.txt") + "," + Asset(kImage) + "}", 0, "v1", kImage,
       "Tess-3.3-linux-x86_64.AppImage", "", 0},
      {"names with other characters are not taken",
       "{\"tag_name\":\"v1\"," + kSums + "," + Asset("https://h/$(touch x)-linux-x86_64.AppImage") + "," +
           Asset("https://h/a%20b-linux-x86_64.AppImage") + "," + Asset("https://h/a b-linux-x86_64.AppImage") + "}",
       0, "v1", "", "", "https://h/d/SHA256SUMS", 0},
      {"a URL that is no string ends the assets",
       "{\"tag_name\":\"v1\",\"browser_download_url\": null," + kSums + "," + Asset(kImage) + "}", 0, "v1", "", "",
       "", 0},
      {"a tag that is no string", "{\"tag_name\": 3," + kSums + "," + Asset(kImage) + "}", 0, "", "", "", "", 0},
      {"no tag", "{" + kSums + "," + Asset(kImage) + "}", 0, "", "", "", "", 0},
      {"the tag is cut to 63 characters", "{\"tag_name\":\"" + std::string(80, 't') + "\"," + kSums + "," +
                                              Asset(kImage, "7") + "}",
       1, std::string(63, 't'), kImage, "Tess-3.3-linux-x86_64.AppImage", "https://h/d/SHA256SUMS", 7},
      {"an unterminated URL", "{\"tag_name\":\"v1\"," + kSums + ",\"browser_download_url\": \"https://h/a", 0, "v1",
       "", "", "https://h/d/SHA256SUMS", 0},
      {"control and other bytes of the tag are replaced",
       "{\"tag_name\":\"v3.3\x1b[2J\r\n\x7f\xc2\x9b\"," + kSums + "," + Asset(kImage, "7") + "}", 1, "v3.3?[2J?????",
       kImage, "Tess-3.3-linux-x86_64.AppImage", "https://h/d/SHA256SUMS", 7},
  };
  for (const Case &c : cases) {
    TqeRelease r;
    memset(&r, 0x55, sizeof(r));
    EXPECT_EQ(TqeParseRelease(c.json.c_str(), &r), c.result) << c.name;
    EXPECT_EQ(r.tag, c.tag) << c.name;
    EXPECT_EQ(r.appimage_url, c.url) << c.name;
    EXPECT_EQ(r.appimage_name, c.file) << c.name;
    EXPECT_EQ(r.sums_url, c.sums) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
  }
}

TEST(UpdaterRelease, FindsTheListedDigest) {
  const std::string d(64, 'a'), D = "0123456789ABCDEF" + std::string(48, 'f');
  struct Case {
    const char *name;
    std::string sums;
    const char *file;
    const char *digest;  // null: not listed
  } cases[] = {
      {"66 characters: one space, one-character name", d + " x\n", "x", nullptr},
      {"67 characters: two spaces", d + "  x\n", "x", d.c_str()},
      {"binary mark, CR and trailing spaces", "junk\n" + D + " *T.AppImage  \r\n", "T.AppImage", D.c_str()},
      {"the last line without a line end", d + "  other\n" + D + "  T.AppImage", "T.AppImage", D.c_str()},
      {"the first listing wins", D + "  T.AppImage\n" + d + "  T.AppImage\n", "T.AppImage", D.c_str()},
      {"another name", d + "  T.AppImage.zsync\n" + d + "  x/T.AppImage\n", "T.AppImage", nullptr},
      {"empty", "", "T.AppImage", nullptr},
  };
  for (const Case &c : cases) {
    char out[65] = "";
    EXPECT_EQ(TqeExpectedDigest(c.sums.c_str(), c.file, out), c.digest ? 1 : 0) << c.name;
    if (c.digest) {
      EXPECT_STREQ(out, c.digest) << c.name;
    }
  }
}

TEST(UpdaterRelease, ComparesVersions) {
  struct Case {
    const char *a, *b;
    int newer;  // a newer than b
  } cases[] = {
      {"v3.10", "3.9.9", 1},       {"3.9.9", "v3.10", 0},       {"3.2", "3.2.0", 0},     {"3.2.0", "3.2", 0},
      {"3.2.1", "3.2", 1},         {"release 4", "3.99.99", 1}, {"no digits", "0", 0},   {"0.0.1", "none", 1},
      {"1..2", "1.0.2", 0},        {"1.0.2", "1..2", 1},        {"3.2.2.9", "3.2.2", 0}, {"10.0.0-rc1", "9.9.9", 1},
      {"v3.3.0", "3.2.9", 1},      {"99999999999999999999999", "1", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(TqeVersionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// ---- Progress texts

TEST(UpdaterProgress, Durations) {
  struct Case {
    double seconds;
    const char *text;
  } cases[] = {
      {59.5, "1:00"},     {3600, "1:00:00"}, {360000, "--:--"}, {359999, "99:59:59"}, {0.49, "0:00"},
      {61, "1:01"},       {-1, "--:--"},     {NAN, "--:--"},    {3599.4, "59:59"},
  };
  for (const Case &c : cases) {
    char buf[32];
    TqeFormatDuration(buf, sizeof(buf), c.seconds);
    EXPECT_STREQ(buf, c.text) << c.seconds;
  }
}

TEST(UpdaterProgress, Lines) {
  const int64_t MB = 1048576;
  struct Case {
    const char *name;
    const char *label;
    int64_t done, total;
    int bytes;
    double elapsed;
    const char *unit;
    const char *line;
  } cases[] = {
      {"a quarter", "Downloading", MB, 4 * MB, 1, 1, nullptr,
       "Downloading  [######------------------]  25%  1.0/4.0 MB  1.0 MB/s  ETA 0:03"},
      {"above the total: full bar, 100%", "Downloading", 3 * MB, 2 * MB, 1, 2, nullptr,
       "Downloading  [########################] 100%  2.0/2.0 MB  1.5 MB/s  done in 0:02"},
      {"no speed yet", "Downloading", MB, 4 * MB, 1, 0.25, nullptr,
       "Downloading  [######------------------]  25%  1.0/4.0 MB  ETA --:--"},
      {"negative done", "Downloading", -5, 4 * MB, 1, 1, nullptr,
       "Downloading  [------------------------]   0%  0.0/4.0 MB  ETA --:--"},
      {"no total", "Downloading", 3 * MB / 2, 0, 1, 3, nullptr, "Downloading  1.5 MB  0.5 MB/s  0:03"},
      {"count with total", "Files", 5, 10, 0, 5, "files",
       "Files        [############------------]  50%  5/10 files  ETA 0:05"},
      {"count, nothing yet", "Scanning", 0, 0, 0, 1, nullptr, "Scanning     ...  0:01"},
      {"count without total", "Scanning", 7, 0, 0, 1, "", "Scanning     7   0:01"},
  };
  for (const Case &c : cases) {
    char buf[160];
    TqeFormatProgress(buf, sizeof(buf), c.label, c.done, c.total, c.bytes, c.elapsed, c.unit);
    EXPECT_STREQ(buf, c.line) << c.name;
  }
}

// ---- Tree copy

TEST(UpdaterTreeCopy, PlayerOwnedPaths) {
  struct Case {
    const char *path;
    int owned;
  } cases[] = {
      {"rom.cfg", 1},        {"config.ini", 1},        {"sub/config.ini", 0},     {"saves/", 1},
      {"saves/a.srm", 1},    {"build-asan/", 1},       {"builder/", 0},           {"game.sfc", 1},
      {"roms/game.SFC", 0},  {"a.sfc.bak", 0},         {"recomp/funcs.h", 1},     {"recomp/other.h", 0},
      {".cache/", 1},        {"version.txt", 1},       {"VERSION", 0},            {"src/gen/", 1},
      {"src/", 0},           {"mods/preloaded/state.toml", 1}, {"mods/preloaded/", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(TqePlayerOwned(c.path), c.owned) << c.path;
}

TEST(UpdaterTreeCopy, KeepsThePlayersFiles) {
  TempDir src, dst;
  const std::pair<std::string, std::string> release[] = {
      {"bin/app", "new app"},    {"config.ini", "new config"}, {"keybinds.ini", "default keys"},
      {"saves/slot.srm", "new save"}, {".hidden", "hidden"}, {"game.sfc", "new rom"},
      {"build-x/out", "built"},  {"doc", "readme"}};
  const std::pair<std::string, std::string> installed[] = {
      {"config.ini", "player config"}, {"saves/slot.srm", "player save"}, {"game.sfc", "player rom"},
      {"bin/app", "old app"}, {"doc/in-the-way", "a folder stands where the file goes"}};
  for (const auto &[rel, text] : release) WriteFile(src / rel, text);
  for (const auto &[rel, text] : installed) WriteFile(dst / rel, text);
  chmod((src / "bin/app").c_str(), 0755);

  g_kept = g_copied = g_failed = 0;
  testing::internal::CaptureStdout();
  TqeCopyTree(src.path().c_str(), dst.path().c_str(), "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_kept, 4);    // config.ini, saves/, game.sfc, build-x/
  EXPECT_EQ(g_copied, 3);  // bin/app, keybinds.ini, .hidden
  EXPECT_EQ(g_failed, 1);  // doc
  EXPECT_EQ(out, "  could not replace doc\n");
  EXPECT_EQ(ReadFile(dst / "config.ini"), "player config");
  EXPECT_EQ(ReadFile(dst / "saves/slot.srm"), "player save");
  EXPECT_EQ(ReadFile(dst / "game.sfc"), "player rom");
  EXPECT_EQ(ReadFile(dst / "bin/app"), "new app");
  EXPECT_EQ(ReadFile(dst / "keybinds.ini"), "default keys");
  EXPECT_EQ(ReadFile(dst / ".hidden"), "hidden");
  EXPECT_FALSE(Exists(dst / "build-x"));
  struct stat st;
  ASSERT_EQ(stat((dst / "bin/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  int entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dst / "bin")) entries += !e.path().empty();
  EXPECT_EQ(entries, 1) << "no temporary file is left";
}

}  // namespace

namespace {

// Plain http is used only towards this machine, decided on the URL's parsed
// host; every other URL goes over https.
TEST(UpdaterRelease, PlainHttpOnlyToTheLoopback) {
  struct Case {
    const char *url;
    int loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/repos/x/releases/latest", 1},
      {"http://127.9.8.7/x", 1},
      {"http://localhost:80/x", 1},
      {"http://localhost/x", 1},
      {"http://[::1]:9000/x", 1},
      {"http://127.evil.example/x", 0},
      {"http://127.0.0.1.evil.example/x", 0},
      {"http://127.0.0.1@evil.example/x", 0},
      {"http://127.0.0.1:80@evil.example/x", 0},
      {"http://localhost.evil.example/x", 0},
      {"http://[::1]evil/x", 0},
      {"http://127.0.0.1:8a/x", 0},
      {"http://128.0.0.1/x", 0},
      {"https://127.0.0.1/x", 0},
      {"ftp://127.0.0.1/x", 0},
      {"", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(TqeLoopbackHttp(c.url), c.loopback) << c.url;
  EXPECT_EQ(TqeLoopbackHttp(nullptr), 0);
}

// A redirect keeps https; from plain http to this machine it stays on the
// same host and port, written the same way.
TEST(UpdaterRelease, RedirectsStayOnHttpsOrOnTheSameLoopbackHost) {
  struct Case {
    const char *from, *to;
    int allowed;
  } cases[] = {
      {"https://api.github.com/repos/x", "https://objects.example/y?sig=1", 1},
      {"https://api.github.com/repos/x", "http://api.github.com/repos/x", 0},
      {"https://api.github.com/repos/x", "https://", 0},
      {"https://api.github.com/repos/x", "ftp://api.github.com/x", 0},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b?c", 1},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080", 1},
      {"http://localhost:8080/a", "http://localhost:8080/b", 1},
      {"http://127.0.0.1:8080/a", "http://127.0.0.2:8080/a", 0},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", 0},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1/a", 0},
      {"http://127.0.0.1:8080/a", "http://localhost:8080/a", 0},
      {"http://127.0.0.1:8080/a", "https://127.0.0.1:8080/a", 0},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080@evil.example/a", 0},
      {"http://127.0.0.1:8080/a", "http://evil.example/a", 0},
      {"http://evil.example/a", "http://evil.example/b", 0},
      {"", "https://h/x", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(TqeRedirectAllowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  EXPECT_EQ(TqeRedirectAllowed(nullptr, "https://h/x"), 0);
  EXPECT_EQ(TqeRedirectAllowed("https://h/x", nullptr), 0);
}

// The line curl writes after a transfer: only the run's own marker counts.
TEST(UpdaterRelease, ReadsCurlsReportLine) {
  struct Case {
    const char *line;
    int result, code;
    const char *redirect;
  } cases[] = {
      {"tqe-1f 302 http://127.0.0.1:1/x", 1, 302, "http://127.0.0.1:1/x"},
      {"tqe-1f 200 ", 1, 200, ""},
      {"tqe-1f 000 ", 1, 0, ""},
      {"tqe-1f 200", 0, -1, ""},
      {"tqe-1f  200 ", 0, -1, ""},
      {"tqe-1e 302 http://x/", 0, -1, ""},
      {"tqe-1f2 302 http://x/", 0, -1, ""},
      {"curl: (7) tqe-1f 302 http://x/", 0, -1, ""},
      {"tqe-1f 3x2 http://x/", 0, -1, ""},
  };
  for (const Case &c : cases) {
    int code = -1;
    char redirect[64] = "";
    EXPECT_EQ(TqeCurlReport(c.line, "tqe-1f", &code, redirect, sizeof(redirect)), c.result) << c.line;
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_STREQ(redirect, c.redirect) << c.line;
  }
  char small[8];
  int code = 0;
  ASSERT_EQ(TqeCurlReport("m 301 https://long.example/", "m", &code, small, sizeof(small)), 1);
  EXPECT_STREQ(small, "https:/") << "cut and terminated";
  EXPECT_EQ(TqeCurlReport("m 301 x", "", &code, small, sizeof(small)), 0) << "no marker, no report";
}

}  // namespace
