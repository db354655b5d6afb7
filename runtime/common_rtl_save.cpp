// Save root, save-slot files and the cartridge SRAM file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/runtime_hooks.h"

static char s_save_root[kRtlSaveRootMax + 1] = "saves";
static char s_quick_root[kRtlSaveRootMax + 1];
static RtlSramWriteStepHook *s_sram_step_hook;

static bool SaveFileExists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Copies the regular file src to dst through dst's temporary file; false
// when either fails.
static bool SaveCopyFile(const char *src, const char *dst) {
  int fd = atomic_file_open_read(src, nullptr, nullptr);
  FILE *in = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!in) {
    if (fd >= 0) close(fd);
    return false;
  }
  AtomicFile out;
  if (!atomic_file_begin(&out, dst, 0666)) {
    fclose(in);
    return false;
  }
  uint8_t piece[4096];
  bool ok = true;
  size_t n;
  while ((n = fread(piece, 1, sizeof(piece), in)) > 0) {
    if (fwrite(piece, 1, n, out.file) != n) {
      ok = false;
      break;
    }
  }
  if (ferror(in)) ok = false;
  fclose(in);
  if (!ok) {
    atomic_file_abort(&out);
    return false;
  }
  return atomic_file_commit(&out) != 0;
}

// ---------------------------------------------------------------------------
// Roots and slots
// ---------------------------------------------------------------------------

static void SaveStoreRoot(char *dst, const char *root, const char *empty) {
  if (!root || !root[0]) root = empty;
  snprintf(dst, kRtlSaveRootMax + 1, "%s", root);
  size_t n = strlen(dst);
  while (n > 1 && (dst[n - 1] == '/' || dst[n - 1] == '\\')) dst[--n] = 0;
}

void RtlSetSaveRoot(const char *root) { SaveStoreRoot(s_save_root, root, "saves"); }
const char *RtlSaveRoot(void) { return s_save_root; }
void RtlSetQuickSaveRoot(const char *root) { SaveStoreRoot(s_quick_root, root, ""); }

static void SaveMakeRoot(const char *root) {
  if (!strncmp(root, "saves/", 6)) mkdir("saves", 0755);
  mkdir(root, 0755);
}

void RtlEnsureSaveDir(void) {
  SaveMakeRoot(s_save_root);
  if (s_quick_root[0] && strcmp(s_quick_root, s_save_root) != 0) SaveMakeRoot(s_quick_root);
}

// Slot files (P = the game's save prefix, T = its title):
//   slot                P set          no P, T set        neither
//   12 (quick)          <q>/Pquick.sav <q>/T_quick.sav    <q>/quick.sav
//   autosave (-1)       <r>/Pauto.sav  <r>/T_auto.sav     <r>/auto.sav
//   n                   <r>/Pn.sav     <r>/T_saven.sav    <r>/saven.sav
// <r> is the save root, <q> the quick root or else the save root.
int RtlSaveSlotPath(int slot, char *buf, size_t size) {
  const RtlGameInfo *info = g_rtl_game_info;
  const char *prefix = info && info->save_prefix && info->save_prefix[0] ? info->save_prefix : nullptr;
  const char *title = info && info->title && info->title[0] ? info->title : nullptr;
  char empty[1] = {0};
  if (!buf) buf = empty, size = 0;
  if (slot == kRtlQuickSlot) {
    const char *root = s_quick_root[0] ? s_quick_root : s_save_root;
    if (prefix) return snprintf(buf, size, "%s/%squick.sav", root, prefix);
    if (title) return snprintf(buf, size, "%s/%s_quick.sav", root, title);
    return snprintf(buf, size, "%s/quick.sav", root);
  }
  if (slot == kRtlAutosaveSlot) {
    if (prefix) return snprintf(buf, size, "%s/%sauto.sav", s_save_root, prefix);
    if (title) return snprintf(buf, size, "%s/%s_auto.sav", s_save_root, title);
    return snprintf(buf, size, "%s/auto.sav", s_save_root);
  }
  if (prefix) return snprintf(buf, size, "%s/%s%d.sav", s_save_root, prefix, slot);
  if (title) return snprintf(buf, size, "%s/%s_save%d.sav", s_save_root, title, slot);
  return snprintf(buf, size, "%s/save%d.sav", s_save_root, slot);
}

