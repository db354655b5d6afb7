// ROM choice and identification: the chosen file is measured, hashed and
// judged against what the descriptor expects and the catalogue of known
// dumps; the verdict is told in words.
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/crc32.h"
#include "host/rom_image_verify.h"
#include "host/sha1.h"
#include "host/sha256.h"
#include "launcher/launcher_model_internal.h"

// Null and "" both count as absent, so optional descriptor texts may be left out either way.
static bool Empty(const char *s) { return !s || !*s; }

// Appends at the terminator already in buf, so the caller must start from a terminated string,
// usually by setting buf[0] to 0. Text that does not fit is cut silently and the result stays
// terminated.
void lm_appendf(char *buf, size_t size, const char *format, ...) {
  if (!buf || !size) return;
  size_t len = strnlen(buf, size);
  // No terminator within size: the last byte is given up for one, and nothing is appended.
  if (len >= size) {
    buf[size - 1] = 0;
    return;
  }
  // One free byte is the terminator's own, so there is room for text only from two on: 639
  // characters in a 640-byte buffer return here.
  if (size - len < 2) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf + len, size - len, format, ap);
  va_end(ap);
}

static const char *MediaWord(const LauncherModel *m) { return Empty(m->media_word) ? "ROM" : m->media_word; }

static bool IsDiscProfile(const LauncherModel *m) { return m->profile && m->profile->disc_media; }

// True when the descriptor names any digest at all. Without this test a file would pass for the
// mere lack of anything to compare with.
static bool ExpectsDigest(const LauncherModel *m) {
  return m->expected_crc32_present || m->expected_sha256_count > 0 || m->accepted_sha1_count > 0;
}

static bool AnyRequiredRow(const LauncherModel *m) {
  for (int i = 0; m->revisions && i < m->revision_count; i++)
    if (m->revisions[i].required) return true;
  return false;
}

// Words what the game accepts. Required rows are joined with " or ", each with the strongest
// digest it names (SHA-256, then SHA-1, then CRC32); only without such rows is a digest of the
// descriptor used. The text stays empty when neither exists, and callers test for that.
void lm_rom_requirement(const LauncherModel *m, char out[640]) {
  out[0] = 0;
  if (!m) return;
  bool first = true;
  for (int i = 0; m->revisions && i < m->revision_count; i++) {
    const RecompLauncherCRomRevision &row = m->revisions[i];
    if (!row.required) continue;
    if (!first) lm_appendf(out, 640, " or ");
    first = false;
    lm_appendf(out, 640, "%s", Empty(row.name) ? "the supported ROM" : row.name);
    if (!Empty(row.sha256_hex))
      lm_appendf(out, 640, " (SHA-256 %s)", row.sha256_hex);
    else if (!Empty(row.sha1_hex))
      lm_appendf(out, 640, " (SHA-1 %s)", row.sha1_hex);
    else if (!Empty(row.crc32_hex))
      lm_appendf(out, 640, " (CRC32 %s)", row.crc32_hex);
  }
  if (!first) return;
  // Just the first accepted digest is named, though lm_identify_rom takes any in the list.
  if (m->expected_sha256 && m->expected_sha256_count > 0) {
    char hex[65];
    sha256_hex(m->expected_sha256[0], hex);
    lm_appendf(out, 640, "the ROM it was built from (SHA-256 %s)", hex);
  } else if (m->accepted_sha1 && m->accepted_sha1_count > 0 && m->accepted_sha1[0]) {
    lm_appendf(out, 640, "the ROM it was built from (SHA-1 %s)", m->accepted_sha1[0]);
  } else if (m->expected_crc32_present) {
    lm_appendf(out, 640, "the ROM it was built from (CRC32 %08X)", m->expected_crc32);
  }
}

// A row matches when it names at least one digest and every digest it names
// is the image's.
static bool RowMatches(const RecompLauncherCRomRevision &row, const LauncherModel *m) {
  // The two arrays must keep the same digest order, as they are compared index by index. The
  // image's side has to be filled in before, which lm_identify_rom does right after hashing.
  const char *mine[3] = {row.sha256_hex, row.sha1_hex, row.crc32_hex};
  const char *image[3] = {m->rom_sha256_hex, m->rom_sha1_hex, m->rom_crc32_hex};
  bool any = false;
  for (int i = 0; i < 3; i++) {
    if (Empty(mine[i])) continue;
    any = true;
    // One contradicting digest rules the row out: a right CRC32 beside a wrong SHA-1 is no match.
    // Hex letters may be in either case.
    if (strcasecmp(mine[i], image[i]) != 0) return false;
  }
  return any;
}

