/*
 * Keeps the five top lists, one per player count, and turns them into Discord message bodies and
 * back. Each list is written twice in its embed: a description for people, and a compact footer
 * that BrParseBoard reads back, so the message itself is the storage. Reading goes from footer to
 * UnescapeFooter, ParseToken and BrInsert, which also puts the entries in order. Writing goes
 * through Out, where one piece that does not fit turns the whole result into 0. OutCategory and
 * ParseToken must agree on the footer format.
 */
#include "game/boss_rush_ranking.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game/boss_rush_mod.h"

namespace {

// Roster ids 1 to 10 are the game's own fighters, 11 to 19 those of the
// earlier game brought in by the extra-characters mod.
const char *const kNames[20] = {
    nullptr,  "Tessaline", "Quillfen", "Marrow", "Odalie", "Brask", "Wren",   "Corvin",
    "Lysa",   "Tamsin",    "Grell",    "Vesper", "Ondric", "Pell",  "Saffa",  "Hob",
    "Mirelle", "Dunstan",  "Kestra",   "Ysolde",
};

// Indexed by player count minus one. JSON has no hexadecimal numbers, so OutCategory prints them
// in decimal: 0xF5C542 becomes 16106818.
const unsigned kColours[kBrCategories] = {0xF5C542, 0x42A5F5, 0x66BB6A, 0xAB47BC, 0xEF5350};

// Bounded appends into the caller's buffer; any piece that does not fit
// fails the whole message.
struct Out {
  char *buf;
  // Counts the NUL as well, so len stays below it: with cap 10 and len 6, 3 more bytes fit and 4
  // fail.
  size_t cap;
  size_t len;
  bool failed;
};

void OutPut(Out *o, const char *s, size_t n) {
  // Once failed, later pieces are dropped too, even short ones that would fit; callers need only
  // check at the end.
  if (o->failed) return;
  if (o->len + n >= o->cap) {
    o->failed = true;
    return;
  }
  memcpy(o->buf + o->len, s, n);
  o->len += n;
  o->buf[o->len] = 0;
}

void OutStr(Out *o, const char *s) { OutPut(o, s, strlen(s)); }

template <typename... Args>
void OutFmt(Out *o, const char *fmt, Args... args) {
  char scratch[256];
  int n = snprintf(scratch, sizeof(scratch), fmt, args...);
  // A piece of 256 bytes or more fails the message rather than going out cut, which could leave
  // broken JSON.
  if (n < 0 || n >= static_cast<int>(sizeof(scratch))) {
    o->failed = true;
    return;
  }
  OutPut(o, scratch, static_cast<size_t>(n));
}

void OutJson(Out *o, const char *s) {
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays whole.
    if (c == '\n') {
      OutStr(o, "\\n");
    } else if (c < 0x20) {
      OutFmt(o, "\\u%04x", c);
    } else if (c == '"' || c == '\\') {
      char e[2] = {'\\', static_cast<char>(c)};
      OutPut(o, e, 2);
    } else {
      OutPut(o, reinterpret_cast<const char *>(&c), 1);
    }
  }
}

// The name as the chat shows it literally: its markdown characters escaped,
// cut to 31 bytes.
void MarkdownEscape(const char *name, char out[32]) {
  size_t n = 0;
  for (; *name && n < 31; ++name) {
    if (strchr("\\*_~`|>[]()#@:", *name)) {
      // An escape needs two bytes. With only one left the name ends here, as a lone backslash
      // would escape whatever follows it.
      if (n + 2 > 31) break;
      out[n++] = '\\';
    }
    out[n++] = *name;
  }
  out[n] = 0;
}

