/* Execution policy: how freely the runtime may use optimised code instead of
 * the faithful interpreter floor. C-compatible: generated code asks it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kExecOff = 0,    /* "off": optimised code blocked, floor published */
  kExecOn = 1,     /* "on" */
  kExecForce = 2,  /* "force": a fallback is a failure */
  kExecVerify = 3, /* "verify": optimised code allowed, floor published */
  kExecAuto = 4,   /* "auto" */
};

/* The policy, decided on the first call from the build default and the
 * QUILLFEN_EXECUTION_MODE and QUILLFEN_FORCE_FLOOR switches; later calls
 * return the same value whatever they pass. */
int quillfen_execution_mode(int build_default);
/* "off", "on", "force", "verify" or "auto" ("off" for any other value). */
const char *quillfen_execution_mode_name(int mode);
int quillfen_execution_optimized_allowed(int mode);
int quillfen_execution_publishes_floor(int mode);
int quillfen_execution_fallback_is_failure(int mode);
/* Names an optimised replacement (kept in 32 slots, counted past them). */
void quillfen_execution_register_optimization(const char *name);
uint32_t quillfen_execution_optimization_count(void);
/* Counts a fallback to the floor; the new count. */
uint32_t quillfen_execution_note_fallback(const char *name);
uint32_t quillfen_execution_fallback_count(void);

#ifdef __cplusplus
}
#endif
