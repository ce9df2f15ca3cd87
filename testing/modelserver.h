// Moved to testing/services/modelserver.h; forwards the desktop tests' include until they
// follow, then goes.
#pragma once

#include "testing/services/modelserver.h"
