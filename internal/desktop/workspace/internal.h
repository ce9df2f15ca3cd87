// Steps shared by the workspace's files and tests.
#pragma once

#include <functional>
#include <mutex>

#include "internal/desktop/steps.h"
#include "internal/desktop/workspace/workspace.h"

namespace quarrix::desktop {

// The refusal of a selected-device file operation while another runs.
inline constexpr const char* kOperationBusy = "another file operation is already active";

template <class T>
base::Result<T> Workspace::withSelectedFile(
    const char* busy, const std::function<base::Result<T>(const admincore::Client&)>& op) {
  std::unique_lock transfer(core.transferMu, std::try_to_lock);
  if (!transfer.owns_lock()) return base::Error(busy);
  std::shared_ptr<const admincore::Client> c = core.currentClient();
  return op(*c);
}

}  // namespace quarrix::desktop
