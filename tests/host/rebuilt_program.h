// The rebuilt-program and X-server helpers moved to tests/support.
#pragma once

#include "support/rebuilt_program.h"
