// Previewed host changes: one command table, a preview bound to the device,
// the owner SSH identity and the account the change runs under, and an apply
// that runs only what was reviewed.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktop/host/host.h"
#include "internal/desktop/host/records.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

constexpr std::string_view kUnsupported = "unsupported host action or invalid value";
constexpr std::string_view kNotice =
    "Changes can interrupt services or access. Windows hostname changes require a reboot. No "
    "automatic retry.";
// PowerShell does not treat a non-zero exit of a native program as an error, so docker.exe needs
// this to pass its code on. The cmdlets below use -ErrorAction Stop instead.
constexpr std::string_view kExitSuffix = "; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }";

// The cast matters: isalnum is undefined for negative values, which a plain char can have for
// bytes above 127.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A first character from first, then up to rest_max characters from rest.
bool matches(std::string_view s, bool (*first)(char), bool (*rest)(char), size_t rest_max) {
  // The empty check comes before s[0] is read. The total length may reach rest_max + 1, so 255
  // allows 256 characters.
  if (s.empty() || s.size() > rest_max + 1 || !first(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), rest);
}

bool serviceName(std::string_view s) {
  return matches(s, alnum, [](char c) { return alnum(c) || std::string_view("_.@\\: -").find(c) != std::string_view::npos; }, 255);
}
// Also accepts braces, even as the first character, because Windows firewall rules are often named
// by a GUID in braces.
bool ruleName(std::string_view s) {
  return matches(s, [](char c) { return alnum(c) || c == '{'; },
                 [](char c) { return alnum(c) || std::string_view("_.@\\:{} -").find(c) != std::string_view::npos; },
                 255);
}
// At most 253 characters. The last one must be a letter or digit too, so "web-" is refused; back()
// is only reached once matches has ruled out an empty string.
bool hostName(std::string_view s) {
  return matches(s, alnum, [](char c) { return alnum(c) || c == '.' || c == '-'; }, 252) &&
         alnum(s.back());
}
// Takes both styles of name, such as America/New_York and W. Europe Standard Time. Two dots in a
// row are refused, so the name cannot climb out of a directory of zone files.
bool timeZone(std::string_view s) {
  return matches(s, alnum, [](char c) { return alnum(c) || std::string_view("_ /+.-").find(c) != std::string_view::npos; }, 127) &&
         s.find("..") == std::string_view::npos;
}

