// MSU-1 track and data files. Input: a flags byte (bits 0-1 the host rate:
// 44,100, 48,000, 32,000 or 8,000 Hz; bit 2 repeat; bit 3 volume 0; bits 4-7
// the number of blocks mixed), a seek byte, then the data file and the track
// file split on the marker "--track--".
//   - $2001 after the seek gives the data file's bytes from there, then 0;
//   - the track is found (status bit 3 clear) and plays;
//   - at 44,100 Hz without repeat at full volume, the mixed frames are the
//     track's frames (after the header when there is one) and then silence.
// Reads outside the mixer's buffers are the sanitizers'.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/env_switch.h"
#include "runtime/audio_render.h"
#include "snes/msu1.h"

namespace {

std::string s_base;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  s_base = fuzz::EnterTempDir("fuzz_msu1") + "/pack";
  setenv("QUILLFEN_MSU1", s_base.c_str(), 1);
  env_switch_reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0], seek = data[1];
  fuzz::Bytes msu, track;
  bool split = false;
  fuzz::SplitOn(data + 2, size - 2, "--track--", &msu, &track, &split);
  FUZZ_CHECK(fuzz::WriteFile(s_base + ".msu", msu), "cannot write the data file");
  FUZZ_CHECK(fuzz::WriteFile(s_base + "-1.pcm", track), "cannot write the track");

  msu1_init();
  FUZZ_CHECK(msu1_enabled(), "the unit is off");
  for (int i = 0; i < 4; i++) msu1_write((uint16_t)(0x2000 + i), i == 0 ? seek : 0);
  for (size_t i = 0; i < 8; i++) {
    uint8_t want = seek + i < msu.size() ? msu[seek + i] : 0;
    uint8_t got = msu1_read(0x2001);
    FUZZ_CHECK(got == want, "data byte %zu after the seek to %u: %02x, not %02x", i, seek, got, want);
  }

  const bool repeat = flags & 4, silent = flags & 8;
  msu1_write(0x2004, 1);
  msu1_write(0x2005, 0);
  msu1_write(0x2006, silent ? 0 : 255);
  msu1_write(0x2007, repeat ? 3 : 1);
  const bool header = track.size() >= 8 && track[0] == 'M' && track[1] == 'S' && track[2] == 'U' && track[3] == '1';
  const size_t first = header ? 8 : 0, frames = (track.size() - first) / 4;
  const uint8_t status = msu1_read(0x2000);
  FUZZ_CHECK(!(status & 0x08), "track file not found (status %02x)", status);
  FUZZ_CHECK(((status >> 4) & 1) == 1, "the track does not play (status %02x)", status);

  const double kRates[] = {44100, 48000, 32000, 8000};
  const double rate = kRates[flags & 3];
  RtlSetAudioOutputRate(rate);
  const int blocks = 1 + (flags >> 4);
  std::vector<int16_t> mixed;
  for (int b = 0; b < blocks; b++) {
    std::vector<int16_t> block(2 * 97, 0);
    msu1_mix(block.data(), 97);
    mixed.insert(mixed.end(), block.begin(), block.end());
  }
  if (rate == 44100 && !repeat && !silent) {
    for (size_t i = 0; i < mixed.size(); i++) {
      size_t f = i / 2, at = first + 4 * f + 2 * (i % 2);
      int16_t want = f < frames ? (int16_t)(track[at] | track[at + 1] << 8) : 0;
      FUZZ_CHECK(mixed[i] == want, "sample %zu of a %zu-frame track: %d, not %d", i, frames, mixed[i], want);
    }
  }
  if (silent) {
    for (int16_t s : mixed) FUZZ_CHECK(s == 0, "volume 0 changed the block");
  }
  return 0;
}
