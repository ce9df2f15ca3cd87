/*
 * Writing uses the Base64 marker alone, while reading picks one of three forms by the prefix.
 */
#include "internal/platform/secretservice/item_data.h"

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace quarrix::platform::secretservice {

std::string EncodeItemData(std::string_view text) {
  return std::string(kBase64Marker) + base::Base64Encode(base::AsBytes(text));
}

base::Result<std::string> DecodeItemData(std::string_view data) {
  // Has to come before the prefix tests, or a leading blank would make marked data pass for plain
  // text.
  data = base::TrimSpace(data);
  base::Result<base::Bytes> decoded;
  if (data.starts_with(kBase64Marker)) {
    decoded = base::Base64Decode(data.substr(kBase64Marker.size()));
  } else if (data.starts_with(kHexMarker)) {
    decoded = base::HexDecode(data.substr(kHexMarker.size()));
  } else {
    // Blanks around unmarked text are lost; those inside an encoded payload survive.
    return std::string(data);
  }
  if (!decoded) return base::Errorf("decode keyring item data: %w", decoded.error());
  return std::string(base::AsString(*decoded));
}

}  // namespace quarrix::platform::secretservice
