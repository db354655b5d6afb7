// Audio trace: recorder of what happens on the audio path.
#pragma once

#include <cstdint>

void audio_trace_set_producer(int tag);
void audio_trace_on_cpu_port_write(int port, uint8_t value);
void audio_trace_on_cpu_port_apply(int port, uint8_t value);
void audio_trace_on_cpu_port_read(int port, uint8_t value);
