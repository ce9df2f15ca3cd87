/*
 * Asks the owner for file and folder paths through functions carried by the core's context. A
 * context without them, or with the needed one unset, gives an error.
 */
#include "internal/desktop/workspace/dialogs.h"

#include "internal/desktop/workspace/internal.h"

namespace quarrix::desktop {
namespace {

// Null when the context carries no dialogs, so callers test the pointer before they use it.
const Dialogs* ShellDialogs(const base::Context& ctx) { return ctx.Value(kDialogsKey); }

base::Error NoWindow() { return base::Error("no window to show the dialog"); }

}  // namespace

base::Result<std::string> Workspace::ChooseOpenFile(std::string title) {
  const Dialogs* d = ShellDialogs(core.context());
  // Each dialog is tested by itself, because calling an empty std::function throws.
  if (d == nullptr || !d->openFile) return NoWindow();
  return d->openFile(title);
}

base::Result<std::string> Workspace::ChooseSaveFile(std::string title, std::string suggested_name) {
  const Dialogs* d = ShellDialogs(core.context());
  if (d == nullptr || !d->saveFile) return NoWindow();
  return d->saveFile(title, suggested_name);
}

base::Result<std::string> Workspace::ChooseRecoveryParent() {
  const Dialogs* d = ShellDialogs(core.context());
  if (d == nullptr || !d->directory) return NoWindow();
  return d->directory(std::string(kRecoveryParentTitle));
}

}  // namespace quarrix::desktop
