// FIXME: the moderation list is not built yet; nothing is loaded and
// nobody is ignored.
#include "launcher/recomp_moderation.h"

#include "host/host_hooks.h"

void recomp_moderation_load(const char *) {}

int recomp_moderation_is_ignored(const char *) { return 0; }
