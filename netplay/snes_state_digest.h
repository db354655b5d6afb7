// Machine-state digests: CRC-32 words over the bytes each hardware unit
// writes into a snapshot stream (the audio output ring left out), one per
// part and a master word over them, so peers can tell whether their machines
// agree and which part differs. Emulation thread, between frames.
#pragma once

#include <cstdint>

struct Apu;

// cpu, wram, apu, ppu, dma, cart, master.
struct SnesStateDigestParts {
  uint32_t cpu;
  uint32_t wram;
  uint32_t apu;
  uint32_t ppu;
  uint32_t dma;
  uint32_t cart;
  uint32_t master;
};

// Every word; all zero without a machine (g_snes) or record. The apu word is
// 0 without an audio unit.
void snes_state_digest_parts(SnesStateDigestParts *out);
// 0 master, 1 cpu, 2 wram, 3 apu, 4 ppu, 5 dma, 6 cart; 0 otherwise.
uint32_t snes_state_digest(int index);
// The apu word of any audio unit (0 for null).
uint32_t snes_state_digest_apu_of(Apu *apu);
// "master", "cpu", "wram", "apu", "ppu", "dma", "cart"; "?" otherwise.
const char *snes_state_digest_part_name(int index);
// Index 1..6 of the first part whose words differ; 7 when none does or a
// record is missing. The master word is not compared.
int snes_state_digest_first_diff(const SnesStateDigestParts *a, const SnesStateDigestParts *b);
// Bytes of the audio output ring left out of the apu word.
uint32_t snes_digest_dsp_ring_bytes(void);
