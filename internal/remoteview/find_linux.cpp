/*
 * Finds a viewer on the search path through findOnPath and starts it detached, with the arguments
 * that Client::Arguments allows for its ID.
 */
#include "internal/remoteview/internal.h"
#include "internal/remoteview/remoteview.h"

namespace quarrix::remoteview {

base::Result<Client> Find(std::string_view protocol) {
  return findOnPath(protocol, [](std::string_view name) { return base::LookPath(name); });
}

base::Status Client::Open(std::string_view protocol, std::string_view listen,
                          std::string_view launch_file) const {
  std::vector<std::string> args = TRY(Arguments(protocol, listen, launch_file));
  // The viewer lives as long as its window: only its start is checked.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLaunchLimit);
  auto started =
      base::Process::StartDetached(ctx, base::Command{.Path = Launcher, .Args = std::move(args)});
  // The limit covers the start alone, so its context is released here on success and failure
  // alike.
  cancel();
  if (!started) return base::Errorf("desktop-launch-failed: %w", started.error());
  return base::Ok();
}

}  // namespace quarrix::remoteview
