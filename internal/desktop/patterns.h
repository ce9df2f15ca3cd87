// The package's shared validation patterns (RE2 syntax), compiled once by
// an explicit start-up call and read-only from any thread afterwards.
#pragma once

#include <re2/re2.h>

#include <string_view>

#include "internal/base/error.h"

namespace quarrix::desktop {

struct Patterns {
  Patterns();
  RE2 CVE;                 // a CVE identifier
  RE2 HostActionValue;     // letters, digits and _ . @ \ : space -
  RE2 HostActionBraces;    // the same, braces allowed
  RE2 HostName;            // a host name
  RE2 HostActionPath;      // slashes and plus signs allowed
  RE2 LowerHex32;          // 32 lowercase hexadecimal digits
  RE2 InvitationLabel;     // 3 to 64 characters
  RE2 SHA256Hex;           // 64 lowercase hexadecimal digits
  RE2 SoftwareToken;       // a software or product token
};

// Compiles the patterns; later calls do nothing. NewApp calls it.
base::Status CompilePatterns();
// The compiled patterns; calling this before CompilePatterns is a bug and
// aborts.
const Patterns& patterns();

}  // namespace quarrix::desktop
