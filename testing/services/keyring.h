// A keyring daemon of a test's own: a private session bus with an unlocked
// Secret Service in a throw-away home, so no keyring of the user's is touched.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quarrix::testing {

// Set in the environment of a program started by RunInKeyringSession.
inline constexpr const char* kKeyringSessionEnv = "QUARRIX_KEYRING_SESSION";

struct KeyringRun {
  int status;          // as waitpid gives it
  std::string output;  // standard output and error
};

// Runs `program args` (args as shell words) inside a private session bus whose
// keyring daemon holds an unlocked default collection; the daemon and the
// bus end with the program.
KeyringRun RunInKeyringSession(const std::string& program, const std::string& args);
// The same throw-away home with a session bus address that nothing serves.
KeyringRun RunWithoutSessionBus(const std::string& program, const std::string& args);

// Inside such a session: locks the default collection, so the daemon refuses
// to create items in it, and unlocks it again without a prompt.
base::Status LockDefaultKeyring();
base::Status UnlockDefaultKeyring();

}  // namespace quarrix::testing
