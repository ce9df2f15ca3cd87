// Moved to testing/services/keyring.h; forwards the desktop tests' include until they
// follow, then goes.
#pragma once

#include "testing/services/keyring.h"
