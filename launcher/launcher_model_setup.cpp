// The gates around starting a game (setup wizard and Play), the BIOS state
// and choice of consoles that need one, the disc slots of multi-disc games,
// and the memory-card and disc probes run at initialisation.
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_model_media.h"

// Decides whether setup may finish and whether a game may start, from state that the rest of the
// code here keeps in the LauncherModel. A BIOS choice runs through the host's check and is then
// stored, refused, or held as an uncommitted change with the old path kept for going back.
// launcher_model_refresh_bios_status turns the stored path into the flags the gates read, so it
// has to follow a change of that path. Disc slots feed the selected path to
// launcher_model_set_rom, and lm_identify_disc supplies the verdict that the gates and the netplay
// check rely on.
static bool Empty(const char *s) { return !s || !*s; }
static bool IsDiscProfile(const LauncherModel *m) { return m->profile && m->profile->disc_media; }
// Verdicts 0 and 3 count as refused. lm_identify_disc clears the identity to verdict 0 first, so a
// disc profile with no disc chosen is refused as well.
static bool DiscRejected(const LauncherModel *m) {
  return m->disc_identity.verdict == 0 || m->disc_identity.verdict == 3;
}
// Tests m before reading disc_count, so callers need no null check of their own.
static bool ValidSlot(const LauncherModel *m, int i) { return m && i >= 0 && i < m->disc_count; }

// path made absolute when possible, cut to the field.
static void ResolvePath(const char *path, char (&out)[512]) {
  char absolute[PATH_MAX];
  // realpath also follows links and fails for a file that does not exist; such a path is kept as
  // given, so that a later check can still report it.
  if (!Empty(path) && realpath(path, absolute))
    lm_copy_text(out, absolute);
  else
    lm_copy_text(out, path);
}

// ---- Setup and launch gates

bool launcher_model_can_finish_setup(const LauncherModel *m) {
  if (!m || m->job_running) return false;
  if (!m->rom_chosen || !m->rom_path[0]) return false;
  // A game without a BIOS passes here, as does one whose refresh found OpenBIOS or a usable image.
  if (m->bios_used && !m->bios_ok) return false;
  // Sets of several discs need a file that opens in each slot; a single disc is covered by
  // rom_chosen and rom_path above.
  if (m->disc_count > 1)
    for (int i = 0; i < m->disc_count; i++)
      if (!lm_path_opens(lm_disc_slot_path(m, i))) return false;
  if (m->build_at_finish && !m->relaunch_ready) return false;
  if (IsDiscProfile(m)) {
    if (DiscRejected(m)) return false;
    // An accepted verdict is not enough when netplay is offered. The fallback in lm_identify_disc
    // gives verdict 1 but leaves known at 0, and so stops here.
    if (m->netplay_offered && !m->disc_identity.known) return false;
  }
  return true;
}

void launcher_model_finish_setup(LauncherModel *m) {
  // The gate is asked again, so a call made while it is closed changes nothing and writes no
  // sidecar.
  if (!launcher_model_can_finish_setup(m)) return;
  lm_persist_setup_sidecars(m);
  m->setup_open = 0;
  m->job_status[0] = 0;
  m->job_error[0] = 0;
}

bool launcher_model_can_launch(const LauncherModel *m) {
  // A size text of "--" counts as having no ROM, even when rom_chosen is set.
  if (!m || !m->rom_chosen || strcmp(m->rom_size_text, "--") == 0) return false;
  // Enabling the patch without naming a patch file blocks Play; switching the patch off opens the
  // gate again.
  if (m->rom_patch_offered && m->settings.rom_patch_enabled && !m->settings.rom_patch_path[0]) return false;
  // Disc profiles are judged by their identity, others by fingerprint. A ROM for which no
  // fingerprint exists passes without being verified.
  if (IsDiscProfile(m)) {
    if (DiscRejected(m)) return false;
  } else if (launcher_model_rom_has_fingerprint(m) && m->rom_verdict != kLauncherRomVerified) {
    return false;
  }
  if (m->bios_used && !m->bios_ok) return false;
  return !m->job_running;
}

