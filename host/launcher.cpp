/*
 * Settles which ROM file the host runs. The public resolvers differ only in the validator and
 * context they pass to one shared routine, which tries the command line, then the path remembered
 * in rom.cfg, then a file chooser. A path must pass the cartridge check before its validator sees
 * it, and an accepted one is written back to rom.cfg. Apart from that, the locate functions search
 * folders for a file by digest, and the candidate finder suggests a path without asking the user
 * or touching rom.cfg.
 */
#include "host/launcher.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "host/atomic_file.h"
#include "host/host_paths.h"
#include "host/host_report.h"
#include "host/launcher_cache.h"
#include "host/launcher_picker.h"
#include "host/rom_identity.h"
#include "host/rom_image_verify.h"
#include "host/sha256.h"

// Accepts (1) or refuses (0) a candidate; from_cmdline is 1 for the path
// taken from the argument vector.
typedef int (*RomValidator)(const char *path, int from_cmdline, const void *context);

static const char *const kRomExtensions[] = {".sfc", ".smc", ".swc", ".fig"};

// Answers by really opening the file and closing it again, so missing permission counts as
// unreadable too.
int quillfen_rom_is_readable(const char *path) {
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

// A file the console cannot run (one that cannot be opened or read, is not a
// regular file, has no plausible cartridge header, or one its loader
// refuses) is refused on every road before anything remembers it, also when
// it is named on the command line, where a cartridge that is merely
// unverified only warns. The reason is left in why.
static bool NotACartridge(const char *path, char (&why)[160]) {
  // why is a reference to the whole array, so sizeof gives 160 here and not the size of a pointer.
  if (!rom_image_loader_refusal(path, why, sizeof(why))) return false;
  fprintf(stderr, "[Launcher] '%s' was not used: %s\n", path, why);
  return true;
}

// rom.cfg after it named a ROM that was refused.
static void ForgetRefusedRom(void) {
  if (quillfen_rom_cache_forget())
    fprintf(stderr, "[Launcher] rom.cfg no longer remembers it.\n");
  else
    fprintf(stderr, "[Launcher] rom.cfg could not be removed: %s\n", strerror(errno));
}

int quillfen_rom_cache_take(char *out, size_t out_size, RomCacheRefusal *refused) {
  // Both texts are emptied before anything can return, so an empty path tells the caller that no
  // remembered ROM was refused.
  if (refused) refused->path[0] = refused->reason[0] = 0;
  if (!quillfen_rom_cache_read(out, out_size)) return 0;
  char why[160];
  if (!NotACartridge(out, why)) return 1;
  ForgetRefusedRom();
  if (refused) {
    snprintf(refused->path, sizeof(refused->path), "%s", out);
    // Copies all 160 bytes of why, so reason must be at least that large.
    memcpy(refused->reason, why, sizeof(why));
  }
  // Cleared only after the path was copied to refused; a caller that ignores the result cannot
  // pick up the refused ROM.
  out[0] = 0;
  return 0;
}

static int Accept(const char *path) {
  quillfen_rom_cache_write(path);  // a failed write still uses the ROM
  printf("[Launcher] ROM: %s\n", path);
  fflush(stdout);
  return 1;
}

// Returns 1 with the accepted path in out. On 0, out may still hold the path that was refused, so
// callers must go by the result and not by whether out is empty.
static int resolve_rom_common(int argc, const char *const *argv, char *out, size_t out_size,
                              RomValidator validate, const void *context) {
  if (!out || !out_size) return 0;
  out[0] = 0;

  const char *cmdline = nullptr;
  for (int i = 1; argv && i < argc; i++) {
    const char *w = argv[i];
    if (w && w[0] && w[0] != '-') {
      cmdline = w;
      break;
    }
  }
  if (cmdline) {
    // If no absolute path can be made, the path is used as typed, provided it fits; a cut path
    // could name a different file.
    if (!quillfen_abspath(cmdline, out, out_size)) {
      snprintf(out, out_size, "%s", cmdline);
      if (strlen(cmdline) >= out_size) {
        fprintf(stderr, "[Launcher] ROM path is too long: '%s'\n", cmdline);
        return 0;
      }
    }
    char why[160];
    // The order matters: the cartridge check cannot be overridden, while a validator may let a
    // command-line path through with a warning. A refusal ends here and never falls back to
    // rom.cfg or the chooser.
    if (NotACartridge(out, why) || !validate(out, 1, context)) return 0;
    return Accept(out);
  }

  // The last file refused, which the caller gets back.
  char refused[1024] = "";
  // Asked before the take below, which may delete rom.cfg; afterwards the final message could not
  // tell "never there" from "just refused".
  const bool remembered = quillfen_rom_cache_present();
  RomCacheRefusal forgotten;
  bool from_cache = quillfen_rom_cache_take(out, out_size, &forgotten) != 0;
  snprintf(refused, sizeof(refused), "%s", forgotten.path);
  // Above 0 means out holds a path, below 0 that no chooser was found, and 0 that nothing was
  // chosen.
  int picked = from_cache ? 1 : quillfen_pick_rom_file(out, out_size);
  while (picked > 0) {
    // rom.cfg's ROM was checked as a cartridge when it was taken.
    char why[160];
    if ((from_cache || !NotACartridge(out, why)) && validate(out, 0, context)) return Accept(out);
    snprintf(refused, sizeof(refused), "%s", out);
    // The cartridge check passed but the validator refused, so rom.cfg has to be cleared here.
    // Resetting from_cache then makes the next, freshly picked file go through the cartridge check
    // as well.
    if (from_cache) ForgetRefusedRom();
    from_cache = false;
    picked = quillfen_pick_rom_file(out, out_size);
  }
  // "no cached rom.cfg" only where there is none: one that was there has
  // said above why it gave no ROM.
  if (picked < 0)
    fprintf(stderr,
            "[Launcher] No ROM specified and no graphical file chooser found (install zenity or kdialog)%s.\n"
            "Pass the ROM path as the first argument.\n",
            remembered ? "" : ", and no cached rom.cfg");
  fprintf(stderr, "[Launcher] No ROM selected - exiting.\n");
  // The chooser also writes to out, so the last refused path is put back from its own copy; it is
  // empty if nothing was refused.
  snprintf(out, out_size, "%s", refused);
  return 0;
}

// A mismatch is final for a remembered or picked file, which sends the user back to the chooser,
// but only a warning for a path given on the command line.
static int validate_crc(const char *path, int from_cmdline, const void *context) {
  uint32_t expected = *static_cast<const uint32_t *>(context);
  if (quillfen_rom_verify_crc32(path, expected)) return 1;
  if (!from_cmdline) return 0;
  fprintf(stderr, "[Launcher] Warning: CRC mismatch for '%s' - continuing anyway\n", path);
  return 1;
}

static int validate_identity(const char *path, int from_cmdline, const void *context) {
  const RomIdentityRequest *req = static_cast<const RomIdentityRequest *>(context);
  const char *title = req->title && *req->title ? req->title : "This game";
  char msg[1536];
  int verdict = snes_rom_identity_check_file(path, req->catalogue, req->catalogue_count,
                                             req->expected_sha256, title, req->hint, nullptr, msg,
                                             sizeof(msg));
  if (verdict == kRomVerdictVerified) return 1;
  fprintf(stderr, "[Launcher] %s: '%s'\n[Launcher] %s\n", snes_rom_identity_verdict_title(verdict),
          path, msg);
  // The verdict and its message are printed on both roads; only a command-line path goes on after
  // them.
  if (!from_cmdline) return 0;
  fprintf(stderr, "[Launcher] Warning: continuing anyway with an unverified ROM\n");
  return 1;
}

// Borrows the caller's digest array, which only has to live until the resolver returns.
struct ShaMulti {
  const uint8_t (*digests)[32];
  int count;
};

// Never refuses: an unknown digest only warns, even for a picked file, and a count of 0 skips
// hashing altogether.
static int validate_sha_multi(const char *path, int from_cmdline, const void *context) {
  const ShaMulti *m = static_cast<const ShaMulti *>(context);
  if (m->count != 0 && quillfen_rom_match_sha256(path, m->digests, m->count) < 0)
    fprintf(stderr,
            "[Launcher] Warning: '%s' is not a recognized ROM for this build - loading anyway; the "
            "game may misbehave.\n",
            path);
  return 1;
}

int quillfen_launcher_resolve_rom(int argc, const char *const *argv, char *out, size_t out_size,
                                  uint32_t expected_crc32) {
  return resolve_rom_common(argc, argv, out, out_size, validate_crc, &expected_crc32);
}

int quillfen_launcher_resolve_rom_sha256(int argc, const char *const *argv, char *out,
                                         size_t out_size, const uint8_t *expected_sha256) {
  char hex[65] = "";
  if (expected_sha256) sha256_hex(expected_sha256, hex);
  // req points into hex and does not copy it, so both stay in this frame until the resolver has
  // returned.
  RomIdentityRequest req = {hex, nullptr, 0, nullptr, nullptr};
  return resolve_rom_common(argc, argv, out, out_size, validate_identity, &req);
}

int quillfen_launcher_resolve_rom_identity(int argc, const char *const *argv, char *out,
                                           size_t out_size, const RomIdentityRequest *request) {
  // Stands in for a null request, because validate_identity reads its context without a null test.
  RomIdentityRequest empty = {nullptr, nullptr, 0, nullptr, nullptr};
  return resolve_rom_common(argc, argv, out, out_size, validate_identity, request ? request : &empty);
}

int quillfen_launcher_resolve_rom_sha256_multi(int argc, const char *const *argv, char *out,
                                               size_t out_size, const uint8_t (*digests)[32],
                                               int count) {
  ShaMulti m = {digests, count};
  return resolve_rom_common(argc, argv, out, out_size, validate_sha_multi, &m);
}

static bool HasRomExtension(const char *name) {
  size_t n = strlen(name);
  // Needs at least one character before the four of the extension, so ".sfc" alone does not count.
  // It also keeps name + n - 4 from pointing before the string.
  if (n < 5) return false;
  for (const char *ext : kRomExtensions)
    if (strcasecmp(name + n - 4, ext) == 0) return true;
  return false;
}

int quillfen_rom_locate_sha256(const uint8_t digest[32], char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  if (!digest) return 0;
  char dirs[8][kQuillfenPathSlot];
  int count = quillfen_rom_search_dirs(dirs, 8);
  for (int i = 0; i < count; i++) {
    DIR *d = opendir(dirs[i]);
    if (!d) continue;
    // The order of directory entries is not fixed, so with several matching copies in a folder any
    // of them may be returned.
    while (struct dirent *e = readdir(d)) {
      if (!HasRomExtension(e->d_name)) continue;
      char path[1200];
      int n = snprintf(path, sizeof(path), "%s/%s", dirs[i], e->d_name);
      if (n < 0 || (size_t)n >= sizeof(path)) continue;
      struct stat st;
      // stat follows links, so a link to a regular file counts. This and the extension test come
      // first because the digest test has to read the whole file.
      if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!quillfen_rom_sha256_equals(path, digest)) continue;
      // A match too long for out is passed over and the search goes on, since another copy may
      // have a shorter path.
      if ((size_t)n >= out_size) continue;
      strcpy(out, path);
      closedir(d);
      return 1;
    }
    closedir(d);
  }
  return 0;
}

