/*
 * Defines the shared error values that keyring implementations return. Being constinit, they are
 * ready before any dynamic initialiser runs.
 */
#include "internal/platform/secretservice/keyring.h"

namespace quarrix::platform::secretservice {

constinit const base::Error ErrNotFound{base::Sentinel{}, "keyring item not found"};
constinit const base::Error ErrExists{base::Sentinel{}, "keyring item already exists"};
constinit const base::Error ErrUnavailable{base::Sentinel{}, "secret service unavailable"};

}  // namespace quarrix::platform::secretservice
