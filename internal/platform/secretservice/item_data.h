// How a password text is kept inside a keyring item: a marker followed by the
// padded Base64 of the text, so that any text survives keyrings that store
// item data as bytes. Items written by hand (no marker, or the hexadecimal
// marker) are read too.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarrix::platform::secretservice {

inline constexpr std::string_view kBase64Marker = "quarrix-item-base64:";
inline constexpr std::string_view kHexMarker = "quarrix-item-hex:";

std::string EncodeItemData(std::string_view text);
// Trims white space around the data, then undoes either marker; data without
// a marker is the text itself.
base::Result<std::string> DecodeItemData(std::string_view data);

}  // namespace quarrix::platform::secretservice
