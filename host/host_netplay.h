// Desktop host: the netplay glue's state (the match's configuration, whether
// one is pending or running, and who keeps the save data); owned by
// host/host_main_netplay.cpp. Main thread.
#pragma once

#include <cstdint>

#include "host/host_hooks.h"

struct HostNetplay {
  SnesNetplayConfig cfg;
  int32_t pending;  // a match is to start
  uint8_t from_lobby;
  uint8_t session;  // this run is a netplay match
  uint8_t host_owns_sram;
  uint8_t exit_requested;
  // Frames the rollback ran through the replay hook, and those it drew.
  uint32_t replay_frames;
  uint32_t replay_frames_drawn;
};

extern HostNetplay g_host_netplay;