// A decimal port with an optional sign, 1 to 65535.
std::optional<int> port(std::string_view v) {
  // The sign is taken off by hand because from_chars does not accept a plus. "+443" gives 443 and
  // "0080" gives 80, while "+" alone leaves no digits and is refused.
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits ends here as an error instead of wrapping round into the valid
  // range.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) n = -n;
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Returns a pointer into cfg, or null when no connection matches. It is valid only while that
// configuration lives and its list stays unchanged.
const DeviceConnection* profileFor(const DesktopConfig& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

}  // namespace

// Builds the text of a change without running anything. Action words come from fixed lists, and
// names and free values are checked and then quoted for the target's shell. The preview and the
// apply both get their command here, so equal input must give equal text.
base::Result<std::string> hostActionCommand(std::string_view platform, std::string_view section,
                                            std::string_view action, std::string_view target,
                                            std::string_view value) {
  const bool onLinux = platform == "linux";
  if (!onLinux && platform != "windows") return base::Error("unsupported target platform");
  // The two shells quote differently, so the platform decides. Past the check above, anything that
  // is not Linux is Windows.
  auto quote = [&](std::string_view t) {
    return onLinux ? ownerssh::ShellQuote(t) : ownerssh::PowerShellQuote(t);
  };
  const std::string a(action);
  // Both sections share one set of actions, so enable works under host-services as well. The value
  // is not used here.
  if (section == "host-services" || section == "host-startup") {
    if (!serviceName(target)) return base::Error("invalid service name");
    // The action can be joined unquoted because it equals a word in the list. The "--" ends the
    // options before the name.
    if (onLinux && oneOf(action, {"stop", "start", "restart", "enable", "disable"})) {
      return "systemctl " + a + " -- " + quote(target);
    }
    if (!onLinux) {
      if (action == "stop") return "Stop-Service -Name " + quote(target) + " -ErrorAction Stop";
      if (action == "start") return "Start-Service -Name " + quote(target) + " -ErrorAction Stop";
      if (action == "restart") return "Restart-Service -Name " + quote(target) + " -ErrorAction Stop";
      for (auto [word, type] : {std::pair{"manual", "Manual"}, std::pair{"disabled", "Disabled"},
                                std::pair{"automatic", "Automatic"}}) {
        if (action == word) {
          return "Set-Service -Name " + quote(target) + " -StartupType " + type +
                 " -ErrorAction Stop";
        }
      }
    }
    // Also reached by a word that belongs to the other platform, such as enable for a Windows
    // service.
    return base::Error(std::string(kUnsupported));
  }
  if (section == "host-docker") {
    // Reuses the service name rule but takes out the space, which that rule allows.
    if (!serviceName(target) || target.find(' ') != std::string_view::npos) {
      return base::Error("invalid container name");
    }
    const std::string docker = onLinux ? "docker" : "docker.exe";
    const std::string suffix = onLinux ? "" : std::string(kExitSuffix);
    if (oneOf(action, {"stop", "start", "restart"})) {
      return docker + " " + a + " -- " + quote(target) + suffix;
    }
    // The value needs no quoting, as it is one of four fixed words: on-failure gives "docker
    // update --restart on-failure -- " and the quoted name.
    if (action == "restart-policy" && oneOf(value, {"no", "always", "on-failure", "unless-stopped"})) {
      return docker + " update --restart " + std::string(value) + " -- " + quote(target) + suffix;
    }
    return base::Error(std::string(kUnsupported));
  }
  if (section == "host-firewall") {
    if (action == "allow-tcp") {
      std::optional<int> p = port(value);
      if (!p) return base::Error("invalid TCP port");
      // The command uses the parsed number, not the text that came in, so "+8080" becomes 8080 and
      // only digits reach the shell.
      const std::string n = std::to_string(*p);
      if (onLinux && target == "ufw") return "ufw allow " + n + "/tcp";
      if (onLinux && target == "firewall-cmd") {
        // With --permanent the rule is stored but not yet active, so a second call opens the port
        // in the running firewall. It runs only if the first succeeded.
        return "firewall-cmd --add-port=" + n + "/tcp --permanent && firewall-cmd --add-port=" + n +
               "/tcp";
      }
      if (!onLinux && target == "windows") {
        return "New-NetFirewallRule -DisplayName 'Quarrix TCP " + n +
               "' -Direction Inbound -Action Allow -Protocol TCP -LocalPort " + n +
               " -ErrorAction Stop";
      }
      return base::Error(std::string(kUnsupported));
    }
    // Switching existing rules on or off is offered on Windows only; on Linux these actions fall
    // through to the error.
    if (!onLinux && ruleName(target)) {
      if (action == "enable") return "Enable-NetFirewallRule -Name " + quote(target) + " -ErrorAction Stop";
      if (action == "disable") return "Disable-NetFirewallRule -Name " + quote(target) + " -ErrorAction Stop";
    }
    return base::Error(std::string(kUnsupported));
  }
  if (section == "host-settings") {
    // An invalid host name or time zone does not return here; it falls through to the general
    // error at the end.
    if (action == "hostname" && hostName(value)) {
      return onLinux ? "hostnamectl set-hostname -- " + quote(value)
                   : "Rename-Computer -NewName " + quote(value) + " -Force -ErrorAction Stop";
    }
    if (action == "timezone" && timeZone(value)) {
      return onLinux ? "timedatectl set-timezone -- " + quote(value)
                   : "Set-TimeZone -Id " + quote(value) + " -ErrorAction Stop";
    }
  }
  return base::Error(std::string(kUnsupported));
}

// Ties a preview to everything that decides where and as whom it runs. The JSON array keeps the
// fields apart, so "ab" and "c" hash differently from "a" and "bc". The order of the fields is
// part of the result.
std::string hostActionBinding(std::string_view instance, std::string_view platform,
                              std::string_view alias, std::string_view user,
                              std::string_view command, std::string_view account) {
  std::vector<base::JsonValue> items;
  for (std::string_view s : {instance, platform, alias, user, command, account}) {
    items.push_back(base::JsonValue::String(std::string(s)));
  }
  const std::string text = base::EncodeJSON(base::JsonValue::Array(std::move(items)));
  return base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(text)));
}

base::Result<HostActionPreview> Host::PreviewHostAction(std::string instance, std::string platform,
                                                       HostActionRequest request) {
  const DesktopConfig cfg = core.GetConfig();
  const DeviceConnection* p = profileFor(cfg, instance);
  // A setting on the device wins over the general default, even when it is false. Without a
  // profile or a setting of its own, the default applies.
  const bool on = p && p->OwnerEnabled ? *p->OwnerEnabled : cfg.Capabilities.OwnerDefault;
  if (!on || !owner.ownerFileReady(instance, cfg)) {
    return base::Error("Owner SSH is required for graphical host changes");
  }
  // Called only for its error: a device without a usable client ends the preview here.
  TRY(core.clientForDevice(instance));
  // The account the apply's route will run the change under is reviewed too.
  const std::string account = TRY(core.desktopNativeOwnerAccount(instance));
  std::string command = TRY(hostActionCommand(platform, request.Section, request.Action,
                                              request.Target, request.Value));
  const std::string alias = p && !p->OwnerHostAlias.empty() ? p->OwnerHostAlias : instance;
  // Has to be computed before the return statement, which moves instance, platform and command
  // away.
  std::string binding =
      hostActionBinding(instance, platform, alias, core.ownerSSHUser(instance), command, account);
  return HostActionPreview{.Instance = std::move(instance),
                           .Platform = std::move(platform),
                           .Request = std::move(request),
                           .Command = std::move(command),
                           .Binding = std::move(binding),
                           .Notice = std::string(kNotice)};
}

// Runs the whole preview again from the reviewed request, so every check is repeated against the
// present state. A changed SSH user, alias or account alters the binding, and an edited command no
// longer matches; either one stops the change.
base::Result<HostCommandResult> Host::ApplyHostAction(HostActionPreview reviewed) {
  const HostActionPreview fresh =
      TRY(PreviewHostAction(reviewed.Instance, reviewed.Platform, reviewed.Request));
  if (fresh.Command != reviewed.Command || fresh.Binding != reviewed.Binding) {
    return base::Error("host action changed; review again");
  }
  // Passes on the fresh values rather than the ones handed in.
  return RunHostCommand(fresh.Instance, fresh.Platform, fresh.Command);
}

}  // namespace quarrix::desktop
