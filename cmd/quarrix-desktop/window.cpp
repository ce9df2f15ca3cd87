/*
 * Builds the console's two linked objects and describes the window that exposes them. NewConsole
 * fills in missing hooks, then creates the App before the Access object that points at it.
 * ConsoleWindow takes both by reference, turns Access's methods into the page's bindings and gives
 * the shell two lifecycle hooks. At startup the App receives the shell's context wrapped with
 * event and dialog functions, so its later requests reach the window through that context.
 */
#include "cmd/quarrix-desktop/window.h"

#include "frontend/assets.h"
#include "internal/desktop/workspace/dialogs.h"
#include "internal/desktop/events.h"
#include "internal/desktop/methods.h"
#include "internal/localunlock/localunlock.h"

namespace quarrix::desktop_entry {

namespace shell = platform::windowshell;

base::Result<Console> NewConsole(ConsoleOptions options) {
  if (!options.authenticate) options.authenticate = [] { return localunlock::Authenticate(); };
  // The App does not exist yet, so the hook takes it as an argument and looks up its context only
  // when called.
  if (!options.app.hooks.quitWindow) {
    options.app.hooks.quitWindow = [](desktop::App& app) { shell::Quit(app.core().context()); };
  }
  Console c;
  c.app = TRY(desktop::App::NewAppWith(std::move(options.app)));
  // The raw pointer survives moving the Console, since a moved unique_ptr leaves its object where
  // it is. Members are destroyed in reverse order, so access goes before the App.
  c.access = std::make_unique<desktop::Access>(c.app.get(), std::move(options.authenticate));
  return c;
}

namespace {

// The shell's context as the App keeps it: with the shell's event delivery
// and dialogs, so the App needs no window of its own.
base::Context AppContext(const base::Context& shell_ctx) {
  base::Context ctx = desktop::WithEventEmitter(
      shell_ctx, [shell_ctx](std::string_view name, const std::string& payload) {
        // After the window has gone there is no one to tell.
        base::IgnoreError(shell::EventsEmit(shell_ctx, name, payload));
      });
  return desktop::WithDialogs(
      ctx, desktop::Dialogs{.openFile =
                                [shell_ctx](const std::string& title) {
                                  return shell::OpenFileDialog(shell_ctx, title);
                                },
                            .saveFile =
                                [shell_ctx](const std::string& title, const std::string& name) {
                                  return shell::SaveFileDialog(shell_ctx, title, name);
                                },
                            .directory =
                                [shell_ctx](const std::string& title) {
                                  return shell::DirectoryDialog(shell_ctx, title);
                                }});
}

}  // namespace

shell::Options ConsoleWindow(desktop::App& app, desktop::Access& access) {
  shell::Options o;
  o.title = "Sorvane";
  o.width = 1440;
  o.height = 920;
  o.min_width = 1100;
  o.min_height = 700;
  o.background = {24, 25, 28, 255};
  o.mac.title_bar_transparent = true;
  o.mac.hide_title = true;
  o.mac.full_size_content = true;
  o.mac.toolbar = true;
  o.mac.hide_toolbar_separator = true;
  o.mac.escape_leaves_fullscreen = false;
  o.assets = frontend::Assets();
  o.disable_context_menu = true;
  shell::BoundObject bound{"Access", {}};
  for (desktop::BoundMethod& m : desktop::AccessMethods(access)) {
    bound.methods.push_back({std::move(m.name), std::move(m.call)});
  }
  o.bind = {std::move(bound)};
  // Both hooks hold app by reference, so it must outlive the returned options. Shutdown gets the
  // shell's plain context, without the emitter and dialogs added for Startup.
  o.on_startup = [&app](const base::Context& ctx) { app.Startup(AppContext(ctx)); };
  o.on_shutdown = [&app](const base::Context& ctx) { app.Shutdown(ctx); };
  return o;
}

}  // namespace quarrix::desktop_entry
