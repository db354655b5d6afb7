// The in-game chat's state, shared by its model (host_chat.cpp) and its
// drawing (host_chat_render.cpp). Main thread only.
#pragma once

#include <cstdint>

#include "host/host_chat.h"

enum {
  kChatLinesMax = 64,
  kChatSeats = 8,
};

inline constexpr double kChatPopupSeconds = 5.0;   // fully shown
inline constexpr double kChatFadeSeconds = 0.35;   // then fading out

// One seat's name, tag anchor and the tag image made for it.
struct HostChatTag {
  char name[64];  // empty: no name, no tag
  int32_t visible;
  int32_t x, y;  // bottom centre of the tag, emulated pixels
  // The image, made by the drawing for image_name at image_px.
  char image_name[64];
  int32_t image_px;
  uint32_t *image;
  int32_t image_w, image_h;
  int32_t anchor_x, anchor_y;  // image_w / 2, image_h
  int32_t generation;
};

struct HostChatState {
  bool active;
  HostChatSource source;
  int32_t source_count;
  uint32_t source_tail;
  uint32_t seen_seq;
  HostChatLine lines[kChatLinesMax];
  int32_t line_count;
  bool typing;
  char input[256];
  int32_t input_len;
  double open_time;
  char notice[256];
  double notice_time;  // -1: no notice
  HostChatTag tags[kChatSeats];
};

extern HostChatState g_chat;

// Forgets the panel's content key, so that the next panel is drawn anew (a
// new match's lines count their seq from 1 again).
void ChatForgetPanel(void);
// Copies text (null as empty) into out, cut to size - 1 bytes, NUL-terminated.
void ChatCopyText(char *out, size_t size, const char *text);
