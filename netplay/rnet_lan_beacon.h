// LAN discovery beacon: a publisher broadcasts one hosted room every second
// on UDP 48777, a listener keeps the last 32 rooms it heard and counts one
// as present while it was heard in the last 5000 ms, or until the publisher
// says the room is closed (one "CLOSE" datagram when it is closed after
// announcing the room). Only private IPv4
// endpoints are announced to the network or accepted from it; a room whose
// endpoint is not private (loopback, public) is announced to this machine
// only (the loopback broadcast address 127.255.255.255), and a listener
// takes any IPv4 endpoint from a loopback sender. Main thread only;
// non-blocking. Results: 0 or a count on success, -1 on failure unless
// stated.
#pragma once

#include <cstddef>
#include <cstdint>

enum { RNET_LAN_BEACON_PORT = 48777, RNET_LAN_BEACON_ROOMS = 32, RNET_LAN_BEACON_FRESH_MS = 5000 };

struct RNetLanBeaconRoom {
  char room_id[40];
  char endpoint[64];  // a.b.c.d:port of the host's Direct IP socket
  char game_id[64];
  char game_version[32];
  char room_name[64];
  int32_t has_password;
  int32_t players;
  int32_t max_players;
  int32_t started;
};

struct RNetLanBeacon;

// Port 0 means 48777. On failure *out stays null.
int rnet_lan_beacon_publish_open(RNetLanBeacon **out, uint16_t port);
int rnet_lan_beacon_listen_open(RNetLanBeacon **out, uint16_t port);
// Frees the beacon and nulls the caller's pointer; a publisher that
// announced its room first tells the listeners it is closed.
void rnet_lan_beacon_close(RNetLanBeacon **beacon);

// Publisher: announces the room from the next tick on; a missing room, an
// empty id or an endpoint that is not a private address stops announcing
// and fails.
int rnet_lan_beacon_publish_set_room(RNetLanBeacon *beacon, const RNetLanBeaconRoom *room);
int rnet_lan_beacon_publish_set(RNetLanBeacon *beacon, const char *room_id, const char *endpoint,
                                const char *game_id);
// Publisher: announces the room to this machine only (any IPv4 endpoint);
// fails and stops announcing as above for a missing room, an empty id or an
// endpoint that is not a.b.c.d:port.
int rnet_lan_beacon_publish_set_local(RNetLanBeacon *beacon, const RNetLanBeaconRoom *room);
// Sends the announcement when one is due (every 1000 ms).
int rnet_lan_beacon_publish_tick(RNetLanBeacon *beacon);
// The announcement text; its length, -1 when it cannot be written.
int rnet_lan_beacon_format_announce(const RNetLanBeaconRoom *room, char *buf, size_t size);

// Listener: takes every waiting datagram; the number accepted.
int rnet_lan_beacon_listen_pump(RNetLanBeacon *beacon);
// One datagram, as if from another machine or (from_loopback) from this
// one: 1 when accepted (an announcement, or a closing that removed its
// room: same id and endpoint), else 0.
int rnet_lan_beacon_listen_inject(RNetLanBeacon *beacon, const void *data, size_t len, int from_loopback);
int rnet_lan_beacon_count(const RNetLanBeacon *beacon);
// The index-th fresh room: 1, or 0 when there is none.
int rnet_lan_beacon_get(const RNetLanBeacon *beacon, int index, RNetLanBeaconRoom *out);
// 1 with the endpoint of the fresh room of that id, else 0.
int rnet_lan_beacon_lookup(const RNetLanBeacon *beacon, const char *room_id, char *out, size_t out_size);

// 1 for "a.b.c.d:port" with a private address and a port 1..65535.
int rnet_lan_endpoint_looks_ok(const char *endpoint);
// 1 for "a.b.c.d:port" with any address and a port 1..65535.
int rnet_lan_endpoint_well_formed(const char *endpoint);

// Test seam: announcements go to this dotted address instead of the
// limited broadcast address or the loopback one (null restores them).
void rnet_lan_beacon_test_set_destination(const char *ipv4);
// Test seam: port 0 of the open calls means this port instead of 48777
// (0 restores it), for tests on a machine where another program holds 48777.
void rnet_lan_beacon_test_set_port(uint16_t port);