// Writes one embed for the list of k players. Places start at 1, so highlight 0 marks none. The
// board passes footer true; the notice passes false and carries no data to read back.
void OutCategory(Out *o, const BrBoard *b, int k, int highlight, bool footer) {
  OutFmt(o, "{\"color\":%u,\"title\":\"Boss Rush \\u2014 %u %s / %u %s\",\"description\":\"",
         kColours[k - 1], static_cast<unsigned>(k), k == 1 ? "jogador" : "jogadores",
         static_cast<unsigned>(k), k == 1 ? "player" : "players");
  int held = b->counts[k - 1];
  if (held == 0) OutStr(o, "Sem tempos ainda / No times yet");
  for (int i = 0; i < held; ++i) {
    const BrEntry &e = b->entries[k - 1][i];
    char time[16];
    BrFormatTime(e.frames, time, sizeof(time));
    unsigned place = static_cast<unsigned>(i + 1);
    if (static_cast<int>(place) == highlight)
      OutFmt(o, "**%u. `%s`** ", place, time);
    else
      OutFmt(o, "**%u.** `%s` ", place, time);
    for (int s = 0; s < e.player_count && s < kBrSeats; ++s) {
      if (s) OutStr(o, ", ");
      char shown[32];
      MarkdownEscape(e.seats[s].name, shown);
      // Markdown escapes come first and JSON escapes second: "*" becomes "\*", then "\\*" in the
      // message, which JSON decoding turns back into "\*".
      OutJson(o, shown);
      if (e.seats[s].character) {
        OutStr(o, " (");
        OutJson(o, BrCharacterName(e.seats[s].character));
        OutStr(o, ")");
      }
    }
    OutFmt(o, " \xC2\xB7 %s \xC2\xB7 %s\\n", e.online ? "online" : "offline", e.date[0] ? e.date : "?");
  }
  OutStr(o, "\"");
  if (footer) {
    // Two players and no date give "tqebr1 c=2 3600,-,1,Ann~4;Bob~2": entries are split by spaces,
    // fields by commas, seats by semicolons, and "~" comes before the character id.
    OutFmt(o, ",\"footer\":{\"text\":\"tqebr1 c=%u", static_cast<unsigned>(k));
    for (int i = 0; i < held; ++i) {
      const BrEntry &e = b->entries[k - 1][i];
      OutFmt(o, " %u,%s,%u,", e.frames, e.date[0] ? e.date : "-", e.online ? 1u : 0u);
      for (int s = 0; s < e.player_count && s < kBrSeats; ++s) {
        if (s) OutStr(o, ";");
        for (const char *p = e.seats[s].name; *p; ++p) {
          unsigned char c = static_cast<unsigned char>(*p);
          // The format's own separators inside a name are written as %XX, so "A b" becomes "A%20b"
          // and cannot split an entry. Quotes and backslashes are covered too, which spares the
          // footer a JSON escape.
          if (c <= 0x20 || c == 0x7F || strchr("%,;~|\"\\", c))
            OutFmt(o, "%%%02X", c);
          else
            OutPut(o, p, 1);
        }
        OutFmt(o, "~%u", static_cast<unsigned>(e.seats[s].character));
      }
    }
    OutStr(o, "\"}");
  }
  OutStr(o, "}");
}

// The length without the NUL. After a failure the buffer still holds the text written so far, so
// callers must go by the 0.
size_t OutEnd(Out *o) { return o->failed ? 0 : o->len; }

