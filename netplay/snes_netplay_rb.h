// Rollback glue between the netplay session and the runtime.
#pragma once

#include <cstdint>

// Runs exactly one frame with the packed input word in place of RtlRunFrame.
typedef void SnesNetplayReplayFrameHook(uint32_t input, uint32_t tick, int *slot_count);
// Checks or adopts the host's mod-set text; 0 when it agrees (message filled otherwise).
typedef int SnesNetplayModsetFunc(const char *host_text, char *message, int32_t size);

// Installs the frame runner re-simulation uses; null removes it.
void snes_netplay_rb_set_replay_frame(SnesNetplayReplayFrameHook *hook);
// Hands the local mod-set text (the caller keeps it alive) and the check and
// adopt entries to the driver.
void snes_netplay_rb_set_modset(const char *text, SnesNetplayModsetFunc *check, SnesNetplayModsetFunc *adopt);
