/*
 * Gathers a run's instruction costs and discovered entries into a JSON manifest and a journal of
 * one-line records. Resolve settles whether capture is on; the first request for a path then fixes
 * the capture id and file names, which hold until the identity changes or capture turns on after
 * paths were made while off. Costs collect in a hash table, while discoveries go straight to the
 * buffered journal. Finished manifests can be handed to a writer thread through
 * tier2_capture_publish; its queue is the one state under a lock. A new identity closes the
 * journal, drops the costs and starts a new capture.
 */
#include "runtime/tier2_capture.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "host/sha256.h"
#include "snes/snes_hooks.h"

// Stays 0 until the first Resolve. The instruction path reads it directly, so nothing is counted
// before the switch has been resolved.
int g_tier2_capture_active;

namespace {

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

struct Identity {
  // Digests are 64 hex digits and a terminator. Texts from callers are sanitized on the way in, so
  // the header can print them between quotes unchanged.
  char rom_sha256[65];
  char module_id[128];
  char program_digest[65];
  char mapper[32];
  char build_digest[65];
  char exe_digest[65];
};

// One key (pc, mx, emulation, processor) with its totals. A zeroed slot is free, and a used one is
// not given back until the whole table is freed.
struct CostSlot {
  uint32_t pc;
  uint8_t mx;
  uint8_t emulation;
  uint8_t used;
  uint8_t processor;
  uint64_t count;
  uint64_t cycles;
};

// kCostSlots must stay a power of two, since indexes wrap by masking with kCostSlots - 1.
// kCostProbes bounds the search done for each instruction.
enum { kCostSlots = 131072, kCostProbes = 32, kPathMax = 1024, kCaptureIdMax = 160 };

struct Capture {
  // Switch inputs and result.
  int exposed = 0;
  // Here and in launch, -1 means no decision, so the next source in Resolve counts; 0 and 1 are
  // decisions.
  int config_value = -1;
  int launch = -1;
  int selected = 0;
  int default_enabled = 0;
  bool resolved = false;
  const char *source = "default";
  // Identity.
  Identity id = {{0}, "main", {0}, "unknown", {0}, {0}};
  bool identity_set = false;
  // Set after the one attempt, even if it gave an empty digest, so the executable is not read
  // again for each capture.
  bool exe_digest_known = false;
  // Paths.
  char capture_id[kCaptureIdMax] = {0};
  char manifest[kPathMax] = {0};
  char journal_path[kPathMax] = {0};
  bool paths_resolved = false;
  // The paths were made without creating folders or hashing the executable, so Resolve discards
  // them when capture turns on.
  bool resolved_while_off = false;
  // Set when an earlier manifest could not be moved away, and never cleared: from then on explicit
  // manifest names carry the capture id.
  bool name_after_id = false;
  // Part of the capture id, which keeps two captures of the same title within one second apart.
  unsigned resolutions = 0;
  // Files and counters.
  FILE *journal = nullptr;
  // Sticky for the current paths: only InitPaths clears it.
  bool journal_failed = false;
  bool atexit_registered = false;
  uint64_t sequence = 0;
  uint64_t dropped = 0;
  CostSlot *costs = nullptr;
  Tier2CheckpointHook *checkpoint_hook = nullptr;
  Tier2EntryProbe *entry_probe = nullptr;
  int64_t (*clock)(void) = nullptr;
};
// Has no lock of its own. The writer thread works on s_writer and its own copy of a job and does
// not touch this.
Capture s_cap;

EnvSwitch s_env_capture{"QUILLFEN_TIER2_CAPTURE"};
EnvSwitch s_env_tier2{"QUILLFEN_TIER2"};
EnvSwitch s_env_journal{"QUILLFEN_TIER2_JOURNAL"};
EnvSwitch s_env_manifest{"QUILLFEN_TIER2_MANIFEST"};
EnvSwitch s_env_dir{"QUILLFEN_COVERAGE_DIR"};

int64_t Now() { return s_cap.clock ? s_cap.clock() : (int64_t)time(nullptr); }

// Set, not empty and not "0".
bool JournalSwitch() {
  const char *j = env_switch_text(&s_env_journal);
  return j && *j && strcmp(j, "0") != 0;
}

void CloseJournal() {
  if (!s_cap.journal) return;
  // fclose writes out what is still buffered, so this can be the first sign of a full disk. The
  // stream is gone even on failure, hence the pointer is dropped either way.
  if (fclose(s_cap.journal) != 0) {
    fprintf(stderr, "[coverage] journal close failed\n");
    s_cap.journal_failed = true;
  }
  s_cap.journal = nullptr;
}

void AtExit() { tier2_capture_close(); }

void RegisterAtExit() {
  if (s_cap.atexit_registered) return;
  s_cap.atexit_registered = true;
  atexit(AtExit);
}

// ---------------------------------------------------------------------------
// Background writer: manifests are formatted on the emulation thread and
// written, synced and renamed here, so a slow or failing disk never holds a
// frame.
// ---------------------------------------------------------------------------

struct WriteJob {
  std::string path;
  std::string data;
};

// mu guards the other members. busy covers the job already taken off the queue but not yet on
// disk; without it an empty queue would look like finished work.
struct Writer {
  std::mutex mu;
  std::condition_variable wake, idle;
  std::deque<WriteJob> queue;
  bool busy = false;
  bool stop = false;
  std::thread *thread = nullptr;
};
Writer s_writer;

// A forked child has no writer thread: it starts afresh when it needs one.
void WriterForgetInChild() { new (&s_writer) Writer(); }

// Replaces path with data tear-free; the failure message names the cause.
void WriteManifestFile(const WriteJob &job) {
  AtomicFile af;
  if (!atomic_file_begin(&af, job.path.c_str(), 0644)) {
    fprintf(stderr, "[coverage] cannot write checkpoint: %s.tmp\n", job.path.c_str());
    return;
  }
  bool ok = fwrite(job.data.data(), 1, job.data.size(), af.file) == job.data.size();
  // After a short write the temporary is given up, so the manifest already at the path is not
  // replaced by a cut one.
  if (!ok) {
    atomic_file_abort(&af);
  } else {
    ok = atomic_file_commit(&af) != 0;
  }
  if (!ok) fprintf(stderr, "[coverage] checkpoint failed; previous export retained: %s\n", job.path.c_str());
}

void WriterMain() {
  std::unique_lock<std::mutex> lock(s_writer.mu);
  for (;;) {
    s_writer.wake.wait(lock, [] { return s_writer.stop || !s_writer.queue.empty(); });
    if (s_writer.queue.empty()) break;  // stopping with nothing left
    WriteJob job = std::move(s_writer.queue.front());
    s_writer.queue.pop_front();
    s_writer.busy = true;
    // The disk work runs unlocked, so a publish on the emulation thread waits only for the queue
    // to be touched.
    lock.unlock();
    WriteManifestFile(job);
    lock.lock();
    s_writer.busy = false;
    if (s_writer.queue.empty()) s_writer.idle.notify_all();
  }
  s_writer.busy = false;
  s_writer.idle.notify_all();
}

void StopWriter() {
  std::thread *t;
  {
    std::lock_guard<std::mutex> lock(s_writer.mu);
    // No thread means nothing was published since the last stop, and there is nothing to join.
    t = s_writer.thread;
    if (!t) return;
    s_writer.stop = true;
  }
  s_writer.wake.notify_all();
  // Joined without the lock, which the writer needs to finish. It leaves its loop only once the
  // queue is empty, so jobs queued before the stop are still written.
  t->join();
  delete t;
  std::lock_guard<std::mutex> lock(s_writer.mu);
  s_writer.thread = nullptr;
  // Cleared so that a later publish can start a fresh thread that does not end at once.
  s_writer.stop = false;
}

// ---------------------------------------------------------------------------
// Switch
// ---------------------------------------------------------------------------

void Resolve() {
  // Sources are applied from weakest to strongest, each overwriting on and source: default or mod
  // selection, configuration, environment, launch. With config 0, QUILLFEN_TIER2_CAPTURE=on and
  // launch -1 the result is 1 from "environment"; launch 0 would turn it off again.
  Capture &c = s_cap;
  bool was_on = g_tier2_capture_active != 0;
  c.resolved = true;
  int on;
  const char *source;
  if (c.config_value >= 0) {
    on = c.config_value != 0;
    source = "config";
  } else {
    on = c.selected || c.default_enabled;
    source = c.selected ? "mod" : "default";
  }
  const char *text = env_switch_text(&s_env_capture);
  // An empty variable counts as unset, so the second name is consulted then too.
  if (!text || !*text) text = env_switch_text(&s_env_tier2);
  bool env_valid = false;
  // Fewer than 8 characters fit lower together with the terminator; the longest accepted word has
  // 5.
  if (text && *text && strlen(text) < 8) {
    char lower[8];
    size_t n = 0;
    for (; text[n]; n++) lower[n] = (char)tolower((unsigned char)text[n]);
    lower[n] = 0;
    static const char *const kOn[] = {"1", "true", "on", "yes"};
    static const char *const kOff[] = {"0", "false", "off", "no"};
    for (int i = 0; i < 4 && !env_valid; i++) {
      if (!strcmp(lower, kOn[i])) on = 1, env_valid = true;
      else if (!strcmp(lower, kOff[i])) on = 0, env_valid = true;
    }
    if (env_valid) source = "environment";
    else fprintf(stderr, "[coverage] invalid boolean '%s'; override ignored\n", lower);
  }
  // Naming a journal asks for capture by itself, but a valid on or off word in the environment
  // wins over it.
  if (!env_valid && JournalSwitch()) {
    on = 1;
    source = "journal environment";
  }
  if (c.launch >= 0) {
    on = c.launch != 0;
    source = "launch";
  }
  c.source = source;
  g_tier2_capture_active = on;
  // Only the change from on to off gets here. The hook runs before the flush, so journal records
  // it adds are pushed out as well.
  if (was_on && !on) {
    if (c.checkpoint_hook) c.checkpoint_hook();
    tier2_capture_flush();
  }
  // The next path request then runs InitPaths again, this time with folders and the executable's
  // digest, under a new capture id.
  if (on && c.paths_resolved && c.resolved_while_off) c.paths_resolved = false;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// SHA-256 of the running executable, or empty.
void ExeDigest(char out[65]) {
  out[0] = 0;
  char exe[1023];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return;
  exe[n] = 0;
  size_t size = 0;
  char *data = atomic_file_read_whole(exe, 256ull << 20, &size, nullptr);
  if (data && size > 0) {
    uint8_t digest[32];
    sha256_compute(data, size, digest);
    sha256_hex(digest, out);
  }
  free(data);
}

bool MakeFolder(const char *path) {
  if (mkdir(path, 0700) == 0) return true;
  struct stat st;
  // errno is tested before stat can change it. An existing folder, or a link to one, is accepted;
  // a plain file of that name is not. Only the last component is created, so the parent must
  // exist.
  return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The paths' folder: QUILLFEN_COVERAGE_DIR, the state home's, or home's.
bool BaseFolder(char *out, size_t size) {
  const char *dir = env_switch_text(&s_env_dir);
  if (dir && *dir) return (size_t)snprintf(out, size, "%s", dir) < size;
  const char *state = getenv("XDG_STATE_HOME");
  if (state && *state) return (size_t)snprintf(out, size, "%s/quillfen-coverage", state) < size;
  const char *home = getenv("HOME");
  return (size_t)snprintf(out, size, "%s/.quillfen-coverage", home && *home ? home : ".") < size;
}

bool MakePaths(const char *safe_title) {
  Capture &c = s_cap;
  const char *explicit_manifest = env_switch_text(&s_env_manifest);
  size_t cap = sizeof(c.manifest);
  if (explicit_manifest && *explicit_manifest) {
    // With name_after_id, "a.json" becomes "a.json.<capture id>.json", which leaves the manifest
    // that could not be archived in place.
    int n = c.name_after_id ? snprintf(c.manifest, cap, "%s.%s.json", explicit_manifest, c.capture_id)
                            : snprintf(c.manifest, cap, "%s", explicit_manifest);
    if (n < 0 || (size_t)n >= cap) return false;
  } else {
    char base[kPathMax], sub[kPathMax];
    if (!BaseFolder(base, sizeof(base))) return false;
    if ((size_t)snprintf(sub, sizeof(sub), "%s/%s", base, safe_title) >= sizeof(sub)) return false;
    // Folders are made only while capture is on, so merely asking for a path leaves no trace on
    // disk.
    if (g_tier2_capture_active && (!MakeFolder(base) || !MakeFolder(sub))) return false;
    if ((size_t)snprintf(c.manifest, cap, "%s/%s.json", sub, c.capture_id) >= cap) return false;
  }
  if (JournalSwitch()) {
    return (size_t)snprintf(c.journal_path, sizeof(c.journal_path), "%s", env_switch_text(&s_env_journal)) <
           sizeof(c.journal_path);
  }
  size_t len = strlen(c.manifest);
  // Cuts the extension so that the journal stands beside the manifest: "x.json" gives "x.jsonl".
  // An explicit name without ".json" is kept whole and gets ".jsonl" added.
  if (len >= 5 && !strcmp(c.manifest + len - 5, ".json")) len -= 5;
  return (size_t)snprintf(c.journal_path, sizeof(c.journal_path), "%.*s.jsonl", (int)len, c.manifest) <
         sizeof(c.journal_path);
}

void InitPaths(const char *title) {
  Capture &c = s_cap;
  if (!c.resolved) Resolve();
  // Set before anything can fail, so a folder that cannot be made is reported once and not retried
  // on every request.
  c.paths_resolved = true;
  c.resolved_while_off = !g_tier2_capture_active;
  if (g_tier2_capture_active && !c.exe_digest_known) {
    ExeDigest(c.id.exe_digest);
    c.exe_digest_known = true;
  }
  c.journal_failed = false;
  char safe[80];
  const char *t = title ? title : "unknown";
  size_t n = 0;
  for (; t[n] && n < sizeof(safe) - 1; n++) {
    char ch = t[n];
    // Every character except ASCII letters, digits and '-' becomes '_', dots and slashes included,
    // so the title stays a single path component: "A/B 2" gives "A_B_2". Each byte of a UTF-8
    // character is replaced separately.
    safe[n] = (ch == '-' || isalnum((unsigned char)ch)) && !((unsigned char)ch & 0x80) ? ch : '_';
  }
  safe[n] = 0;
  // The title has at most 79 characters, so even the longest numbers keep the id within its buffer
  // and the counter at its end is not cut off.
  snprintf(c.capture_id, sizeof(c.capture_id), "%s_%lld_p%ld_s%u", safe, (long long)Now(), (long)getpid(),
           ++c.resolutions);
  if (!MakePaths(safe)) {
    fprintf(stderr, "[coverage] cannot create capture directory/path\n");
    // Empty paths are the failure signal that callers of the path functions see.
    c.manifest[0] = 0;
    c.journal_path[0] = 0;
    c.journal_failed = true;
    return;
  }
  fprintf(stderr, "[coverage] %s (%s); export: %s\n", g_tier2_capture_active ? "enabled" : "disabled", c.source,
          c.manifest);
}

void EnsurePaths(const char *title) {
  if (!s_cap.paths_resolved) InitPaths(title);
}

}  // namespace

// ---------------------------------------------------------------------------
// Switch
// ---------------------------------------------------------------------------

void tier2_capture_configure(int exposed, int config_value, int launch_override) {
  // Any non-zero value becomes 1 and any negative one -1, the only forms Resolve has to tell
  // apart.
  s_cap.exposed = exposed != 0;
  s_cap.config_value = config_value < 0 ? -1 : config_value != 0;
  s_cap.launch = launch_override < 0 ? -1 : launch_override != 0;
  Resolve();
}

void tier2_capture_set_selection(int selected) {
  s_cap.selected = selected != 0;
  Resolve();
}

void tier2_capture_set_default_enabled(int enabled) {
  s_cap.default_enabled = enabled != 0;
  Resolve();
}

int tier2_capture_enabled(void) {
  // Resolves on first use, so the environment counts even if no configure call came before.
  if (!s_cap.resolved) Resolve();
  return g_tier2_capture_active;
}

int tier2_capture_exposed(void) { return s_cap.exposed; }
const char *tier2_capture_setting_source(void) { return s_cap.source; }

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

void tier2_capture_set_identity(const char *rom_sha256, const char *module_id, const char *program_digest,
                                const char *mapper) {
  Capture &c = s_cap;
  // Comes first: the journal belongs to the old identity, and the next record must open the file
  // named for the new one.
  CloseJournal();
  const char *explicit_manifest = env_switch_text(&s_env_manifest);
  // Only an explicit manifest name is reused by the next capture and needs moving away; generated
  // names differ by their id. The first identity has no predecessor to archive.
  if (explicit_manifest && *explicit_manifest && c.identity_set && c.paths_resolved && c.manifest[0]) {
    // A manifest still queued for the old path lands before it is archived.
    tier2_capture_wait_writes();
    struct stat st;
    if (stat(c.manifest, &st) == 0) {
      char archived[kPathMax + kCaptureIdMax + 32];
      // "a.json" is kept as "a.json.<capture id>.previous.json", with the id of the capture that
      // wrote it.
      int n = snprintf(archived, sizeof(archived), "%s.%s.previous.json", c.manifest, c.capture_id);
      if (n < 0 || (size_t)n >= sizeof(archived) || !tier2_capture_replace(c.manifest, archived)) {
        fprintf(stderr, "[coverage] could not archive prior checkpoint: %s\n", c.manifest);
        c.name_after_id = true;
      }
    }
  }
  c.paths_resolved = false;
  c.manifest[0] = 0;
  c.journal_path[0] = 0;
  // The counts belong to the previous program. The table is allocated again at the next counted
  // instruction; the sequence number is not reset.
  free(c.costs);
  c.costs = nullptr;
  c.dropped = 0;
  tier2_capture_sanitize(c.id.rom_sha256, sizeof(c.id.rom_sha256), rom_sha256);
  tier2_capture_sanitize(c.id.module_id, sizeof(c.id.module_id), module_id ? module_id : "main");
  tier2_capture_sanitize(c.id.program_digest, sizeof(c.id.program_digest), program_digest);
  tier2_capture_sanitize(c.id.mapper, sizeof(c.id.mapper), mapper ? mapper : "unknown");
  c.identity_set = true;
}

const char *tier2_capture_set_build_digest(const char *digest) {
  // Kept apart from tier2_capture_set_identity, which leaves this digest alone. The returned
  // pointer is the module's own storage and shows the text as sanitized and cut.
  tier2_capture_sanitize(s_cap.id.build_digest, sizeof(s_cap.id.build_digest), digest);
  return s_cap.id.build_digest;
}

// Goes by the digest text, so an identity set with a null or empty ROM digest still counts as
// none.
int tier2_capture_has_identity(void) { return s_cap.id.rom_sha256[0] != 0; }

// ---------------------------------------------------------------------------
// Paths and files
// ---------------------------------------------------------------------------

const char *tier2_capture_manifest_path(const char *title) {
  // The title matters only for the request that creates the paths; later calls get the same path
  // whatever they pass. The storage is overwritten by the next capture.
  EnsurePaths(title);
  return s_cap.manifest;
}

const char *tier2_capture_journal_path(const char *title) {
  EnsurePaths(title);
  return s_cap.journal_path;
}

FILE *tier2_capture_journal(const char *title) {
  Capture &c = s_cap;
  if (!tier2_capture_enabled() || c.journal_failed) return nullptr;
  if (c.journal) return c.journal;
  EnsurePaths(title);
  // Tested again because EnsurePaths may just have failed and set it.
  if (c.journal_failed || !c.journal_path[0]) return nullptr;
  // Only a regular file: a FIFO in its place would hold the game.
  const int fd = atomic_file_open_append(c.journal_path, 0644, nullptr);
  FILE *f = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    fprintf(stderr, "[coverage] cannot open journal: %s\n", c.journal_path);
    c.journal_failed = true;
    return nullptr;
  }
  // Must precede the first write to the stream. Records then reach the disk in larger pieces,
  // which is why the exit handler is registered below.
  setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  c.journal = f;
  RegisterAtExit();
  return f;
}

void tier2_capture_flush(void) {
  Capture &c = s_cap;
  if (!c.journal) return;
  // ferror also catches a write that failed while an earlier record was added. clearerr lets the
  // next flush judge afresh, but journal_failed stays set and tier2_capture_journal hands out no
  // stream until new paths are made.
  if (fflush(c.journal) != 0 || ferror(c.journal)) {
    fprintf(stderr, "[coverage] journal flush failed\n");
    c.journal_failed = true;
    clearerr(c.journal);
  }
}

void tier2_capture_close(void) {
  // The writer is drained before the journal is closed. Both steps do nothing when there is
  // nothing to end, so repeated calls are harmless.
  StopWriter();
  CloseJournal();
}

void tier2_capture_wait_writes(void) {
  std::unique_lock<std::mutex> lock(s_writer.mu);
  // Returns at once when no writer was ever started, as the queue is empty and busy false.
  s_writer.idle.wait(lock, [] { return s_writer.queue.empty() && !s_writer.busy; });
}

void tier2_capture_publish(const char *path, const char *data, size_t size) {
  if (!path || !*path) return;
  {
    std::lock_guard<std::mutex> lock(s_writer.mu);
    bool replaced = false;
    for (WriteJob &job : s_writer.queue) {
      // A waiting job for the same path takes the newer data, so a slow disk leaves at most one
      // job per path in the queue. A job already being written is no longer in the queue, so the
      // new data is queued behind it.
      if (job.path != path) continue;
      job.data.assign(data, size);
      replaced = true;
    }
    if (!replaced) s_writer.queue.push_back(WriteJob{path, std::string(data, size)});
    if (!s_writer.thread) {
      // Registered once per process, with the first thread. A fork copies the queue and a possibly
      // locked mutex but not the writer thread, so the child rebuilds s_writer; jobs waiting at
      // the fork are left to the parent.
      static bool s_atfork = (pthread_atfork(nullptr, nullptr, WriterForgetInChild), true);
      (void)s_atfork;
      s_writer.thread = new std::thread(WriterMain);
    }
  }
  RegisterAtExit();
  s_writer.wake.notify_one();
}

int tier2_capture_replace(const char *from, const char *to) {
  if (!from || !to || rename(from, to) != 0) return 0;
  // Syncs the folder so that the rename itself survives a power loss; its result does not change
  // the answer.
  atomic_file_sync_folder(to);
  return 1;
}

// Leaves the JSON object open after a comma: the caller must add at least one member and the
// closing brace. The sequence number is printed as it stands, so advance it first with
// tier2_capture_next_sequence.
void tier2_capture_write_header(FILE *f, const char *title, int kind) {
  const Capture &c = s_cap;
  char safe_title[128];
  tier2_capture_sanitize(safe_title, sizeof(safe_title), title ? title : "unknown");
  fprintf(f,
          "{\"schema\":\"quillfen tier2 %s v2\",\"capture_id\":\"%s\",\"rom_title\":\"%s\",\"sequence\":%llu,"
          "\"identity\":{\"rom_sha256\":\"%s\",\"module_id\":\"%s\",\"program_digest\":\"%s\",\"build_digest\":\"%s\","
          "\"generation_digest\":\"%s\",\"mapper\":\"%s\"},",
          kind == 0 ? "coverage" : "discovery", c.capture_id, safe_title, (unsigned long long)c.sequence,
          c.id.rom_sha256, c.id.module_id, c.id.program_digest, c.id.exe_digest, c.id.build_digest, c.id.mapper);
}

// ---------------------------------------------------------------------------
// Instruction costs
// ---------------------------------------------------------------------------

void tier2_capture_instruction(uint32_t pc24, int mx, int emulation, int cycles) {
  tier2_capture_cpu_instruction(0, pc24, mx, emulation, cycles);
}

void tier2_capture_cpu_instruction(int processor, uint32_t pc24, int mx, int emulation, int cycles) {
  if (!g_tier2_capture_active) return;
  Capture &c = s_cap;
  if (!c.costs) {
    // Zeroed memory makes every slot free. If it cannot be had, the sample is counted as dropped
    // and the next instruction tries again.
    c.costs = static_cast<CostSlot *>(calloc(kCostSlots, sizeof(CostSlot)));
    if (!c.costs) {
      c.dropped++;
      return;
    }
  }
  pc24 &= 0xffffff;
  uint8_t m = (uint8_t)(mx & 3), e = emulation ? 1 : 0, p = (uint8_t)processor;
  // Overflow in the product is harmless, because only the low 17 bits are kept. For pc 0x008000,
  // mx 3, processor 0 and no emulation the sum is 32768 + 51 modulo 131072, so the search starts
  // at slot 32819.
  uint32_t i = (pc24 * 96689u + m * 17u + p * 97u + e) & (kCostSlots - 1);
  for (int probe = 0; probe < kCostProbes; probe++, i = (i + 1) & (kCostSlots - 1)) {
    CostSlot &s = c.costs[i];
    // Slots are not freed singly, so a free one proves that the key is not further along and can
    // be claimed.
    if (!s.used) {
      s.used = 1;
      s.pc = pc24;
      s.mx = m;
      s.emulation = e;
      s.processor = p;
    } else if (s.pc != pc24 || s.mx != m || s.emulation != e || s.processor != p) {
      continue;
    }
    s.count++;
    // A negative cycle count adds nothing instead of wrapping the unsigned total.
    s.cycles += (uint64_t)(cycles > 0 ? cycles : 0);
    return;
  }
  // All 32 slots looked at belong to other keys. The sample is lost, but the manifest reports how
  // many were.
  c.dropped++;
}

void tier2_capture_write_costs(FILE *f) {
  const Capture &c = s_cap;
  fprintf(f, "\"dropped_cost_samples\":%llu,\"costs\":[", (unsigned long long)c.dropped);
  const char *sep = "";
  // Prints in slot order, not by address. Without a table the array is empty but the JSON stays
  // well formed. In entry_mx, bit 1 is M and bit 0 is X, so mx 2 reads "M1X0".
  for (uint32_t i = 0; c.costs && i < kCostSlots; i++) {
    const CostSlot &s = c.costs[i];
    if (!s.used) continue;
    fprintf(f,
            "%s{\"record_kind\":\"instruction\",\"site_pc24\":0,\"processor\":\"%s\",\"target_pc24\":\"0x%06X\","
            "\"entry_mx\":\"M%uX%u\",\"emulation\":%u,\"interpreted_instructions\":%llu,\"guest_cycles\":%llu}",
            sep, s.processor == 1 ? "sa1" : "snes_cpu", s.pc, (unsigned)(s.mx >> 1), (unsigned)(s.mx & 1),
            (unsigned)s.emulation, (unsigned long long)s.count, (unsigned long long)s.cycles);
    sep = ",";
  }
  fputs("],", f);
}

uint64_t tier2_capture_dropped_costs(void) { return s_cap.dropped; }

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

int tier2_capture_write_cost_checkpoint(const char *title) {
  // Off counts as success, here and in tier2_capture_append_discovery: 0 is kept for a record that
  // was wanted but not written.
  if (!tier2_capture_enabled()) return 1;
  const char *path = tier2_capture_manifest_path(title);
  char temp_name[1100];
  if (!path[0] || (size_t)snprintf(temp_name, sizeof(temp_name), "%s.tmp", path) >= sizeof(temp_name)) return 0;
  tier2_capture_wait_writes();  // a queued manifest for the same path goes first
  AtomicFile af;
  if (!atomic_file_begin(&af, path, 0644)) return 0;
  // Advanced after the file is open, so an attempt that cannot start uses up no number.
  tier2_capture_next_sequence();
  tier2_capture_write_header(af.file, title, 0);
  tier2_capture_write_costs(af.file);
  fputs("\"capture_scope\":\"instruction_costs_only\",\"discoveries\":[],\"checkpoint_complete\":true}\n", af.file);
  // Tested before the commit, so an incomplete file does not replace the previous manifest.
  if (ferror(af.file)) {
    atomic_file_abort(&af);
    s_cap.journal_failed = true;
    return 0;
  }
  if (!atomic_file_commit(&af)) {
    s_cap.journal_failed = true;
    return 0;
  }
  return 1;
}

int tier2_capture_append_discovery(const char *title, uint32_t site_pc, uint32_t target_pc, const char *mx_text,
                                   const char *site_kind, int hit_kind, int frame) {
  if (!tier2_capture_enabled()) return 1;
  FILE *f = tier2_capture_journal(title);
  if (!f) return 0;
  char mx[16], kind[32];
  tier2_capture_sanitize(mx, sizeof(mx), mx_text ? mx_text : "");
  tier2_capture_sanitize(kind, sizeof(kind), site_kind ? site_kind : "");
  tier2_capture_next_sequence();
  tier2_capture_write_header(f, title, 1);
  // One call is one sighting, so exactly one of the three counters is 1: hit_kind 1 sets
  // observed_hits, 0 bail_hits and -1 pending_hits. First and last frame are equal for the same
  // reason. The newline ends the record, keeping the journal at one object per line.
  fprintf(f,
          "\"row\":{\"site_pc24\":\"0x%06X\",\"target_pc24\":\"0x%06X\",\"entry_mx\":\"%s\",\"site_kind\":\"%s\","
          "\"observed_hits\":%d,\"bail_hits\":%d,\"pending_hits\":%d,\"first_frame\":%d,\"last_frame\":%d}}\n",
          site_pc & 0xffffff, target_pc & 0xffffff, mx, kind, hit_kind > 0, hit_kind == 0, hit_kind < 0, frame,
          frame);
  // Sees only errors that have already surfaced; a record still in the buffer can fail later, in
  // tier2_capture_flush or on close.
  return ferror(f) ? 0 : 1;
}

uint64_t tier2_capture_next_sequence(void) { return ++s_cap.sequence; }
int tier2_capture_journal_failed(void) { return s_cap.journal_failed; }

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

void tier2_capture_set_checkpoint_hook(Tier2CheckpointHook *hook) { s_cap.checkpoint_hook = hook; }
void tier2_capture_set_entry_probe(Tier2EntryProbe *probe) { s_cap.entry_probe = probe; }

const char *tier2_capture_entry_reason(uint32_t pc24, int mx) {
  const char *reason = s_cap.entry_probe ? s_cap.entry_probe(pc24, mx) : nullptr;
  // The caller gets a text even without a probe or when the probe has no answer.
  return reason ? reason : "exact_entry_unavailable";
}

void tier2_capture_sanitize(char *out, size_t size, const char *text) {
  if (!size) return;
  size_t n = 0;
  for (; text && text[n] && n + 1 < size; n++) {
    unsigned char c = (unsigned char)text[n];
    // Each character is replaced by one of the same width, so the result needs no JSON escaping
    // and cannot grow. With size 4, the text a"bc becomes a_b: the last byte is kept for the
    // terminator. A null text gives an empty one.
    out[n] = (c == '"' || c == '\\' || c < 0x20) ? '_' : (char)c;
  }
  out[n] = 0;
}

int64_t tier2_capture_now(void) { return Now(); }

void tier2_capture_set_clock_for_test(int64_t (*now)(void)) { s_cap.clock = now; }