bool launcher_model_netplay_disc_ok(const LauncherModel *m) {
  if (!m || !m->netplay_offered) return false;
  if (!IsDiscProfile(m)) return true;
  // Stricter than the Play gate, which refuses only verdicts 0 and 3: a disc with verdict 2 can be
  // played alone but not online. Verdict 1 also needs a known identity and a non-empty game id.
  return m->rom_chosen && m->disc_identity.verdict == 1 && m->disc_identity.known && m->disc_identity.game_id[0];
}

bool launcher_model_setup_media_confirm_only(const LauncherModel *m) {
  return m && m->setup_offered && !m->build_at_finish && (m->generate_cb || m->prepare_cb);
}

// ---- BIOS

bool launcher_model_bios_applies(const LauncherModel *m) { return m && m->bios_used && !m->bios_openbios; }

bool launcher_model_bios_missing(const LauncherModel *m) {
  return launcher_model_bios_applies(m) && !m->bios_ok;
}

// Recomputes the BIOS flags and status text from settings.bios_path. The flags are cleared first,
// so an early return leaves no result from an earlier path behind.
void launcher_model_refresh_bios_status(LauncherModel *m) {
  if (!m) return;
  m->bios_openbios = m->bios_error_shown = m->bios_ok = m->bios_flag = m->bios_needs_prepare = 0;
  m->bios_status[0] = 0;
  if (!m->bios_used) {
    // The gates also test bios_used, but a game without a BIOS still reads as ok to code that
    // looks at bios_ok alone.
    m->bios_ok = 1;
    return;
  }
  const char *path = m->settings.bios_path;
  RecompLauncherCBiosResult r{};
  int ok;
  // The verify callback wins over the probe because it also receives the ROM path, or an empty
  // string when no ROM is chosen. With neither callback, a path is ok when its file opens, and an
  // empty path stands for OpenBIOS.
  if (m->bios_verify_cb) {
    ok = m->bios_verify_cb(m->bios_user_data, path, m->rom_chosen ? m->rom_path : "", &r);
  } else if (m->bios_probe_cb) {
    ok = m->bios_probe_cb(path, &r);
  } else {
    if (path[0]) {
      if (lm_path_opens(path))
        m->bios_ok = 1;
      else
        lm_copy_text(m->bios_status, "BIOS file not found.");
    } else {
      m->bios_ok = 1;
      lm_copy_text(m->bios_status, "Using OpenBIOS.");
    }
    return;
  }
  // bios_ok is still 0 from the reset, so a failed check keeps the gates closed.
  if (!ok) {
    lm_copy_text(m->bios_status, "BIOS verification failed.");
    return;
  }
  // The text was filled by a callback, so its end is forced before it is read as a string.
  r.text[sizeof(r.text) - 1] = 0;
  m->bios_openbios = r.openbios != 0;
  // OpenBIOS is ok even when the callback does not also set usable.
  m->bios_ok = r.openbios || r.usable;
  m->bios_flag = r.flag != 0;
  // Without a path there is no image to prepare, whatever the callback reports.
  m->bios_needs_prepare = path[0] && r.needs_prepare;
  lm_copy_text(m->bios_status, r.text);
  // Supplies a text only when the callback gave none and the host has no hint of its own to show.
  if (!path[0] && !m->bios_status[0] && m->bios_ok && Empty(m->bios_hint))
    lm_copy_text(m->bios_status, "Using OpenBIOS.");
}

// Forgets the held change without touching settings.bios_path, so whichever path is in the
// settings stays.
static void DropUncommittedBios(LauncherModel *m) {
  m->bios_uncommitted = 0;
  m->bios_previous_path[0] = 0;
  m->bios_pending_path[0] = 0;
}

// The new path is already in settings.bios_path, so committing means forgetting the old one and
// writing the sidecars.
void lm_bios_commit_uncommitted(LauncherModel *m) {
  if (!m || !m->bios_uncommitted) return;
  DropUncommittedBios(m);
  lm_persist_setup_sidecars(m);
}

// Stores path as the BIOS path (empty clears), refreshes and remembers it.
static void StoreBiosPath(LauncherModel *m, const char *path) {
  lm_copy_text(m->settings.bios_path, path);
  DropUncommittedBios(m);
  // Both this refresh and the sidecar writer read settings.bios_path, so the path has to be stored
  // before them.
  launcher_model_refresh_bios_status(m);
  lm_persist_setup_sidecars(m);
}

