// The chat word filter (words taken from its own built-in list) and the
// chat report text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "netplay/rnet_chat_filter.h"
#include "netplay/rnet_chat_report.h"

namespace {

// One line of the built-in list. A leading ~ marks a word that is also masked inside longer words;
// it sets substring and is not part of text.
struct ListWord {
  std::string text;
  bool substring;
};

// getline() drops the line feeds, so the one that ends the list does not add an empty entry. An
// empty line in the middle would give an entry with empty text, which
// EveryListedWordIsMaskedWhenWrittenAlone rejects.
std::vector<ListWord> ListWords() {
  std::vector<ListWord> words;
  std::istringstream in(rnet_chat_filter_word_list());
  std::string line;
  while (std::getline(in, line)) {
    bool sub = !line.empty() && line[0] == '~';
    words.push_back({sub ? line.substr(1) : line, sub});
  }
  return words;
}

bool Ascii(const std::string &s) {
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The first listed plain-ASCII word of the given kind.
std::string Pick(bool substring, size_t min_len, size_t max_len, const char *needs) {
  for (const ListWord &w : ListWords()) {
    // Sizes are in bytes, which equal letters here because Ascii() admits just a to z.
    if (w.substring != substring || !Ascii(w.text) || w.text.size() < min_len || w.text.size() > max_len) continue;
    // needs is a set of characters of which one is enough; an empty string accepts words of all
    // kinds.
    if (needs[0] && w.text.find_first_of(needs) == std::string::npos) continue;
    return w.text;
  }
  // ADD_FAILURE marks the test as failed but does not leave it, so callers get an empty string and
  // should check for it before building cases on it.
  ADD_FAILURE() << "no such word in the list";
  return "";
}

// Encodes code points up to U+FFFF in one to three bytes. For example 0xE9 becomes C3 A9, and the
// full-width a, 0xFF41, becomes EF BD 81.
std::string Utf8(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += (char)c;
  } else if (c < 0x800) {
    out += (char)(0xC0 | (c >> 6));
    out += (char)(0x80 | (c & 0x3F));
  } else {
    out += (char)(0xE0 | (c >> 12));
    out += (char)(0x80 | ((c >> 6) & 0x3F));
    out += (char)(0x80 | (c & 0x3F));
  }
  return out;
}

// The filter works in place, so the text goes through a local buffer; past 2047 bytes snprintf
// cuts it. The number of masked words goes to count if the caller wants it.
std::string Filtered(const std::string &text, int *count = nullptr) {
  char buf[2048];
  snprintf(buf, sizeof(buf), "%s", text.c_str());
  int n = rnet_chat_filter_apply(buf, sizeof(buf));
  if (count) *count = n;
  return buf;
}

TEST(RNetChatFilter, DisguisesOfListedWords) {
  ASSERT_EQ(rnet_chat_filter_enabled(), 1);
  const std::string word = Pick(false, 5, 17, "aeio");  // stands alone, has look-alikes
  const std::string three = Pick(false, 3, 3, "");
  const std::string sub = Pick(true, 4, 17, "");
  ASSERT_FALSE(word.empty());
  ASSERT_FALSE(three.empty());
  ASSERT_FALSE(sub.empty());
  // Builds a disguise by replacing each letter with what f returns for it and its position.
  auto each = [&](const std::string &w, auto &&f) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) out += f(w[i], i);
    return out;
  };
  const std::string repeated = each(word, [](char c, size_t) { return std::string(3, c); });
  // Letters at odd positions become capitals, since in ASCII a capital lies 32 below its small
  // letter.
  const std::string mixed = each(word, [](char c, size_t i) { return std::string(1, i % 2 ? (char)(c - 32) : c); });
  // Adding 0xFEE0 moves an ASCII letter to its full-width form.
  const std::string fullwidth = each(word, [](char c, size_t) { return Utf8((uint32_t)c + 0xFEE0); });
  // Letters without an entry stay as they are. All of a, e, i and o have one here and in leet, and
  // Pick() made sure the word holds at least one of them, so both disguises really differ from the
  // word.
  const std::string accented = each(word, [](char c, size_t) {
    switch (c) {
      case 'a': return Utf8(0xE1);
      case 'e': return Utf8(0xE9);
      case 'i': return Utf8(0xED);
      case 'o': return Utf8(0x151);
      case 'c': return Utf8(0x107);
      default: return std::string(1, c);
    }
  });
  const std::string leet = each(word, [](char c, size_t) {
    switch (c) {
      case 'a': return std::string("4");
      case 'e': return std::string("3");
      case 'i': return std::string("!");
      case 'o': return std::string("0");
      case 's': return std::string("$");
      case 't': return std::string("7");
      default: return std::string(1, c);
    }
  });
  // Puts sep between letters but not at the ends: abc with a dot gives a.b.c, so n letters become
  // 2n - 1 characters, the length of the expected mask.
  auto spaced = [](const std::string &w, char sep) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) out += (i ? std::string(1, sep) : "") + w[i];
    return out;
  };
  // The mask has one star per character as written, not per byte or per letter of the listed word.
  // A five-letter word gives 15 stars when tripled, 9 when spaced out, and 5 in full-width letters
  // though those take 15 bytes. The unchanged rows mark the limits: a spaced three-letter word, a
  // stand-alone word inside a longer one, and a word followed by a byte that is not valid UTF-8.
  struct Case {
    std::string text;
    std::string expect;  // empty: unchanged
  } cases[] = {
      {repeated, std::string(word.size() * 3, '*')},
      {mixed, std::string(word.size(), '*')},
      {fullwidth, std::string(word.size(), '*')},
      {accented, std::string(word.size(), '*')},
      {leet, std::string(word.size(), '*')},
      {spaced(word, '.'), std::string(word.size() * 2 - 1, '*')},
      {spaced(word, ' '), std::string(word.size() * 2 - 1, '*')},
      {spaced(word, '-'), std::string(word.size() * 2 - 1, '*')},
      {spaced(word, '_'), std::string(word.size() * 2 - 1, '*')},
      {spaced(three, '.'), ""},
      {three, "***"},
      {"zz" + word + "zz", ""},
      {"zz" + sub + "zz", "zz" + std::string(sub.size(), '*') + "zz"},
      {word + "\xff", ""},
  };
  for (const Case &c : cases) {
    const std::string text = "well " + c.text + " then";
    int count = 0;
    const std::string got = Filtered(text, &count);
    if (c.expect.empty()) {
      EXPECT_EQ(got, text);
      EXPECT_EQ(count, 0) << text;
    } else {
      EXPECT_EQ(got, "well " + c.expect + " then");
      // The count is of words, not of stars.
      EXPECT_EQ(count, 1) << text;
    }
  }
  // Copying cuts at a whole character and filters the copy.
  char small[8];
  // A null source gives an empty string and a count of 0.
  EXPECT_EQ(rnet_chat_filter_copy(nullptr, small, sizeof(small)), 0);
  EXPECT_STREQ(small, "");
  const std::string wide = "x" + fullwidth;  // 1 + 3 bytes per letter
  // Nine bytes leave room for eight of text. The x and two full-width letters take 7, and a third
  // would need 10, so the copy ends at 7 and not in the middle of a letter.
  char cut[9];
  rnet_chat_filter_copy(wide.c_str(), cut, sizeof(cut));
  EXPECT_EQ(std::string(cut), wide.substr(0, 7));
}

