/*
 * Decides whether a ROM image is the required dump and words the answer for a player or a log. The
 * file check reads the image and passes it to the image check, which hashes it without its copier
 * header, looks the digests up in the caller's catalogue and compares the SHA-256 with the
 * expected one. If they differ, it chooses between archive, wrong dump and unknown, and builds the
 * message piece by piece. For an unknown image the message also quotes the internal header, found
 * by scoring the places where one may sit.
 */
#include "host/rom_identity.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "host/crc32.h"
#include "host/rom_image_verify.h"
#include "host/sha1.h"
#include "host/sha256.h"

static const char *const kVerdictTitles[] = {
    "ROM verified", "Wrong ROM", "ROM not recognized", "Archive, not a ROM", "ROM unreadable",
};

static const char *const kRegionNames[18] = {
    "Japan",   "North America", "Europe",    "Sweden",      "Finland",       "Denmark",
    "France",  "Netherlands",   "Spain",     "Germany",     "Italy",         "China",
    "Indonesia", "South Korea", "International", "Canada",  "Brazil",        "Australia",
};

// Where an internal header may sit, in the order they are tried.
struct HeaderPlace {
  // Each min_size is start + 0x40, so an image that passes the size test holds the whole header
  // and the vectors that HeaderScore reads. The starts count from after the copier header.
  size_t start;
  size_t min_size;
  bool high_rom;
};
static const HeaderPlace kHeaderPlaces[] = {
    {0x7fc0, 0x8000, false},
    {0xffc0, 0x10000, true},
    {0x40ffc0, 0x410000, true},
    {0x407fc0, 0x408000, false},
};

const char *snes_rom_identity_verdict_title(int verdict) {
  return verdict >= 0 && verdict < 5 ? kVerdictTitles[verdict] : "?";
}

static bool Empty(const char *s) { return !s || !*s; }

// Two empty texts do not count as equal, so a missing digest never produces a match.
static bool SameText(const char *a, const char *b) {
  return !Empty(a) && !Empty(b) && strcasecmp(a, b) == 0;
}

int snes_rom_revision_matches(const SnesRomRevision *row, const char *sha256, const char *sha1,
                              const char *crc32) {
  if (!row) return 0;
  const char *const mine[3] = {row->sha256, row->sha1, row->crc32};
  const char *const given[3] = {sha256, sha1, crc32};
  bool any = false;
  for (int i = 0; i < 3; i++) {
    // An empty digest in the row is skipped, but one the row has and the caller lacks fails the
    // match. A row with no digests at all matches nothing.
    if (Empty(mine[i])) continue;
    any = true;
    if (!SameText(mine[i], given[i])) return 0;
  }
  return any;
}

int snes_rom_revision_find_sha256(const SnesRomRevision *rows, int count, const char *sha256) {
  if (!rows || count <= 0 || Empty(sha256)) return -1;
  for (int i = 0; i < count; i++)
    if (SameText(rows[i].sha256, sha256)) return i;
  return -1;
}

// Appends pieces to a message while a byte besides the terminator is free.
struct MsgWriter {
  char *buf;
  size_t size;
  size_t len;
  void Add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!buf || len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored. With size 16 and len 10, a
    // 9-byte piece would reach 19, so len becomes 15 and later calls add nothing.
    if (n > 0) len = len + (size_t)n < size ? len + (size_t)n : size - 1;
  }
};

// Rates how much the bytes at h look like a cartridge header, from 0 to 9. The checksum pair
// weighs most, because two 16-bit values rarely complement each other by chance.
static int HeaderScore(const uint8_t *h, bool high_rom) {
  int score = 0;
  uint16_t complement = (uint16_t)(h[0x1c] | h[0x1d] << 8);
  uint16_t checksum = (uint16_t)(h[0x1e] | h[0x1f] << 8);
  if ((checksum ^ complement) == 0xffff) score += 4;
  uint8_t mode = h[0x15];
  if ((mode & 0xe0) == 0x20) {
    uint8_t low = mode & 0x0f;
    // Bit 4, the speed flag, is ignored. For high_rom the low digit may be 1 or 5, otherwise 0, 2
    // or 3.
    if (high_rom ? (mode & 0x0b) == 0x01 : (low == 0 || low == 2 || low == 3)) score += 2;
  }
  int printable = 0;
  for (int i = 0; i < 21; i++)
    if ((h[i] >= 0x20 && h[i] <= 0x7e) || (h[i] >= 0xa0 && h[i] <= 0xdf)) printable++;
  if (printable >= 19) score += 2;
  // Offset 0x3d is the high byte of the reset vector; bit 7 set means that it points to 0x8000 or
  // above.
  if (h[0x3d] & 0x80) score += 1;
  return score;
}

