// Boss-rush board: names, places, and the message written and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "game/boss_rush_ranking.h"

namespace {

// Builds an offline entry in which each seat has the same name and seat s plays character s + 1,
// so a one-player entry ends in "~1" in the footer. Fields not set here are zero.
BrEntry MakeEntry(uint32_t frames, int players, const char *name = "P1", const char *date = "2026-12-14") {
  BrEntry e{};
  e.frames = frames;
  e.player_count = static_cast<uint8_t>(players);
  snprintf(e.date, sizeof(e.date), "%s", date);
  for (int s = 0; s < players; ++s) {
    BrSetName(e.seats[s].name, name);
    e.seats[s].character = static_cast<uint8_t>(s + 1);
  }
  return e;
}

// The address of a temporary, for the length of the full expression.
const BrEntry *Ptr(const BrEntry &e) { return &e; }

std::string Name(const char *text) {
  char out[kBrNameBytes + 1];
  // Leaves no terminator in the buffer, so the result is right only if BrSetName writes its own.
  memset(out, 'x', sizeof(out));
  BrSetName(out, text);
  return out;
}

// The limit counts bytes, not characters: 15 letters plus a two-byte character make 17, so that
// character goes whole. Names with nothing printable become "?". The stray-byte literal is split
// into pieces because "\x80b" would be read as one longer hex escape.
TEST(BossRushBoard, NameRules) {
  struct Case {
    const char *in;
    const char *want;
  } cases[] = {
      {"  Ana  ", "Ana"},
      {"\x01\x1f\x7f   ", "?"},
      {"", "?"},
      {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOP"},
      // 15 bytes then a two-byte character: left out whole.
      {"ABCDEFGHIJKLMNO\xC3\xA9", "ABCDEFGHIJKLMNO"},
      // 14 bytes then a three-byte one, then a fitting ASCII byte is not taken.
      {"ABCDEFGHIJKLMN\xE2\x82\xACZ", "ABCDEFGHIJKLMN"},
      {"Jo\xC3\xA3o", "Jo\xC3\xA3o"},
      {"a\x80" "b\xC3" "c", "abc"},  // stray continuation, cut sequence
      {"\xF0\x9F\x8F\x86!", "\xF0\x9F\x8F\x86!"},
  };
  for (const Case &c : cases) EXPECT_EQ(Name(c.in), c.want) << "input: " << c.in;
}

// Lists are indexed by player count minus one, so two-player entries land in index 1. The list
// grows to 600, 600, 700, 800, 900; 901 finds no place, and 100 then pushes out 900.
TEST(BossRushBoard, PlacesTiesAndOverflow) {
  BrBoard b{};
  EXPECT_EQ(BrInsert(&b, Ptr(MakeEntry(600, 2, "first"))), 1);
  EXPECT_EQ(BrInsert(&b, Ptr(MakeEntry(600, 2, "second"))), 2);  // equal time ranks below
  EXPECT_STREQ(b.entries[1][0].seats[0].name, "first");
  EXPECT_STREQ(b.entries[1][1].seats[0].name, "second");
  for (uint32_t f : {700u, 800u, 900u}) BrInsert(&b, Ptr(MakeEntry(f, 2)));
  EXPECT_EQ(b.counts[1], 5);
  BrEntry worse = MakeEntry(901, 2);
  EXPECT_EQ(BrRankOf(&b, &worse), 0);
  EXPECT_EQ(BrInsert(&b, &worse), 0);
  EXPECT_EQ(b.entries[1][4].frames, 900u);
  BrEntry best = MakeEntry(100, 2, "best");
  EXPECT_EQ(BrInsert(&b, &best), 1);
  EXPECT_EQ(b.counts[1], 5);
  EXPECT_EQ(b.entries[1][4].frames, 800u);  // the fifth fell off
  // Zero frames is not a valid time and gets no place, although it would sort first.
  BrEntry none = MakeEntry(0, 2);
  EXPECT_EQ(BrRankOf(&b, &none), 0);
  BrEntry six = MakeEntry(10, 5);
  // Raised only after MakeEntry has filled five seats; a count of 6 has no category.
  six.player_count = 6;
  EXPECT_EQ(BrRankOf(&b, &six), 0);
  // Nothing above may have touched the one-player list.
  EXPECT_EQ(b.counts[0], 0);
}

// Sixty frames make a second and hundredths are cut, not rounded: 59 frames are 98.33 hundredths,
// shown as 98. Minutes stop at 99 while the rest runs on: 400,000 frames are 111:06.66, shown as
// 99:06.66.
TEST(BossRushBoard, TimeText) {
  struct Case {
    uint32_t frames;
    const char *want;
  } cases[] = {{0, "00:00.00"}, {59, "00:00.98"}, {3661, "01:01.01"}, {216000, "60:00.00"}, {356400, "99:00.00"},
               {400000, "99:06.66"}};
  for (const Case &c : cases) {
    char buf[16];
    BrFormatTime(c.frames, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.want) << c.frames;
  }
}

// Random boards of awkward names survive the message and the parser.
TEST(BossRushBoard, RandomBoardsRoundTrip) {
  // Separators of the footer format, JSON and Markdown specials, multi-byte characters, a
  // ready-made percent escape and a fake board header.
  const char *pieces[] = {";", "~", "%", "\"", "'", "\\", ",", "|", " ", "a", "Z", "9", "*", "_",
                          "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8F\x86", "%41", "tqebr1 c=2"};
  // The fixed seed gives the same boards on each run, so a failure can be repeated.
  std::mt19937 rng(72);
  static char msg[32768];
  for (int round = 0; round < 200; ++round) {
    BrBoard b{};
    for (int k = 1; k <= kBrCategories; ++k) {
      // 0 to 5 entries, so empty and full lists both occur.
      int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i) {
        BrEntry e{};
        // Stays within 1 to kBrMaxFrames, since a time outside the range would not survive the
        // trip.
        e.frames = 1 + rng() % kBrMaxFrames;
        e.player_count = static_cast<uint8_t>(k);
        e.online = rng() & 1;
        // About one entry in four keeps an empty date, which must come back empty too.
        if (rng() % 4) snprintf(e.date, sizeof(e.date), "2026-%02u-%02u", unsigned(1 + rng() % 12), unsigned(1 + rng() % 28));
        for (int s = 0; s < k; ++s) {
          std::string raw;
          // No pieces at all gives an empty name, which BrSetName turns into "?".
          int len = static_cast<int>(rng() % 8);
          for (int j = 0; j < len; ++j) raw += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
          BrSetName(e.seats[s].name, raw.c_str());
          e.seats[s].character = static_cast<uint8_t>(rng() % 20);
        }
        BrInsert(&b, &e);
      }
    }
    size_t len = BrBoardPayload(&b, msg, sizeof(msg));
    ASSERT_GT(len, 0u);
    BrBoard back;
    // Filled with a pattern so that a field the parser leaves unset shows up as a difference.
    memset(&back, 0x5A, sizeof(back));
    ASSERT_EQ(BrParseBoard(msg, &back), 1);
    // Has to hold before the loops below, which use the counts of b to index both boards.
    ASSERT_EQ(memcmp(back.counts, b.counts, sizeof(b.counts)), 0) << msg;
    for (int k = 0; k < kBrCategories; ++k)
      for (int i = 0; i < b.counts[k]; ++i) {
        const BrEntry &w = b.entries[k][i], &g = back.entries[k][i];
        EXPECT_EQ(g.frames, w.frames);
        EXPECT_STREQ(g.date, w.date);
        EXPECT_EQ(g.online, w.online);
        // Stops here on a mismatch, because the seat loop relies on both entries having the same
        // number of players.
        ASSERT_EQ(g.player_count, w.player_count);
        for (int s = 0; s < w.player_count; ++s) {
          EXPECT_STREQ(g.seats[s].name, w.seats[s].name);
          EXPECT_EQ(g.seats[s].character, w.seats[s].character);
        }
      }
  }
}

TEST(BossRushBoard, ParserSkipsBadFooters) {
  // Left uninitialised on purpose of the check below: the parser must zero the counts even when it
  // finds no board.
  BrBoard b;
  EXPECT_EQ(BrParseBoard("{\"content\":\"nothing here\"}", &b), 0);
  EXPECT_EQ(b.counts[0] + b.counts[1] + b.counts[2], 0);
  // Only a footer text holds a board; the same words in a description do not.
  EXPECT_EQ(BrParseBoard("\"description\":\"tqebr1 c=1 100,-,0,a~1\"", &b), 0);
  EXPECT_EQ(BrParseBoard("\"footer\": {\"text\": \"tqebr1 c=1 100,-,0,a~1\"}", &b), 1);
  EXPECT_EQ(b.counts[0], 1);
  // A result of 1 means that a valid header was found, even if each entry under it was dropped.
  // 356401 is one frame above 99:00.00, and counts not listed are zero.
  struct Case {
    const char *text;
    int read;
    int counts[5];
  } cases[] = {
      {"\"text\":\"tqebr1 c=6 100,-,0,a~1", 0, {0}},
      {"\"text\":\"tqebr1 c=1x 100,-,0,a~1", 0, {0}},
      {"\"text\":\"tqebr1 c=3 100,-,0,a~1;b~2", 1, {0}},                 // 2 players under category 3
      {"\"text\":\"tqebr1 c=1 100,-,0,a", 1, {0}},                       // no "~"
      {"\"text\":\"tqebr1 c=1 356401,-,0,a~1 0,-,0,a~1 12x,-,0,a~1", 1, {0}},
      {"\"text\":\"tqebr1 c=1 100,-,0,a~1 50,-,1,b~25", 1, {2}},
      {"\"text\":\"tqebr1 c=1 100,-,0,a~1\", \"text\": \"tqebr1 c=1 70,-,0,z~2", 1, {1}},  // later occurrence wins
      {"\"text\":\"tqebr1 c=2 5,-,0,a~1;b~2\\u0041", 1, {0, 1}},
      {"\"text\":\"tqebr1 c=1 5,-,0,a~1 6,-,0,b~1\\uZZZZ 7,-,0,c~1", 1, {2}},  // a bad escape ends the text
  };
  for (const Case &c : cases) {
    // The same board is reused, so entries left over from an earlier case would show in the
    // counts.
    EXPECT_EQ(BrParseBoard(c.text, &b), c.read) << c.text;
    for (int k = 0; k < 5; ++k) EXPECT_EQ(b.counts[k], c.counts[k]) << c.text << " category " << k + 1;
  }
  // The 50 sorts ahead of the 100 although it comes second in the text. "%3B" and "%7E" decode to
  // the separators ";" and "~", character 25 is out of range and reads as 0, and "-" stands for no
  // date.
  BrParseBoard("\"text\":\"tqebr1 c=1 100,-,0,a~1 50,2026-01-02,1,b%3Bc%7E~25", &b);
  EXPECT_STREQ(b.entries[0][0].seats[0].name, "b;c~");
  EXPECT_EQ(b.entries[0][0].seats[0].character, 0);
  EXPECT_STREQ(b.entries[0][0].date, "2026-01-02");
  EXPECT_EQ(b.entries[0][0].online, 1);
  EXPECT_STREQ(b.entries[0][1].date, "");
}

TEST(BossRushBoard, MessagesAndNotice) {
  BrBoard b{};
  // The star is special in Markdown and the quote in JSON. In the visible line the star gets a
  // backslash, itself doubled for JSON; in the footer the star stays and the quote becomes "%22".
  BrEntry e = MakeEntry(3661, 1, "a*b\"c");
  BrInsert(&b, &e);
  static char msg[32768];
  ASSERT_GT(BrBoardPayload(&b, msg, sizeof(msg)), 0u);
  std::string m = msg;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(m.rfind("{\"content\":\"\\ud83c\\udfc6 **Boss Rush \\u2014 ranking**\"", 0), 0u);
  EXPECT_NE(m.find("**1.** `01:01.01` a\\\\*b\\\"c (Tessaline) \xC2\xB7 offline \xC2\xB7 2026-12-14\\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("\"footer\":{\"text\":\"tqebr1 c=1 3661,2026-12-14,0,a*b%22c~1\"}"), std::string::npos) << m;
  EXPECT_NE(m.find("Sem tempos ainda / No times yet"), std::string::npos);
  // A buffer too small for the whole payload must give 0, not a shortened message.
  EXPECT_EQ(BrBoardPayload(&b, msg, 97), 0u);
  EXPECT_EQ(BrBoardPayload(&b, msg, 300), 0u);

  ASSERT_GT(BrNoticePayload(&b, 1, 1, msg, sizeof(msg)), 0u);
  m = msg;
  EXPECT_NE(m.find("\\u2014 1 jogador / player: **#1** `01:01.01`"), std::string::npos) << m;
  EXPECT_NE(m.find("**1. `01:01.01`** "), std::string::npos) << m;
  // Without a footer, an announcement cannot be read back as a board.
  EXPECT_EQ(m.find("footer"), std::string::npos);
  // Place 2 is empty, 6 players have no category and places start at 1, so these three calls give
  // no payload.
  EXPECT_EQ(BrNoticePayload(&b, 1, 2, msg, sizeof(msg)), 0u);
  EXPECT_EQ(BrNoticePayload(&b, 6, 1, msg, sizeof(msg)), 0u);
  EXPECT_EQ(BrNoticePayload(&b, 1, 0, msg, sizeof(msg)), 0u);
}

}  // namespace
