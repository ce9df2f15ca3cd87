// Program entry: chooses the process mode from the exact argument list.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarrix-desktop/window.h"
#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/desktopupdate/helper.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/recover.h"
#include "internal/desktopupdate/sequence.h"
#include "internal/platform/configdir/configdir.h"
#include "internal/platform/windowshell/windowshell.h"

namespace {

using namespace quarrix;

struct BuildInfoLine {
  std::string Version;
  uint64_t Sequence = 0;
  static constexpr auto Fields() {
    return base::FieldList(base::J("Version", &BuildInfoLine::Version),
                           base::J("Sequence", &BuildInfoLine::Sequence));
  }
};

// A start-up failure ends the process with one line: local time and message.
int Fail(std::string_view message) {
  char when[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", when, int(message.size()), message.data());
  return 1;
}

// The page keeps its own storage beside the desktop configuration.
std::string PageStorage() {
  auto dir = platform::configdir::UserConfigDir();
  if (!dir) return {};
  std::string path = base::JoinPath(*dir, "quarrix/desktop/webview");
  if (!base::MkdirAllPrivate(path)) return {};
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--sorvenet-build-info") {
    BuildInfoLine line{std::string(buildinfo::Version()), desktopupdate::InstalledSequence()};
    std::printf("%s\n", base::ToJSON(line).c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == desktopupdate::kHelperFlag) {
    // Its standard error is the job's helper.log.
    if (auto st = desktopupdate::Helper(std::string(args[1])); !st) {
      return Fail(st.error().Message());
    }
    return 0;
  }
  // The console on trial, started by the helper: its job is checked, its
  // process id left for the helper, and recovery skipped (the helper is
  // the one at work on the products).
  std::string trial;
  if (args.size() == 2 && args[0] == desktopupdate::kTrialFlag) {
    trial = std::string(args[1]);
    if (auto st = desktopupdate::ValidateJob(trial); !st) return Fail(st.error().Message());
    base::IgnoreError(desktopupdate::WriteJSON(
        base::JoinPath(trial, desktopupdate::kTrialPIDFile), static_cast<int64_t>(::getpid())));
  } else {
    auto recovered = desktopupdate::RecoverInterruptedUpdate();
    if (!recovered) return Fail(recovered.error().Message());
    if (*recovered) return 0;
  }
  // The device client's process-wide state comes first, for the life of
  // the process.
  auto device_client = admincore::Start();
  if (!device_client) return Fail(device_client.error().Message());

  desktop_entry::ConsoleOptions options;
  options.app.updateTrial = trial;
  desktop::UseExternalAI(options.app.hooks);
  // One console per process: its shutdown closes the process-wide reuse
  // pool, before the traffic history takes its last counts.
  options.app.hooks.closeReusableConnections = [](desktop::App&) {
    if (admincore::Package* package = admincore::CurrentPackage()) package->Pool().Close();
  };
  auto console = desktop_entry::NewConsole(std::move(options));
  if (!console) return Fail(console.error().Message());

  platform::windowshell::Options window =
      desktop_entry::ConsoleWindow(*console->app, *console->access);
  window.storage_dir = PageStorage();
  base::Status run = platform::windowshell::Run(std::move(window));
  if (!run) return Fail(run.error().Message());
  if (!trial.empty()) {
    // The helper waits for this before it rolls back a trial it aborted.
    base::IgnoreError(desktopupdate::writeMarker(
        base::JoinPath(trial, desktopupdate::kTrialExitedFile), "exited"));
  }
  return 0;
}
