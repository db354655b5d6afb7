// Interpreter-coverage capture: which routines ran on the interpreter, and
// the coverage journal and manifest.
#pragma once

#include <cstdint>

// The capture switch from the command line and configuration: whether the
// coverage package is exposed, the configuration value (-1 unset) and the
// launch override (-1 none).
void tier2_capture_configure(int exposed, int config_value, int launch_override);
// Default of the capture switch, from the registered game (non-zero: on).
void tier2_capture_set_default_enabled(int enabled);
// Once per frame: flushes the journal each wall-clock second, checkpoints every 5 s.
void Tier2CoverageTick(void);
// The mod runtime's coverage feature selected (non-zero) or not; the switch
// is resolved again at once, every other source taking precedence.
void tier2_capture_set_selection(int selected);
// Non-zero when capture is on, as resolved from all its sources.
int tier2_capture_enabled(void);
// Non-zero when the coverage mod is shown to the player.
int tier2_capture_exposed(void);
// What decided the switch last ("default", "mod", "config", "environment",
// "journal environment" or "launch"); never null.
const char *tier2_capture_setting_source(void);