// The 16-bit sum of the image as the cartridge checksum counts it: the
// largest power of two P not above the size, then the remainder repeated to
// fill another P bytes.
static uint16_t ImageChecksum(const uint8_t *d, size_t size) {
  size_t p = 1;
  while (p * 2 <= size) p *= 2;
  // Overflow of the 32-bit sum does no harm, since the low 16 bits are what is returned.
  uint32_t sum = 0;
  for (size_t i = 0; i < p && i < size; i++) sum += d[i];
  if (size > p) {
    size_t rest = size - p;
    // For a 3 MB image P is 2 MB and the remaining 1 MB is added twice, as if the image were 4 MB.
    for (size_t j = 0; j < p; j++) sum += d[p + j % rest];
  }
  return (uint16_t)sum;
}

// Fills the long (or short) header description; false when none is good enough.
static bool DescribeHeader(const uint8_t *raw, size_t raw_size, bool long_form, char *out,
                           size_t out_size) {
  if (out && out_size) out[0] = 0;
  if (!raw || !out || !out_size) return false;
  size_t skip = rom_image_header_size(raw_size);
  const uint8_t *d = raw + skip;
  size_t size = raw_size - skip;

  int best = -1;
  const HeaderPlace *chosen = nullptr;
  for (const HeaderPlace &place : kHeaderPlaces) {
    if (size < place.min_size) continue;
    int score = HeaderScore(d + place.start, place.high_rom);
    // A tie keeps the earlier place, so the order of kHeaderPlaces matters.
    if (score > best) {
      best = score;
      chosen = &place;
    }
  }
  // Without the checksum pair a header reaches at most 2 + 2 + 1 = 5, so 6 demands the pair plus a
  // fitting map mode or a readable title.
  if (!chosen || best < 6) return false;

  const uint8_t *h = d + chosen->start;
  char title[22];
  // The messages put the title in double quotes, so a quote inside it becomes a space, as do bytes
  // outside printable ASCII. The loop below trims the padding.
  for (int i = 0; i < 21; i++) title[i] = (h[i] < 0x20 || h[i] > 0x7e || h[i] == '"') ? ' ' : (char)h[i];
  int tl = 21;
  while (tl > 0 && title[tl - 1] == ' ') tl--;
  title[tl] = 0;
  const char *region = h[0x19] < 18 ? kRegionNames[h[0x19]] : nullptr;
  unsigned version = h[0x1b];
  uint16_t complement = (uint16_t)(h[0x1c] | h[0x1d] << 8);
  uint16_t checksum = (uint16_t)(h[0x1e] | h[0x1f] << 8);
  // The pair may still complement each other after the contents were changed, so the sum is also
  // recomputed over the image.
  bool good = (checksum ^ complement) == 0xffff && checksum == ImageChecksum(d, size);

  MsgWriter w{out, out_size, 0};
  if (long_form) {
    w.Add("Its header reads \"%s\" v1.%u", title, version);
    if (region) w.Add(" (%s)", region);
    w.Add("%s", good ? "." : ", but its checksum no longer matches, so it has been patched or is a bad dump.");
  } else {
    w.Add("header \"%s\" v1.%u", title, version);
    if (region) w.Add(", %s", region);
    if (!good) w.Add(", checksum mismatch");
  }
  return true;
}

int snes_rom_describe_header(const uint8_t *data, size_t size, char *out, size_t out_size) {
  return DescribeHeader(data, size, true, out, out_size) ? 1 : 0;
}

// Names the archive format from the file's first bytes, or returns null. The three ZIP signatures
// are those of a normal, an empty and a spanned archive.
static const char *ArchiveKind(const uint8_t *d, size_t n) {
  if (n >= 4 && d[0] == 'P' && d[1] == 'K' &&
      ((d[2] == 3 && d[3] == 4) || (d[2] == 5 && d[3] == 6) || (d[2] == 7 && d[3] == 8)))
    return "ZIP";
  static const uint8_t k7z[6] = {0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c};
  if (n >= 6 && memcmp(d, k7z, 6) == 0) return "7-Zip";
  static const uint8_t kRar[6] = {'R', 'a', 'r', '!', 0x1a, 0x07};
  if (n >= 6 && memcmp(d, kRar, 6) == 0) return "RAR";
  if (n >= 2 && d[0] == 0x1f && d[1] == 0x8b) return "gzip";
  return nullptr;
}

static void ClearResult(SnesRomIdentityResult *r) {
  if (!r) return;
  memset(r, 0, sizeof(*r));
  r->verdict = kRomVerdictVerified;
  r->matched_row = -1;
}

