// Copying a product into place: a regular file, or a directory tree of
// regular files and directories, with every mode kept, never through a
// symbolic link, and flushed to disk before the copy counts as done. macOS
// runs the system's copier; elsewhere our own copy stands in for it.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace quarrix::platform::ditto {

// Copies src to dst, which must not exist yet. A symbolic link or special
// file anywhere in src fails the copy; what was copied so far stays. The
// error's message is the copier's own report.
base::Status Copy(const std::string& src, const std::string& dst);

// The copy as the update code holds it; tests substitute their own.
using Copier = std::function<base::Status(const std::string& src, const std::string& dst)>;

}  // namespace quarrix::platform::ditto
