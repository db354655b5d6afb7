// Boss-rush ranking board: the five best times per player count (1 to 5),
// kept in one chat message whose embed footers carry the board as data.
// Pure functions over plain records; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kBrCategories = 5;
inline constexpr int kBrPlaces = 5;
inline constexpr int kBrSeats = 5;
inline constexpr int kBrNameBytes = 16;
// Longest time a board footer is read back with (99:00.00).
inline constexpr uint32_t kBrMaxFrames = 356400;

struct BrSeat {
  char name[kBrNameBytes + 1];
  uint8_t character;  // 0 none, 1 to 19
};

struct BrEntry {
  uint32_t frames;  // 0: no entry
  char date[11];    // "%Y-%m-%d" in UTC, or empty
  uint8_t online;
  uint8_t player_count;  // 1 to 5
  BrSeat seats[kBrSeats];
};

struct BrBoard {
  uint8_t counts[kBrCategories];  // category k - 1 holds the runs of k players
  BrEntry entries[kBrCategories][kBrPlaces];  // best first
};

// Display name of a roster id, "?" outside 1 to 19.
const char *BrCharacterName(unsigned id);
// Stores a player name: whole UTF-8 sequences and printable ASCII, at most
// 16 bytes, trimmed of spaces; "?" when nothing is left.
void BrSetName(char dest[kBrNameBytes + 1], const char *text);
// Place (1 to 5) the entry would take in its category; 0 none. Ties go below.
int BrRankOf(const BrBoard *board, const BrEntry *entry);
// Inserts the entry and answers its place, 0 when it has none.
int BrInsert(BrBoard *board, const BrEntry *entry);
// "%02u:%02u.%02u": minutes, seconds and hundredths.
void BrFormatTime(uint32_t frames, char *buf, size_t size);
// The whole board message (JSON); its length, 0 when it did not fit.
size_t BrBoardPayload(const BrBoard *board, char *out, size_t capacity);
// The announcement of place `place` in category `category`; 0 when refused or
// it did not fit.
size_t BrNoticePayload(const BrBoard *board, int category, int place, char *out,
                       size_t capacity);
// Reads the board back out of a message text. The board is cleared first;
// 1 when at least one category was read.
int BrParseBoard(const char *text, BrBoard *board);
