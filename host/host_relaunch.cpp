#include "host/host_relaunch.h"

// FIXME: the relaunch is not built yet: it never starts.
int quillfen_host_relaunch(int, const char *const *) { return 0; }
