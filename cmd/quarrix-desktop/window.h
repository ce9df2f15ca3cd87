// The console window's fixed options.
#pragma once

#include "internal/platform/windowshell/windowshell.h"

namespace quarrix::desktop_entry {

platform::windowshell::Options ConsoleWindow();

}  // namespace quarrix::desktop_entry
