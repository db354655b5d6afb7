// FIXME: the port probes are not built yet; no endpoint is found.
#include "launcher/launcher_udp_port.h"

int launcher_udp_prepare_guest_bind(char *out, size_t size) {
  if (out && size) out[0] = 0;
  return 0;
}
