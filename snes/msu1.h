// MSU-1: data file and CD-quality tracks of fan-made soundtrack packs ($2000-$2007).
//
// Process-wide. Files are named from a base: the data file "<base>.msu" and
// the tracks "<base>-<n>.pcm": 44,100 Hz interleaved stereo 16-bit
// little-endian samples, optionally after an 8-byte header ("MSU1" and the
// 32-bit little-endian loop point in frames).
//
// The ports run on the emulation thread and msu1_mix on the audio thread;
// the state they share is guarded by the audio lock (RtlApuLock). Files are
// opened and named outside the lock and swapped in under it, and a thread of
// the unit's own reads the playing track ahead into a ring that msu1_mix only
// copies from: the audio thread never waits on a file. When the reading falls
// behind (a slow disk), msu1_mix adds nothing and the track waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
  kMsu1BaseMax = 1024,       // base name buffer, terminator included
  kMsu1TrackNameMax = 1056,  // track name buffer a resolver fills
};

// Names the file of a track: writes a terminated name of at most size - 1
// characters into out and returns non-zero, or 0 when it has none.
typedef int Msu1TrackResolver(void *context, const char *base, unsigned track, char *out, size_t size);
// Reads up to count stereo frames (4 bytes each, as the file holds them) of
// an open track file into frames; the number read, fewer only at the end of
// the file or on an error.
typedef size_t Msu1TrackRead(FILE *file, int16_t *frames, size_t count);

// Clears the state (volume 255) and reads QUILLFEN_MSU1: unset or empty
// leaves the unit off; "1", "on", "auto" or "true" (any case) switch it on
// awaiting the ROM path; anything else is the base, where a folder holding
// "<prefix>-<n>.pcm" tracks becomes "<folder>/<prefix>" of its largest set.
// Once msu1_set_pack was called, its path (or none: off) is used instead.
// Called when the game registers.
void msu1_init(void);
// The MSU-1 pack of the committed mod plan: a base or a pack folder as
// above, or null or empty for none. From then on msu1_init takes it in place
// of QUILLFEN_MSU1, so the process environment is never changed. Main thread.
void msu1_set_pack(const char *path);
// While on, awaiting the ROM path and without a base: the base becomes the
// path without the extension of its last component.
void msu1_set_rom_path(const char *rom_path);
// 1 when switched on and given a base name.
int msu1_enabled(void);
// Installs the function that names track files (null: "<base>-<n>.pcm").
void msu1_set_track_resolver(Msu1TrackResolver *resolver, void *context);
// Test seam: the function that reads track frames (null: fread).
void msu1_set_track_read(Msu1TrackRead *read);
// Port access, register = address & 7; nothing (reads 0) unless enabled.
// $2000 status: bit 5 repeat, 4 playing, 3 track missing, 0 set; $2001 the
// next data byte; $2002-$2007 "S-MSU1". Writes: $2000-$2003 data seek (the
// $2003 write seeks), $2004/$2005 track low/high (the $2005 write opens it),
// $2006 volume, $2007 bit 0 play, bit 1 repeat.
uint8_t msu1_read(uint16_t adr);
void msu1_write(uint16_t adr, uint8_t val);
// Adds the playing track, resampled to the host rate, into a block of
// interleaved stereo 16-bit frames; the caller holds the audio lock. Leaves
// the block as it is while the read-ahead holds too few frames.
void msu1_mix(int16_t *frames, int count);
