// The installer scripts, embedded at build time as one JSON document: an
// object from each script's file name to its text, in the scripts' order.
// The console hands them out; it never writes or runs them itself.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarrix::opsbootstrap {

// The whole embedded document.
std::string_view EmbeddedScriptsJSON();

// The text of one script by its file name; an unknown name is an error.
base::Result<std::string> EmbeddedScript(std::string_view name);

}  // namespace quarrix::opsbootstrap