int quillfen_rom_locate_sha256_hex(const char *hex, char *out, size_t out_size) {
  // Emptied here as well, because a digest that does not parse returns before the search could do
  // it.
  if (out && out_size) out[0] = 0;
  uint8_t digest[32];
  if (!sha256_from_hex(hex, digest)) return 0;
  return quillfen_rom_locate_sha256(digest, out, out_size);
}

int quillfen_launcher_find_candidate(const char *cmdline_rom, const char *default_name,
                                     const char *expected_sha256, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  // The path is handed back as typed, without looking whether it exists. One that is too long
  // gives 0 at once instead of falling back to another ROM the user did not name.
  if (cmdline_rom && *cmdline_rom) {
    if (strlen(cmdline_rom) >= out_size) return 0;
    strcpy(out, cmdline_rom);
    return 1;
  }
  if (default_name && *default_name) {
    char cand[1100];
    char root[1024];
    // Tries the program's folder, then the game's root folder, then the name made absolute. The
    // first readable file wins by name alone; its digest is not compared.
    for (int which = 0; which < 3; which++) {
      int ok = 0;
      if (which == 0) ok = quillfen_exe_dir_path(default_name, cand, sizeof(cand));
      if (which == 1 && quillfen_game_root_dir(root, sizeof(root))) {
        int n = snprintf(cand, sizeof(cand), "%s/%s", root, default_name);
        ok = n >= 0 && (size_t)n < sizeof(cand);
      }
      if (which == 2) ok = quillfen_abspath(default_name, cand, sizeof(cand));
      if (!ok || !quillfen_rom_is_readable(cand) || strlen(cand) >= out_size) continue;
      strcpy(out, cand);
      return 1;
    }
  }
  // Last resort, as it may have to hash many files; unlike the steps above, it finds the ROM under
  // any file name with a known extension.
  if (quillfen_rom_locate_sha256_hex(expected_sha256, out, out_size)) {
    host_report_breadcrumb("rom found in the game folder: %s", out);
    return 1;
  }
  return 0;
}
