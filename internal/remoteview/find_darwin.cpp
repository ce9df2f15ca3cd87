/*
 * Finds and launches the macOS viewer: Find asks macClientPresent for the protocol's bundle, and
 * Client::Open runs the launcher with the arguments built for it.
 */
#include <cstdlib>

#include "internal/remoteview/internal.h"
#include "internal/remoteview/remoteview.h"

namespace quarrix::remoteview {

base::Result<Client> Find(std::string_view protocol) {
  // Port 1 is a filler; the call refuses unknown protocols before macBundle maps them.
  TRY(Target(protocol, 1));
  const std::string_view bundle = macBundle(protocol);
  const char* home = std::getenv("HOME");
  // Without HOME the per-user folder is left out of the search.
  if (macClientPresent(bundle, home ? home : "", RunLimited)) {
    return Client{std::string(bundle), std::string(kMacLauncher)};
  }
  return ErrClientUnavailable();
}

base::Status Client::Open(std::string_view protocol, std::string_view listen,
                          std::string_view launch_file) const {
  std::vector<std::string> args = TRY(Arguments(protocol, listen, launch_file));
  auto ran = RunLimited(base::Command{.Path = Launcher, .Args = std::move(args)}, kLaunchLimit);
  if (!ran) return base::Errorf("desktop-launch-failed: %w", ran.error());
  return base::Ok();
}

}  // namespace quarrix::remoteview
