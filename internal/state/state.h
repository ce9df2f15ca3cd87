// The admin state file: strict JSON of Data, validated on every load and
// save, replaced atomically with the file and its directory flushed.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/state/types.h"

namespace quarrix::state {

inline constexpr size_t kMaxStateSize = 1 << 20;

// Held while a load-change-save cycle runs; see Store::Lock.
using StateLock = base::LockFile;

// The state file at Path. No cache: every call reads or writes anew.
struct Store {
  std::string Path;

  // A missing file gives base::ErrNotExist itself and an empty Data.
  base::Result<Data> Load() const;
  // Validates, then replaces the file atomically.
  base::Status Save(const Data& data) const;

  // An exclusive lock shared by every process and thread that changes this
  // state, taken on "<Path>.lock" beside the file (created 0600, directory
  // 0700). Saves themselves never lose data, but two load-change-save
  // cycles would: the later one would write back a state without the
  // other's change. Blocks until the lock is free.
  base::Result<StateLock> Lock() const;
};

// A native owner account: "NT AUTHORITY\\SYSTEM", or 1 to 32 characters
// starting with a letter or "_", then letters, digits, "_", "-" or ".".
bool ValidOwnerAccount(std::string_view account);

// The permission rules for every pairing and delegation grant.
base::Status ValidatePermissions(const Permission& p);

}  // namespace quarrix::state
