/*
 * Replaces listed words in chat text with asterisks. The text is decoded into code points and kept
 * twice, as typed and folded to plain lower-case letters, and matching runs on the folded copy
 * against a word list folded the same way. Where several words match at one place the longest
 * wins; it is starred in the typed copy, which is then encoded back into the caller's buffer. The
 * word table is filled on first use without a lock, so one call should finish before other threads
 * join in.
 */
#include "netplay/rnet_chat_filter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// List lines beyond this number are ignored, and a word is cut to its first kMaxWordLen code
// points. A text of more than kMaxText code points is left as it is.
constexpr int kMaxWords = 1024;
constexpr int kMaxWordLen = 32;
constexpr int kMaxText = 1024;

const char kWordList[] =
#include "netplay/rnet_chat_filter_words.inc"
    ;

struct Word {
  uint32_t cp[kMaxWordLen];
  int len;
  bool substring;
};

struct FilterState {
  bool loaded;
  bool disabled;
  int count;
  Word words[kMaxWords];
};

FilterState g_filter;

// Base letters of U+00C0..U+00FF; '?' keeps the character.
const char kLatin1[] = "aaaaaaaceeeeiiiidnooooo?ouuuuyts"
                       "aaaaaaaceeeeiiiidnooooo?ouuuuyty";
// Base letters of U+0100..U+017F.
const char kLatinExtA[] = "aaaaaacccccccc" "dddd" "eeeeeeeeee" "gggggggg" "hhhh" "iiiiiiiiii" "jjjj" "kkk"
                          "llllllllll" "nnnnnnnnn" "oooooooo" "rrrrrr" "ssssssss" "tttttt" "uuuuuuuuuuuu" "ww"
                          "yyy" "zzzzzz" "s";
// 64 and 128 entries plus the terminator. fold indexes these tables by code point without a
// further check, so a missing letter would shift or overrun them.
static_assert(sizeof(kLatin1) == 65 && sizeof(kLatinExtA) == 129, "fold tables cover their blocks");

// Maps look-alike digits and signs to letters as well as lowering case: "H3LL0" becomes "hello".
uint32_t fold_ascii(uint32_t c) {
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  switch (c) {
    case '!': case '1': return 'i';
    case '$': case '5': return 's';
    case '+': case '7': return 't';
    case '0': return 'o';
    case '3': return 'e';
    case '4': case '@': return 'a';
    case '|': return 'l';
    default: return c;
  }
}

