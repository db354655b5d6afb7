// The moderation list: ignored and blocked players, kept in moderation.ini.
#pragma once

// Loads moderation.ini from the folder (ending in '/').
void recomp_moderation_load(const char *base_dir);
