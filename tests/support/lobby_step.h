// The lobby step of a match test through the launcher's netplay table:
// the host creates the room "Lobby Match Room", a guest joins it, every
// member sets ready once its ICE link to the host (when the room relays
// over ICE) stands, the host starts once the room is full and ready (again
// after a refused launch), a guest missing the room's mods fetches them
// from the host, and the launch record is filled. Lines on stderr begin
// "launcher stand-in: lobby"; the launch's line gives, after the seat, the
// slot count and the session, "keyed=", a digest of the member's own key
// ("key=") and one of the key its launch names for each other slot
// ("slot<s>=") as eight hex digits: enough to tell keys apart in a test.
#pragma once

#include <string>

#include "host/launcher_capi.h"

namespace lobbystep {

// 0 with the launch in settings->netplay_launch, else -1 (after timeout_ms).
int Run(const RecompLauncherCNetplayCallbacks *t, bool host, int slots, int timeout_ms,
        RecompLauncherCSettings *settings);

// The value of " key=" on the first line of text that holds 'line' (up to
// the next space or the line's end); "" when there is none.
std::string Field(const std::string &text, const std::string &line, const std::string &key);

}  // namespace lobbystep
