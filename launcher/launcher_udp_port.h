// UDP ports for netplay: a free local endpoint for a guest near port 7778.
#pragma once

#include <cstddef>

// Writes "address:port" of a free guest endpoint into out; 1 on success.
int launcher_udp_prepare_guest_bind(char *out, size_t size);