// Stores the path whatever the check says about it; launcher_model_request_bios_path is the one
// that can refuse a file or hold it back.
void launcher_model_set_bios_path(LauncherModel *m, const char *path) {
  if (!m) return;
  char resolved[512];
  ResolvePath(path, resolved);
  StoreBiosPath(m, resolved);
}

void launcher_model_request_bios_path(LauncherModel *m, const char *path) {
  if (!m) return;
  char resolved[512];
  ResolvePath(path, resolved);
  // Choosing the current file again is no change, so it neither runs the callback nor drops a held
  // change.
  if (strcmp(resolved, m->settings.bios_path) == 0) return;
  if (!m->bios_verify_cb && !m->bios_probe_cb) {
    StoreBiosPath(m, resolved);
    return;
  }
  // Clearing the path needs no check and takes effect at once, inside the wizard or out of it.
  if (!resolved[0]) {
    StoreBiosPath(m, "");
    return;
  }
  RecompLauncherCBiosResult r{};
  const int ok = m->bios_verify_cb ? m->bios_verify_cb(m->bios_user_data, resolved, m->rom_chosen ? m->rom_path : "", &r)
                                   : m->bios_probe_cb(resolved, &r);
  // A check that fails is treated as a BIOS that needs preparing, not as a refused file, so the
  // choice can still go on to a build.
  if (!ok) {
    r = RecompLauncherCBiosResult{};
    lm_copy_text(r.text, "BIOS verification failed.");
    r.needs_prepare = 1;
  }
  r.text[sizeof(r.text) - 1] = 0;
  // A refusal leaves settings.bios_path and bios_ok alone; only the message and the error flag
  // change.
  if (!r.usable && !r.needs_prepare) {
    lm_copy_text(m->bios_status, r.text[0] ? r.text : "That file is not a usable BIOS.");
    m->bios_error_shown = 1;
    return;
  }
  if (r.needs_prepare) {
    lm_copy_text(m->bios_pending_path, resolved);
    lm_copy_text(m->bios_status, r.text[0] ? r.text
                                           : "This retail BIOS is not compiled into the current build. Generate & "
                                             "rebuild to add it (or Use OpenBIOS).");
    // Outside the wizard the player is asked first. Until launcher_model_bios_confirm_accept runs,
    // the new path lives only in bios_pending_path and the settings keep the old one.
    if (!m->setup_open) {
      m->bios_confirm_pending = 1;
      return;
    }
    // The refresh below clears bios_status, so the message is put aside and restored if the
    // refresh leaves none.
    char status[sizeof(m->bios_status)];
    lm_copy_text(status, m->bios_status);
    // Only the first held change records the old path. Going from A to B and then to C keeps A, so
    // a revert returns to the last committed path and not to B.
    if (!m->bios_uncommitted) lm_copy_text(m->bios_previous_path, m->settings.bios_path);
    lm_copy_text(m->settings.bios_path, resolved);
    m->bios_uncommitted = 1;
    launcher_model_refresh_bios_status(m);
    if (!m->bios_status[0]) lm_copy_text(m->bios_status, status);
    return;
  }
  StoreBiosPath(m, resolved);
}

// Puts the BIOS change back and reopens the wizard at the BIOS step.
static void CannotGoOn(LauncherModel *m) {
  lm_bios_revert_uncommitted(m);
  m->setup_open = 1;
  m->setup_step = 1;
  m->setup_resume_after_bios = 0;
}

