/*
 * Small helpers for text, config lines, files, growing byte arrays, packed blocks and BPS patches.
 * The cursor functions cut the caller's buffer in place by writing terminators, while the Config
 * functions take bounded lines, leave them unchanged and return pointers into them. Block lookups
 * likewise return views that last as long as the block does. ReplaceFilenameWithNewPath and
 * ApplyBps return malloc memory that the caller frees.
 */
#include "host/util.h"

#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/crc32.h"
#include "host/host_base.h"


static bool s_is_blank(char c) { return c == ' ' || c == '\t'; }

// Maps A to Z alone, whatever the locale; bytes of UTF-8 characters stay as they are.
static int s_lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Cuts the next piece off in place: "a, b" with ',' gives "a", then "b", then null. Empty pieces
// come back as empty strings, and blanks after a piece are kept.
char *NextDelim(char **cursor, int delim) {
  char *s = *cursor;
  if (!s) return nullptr;
  while (s_is_blank(*s)) s++;
  char *end = strchr(s, delim);
  if (end) {
    *end = 0;
    *cursor = end + 1;
  } else {
    *cursor = nullptr;
  }
  return s;
}

bool StringEqualsNoCase(const char *a, const char *b) {
  for (;; a++, b++) {
    if (s_lower((unsigned char)*a) != s_lower((unsigned char)*b)) return false;
    if (!*a) return true;
  }
}

// Returns the rest of text after the prefix. A text that is too short fails at its terminator,
// which differs from the prefix character there.
const char *StringStartsWithNoCase(const char *text, const char *prefix) {
  for (; *prefix; text++, prefix++) {
    if (s_lower((unsigned char)*text) != s_lower((unsigned char)*prefix)) return nullptr;
  }
  return text;
}

