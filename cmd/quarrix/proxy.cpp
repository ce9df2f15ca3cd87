/*
 * Turns the arguments of one proxy call into a byte stream to the device. The parsed values go
 * through the checks first, and only then is the client built and are the two descriptors handed
 * over. A refusal by the checks therefore leaves both descriptors untouched, and its error goes
 * back to the caller to print.
 */
#include "cmd/quarrix/proxy.h"

#include <unistd.h>

#include <algorithm>

#include "cmd/quarrix/stdio_conn.h"
#include "internal/adminconfig/adminconfig.h"
#include "internal/admincore/client.h"
#include "internal/ownerssh/ownerssh.h"

namespace quarrix::cli {

namespace {

constexpr std::string_view kSSHTarget = "127.0.0.1:22";

}  // namespace

base::Result<ProxyArgs> ParseProxyArgs(const std::vector<std::string>& args) {
  const base::Error usage(
      "usage: quarrix ssh-proxy <instance> --config <path> --binding <hex> --ssh-alias <name>");
  // One instance and three option pairs make seven, so the loop below stops at i = 1, 3 and 5.
  if (args.size() != 7) return usage;
  ProxyArgs p{.Instance = args[0]};
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    std::string* slot = args[i] == "--config"      ? &p.Config
                        : args[i] == "--binding"   ? &p.Binding
                        : args[i] == "--ssh-alias" ? &p.Alias
                                                   : nullptr;
    // A filled slot means the option came twice.
    if (slot == nullptr || !slot->empty()) return usage;
    *slot = args[i + 1];
  }
  // An empty value passes the loop, so it is caught here.
  if (p.Config.empty() || p.Binding.empty() || p.Alias.empty()) return usage;
  return p;
}

base::Status CheckProxy(const ProxyArgs& p) {
  // This step also refuses a device that is not eligible, with its own reason, before any
  // comparison.
  const std::string binding = TRY(ownerssh::Binding(p.Config, p.Instance));
  if (binding != p.Binding) {
    return base::Error(
        "this SSH name was made for another device configuration; prepare native SSH access again "
        "in the Quarrix console");
  }
  const adminconfig::Config cfg = TRY(adminconfig::Load(p.Config));
  const adminconfig::Resolved resolved = TRY(cfg.Resolve(p.Instance));
  const adminconfig::SSHNames names = cfg.SSHNamesFor(resolved.Connection);
  // Earlier names still pass, so an SSH configuration rendered before a rename keeps working.
  if (p.Alias != names.Current &&
      std::find(names.History.begin(), names.History.end(), p.Alias) == names.History.end()) {
    return base::Errorf("SSH name %q does not belong to this device", p.Alias);
  }
  return base::Ok();
}

base::Status RunProxy(const base::Context& ctx, const ProxyArgs& p, int in, int out) {
  TRY(CheckProxy(p));
  const adminconfig::Config cfg = TRY(adminconfig::Load(p.Config));
  const adminconfig::Resolved resolved = TRY(cfg.Resolve(p.Instance));
  const admincore::Client client = TRY(admincore::New(resolved.Client));
  // The connection owns both descriptors from here and closes them when it is destroyed.
  auto conn = TRY(StdioConn::Make(in, out));
  return client.ForwardTCPIdle(ctx, *conn, kSSHTarget);
}

std::string NameRemovedMessage(std::string_view name) {
  return base::Sprintf(
      "SSH name %q was removed; this device has another name in the Quarrix console", name);
}

}  // namespace quarrix::cli