// Runs in a fresh process: the switch is read at the first call.
TEST(RNetChatFilterDeathTest, SwitchedOffStillCountsWords) {
  // The threadsafe style starts the test program anew for the child instead of just forking. A
  // plain fork would inherit a switch that an earlier test had already caused to be read, and the
  // setenv below would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("RNET_CHAT_FILTER", "no", 1);
        const std::string word = Pick(false, 5, 17, "aeio");
        char text[64];
        snprintf(text, sizeof(text), "%s", word.c_str());
        bool ok = rnet_chat_filter_enabled() == 0 && rnet_chat_filter_word_count() > 0 &&
                  rnet_chat_filter_apply(text, sizeof(text)) == 0 && word == text;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RNetChatFilter, WordCountMatchesTheListLines) {
  // Lines marked with ~ count like the others.
  EXPECT_EQ(rnet_chat_filter_word_count(), (int)ListWords().size());
}

size_t CodePoints(const std::string &s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a Cyrillic letter of
  // two bytes counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Every line is a word the filter can match: ended by a line feed, 1 to 17
// characters once spaces are dropped, no separator the filter would skip in
// the text, and written alone it is masked whole (a multi-word line with its
// spaces).
TEST(RNetChatFilter, EveryListedWordIsMaskedWhenWrittenAlone) {
  const std::string list = rnet_chat_filter_word_list();
  ASSERT_FALSE(list.empty());
  // Checked on the raw text, because getline() in ListWords() would hide a missing last line feed.
  // A carriage return, on the other hand, would become part of a word.
  EXPECT_EQ(list.back(), '\n');
  EXPECT_EQ(list.find('\r'), std::string::npos);
  const std::vector<ListWord> words = ListWords();
  EXPECT_LE(words.size(), 1024u);
  for (const ListWord &w : words) {
    std::string bare;
    for (char c : w.text)
      if (c != ' ') bare += c;
    EXPECT_GE(CodePoints(bare), 1u) << w.text;
    EXPECT_LE(CodePoints(bare), 17u) << w.text;
    EXPECT_EQ(bare.find_first_of("'*,-._"), std::string::npos) << w.text;
    int count = 0;
    // The mask length comes from the text with its spaces, while the limits above use bare: a line
    // of two plus three letters has 5 characters to match but gives 6 stars.
    EXPECT_EQ(Filtered(w.text, &count), std::string(CodePoints(w.text), '*')) << w.text;
    EXPECT_EQ(count, 1) << w.text;
  }
}

// Ordinary words that hold a listed word inside them pass unchanged; each
// row names the listed word, which must be on the list.
TEST(RNetChatFilter, OrdinaryWordsHoldingListedWordsPass) {
  struct Case {
    const char *text, *listed;
  } cases[] = {
      {"class", "ass"},        {"assassin", "ass"},     {"embarrass", "ass"},
      {"cocktail", "cock"},    {"peacock", "cock"},     {"shuttlecock", "cock"},
      {"dickens", "dick"},     {"scunthorpe", "cunt"},  {"document", "cum"},
      {"cucumber", "cum"},     {"circumstance", "cum"}, {"shiitake", "shit"},
      {"matsushita", "shit"},  {"petits", "tits"},      {"grape", "rape"},
      {"therapist", "rapist"}, {"snigger", "nigger"},   {"niggardly", "nigga"},
      {"spice", "spic"},       {"despicable", "spic"},  {"prickly", "prick"},
      {"arsenal", "arse"},     {"pussycat", "pussy"},   {"raccoon", "coon"},
      {"tycoon", "coon"},      {"analysis", "anal"},    {"canal", "anal"},
      {"computer", "pute"},    {"dispute", "pute"},     {"reputation", "puta"},
      {"pakistan", "paki"},    {"spastic", "spast"},    {"culottes", "culo"},
      {"cálculo", "culo"},     {"cómputo", "puto"},     {"vergangen", "verga"},
      {"principal", "cipa"},   {"participate", "cipa"}, {"marsch", "arsch"},
      {"fagot", "fag"},        {"kukuruz", "kuk"},      {"slagheap", "slag"},
      {"жидкость", "жид"},     {"чмокать", "чмо"},      {"рубля", "бля"},
  };
  const std::vector<ListWord> words = ListWords();
  for (const Case &c : cases) {
    bool listed = false;
    // The word must be listed without ~, since a substring word would be masked inside the
    // ordinary word too.
    for (const ListWord &w : words) listed |= w.text == c.listed && !w.substring;
    EXPECT_TRUE(listed) << c.listed << " is a listed word that stands alone";
    // Shows that the listed word is caught on its own, so the pass below is due to the letters
    // around it.
    EXPECT_EQ(Filtered(c.listed), std::string(CodePoints(c.listed), '*')) << c.listed;
    const std::string line = std::string("a ") + c.text + " here";
    // The words on both sides make the tested word stand in a sentence, not at the edge of the
    // text.
    int count = -1;
    EXPECT_EQ(Filtered(line, &count), line);
    EXPECT_EQ(count, 0) << c.text;
  }
}

TEST(RNetChatReport, FirstSixteenIdsAndRefusals) {
  std::vector<std::string> ids;
  // Twenty ids, m0 to m19, against a limit of 16: the last one kept is m15.
  for (int i = 0; i < 20; ++i) ids.push_back("m" + std::to_string(i));
  std::vector<const char *> ptrs;
  for (const std::string &s : ids) ptrs.push_back(s.c_str());
  RNetChatReportContext ctx = {"Tessaline", "3.2.2", "snes", "ws://127.0.0.1:1", "room-1", "lobby"};
  char out[2048];
  // The null reason comes out as "other". The quotes and the line feed in the note test the
  // escaping, since the parse below has to give them back unchanged.
  size_t n = rnet_chat_report_build(out, sizeof(out), ptrs.data(), 20, nullptr, "said \"x\"\n", &ctx);
  ASSERT_GT(n, 0u);
  nlohmann::json j = nlohmann::json::parse(std::string(out, n));
  EXPECT_EQ(j["op"], "chat_report");
  EXPECT_EQ(j["reason"], "other");
  EXPECT_EQ(j["note"], "said \"x\"\n");
  EXPECT_EQ(j["lobby"], "room-1");
  ASSERT_EQ(j["mids"].size(), 16u);
  EXPECT_EQ(j["mids"][15], "m15");
  // Empty and null ids are skipped. With none left there is nothing to report, and the result is
  // 0.
  const char *empty[] = {"", "", nullptr};
  EXPECT_EQ(rnet_chat_report_build(out, sizeof(out), empty, 3, "spam", "", &ctx), 0u);
  // A report that does not fit gives 0 and not a shortened text, which would no longer parse. Here
  // 63 bytes are too few even with an empty note, and 100 are too few for a note of 300.
  EXPECT_EQ(rnet_chat_report_build(out, 63, ptrs.data(), 1, "spam", "", nullptr), 0u);
  EXPECT_EQ(rnet_chat_report_build(out, 100, ptrs.data(), 1, "spam", std::string(300, 'n').c_str(), nullptr), 0u);
  // Control characters escape; the note is cut to 500 bytes.
  n = rnet_chat_report_build(out, sizeof(out), ptrs.data(), 1, "a\x01", std::string(700, 'n').c_str(), nullptr);
  // This report was built with a null context, which is accepted.
  ASSERT_GT(n, 0u);
  j = nlohmann::json::parse(std::string(out, n));
  EXPECT_EQ(j["reason"], "a\x01");
  EXPECT_EQ(j["note"].get<std::string>().size(), 500u);
  // Parsing turns the escape back into the raw byte, so the written form has to be looked for in
  // the text itself.
  EXPECT_NE(std::string(out).find("\\u0001"), std::string::npos);
}

}  // namespace