int RtlSaveLoad(int mode, int slot) {
  RtlEnsureSaveDir();
  char path[128];
  int n = RtlSaveSlotPath(slot, path, sizeof(path));
  if (n < 0 || (size_t)n >= sizeof(path)) {
    fprintf(stderr, "[saves] slot %d: the path does not fit; nothing done\n", slot);
    return 0;
  }
  bool save = mode == 1;
  printf("*** %s slot %d: %s\n", save ? "Saving" : "Loading", slot, path);
  host_report_breadcrumb("savestate %s: %s", save ? "save" : "load", path);
  return save ? RtlSaveSnapshot(path) : RtlLoadSnapshot(path);
}

// ---------------------------------------------------------------------------
// SRAM
// ---------------------------------------------------------------------------

void RtlSramFilePath(char *buf, size_t size) {
  if (buf && size) snprintf(buf, size, "%s/save.srm", s_save_root);
}

void rtl_sram_set_write_step_hook(RtlSramWriteStepHook *hook) { s_sram_step_hook = hook; }

static void SramStep(int step) {
  if (s_sram_step_hook) s_sram_step_hook(step);
}

// Whole SRAM from path into SRAM; false (SRAM untouched) when the file is
// missing, not a regular file or shorter than SRAM.
static bool SramReadWhole(const char *path) {
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return false;
  uint8_t *copy = static_cast<uint8_t *>(malloc(g_sram_size));
  bool ok = copy && atomic_file_read_fd(fd, copy, g_sram_size) == g_sram_size;
  close(fd);
  if (ok) memcpy(g_sram, copy, g_sram_size);
  free(copy);
  return ok;
}

void RtlReadSram(void) {
  if (!g_sram || !g_sram_size) return;
  RtlMigrateLegacySram(g_rtl_game_info ? g_rtl_game_info->title : nullptr);
  char path[160], bak[170];
  RtlSramFilePath(path, sizeof(path));
  snprintf(bak, sizeof(bak), "%s.bak", path);
  if (SramReadWhole(path)) return;
  if (SramReadWhole(bak)) {
    fprintf(stderr, "[saves] %s is missing or short; read %s\n", path, bak);
    return;
  }
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return;
  size_t n = atomic_file_read_fd(fd, g_sram, g_sram_size);
  close(fd);
  if (n < g_sram_size) fprintf(stderr, "Error reading %s\n", path);
}

// The old file stays in place until the new one replaces it in one rename;
// the backup is a second name for it (or a copy where links are not
// supported), so at every moment save.srm holds a whole old or new image.
int RtlTryWriteSram(void) {
  if (!g_sram || !g_sram_size) return 1;
  RtlEnsureSaveDir();
  char path[160], bak[170];
  RtlSramFilePath(path, sizeof(path));
  snprintf(bak, sizeof(bak), "%s.bak", path);
  AtomicFile f;
  if (!atomic_file_begin(&f, path, 0666)) {
    fprintf(stderr, "Unable to write %s\n", path);
    return 0;
  }
  if (fwrite(g_sram, 1, g_sram_size, f.file) != g_sram_size || !atomic_file_sync(&f)) {
    atomic_file_abort(&f);
    fprintf(stderr, "Unable to write %s\n", path);
    return 0;
  }
  SramStep(1);
  remove(bak);
  SramStep(2);
  if (SaveFileExists(path) && link(path, bak) != 0 && !SaveCopyFile(path, bak)) {
    fprintf(stderr, "Unable to rotate %s to %s\n", path, bak);
    atomic_file_abort(&f);
    return 0;
  }
  SramStep(3);
  if (!atomic_file_publish(&f)) {
    fprintf(stderr, "Unable to publish %s\n", path);
    return 0;
  }
  SramStep(4);
  return 1;
}

int RtlWriteSram(void) { return RtlTryWriteSram(); }

void RtlMigrateLegacySram(const char *title) {
  if (!title || !title[0] || strcmp(s_save_root, "saves") != 0) return;
  const char *path = "saves/save.srm";
  if (SaveFileExists(path)) return;
  char legacy[80];
  snprintf(legacy, sizeof(legacy), "saves/%.63s.srm", title);
  if (!strcmp(legacy, path) || !SaveFileExists(legacy)) return;
  RtlEnsureSaveDir();
  if (SaveCopyFile(legacy, path)) fprintf(stderr, "[saves] migrated legacy %s -> %s\n", legacy, path);
}
