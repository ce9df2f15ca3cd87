// The stream types a session names in its hello, compared byte for byte.
// Each stream protocol's package and the console's operations use these.
#pragma once

#include <array>
#include <string_view>

namespace quarrix::protocol {

inline constexpr std::string_view kStreamFile = "file";
inline constexpr std::string_view kStreamShell = "shell";
inline constexpr std::string_view kStreamDiagnostic = "diagnostic";
inline constexpr std::string_view kStreamTCPForward = "tcp-forward";
inline constexpr std::string_view kStreamOwnerNative = "owner-native";
inline constexpr std::string_view kStreamPathSelection = "path-selection";
inline constexpr std::string_view kStreamPrivilegedAction = "privileged-action";

inline constexpr std::array<std::string_view, 7> kStreamTypes = {
    kStreamFile,        kStreamShell,         kStreamDiagnostic,      kStreamTCPForward,
    kStreamOwnerNative, kStreamPathSelection, kStreamPrivilegedAction};

}  // namespace quarrix::protocol
