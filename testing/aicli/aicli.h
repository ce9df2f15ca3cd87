// Moved to testing/services/aicli/aicli.h; forwards the desktop tests' include until they
// follow, then goes.
#pragma once

#include "testing/services/aicli/aicli.h"
