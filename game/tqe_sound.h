// This game's stage sounds as clips, captured once from a private audio unit
// (game/vrn_sound.h): four slots for the life of the process. Emulation
// thread only.
#pragma once

#include <cstdint>

// The slot 0..3 of (set, sound), claimed and rendered when new; -1 when all
// four slots hold other sounds. Only set 24's sounds 0x200..0x2FF with a
// driver command are rendered.
int TqeStageSoundPrepare(uint32_t set, uint16_t sound);
// Plays the clip of a prepared (set, sound), cutting its previous voice;
// nothing for an unprepared sound or on a repeated frame (run-ahead's or a
// rollback's re-run, RtlRepeatedFrame). Never renders.
void TqeStageSoundPlay(uint32_t set, uint16_t sound);
// The clip id of a prepared (set, sound), or 0.
int TqeStageSoundClip(uint32_t set, uint16_t sound);
// Test seam: forgets every slot (their clips stay registered).
void TqeStageSoundForgetForTests(void);