// Builds what the chosen BIOS needs: its own job, or the toolchain and the
// prepare job; every way that cannot go on puts the change back.
static void PrepareBios(LauncherModel *m) {
  if (m->job_running) return;
  // Without setup there is no job that could prepare the BIOS, so the held change cannot be kept.
  if (!m->setup_offered) {
    lm_bios_revert_uncommitted(m);
    m->setup_resume_after_bios = 0;
    return;
  }
  // The wizard and both prompts close before a job starts; CannotGoOn opens the wizard again when
  // the start fails.
  m->setup_open = 0;
  m->bios_confirm_pending = 0;
  m->bios_play_prompt = 0;
  // The BIOS's own job comes first, since it needs neither the toolchain nor a disc. Once tried,
  // it does not fall back to the disc build.
  if (m->bios_prepare_cb && m->settings.bios_path[0]) {
    if (!launcher_model_begin_bios_prepare(m)) CannotGoOn(m);
    return;
  }
  if (m->toolchain_step) {
    // Asks again at this point, since the toolchain may have been installed since the last look.
    // The flag is only raised here, never lowered.
    if (m->toolchain_ready_cb && m->toolchain_ready_cb()) m->toolchain_ready = 1;
    if (!m->toolchain_ready) {
      // Coming from the wizard, or with a build due at its end, the player goes to step 0 and the
      // BIOS change stays held. Otherwise the change is put back.
      if (m->setup_resume_after_bios || m->build_at_finish) {
        m->setup_open = 1;
        m->setup_step = 0;
      } else {
        lm_bios_revert_uncommitted(m);
      }
      m->setup_resume_after_bios = 0;
      return;
    }
  }
  // The start persists the sidecars itself, once the job has the slot.
  if (m->rom_chosen && (m->generate_cb || m->prepare_cb)) {
    if (!launcher_model_start_prepare_disc(m, m->rom_path)) CannotGoOn(m);
    return;
  }
  CannotGoOn(m);
}

void launcher_model_bios_confirm_accept(LauncherModel *m) {
  if (!m || m->job_running) return;
  m->bios_confirm_pending = 0;
  // The old path is saved before the pending one replaces it, and the swap comes before
  // PrepareBios, which looks at settings.bios_path to choose the job.
  lm_copy_text(m->bios_previous_path, m->settings.bios_path);
  lm_copy_text(m->settings.bios_path, m->bios_pending_path);
  m->bios_uncommitted = 1;
  launcher_model_refresh_bios_status(m);
  PrepareBios(m);
}

// While the question was open settings.bios_path was not changed, so nothing needs putting back;
// the refresh swaps the message about the refused file for the status of the one in use.
void launcher_model_bios_confirm_cancel(LauncherModel *m) {
  if (!m) return;
  m->bios_confirm_pending = 0;
  m->bios_error_shown = 0;
  if (m->setup_resume_after_bios) {
    m->setup_resume_after_bios = 0;
    m->setup_open = 1;
  }
  launcher_model_refresh_bios_status(m);
}

// True when the BIOS is what stands in the way of Play. A missing ROM, a running job or a refused
// disc returns false first, so a BIOS prompt does not appear for those.
bool launcher_model_bios_blocks_play(const LauncherModel *m) {
  if (!m || !m->bios_used || m->job_running || !m->rom_chosen || strcmp(m->rom_size_text, "--") == 0) return false;
  if (IsDiscProfile(m) && DiscRejected(m)) return false;
  if (!m->settings.bios_path[0]) return false;
  // Tested before the hint: a host hint excuses a BIOS that is merely not ok, but not one that
  // still has to be prepared.
  if (m->bios_needs_prepare) return true;
  if (!Empty(m->bios_hint)) return false;
  return !m->bios_ok;
}

void launcher_model_bios_play_prompt(LauncherModel *m) {
  if (m) m->bios_play_prompt = 1;
}

void launcher_model_bios_play_use_openbios(LauncherModel *m) {
  if (!m) return;
  // With the path already empty the request returns at once, so the prompt is closed here and not
  // left to it.
  launcher_model_request_bios_path(m, "");
  m->bios_play_prompt = 0;
}

void launcher_model_bios_play_generate(LauncherModel *m) {
  if (!m) return;
  PrepareBios(m);
  // PrepareBios returns early while a job runs and leaves the prompt set, so it is cleared here in
  // every case.
  m->bios_play_prompt = 0;
}

void launcher_model_bios_play_cancel(LauncherModel *m) {
  if (m) m->bios_play_prompt = 0;
}

bool launcher_model_setup_needs_bios_regen(const LauncherModel *m) {
  return m && m->setup_offered && m->bios_used && m->bios_needs_prepare;
}

bool launcher_model_bios_prepare_available(const LauncherModel *m) {
  return m && m->setup_offered && m->bios_prepare_cb;
}

