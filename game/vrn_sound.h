// Sound effects played from clips captured once from a private audio unit:
// the unit gets a sound driver and its data uploaded from a cartridge image,
// is asked to play one effect, and its output becomes a 32,000 Hz stereo
// clip of the mod mixer. This file: the earlier game's effects and the
// private-unit steps that the stage sounds (game/tqe_sound.h) share.
// Emulation thread only.
#pragma once

#include <cstdint>

struct Apu;

// Renders effect id (taken modulo 128) once: later calls, and calls after a
// capture that gave no clip, do nothing. Needs the earlier game's image.
void VrnSoundPrepare(unsigned id);
// Plays the effect's clip when it has one, cutting the voice it started last
// time; nothing on a repeated frame (run-ahead's or a rollback's re-run,
// RtlRepeatedFrame). Never renders.
void VrnSoundPlay(unsigned id);
// The effect's clip id, or 0.
int VrnSoundClip(unsigned id);
// The voice the effect started last (0: none).
uint32_t VrnSoundVoice(unsigned id);
// Unregisters every clip; effects are rendered again when next prepared.
void VrnSoundReset(void);

// ---- Private audio units ----------------------------------------------------

// One upload's context. byte reads the source image at an offset (bounded).
struct SoundUpload {
  Apu *apu;
  uint8_t (*byte)(uint32_t offset);
  uint32_t source;
  uint8_t counter;
  uint8_t toggle;
  int64_t budget;
};

// A new private unit, reset and run 20,000 cycles; null when out of memory.
Apu *SoundUnitStart(void);
// The handshake: asks the unit's driver for its receiving program and waits
// for it; the counter starts at 0xCC.
bool SoundUploadBegin(SoundUpload *u);
// Sends the blocks at u->source up to their zero length (which is consumed),
// at most max_blocks of them (0: no limit).
bool SoundUploadBlocks(SoundUpload *u, uint32_t max_blocks);
// Sends count bytes from image offset from to audio RAM at dest as one block.
bool SoundUploadData(SoundUpload *u, uint32_t from, uint32_t count, uint16_t dest);
// Ends the upload with the two bytes at u->source as the entry address.
bool SoundUploadEnd(SoundUpload *u);
// A whole transfer-block list at image offset source: begin, blocks, end.
bool SoundUploadList(SoundUpload *u, uint32_t source, uint32_t max_blocks);
// Writes value to port 0 until output port 0 reads answer.
bool SoundCommand(SoundUpload *u, uint8_t value, uint8_t answer);
// Runs 102,400 cycles and throws away the output so far.
void SoundDrain(Apu *apu);
// Records the effect the driver was just asked for and registers it: the
// clip id, or 0 when it stayed silent or was refused.
int SoundCaptureClip(Apu *apu);

// Test seams: the clip registration (null: the mixer's), and the number of
// captures attempted since the process started.
typedef int SoundRegisterClip(const int16_t *samples, uint32_t frames, uint32_t rate, int channels);
void SoundSetRegisterForTests(SoundRegisterClip *fn);
unsigned SoundCapturesForTests(void);
