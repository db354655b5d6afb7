// Files that are not ROM images, as the start-up's ROM checks meet them:
// 64 KiB of zeros and 64 KiB of text, and the reason the checks give.
#pragma once

#include <string>
#include <vector>

namespace not_a_rom {

inline constexpr char kNoHeader[] =
    "it holds no SNES cartridge header (map mode, checksum, reset vector), so it is not a ROM image.";

struct File {
  const char *name;
  std::string bytes;
};

inline std::vector<File> Files() {
  std::string text;
  while (text.size() < 0x10000) text += "Tessaline is a game for the Super Nintendo.\n";
  return {{"zeros.sfc", std::string(0x10000, '\0')}, {"text.sfc", text.substr(0, 0x10000)}};
}

}  // namespace not_a_rom
