// Moved to testing/network/relay.h; forwards the desktop tests' include until they
// follow, then goes.
#pragma once

#include "testing/network/relay.h"
