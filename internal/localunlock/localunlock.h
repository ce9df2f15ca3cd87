// Unlocking the console with the owner's local identity.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/localauth/localauth.h"

// 1 when the owner was authenticated, 0 otherwise.
extern "C" int quarrix_authenticate_desktop(void);

namespace quarrix::localunlock {

inline constexpr std::string_view kReason =
    "Unlock your managed devices and interactive operations.";

// "local-authentication-failed: authentication was cancelled, unavailable or
// timed out; Desktop remains locked"
extern const base::Error ErrAuthenticationFailed;

struct Options {
  // Makes the context that asks the owner; the system prompt when empty.
  std::function<std::unique_ptr<platform::localauth::Context>()> new_context;
  // How long the owner has to answer.
  base::Duration wait = std::chrono::seconds(120);
  // How long a withdrawn prompt has to reply before it counts as failed.
  base::Duration withdraw_wait = std::chrono::seconds(5);
};

// Asks the owner once: 1 when authenticated, 0 otherwise.
int AuthenticateOwner(const Options& options);

// Ok when the owner was authenticated through quarrix_authenticate_desktop,
// else ErrAuthenticationFailed.
base::Status Authenticate();

// The same with options of the caller's (tests).
base::Status Authenticate(const Options& options);

}  // namespace quarrix::localunlock
