#include "host/text_wrap.h"

#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool IsContinuation(char c) { return ((unsigned char)c & 0xC0) == 0x80; }

// Where a word too wide for a line may be broken: before one of these.
bool IsBreak(char c) { return c == '/' || c == '?' || c == '#' || c == '&'; }

struct Wrapper {
  const char *text;
  float width;
  TextWrapMeasure measure;
  void *user;
  std::vector<TextWrapLine> lines;

  bool Fits(size_t begin, size_t end) const { return measure(text + begin, text + end, user) <= width; }

  // The first place in the word [begin, end) a break may go: past
  // "scheme://host" in a web address, else past the word's first character.
  size_t FirstBreak(size_t begin, size_t end) const {
    for (size_t i = begin; i + 3 <= end; i++) {
      if (text[i] != ':' || text[i + 1] != '/' || text[i + 2] != '/') continue;
      size_t host_end = i + 3;
      while (host_end < end && !IsBreak(text[host_end])) host_end++;
      return host_end;
    }
    return begin + 1;
  }

  // The end of the longest run of whole characters from begin that fits
  // (one character at least).
  size_t FittingCharacters(size_t begin, size_t end) const {
    size_t fit = begin;
    while (fit < end) {
      size_t next = fit + 1;
      while (next < end && IsContinuation(text[next])) next++;
      if (fit > begin && !Fits(begin, next)) break;
      fit = next;
    }
    return fit;
  }

  // A word wider than a line: lines of its own for all but its last piece,
  // whose start is returned.
  size_t Split(size_t begin, size_t end) {
    const size_t first = FirstBreak(begin, end);
    size_t start = begin;
    while (!Fits(start, end)) {
      size_t piece_end = 0;
      for (size_t at = first > start + 1 ? first : start + 1; at < end; at++) {
        if (!IsBreak(text[at])) continue;
        if (!Fits(start, at)) break;
        piece_end = at;
      }
      if (!piece_end) piece_end = FittingCharacters(start, end);
      if (piece_end >= end) break;  // one character wider than a line
      lines.push_back({start, piece_end});
      start = piece_end;
    }
    return start;
  }

  void Paragraph(size_t begin, size_t end) {
    bool open = false;
    size_t line_begin = begin, line_end = begin;
    for (size_t at = begin;;) {
      while (at < end && IsSpace(text[at])) at++;
      if (at >= end) break;
      const size_t word_begin = at;
      while (at < end && !IsSpace(text[at])) at++;
      if (open && Fits(line_begin, at)) {
        line_end = at;
        continue;
      }
      if (open) lines.push_back({line_begin, line_end});
      line_begin = Fits(word_begin, at) ? word_begin : Split(word_begin, at);
      line_end = at;
      open = true;
    }
    lines.push_back({line_begin, line_end});
  }
};

}  // namespace

std::vector<TextWrapLine> text_wrap(const char *text, float width, TextWrapMeasure measure, void *user) {
  Wrapper w{text ? text : "", width, measure, user, {}};
  const size_t length = strlen(w.text);
  for (size_t begin = 0; begin < length;) {
    const char *feed = static_cast<const char *>(memchr(w.text + begin, '\n', length - begin));
    const size_t end = feed ? (size_t)(feed - w.text) : length;
    w.Paragraph(begin, end);
    if (!feed) break;
    begin = end + 1;
  }
  return w.lines;
}
