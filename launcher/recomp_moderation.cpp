// FIXME: the moderation list is not built yet; nothing is loaded.
#include "launcher/recomp_moderation.h"

void recomp_moderation_load(const char *) {}
