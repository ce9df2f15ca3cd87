// The update sequence this build installs as.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarrix::desktopupdate {

// Sequences below this are never installed; a build without a usable
// sequence reports it.
inline constexpr uint64_t kMinimumSequence = 61;

// The sequence set at build time (QUARRIX_UPDATE_SEQUENCE), read as a decimal
// number; kMinimumSequence when it does not parse or is lower.
uint64_t InstalledSequence();

// The parsing rule behind InstalledSequence.
uint64_t ParseSequence(std::string_view text);

}  // namespace quarrix::desktopupdate