int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends one code point as 1 to 4 bytes: 0x2014 becomes E2 80 94.
void PutUtf8(std::string *s, unsigned cp) {
  if (cp < 0x80) {
    s->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Four hexadecimal digits at p; -1 when one is bad.
long Hex4(const char *p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    // The terminating NUL is no digit either, so a text that ends early stops the loop before it
    // reads beyond.
    int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The footer text from p up to the first unescaped quote, JSON escapes undone.
std::string UnescapeFooter(const char *p) {
  const size_t kMax = 8187;
  std::string s;
  while (*p && *p != '"' && s.size() < kMax) {
    if (*p != '\\') {
      s.push_back(*p++);
      continue;
    }
    char c = p[1];
    // A backslash as the last character ends the text; skipping two characters would step over the
    // NUL.
    if (!c) break;
    p += 2;
    switch (c) {
      case 'n': s.push_back('\n'); break;
      case 't': s.push_back('\t'); break;
      case 'b': case 'f': case 'r': break;
      case 'u': {
        long cp = Hex4(p);
        if (cp < 0) return s;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
          long lo = Hex4(p + 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Joins a surrogate pair: D83C and DFC6 give 0x10000 + 0xF000 + 0x3C6 = 0x1F3C6.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          }
        }
        PutUtf8(&s, static_cast<unsigned>(cp));
        break;
      }
      // The remaining escapes, such as a quote, a backslash or a slash, stand for themselves.
      default: s.push_back(c); break;
    }
  }
  // The last code point can add up to four bytes at once and pass the limit by three.
  if (s.size() > kMax) s.resize(kMax);
  return s;
}

// One "frames,date,online,players" token; false when it is malformed.
bool ParseToken(const std::string &tok, BrEntry *e) {
  // A comma that is not found hands npos on to the next search, so testing c3 alone covers all
  // three.
  size_t c1 = tok.find(',');
  size_t c2 = c1 == std::string::npos ? c1 : tok.find(',', c1 + 1);
  size_t c3 = c2 == std::string::npos ? c2 : tok.find(',', c2 + 1);
  if (c3 == std::string::npos) return false;
  memset(e, 0, sizeof(*e));
  std::string frames = tok.substr(0, c1);
  if (frames.empty() || frames.find_first_not_of("0123456789") != std::string::npos) return false;
  // Leading zeros go before the length check: "000123" counts as three digits, and "000" becomes
  // empty, reads as 0 and is refused below. Six digits at most also keep strtoul far from
  // overflow.
  frames.erase(0, frames.find_first_not_of('0') == std::string::npos ? frames.size() : frames.find_first_not_of('0'));
  if (frames.size() > 6) return false;
  unsigned long f = strtoul(frames.c_str(), nullptr, 10);
  if (f < 1 || f > kBrMaxFrames) return false;
  e->frames = static_cast<uint32_t>(f);
  std::string date = tok.substr(c1 + 1, c2 - c1 - 1);
  // Only a date's own characters: a quote or backslash here would be written
  // back raw into the footer and break the message.
  if (date.size() == 10 && date.find_first_not_of("0123456789-") == std::string::npos)
    memcpy(e->date, date.c_str(), 11);
  // This index exists because the third comma lies beyond it; an empty field reads that comma and
  // counts as offline.
  e->online = tok[c2 + 1] == '1' ? 1 : 0;
  std::string players = tok.substr(c3 + 1);
  if (players.empty()) return false;
  size_t start = 0;
  int n = 0;
  // Stops after kBrSeats players; further ones in the token are ignored.
  while (n < kBrSeats) {
    size_t semi = players.find(';', start);
    std::string part = players.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    // The first "~" ends the name, since one inside a name was written as %7E.
    size_t tilde = part.find('~');
    if (tilde == std::string::npos) return false;
    std::string name;
    for (size_t i = 0; i < tilde && name.size() < 48; ++i) {
      // Both digits must lie before the "~". A "%" without two hexadecimal digits is kept as an
      // ordinary character.
      int h1 = i + 2 < tilde ? HexDigit(part[i + 1]) : -1;
      int h2 = i + 2 < tilde ? HexDigit(part[i + 2]) : -1;
      if (part[i] == '%' && h1 >= 0 && h2 >= 0) {
        name.push_back(static_cast<char>(h1 * 16 + h2));
        i += 2;
      } else {
        name.push_back(part[i]);
      }
    }
    BrSetName(e->seats[n].name, name.c_str());
    unsigned long id = strtoul(part.c_str() + tilde + 1, nullptr, 10);
    // Ids from 20 up become 0, for which OutCategory shows no character.
    e->seats[n].character = id < 20 ? static_cast<uint8_t>(id) : 0;
    ++n;
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  e->player_count = static_cast<uint8_t>(n);
  return true;
}

// Whether the mark at `at` opens a footer text ("text" : "tqebr1 ..."), so
// that a player name shown in a description is never read as a board.
bool OpensFooterText(const char *text, const char *at) {
  // Walks back from the mark over the quote, the colon and the key. Quotes inside a JSON string
  // have a backslash before them, so text in a description fails at the step to the colon.
  const char *p = at;
  if (p == text || *--p != '"') return false;
  while (p > text && p[-1] == ' ') --p;
  if (p == text || *--p != ':') return false;
  while (p > text && p[-1] == ' ') --p;
  static const char kKey[] = "\"text\"";
  size_t n = sizeof(kKey) - 1;
  return static_cast<size_t>(p - text) >= n && memcmp(p - n, kKey, n) == 0;
}

int PlaceIn(const BrEntry *list, int held, uint32_t frames) {
  for (int i = 0; i < held; ++i)
    if (list[i].frames > frames) return i + 1;
  return held < kBrPlaces ? held + 1 : 0;
}

}  // namespace

// Slot 0 of the table is null, so the range check also keeps a null pointer from reaching the
// callers.
const char *BrCharacterName(unsigned id) { return id >= 1 && id <= 19 ? kNames[id] : "?"; }

// Copies the text with control bytes and malformed UTF-8 removed and outer spaces trimmed. A null
// text, or one with nothing left, becomes "?", so a stored name is never empty.
void BrSetName(char dest[kBrNameBytes + 1], const char *text) {
  size_t n = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : "");
  while (*p) {
    unsigned char c = *p;
    size_t len = 0;
    if (c >= 0x20 && c < 0x7F) len = 1;
    else if (c >= 0xC0 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF7) len = 4;
    if (len == 0) {
      ++p;
      continue;
    }
    size_t ok = 1;
    while (ok < len && p[ok] >= 0x80 && p[ok] <= 0xBF) ++ok;
    if (ok < len) {
      ++p;  // invalid sequence: drop its lead byte
      continue;
    }
    // Stops before a character that does not fit whole, so the cut never splits a UTF-8 sequence.
    if (n + len > static_cast<size_t>(kBrNameBytes)) break;
    memcpy(dest + n, p, len);
    n += len;
    p += len;
  }
  dest[n] = 0;
  size_t lead = 0;
  while (dest[lead] == ' ') ++lead;
  if (lead) memmove(dest, dest + lead, n - lead + 1), n -= lead;
  while (n > 0 && dest[n - 1] == ' ') dest[--n] = 0;
  if (n == 0) strcpy(dest, "?");
}

int BrRankOf(const BrBoard *board, const BrEntry *entry) {
  // 0 means no place; a run without frames or with a player count that has no list gets it too.
  if (entry->player_count < 1 || entry->player_count > kBrCategories || entry->frames == 0) return 0;
  int k = entry->player_count - 1;
  return PlaceIn(board->entries[k], board->counts[k], entry->frames);
}

int BrInsert(BrBoard *board, const BrEntry *entry) {
  int place = BrRankOf(board, entry);
  if (!place) return 0;
  int k = entry->player_count - 1;
  BrEntry *list = board->entries[k];
  // Moves the entries from this place on down by one; in a full list the last one drops out. For
  // the last place the count is 0 and nothing moves.
  memmove(&list[place], &list[place - 1], sizeof(BrEntry) * static_cast<size_t>(kBrPlaces - place));
  list[place - 1] = *entry;
  if (board->counts[k] < kBrPlaces) ++board->counts[k];
  return place;
}

void BrFormatTime(uint32_t frames, char *buf, size_t size) { BossRushFormat(frames, buf, size); }

size_t BrBoardPayload(const BrBoard *board, char *out, size_t capacity) {
  if (capacity <= 97) return 0;
  Out o{out, capacity, 0, false};
  out[0] = 0;
  // The empty parse list tells Discord to resolve no mentions, so a player name cannot notify
  // anyone.
  OutStr(&o,
         "{\"content\":\"\\ud83c\\udfc6 **Boss Rush \\u2014 ranking**\",\"allowed_mentions\":{\"parse\":[]},"
         "\"embeds\":[");
  // Lists without entries are written as well, each with its own footer, so every category can be
  // read back.
  for (int k = 1; k <= kBrCategories; ++k) {
    if (k > 1) OutStr(&o, ",");
    OutCategory(&o, board, k, 0, true);
  }
  OutStr(&o, "]}");
  return OutEnd(&o);
}

size_t BrNoticePayload(const BrBoard *board, int category, int place, char *out, size_t capacity) {
  // The run must already be in the board, as its time is read from there; BrInsert comes first and
  // supplies the place.
  if (place <= 0 || category < 1 || category > kBrCategories || capacity == 0 ||
      board->counts[category - 1] < place)
    return 0;
  Out o{out, capacity, 0, false};
  out[0] = 0;
  char time[16];
  BrFormatTime(board->entries[category - 1][place - 1].frames, time, sizeof(time));
  OutFmt(&o,
         "{\"content\":\"\\ud83c\\udfc6 **Novo top 5 no Boss Rush / New Boss Rush top 5** \\u2014 %u %s: "
         "**#%u** `%s`\",\"allowed_mentions\":{\"parse\":[]},\"embeds\":[",
         static_cast<unsigned>(category), category == 1 ? "jogador / player" : "jogadores / players",
         static_cast<unsigned>(place), time);
  OutCategory(&o, board, category, place, false);
  OutStr(&o, "]}");
  return OutEnd(&o);
}

int BrParseBoard(const char *text, BrBoard *board) {
  memset(board, 0, sizeof(*board));
  static const char kMark[] = "tqebr1 c=";
  int read = 0;
  for (const char *at = strstr(text, kMark); at; at = strstr(at + 1, kMark)) {
    if (!OpensFooterText(text, at)) continue;
    std::string s = UnescapeFooter(at);
    size_t d = sizeof(kMark) - 1;
    // The mark holds no escapes, so the category digit sits at index 9 both in the message and in
    // the decoded text.
    if (s.size() <= d || s[d] < '1' || s[d] > '5') continue;
    // Refuses a second digit: "c=12" is not category 1.
    if (s.size() > d + 1 && s[d + 1] != ' ') continue;
    int k = s[d] - '0';
    BrBoard fresh{};
    size_t pos = d + 1;
    while (pos < s.size()) {
      size_t sp = s.find(' ', pos);
      size_t end = sp == std::string::npos ? s.size() : sp;
      if (end > pos && end - pos <= 1023) {
        BrEntry e;
        // A malformed entry, or one whose number of players differs from the category, is skipped
        // alone. BrInsert sorts the others by time whatever order the footer had, and keeps the
        // best kBrPlaces.
        if (ParseToken(s.substr(pos, end - pos), &e) && e.player_count == k) BrInsert(&fresh, &e);
      }
      pos = end + 1;
    }
    // Replaces the list instead of merging, so when two footers name the same category the later
    // one counts.
    board->counts[k - 1] = fresh.counts[k - 1];
    memcpy(board->entries[k - 1], fresh.entries[k - 1], sizeof(board->entries[k - 1]));
    read = 1;
  }
  return read;
}
