// The setup build's routine tables: no compiled routine, only the end rows.
// Generated sources of the rebuilt program replace this file.
#include "runtime/common_cpu_infra.h"

extern "C" {
const DispatchEntry g_dispatch_table[1] = {{DISPATCH_END_PC, {nullptr, nullptr, nullptr, nullptr}, 0}};
const uint32_t g_dispatch_table_count = 0;
const RamRoutineGuard g_ram_routine_guards[1] = {{DISPATCH_END_PC, 0, 0}};
const uint32_t g_ram_routine_guard_count = 1;
}