const char *launcher_model_bios_prepare_title(const LauncherModel *m) {
  return m && !Empty(m->bios_prepare_title) ? m->bios_prepare_title : "Prepare this BIOS";
}

const char *launcher_model_bios_prepare_note(const LauncherModel *m) {
  return m && !Empty(m->bios_prepare_note)
             ? m->bios_prepare_note
             : "This BIOS is not part of the build yet. Preparing it compiles a backend from your own image on this "
               "machine, once; no disc or rebuild is needed. Or switch back to OpenBIOS to play now.";
}

const char *launcher_model_bios_prepare_button(const LauncherModel *m) {
  return m && !Empty(m->bios_prepare_button) ? m->bios_prepare_button : "Prepare BIOS";
}

// The BIOS regeneration applies: setup, a BIOS that needs preparing.
static bool RegenApplies(const LauncherModel *m) {
  return m && m->setup_offered && m->bios_used && m->settings.bios_path[0] && m->bios_needs_prepare;
}

// Gives the first reason that stops the regeneration. Null means either that nothing stops it or
// that it does not apply, which is why launcher_model_can_start_bios_regen tests both.
const char *launcher_model_setup_bios_regen_blocker(const LauncherModel *m) {
  if (!RegenApplies(m)) return nullptr;
  if (m->job_running) return "Wait for the current job to finish";
  // The BIOS's own job uses no disc, so the generate and disc checks below do not concern it.
  if (m->bios_prepare_cb) return nullptr;
  if (!m->generate_cb && !m->prepare_cb) return "Generate is unavailable (project/SDK not found)";
  if (!m->rom_chosen || strcmp(m->rom_size_text, "--") == 0) return "Select a disc image first";
  if (launcher_model_discs_ready_count(m) < m->disc_count) return "Locate every disc of the set first";
  if (IsDiscProfile(m) && DiscRejected(m)) return "Disc image not accepted";
  return nullptr;
}

bool launcher_model_can_start_bios_regen(const LauncherModel *m) {
  return RegenApplies(m) && !launcher_model_setup_bios_regen_blocker(m);
}

void launcher_model_setup_start_bios_regen(LauncherModel *m) {
  if (!launcher_model_can_start_bios_regen(m)) return;
  // Has to be set before PrepareBios closes the wizard, because PrepareBios reads it to decide
  // whether to return there when the toolchain is not ready.
  if (m->setup_open) m->setup_resume_after_bios = 1;
  PrepareBios(m);
}

// ---- Discs

int launcher_model_disc_count(const LauncherModel *m) { return m ? m->disc_count : 0; }

int launcher_model_disc_selected(const LauncherModel *m) {
  if (!m || m->disc_count <= 0) return -1;
  // A stored index past the end is pulled back: with 3 discs, 5 gives 2. No discs at all gives -1.
  return lm_clamp(m->disc_selected, 0, m->disc_count - 1);
}

// Numbers shown to the player start at 1. A row without a positive number falls back to its
// position, so slot 2 becomes disc 3; 0 marks an invalid slot.
int launcher_model_disc_number(const LauncherModel *m, int i) {
  if (!ValidSlot(m, i)) return 0;
  const int number = m->disc_rows ? m->disc_rows[i].number : 0;
  return number > 0 ? number : i + 1;
}

const char *launcher_model_disc_label(LauncherModel *m, int i) {
  if (!ValidSlot(m, i)) return "";
  if (m->disc_rows && !Empty(m->disc_rows[i].label)) return m->disc_rows[i].label;
  // Each slot has its own buffer, so labels of different slots can be held at once; asking for the
  // same slot again rewrites its text.
  snprintf(m->disc_label_buf[i], sizeof(m->disc_label_buf[i]), "Disc %d", launcher_model_disc_number(m, i));
  return m->disc_label_buf[i];
}

const char *launcher_model_disc_path(const LauncherModel *m, int i) {
  return ValidSlot(m, i) ? lm_disc_slot_path(m, i) : "";
}

void launcher_model_select_disc(LauncherModel *m, int i) {
  if (!ValidSlot(m, i) || i == m->disc_selected) return;
  m->disc_selected = i;
  char path[512];
  // Copied so that the argument does not point into the model while launcher_model_set_rom updates
  // it.
  lm_copy_text(path, lm_disc_slot_path(m, i));
  launcher_model_set_rom(m, path);
}

