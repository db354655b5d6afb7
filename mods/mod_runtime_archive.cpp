// Package archives: the ZIP reader, the DEFLATE decoder (RFC 1951) and the
// installation of a .snesmod archive into the mods root. Archives come from
// players and from netplay peers: every size, offset and name is checked
// before it is used, and what is written goes only to the checked names.
#include <chrono>
#include <cstdio>
#include <system_error>
#include <unordered_map>

#include "host/crc32.h"
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

// ---- DEFLATE

const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Indexed by the literal/length symbol minus 257, together with kLengthExtra: the copy length is
// the base plus the value of that many extra bits. Symbol 266 gives index 9, base 13 and one extra
// bit, so 13 or 14.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The same scheme for distances, indexed by the distance symbol itself: symbol 4 has base 5 and
// one extra bit, so 5 or 6. The last pair reaches 24577 + 8191 = 32768.
const uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Bits are taken from the least significant end of each byte.
struct BitReader {
  const uint8_t *in;
  size_t size;
  size_t pos = 0;
  uint32_t bits = 0;
  int count = 0;
  // Once set it stays set, so a caller may take several fields and test it once afterwards; until
  // then the values read mean nothing.
  bool failed = false;

  // Whole bytes are fetched only while bits are lacking, so at most 7 bits are left over after a
  // successful call, all from the last byte read; stored() depends on that. The callers ask for 13
  // bits at most, which keeps the buffer within its 32 bits. A request for 0 bits reads nothing
  // and returns 0.
  uint32_t take(int need) {
    while (count < need) {
      if (pos >= size) {
        failed = true;
        return 0;
      }
      bits |= (uint32_t)in[pos++] << count;
      count += 8;
    }
    uint32_t v = bits & ((1u << need) - 1);
    bits >>= need;
    count -= need;
    return v;
  }
};

