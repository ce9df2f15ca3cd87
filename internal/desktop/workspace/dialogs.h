// The window shell's file dialogs, as the start hook's context carries them:
// the App asks through them and never links the shell itself.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::desktop {

// Each answers the chosen path, or "" when the owner cancels.
struct Dialogs {
  std::function<base::Result<std::string>(const std::string& title)> openFile;
  std::function<base::Result<std::string>(const std::string& title, const std::string& name)>
      saveFile;
  std::function<base::Result<std::string>(const std::string& title)> directory;
};

inline const base::ContextKey<Dialogs> kDialogsKey;
inline base::Context WithDialogs(const base::Context& ctx, Dialogs dialogs) {
  return ctx.WithValue(kDialogsKey, std::move(dialogs));
}

inline constexpr std::string_view kRecoveryParentTitle = "选择恢复目录的父文件夹";

}  // namespace quarrix::desktop
