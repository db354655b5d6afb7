/*
 * Builds the JSON text of a chat report in a std::string and copies it out only when it fits
 * whole. The caller's texts pass through one escaper that caps their escaped length, so quotes,
 * backslashes and control characters cannot break the JSON. The id list is built first, because
 * without an id there is no report.
 */
#include "netplay/rnet_chat_report.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxIds = 16;
constexpr size_t kNoteMax = 500;
constexpr size_t kValueMax = 1024;
constexpr size_t kIdMax = 96;

// Escapes up to len bytes of s as a JSON string body, whole escapes only,
// staying below limit bytes.
std::string escape(const char *s, size_t len, size_t limit) {
  std::string out;
  for (size_t i = 0; i < len && s[i]; ++i) {
    unsigned char c = (unsigned char)s[i];
    char piece[8];
    switch (c) {
      case '\t': strcpy(piece, "\\t"); break;
      case '\n': strcpy(piece, "\\n"); break;
      case '\r': strcpy(piece, "\\r"); break;
      case '"': strcpy(piece, "\\\""); break;
      case '\\': strcpy(piece, "\\\\"); break;
      default:
        if (c < 0x20) {
          snprintf(piece, sizeof(piece), "\\u%04x", c);
        } else {
          piece[0] = (char)c;
          piece[1] = '\0';
        }
    }
    // The limit counts escaped bytes, and an escape goes in whole or not at all: of 200 bytes 0x01
    // in a note, six characters each, 170 make 1,020 and the next would reach 1,026, past the
    // 1,024.
    if (out.size() + strlen(piece) >= limit) break;
    out += piece;
  }
  return out;
}

std::string value(const char *s) { return escape(s ? s : "", kValueMax, kValueMax); }

}  // namespace

size_t rnet_chat_report_build(char *out, size_t size, const char *const *message_ids, int count, const char *reason,
                              const char *note, const RNetChatReportContext *context) {
  if (!out || size < 64 || !message_ids || count <= 0) return 0;
  std::string mids;
  for (int i = 0; i < count && i < kMaxIds; ++i) {
    const char *id = message_ids[i];
    // A skipped id still uses up one of the 16 places, as i counts positions.
    if (!id || !id[0]) continue;
    if (!mids.empty()) mids += ',';
    mids += '"' + escape(id, kIdMax, kIdMax) + '"';
  }
  if (mids.empty()) return 0;
  const RNetChatReportContext none = {};
  const RNetChatReportContext &ctx = context ? *context : none;
  std::string text = "{\"op\":\"chat_report\",\"v\":1,\"reason\":\"" + value(reason && reason[0] ? reason : "other") +
                     "\",\"note\":\"" + escape(note ? note : "", kNoteMax, kValueMax) + "\",\"game\":\"" +
                     value(ctx.game) + "\",\"game_version\":\"" + value(ctx.game_version) + "\",\"platform\":\"" +
                     value(ctx.platform) + "\",\"server\":\"" + value(ctx.server) + "\",\"lobby\":\"" +
                     value(ctx.lobby) + "\",\"scope\":\"" + value(ctx.scope) + "\",\"mids\":[" + mids + "]}";
  // The terminator needs a byte too, so a text of exactly size bytes is refused, with out left
  // unwritten.
  if (text.size() >= size) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return text.size();
}
