/*
 * Stubs out the trace: the recording hooks do nothing, the lookups find nothing, and the one real
 * output is fixed report text, built by ppudma_dump_text and sent to a file by ppudma_dump_json.
 */
#include "host/ppu_dma_trace.h"

#include "host/report_text.h"

void ppudma_record_dma(int, uint8_t, uint32_t, uint32_t) {}
void ppudma_frame_snapshot(void) {}
void ppudma_note_interrupt(int) {}
void ppudma_set_frame_phase(int) {}
const void *ppudma_frame_at(uint32_t) { return nullptr; }
uint32_t ppudma_frame_count(void) { return 0; }
const void *ppudma_dma_at(uint32_t) { return nullptr; }
uint32_t ppudma_dma_count(void) { return 0; }

uint32_t ppudma_dma_collect(uint32_t, void *, uint32_t, int *evicted) {
  if (evicted) *evicted = 0;
  return 0;
}

void ppudma_dump_text(ReportText *t) {
  // Each member ends in a comma and a line break, so another member has to follow it.
  report_text_add(t, "  \"ppu_frames\": {\"disabled\":true,\"snaps\":[]},\n");
  report_text_add(t, "  \"wram_probes\": {\"disabled\":true},\n");
  report_text_add(t, "  \"dma_events\": {\"disabled\":true,\"events\":[]},\n");
}

void ppudma_dump_json(FILE *f) { report_text_to_file(f, ppudma_dump_text); }
