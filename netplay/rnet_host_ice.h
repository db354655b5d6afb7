// Host ICE hub: while players wait in a room, the host keeps one answering
// ICE agent per seated guest and each guest one offering agent towards the
// host. Signals travel through the lobby as types 131..136 with the
// agent's generation as the flag; signals that come before their agent
// exists are held for up to 30 s. Completed agents measure their round trip
// with "RNETHP1" probes, a guest reports its path ("path_report"), and a
// guest agent that stalls is rebuilt with the next generation. At launch
// the lobby takes the completed agents for the session. Runs on the thread
// that pumps the lobby client.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_sig_hold.h"

enum { RNET_HOST_ICE_PEERS = 8, RNET_HOST_ICE_ID_TEXT = 64 };
enum { RNET_HOST_ICE_OFF = 0, RNET_HOST_ICE_HOST = 1, RNET_HOST_ICE_GUEST = 2 };
enum { RNET_HOST_ICE_SIG_DESC = 131, RNET_HOST_ICE_SIG_CAND = 133, RNET_HOST_ICE_SIG_DONE = 135 };

// Sends one signal to a player through the lobby.
typedef void (*RNetHostIceSendSignalFn)(const char *to_player, int type, int flag, const char *text, void *user);
// Sends one JSON message to the lobby; 0 on success.
typedef int (*RNetHostIceSendJsonFn)(const char *json, void *user);

struct RNetHostIce;

struct RNetHostIcePeer {
  int32_t in_use;
  RNetHostIce *hub;
  char player_id[RNET_HOST_ICE_ID_TEXT];
  int32_t seat;
  int32_t own_seat;  // the hub's own seat when the record was made
  RNetIceAgent *agent;
  uint32_t generation;  // 0 none yet, else 1..255
  uint64_t built_ms;
  char path[8];
  uint64_t rereport_ms;
  uint64_t retry_ms;  // 0: no retry planned
  int32_t rtt_ms;     // -1 until measured
  uint64_t next_probe_ms;
};

struct RNetNetsim;

struct RNetHostIce {
  int32_t role;
  RNetHostIcePeer peers[RNET_HOST_ICE_PEERS];
  RNetSigHold hold;
  RNetHostIceSendSignalFn send_signal;
  RNetHostIceSendJsonFn send_json;
  void *user;
  char stun_host[128];
  int32_t stun_given;
  uint16_t stun_port;
  char bind_address[64];
  char host_id[RNET_HOST_ICE_ID_TEXT];
  uint32_t refused;
  uint32_t path_reports;
  char last_path[8];
  // The round-trip probes pass the link simulator when one is set
  // (RNET_SIM_*), as the match's datagrams do; made on the first probe.
  RNetNetsim *probe_sim;
  int32_t probe_sim_tried;
};

struct RNetHostIcePlayer {
  const char *player_id;
  int32_t seat;
};

// Given to every update by the lobby client. On the host the list holds the
// other seated players; on a guest the host alone.
struct RNetHostIceConfig {
  int32_t enabled;
  int32_t is_host;
  int32_t own_seat;
  const RNetHostIcePlayer *players;
  int32_t player_count;
  const char *stun_host;  // may be absent
  uint16_t stun_port;
  const char *bind_address;  // may be absent
  RNetHostIceSendSignalFn send_signal;
  RNetHostIceSendJsonFn send_json;
  void *user;
};

struct RNetHostIceStatusRow {
  char player_id[RNET_HOST_ICE_ID_TEXT];
  int32_t seat;
  int32_t ice_state;  // 0 without an agent
  char path_kind[8];  // only when completed
  uint32_t generation;
};

struct RNetHostIceStatus {
  int32_t role;
  int32_t peers_listed;
  int32_t peers_completed;
  RNetHostIceStatusRow rows[RNET_HOST_ICE_PEERS];
  uint32_t held_overflow;
  uint32_t refused;
  uint32_t path_reports;
  char last_path[8];
};

// 1: the hub is present in this build, unless RNET_HOST_ICE_OFF begins with
// "1" (a room its host carries then relays over plain UDP).
int rnet_host_ice_available(void);
// A zeroed hub (role off), or null.
RNetHostIce *rnet_host_ice_create(void);
// Destroys every agent and held signal, frees the hub and clears *hub.
void rnet_host_ice_destroy(RNetHostIce **hub);
// Upkeep on every lobby pump: peers follow the list, agents are polled,
// probed, reported and rebuilt, held signals expire. Settings:
// RNET_HOST_ICE_BIND (bind address when the config gives none) and
// RNET_HOST_ICE_NO_STUN=1 (agents get no STUN server).
void rnet_host_ice_update(RNetHostIce *hub, const RNetHostIceConfig *config);
// 1 for the types the lobby routes here (131..136).
int rnet_host_ice_sig_is_ours(int type);
// Applies or holds a signal from the lobby; 0, or -1 when refused (counted)
// or when the hold has no room.
int rnet_host_ice_push_signal(RNetHostIce *hub, const char *sender, int32_t seat, int type, int flag,
                              const char *text);
// The player's completed agent, which now belongs to the caller: silent,
// frozen, and no longer in the hub. Null otherwise.
RNetIceAgent *rnet_host_ice_take_completed(RNetHostIce *hub, const char *player_id);
// Destroys an agent that was taken from the hub; null is ignored.
void rnet_host_ice_destroy_agent(RNetIceAgent *agent);
// The round trip to the peer in that seat; -1 when not measured.
int32_t rnet_host_ice_peer_rtt_ms(const RNetHostIce *hub, int32_t seat);
// Cleared, then filled; a missing hub leaves it cleared.
void rnet_host_ice_status(const RNetHostIce *hub, RNetHostIceStatus *out);
int rnet_host_ice_held_count(const RNetHostIce *hub, const char *player_id);
int rnet_host_ice_peer_completed(const RNetHostIce *hub, const char *player_id);

// Reads a round-trip probe datagram ("RNETHP1", the kind letter P or Q, a
// decimal number and, after a blank, the decimal waiting time, 0 when
// absent); 0, or -1 when it is none.
int rnet_host_ice_parse_probe(const char *text, size_t len, char *kind, uint64_t *number, uint64_t *wait);
