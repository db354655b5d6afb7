// STUN Binding answers as the port opener and the discovery read them. The
// transaction id is the answer's own (so the attributes are reached) or a
// fixed one, chosen by the input's first byte. A success names a usable
// IPv4 address and a non-zero port.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const bool own_id = (data[0] & 1) == 0;
  data++;
  size--;
  uint8_t txid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  if (own_id && size >= 20) memcpy(txid, data + 8, 12);
  uint32_t addr = 0;
  uint16_t port = 0;
  int rc = rnet_stun_parse_binding_response_ex(data, size, txid, &addr, &port);
  FUZZ_CHECK(rc == -1 || rc == 0 || rc == 1, "parse answered %d", rc);
  if (rc == 0) {
    FUZZ_CHECK(size > 20 && (size - 20) % 4 == 0, "accepted a %zu-byte answer", size);
    FUZZ_CHECK(port != 0, "port 0 accepted");
    FUZZ_CHECK((addr >> 24) != 0 && (addr >> 29) != 7, "address %08x accepted", addr);
    uint32_t again = 0;
    FUZZ_CHECK(rnet_stun_parse_binding_response(data, size, txid, &again) == 0 && again == addr,
               "the short form disagrees");
  }
  if (rc == 1) FUZZ_CHECK(memcmp(data + 8, txid, 12) != 0, "own transaction reported as another");
  return 0;
}
