// quarrix: the local command that the managed SSH configuration calls.
//   quarrix ssh-proxy <instance> --config <path> --binding <hex> --ssh-alias <name>
//   quarrix ssh-name-removed <name>
//   quarrix shell <instance> [--owner] --config <path>
// A refusal is one line on standard error and exit status 1.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/quarrix/proxy.h"
#include "cmd/quarrix/shell.h"
#include "internal/admincore/startup.h"

namespace {

int Fail(std::string_view message) {
  std::fprintf(stderr, "quarrix: %.*s\n", static_cast<int>(message.size()), message.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarrix;
  // ssh closing its end must end the copy with an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "ssh-name-removed" && args.size() == 1) {
    return Fail(cli::NameRemovedMessage(args[0]));
  }
  if (command == "ssh-proxy") {
    auto p = cli::ParseProxyArgs(args);
    if (!p) return Fail(p.error().Message());
    // The device client's process state, for the life of the proxy.
    auto device_client = admincore::Start();
    if (!device_client) return Fail(device_client.error().Message());
    if (auto st = cli::RunProxy(base::Context::Background(), *p, STDIN_FILENO, STDOUT_FILENO);
        !st) {
      return Fail(st.error().Message());
    }
    return 0;
  }
  if (command == "shell") {
    auto a = cli::ParseShellArgs(args);
    if (!a) return Fail(a.error().Message());
    auto device_client = admincore::Start();
    if (!device_client) return Fail(device_client.error().Message());
    auto code = cli::RunShell(base::Context::Background(), *a);
    if (!code) return Fail(code.error().Message());
    return *code;
  }
  return Fail(
      "usage: quarrix ssh-proxy <instance> --config <path> --binding <hex> --ssh-alias <name> | "
      "quarrix ssh-name-removed <name> | quarrix shell <instance> [--owner] --config <path>");
}