uint32_t fold(uint32_t c) {
  if (c < 0x80) return fold_ascii(c);
  // Full-width forms lie 0xFEE0 above their ASCII twins: U+FF21 becomes 0x41, "A", and then "a".
  if (c >= 0xFF01 && c <= 0xFF5E) return fold_ascii(c - 0xFEE0);
  if (c >= 0xC0 && c <= 0xFF) return kLatin1[c - 0xC0] == '?' ? c : (uint32_t)kLatin1[c - 0xC0];
  if (c >= 0x100 && c <= 0x17F) return (uint32_t)kLatinExtA[c - 0x100];
  // Greek capitals lie 0x20 below their small letters, as do the Cyrillic ones further down; the
  // switch handles accented and other letters outside that pattern.
  if (c >= 0x391 && c <= 0x3A9) return c + 0x20;
  switch (c) {
    case 0x3C2: return 0x3C3;
    case 0x386: case 0x3AC: return 0x3B1;
    case 0x388: case 0x3AD: return 0x3B5;
    case 0x389: case 0x3AE: return 0x3B7;
    case 0x38A: case 0x3AF: return 0x3B9;
    case 0x38C: case 0x3CC: return 0x3BF;
    case 0x38E: case 0x3CD: return 0x3C5;
    case 0x38F: case 0x3CE: return 0x3C9;
    case 0x401: case 0x451: return 0x435;
    case 0x404: return 0x454;
    case 0x406: return 0x456;
    case 0x407: return 0x457;
    case 0x490: return 0x491;
    case 0x20AC: return 'e';
    default: break;
  }
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// Of ASCII only a to z count, so the place where a match may start is tested on folded text, where
// a capital or a 4 has become a letter.
bool is_letter(uint32_t c) {
  if (c <= 96 || (c >= 123 && c <= 127)) return false;
  if ((c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF0F)) return false;
  return c != 0xA0 && c != 0xA1 && c != 0xB7 && c != 0xBF;
}

bool is_separator(uint32_t c) {
  switch (c) {
    case ' ': case '\'': case '*': case ',': case '-': case '.': case '_': case 0x2019: case 0xA0: return true;
    default: return false;
  }
}

// Length of the UTF-8 sequence at s (its code point in *cp), or 0 when it
// is not a valid sequence.
int decode_one(const unsigned char *s, uint32_t *cp) {
  unsigned char b = s[0];
  int n;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if (b >= 0xC0 && b <= 0xDF) {
    n = 2;
    *cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    *cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF7) {
    n = 4;
    *cp = b & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    // The terminator is no continuation byte, so a sequence cut off at the end of the text fails
    // here before anything behind it is read.
    if ((s[i] & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (s[i] & 0x3F);
  }
  return n;
}

// out needs room for four bytes and gets no terminator. U+00E9 becomes C3 A9.
int encode_one(uint32_t c, char *out) {
  if (c < 0x80) {
    out[0] = (char)c;
    return 1;
  }
  if (c < 0x800) {
    out[0] = (char)(0xC0 | (c >> 6));
    out[1] = (char)(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = (char)(0xE0 | (c >> 12));
    out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[2] = (char)(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | ((c >> 18) & 0x07));
  out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
  out[3] = (char)(0x80 | (c & 0x3F));
  return 4;
}

void load_line(const unsigned char *p, const unsigned char *end) {
  if (g_filter.count >= kMaxWords) return;
  Word &w = g_filter.words[g_filter.count];
  w = Word{};
  if (p < end && *p == '~') {
    w.substring = true;
    ++p;
  }
  while (p < end) {
    uint32_t cp;
    int n = decode_one(p, &cp);
    // A bad byte, or a sequence running past the end of the line, is skipped and the rest of the
    // word is kept.
    if (n == 0 || p + n > end) {
      ++p;
      continue;
    }
    p += n;
    // Spaces are dropped, so a listed phrase is stored as one run of letters; match_at skips the
    // separators in the typed text.
    if (cp == ' ' || cp == '\r') continue;
    if (w.len < kMaxWordLen) w.cp[w.len++] = fold(cp);
  }
  // The slot is claimed only now, so an empty line leaves it to the next one.
  if (w.len > 0) ++g_filter.count;
}

void load(void) {
  if (g_filter.loaded) return;
  g_filter.loaded = true;
  const char *env = getenv("RNET_CHAT_FILTER");
  // strchr also finds the terminator, so an empty value needs its own test to leave the filter on.
  g_filter.disabled = env && strchr("0fFnN", env[0]) && env[0] != '\0';
  const unsigned char *p = (const unsigned char *)kWordList;
  while (*p) {
    const unsigned char *eol = (const unsigned char *)strchr((const char *)p, '\n');
    if (!eol) eol = p + strlen((const char *)p);
    load_line(p, eol);
    p = *eol ? eol + 1 : eol;
  }
}

// End of the match of w at k in the folded text, or -1.
int match_at(const Word &w, const uint32_t *typed, const uint32_t *folded, int len, int k) {
  int i = k;
  for (int j = 0; j < w.len; ++j) {
    // Words of four or more letters also match when spread out, as in "h.e-l l o"; shorter ones
    // must stand together.
    if (j > 0 && w.len >= 4) {
      while (i < len && is_separator(folded[i])) ++i;
    }
    if (i >= len || folded[i] != w.cp[j]) return -1;
    ++i;
    // Swallows stretched letters, so "heeello" matches "hello". It waits while the word repeats
    // the letter itself, or the first l would eat the second.
    if (!(j + 1 < w.len && w.cp[j + 1] == w.cp[j])) {
      while (i < len && folded[i] == w.cp[j]) ++i;
    }
  }
  // Whole words need a non-letter on both sides. The neighbours are tested as typed: in "hello!"
  // the sign folds to i but still ends the word.
  if (!w.substring) {
    if (k > 0 && is_letter(typed[k - 1])) return -1;
    if (i < len && is_letter(typed[i])) return -1;
  }
  return i;
}

}  // namespace

int rnet_chat_filter_apply(char *text, size_t capacity) {
  load();
  if (g_filter.disabled || g_filter.count == 0 || !text || !text[0] || capacity == 0) return 0;
  uint32_t typed[kMaxText];
  uint32_t folded[kMaxText];
  int len = 0;
  const unsigned char *p = (const unsigned char *)text;
  while (*p) {
    uint32_t cp;
    int n = decode_one(p, &cp);
    // Text that is not valid UTF-8 is returned unchanged.
    if (n == 0) return 0;
    if (len == kMaxText) return 0;
    typed[len] = cp;
    folded[len] = fold(cp);
    ++len;
    p += n;
  }
  int matches = 0;
  for (int k = 0; k < len;) {
    int best = -1;
    if (is_letter(folded[k])) {
      for (int w = 0; w < g_filter.count; ++w) {
        const Word &word = g_filter.words[w];
        if (word.cp[0] != folded[k]) continue;
        int end = match_at(word, typed, folded, len, k);
        if (end > best) best = end;
      }
    }
    if (best < 0) {
      ++k;
      continue;
    }
    // One star per code point, separators included: "h.e.l.l.o" becomes nine stars.
    for (int i = k; i < best; ++i) typed[i] = '*';
    ++matches;
    k = best;
  }
  if (matches == 0) return 0;
  size_t at = 0;
  for (int i = 0; i < len; ++i) {
    char bytes[4];
    int n = encode_one(typed[i], bytes);
    // Keeps a byte for the terminator and stops before a character that does not fit whole.
    if (at + (size_t)n + 1 > capacity) break;
    memcpy(text + at, bytes, (size_t)n);
    at += (size_t)n;
  }
  text[at] = '\0';
  return matches;
}

// Always leaves a terminated destination when it has room for one, and returns the number of
// matches starred in the copy.
int rnet_chat_filter_copy(const char *source, char *destination, size_t capacity) {
  if (!destination || capacity == 0) return 0;
  destination[0] = '\0';
  if (!source) return 0;
  size_t n = strnlen(source, capacity - 1);
  // A cut inside a character would leave the copy unreadable to the filter.
  if (source[n] != '\0') {
    while (n > 0 && ((unsigned char)source[n] & 0xC0) == 0x80) --n;
  }
  memcpy(destination, source, n);
  destination[n] = '\0';
  return rnet_chat_filter_apply(destination, capacity);
}

int rnet_chat_filter_enabled(void) {
  load();
  return !g_filter.disabled && g_filter.count > 0;
}

int rnet_chat_filter_word_count(void) {
  load();
  return g_filter.count;
}

const char *rnet_chat_filter_word_list(void) { return kWordList; }
