#include "snes/msu1.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "snes/snes_hooks.h"

namespace {

struct Msu1 {
  uint8_t enabled;
  uint8_t awaiting_rom_path;
  uint8_t base_set;
  char base[kMsu1BaseMax];
  FILE *track_file;
  uint32_t loop_frame;    // stereo frames from the first sample
  uint64_t header_size;   // 8 with a header, else 0
  uint8_t playing, repeat, track_missing;
  uint8_t volume;
  uint16_t track;
  FILE *data_file;
  uint8_t data_open_tried;
  uint8_t data_seek[4];
};

enum {
  kMixCarryMax = 8,
  kPackPrefixMax = 16,
};

// Track frames read ahead of the mixer: about 1.5 s at 44.1 kHz.
constexpr uint32_t kAheadFrames = 1u << 16;
constexpr uint32_t kAheadChunk = 4096;        // frames per read
constexpr uint32_t kPlayStartFrames = 8192;   // read on the spot when playback starts

// A block needing more track frames than the read-ahead holds is not mixed.
constexpr double kMixFramesMax = kAheadFrames - 2;

constexpr double kTrackRate = 44100.0;
constexpr char kIdent[] = "S-MSU1";

EnvSwitch s_msu1_switch{"QUILLFEN_MSU1"};

// The pack the mod plan chose (empty: none), once a commit handed one.
// Main thread only, like msu1_init.
uint8_t s_pack_chosen;
char s_pack[kMsu1BaseMax];

// Shared with the audio thread: every field the mixer reads is written under
// the audio lock. The rest (base, track number, data file) belongs to the
// emulation thread.
Msu1 s_msu;
Msu1TrackResolver *s_resolver;
void *s_resolver_context;

// The track's read-ahead: a ring of stereo frames that the reader thread (or
// the emulation thread when playback starts) fills from the track file and
// the mixer only copies from, so a slow disk costs silence, never the sound
// device. One writer holds `io` (which also keeps the track file from being
// replaced mid-read); the one reader is the mixer, under the audio lock.
// The reader thread never takes the audio lock.
struct Msu1ReadAhead {
  std::mutex io;
  std::atomic<uint32_t> head{0}, tail{0};  // frames written, frames taken (both wrap)
  std::atomic<uint8_t> at_end{0};          // reading stopped at the track's end (or an error)
  std::atomic<uint8_t> dead_end{0};        // the loop point gave nothing to read
  std::atomic<uint8_t> repeat{0};          // the repeat bit, for the reader
  std::atomic<uint32_t> kick{0};           // bumped to wake the reader thread
  int16_t frames[2 * kAheadFrames];
};
Msu1ReadAhead s_ahead;
std::once_flag s_reader_started;

size_t ReadPlain(FILE *file, int16_t *frames, size_t count) { return fread(frames, 4, count, file); }
std::atomic<Msu1TrackRead *> s_track_read{ReadPlain};

// Mixer state, under the audio lock.
int16_t *s_mix_buf;  // stereo frames
size_t s_mix_capacity;
int16_t s_mix_carry[2 * kMixCarryMax];
size_t s_mix_carry_count;
double s_mix_phase;

void MixReset() {
  s_mix_carry_count = 0;
  s_mix_phase = 0;
}

bool SetOnWord(const char *v) {
  static const char *const kWords[] = {"1", "on", "auto", "true"};
  for (const char *w : kWords)
    if (strcasecmp(v, w) == 0) return true;
  return false;
}

bool EndsWithNoCase(const char *s, size_t n, const char *suffix) {
  size_t k = strlen(suffix);
  return n >= k && strcasecmp(s + n - k, suffix) == 0;
}

// Length of the prefix of a "<prefix>-<digits>.pcm" name, or 0.
size_t TrackPrefixLength(const char *name) {
  size_t n = strlen(name);
  if (n <= 6 || !EndsWithNoCase(name, n, ".pcm")) return 0;
  size_t end = n - 4;  // the dot
  size_t d = end;
  while (d > 0 && isdigit((unsigned char)name[d - 1])) d--;
  if (d == end || d == 0 || name[d - 1] != '-') return 0;
  size_t prefix = d - 1;
  return prefix >= 1 && prefix < kMsu1BaseMax ? prefix : 0;
}

// When base names a folder of tracks, base becomes "<folder>/<prefix>" of
// the prefix with the most tracks (the first seen among equals).
void ApplyPackFolder(char *base) {
  size_t n = strlen(base);
  while (n > 1 && (base[n - 1] == '/' || base[n - 1] == '\\')) base[--n] = 0;
  struct stat st;
  if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  DIR *dir = opendir(base);
  if (!dir) return;
  struct Prefix {
    char name[kMsu1BaseMax];
    int tracks;
  };
  Prefix prefixes[kPackPrefixMax];
  int count = 0;
  while (struct dirent *e = readdir(dir)) {
    size_t len = TrackPrefixLength(e->d_name);
    if (!len) continue;
    int i = 0;
    while (i < count && !(strlen(prefixes[i].name) == len && memcmp(prefixes[i].name, e->d_name, len) == 0)) i++;
    if (i == count) {
      if (count == kPackPrefixMax) continue;
      memcpy(prefixes[i].name, e->d_name, len);
      prefixes[i].name[len] = 0;
      prefixes[i].tracks = 0;
      count++;
    }
    prefixes[i].tracks++;
  }
  closedir(dir);
  int best = -1;
  for (int i = 0; i < count; i++)
    if (best < 0 || prefixes[i].tracks > prefixes[best].tracks) best = i;
  if (best < 0) return;
  char joined[kMsu1BaseMax];
  if ((size_t)snprintf(joined, sizeof(joined), "%s/%s", base, prefixes[best].name) >= sizeof(joined)) return;
  memcpy(base, joined, sizeof(joined));
  printf("[MSU-1] pack base auto-detected: %s (%d tracks)\n", base, prefixes[best].tracks);
}

// With io and the audio lock held: an empty read-ahead for a new track.
void AheadReset() {
  s_ahead.head.store(0, std::memory_order_relaxed);
  s_ahead.tail.store(0, std::memory_order_relaxed);
  s_ahead.at_end.store(0, std::memory_order_relaxed);
  s_ahead.dead_end.store(0, std::memory_order_relaxed);
  s_ahead.repeat.store(s_msu.repeat, std::memory_order_relaxed);
}

// Installs a fresh state under the locks and closes the files it replaced.
void Install(const Msu1 &fresh) {
  std::unique_lock<std::mutex> io(s_ahead.io);
  RtlApuLock();
  FILE *old_track = s_msu.track_file, *old_data = s_msu.data_file;
  s_msu = fresh;
  MixReset();
  AheadReset();
  RtlApuUnlock();
  io.unlock();
  if (old_track) fclose(old_track);
  if (old_data) fclose(old_data);
}

// With io held: reads the track into the read-ahead until it is full or
// limit frames were read. At the track's end it goes on from the loop point
// while the repeat bit is set; otherwise reading stops there, and the mixer
// ends playback once it has taken the rest.
void TopUp(uint32_t limit) {
  FILE *f = s_msu.track_file;
  if (!f) return;
  Msu1TrackRead *read = s_track_read.load(std::memory_order_relaxed);
  bool looped = false;
  for (uint32_t done = 0; done < limit;) {
    const uint32_t head = s_ahead.head.load(std::memory_order_relaxed);
    const uint32_t room = kAheadFrames - (head - s_ahead.tail.load(std::memory_order_acquire));
    if (room == 0) return;
    if (s_ahead.at_end.load(std::memory_order_relaxed)) {
      if (!s_ahead.repeat.load(std::memory_order_relaxed) || s_ahead.dead_end.load(std::memory_order_relaxed)) return;
      if (fseeko(f, (off_t)(s_msu.header_size + 4 * (uint64_t)s_msu.loop_frame), SEEK_SET) != 0) {
        s_ahead.dead_end.store(1, std::memory_order_release);
        return;
      }
      clearerr(f);
      s_ahead.at_end.store(0, std::memory_order_release);
      looped = true;
    }
    const uint32_t at = head % kAheadFrames;
    const uint32_t want = std::min({room, kAheadFrames - at, kAheadChunk, limit - done});
    int16_t *dst = s_ahead.frames + 2 * at;
    const size_t got = read(f, dst, want);
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t i = 0; i < 2 * got; i++) dst[i] = (int16_t)__builtin_bswap16((uint16_t)dst[i]);
    }
    s_ahead.head.store(head + (uint32_t)got, std::memory_order_release);
    done += (uint32_t)got;
    if (got < want) {
      if (got == 0 && looped) s_ahead.dead_end.store(1, std::memory_order_release);
      s_ahead.at_end.store(1, std::memory_order_release);
    }
    looped = false;
  }
}

