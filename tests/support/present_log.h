// The present log a program writes under QUILLFEN_PRESENT_LOG, read back:
// frame number to the picture crc32s presented for it, and the comparison
// of two such logs.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/host_test_env.h"

namespace presentlog {

using Frames = std::map<uint32_t, std::set<std::string>>;

// Every present of the log in the order it was written: its frame and the
// crc32 of its picture.
inline std::vector<std::pair<uint32_t, std::string>> Presents(const std::string &path) {
  std::vector<std::pair<uint32_t, std::string>> out;
  std::istringstream in(hostenv::ReadFile(path));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (f.size() >= 4) out.emplace_back((uint32_t)std::stoul(f[1]), f[3]);
  }
  return out;
}

inline Frames Read(const std::string &path) {
  Frames out;
  for (const auto &[frame, crc] : Presents(path)) out[frame].insert(crc);
  return out;
}

// Each frame's first picture (a frame shown again while the match waits, or
// after it, may carry a notice), and the frame presented last.
struct Sequence {
  std::map<uint32_t, std::string> first;
  uint32_t last_frame = 0;
};

inline Sequence ReadSequence(const std::string &path) {
  Sequence out;
  for (const auto &[frame, crc] : Presents(path)) {
    out.first.emplace(frame, crc);
    out.last_frame = frame;
  }
  return out;
}

// The frames both logs hold, and the first of them whose pictures differ
// (0 when none does).
struct Comparison {
  int common = 0;
  uint32_t first_difference = 0;
};

// The pictures each log holds for frame, for a failure message.
inline std::string Describe(const Frames &a, const Frames &b, uint32_t frame) {
  auto list = [&](const Frames &f) {
    std::string out;
    auto it = f.find(frame);
    if (it == f.end()) return std::string("none");
    for (const std::string &crc : it->second) out += (out.empty() ? "" : " ") + crc;
    return out;
  };
  return "frame " + std::to_string(frame) + ": " + list(a) + " against " + list(b);
}

// Why few frames are common, for a failure message: how many each log
// holds and both. A program that runs behind its schedule runs frames back
// to back undrawn, so each log may lack frames the other holds.
inline std::string Coverage(const Frames &a, const Frames &b, const Comparison &c) {
  return "frames presented: " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", " +
         std::to_string(c.common) + " by both (a program that runs behind leaves the frames it catches up undrawn)";
}

inline Comparison Compare(const Frames &a, const Frames &b) {
  Comparison c;
  for (const auto &[frame, crcs] : a) {
    auto it = b.find(frame);
    if (it == b.end()) continue;
    c.common++;
    if (crcs != it->second && !c.first_difference) c.first_difference = frame;
  }
  return c;
}

}  // namespace presentlog
