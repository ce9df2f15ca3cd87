// The operations account's small helpers, shared with the onboarding and
// hosted installation code: endpoint checks, random tokens and
// identifiers, token digests and the private atomic writer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::opsaccount {

// An absolute URL of the given scheme with a host, no user information,
// query or fragment, at most 512 bytes.
bool ValidEndpoint(std::string_view text, std::string_view scheme);

// 32 random bytes as 64 lowercase hexadecimal digits. A failing random
// source ends the process: nothing may go on without fresh secrets.
std::string RandomToken();
// The first 32 digits of a fresh RandomToken.
std::string ID();

// SHA-256 of text as 64 lowercase hexadecimal digits.
std::string TokenHash(std::string_view text);

// Replaces path with data through a private temporary file in its folder
// (mode 0600, flushed, renamed over path). The folder is made 0700 when
// missing and must be a private directory; path, when present, a regular
// file.
base::Status SecretWrite(std::string_view path, base::ByteView data);

}  // namespace quarrix::opsaccount
