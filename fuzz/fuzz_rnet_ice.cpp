// Texts an ICE peer sends: descriptions through the relay-only filter,
// candidate lines through the public-address census, and round-trip probe
// datagrams of the host hub and of the latency probe. A filtered
// description keeps no candidate line without " typ relay", stays below
// 4,094 characters, ends every line with "\n" and comes out of the filter
// again unchanged.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_ice_rtt.h"

namespace {

bool CandidateLine(const std::string &line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return false;
  return line.compare(i, 12, "a=candidate:") == 0 || line.compare(i, 10, "candidate:") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();  // as the signal record holds it: up to the first NUL

  static char out[4096], again[4096];
  if (rnet_ice_sdp_relay_only(text.c_str(), out, sizeof(out)) == 0) {
    size_t len = strlen(out);
    FUZZ_CHECK(len < 4094, "filtered description of %zu characters", len);
    FUZZ_CHECK(len == 0 || out[len - 1] == '\n', "filtered description without a final newline");
    size_t at = 0;
    while (at < len) {
      size_t nl = std::string(out + at, len - at).find('\n');
      std::string line(out + at, nl);
      FUZZ_CHECK(line.find('\r') == std::string::npos, "a carriage return survived");
      FUZZ_CHECK(!CandidateLine(line) || line.find(" typ relay") != std::string::npos, "non-relay candidate kept");
      at += nl + 1;
    }
    FUZZ_CHECK(rnet_ice_sdp_relay_only(out, again, sizeof(again)) == 0 && strcmp(out, again) == 0,
               "filtering twice changed the text");
  }

  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    int is_public = rnet_ice_candidate_is_public(text.substr(start, end - start).c_str());
    FUZZ_CHECK(is_public == 0 || is_public == 1, "census answered %d", is_public);
    start = end + 1;
  }

  char kind = 0;
  uint64_t number = 0, wait = 0;
  if (rnet_host_ice_parse_probe(reinterpret_cast<const char *>(data), size, &kind, &number, &wait) == 0)
    FUZZ_CHECK((kind == 'P' || kind == 'Q') && size > 8 && memcmp(data, "RNETHP1", 7) == 0, "probe misread");
  uint32_t rtt_wait = 0;
  if (rnet_ice_rtt_parse(data, size, &kind, &number, &rtt_wait) == 0)
    FUZZ_CHECK(size > 7 && memcmp(data, "RNETIR2", 7) == 0, "round-trip datagram misread");
  return 0;
}
