// Hex and Base64 (standard padded, raw, URL-safe).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarrix::base {

std::string HexEncode(ByteView b);  // lowercase
Result<Bytes> HexDecode(std::string_view s);

std::string Base64Encode(ByteView b);        // standard, padded
std::string Base64RawEncode(ByteView b);     // standard, no padding
std::string Base64URLEncode(ByteView b);     // URL-safe, padded
std::string Base64RawURLEncode(ByteView b);  // URL-safe, no padding
// Strict: the alphabet and padding of the variant, no whitespace.
Result<Bytes> Base64Decode(std::string_view s);
Result<Bytes> Base64RawDecode(std::string_view s);
Result<Bytes> Base64URLDecode(std::string_view s);
Result<Bytes> Base64RawURLDecode(std::string_view s);

// Cryptographically random bytes from the kernel: the one random source for
// keys, nonces, identifiers and masks.
Result<Bytes> RandomBytes(size_t n);
// n random bytes as 2n lowercase hex digits (RandomHex(16) is 32 digits).
Result<std::string> RandomHex(size_t n);

}  // namespace quarrix::base
