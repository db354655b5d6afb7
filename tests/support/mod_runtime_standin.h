// Stand-in for the mods library in test programs that link it in its place:
// every entry point the layers below call, answering as the least forms do,
// except the two the content variants ask, whose answers a test sets.
#pragma once

// The answer of snes_mod_runtime_feature_enabled_c for every feature.
void mod_standin_set_feature_enabled(int enabled);
// The path snes_mod_runtime_resource_path_c gives for every resource; null
// or empty: none.
void mod_standin_set_resource_path(const char *path);