// The archive format the file's first bytes announce, or null.
static const char *ArchiveKind(const uint8_t *d, size_t n) {
  // "PK" alone is too weak a sign, so the next two bytes must also be one of three known record
  // marks. The length tests come first to keep short files from being read past their end.
  if (n >= 4 && d[0] == 'P' && d[1] == 'K' &&
      ((d[2] == 0x07 && d[3] == 0x08) || (d[2] == 0x05 && d[3] == 0x06) || (d[2] == 0x03 && d[3] == 0x04)))
    return "ZIP";
  static const uint8_t k7z[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  if (n >= 6 && memcmp(d, k7z, 6) == 0) return "7-Zip";
  if (n >= 6 && memcmp(d, "Rar!\x1a\x07", 6) == 0) return "RAR";
  if (n >= 2 && d[0] == 0x1F && d[1] == 0x8B) return "gzip";
  return nullptr;
}

// Hashes the image without its copier or iNES header, compares it with the descriptor's digests
// and the revision table, and settles the verdict by the first rule that applies: digests,
// archive, required row, nothing to judge by, and at last a refusal with its reason. The caller
// has already cleared the results of the previous ROM.
static void lm_identify_rom(LauncherModel *m, const uint8_t *bytes, size_t size) {
  size_t skip = 0;
  // Dumps come in whole kilobytes, so a remainder of 512 means a header in front: 524800 bytes are
  // 512 KB plus 512. An iNES file leaves a remainder of 16 instead and is told by its mark.
  if (size % 1024 == 512)
    skip = 512;  // copier header
  else if (size > 16 && memcmp(bytes, "NES\x1a", 4) == 0)
    skip = 16;
  const uint8_t *image = bytes + skip;
  const size_t image_size = size - skip;

  uint8_t sha256[32], sha1[20];
  sha256_compute(image, image_size, sha256);
  snes_sha1_compute(image, image_size, sha1);
  const uint32_t crc = crc32_compute(image, image_size);
  // These texts must be written before the SHA-1 comparison and RowMatches below, which read them
  // from the model.
  sha256_hex(sha256, m->rom_sha256_hex);
  sha1_hex(sha1, m->rom_sha1_hex);
  crc32_hex(crc, m->rom_crc32_hex);

  // The presence flag is tested too, so an unset expected value cannot match by chance.
  m->crc_match = m->expected_crc32_present && crc == m->expected_crc32;
  m->sha256_match = 0;
  for (uint64_t i = 0; m->expected_sha256 && i < m->expected_sha256_count; i++)
    if (memcmp(m->expected_sha256[i], sha256, 32) == 0) m->sha256_match = 1;
  m->sha1_match = 0;
  for (uint64_t i = 0; m->accepted_sha1 && i < m->accepted_sha1_count; i++)
    if (m->accepted_sha1[i] && strcasecmp(m->accepted_sha1[i], m->rom_sha1_hex) == 0) m->sha1_match = 1;

  // The first matching row wins, except that a required row replaces one that is not: if rows 0
  // and 2 both match and only row 2 is required, row 2 is taken.
  int winner = -1;
  for (int i = 0; m->revisions && i < m->revision_count; i++) {
    if (!RowMatches(m->revisions[i], m)) continue;
    if (winner < 0 || (m->revisions[i].required && !m->revisions[winner].required)) winner = i;
  }
  if (winner >= 0) lm_copy_text(m->rom_identified_as, m->revisions[winner].name);

  const bool sha256_expected = m->expected_sha256 && m->expected_sha256_count > 0;
  const bool sha1_expected = m->accepted_sha1 && m->accepted_sha1_count > 0;
  // Each kind of digest the descriptor gives must agree, while within a list one hit is enough.
  // With a CRC32 and two SHA-256 values, the CRC32 and either of the two must match.
  bool passes;
  if (m->expected_crc32_present)
    passes = m->crc_match && (!sha256_expected || m->sha256_match);
  else
    passes = !sha256_expected || m->sha256_match;
  if (ExpectsDigest(m) && passes && (!sha1_expected || m->sha1_match)) {
    m->rom_verdict = kLauncherRomVerified;
    return;
  }

  const char *media = MediaWord(m);
  // Tested only for an image no row knows. It looks at bytes rather than image, because an archive
  // whose size happens to leave 512 would have its mark skipped as a header.
  if (winner < 0) {
    if (const char *kind = ArchiveKind(bytes, size)) {
      m->rom_verdict = kLauncherRomArchive;
      snprintf(m->rom_detail, sizeof(m->rom_detail),
               "This is a %s archive, not a %s. Extract it first, then select the %s file that was inside.", kind,
               media, media);
      return;
    }
  }
  // A required row verifies the ROM even when the descriptor's own digests did not.
  if (winner >= 0 && m->revisions[winner].required) {
    m->rom_verdict = kLauncherRomVerified;
    return;
  }
  // Nothing says which ROM is wanted, so the file is neither confirmed nor refused; a name found
  // in the table is still kept in rom_identified_as.
  if (!ExpectsDigest(m) && !AnyRequiredRow(m)) {
    m->rom_verdict = kLauncherRomUnverified;
    return;
  }

  char need[640];
  lm_rom_requirement(m, need);
  const char *game = Empty(m->game_name) ? "This game" : m->game_name;
  // lm_appendf adds to what is there, so the text must start empty.
  m->rom_detail[0] = 0;
  if (winner < 0) {
    m->rom_verdict = kLauncherRomUnknown;
    char described[256];
    described[0] = 0;
    // The callback's text is used only if it reports success, left a terminator within the buffer
    // and wrote something; otherwise the general wording is taken. The memchr keeps "%s" from
    // running past described.
    if (m->describe_rom_cb &&
        m->describe_rom_cb(m->describe_rom_user, image, image_size, described, sizeof(described)) &&
        memchr(described, 0, sizeof(described)) && described[0])
      lm_appendf(m->rom_detail, sizeof(m->rom_detail), "This file matches no known dump. %s %s needs %s.",
                 described, game, need);
    else
      lm_appendf(m->rom_detail, sizeof(m->rom_detail),
                 "This file matches no known dump: it may be another revision or region, a hack, a translation "
                 "or a bad dump. %s needs %s.",
                 game, need);
  } else {
    const RecompLauncherCRomRevision &row = m->revisions[winner];
    // The image is a known dump, just not an accepted one, so it can be called by its name and the
    // row's note can be added.
    m->rom_verdict = kLauncherRomWrongDump;
    lm_appendf(m->rom_detail, sizeof(m->rom_detail), "This is %s. %s needs %s.",
               Empty(row.name) ? "a different ROM" : row.name, game, need);
    if (!Empty(row.note)) lm_appendf(m->rom_detail, sizeof(m->rom_detail), " %s", row.note);
  }
  if (!Empty(m->rom_hint)) lm_appendf(m->rom_detail, sizeof(m->rom_detail), " %s", m->rom_hint);
}

// The length test comes first, since s + n - k would point before the string for a name shorter
// than the suffix.
static bool EndsWithNoCase(const char *s, const char *suffix) {
  size_t n = strlen(s), k = strlen(suffix);
  return n >= k && strcasecmp(s + n - k, suffix) == 0;
}

// The file name without folder and extension, cut to 127 characters.
static void Stem(const char *path, char (&out)[128]) {
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  lm_copy_text(out, base);
  // The dot is looked for after the folder is gone, so "v1.2/game" keeps its name, and only the
  // last one cuts: "game.v1.cue" becomes "game.v1".
  if (char *dot = strrchr(out, '.')) *dot = 0;
}


// Selects the disc slot that holds the new media, or stores it in the
// selected slot.
static void SelectDiscSlot(LauncherModel *m) {
  if (m->disc_count <= 0) {
    m->disc_selected = -1;
    m->settings.disc_number = 0;
    return;
  }
  // Brings the selection into range first, as it indexes disc_paths and disc_rows below.
  if (m->disc_selected < 0) m->disc_selected = 0;
  if (m->disc_selected >= m->disc_count) m->disc_selected = m->disc_count - 1;
  char stem[128];
  Stem(m->rom_path, stem);
  int found = -1;
  for (int i = 0; i < m->disc_count && found < 0; i++) {
    const char *slot = lm_disc_slot_path(m, i);
    char slot_stem[128];
    Stem(slot, slot_stem);
    // Same path, or same stem in any case, so "Game.cue" and "game.bin" count as one disc. An
    // empty stem is left out, or nameless paths would match each other.
    if (strcmp(slot, m->rom_path) == 0 || (stem[0] && strcasecmp(slot_stem, stem) == 0)) found = i;
  }
  if (found >= 0)
    m->disc_selected = found;
  else if (m->rom_chosen)
    lm_copy_text(m->disc_paths[m->disc_selected], m->rom_path);
  const RecompLauncherCDisc &row = m->disc_rows[m->disc_selected];
  // A row without a number of its own gets its position counted from 1: slot index 2 becomes disc
  // 3.
  m->settings.disc_number = row.number > 0 ? row.number : m->disc_selected + 1;
}

// Makes path the current ROM, with null or "" meaning none. Everything known about the previous
// ROM is cleared before the new file is measured, and what depends on the result (disc slot, MSU-1
// offer, BIOS status, mods) is worked out last. An unreadable file still becomes the chosen one;
// launcher_model_pick_rom is the call that refuses it beforehand.
void launcher_model_set_rom(LauncherModel *m, const char *path) {
  if (!m) return;
  if (!path) path = "";

  // An SBI file is no ROM but a companion to the disc already chosen, so it leaves that choice in
  // place unless the callback delivers a patched disc.
  if (EndsWithNoCase(path, ".sbi")) {
    m->job_error[0] = 0;
    if (m->rom_chosen && m->sbi_patch_cb) {
      char patched[512];
      patched[0] = 0;
      // The patched path must be terminated and must not end in ".sbi" itself, which limits this
      // recursion to one level.
      if (m->sbi_patch_cb(m->rom_path, path, patched, sizeof(patched), m->job_error, sizeof(m->job_error)) &&
          memchr(patched, 0, sizeof(patched)) && !EndsWithNoCase(patched, ".sbi"))
        launcher_model_set_rom(m, patched);
      m->job_error[sizeof(m->job_error) - 1] = 0;
      return;
    }
    lm_copy_text(m->job_error, "Select a supported disc first, then select its matching SBI file.");
    return;
  }

  m->job_error[0] = 0;
  // A path that does not fit is refused, not cut: a cut path names another file.
  if (strlen(path) >= sizeof(m->rom_path)) {
    fprintf(stderr, "[launcher] ROM path too long (%zu bytes); no ROM chosen\n", strlen(path));
    path = "";
  }
  // The path may be one of the model's own fields (rom_path itself).
  char chosen[sizeof(m->rom_path)];
  lm_copy_text(chosen, path);
  path = chosen;
  m->rom_chosen = path[0] != 0;
  lm_copy_text(m->rom_path, path);
  m->rom_sha1_hex[0] = 0;
  // A prepared patched ROM belongs to the previous choice; left in place,
  // launcher_model_effective_rom_path would go on returning it.
  m->rom_patch_prepared_path[0] = 0;
  m->rom_patch_prepared_sha1[0] = 0;
  if (m->rom_chosen) {
    const char *base = path;
    for (const char *p = path; *p; p++)
      if (*p == '/' || *p == '\\') base = p + 1;
    lm_copy_text(m->rom_display_name, base);
  } else {
    lm_copy_text(m->rom_display_name, "(none)");
  }
  m->rom_size_text[0] = 0;
  m->crc_match = m->sha256_match = m->sha1_match = 0;
  // Also serves as a marker: if it is still undecided after the file was tried, the contents were
  // never looked at.
  m->rom_verdict = kLauncherRomUndecided;
  m->rom_sha256_hex[0] = 0;
  m->rom_crc32_hex[0] = 0;
  m->rom_identified_as[0] = 0;
  m->rom_detail[0] = 0;

  const bool disc = IsDiscProfile(m);
  if (m->rom_chosen) {
    uint64_t size = 0;
    int why = kAtomicFileReadOk;
    int fd = atomic_file_open_read(path, &size, &why);
    const bool opened = fd >= 0;
    if (opened && size > 0) {
      // 131072 bytes are one Mbit, so 3145728 bytes read "3.00 MB (24 Mbit)". The size is the
      // whole file's, header included, and the Mbit figure is rounded down.
      snprintf(m->rom_size_text, sizeof(m->rom_size_text), "%.2f MB (%ld Mbit)", (double)size / 1048576.0,
               (long)(size / 131072));
      if (!disc) {
        // Nothing near this bound is a ROM; a larger file is not read at all.
        uint8_t *bytes = size <= kRomImageFileLimit ? static_cast<uint8_t *>(malloc((size_t)size)) : nullptr;
        // A file over the limit, a failed allocation and a short read all end in the same verdict;
        // free accepts the null pointer of the first two.
        if (bytes && atomic_file_read_fd(fd, bytes, (size_t)size) == size) {
          lm_identify_rom(m, bytes, (size_t)size);
        } else {
          m->rom_verdict = kLauncherRomUnreadable;
          lm_copy_text(m->rom_detail, "This file could not be read.");
        }
        free(bytes);
      }
    }
    if (opened) close(fd);
    // Reached when the file did not open or has no bytes. The reason from the open call chooses
    // between a missing file and one that was refused.
    if (!disc && m->rom_verdict == kLauncherRomUndecided) {
      m->rom_verdict = kLauncherRomUnreadable;
      if (opened)
        lm_copy_text(m->rom_detail, "This file is empty.");
      else if (why == kAtomicFileReadMissing)
        lm_copy_text(m->rom_detail, "This file could not be opened. It may have been moved or deleted.");
      else
        snprintf(m->rom_detail, sizeof(m->rom_detail), "This file was not used: %s", atomic_file_read_refusal(why));
    }
  }
  if (!m->rom_size_text[0]) lm_copy_text(m->rom_size_text, "--");

  SelectDiscSlot(m);
  if (disc) lm_identify_disc(m);
  // Bound to the CRC32 match, not to the verdict: a ROM verified by a required row alone gets no
  // offer.
  m->msu1_patch_offered = m->msu1_offered && !Empty(m->msu1_patch_path) && m->rom_chosen && m->crc_match &&
                          !m->msu1_patch_applied;
  if (m->bios_used && m->bios_verify_cb) launcher_model_refresh_bios_status(m);
  if (m->mods_for_rom_cb) {
    // The reason is cleared before the question and again on a yes, so a text from an earlier ROM
    // cannot linger. Without the callback mods_available keeps its value.
    m->mods_unavailable[0] = 0;
    m->mods_available = m->mods_for_rom_cb(m->mods_for_rom_user, m->rom_chosen ? m->rom_path : "",
                                           m->mods_unavailable, sizeof(m->mods_unavailable))
                            ? 1
                            : 0;
    if (m->mods_available) m->mods_unavailable[0] = 0;
    // The mods view may be open while its grounds disappear, so the player is taken back to the
    // home view.
    if (!launcher_model_mods_offered(m) && m->view == kLauncherViewMods) launcher_model_set_view(m, kLauncherViewHome);
  }
}

// The ROM patch tool keeps the mods view on offer even when mods are not available for this ROM.
bool launcher_model_mods_offered(const LauncherModel *m) {
  return m && m->mod_provider && (m->mods_available || m->rom_patch_offered);
}

// Asks whether path would be turned down, without touching the model. Discs and SBI files are let
// through, as launcher_model_set_rom deals with them itself.
bool lm_rom_refusal(const LauncherModel *m, const char *path, char *reason, size_t size) {
  reason[0] = 0;
  if (!m || Empty(path) || IsDiscProfile(m) || EndsWithNoCase(path, ".sbi")) return false;
  // The SNES profile asks the loader's own check; for the others it is enough that the file opens.
  if (m->profile && m->profile->id && strcmp(m->profile->id, "snes") == 0) {
    rom_image_loader_refusal(path, reason, size);
  } else {
    int why = kAtomicFileReadOk;
    const int fd = atomic_file_open_read(path, nullptr, &why);
    if (fd >= 0)
      close(fd);
    else
      snprintf(reason, size, "%s", atomic_file_read_refusal(why));
  }
  // The answer is read from the text, which is why reason is emptied at the top.
  return reason[0] != 0;
}

// Shows the bare file name, cut to 80 characters, so that a long path does not push the reason out
// of the buffer.
void launcher_refusal_text(char *out, size_t size, const char *path, const char *reason) {
  if (!out || !size) return;
  if (!path) path = "";
  const char *name = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  snprintf(out, size, "%.*s was not used: %s", 80, name, reason ? reason : "");
}

// The screen gets the short text through job_error, while stderr gets the full path.
void lm_say_rom_refused(LauncherModel *m, const char *path, const char *reason) {
  launcher_refusal_text(m->job_error, sizeof(m->job_error), path, reason);
  fprintf(stderr, "[launcher] ROM %s refused: %s\n", path, reason);
}

bool launcher_model_mods_unavailable_note(const LauncherModel *m, char *out, size_t size) {
  if (!out || !size) return false;
  out[0] = 0;
  if (!m || m->mods_available || !m->mods_unavailable[0]) return false;
  snprintf(out, size, "Mods unavailable: %s", m->mods_unavailable);
  return true;
}

// Unlike launcher_model_set_rom, a refused file leaves the current ROM as it is and only sets
// job_error. True means the path was handed on, not that the ROM is verified.
bool launcher_model_pick_rom(LauncherModel *m, const char *path) {
  if (!m || Empty(path)) return false;
  // Refused now, while the previous choice still stands.
  char reason[160];
  if (lm_rom_refusal(m, path, reason, sizeof(reason))) {
    lm_say_rom_refused(m, path, reason);
    return false;
  }
  launcher_model_set_rom(m, path);
  return true;
}

// Returns what snprintf returns, the length of the full text, which can exceed size when the text
// was cut.
int launcher_model_rom_headline(const LauncherModel *m, char *buf, size_t size) {
  if (!m) return snprintf(buf, size, "%s", "");
  const char *media = MediaWord(m);
  switch (m->rom_verdict) {
    case kLauncherRomVerified: return snprintf(buf, size, "%s verified", media);
    case kLauncherRomUnverified: return snprintf(buf, size, "%s not verified", media);
    case kLauncherRomWrongDump: return snprintf(buf, size, "Wrong %s", media);
    case kLauncherRomUnknown: return snprintf(buf, size, "%s not recognized", media);
    case kLauncherRomArchive: return snprintf(buf, size, "Archive, not a %s", media);
    case kLauncherRomUnreadable: return snprintf(buf, size, "%s unreadable", media);
    default:
      return m->rom_chosen ? snprintf(buf, size, "%s not recognized", media)
                           : snprintf(buf, size, "No %s loaded", media);
  }
}

// Collects the verdict for copying or display, one fact per line, and leaves out lines with
// nothing to say. Unlike the headline it returns the length actually in buf.
int launcher_model_rom_report(const LauncherModel *m, char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  if (!m) return 0;
  char headline[64];
  launcher_model_rom_headline(m, headline, sizeof(headline));
  lm_appendf(buf, size, "%s: %s\n", m->game_name ? m->game_name : "", headline);
  lm_appendf(buf, size, "File: %s\n", m->rom_path[0] ? m->rom_path : "(none)");
  // The three digests are written together, so one test covers them; a ROM that could not be read
  // has none.
  if (m->rom_sha256_hex[0]) {
    lm_appendf(buf, size, "SHA-256: %s\n", m->rom_sha256_hex);
    lm_appendf(buf, size, "SHA-1: %s\n", m->rom_sha1_hex);
    lm_appendf(buf, size, "CRC32: %s\n", m->rom_crc32_hex);
  }
  if (m->rom_identified_as[0]) lm_appendf(buf, size, "Identified as: %s\n", m->rom_identified_as);
  char need[640];
  lm_rom_requirement(m, need);
  if (need[0]) lm_appendf(buf, size, "Required: %s\n", need);
  if (m->rom_detail[0]) lm_appendf(buf, size, "%s\n", m->rom_detail);
  return (int)strlen(buf);
}

// False means there is nothing to verify against, so lm_identify_rom can at best call a ROM
// unverified.
bool launcher_model_rom_has_fingerprint(const LauncherModel *m) {
  return m && (ExpectsDigest(m) || AnyRequiredRow(m));
}

const char *launcher_model_rom_path(const LauncherModel *m) { return m ? m->rom_path : ""; }

// The path to run: the patched copy while one is prepared, else the file the player chose.
const char *launcher_model_effective_rom_path(const LauncherModel *m) {
  if (!m) return "";
  return m->rom_patch_prepared_path[0] ? m->rom_patch_prepared_path : m->rom_path;
}

bool launcher_model_rom_verified(const LauncherModel *m) {
  return m && m->rom_chosen && m->rom_verdict == kLauncherRomVerified;
}
