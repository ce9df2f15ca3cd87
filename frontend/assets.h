// The page, embedded into the program at build time from frontend/dist.
#pragma once

#include <vector>

#include "internal/platform/windowshell/windowshell.h"

namespace quarrix::frontend {

std::vector<platform::windowshell::Asset> Assets();

}  // namespace quarrix::frontend