const char *SkipPrefix(const char *text, const char *prefix) {
  size_t n = strlen(prefix);
  return strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

// "key = 1 # note" becomes "key = 1". A '#' cuts the line wherever it stands, even inside quotes.
// Blank lines come back as empty strings, so null alone means the end.
char *NextLineStripComments(char **cursor) {
  char *s = *cursor;
  if (!s) return nullptr;
  char *end = strchr(s, '\n');
  if (end) {
    *end = 0;
    *cursor = end + 1;
  } else {
    // The trimming below works backwards from end, so it must point at the terminator.
    end = s + strlen(s);
    *cursor = nullptr;
  }
  char *hash = strchr(s, '#');
  if (hash) {
    *hash = 0;
    end = hash;
  }
  while (end > s && (s_is_blank(end[-1]) || end[-1] == '\r')) *--end = 0;
  while (s_is_blank(*s)) s++;
  return s;
}

static bool s_is_line_blank(char c) { return s_is_blank(c) || c == '\r'; }

// name has no terminator but want does, so both must run out together: "Key" does not match
// "Keys".
static bool s_same_name(const char *name, size_t size, const char *want) {
  for (size_t i = 0; i < size; i++, want++) {
    if (!*want || s_lower((unsigned char)name[i]) != s_lower((unsigned char)*want)) return false;
  }
  return !*want;
}

// A final line feed adds no empty line. The size leaves out carriage returns before the line feed,
// and the line itself is not terminated.
const char *ConfigNextLine(const char **cursor, const char *end, size_t *size) {
  const char *p = *cursor;
  if (!p || p >= end) return nullptr;
  const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
  const char *stop = eol ? eol : end;
  *cursor = eol ? eol + 1 : end;
  while (stop > p && stop[-1] == '\r') stop--;
  *size = (size_t)(stop - p);
  return p;
}

// "Volume = 80 # loud" gives the name "Volume", the value "80" and the raw value "80 # loud". The
// raw form serves values in which '#' is an ordinary character.
ConfigLine ConfigLineRead(const char *line, size_t size) {
  ConfigLine l = {};
  size_t end = 0;
  while (end < size && line[end] && line[end] != '#') end++;
  size_t start = 0;
  while (start < end && s_is_blank(line[start])) start++;
  while (end > start && s_is_line_blank(line[end - 1])) end--;
  l.text = line + start;
  l.text_size = end - start;
  l.name = l.value = l.raw_value = l.text;
  if (l.text_size == 0) return l;
  if (l.text[0] == '[') {
    l.kind = kConfigLineHeader;
    // "[Graphics]" has ten characters and a name of eight. Without the closing bracket the line is
    // still a header but its name is empty, so it ends the section before it and matches none
    // itself.
    if (l.text_size >= 2 && l.text[l.text_size - 1] == ']') {
      l.name = l.text + 1;
      l.name_size = l.text_size - 2;
    }
    return l;
  }
  const char *eq = static_cast<const char *>(memchr(l.text, '=', l.text_size));
  if (!eq) return l;
  l.kind = kConfigLineKey;
  l.name_size = (size_t)(eq - l.text);
  while (l.name_size > 0 && s_is_blank(l.name[l.name_size - 1])) l.name_size--;
  const char *v = eq + 1, *text_end = l.text + l.text_size;
  while (v < text_end && s_is_blank(*v)) v++;
  l.value = v;
  // "name=" is a key with an empty value, which points at the end of the text.
  l.value_size = (size_t)(text_end - v);
  // The raw value runs on past the comment, up to a NUL or the line's end.
  const char *raw_end = v;
  while (raw_end < line + size && *raw_end) raw_end++;
  while (raw_end > v && s_is_line_blank(raw_end[-1])) raw_end--;
  l.raw_value = v;
  l.raw_value_size = (size_t)(raw_end - v);
  return l;
}

// One '#' is removed: "# Volume = 80" reads as a key, while "## Volume = 80" does not, since the
// second '#' comments out the rest.
ConfigLine ConfigLineUncomment(const char *line, size_t size) {
  size_t at = 0;
  while (at < size && s_is_blank(line[at])) at++;
  if (at == size || line[at] != '#') return ConfigLine{kConfigLineNone, line, 0, line, 0, line, 0, line, 0};
  ConfigLine l = ConfigLineRead(line + at + 1, size - at - 1);
  // A commented-out header must not count as the start of a section.
  if (l.kind != kConfigLineKey) l.kind = kConfigLineNone;
  return l;
}

bool ConfigLineIsSection(const ConfigLine &line, const char *section) {
  return line.kind == kConfigLineHeader && line.name_size > 0 && s_same_name(line.name, line.name_size, section);
}

bool ConfigLineIsKey(const ConfigLine &line, const char *key) {
  return line.kind == kConfigLineKey && s_same_name(line.name, line.name_size, key);
}

// Returns the last live line of the key, otherwise the first commented-out one, otherwise -1. A
// section that appears more than once is searched in each place.
long ConfigKeyLine(const std::string_view *lines, size_t count, const char *section, const char *key) {
  long live = -1, commented = -1;
  bool inside = false;
  for (size_t i = 0; i < count; i++) {
    const ConfigLine l = ConfigLineRead(lines[i].data(), lines[i].size());
    if (l.kind == kConfigLineHeader) {
      inside = ConfigLineIsSection(l, section);
    } else if (inside && ConfigLineIsKey(l, key)) {
      live = (long)i;
    } else if (inside && commented < 0 && ConfigLineIsKey(ConfigLineUncomment(lines[i].data(), lines[i].size()), key)) {
      commented = (long)i;
    }
  }
  return live >= 0 ? live : commented;
}

// The cursor's string must not be null here, unlike in NextDelim; at the end of the text the word
// is empty. Example: "a b" in quotes followed by c gives a b, then c.
char *NextPossiblyQuotedString(char **cursor) {
  char *s = *cursor;
  while (s_is_blank(*s)) s++;
  char *word, *end;
  if (*s == '"') {
    word = s + 1;
    end = strchr(word, '"');
    // A quote that is not closed takes the rest of the text.
    if (!end) end = word + strlen(word);
  } else {
    word = s;
    end = word;
    while (*end && !s_is_blank(*end)) end++;
  }
  if (*end) {
    *end++ = 0;
    while (s_is_blank(*end)) end++;
  }
  *cursor = end;
  return word;
}

// Keeps the path up to its last separator: "roms/game.sfc" with "a.srm" gives "roms/a.srm". A path
// without a separator gives the name alone.
char *ReplaceFilenameWithNewPath(const char *path, const char *name) {
  const char *cut = path;
  for (const char *p = path; *p; p++) {
    if (*p == '/' || *p == '\\') cut = p + 1;
  }
  size_t dir_len = (size_t)(cut - path), name_len = strlen(name);
  char *out = static_cast<char *>(malloc(dir_len + name_len + 1));
  if (!out) return nullptr;
  memcpy(out, path, dir_len);
  // The extra byte copies the terminator of name.
  memcpy(out + dir_len, name, name_len + 1);
  return out;
}

// Splits at the first '=', so "a = b=c" becomes "a" and "b=c". A line without one is left
// unchanged; blanks after the value stay.
char *SplitKeyValue(char *line) {
  char *eq = strchr(line, '=');
  if (!eq) return nullptr;
  char *kend = eq;
  while (kend > line && s_is_blank(kend[-1])) kend--;
  *kend = 0;
  char *value = eq + 1;
  while (s_is_blank(*value)) value++;
  return value;
}

// The copy is made before the old string is freed, so text may point into that string. The slot
// must hold null or malloc memory.
void StrSet(char **slot, const char *text) {
  char *copy = nullptr;
  if (text) {
    copy = strdup(text);
    if (!copy) Die("malloc failed");
  }
  free(*slot);
  *slot = copy;
}

bool ParseBool(const char *text, uint8_t *out) {
  static const char *const kTrue[] = {"1", "true", "yes", "on"};
  static const char *const kFalse[] = {"0", "false", "no", "off"};
  for (int i = 0; i < 4; i++) {
    int v = -1;
    if (StringEqualsNoCase(text, kTrue[i])) v = 1;
    else if (StringEqualsNoCase(text, kFalse[i])) v = 0;
    if (v >= 0) {
      if (out) *out = (uint8_t)v;
      // With out, the result tells whether the word was recognised; without it, the result is the
      // value itself, and an unknown word reads as false.
      return out ? true : v == 1;
    }
  }
  return false;
}

// Returns 0 for a byte that starts no character or lacks its continuation bytes. Leads 0xC0 and
// 0xC1 are refused because they could only encode ASCII in two bytes.
int Utf8CharLength(const char *p, bool *control) {
  const uint8_t *s = reinterpret_cast<const uint8_t *>(p);
  const uint8_t lead = s[0];
  int n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  // A terminator is not a continuation byte, so the check stops there and does not read beyond a
  // cut-off character.
  for (int i = 1; i < n; i++)
    if ((s[i] & 0xC0) != 0x80) n = 0;
  // Controls are the bytes below 0x20, 0x7F, and U+0080 to U+009F, which UTF-8 writes as 0xC2 and
  // a byte up to 0x9F.
  if (control) *control = n == 1 ? lead < 0x20 || lead == 0x7F : n == 2 && lead == 0xC2 && s[1] <= 0x9F;
  return n;
}

// Each control character or stray byte becomes one '?', so "a", tab, "b" gives "a?b". Null text
// reads as empty.
static size_t s_copy_printable(char *out, size_t size, const char *text, bool lines) {
  if (!out || !size) return 0;
  size_t n = 0;
  for (const char *p = text ? text : ""; *p;) {
    bool control = false;
    const int len = Utf8CharLength(p, &control);
    const bool keep = len > 0 && (!control || (lines && *p == '\n'));
    const size_t put = keep ? (size_t)len : 1;
    // Stops before a character that would not fit whole beside the terminator: with size 4, "ab"
    // and a two-byte character give just "ab".
    if (n + put >= size) break;
    if (keep)
      memcpy(out + n, p, put);
    else
      out[n] = '?';
    n += put;
    p += len > 0 ? len : 1;
  }
  out[n] = 0;
  return n;
}

size_t CopyPrintable(char *out, size_t size, const char *text) { return s_copy_printable(out, size, text, false); }

size_t CopyPrintableLines(char *out, size_t size, const char *text) { return s_copy_printable(out, size, text, true); }

PrintableText Printable(const char *text, size_t max) {
  PrintableText shown;
  // max counts bytes without the terminator; comparing before adding 1 keeps a huge max from
  // wrapping to 0.
  CopyPrintable(shown.text, max < sizeof(shown.text) ? max + 1 : sizeof(shown.text), text);
  return shown;
}

char *ReadWholeFile(const char *path, uint64_t limit, size_t *length) {
  int why = kAtomicFileReadOk;
  char *buf = atomic_file_read_whole(path, limit, length, &why);
  if (why == kAtomicFileReadNoMemory) Die("malloc failed");
  if (why == kAtomicFileReadFailed) Die("fread failed");
  return buf;
}

// Fails with an empty string when the line does not fit: size 4 takes "abc" but not "abcd". A null
// file reads as an empty line and returns 1.
int ReadFirstLine(FILE *f, char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  size_t n = 0;
  for (int c; f && (c = fgetc(f)) != EOF && c != '\n';) {
    if (n + 1 == out_size) {
      // Out is full: only carriage returns may come before the line end.
      while (c == '\r') c = fgetc(f);
      if (c == '\n' || c == EOF) break;
      out[0] = 0;
      return 0;
    }
    out[n++] = (char)c;
  }
  while (n > 0 && out[n - 1] == '\r') n--;
  out[n] = 0;
  return 1;
}

static void s_byte_array_reserve(ByteArray *array, uint64_t needed) {
  if (needed <= array->capacity) return;
  // Growing by half plus 8 gives capacities 8, 20, 38 and so on, so repeated small appends seldom
  // reallocate.
  uint64_t grown = array->capacity + array->capacity / 2 + 8;
  uint64_t cap = needed > grown ? needed : grown;
  if (cap > SIZE_MAX) Die("memory allocation failed");
  void *data = realloc(array->data, (size_t)cap);
  if (!data) Die("memory allocation failed");
  array->data = static_cast<uint8_t *>(data);
  array->capacity = cap;
}

// Bytes gained by growing are not set, and shrinking keeps the capacity.
void ByteArray_Resize(ByteArray *array, uint64_t new_size) {
  s_byte_array_reserve(array, new_size);
  array->size = new_size;
}

// bytes must not point into the array itself, because reserving may move its data.
void ByteArray_AppendData(ByteArray *array, const void *bytes, uint64_t count) {
  if (count > UINT64_MAX - array->size) Die("memory allocation failed");
  s_byte_array_reserve(array, array->size + count);
  if (count) memcpy(array->data + array->size, bytes, (size_t)count);
  array->size += count;
}

void ByteArray_Destroy(ByteArray *array) {
  free(array->data);
  array->data = nullptr;
  array->size = 0;
  array->capacity = 0;
}

static uint32_t s_rd16(const uint8_t *p) { return p[0] | p[1] << 8; }
static uint32_t s_rd24(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16; }
static uint32_t s_rd32(const uint8_t *p) {
  // The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
  return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

// The block holds n end offsets, the elements, and a trailer word with n and the format bits.
// Element i runs from offset i - 1 to offset i; the first starts at 0 and the last ends with the
// data, so n offsets describe n + 1 elements. Example: offsets 3 and 5 over 9 data bytes give
// lengths 3, 2 and 4.
MemBlk FindIndexInMemblk(const uint8_t *block, size_t block_size, size_t index) {
  const MemBlk none = {nullptr, 0};
  if (block_size < 2) return none;
  uint32_t trailer = s_rd16(block + block_size - 2);
  size_t n, data_end;
  // In this form a map before the trailer turns the index into an element number, so several
  // indices can share an element. m is the highest valid index.
  if (trailer & 0x4000) {
    size_t m = trailer & 0xfff;
    if (block_size < 4 || index > m) return none;
    n = s_rd16(block + block_size - 4);
    size_t entry = n < 256 ? 1 : 2;
    size_t map_bytes = (m + 1) * entry;
    if (map_bytes > block_size - 4) return none;
    data_end = block_size - 4 - map_bytes;
    const uint8_t *map = block + data_end;
    index = entry == 1 ? map[index] : s_rd16(map + index * 2);
  } else {
    n = trailer & 0xfff;
    data_end = block_size - 2;
  }
  size_t off_size = (trailer & 0x8000) ? 2 : 4;
  size_t table = n * off_size;
  // Checked after the mapping, so it also stops a map entry that names no element.
  if (index > n || table > data_end) return none;
  auto offset = [&](size_t i) -> size_t {
    return off_size == 2 ? s_rd16(block + i * 2) : s_rd32(block + i * 4);
  };
  size_t elem_bytes = data_end - table;
  size_t start = index == 0 ? 0 : offset(index - 1);
  size_t end = index == n ? elem_bytes : offset(index);
  // The offsets are data from the block, so their order and range are checked before a pointer is
  // formed.
  if (start > end || end > elem_bytes) return none;
  return MemBlk{block + table + start, end - start};
}

// The block holds a count, that many 3-byte start addresses in ascending order, and as many 3-byte
// offsets. An address belongs to the last start not above it: with starts 0x8000 and 0x9000,
// 0x8010 gives the first offset plus 0x10.
MemBlk FindAddrInMemblk(const uint8_t *block, size_t block_size, uint32_t address) {
  const MemBlk none = {nullptr, 0};
  if (block_size < 2) return none;
  size_t count = s_rd16(block);
  if (count == 0 || block_size < 2 + 6 * count) return none;
  const uint8_t *starts = block + 2, *offsets = block + 2 + 3 * count;
  size_t lo = 0, hi = count;
  // Leaves lo at the first start that is not below the address, or at count.
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (s_rd24(starts + mid * 3) < address) lo = mid + 1;
    else hi = mid;
  }
  size_t i;
  if (lo < count && s_rd24(starts + lo * 3) == address) i = lo;
  else if (lo == 0) return none;
  else i = lo - 1;
  size_t offset = address - s_rd24(starts + i * 3) + s_rd24(offsets + i * 3);
  // The second field is the position in the block, not a length, and is set even when the pointer
  // is null because it lies outside.
  return MemBlk{offset < block_size ? block + offset : nullptr, offset};
}

uint32_t crc32(const uint8_t *bytes, size_t count) { return crc32_compute(bytes, count); }

// BPS numbers: seven bits a byte, low bits first, high bit on the last byte;
// each continuation adds the next power of 128.
static bool s_bps_number(const uint8_t *p, size_t end, size_t *pos, uint64_t *out) {
  // Example: 0x00 0x81 reads as 0, plus 128 for the continuation, plus 1 * 128, so 256. The checks
  // refuse a number that would exceed 64 bits.
  uint64_t value = 0, shift = 1;
  for (;;) {
    if (*pos >= end) return false;
    uint8_t x = p[(*pos)++];
    uint64_t part = (uint64_t)(x & 0x7f) * shift;
    if (part > UINT64_MAX - value) return false;
    value += part;
    if (x & 0x80) break;
    if (shift > (UINT64_MAX >> 7)) return false;
    shift <<= 7;
    if (shift > UINT64_MAX - value) return false;
    value += shift;
  }
  *out = value;
  return true;
}

// Moves a cursor by a signed BPS number (low bit the sign) within [0, limit].
static bool s_bps_seek(uint64_t *cursor, uint64_t delta, uint64_t limit) {
  // A delta of 5 is odd and so moves back by 2; 4 moves forward by 2.
  uint64_t magnitude = delta >> 1;
  if (delta & 1) {
    if (magnitude > *cursor) return false;
    *cursor -= magnitude;
  } else {
    if (magnitude > limit - *cursor) return false;
    *cursor += magnitude;
  }
  return true;
}

uint8_t *ApplyBps(const uint8_t *source, size_t source_size, const uint8_t *patch,
                  size_t patch_size, size_t *target_size) {
  // The smallest patch has the four-byte signature and three checksums: source, target and patch,
  // in that order.
  if (patch_size < 4 + 12 || memcmp(patch, "BPS1", 4) != 0) return nullptr;
  const uint8_t *footer = patch + patch_size - 12;
  if (crc32(source, source_size) != s_rd32(footer)) return nullptr;
  // The patch checksum covers everything but its own four bytes.
  if (crc32(patch, patch_size - 4) != s_rd32(footer + 8)) return nullptr;
  size_t end = patch_size - 12, pos = 4;
  uint64_t src_len, dst_len, meta_len;
  if (!s_bps_number(patch, end, &pos, &src_len) || !s_bps_number(patch, end, &pos, &dst_len) ||
      !s_bps_number(patch, end, &pos, &meta_len))
    return nullptr;
  if (src_len != source_size || dst_len > kBpsMaxTargetSize || meta_len > end - pos)
    return nullptr;
  pos += (size_t)meta_len;
  // An empty target still gets one byte, so null keeps meaning failure.
  uint8_t *target = static_cast<uint8_t *>(malloc(dst_len ? (size_t)dst_len : 1));
  if (!target) return nullptr;
  uint64_t out = 0, src_cur = 0, dst_cur = 0;
  bool ok = true;
  while (ok && pos < end) {
    uint64_t action;
    if (!s_bps_number(patch, end, &pos, &action)) { ok = false; break; }
    // The low two bits choose the action and the rest is the length less one: 13 means action 1
    // with 4 bytes.
    uint64_t len = (action >> 2) + 1;
    // This bounds the writes of all four actions, which therefore check just their input.
    if (len > dst_len - out) { ok = false; break; }
    switch (action & 3) {
      case 0:  // source read, at the target position
        // The break leaves the switch alone; the cleared ok is what ends the outer loop.
        if (out + len > source_size) { ok = false; break; }
        memcpy(target + out, source + out, (size_t)len);
        break;
      case 1:  // target read, from the patch
        if (len > end - pos) { ok = false; break; }
        memcpy(target + out, patch + pos, (size_t)len);
        pos += (size_t)len;
        break;
      case 2: {  // source copy
        uint64_t delta;
        if (!s_bps_number(patch, end, &pos, &delta) || !s_bps_seek(&src_cur, delta, source_size) ||
            len > source_size - src_cur) { ok = false; break; }
        memcpy(target + out, source + src_cur, (size_t)len);
        src_cur += len;
        break;
      }
      case 3: {  // target copy; may overlap what it writes, so byte by byte
        uint64_t delta;
        if (!s_bps_number(patch, end, &pos, &delta) || !s_bps_seek(&dst_cur, delta, out)) {
          ok = false;
          break;
        }
        for (uint64_t i = 0; i < len; i++) {
          // The read position must stay behind the write position. Starting one byte behind is
          // valid and repeats the last byte len times.
          if (dst_cur >= out + i) { ok = false; break; }
          target[out + i] = target[dst_cur++];
        }
        break;
      }
    }
    if (ok) out += len;
  }
  // A patch that ends early fails here too, and target_size is set only on success.
  if (!ok || out != dst_len || crc32(target, (size_t)dst_len) != s_rd32(footer + 4)) {
    free(target);
    return nullptr;
  }
  *target_size = (size_t)dst_len;
  return target;
}
