// Reading one top-level string of a property list (a bundle's Info.plist).
// macOS asks the system's property-list tool; elsewhere our own reader of
// the XML form stands in for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarrix::platform::plist {

// Largest property list read.
inline constexpr size_t kMaxPlistSize = 1 << 20;

// The string stored under key in the top-level dictionary of the property
// list at path, as written (the caller trims it). A missing key, a value of
// another type or a list that does not read is an error.
base::Result<std::string> ExtractString(const std::string& path, const std::string& key);

// The same for the XML text of a property list: a <plist> holding one
// <dict> whose <key> elements each precede their value. A key given twice
// is refused rather than guessed at; no DTD, entity or network is used.
base::Result<std::string> ExtractStringFromXML(std::string_view xml, std::string_view key);

// The reader as the update code holds it; tests substitute their own.
using Extractor =
    std::function<base::Result<std::string>(const std::string& path, const std::string& key)>;

}  // namespace quarrix::platform::plist
