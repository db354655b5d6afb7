// Line breaking for texts in frames: at spaces only, an address or path too
// wide for a line on lines of its own, broken only past its host, and no
// line wider than the frame.
#include "host/text_wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// One unit a character (a UTF-8 sequence counts once).
float Characters(const char *begin, const char *end, void *) {
  float n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and they are
  // not counted. The two bytes C3 A9 therefore measure 1.
  for (const char *p = begin; p < end; p++) n += ((unsigned char)*p & 0xC0) != 0x80;
  return n;
}

// The wrapper returns byte offsets into the text, begin included and end excluded, so each line is
// cut from the same string that was measured.
Lines Wrap(const std::string &text, float width) {
  Lines out;
  for (const TextWrapLine &l : text_wrap(text.c_str(), width, Characters, nullptr))
    out.push_back(text.substr(l.begin, l.end - l.begin));
  return out;
}

TEST(TextWrap, BreaksAtSpacesAndKeepsAddressesWhole) {
  // At width 30 the address splits into 28 characters up to the slash before the second path part
  // and 27 after it. Going on to the next slash would make 46.
  const std::string kUrl = "https://github.com/tessaline/TessalineQuillfen/releases";  // 55 characters
  const struct {
    const char *name;
    std::string text;
    float width;
    Lines want;
  } kCases[] = {
      {"as many words as fit", "the quick brown fox jumps", 10, {"the quick", "brown fox", "jumps"}},
      {"a word exactly as wide as the line", "abcde fghij", 5, {"abcde", "fghij"}},
      {"runs of spaces go at a break", "one    two   three", 10, {"one    two", "three"}},
      {"not after a full stop inside a word", "see example.com. Then go", 12, {"see", "example.com.", "Then go"}},
      {"an address that fits the line moves down whole",
       "Download the newest release from " + kUrl,
       60,
       {"Download the newest release from", kUrl}},
      {"an address wider than the line breaks before a slash past its host",
       "from " + kUrl + " now",
       30,
       {"from", "https://github.com/tessaline", "/TessalineQuillfen/releases", "now"}},
      {"the host stays whole even where a later slash would fill the line",
       "https://lobby.example.org/a/b",
       26,
       {"https://lobby.example.org", "/a/b"}},
      {"a numeric address with its port is one piece",
       "uses ws://127.100.100.200:7000/lobby/room while",
       30,
       {"uses", "ws://127.100.100.200:7000", "/lobby/room while"}},
      {"a query breaks before ? and &", "https://h.io/page?x=1&y=2", 12, {"https://h.io", "/page?x=1", "&y=2"}},
      {"a path breaks before its slashes, never at the first",
       "/home/player/roms/Tessaline.sfc",
       18,
       {"/home/player/roms", "/Tessaline.sfc"}},
      {"a host wider than the line is cut only as a last resort", "http://abcdefghij.kl/x", 8,
       {"http://a", "bcdefghi", "j.kl/x"}},
      {"between whole characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3,
       {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9"}},
      {"a character wider than the line stays whole", "\xC3\xA9\xC3\xA9", 0.5, {"\xC3\xA9", "\xC3\xA9"}},
      {"line feeds end lines; an empty one stays", "one\n\ntwo three", 5, {"one", "", "two", "three"}},
      {"a final line feed adds no line", "one\n", 5, {"one"}},
      {"an empty text has no lines", "", 5, {}},
  };
  for (const auto &c : kCases) {
    // Whole lists are compared, so a missing, extra or empty line fails as well as a wrong break.
    const Lines got = Wrap(c.text, c.width);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Whatever the text and the width: no line is empty or wider than the
// frame unless it is one character, every character is drawn once and in
// order, and a web address's host never ends a line.
TEST(TextWrap, LinesFitAndLoseNothing) {
  const std::string kHosts[] = {"https://github.com", "ws://127.0.0.1:7000", "http://[::1]:8080"};
  const std::string kText =
      "The updater was not found beside the game. Download the newest release from "
      "https://github.com/tessaline/TessalineQuillfen/releases?tab=all#latest or join "
      "ws://127.0.0.1:7000/lobby, or http://[::1]:8080/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q.\n"
      "Saved in /home/player/games/tessaline/roms/very-long-file-name-of-the-cartridge.sfc \xC3\xA9t\xC3\xA9.";
  // A break may swallow spaces, and line feeds end lines, so both are left out here and spaces are
  // left out of the joined lines too. What remains must be equal, which catches lost, doubled and
  // reordered characters.
  std::string compact;
  for (char ch : kText)
    if (ch != ' ' && ch != '\n') compact += ch;
  // Steps of one half are exact in binary, so the 180 widths from 0.5 to 90 do not drift. At 0.5
  // even a single character is too wide.
  for (float width = 0.5f; width <= 90; width += 0.5f) {
    SCOPED_TRACE(width);
    std::string joined;
    const std::vector<TextWrapLine> lines = text_wrap(kText.c_str(), width, Characters, nullptr);
    for (const TextWrapLine &l : lines) {
      const std::string line = kText.substr(l.begin, l.end - l.begin);
      const float wide = Characters(line.data(), line.data() + line.size(), nullptr);
      // A single character is let through at any width, since it cannot be split further and the
      // text still has to advance.
      EXPECT_TRUE(wide <= width || wide == 1) << "'" << line << "'";
      EXPECT_FALSE(line.empty() || line.front() == ' ' || line.back() == ' ') << "'" << line << "'";
      for (const std::string &host : kHosts) {
        const size_t at = kText.find(host);
        if (width < (float)host.size()) continue;
        // Both bounds are strict. A line may end right before the address or right behind the
        // host, as before a path's slash, but not between the two.
        EXPECT_FALSE(l.end > at && l.end < at + host.size()) << "'" << line << "' cuts " << host;
      }
      for (char ch : line)
        if (ch != ' ') joined += ch;
    }
    EXPECT_EQ(joined, compact);
  }
}

}  // namespace