void KickReader() {
  s_ahead.kick.fetch_add(1, std::memory_order_release);
  s_ahead.kick.notify_one();
}

// Tops the read-ahead up whenever the mixer took frames or a port changed
// what is to be read.
void ReaderMain() {
  for (;;) {
    const uint32_t seen = s_ahead.kick.load(std::memory_order_acquire);
    {
      std::lock_guard<std::mutex> io(s_ahead.io);
      TopUp(kAheadFrames);
    }
    s_ahead.kick.wait(seen, std::memory_order_acquire);
  }
}

void StartReader() {
  std::call_once(s_reader_started, [] {
    try {
      std::thread(ReaderMain).detach();
    } catch (const std::system_error &) {
      printf("[MSU-1] no thread to read tracks ahead; tracks play only their start\n");
      fflush(stdout);
    }
  });
}

void OpenDataFile() {
  s_msu.data_open_tried = 1;
  char name[kMsu1BaseMax + 8];
  if ((size_t)snprintf(name, sizeof(name), "%s.msu", s_msu.base) < sizeof(name))
    s_msu.data_file = atomic_file_fopen_read(name, nullptr);
}

// Opens the track file of the current number (outside the lock) and swaps
// it in under the lock.
void SelectTrack() {
  RtlApuLock();
  Msu1TrackResolver *resolver = s_resolver;
  void *context = s_resolver_context;
  RtlApuUnlock();

  char name[kMsu1TrackNameMax];
  bool named;
  if (resolver) {
    name[0] = 0;
    named = resolver(context, s_msu.base, s_msu.track, name, sizeof(name)) != 0 && name[0] &&
            memchr(name, 0, sizeof(name)) != nullptr;
  } else {
    named = (size_t)snprintf(name, sizeof(name), "%s-%u.pcm", s_msu.base, (unsigned)s_msu.track) < sizeof(name);
  }
  FILE *f = named ? atomic_file_fopen_read(name, nullptr) : nullptr;
  uint32_t loop_frame = 0;
  uint64_t header_size = 0;
  if (f) {
    uint8_t head[8];
    if (fread(head, 1, 8, f) == 8 && memcmp(head, "MSU1", 4) == 0) {
      loop_frame = (uint32_t)head[4] | (uint32_t)head[5] << 8 | (uint32_t)head[6] << 16 | (uint32_t)head[7] << 24;
      header_size = 8;
    } else {
      fseeko(f, 0, SEEK_SET);
    }
  }

  if (f) StartReader();
  // Waits for a read of the old track in progress; it is not read again.
  std::unique_lock<std::mutex> io(s_ahead.io);
  RtlApuLock();
  FILE *old = s_msu.track_file;
  s_msu.track_file = f;
  s_msu.loop_frame = loop_frame;
  s_msu.header_size = header_size;
  s_msu.playing = 0;
  s_msu.track_missing = f == nullptr;
  MixReset();
  AheadReset();
  RtlApuUnlock();
  io.unlock();
  if (old) fclose(old);
}

