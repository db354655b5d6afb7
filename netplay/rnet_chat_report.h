// The text of a chat report sent to the lobby server.
#pragma once

#include <cstddef>

// Where the reported lines were seen.
struct RNetChatReportContext {
  const char *game;
  const char *game_version;
  const char *platform;
  const char *server;
  const char *lobby;
  const char *scope;  // "lobby" or "server"
};

// Writes {"op":"chat_report",...} with the first 16 message ids (empty
// ones skipped) into out; its length, or 0 when size is below 64, count is
// not positive, an argument is null, no id is non-empty or it does not
// fit. A null context means all its texts are empty; a null or empty
// reason is "other", and the note is cut to 500 bytes.
size_t rnet_chat_report_build(char *out, size_t size, const char *const *message_ids, int count, const char *reason,
                              const char *note, const RNetChatReportContext *context);
