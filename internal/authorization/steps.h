// Steps shared by this package's files and tests only.
#pragma once

#include "internal/authorization/authorization.h"
#include "internal/identity/types.h"
#include "internal/state/types.h"

namespace quarrix::authorization {

// Requested lies within parent; owner accounts and privileged actions are
// never delegated.
bool permissionSubset(const state::Permission& requested, const state::Permission& parent);
// Lists sorted in byte order without repeats; the rest unchanged.
state::Permission normalizePermissions(const state::Permission& p);
// Equal digests; false when either digest fails.
bool sameBundle(const identity::Bundle& a, const identity::Bundle& b);

}  // namespace quarrix::authorization