// Takes up to want frames from the read-ahead into dst; the number taken.
// Under the audio lock.
size_t TakeFrames(int16_t *dst, size_t want) {
  const uint32_t tail = s_ahead.tail.load(std::memory_order_relaxed);
  const uint32_t have = s_ahead.head.load(std::memory_order_acquire) - tail;
  const size_t got = want < have ? want : have;
  const uint32_t at = tail % kAheadFrames;
  const size_t first = std::min<size_t>(got, kAheadFrames - at);
  memcpy(dst, s_ahead.frames + 2 * at, first * 4);
  memcpy(dst + 2 * first, s_ahead.frames, (got - first) * 4);
  s_ahead.tail.store(tail + (uint32_t)got, std::memory_order_release);
  return got;
}

bool MixReserve(size_t frames) {
  if (frames <= s_mix_capacity) return true;
  size_t capacity = s_mix_capacity ? s_mix_capacity : 1024;
  while (capacity < frames) capacity *= 2;
  void *grown = realloc(s_mix_buf, capacity * 4);
  if (!grown) return false;
  s_mix_buf = static_cast<int16_t *>(grown);
  s_mix_capacity = capacity;
  return true;
}

}  // namespace

void msu1_set_pack(const char *path) {
  s_pack_chosen = 1;
  s_pack[0] = 0;
  if (!path || !*path) return;
  if (strlen(path) >= sizeof(s_pack)) {
    printf("[MSU-1] the MSU-1 pack path is longer than %d characters; MSU-1 stays off\n", kMsu1BaseMax - 1);
    fflush(stdout);
    return;
  }
  snprintf(s_pack, sizeof(s_pack), "%s", path);
}

