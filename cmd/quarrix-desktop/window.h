// The console's window and what it is bound to: the one place where the
// program's parts are wired together.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/platform/windowshell/windowshell.h"

namespace quarrix::desktop_entry {

// The application object and the Access object bound to the page; Access
// refers to the App, so both live as long as the window.
struct Console {
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<desktop::Access> access;
};

struct ConsoleOptions {
  desktop::AppOptions app;  // NewApp's defaults: the user's configuration directory
  // Asks the owner; the local unlock when empty.
  std::function<base::Status()> authenticate;
};

// The console, locked until the owner authenticates. The program passes no
// options; tests pass their own configuration and owner.
base::Result<Console> NewConsole(ConsoleOptions options = {});

// The window's fixed options, binding access and running app's start and
// stop hooks.
platform::windowshell::Options ConsoleWindow(desktop::App& app, desktop::Access& access);

}  // namespace quarrix::desktop_entry
