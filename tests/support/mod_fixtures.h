// Mod package fixtures: manifest texts and package folders, for the mod
// runtime's tests and the manifest fuzz target's seeds.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace modfix {

// The game id this game's mod runtime targets.
extern const char kGameId[];

// A manifest the reader accepts: format_version, id, version and name, one
// [[target]] for kGameId and rom_sha256, then body (one feature "main" when
// body is empty).
std::string Manifest(const std::string &id, const std::string &version, const std::string &rom_sha256,
                     const std::string &body = "");

// The same with one feature "main", on by default, and a [[plugin]] row of
// it for each plugin id.
std::string Manifest(const std::string &id, const std::string &version, const std::string &rom_sha256,
                     const std::vector<std::string> &plugin_ids);

// Writes text as <root>/packages/<id>/<version>/manifest.toml; its path.
std::string WritePackage(const std::string &root, const std::string &id, const std::string &version,
                         const std::string &text);

// Accepted manifests that use every section and key between them, by name.
std::vector<std::pair<std::string, std::string>> SampleManifests(const std::string &rom_sha256);

}  // namespace modfix

namespace modfix {

// One entry of a test archive. The tweaks make faulty archives: the recorded
// CRC-32 xor crc_xor, the recorded uncompressed size plus size_delta, the
// general-purpose flags, and a method recorded in place of the real one.
struct ArchiveEntry {
  std::string name;  // bytes as they are stored (NUL and '\\' allowed)
  std::string data;
  int method = 0;  // 0 stored, 8 deflated
  int level = 6;   // deflate level 0..9
  unsigned crc_xor = 0;
  int size_delta = 0;
  int flags = 0;
  int recorded_method = -1;  // -1: the real one
};

struct ArchiveSpec {
  std::vector<ArchiveEntry> entries;
  // Written by python3's zipfile (tweaks ignored) instead of record by
  // record with zlib; descriptor writes it to an unseekable stream, so every
  // entry has a data descriptor and zero sizes in its local header.
  bool zipfile = false;
  bool descriptor = false;
  int declared_count = -1;  // the end record's entry count; -1: the real one
};

// Writes each archive to its path in one run of python3 (which is slow to
// start); false when python3 fails.
bool WriteArchives(const std::vector<std::pair<std::string, ArchiveSpec>> &archives);

}  // namespace modfix
