// The launcher library's C entry and records; the records lie in the host
// layer, which fills them.
#pragma once

#include "host/launcher_capi.h"
