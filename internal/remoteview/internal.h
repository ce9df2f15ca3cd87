// Steps shared by the package's files and tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/remoteview/remoteview.h"

namespace quarrix::remoteview {

inline constexpr std::string_view kScreenSharing = "com.apple.ScreenSharing";
inline constexpr std::string_view kWindowsApp = "com.microsoft.rdc.macos";
inline constexpr std::string_view kMacLauncher = "/usr/bin/open";
inline constexpr base::Duration kPlistLimit = std::chrono::seconds(2);
inline constexpr base::Duration kSearchLimit = std::chrono::seconds(3);

base::Error ErrClientUnavailable();

// The address must be 127.0.0.1 with a port other than 0.
base::Status loopback(std::string_view address);

// Runs a command within a limit: its standard output, or its failure.
using Runner = std::function<base::Result<std::string>(base::Command, base::Duration limit)>;
base::Result<std::string> RunLimited(base::Command cmd, base::Duration limit);

// macOS: the bundle identifier of a protocol and where its applications
// lie (home may be empty).
std::string_view macBundle(std::string_view protocol);
std::vector<std::string> macCandidates(std::string_view bundle, std::string_view home);
base::Command plistBuddyCommand(std::string_view app);
base::Command mdfindCommand(std::string_view bundle);
bool macClientPresent(std::string_view bundle, std::string_view home, const Runner& run);

// Elsewhere: the first client program found on the search path, through
// look_path (base::LookPath in the product).
base::Result<Client> findOnPath(
    std::string_view protocol,
    const std::function<base::Result<std::string>(std::string_view)>& look_path);

}  // namespace quarrix::remoteview
