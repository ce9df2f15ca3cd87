// Small helpers the investigation's files share.
#pragma once

#include <string>
#include <string_view>

namespace quarrix::desktop::investigation {

// Changes ASCII letters only and ignores the locale, so the bytes of Chinese UTF-8 text pass
// through unchanged and the length stays the same.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace quarrix::desktop::investigation
