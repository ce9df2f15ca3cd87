// Steps shared by the update package's files and tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/desktopupdate/feed.h"

namespace quarrix::desktopupdate {

// The release public key file built into this program (the product key, or
// a test build's own).
std::string_view embeddedReleasePublicKey();

// verifyChannel with the public key file's bytes given.
base::Result<Channel> verifyChannel(std::string_view document, uint64_t min_sequence,
                                    std::string_view public_key_pem);

// Exactly one JSON value into out, unknown keys refused; anything but white
// space after it is "trailing update metadata".
template <class T>
base::Status strictJSON(std::string_view data, T& out) {
  base::jsondetail::Decoder d(data);
  base::JsonToken first = TRY(d.tok.Next());
  TRY(base::jsondetail::Decode(d, first, out));
  if (!d.tok.ExpectEnd()) return base::Error("trailing update metadata");
  return base::Ok();
}

}  // namespace quarrix::desktopupdate