void launcher_model_set_disc_path(LauncherModel *m, int i, const char *path) {
  if (!ValidSlot(m, i)) return;
  if (!path) path = "";
  const size_t n = strlen(path);
  // An SBI file is not a disc but a patch for the one already in the slot. The length test keeps
  // the pointer from starting before a path shorter than four characters.
  if (n >= 4 && strcasecmp(path + n - 4, ".sbi") == 0) {
    const char *slot = lm_disc_slot_path(m, i);
    if (!slot[0] || !m->sbi_patch_cb) {
      lm_copy_text(m->job_error, "Select a supported disc first, then select its matching SBI file.");
      return;
    }
    char patched[512] = {0};
    m->job_error[0] = 0;
    // The patched image goes through this function again, so it fills the slot and, if selected,
    // becomes the ROM. A failed, unterminated or empty result leaves the slot as it was.
    if (m->sbi_patch_cb(slot, path, patched, sizeof(patched), m->job_error, sizeof(m->job_error)) &&
        memchr(patched, 0, sizeof(patched)) && patched[0])
      launcher_model_set_disc_path(m, i, patched);
    m->job_error[sizeof(m->job_error) - 1] = 0;
    return;
  }
  lm_copy_text(m->disc_paths[i], path);
  // Other slots only remember their path; the selected one is also what the game runs from.
  if (i == m->disc_selected) {
    char current[512];
    lm_copy_text(current, m->disc_paths[i]);
    launcher_model_set_rom(m, current);
  }
}

