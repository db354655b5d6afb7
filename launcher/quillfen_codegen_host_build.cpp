// The generate and rebuild jobs.
// FIXME: the code generator and CMake runs are not built yet: both jobs fail
// with a text and start nothing.
#include <cstdio>

#include "launcher/quillfen_codegen_host_internal.h"

int host_prepare_generate(const char *, char *, size_t, char *error, size_t error_size, RecompLauncherCProgressFn,
                          void *) {
  codegen_copy(error, error_size, "Local codegen tools are not available.");
  return 0;
}

int host_rebuild_game(const char *, char *, size_t, char *error, size_t error_size, RecompLauncherCProgressFn,
                      void *) {
  codegen_copy(error, error_size, "Project tree is not available.");
  return 0;
}
