// Password items of the desktop keyring, found by service and account. This
// is the small surface the secret store needs from the Secret Service; a
// test double stands in for it in unit tests (fake_keyring.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarrix::platform::secretservice {

extern const base::Error ErrNotFound;     // "keyring item not found"
extern const base::Error ErrExists;       // "keyring item already exists"
extern const base::Error ErrUnavailable;  // "secret service unavailable"

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The item's password text, or ErrNotFound.
  virtual base::Result<std::string> Lookup(std::string_view service, std::string_view account) = 0;
  // Adds an item. Never replaces one: when an item with the same service and
  // account exists, or appears meanwhile, fails with ErrExists.
  virtual base::Status Store(std::string_view service, std::string_view account,
                             std::string_view text) = 0;
  // Removes the item, or fails with ErrNotFound.
  virtual base::Status Delete(std::string_view service, std::string_view account) = 0;
};

// The user's keyring over the session bus. No state is kept between calls;
// without a reachable Secret Service every call fails with ErrUnavailable.
std::shared_ptr<Keyring> SystemKeyring();

}  // namespace quarrix::platform::secretservice
