// Netplay helpers of the fuzz targets: a session whose receive handlers a
// target drives directly, without a transport.
#pragma once

#include <cstdint>

struct RNetSession;

namespace fuzz {

constexpr uint32_t kNetplayTag = 0x524e4554u;  // "TENR", the game's protocol tag

// A session of the game's shape (session id 1, delay 2, margin 3) in the
// running state, whose sampling gives empty rows and whose publish does
// nothing; owned by the caller.
RNetSession *RunningSession(int slots, int local_slot);

}  // namespace fuzz