const char *launcher_model_disc_suggested_name(const LauncherModel *m, int i) {
  if (!ValidSlot(m, i) || !m->disc_rows || Empty(m->disc_rows[i].default_path)) return "";
  const char *base = m->disc_rows[i].default_path;
  // Cuts at the last separator of either kind: "sets\a/b.cue" gives "b.cue", and a path ending in
  // a separator gives an empty name.
  for (const char *p = base; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

bool launcher_model_disc_ready(const LauncherModel *m, int i) {
  return ValidSlot(m, i) && lm_path_opens(lm_disc_slot_path(m, i));
}

// Opens each slot's file on every call and remembers nothing, so the count follows files that come
// and go.
int launcher_model_discs_ready_count(const LauncherModel *m) {
  int n = 0;
  for (int i = 0; m && i < m->disc_count; i++) n += launcher_model_disc_ready(m, i);
  return n;
}

// Replaces every case-insensitive "<word><gap><from>" not followed by a digit
// with the same word and gap and to; the count of replacements (-1 when the
// result does not fit 511 characters).
static int ReplaceDiscNumber(const char *src, const char *word, const char *gap, int from, int to, char (&out)[512]) {
  char from_text[16], to_text[16];
  snprintf(from_text, sizeof(from_text), "%d", from);
  snprintf(to_text, sizeof(to_text), "%d", to);
  const size_t wlen = strlen(word), glen = strlen(gap), flen = strlen(from_text);
  std::string result;
  int count = 0;
  for (const char *p = src; *p;) {
    // The tests run in order and stop at the first mismatch, which keeps the reads inside the
    // string. From 1 to 2, "Game (Disc 1).cue" becomes "Game (Disc 2).cue", while "Disc 12" stays.
    if (strncasecmp(p, word, wlen) == 0 && strncmp(p + wlen, gap, glen) == 0 &&
        strncmp(p + wlen + glen, from_text, flen) == 0 && !(p[wlen + glen + flen] >= '0' && p[wlen + glen + flen] <= '9')) {
      result.append(p, wlen + glen);
      result += to_text;
      p += wlen + glen + flen;
      count++;
    } else {
      result += *p++;
    }
  }
  if (result.size() >= sizeof(out)) return -1;
  memcpy(out, result.c_str(), result.size() + 1);
  return count;
}

// Guesses the paths of missing discs from the first slot that opens, by changing the disc number
// in its path. Slots that already open are kept, and a guess is taken only if its file opens.
int launcher_model_autofill_sibling_discs(LauncherModel *m) {
  if (!m || m->disc_count < 2) return 0;
  int source = -1;
  for (int i = 0; i < m->disc_count && source < 0; i++)
    if (lm_path_opens(lm_disc_slot_path(m, i))) source = i;
  if (source < 0) return 0;
  char source_path[512];
  lm_copy_text(source_path, lm_disc_slot_path(m, source));
  const int from = launcher_model_disc_number(m, source);
  static const char *const kWords[] = {"disc", "cd"};
  static const char *const kGaps[] = {" ", ""};
  int filled = 0;
  for (int i = 0; i < m->disc_count; i++) {
    if (i == source || lm_path_opens(lm_disc_slot_path(m, i))) continue;
    const int to = launcher_model_disc_number(m, i);
    bool done = false;
    for (const char *word : kWords) {
      for (const char *gap : kGaps) {
        char candidate[512];
        // Tries "disc 1", "disc1", "cd 1" and "cd1" in that order until one fits. Folder names
        // change too: "/Disc 1/Game Disc 1.cue" leads to "/Disc 2/Game Disc 2.cue". No match (0)
        // and a result that is too long (-1) are both skipped.
        if (done || ReplaceDiscNumber(source_path, word, gap, from, to, candidate) <= 0) continue;
        if (!lm_path_opens(candidate)) continue;
        launcher_model_set_disc_path(m, i, candidate);
        filled++;
        done = true;
      }
    }
  }
  return filled;
}

// ---- Probes run by initialisation and ROM choice

void lm_inspect_memcard(LauncherModel *m, int card) {
  if (!m || card < 0 || card > 1) return;
  // Cleared first so that a card that cannot be read does not look inspected. memcard_status keeps
  // its old mask, so it counts only while memcard_inspected is 1.
  m->memcard_formatted[card] = 0;
  m->memcard_inspected[card] = 0;
  if (!m->memcard_inspect_cb || !m->settings.memcard_path[card][0]) return;
  RecompLauncherCMemcardInfo info{};
  if (!m->memcard_inspect_cb(m->settings.memcard_path[card], &info)) return;
  uint16_t mask = 0;
  // One bit for each block, block 0 lowest: blocks 0, 1 and 4 in use give 0x13.
  for (int b = 0; b < 15; b++)
    if (info.block_used[b]) mask |= (uint16_t)(1u << b);
  m->memcard_status[card] = mask;
  m->memcard_formatted[card] = info.formatted != 0;
  m->memcard_inspected[card] = 1;
}

static void TerminateIdentity(RecompLauncherCDiscIdentity &d) {
  d.game_id[sizeof(d.game_id) - 1] = 0;
  d.region[sizeof(d.region) - 1] = 0;
  d.title[sizeof(d.title) - 1] = 0;
  d.detail[sizeof(d.detail) - 1] = 0;
}

// Asks the host's callback, then the profile's reader, and falls back to a placeholder when there
// is no reader. A failed callback passes on to the next source, but a failed reader ends with the
// cleared identity, which the gates refuse.
void lm_identify_disc(LauncherModel *m) {
  if (!m) return;
  m->disc_identity = RecompLauncherCDiscIdentity{};
  if (!m->rom_chosen) return;
  RecompLauncherCDiscIdentity id{};
  if (m->disc_game_id_cb && m->disc_game_id_cb(m->rom_path, &id)) {
    m->disc_identity = id;
    TerminateIdentity(m->disc_identity);
    return;
  }
  const RecompLauncherCDiscIdFn reader = m->profile ? m->profile->identify_disc : nullptr;
  if (reader) {
    // A callback that failed may have filled part of id, so the reader starts from a clean one.
    id = RecompLauncherCDiscIdentity{};
    if (reader(m->rom_path, &id)) m->disc_identity = id;
    TerminateIdentity(m->disc_identity);
    return;
  }
  RecompLauncherCDiscIdentity &d = m->disc_identity;
  // With nothing to read the disc, it is accepted so that the game can be played. known stays 0,
  // which keeps a disc profile from netplay.
  lm_copy_text(d.game_id, "UNKNOWN-ID");
  lm_copy_text(d.region, Empty(m->region_label) ? "NTSC-U" : m->region_label);
  d.accepted = 1;
  d.verdict = 1;
}
