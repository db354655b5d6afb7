// PPU/DMA trace: hooks kept for the report; this build records nothing. The
// hooks the layers below call (ppudma_record_dma, ppudma_frame_snapshot,
// ppudma_note_interrupt) are declared with their calls in runtime/runtime_hooks.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/runtime_hooks.h"

struct ReportText;

void ppudma_set_frame_phase(int phase);
const void *ppudma_frame_at(uint32_t index);
uint32_t ppudma_frame_count(void);
const void *ppudma_dma_at(uint32_t index);
uint32_t ppudma_dma_count(void);
// Stores 0 in *evicted and returns 0: no history is kept.
uint32_t ppudma_dma_collect(uint32_t frame, void *dst, uint32_t capacity, int *evicted);
// Writes the three report members that say the trace is disabled.
void ppudma_dump_json(FILE *f);
// The same as text; safe in a signal handler.
void ppudma_dump_text(ReportText *t);
