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

// Writes text as <root>/packages/<id>/<version>/manifest.toml; its path.
std::string WritePackage(const std::string &root, const std::string &id, const std::string &version,
                         const std::string &text);

// Accepted manifests that use every section and key between them, by name.
std::vector<std::pair<std::string, std::string>> SampleManifests(const std::string &rom_sha256);

}  // namespace modfix