void msu1_init(void) {
  Msu1 fresh = {};
  fresh.volume = 255;
  // The mods' choice, once made, stands in for the environment.
  const char *v = s_pack_chosen ? s_pack : env_switch_text(&s_msu1_switch);
  if (v && *v) {
    if (!s_pack_chosen && SetOnWord(v)) {
      fresh.enabled = 1;
      fresh.awaiting_rom_path = 1;
    } else if (strlen(v) >= sizeof(fresh.base)) {
      printf("[MSU-1] QUILLFEN_MSU1 is longer than %d characters; MSU-1 stays off\n", kMsu1BaseMax - 1);
    } else {
      fresh.enabled = 1;
      fresh.base_set = 1;
      snprintf(fresh.base, sizeof(fresh.base), "%s", v);
      ApplyPackFolder(fresh.base);
    }
  }
  Install(fresh);
  if (fresh.enabled) {
    printf("[MSU-1] enabled: base='%s'\n", fresh.base_set ? fresh.base : "(awaiting ROM path)");
  }
  fflush(stdout);
}

void msu1_set_rom_path(const char *rom_path) {
  if (!s_msu.enabled || !s_msu.awaiting_rom_path || s_msu.base_set || !rom_path || !*rom_path) return;
  size_t n = strlen(rom_path);
  if (n >= sizeof(s_msu.base)) {
    printf("[MSU-1] ROM path is longer than %d characters; MSU-1 stays off\n", kMsu1BaseMax - 1);
    fflush(stdout);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < n; i++)
    if (rom_path[i] == '/' || rom_path[i] == '\\') start = i + 1;
  const char *dot = strrchr(rom_path + start, '.');
  if (dot) n = (size_t)(dot - rom_path);
  RtlApuLock();
  memcpy(s_msu.base, rom_path, n);
  s_msu.base[n] = 0;
  s_msu.base_set = 1;
  RtlApuUnlock();
}

int msu1_enabled(void) { return s_msu.enabled && s_msu.base_set; }

void msu1_set_track_read(Msu1TrackRead *read) { s_track_read.store(read ? read : ReadPlain); }

void msu1_set_track_resolver(Msu1TrackResolver *resolver, void *context) {
  RtlApuLock();
  s_resolver = resolver;
  s_resolver_context = context;
  RtlApuUnlock();
}

uint8_t msu1_read(uint16_t adr) {
  if (!msu1_enabled()) return 0;
  unsigned reg = adr & 7;
  if (reg == 0) {
    RtlApuLock();
    uint8_t status = (uint8_t)(s_msu.repeat << 5 | s_msu.playing << 4 | s_msu.track_missing << 3 | 1);
    RtlApuUnlock();
    return status;
  }
  if (reg == 1) {
    // The data file is the emulation thread's alone: read without the lock.
    if (!s_msu.data_open_tried) OpenDataFile();
    int c = s_msu.data_file ? fgetc(s_msu.data_file) : EOF;
    return c == EOF ? 0 : (uint8_t)c;
  }
  return (uint8_t)kIdent[reg - 2];
}

