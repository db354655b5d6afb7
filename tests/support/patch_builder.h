// Builds IPS and BPS patches for the patch tests, the content-variant tests
// and the fuzz seeds. A BPS patch is given as its actions; the builder
// works out the target they make for the footer's CRC.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/crc32.h"

namespace patch_builder {

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An IPS record: data at offset, or (data empty) run bytes of fill.
struct IpsRecord {
  uint32_t offset;
  Bytes data;
  uint16_t run = 0;
  uint8_t fill = 0;
};

// "PATCH", the records, "EOF", then the truncation length when cut >= 0.
inline Bytes Ips(const std::vector<IpsRecord> &records, long cut = -1) {
  Bytes b = Text("PATCH");
  auto be = [&b](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
  };
  for (const IpsRecord &r : records) {
    be(r.offset, 3);
    be((uint32_t)r.data.size(), 2);
    if (r.data.empty()) {
      be(r.run, 2);
      b.push_back(r.fill);
    } else {
      b.insert(b.end(), r.data.begin(), r.data.end());
    }
  }
  b.insert(b.end(), {'E', 'O', 'F'});
  if (cut >= 0) be((uint32_t)cut, 3);
  return b;
}

// The BPS variable-length number.
inline void BpsNumber(Bytes &b, uint64_t v) {
  for (;;) {
    uint8_t x = v & 0x7f;
    v >>= 7;
    if (v == 0) {
      b.push_back(0x80 | x);
      return;
    }
    b.push_back(x);
    v--;
  }
}

enum BpsKind { kSourceRead = 0, kTargetRead = 1, kSourceCopy = 2, kTargetCopy = 3 };

struct BpsAction {
  BpsKind kind;
  uint64_t length;
  Bytes data;     // target read
  int64_t delta;  // copies
};

inline BpsAction SourceRead(uint64_t n) { return {kSourceRead, n, {}, 0}; }
inline BpsAction TargetRead(const Bytes &data) { return {kTargetRead, data.size(), data, 0}; }
inline BpsAction SourceCopy(uint64_t n, int64_t delta) { return {kSourceCopy, n, {}, delta}; }
inline BpsAction TargetCopy(uint64_t n, int64_t delta) { return {kTargetCopy, n, {}, delta}; }

struct BpsOptions {
  Bytes metadata = {};
  // Sizes written into the header; the real ones when negative.
  int64_t source_size = -1, target_size = -1;
  bool wrong_target_crc = false;
  // Actions that are meant to fail: no target is worked out (its CRC is
  // that of no bytes).
  bool invalid_actions = false;
};

// The target the actions make from source (no checks: the actions must be valid).
inline Bytes BpsTarget(const Bytes &source, const std::vector<BpsAction> &actions) {
  Bytes t;
  int64_t source_rel = 0, target_rel = 0;
  for (const BpsAction &a : actions) {
    const uint64_t n = a.length;
    for (uint64_t i = 0; i < n; i++) {
      switch (a.kind) {
        case kSourceRead: t.push_back(source[t.size()]); break;
        case kTargetRead: t.push_back(a.data[i]); break;
        case kSourceCopy: t.push_back(source[(size_t)(source_rel + a.delta + (int64_t)i)]); break;
        case kTargetCopy: t.push_back(t[(size_t)(target_rel + a.delta + (int64_t)i)]); break;
      }
    }
    if (a.kind == kSourceCopy) source_rel += a.delta + (int64_t)n;
    if (a.kind == kTargetCopy) target_rel += a.delta + (int64_t)n;
  }
  return t;
}

inline void Le32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A whole BPS patch; the actions are encoded as given (length 0 encodes 1).
inline Bytes Bps(const Bytes &source, const std::vector<BpsAction> &actions, const BpsOptions &o = {}) {
  Bytes target = o.invalid_actions ? Bytes() : BpsTarget(source, actions);
  Bytes b = Text("BPS1");
  BpsNumber(b, o.source_size >= 0 ? (uint64_t)o.source_size : source.size());
  BpsNumber(b, o.target_size >= 0 ? (uint64_t)o.target_size : target.size());
  BpsNumber(b, o.metadata.size());
  b.insert(b.end(), o.metadata.begin(), o.metadata.end());
  for (const BpsAction &a : actions) {
    BpsNumber(b, ((a.length ? a.length - 1 : 0) << 2) | a.kind);
    if (a.kind == kTargetRead) b.insert(b.end(), a.data.begin(), a.data.end());
    if (a.kind == kSourceCopy || a.kind == kTargetCopy)
      BpsNumber(b, (uint64_t)std::llabs(a.delta) << 1 | (a.delta < 0 ? 1 : 0));
  }
  Le32(b, crc32_compute(source.data(), source.size()));
  Le32(b, crc32_compute(target.data(), target.size()) ^ (o.wrong_target_crc ? 1u : 0u));
  Le32(b, crc32_compute(b.data(), b.size()));
  return b;
}

// Replaces the last four bytes with the CRC-32 of the bytes before them (a
// patch edited after it was built).
inline void BpsReseal(Bytes &b) {
  b.resize(b.size() - 4);
  Le32(b, crc32_compute(b.data(), b.size()));
}

}  // namespace patch_builder
