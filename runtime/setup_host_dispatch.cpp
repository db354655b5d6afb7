// The setup build's console start-up: there is no game code to start.
// Generated sources of the rebuilt program replace this file.
#include "runtime/common_cpu_infra.h"
#include "runtime/program_form.h"
#include "runtime/runtime_hooks.h"

extern "C" Snes *SnesInit(const uint8_t *, size_t) {
  Die("This is a setup build with no recompiled game code.\n"
      "Start it with --launcher and use \"Generate & rebuild\" with your own ROM; the rebuilt executable in build/ "
      "is the playable one.");
}

int quillfen_program_is_rebuilt(void) { return 0; }