void msu1_write(uint16_t adr, uint8_t val) {
  if (!msu1_enabled()) return;
  switch (adr & 7) {
    case 0:
    case 1:
    case 2:
      s_msu.data_seek[adr & 7] = val;
      break;
    case 3: {
      s_msu.data_seek[3] = val;
      if (!s_msu.data_open_tried) OpenDataFile();
      uint32_t at = (uint32_t)s_msu.data_seek[0] | (uint32_t)s_msu.data_seek[1] << 8 |
                    (uint32_t)s_msu.data_seek[2] << 16 | (uint32_t)s_msu.data_seek[3] << 24;
      if (s_msu.data_file) fseeko(s_msu.data_file, (off_t)at, SEEK_SET);
      break;
    }
    case 4:
      s_msu.track = val;
      break;
    case 5:
      s_msu.track = (uint16_t)((s_msu.track & 0xff) | val << 8);
      SelectTrack();
      break;
    case 6:
      RtlApuLock();
      s_msu.volume = val;
      RtlApuUnlock();
      break;
    case 7: {
      RtlApuLock();
      s_msu.repeat = (val >> 1) & 1;
      s_msu.playing = (val & 1) && s_msu.track_file && !s_msu.track_missing;
      s_ahead.repeat.store(s_msu.repeat, std::memory_order_relaxed);
      const bool playing = s_msu.playing;
      RtlApuUnlock();
      // The start of the sound is read here, so the first blocks never wait
      // for the reader thread; it reads the rest.
      if (playing) {
        std::lock_guard<std::mutex> io(s_ahead.io);
        const uint32_t have = s_ahead.head.load(std::memory_order_relaxed) - s_ahead.tail.load(std::memory_order_acquire);
        if (have < kPlayStartFrames) TopUp(kPlayStartFrames - have);
      }
      KickReader();
      break;
    }
  }
}

void msu1_mix(int16_t *out, int count) {
  if (count <= 0 || !out || !msu1_enabled() || !s_msu.playing || !s_msu.track_file) return;
  double rate = RtlAudioOutputRate();
  double step = rate < 1 ? 1 : kTrackRate / rate;
  double last = (count - 1) * step + s_mix_phase;
  if (!(last < kMixFramesMax)) return;
  size_t frames = (size_t)last + 2;
  if (frames < s_mix_carry_count) frames = s_mix_carry_count;
  if (!MixReserve(frames)) return;

  size_t want = frames - s_mix_carry_count;
  // The end is loaded before the frames, so that it counts only frames read
  // before it.
  const bool ended = s_ahead.at_end.load(std::memory_order_acquire) &&
                     (!s_msu.repeat || s_ahead.dead_end.load(std::memory_order_acquire));
  const uint32_t have = s_ahead.head.load(std::memory_order_acquire) - s_ahead.tail.load(std::memory_order_relaxed);
  KickReader();
  if (have < want && !ended) return;  // the reader is behind: silence, and the track waits

  int16_t *buf = s_mix_buf;
  memcpy(buf, s_mix_carry, s_mix_carry_count * 4);
  int16_t *dst = buf + 2 * s_mix_carry_count;
  size_t got = TakeFrames(dst, want);
  if (got < want) {
    s_msu.playing = 0;
    memset(dst + 2 * got, 0, (want - got) * 4);
  }

  if (s_msu.volume) {
    const int volume = s_msu.volume;
    for (int i = 0; i < count; i++) {
      double p = i * step + s_mix_phase;
      double whole = std::floor(p);
      double frac = p - whole;
      size_t l0 = (size_t)whole, l1 = l0 + 1;
      if (l0 > frames - 1) l0 = frames - 1;
      if (l1 > frames - 1) l1 = frames - 1;
      for (int ch = 0; ch < 2; ch++) {
        int s0 = buf[2 * l0 + ch], s1 = buf[2 * l1 + ch];
        int v = (int)std::trunc((s1 - s0) * frac + s0);
        int sum = out[2 * i + ch] + v * volume / 255;
        out[2 * i + ch] = (int16_t)(sum < -32768 ? -32768 : sum > 32767 ? 32767 : sum);
      }
    }
  }

  double end = count * step + s_mix_phase;
  double whole = std::floor(end);
  size_t consumed = whole < (double)frames ? (size_t)whole : frames;
  size_t keep = frames - consumed;
  if (keep > kMixCarryMax) keep = kMixCarryMax;
  memcpy(s_mix_carry, buf + 2 * consumed, keep * 4);
  s_mix_carry_count = keep;
  s_mix_phase = end - (double)consumed;
}
