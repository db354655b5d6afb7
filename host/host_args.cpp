/*
 * Turns the command line into a HostArgs record and compacts the argument vector down to the words
 * it did not recognise. Parsing runs first, so that the program can pick its own options out of
 * what is left; the refusal of unknown options then works on that remainder. Both print the same
 * usage text when they fail. A successful parse without help also makes the paths absolute and
 * hands the coverage settings to the capture module.
 */
#include "host/host_args.h"

#include <cstdio>
#include <cstring>

#include "host/host_paths.h"
#include "runtime/tier2_capture.h"

// Options are matched by the parser's own comparisons, so a new one has to be added both here and
// there.
static const char kOptionHelp[] =
    "  <rom>                 ROM to run. Optional: the launcher or a\n"
    "                        cached rom.cfg supplies one otherwise.\n"
    "  --rom <path>          the same thing under a flag, for callers\n"
    "                        that build a command line programmatically.\n"
    "  --no-launcher         boot straight into the game.\n"
    "  --launcher            force the launcher even with a ROM given.\n"
    "  --config <path>       use this config.ini instead of anchoring to\n"
    "                        the executable's directory.\n"
    "  --expose-coverage-mod show the optional Coverage Capture mod.\n"
    "  --coverage-capture=on|off override capture for this run.\n"
    "  --paused              start paused.\n"
    "  --script <path>       run an input script.\n"
    "  --framedump <dir>     write frames to this directory.\n"
    "  --resume-state <path> load this save state before the first frame,\n"
    "                        then delete it (the in-game launcher's restart).\n"
    "  --help, -h            this message.\n";

void quillfen_host_args_usage(const char *program, const char *extra) {
  fprintf(stderr, "usage: %s [options] [<rom>]\n\n", program && *program ? program : "<game>");
  fputs(kOptionHelp, stderr);
  if (extra && *extra) fputs(extra, stderr);
}

int quillfen_host_args_parse(int *argc, char ***argv, HostArgs *args) {
  if (!argc || !argv || !*argv || !args) return 0;
  memset(args, 0, sizeof(*args));
  // Zero would mean off, so the cleared record needs -1 to show that the option was not given.
  args->coverage_capture = -1;

  int count = *argc;
  char **v = *argv;
  const char *program = count > 0 ? v[0] : nullptr;
  const char *flag_rom = nullptr;
  const char *positional = nullptr;
  // Options that take the next word as their value. --rom fills a local rather than the record, so
  // it can win over a positional ROM whichever comes first.
  struct PathOption {
    const char *name;
    const char **slot;
  } const kPathOptions[] = {
      {"--rom", &flag_rom},
      {"--config", &args->config_path},
      {"--script", &args->script_path},
      {"--framedump", &args->framedump_dir},
      {"--resume-state", &args->resume_state_path},
  };

  // Entry 0 stays in place, and unconsumed words are packed from entry 1. With "game --paused
  // --foo a.rom", --foo moves to entry 1 and the count becomes 2.
  int kept = 1;
  for (int i = 1; i < count; i++) {
    char *w = v[i];
    if (!w) continue;
    // Parsing goes on after help, so a malformed option later in the line still makes the call
    // fail.
    if (strcmp(w, "--help") == 0 || strcmp(w, "-h") == 0) {
      args->help = 1;
      continue;
    }
    if (strcmp(w, "--no-launcher") == 0) {
      args->no_launcher = 1;
      continue;
    }
    if (strcmp(w, "--launcher") == 0) {
      args->launcher = 1;
      continue;
    }
    if (strcmp(w, "--paused") == 0) {
      args->paused = 1;
      continue;
    }
    if (strcmp(w, "--expose-coverage-mod") == 0) {
      args->expose_coverage_mod = 1;
      continue;
    }
    // 19 is the length of the prefix including '=', so value starts right after it.
    if (strncmp(w, "--coverage-capture=", 19) == 0) {
      const char *value = w + 19;
      if (strcmp(value, "on") == 0) {
        args->coverage_capture = 1;
      } else if (strcmp(value, "off") == 0) {
        args->coverage_capture = 0;
      } else {
        fprintf(stderr, "--coverage-capture requires on or off\n");
        return 0;
      }
      continue;
    }
    bool taken = false;
    for (const PathOption &opt : kPathOptions) {
      if (strcmp(w, opt.name) != 0) continue;
      // The next word is taken whatever it looks like: "--rom --paused" gives a ROM path of
      // "--paused".
      if (i + 1 >= count || !v[i + 1]) {
        fprintf(stderr, "%s requires a path\n\n", opt.name);
        quillfen_host_args_usage(program, nullptr);
        return 0;
      }
      *opt.slot = v[++i];
      taken = true;
      break;
    }
    if (taken) continue;
    // Only the first plain word becomes the ROM; a second one, an empty word or a lone "-" stays
    // in the vector for the caller.
    if (!positional && w[0] && w[0] != '-') {
      positional = w;
      continue;
    }
    v[kept++] = w;  // kept <= i, so no word not yet visited is overwritten
  }
  // If nothing was consumed, kept equals count and the null goes into entry count, which main's
  // argv provides. An empty vector is left alone, since kept starts at 1.
  if (count >= 1) {
    v[kept] = nullptr;
    *argc = kept;
  }

  args->rom_path = flag_rom ? flag_rom : positional;
  // Help skips the launcher conflict check, the absolute paths and the capture setup, so the paths
  // are still the raw argument text.
  if (args->help) return 1;

  if (args->launcher && args->no_launcher) {
    fprintf(stderr, "--launcher and --no-launcher are mutually exclusive\n\n");
    quillfen_host_args_usage(program, nullptr);
    return 0;
  }
  // Compares the words as typed, so two spellings of the same file still print the note.
  if (flag_rom && positional && strcmp(flag_rom, positional) != 0)
    fprintf(stderr, "note: --rom %s overrides the positional ROM %s\n", flag_rom, positional);

  struct Absolute {
    const char **path;
    char *buf;
  } const kAbsolute[] = {
      {&args->rom_path, args->rom_buf},
      {&args->config_path, args->config_buf},
      {&args->script_path, args->script_buf},
      {&args->framedump_dir, args->framedump_buf},
      {&args->resume_state_path, args->resume_state_buf},
  };
  // When no absolute form can be made, the pointer keeps the argument text. Otherwise it points
  // into this same record, so a copied record would still refer to the original's buffers. 1024
  // must match the buffer sizes in HostArgs.
  for (const Absolute &a : kAbsolute)
    if (*a.path && quillfen_abspath(*a.path, a.buf, 1024)) *a.path = a.buf;

  tier2_capture_configure(args->expose_coverage_mod, -1, args->coverage_capture);
  return 1;
}

int quillfen_host_args_reject_unknown(int argc, char **argv, const char *program, const char *extra) {
  if (!argv) return 1;
  for (int i = 1; i < argc; i++) {
    const char *w = argv[i];
    // Plain words and a lone "-" pass, so a leftover second positional is not refused here.
    if (!w || w[0] != '-' || !w[1]) continue;
    fprintf(stderr, "unknown option: %s\n\n", w);
    quillfen_host_args_usage(program ? program : argv[0], extra);
    return 0;
  }
  return 1;
}
