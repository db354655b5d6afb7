#include "host/audio_trace.h"

// Recording comes with the audio path; until then the hooks keep only the tag.
static int s_producer;

void audio_trace_set_producer(int tag) { s_producer = tag; }
void audio_trace_on_cpu_port_write(int, uint8_t) {}
void audio_trace_on_cpu_port_apply(int, uint8_t) {}
void audio_trace_on_cpu_port_read(int, uint8_t) {}
