#include "internal/platform/secretservice/keyring.h"

namespace quarrix::platform::secretservice {

const base::Error ErrNotFound("keyring item not found");
const base::Error ErrExists("keyring item already exists");
const base::Error ErrUnavailable("secret service unavailable");

}  // namespace quarrix::platform::secretservice
