// Infinite time: the Normal-mode stage timer is refilled. Emulation thread
// only.
#pragma once

// Before each frame: chains the timer hook.
void InfiniteTimeBeforeFrame(void);
// Session and hardware reset: takes the hook off the chain.
void InfiniteTimeReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_infinite_time(void);
