// Session statistics.
// FIXME: not built yet: the snapshot is all zero.
#include <cstring>

#include "netplay/rnet_session.h"

void rnet_session_get_stats(const RNetSession *, RNetSessionStats *out) {
  if (out) memset(out, 0, sizeof(*out));
}