int snes_rom_identity_check_image(const uint8_t *data, size_t size, const SnesRomRevision *rows,
                                  int count, const char *expected_sha256, const char *title,
                                  const char *hint, SnesRomIdentityResult *result, char *msg,
                                  size_t msg_size) {
  SnesRomIdentityResult local;
  // The digests are needed even when the caller wants no result, so a local one stands in.
  SnesRomIdentityResult *r = result ? result : &local;
  ClearResult(r);
  if (msg && msg_size) msg[0] = 0;
  // A zero size also nulls the buffer, which turns each Add into a no-op.
  MsgWriter w{msg_size ? msg : nullptr, msg_size, 0};

  if (!data || size == 0) {
    r->verdict = kRomVerdictUnreadable;
    w.Add("%s", title ? "This file is empty." : "Cannot read this file (it is empty).");
    return r->verdict;
  }

  size_t skip = rom_image_header_size(size);
  uint8_t sha256[32], sha1[20];
  sha256_compute(data + skip, size - skip, sha256);
  snes_sha1_compute(data + skip, size - skip, sha1);
  sha256_hex(sha256, r->sha256);
  sha1_hex(sha1, r->sha1);
  crc32_hex(crc32_compute(data + skip, size - skip), r->crc32);

  bool expected = !Empty(expected_sha256);
  for (int i = 0; rows && i < count; i++) {
    if (!snes_rom_revision_matches(&rows[i], r->sha256, r->sha1, r->crc32)) continue;
    // The first matching row is kept unless a later match carries the expected SHA-256. If row 2
    // matches by CRC-32 alone and row 5 has the required digest, row 5 is reported.
    if (r->matched_row < 0) {
      r->matched_row = i;
    } else if (expected && SameText(rows[i].sha256, expected_sha256)) {
      r->matched_row = i;
      break;
    }
  }

  // The expected digest alone decides here: the image is verified even if no catalogue row
  // matches. With nothing expected, the digests and matched row are still filled in.
  if (!expected || strcasecmp(expected_sha256, r->sha256) == 0) return r->verdict;

  if (r->matched_row < 0) {
    // Looks at the raw bytes, not those after skip: an archive whose length is 512 above a
    // multiple of 1024 would otherwise lose its signature. A file listed in the catalogue is never
    // called an archive.
    if (const char *kind = ArchiveKind(data, size)) {
      r->verdict = kRomVerdictArchive;
      r->archive_kind = kind;
      if (title)
        w.Add("This is a %s archive, not a ROM. Extract it first, then select the .sfc or .smc file "
              "that was inside.",
              kind);
      else
        w.Add("This is a %s archive: extract the ROM from it first.", kind);
      return r->verdict;
    }
  }
  r->verdict = r->matched_row >= 0 ? kRomVerdictWrongDump : kRomVerdictUnknown;
  if (!msg || !msg_size) return r->verdict;

  char requirement[256];
  int need = snes_rom_revision_find_sha256(rows, count, expected_sha256);
  // The required dump need not be in the catalogue; a general name then stands beside its digest.
  const char *need_label = need >= 0 && !Empty(rows[need].label) ? rows[need].label : "the original ROM";
  snprintf(requirement, sizeof(requirement), "%s (SHA-256 %s)", need_label, expected_sha256);

  if (r->verdict == kRomVerdictUnknown) {
    char desc[512];
    if (title) {
      if (DescribeHeader(data, size, true, desc, sizeof(desc))) w.Add("%s ", desc);
      w.Add("This file does not match any known dump (its SHA-256 is %s). It may be another revision "
            "or region, a hack, a translation or a bad dump. %s needs %s.",
            r->sha256, title, requirement);
    } else {
      w.Add("Not a known dump");
      if (DescribeHeader(data, size, false, desc, sizeof(desc))) w.Add(" (%s)", desc);
      w.Add(". Select %s.", requirement);
    }
  } else {
    const SnesRomRevision &row = rows[r->matched_row];
    const char *label = Empty(row.label) ? "a different ROM" : row.label;
    if (title) {
      w.Add("This is %s. %s needs %s.", label, title, requirement);
      if (!Empty(row.note)) w.Add(" %s", row.note);
    } else {
      w.Add("Wrong ROM: this is %s. Select %s.", label, requirement);
    }
  }
  if (title && !Empty(hint)) w.Add(" %s", hint);
  return r->verdict;
}

int snes_rom_identity_check_file(const char *path, const SnesRomRevision *rows, int count,
                                 const char *expected_sha256, const char *title, const char *hint,
                                 SnesRomIdentityResult *result, char *msg, size_t msg_size) {
  if (Empty(expected_sha256)) {
    // The file stays unread, so the digests are left as empty strings, unlike in the image check.
    ClearResult(result);
    if (msg && msg_size) msg[0] = 0;
    return kRomVerdictVerified;
  }
  uint8_t *data;
  size_t size;
  if (!rom_image_read_file(path, &data, &size)) {
    ClearResult(result);
    if (result) result->verdict = kRomVerdictUnreadable;
    if (msg && msg_size)
      snprintf(msg, msg_size, "%s",
               title ? "This file could not be read. It may have been moved or deleted."
                     : "Cannot read this file.");
    return kRomVerdictUnreadable;
  }
  // An empty file arrives here as null data with size 0 and gets its own message from the image
  // check.
  int verdict = snes_rom_identity_check_image(data, size, rows, count, expected_sha256, title, hint,
                                              result, msg, msg_size);
  // Freeing is fine at this point because the result keeps copies of the digests and a pointer to
  // static text, nothing inside data.
  free(data);
  return verdict;
}
