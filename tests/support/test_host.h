// The test descriptor: the game's own descriptor whose expected ROM is our
// busy test ROM (tests/roms/busy.s), so that the mod runtime starts. The
// digests are computed once from the built ROM.
#pragma once

#include <cstddef>
#include <string>

struct SnesDesktopDescriptor;

namespace testhost {

// The busy ROM's SHA-256 as 64 lower-case digits, and its CRC-32 as 8
// digits; empty when the ROM cannot be read.
const std::string &RomSha256();
const std::string &RomCrc32();

// SHA-256 of the bytes as 64 lower-case digits.
std::string Sha256Hex(const void *data, size_t size);
inline std::string Sha256Hex(const std::string &bytes) { return Sha256Hex(bytes.data(), bytes.size()); }

// A copy of kGameHost with those digests, or with the digests of the file
// QUILLFEN_TESTHOST_ROM names when it is set (the fixture cartridge); the mod
// target game id stays the game's.
const SnesDesktopDescriptor &Descriptor();

// The trusted plugin TessalineQuillfen_testhost provides; when activated it
// leaves the breadcrumb "<id> activated".
inline constexpr char kBreadcrumbPlugin[] = "quillfen.test.breadcrumb";

}  // namespace testhost
