// UDP port probes and endpoint texts ("host:port") for netplay. A probe binds
// a UDP socket to 0.0.0.0 and the port (no address reuse) and closes it at
// once; a port found free may still be taken before the host layer binds it.
// Plain functions without state, for the launcher's drawing thread.
#pragma once

#include <cstddef>

// 1 when a probe on port succeeds; 0 when it fails, no socket can be made, or
// port is outside 1..65535.
int launcher_udp_port_available(int port);
// The first free port from start upwards, trying at most count ports and
// never beyond 65535 (start outside 1..65535 means 7777, count <= 0 means
// 32); -1 when none.
int launcher_udp_find_free_port(int start, int count);
// Writes "0.0.0.0:%d" with the first free port of 7778..7809 into out; 0 on
// success, -1 when no port is free, out is null or smaller than 16 bytes, or
// the text did not fit.
int launcher_udp_prepare_guest_bind(char *out, size_t size);
// The number after the last ':' when it is 1..65535, else 7777 (also for a
// null or empty text, no ':' or nothing after it).
int launcher_endpoint_port(const char *endpoint);
// Rewrites endpoint as its host part (the text before the last ':', or the
// whole text without one; "0.0.0.0" when empty; at most 63 characters), ':'
// and port. 0 on success; -1 when size < 4, endpoint is null, port is outside
// 1..65535, or the result did not fit (it is then cut to size).
int launcher_endpoint_set_port(char *endpoint, size_t size, int port);