// The next symbol, walking the code bit by bit; -1 when the input ends or
// the bits name no code of an incomplete set.
int s_decode(BitReader &br, const DeflateHuffman &h) {
  // Codes of one length are consecutive numbers. At each length, first is the lowest code of that
  // length and index is where its symbols start in h.symbol.
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; len++) {
    code |= (int)br.take(1);
    if (br.failed) return -1;
    int count = h.count[len];
    // With code lengths {1, 2, 2} and the input bits 1, 1: at length 1 the code 1 is past the
    // single code 0, so index becomes 1 and first becomes 2; at length 2 the code is 3, and
    // symbol[1 + (3 - 2)] is symbol 2.
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

struct Inflater {
  BitReader br;
  // The exact size the output must reach. out.size() never exceeds it, because each append is
  // checked first; that is why expected - out.size() cannot wrap around.
  size_t expected;
  std::vector<uint8_t> &out;

  bool stored() {
    // A stored block starts on a byte boundary, so the rest of the current byte is dropped. No
    // whole byte is lost, since take() never holds more than 7 spare bits.
    br.bits = 0;
    br.count = 0;
    if (br.size - br.pos < 4) return false;
    const uint8_t *p = br.in + br.pos;
    unsigned len = p[0] | p[1] << 8, nlen = p[2] | p[3] << 8;
    br.pos += 4;
    // The length is followed by its one's complement: a length of 5 must come with 0xFFFA.
    if (len != (~nlen & 0xFFFFu)) return false;
    if (br.size - br.pos < len || expected - out.size() < len) return false;
    out.insert(out.end(), br.in + br.pos, br.in + br.pos + len);
    br.pos += len;
    return true;
  }

  // Decodes symbols until the end-of-block symbol 256. Output accumulates across blocks, so a
  // distance may reach back into data written by an earlier block.
  bool codes(const DeflateHuffman &lit, const DeflateHuffman &dist) {
    for (;;) {
      int sym = s_decode(br, lit);
      // The fixed code also assigns codes to 286 and 287, which have no entry in the length
      // tables; without this bound they would index past the end. Distance symbols 30 and 31 are
      // refused below for the same reason.
      if (sym < 0 || sym > 285) return false;
      if (sym < 256) {
        if (out.size() >= expected) return false;
        out.push_back((uint8_t)sym);
        continue;
      }
      if (sym == 256) return true;
      sym -= 257;
      size_t len = kLengthBase[sym] + br.take(kLengthExtra[sym]);
      int dsym = s_decode(br, dist);
      if (dsym < 0 || dsym > 29) return false;
      size_t distance = kDistBase[dsym] + br.take(kDistExtra[dsym]);
      // The extra bits of both the length and the distance are covered by this one test of failed,
      // before either value is used.
      if (br.failed || distance > out.size() || expected - out.size() < len) return false;
      size_t from = out.size() - distance;
      // Copied one byte at a time because the source may overlap what is being written: after
      // "ab", distance 2 and length 5 append "ababa", reading bytes this same loop has just added.
      for (size_t i = 0; i < len; i++) out.push_back(out[from + i]);
    }
  }

  bool fixed() {
    static DeflateHuffman s_lit, s_dist;
    // The initialiser fills both tables on the first call only, and later fixed blocks reuse them.
    static const bool s_built = [] {
      uint8_t lengths[288];
      for (int i = 0; i < 288; i++) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      uint8_t dist[32];
      for (uint8_t &d : dist) d = 5;
      return build_huffman(lengths, 288, s_lit) && build_huffman(dist, 32, s_dist);
    }();
    return s_built && codes(s_lit, s_dist);
  }

  bool dynamic() {
    // The three counts are read in stream order, so these declarations must not be reordered.
    // Their ranges are 257 to 288, 1 to 32 and 4 to 19.
    unsigned nlen = br.take(5) + 257, ndist = br.take(5) + 1, ncode = br.take(4) + 4;
    if (br.failed) return false;
    uint8_t lengths[288 + 32] = {};
    // The array first holds the 19 lengths of the code-length code, in the order the format sends
    // them; those not sent stay 0. Once lencode is built, the loop below overwrites the array with
    // the real lengths.
    for (unsigned i = 0; i < ncode; i++) lengths[kCodeLengthOrder[i]] = (uint8_t)br.take(3);
    DeflateHuffman lencode;
    if (br.failed || !build_huffman(lengths, 19, lencode)) return false;
    // Literal and distance lengths form a single run, so a repeat may start in the first group and
    // end in the second. The largest total, 288 + 32, is exactly the size of the array.
    unsigned total = nlen + ndist;
    for (unsigned i = 0; i < total;) {
      int sym = s_decode(br, lencode);
      if (sym < 0) return false;
      if (sym < 16) {
        lengths[i++] = (uint8_t)sym;
        continue;
      }
      uint8_t value = 0;
      unsigned repeat;
      if (sym == 16) {
        // Symbol 16 repeats the previous length, and at the start there is none.
        if (i == 0) return false;
        value = lengths[i - 1];
        repeat = 3 + br.take(2);
      } else if (sym == 17) {
        repeat = 3 + br.take(3);
      } else {
        repeat = 11 + br.take(7);
      }
      if (br.failed || i + repeat > total) return false;
      while (repeat--) lengths[i++] = value;
    }
    DeflateHuffman lit, dist;
    return build_huffman(lengths, nlen, lit) && build_huffman(lengths + nlen, ndist, dist) && codes(lit, dist);
  }
};

// ---- ZIP

struct ZipEntry {
  std::string name;    // as stored, with '\\' turned into '/'
  std::string normal;  // the checked, normalised name extraction writes to
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  // Counted from the start of the archive; s_entry_bytes checks it before reading there.
  uint32_t local_offset = 0;
  bool is_directory = false;
};

// The 64-bit type matters: sums of these sizes with 32-bit fields from the archive are then made
// in 64 bits and cannot wrap past a bounds check.
enum : uint64_t {
  kMaxEntries = 4096,
  kMaxExpanded = 256ull * 1024 * 1024,
  kMaxComment = 65535,
  kEndRecordSize = 22,
  kCentralSize = 46,
  kLocalSize = 30,
};

// Little-endian reads without a bounds check of their own: the caller must already know that the 2
// or 4 bytes at this position lie inside the buffer.
uint16_t s_u16(const std::vector<uint8_t> &b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }
uint32_t s_u32(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

bool s_fail(std::string *error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// The central directory's entries; false with the refusal.
bool s_read_directory(const std::vector<uint8_t> &zip, std::vector<ZipEntry> &entries, std::string *error) {
  const uint64_t size = zip.size();
  if (size < kEndRecordSize) return s_fail(error, "not a ZIP archive");
  uint64_t end = size - kEndRecordSize;
  if (s_u32(zip, end) != 0x06054B50u) {
    // The end record may be followed by a comment of up to 65535 bytes, so the search runs
    // backwards over that span and stops at the last signature in the file. For an archive of
    // 100000 bytes the lowest position tried is 34443.
    uint64_t lowest = size > kEndRecordSize + kMaxComment ? size - kEndRecordSize - kMaxComment : 0;
    bool found = false;
    for (uint64_t at = end; at-- > lowest;) {
      if (s_u32(zip, at) == 0x06054B50u) {
        end = at;
        found = true;
        break;
      }
    }
    if (!found) return s_fail(error, "ZIP end record is missing");
  }
  uint64_t total = s_u16(zip, end + 10), dir_size = s_u32(zip, end + 12), offset = s_u32(zip, end + 16);
  if (total > kMaxEntries || offset + dir_size > size) return s_fail(error, "ZIP central directory is invalid");
  uint64_t expanded = 0;
  uint64_t at = offset;
  // Normalised name -> a folder; two entries on one file are refused (a
  // folder named twice is harmless).
  std::unordered_map<std::string, bool> seen;
  for (uint64_t n = 0; n < total; n++) {
    if (at + kCentralSize > size || s_u32(zip, at) != 0x02014B50u) return s_fail(error, "ZIP entry record is invalid");
    if (s_u16(zip, at + 8) & 1) return s_fail(error, "encrypted ZIP entries are not supported");
    ZipEntry e;
    e.method = s_u16(zip, at + 10);
    // The mask clears only bit 3, so just 0 (stored) and 8 (DEFLATE) pass.
    if (e.method & 0xFFF7) return s_fail(error, "ZIP compression method is not supported");
    uint64_t name_len = s_u16(zip, at + 28), extra_len = s_u16(zip, at + 30), comment_len = s_u16(zip, at + 32);
    if (at + kCentralSize + name_len + extra_len + comment_len > size)
      return s_fail(error, "ZIP entry name is truncated");
    e.crc32 = s_u32(zip, at + 16);
    e.compressed_size = s_u32(zip, at + 20);
    e.uncompressed_size = s_u32(zip, at + 24);
    e.local_offset = s_u32(zip, at + 42);
    e.name.assign(reinterpret_cast<const char *>(zip.data() + at + kCentralSize), name_len);
    for (char &c : e.name)
      if (c == '\\') c = '/';
    e.is_directory = !e.name.empty() && e.name.back() == '/';
    // safe_archive_name refuses a trailing separator, so a folder's own slash is taken off first.
    // A name that is only "/" becomes empty and is refused.
    std::string_view checked(e.name);
    if (e.is_directory) checked.remove_suffix(1);
    if (!safe_archive_name(checked, &e.normal)) return s_fail(error, "unsafe ZIP path: " + e.name);
    // Keyed by the normalised name, since that is what extraction writes to: "a/./b.txt" and
    // "a/b.txt" count as the same file.
    auto [it, fresh] = seen.emplace(e.normal, e.is_directory);
    if (!fresh && !(it->second && e.is_directory)) return s_fail(error, "duplicate ZIP entry: " + e.name);
    // This adds up declared sizes only, but s_entry_bytes refuses an entry whose data differs from
    // its declared size, so the limit also holds for what is unpacked.
    expanded += e.uncompressed_size;
    if (expanded > kMaxExpanded) return s_fail(error, "expanded archive exceeds the size limit");
    entries.push_back(std::move(e));
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return true;
}

// One file entry's bytes, checked against its CRC-32.
bool s_entry_bytes(const std::vector<uint8_t> &zip, const ZipEntry &e, std::vector<uint8_t> &data,
                   std::string *error) {
  const uint64_t size = zip.size();
  uint64_t at = e.local_offset;
  if (at + kLocalSize > size || s_u32(zip, at) != 0x04034B50u) return s_fail(error, "ZIP local entry is invalid");
  // The name and extra lengths come from the local header, as they may differ from those in the
  // central directory. Sizes, method and checksum are taken from the central entry.
  uint64_t start = at + kLocalSize + s_u16(zip, at + 26) + s_u16(zip, at + 28);
  if (start + e.compressed_size > size) return s_fail(error, "ZIP entry payload is invalid");
  const uint8_t *payload = zip.data() + start;
  if (e.method == 0) {
    if (e.compressed_size != e.uncompressed_size) return s_fail(error, "stored ZIP entry has inconsistent size");
    data.assign(payload, payload + e.compressed_size);
  } else if (!inflate_deflate(payload, e.compressed_size, e.uncompressed_size, data)) {
    return s_fail(error, "cannot inflate ZIP entry: " + e.name);
  }
  if (crc32_compute(data.data(), data.size()) != e.crc32) return s_fail(error, "ZIP entry checksum failed: " + e.name);
  return true;
}

// The manifest.toml entry's text read into package, from memory; false with
// the reason.
bool s_read_manifest_entry(const std::vector<uint8_t> &zip, const ZipEntry &entry, Package &package,
                           std::string *error) {
  std::vector<uint8_t> text;
  return s_entry_bytes(zip, entry, text, error) &&
         read_manifest_text(std::string_view(reinterpret_cast<const char *>(text.data()), text.size()), package,
                            error);
}

// Whether the package may be published at all: its id and version name the
// folder, a peer may only bring what was asked for, and the program's own
// packages are never replaced.
bool s_may_publish(const Package &package, const PackageKey *requested, std::string *error) {
  if (!plain_component(package.id)) return s_fail(error, "package id is not a plain folder name");
  if (!plain_component(package.version)) return s_fail(error, "package version is not a plain folder name");
  // A null requested skips this comparison; otherwise id and version must both match exactly.
  if (requested && (package.id != requested->first || package.version != requested->second))
    return s_fail(error, "the package that arrived is " + package.id + " " + package.version + ", not the requested " +
                             requested->first + " " + requested->second + "; nothing was installed");
  const std::string reserved = reserved_package_refusal(package.id);
  return reserved.empty() || s_fail(error, reserved);
}

// Stops at the first failure and leaves what was already written in staging; nothing is undone
// here. Entries are written in directory order.
bool s_extract(const std::vector<uint8_t> &zip, const std::vector<ZipEntry> &entries, const fs::path &staging,
               std::string *error) {
  std::vector<uint8_t> data;
  for (const ZipEntry &e : entries) {
    fs::path target = staging / e.normal;
    std::error_code ec;
    if (e.is_directory) {
      fs::create_directories(target, ec);
      if (ec) return s_fail(error, "cannot create archive directory: " + ec.message());
      continue;
    }
    if (!s_entry_bytes(zip, e, data, error)) return false;
    // An archive need not list its folders, so each file's parent is created as required.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return s_fail(error, "cannot create archive parent directory: " + ec.message());
    FILE *f = fopen(target.c_str(), "wb");
    // Empty data needs its own case, because fwrite of zero bytes returns 0 and would look like a
    // failure. The result of fclose counts too, as buffered bytes may only reach the disk there.
    bool written = f && (data.empty() || fwrite(data.data(), data.size(), 1, f) == 1);
    if (f && fclose(f) != 0) written = false;
    if (!written) return s_fail(error, "cannot extract archive entry: " + e.name);
  }
  return true;
}

}  // namespace

std::string clock_name(const char *prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return prefix + std::to_string(ns.count());
}

// Turns code lengths into the form s_decode walks: the number of codes of each length, and the
// symbols sorted by length, then by value. Returns false for a length above 15, for more than 288
// symbols or when no symbol has a code. An incomplete set is accepted, and s_decode answers -1 for
// its unused codes.
bool build_huffman(const uint8_t *lengths, size_t count, DeflateHuffman &out) {
  out = DeflateHuffman();
  if (count > 288) return false;
  for (size_t i = 0; i < count; i++) {
    if (lengths[i] > 15) return false;
    out.count[lengths[i]]++;
  }
  if (out.count[0] == count) return false;
  int left = 1;
  for (int len = 1; len < 16; len++) {
    left <<= 1;
    left -= out.count[len];
    // left counts the codes still free at this length. Lengths {1, 2, 2} give 1, then 0; lengths
    // {1, 1, 1} give 2 - 3 = -1, more codes than one bit can name.
    if (left < 0) return false;
  }
  uint16_t offs[16] = {};
  // Each length's symbols start where those of the shorter length end. Lengths {2, 1, 2} give
  // offs[1] = 0 and offs[2] = 1, so the symbols are stored as 1, 0, 2.
  for (int len = 1; len < 15; len++) offs[len + 1] = offs[len] + out.count[len];
  for (size_t i = 0; i < count; i++)
    if (lengths[i]) out.symbol[offs[lengths[i]]++] = (uint16_t)i;
  return true;
}

bool inflate_deflate(const uint8_t *in, size_t in_size, size_t expected, std::vector<uint8_t> &out) {
  out.clear();
  out.reserve(expected);
  Inflater inf{BitReader{in, in_size}, expected, out};
  for (;;) {
    uint32_t last = inf.br.take(1), type = inf.br.take(2);
    if (inf.br.failed) return false;
    bool ok = type == 0 ? inf.stored() : type == 1 ? inf.fixed() : type == 2 ? inf.dynamic() : false;
    if (!ok || inf.br.failed) return false;
    // Success needs the exact size: output that ends short of expected is refused just as a block
    // that would exceed it.
    if (last) return out.size() == expected;
  }
}

// Both separators are accepted and normal receives the parts joined by '/'. It is written only on
// success, and may be null when just the verdict is wanted.
bool safe_archive_name(std::string_view name, std::string *normal) {
  if (name.empty() || name.size() > 512 || name[0] == '/' || name[0] == '\\') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t cut = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, cut == std::string_view::npos ? cut : cut - start);
    bool last = cut == std::string_view::npos;
    if (part.empty() && last) return false;  // a trailing separator
    // ".." removes the part before it and may not climb above the start: "a/b/../c" becomes "a/c",
    // while "a/../../c" is refused at the second "..".
    if (part == "..") {
      if (parts.empty() || parts.back() == "..") return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (last) break;
    start = cut + 1;
  }
  // Names such as "." or "a/.." leave no part and so name nothing.
  if (parts.empty()) return false;
  if (normal) {
    normal->clear();
    for (std::string_view p : parts) {
      if (!normal->empty()) *normal += '/';
      *normal += p;
    }
  }
  return true;
}

bool install_archive(const fs::path &archive, std::string *id, std::string *version, std::string *error,
                     bool replace, const PackageKey *requested) {
  Runtime &rt = state();
  if (archive.extension() != ".snesmod")
    return s_fail(error, "SNES mod archives must use the .snesmod extension");
  std::vector<uint8_t> zip;
  if (!read_file(archive, zip, error)) return false;
  if (zip.size() <= 21) return s_fail(error, "not a ZIP archive");
  std::vector<ZipEntry> entries;
  if (!s_read_directory(zip, entries, error)) return false;
  const ZipEntry *manifest = nullptr;
  for (const ZipEntry &e : entries)
    if (!manifest && !e.is_directory && e.name == "manifest.toml") manifest = &e;
  if (!manifest) return s_fail(error, "archive has no root manifest.toml");
  // The manifest (no other entry lands on its name) decides what may be
  // published before anything is written. One that cannot be read is
  // reported after the extraction, where an earlier entry may fail first.
  Package package;
  std::string manifest_error;
  const bool manifest_read = s_read_manifest_entry(zip, *manifest, package, &manifest_error);
  if (manifest_read && !s_may_publish(package, requested, error)) return false;

  // Staging lies under the mods root, as the destination does, so publishing is a rename of the
  // finished folder and no half-written package appears under packages.
  PathGuard staging{rt.root / clock_name(".staging-")};
  std::error_code ec;
  fs::create_directories(staging.path, ec);
  if (ec) return s_fail(error, "cannot create staging directory: " + ec.message());
  if (!s_extract(zip, entries, staging.path, error)) return false;
  if (!manifest_read) return s_fail(error, manifest_error);

  fs::path dest = rt.root / "packages" / package.id / package.version;
  // Answers such as those in claim_cache are kept by id and version, and new files are about to
  // appear under the same key.
  forget_package_caches(package.id, package.version);
  PathGuard aside;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // installed.
  if (fs::symlink_status(dest).type() != fs::file_type::not_found) {
    if (!replace) return s_fail(error, package.id + " " + package.version + " is already installed");
    // The old copy stays aside until the new one is in place.
    fs::path old = rt.root / clock_name(".replaced-");
    fs::rename(dest, old, ec);
    if (ec) return s_fail(error, "cannot replace the installed package: " + ec.message());
    aside.path = old;
  }
  fs::create_directories(dest.parent_path(), ec);
  if (!ec) fs::rename(staging.path, dest, ec);
  if (ec) {
    if (!aside.path.empty()) {
      // Back in place; should that fail too, the old copy stays aside rather than gone.
      std::error_code back;
      fs::rename(aside.path, dest, back);
      // With its path cleared the guard no longer holds the old copy, whether or not the rename
      // back succeeded. The separate error code keeps ec for the message below.
      aside.path.clear();
    }
    return s_fail(error, "cannot publish installed package: " + ec.message());
  }
  // The outputs are set only after the package is in place; on failure they keep their old values.
  if (id) *id = package.id;
  if (version) *version = package.version;
  return true;
}

}  // namespace internal
}  // namespace Quillfen
