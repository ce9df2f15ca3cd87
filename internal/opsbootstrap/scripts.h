// The installer scripts the console carries: the install-command bootstraps,
// the device preflight, the orchestration script and the device installers.
// Hosted kits are accepted only when their scripts equal these bytes; the
// console never writes or runs them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarrix::opsbootstrap {

// The names, in the document's order.
inline constexpr std::array<std::string_view, 7> kEmbeddedScriptNames = {
    "bootstrap-linux.sh", "bootstrap-macos.sh", "bootstrap-windows.ps1", "linux.py",
    "macos.py",           "prepare-linux.sh",   "install-windows.ps1"};

// One JSON object mapping each name to its text, in kEmbeddedScriptNames order.
std::string_view EmbeddedScriptsJSON();

// The text of one script; an unknown name is an error.
base::Result<std::string> EmbeddedScript(std::string_view name);

}  // namespace quarrix::opsbootstrap
