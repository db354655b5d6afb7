// Chat lines from the other players, and text typed or pasted into the chat.
// Each input line is one chat line "sender<TAB>text<TAB>account", its fields
// filled byte for byte to their full size (so a long field has no NUL); the
// last line is also typed into the open input line, and the first sender
// names seat 0's tag. The chat mirrors the lines and draws its panel and the
// tag at a few window sizes with the Lato font. Properties: every mirrored
// text ends inside its field, the input is at most 255 bytes of whole UTF-8
// sequences without control bytes, the panel lies inside the window, and the
// log form of every sender and text (CopyPrintable) is whole UTF-8 without
// a C0, DEL or C1 character and no longer than the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/host_chat.h"
#include "host/host_descriptor.h"
#include "host/util.h"

namespace {

std::vector<HostChatLine> s_lines;

int Count(void *) { return (int)s_lines.size(); }
int Get(void *, int index, HostChatLine *line) {
  if (index < 0 || index >= (int)s_lines.size()) return 0;
  *line = s_lines[(size_t)index];
  return 1;
}
int Send(void *, const char *) { return 0; }

void Fill(char *field, size_t size, const std::string &bytes) {
  memset(field, 0, size);
  memcpy(field, bytes.data(), bytes.size() < size ? bytes.size() : size);
}

// Whole UTF-8 sequences of printable characters (with c1, U+0080..U+009F
// counts as a control character too).
bool CleanUtf8(const char *text, bool c1 = false) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p) {
    int n = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : (*p & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || (n == 1 && (*p < 0x20 || *p == 0x7F))) return false;
    if (c1 && n == 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return false;
    for (int i = 1; i < n; i++)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool font = host_chat_load_font("/usr/share/fonts/truetype/lato/Lato-Bold.ttf") != 0;
  (void)font;
  std::string input(reinterpret_cast<const char *>(data), size);
  s_lines.clear();
  std::string last;
  size_t start = 0;
  for (uint32_t seq = 1; start <= input.size() && s_lines.size() < 100; seq++) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string record = input.substr(start, end - start);
    last = record;
    std::string fields[3];
    for (int f = 0, at = 0; f < 3; f++) {
      size_t tab = f < 2 ? record.find('\t', (size_t)at) : std::string::npos;
      fields[f] = record.substr((size_t)at, tab == std::string::npos ? std::string::npos : tab - (size_t)at);
      if (tab == std::string::npos) break;
      at = (int)tab + 1;
    }
    HostChatLine line = {};
    Fill(line.sender, sizeof(line.sender), fields[0]);
    Fill(line.text, sizeof(line.text), fields[1]);
    Fill(line.account, sizeof(line.account), fields[2]);
    line.is_self = seq % 5 == 0;
    line.is_system = seq % 7 == 0;
    line.seq = seq;
    s_lines.push_back(line);
    start = end + 1;
  }

  // Attached with none of the lines, then all of them arrive and pop up.
  HostChatSource source = {nullptr, Send, Count, Get, nullptr, nullptr};
  std::vector<HostChatLine> all = s_lines;
  s_lines.clear();
  host_chat_tick(&source, 1, 100.0);
  s_lines = all;
  host_chat_tick(&source, 1, 101.0);
  for (int i = 0; i < host_chat_line_count(); i++) {
    const HostChatLine *l = host_chat_line(i);
    FUZZ_CHECK(strnlen(l->sender, sizeof(l->sender)) < sizeof(l->sender), "sender of line %d not ended", i);
    FUZZ_CHECK(strnlen(l->text, sizeof(l->text)) < sizeof(l->text), "text of line %d not ended", i);
    FUZZ_CHECK(strnlen(l->account, sizeof(l->account)) < sizeof(l->account), "account of line %d not ended", i);
    for (const char *text : {l->sender, l->text}) {
      char shown[sizeof(l->text)];
      const size_t n = CopyPrintable(shown, sizeof(shown), text);
      FUZZ_CHECK(n == strlen(shown) && n <= strlen(text), "log form of %zu bytes for %zu", n, strlen(text));
      FUZZ_CHECK(CleanUtf8(shown, true), "log form of line %d with a control byte or a broken sequence", i);
    }
  }
  host_chat_set_seat_name(0, all.empty() ? "" : all[0].sender);
  host_chat_set_tag(0, 1, 250, 5);

  static const int kSizes[][2] = {{1920, 1080}, {640, 480}, {200, 64}};
  for (int typing = 0; typing < 2; typing++) {
    if (typing) {
      host_chat_open(101.0);
      host_chat_text(last.c_str());
      host_chat_text(input.c_str());
      const char *typed = host_chat_input();
      FUZZ_CHECK(strlen(typed) <= 255, "input of %zu bytes", strlen(typed));
      FUZZ_CHECK(CleanUtf8(typed), "input with a control byte or a broken sequence");
    }
    for (const auto &s : kSizes) {
      SnesHostRect rect = {s[0] / 8, 0, s[0] * 3 / 4, s[1]};
      const HostChatQuad *quads = nullptr;
      int n = host_chat_overlay(s[0], s[1], &rect, 256, 224, &quads, 102.0);
      FUZZ_CHECK(n >= 0 && n <= 16, "%d quads", n);
      for (int q = 0; q < n; q++) {
        const HostChatQuad &quad = quads[q];
        FUZZ_CHECK(quad.pixels && quad.w > 0 && quad.h > 0, "empty quad in slot %d", quad.slot);
        if (quad.slot == 0) {
          FUZZ_CHECK(quad.x >= 0 && quad.x + quad.w <= s[0] && quad.y >= 0 && quad.y + quad.h <= s[1],
                     "panel %dx%d at %d,%d outside %dx%d", quad.w, quad.h, quad.x, quad.y, s[0], s[1]);
        } else {
          FUZZ_CHECK(quad.x >= rect.x, "tag left of the picture");
        }
      }
    }
    host_chat_key(kHostChatErase, 102.0);
    host_chat_key(kHostChatSend, 102.0);
  }
  host_chat_tick(nullptr, 0, 103.0);
  return 0;
}
