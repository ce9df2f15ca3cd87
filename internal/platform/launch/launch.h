// Opening a new instance of the console's application bundle, detached
// from whoever opened it. macOS asks the system to open the bundle; here
// the bundle's executable is started in a session of its own through a
// double fork, its streams on the null device, so that no process of ours
// is its parent: once it ends, nothing is left to answer for its process id.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::platform::launch {

// The executable inside a bundle.
inline constexpr const char* kBundleExecutable = "Contents/MacOS/Quarrix";

// Starts a new instance of bundle with args. Fails when the bundle's
// executable cannot be started; what it does afterwards is its own.
base::Status Open(const std::string& bundle, const std::vector<std::string>& args);

// The opener as the update code holds it; tests substitute their own.
using Opener =
    std::function<base::Status(const std::string& bundle, const std::vector<std::string>& args)>;

}  // namespace quarrix::platform::launch
