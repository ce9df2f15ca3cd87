// The secret store: write-once secrets of 1 to 65,536 bytes under short
// reference names, kept in the platform keyring or as private files.
#pragma once

#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace quarrix::keystore {

// "secret not found": returned by Get and Delete when no secret exists.
extern const base::Error ErrSecretNotFound;

inline constexpr size_t kMaxSecretSize = 65536;
inline constexpr size_t kMaxRefLength = 128;

// References: 1 to 128 of A-Z a-z 0-9 . _ -
base::Status ValidateRef(std::string_view ref);

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Delete(std::string_view ref) = 0;
  virtual base::Result<base::SecretBytes> Get(std::string_view ref) = 0;
  // Never replaces an existing value.
  virtual base::Status Put(std::string_view ref, base::ByteView value) = 0;
};

}  // namespace quarrix::keystore
