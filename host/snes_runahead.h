// Run-ahead: speculative frames that hide input latency.
#pragma once

// 1 while run-ahead runs frames ahead (depth above 0, a console, no netplay).
int snes_runahead_active(void);
