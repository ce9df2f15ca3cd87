// The binding of a device and the rendered managed configuration.
#include <algorithm>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/identity/types.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/state/state.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::ownerssh {

namespace {

// Written once, ahead of the Host blocks. The golden tests keep their own copy of this text, so a
// change has to be made in both places.
constexpr std::string_view kHeader =
    "# Managed by Quarrix. Private keys are supplied by the local SSH agent.\n";
constexpr std::string_view kProfileV2 = "quarrix-v2-x25519mlkem768-ed25519-mldsa65-session-proof";
// Counts the plain path, before percent signs are doubled or quotes added. The managed directory
// gets 44 of the 80 bytes: "/cm/" takes 4 and the binding prefix 32. Unix socket addresses hold
// only about a hundred bytes.
constexpr size_t kMaxControlPath = 80;

// The explicit length 3 keeps the NUL in the search set; without it the literal would end there
// and only CR and LF would be found.
bool HasControl(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// The start counts and the end does not: for the window 100 to 200, 100 passes and 200 fails.
bool Within(int64_t now, int64_t not_before, int64_t not_after) {
  return not_before <= now && now < not_after;
}

// ssh expands percent tokens in ProxyCommand and ControlPath and turns "%%" back into "%". Apply
// this exactly once, since a second pass would leave a doubled sign behind.
std::string DoublePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

// Values are written as they come, so callers must quote them and reject line breaks first; a line
// feed in a value would start a new directive.
void Block(std::string& out, std::string_view name,
           std::initializer_list<std::pair<std::string_view, std::string_view>> lines) {
  out += "\nHost ";
  out += name;
  out += '\n';
  for (const auto& [directive, value] : lines) {
    out += "  ";
    out += directive;
    out += ' ';
    out += value;
    out += '\n';
  }
  out += '\n';
}

// Keeps an unusable name known to ssh: connecting runs the ssh-name-removed command with that name
// instead of looking up a host. With ControlPath none, it cannot join a shared connection either.
void StubBlock(std::string& out, std::string_view program, std::string_view name) {
  const std::string host = "removed." + PseudoDomain();
  const std::string proxy =
      DoublePercent(ShellQuote(program) + " ssh-name-removed " + ShellQuote(name));
  Block(out, name,
        {{"HostName", host},
         {"ProxyCommand", proxy},
         {"ProxyJump", "none"},
         {"ControlMaster", "no"},
         {"ControlPath", "none"},
         {"StrictHostKeyChecking", "yes"}});
}

// Whether any pairing of this instance, whatever its role, grants a
// Windows drive root.
bool WindowsInstance(const state::Data* data, std::string_view instance) {
  // No state means no known roots, and the caller then falls back to "posix".
  if (data == nullptr) return false;
  for (const auto& [key, p] : data->Pairings) {
    if (p.Peer.DeviceInstanceID == instance &&
        adminconfig::WindowsFileRoots(p.Permissions.FileRoots)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Uppercase digits fail, so "ABCD..." is not accepted as another spelling of "abcd...".
bool LowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The .invalid top-level domain is reserved and never resolves, so these host names work only
// through a ProxyCommand.
std::string PseudoDomain() { return std::string(identity::kEndpointNameLabel) + ".invalid"; }

// This text is what gets hashed: a change in member order, omission or escaping changes the
// binding of every affected record.
std::string BindingJSON(const BindingRecord& r) { return base::ToJSON(r); }

std::string BindingDigest(const BindingRecord& r) {
  const std::string json = BindingJSON(r);
  return base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(json)));
}

// Runs the checks in a fixed order and returns the first failure, then hashes the settings,
// identity and pairing it checked. The time only decides validity; it does not enter the digest.
base::Result<std::string> BindingAt(std::string_view config_path, std::string_view instance,
                                    base::WallTime now_time) {
  const adminconfig::Config cfg = TRY(adminconfig::Load(config_path));
  adminconfig::Resolved resolved = TRY(cfg.Resolve(instance));
  if (!cfg.OwnerEnabled(resolved.Connection) || !cfg.VibecodingOwnerEnabled()) {
    return base::Error("owner_disabled: Owner access for Vibecoding is disabled");
  }
  // Resolve accepts a configured instance of another shape, such as "web-1", so the exact form is
  // tested separately.
  if (!LowerHex32(instance)) return base::Error("invalid exact device instance");
  const state::Data data = TRY(state::Store{resolved.Client.StatePath}.Load());
  const state::PairingRecord* pairing = nullptr;
  int matches = 0;
  // Counts matches instead of stopping at the first, and ignores status while doing so: a pending
  // duplicate of a paired record also makes the identity ambiguous.
  for (const auto& [key, p] : data.Pairings) {
    if (p.Peer.Role == "agent" && p.Peer.SubjectID == resolved.Connection.Subject &&
        p.Peer.DeviceInstanceID == instance) {
      pairing = &p;
      matches++;
    }
  }
  if (matches > 1) return base::Error("ambiguous paired identity");
  if (pairing == nullptr || pairing->Status != state::kPairingPaired) {
    return base::Error("device_not_paired");
  }
  if (pairing->MinimumProfile != kProfileV2 &&
      pairing->MinimumProfile != state::kDirectMinimumProfile) {
    return base::Error("unsupported pairing profile");
  }
  const auto& targets = pairing->Permissions.TCPTargets;
  if (std::find(targets.begin(), targets.end(), kOwnerSSHTarget) == targets.end()) {
    return base::Error("target-not-authorized: Agent pairing does not authorize 127.0.0.1:22");
  }
  const std::string& user = resolved.Connection.OwnerSSHUser;
  // Looks at the configured field rather than OwnerUser(), which fills in "root" when the field is
  // empty and would hide that no account was chosen.
  if (adminconfig::WindowsFileRoots(pairing->Permissions.FileRoots) &&
      (user.empty() || user == "root")) {
    return base::Error("Windows Owner SSH requires an explicit administrator account");
  }
  const int64_t now = base::UnixSeconds(now_time);
  if (!Within(now, data.Local.NotBeforeUnix, data.Local.NotAfterUnix) ||
      !Within(now, pairing->Peer.NotBeforeUnix, pairing->Peer.NotAfterUnix)) {
    return base::Error("identity_expired: endpoint identity is outside its validity interval");
  }
  // The pairing's own window applies to delegated pairings only; for other kinds the two fields
  // are not looked at.
  if (pairing->AuthorizationKind == state::kAuthorizationDelegation &&
      !Within(now, pairing->NotBeforeUnix, pairing->NotAfterUnix)) {
    return base::Error("authorization_expired");
  }
  // Moves the client and connection out of resolved, so the user reference above must not be read
  // after this point.
  BindingRecord record{.Core = std::move(resolved.Client),
                       .Device = std::move(resolved.Connection),
                       .Local = data.Local,
                       .Pairing = *pairing};
  // Keeps the session idle time out of the digest, so changing that setting leaves the binding as
  // it was.
  record.Core.SessionIdleMinutes = 0;
  return BindingDigest(record);
}

base::Result<std::string> Binding(std::string_view config_path, std::string_view instance) {
  return BindingAt(config_path, instance, base::WallClock::now());
}

// An apostrophe cannot be escaped inside single quotes, so the string is closed, the apostrophe
// put in double quotes and the string reopened: it's becomes 'it'"'"'s'. Empty input gives ''.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string PowerShellQuote(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); i++) {
    // PowerShell also ends a single-quoted string at U+2018 to U+201B
    // (UTF-8 E2 80 98..9B); each is doubled, as the apostrophe is.
    if (s[i] == '\'') {
      out += "''";
    } else if (s.substr(i, 2) == "\xE2\x80" && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      out.append(s.substr(i, 3)).append(s.substr(i, 3));
      // Skips two of the three bytes just handled; the loop's own step skips the third.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  out.push_back('\'');
  return out;
}

// Escapes backslash and double quote, so a"b\c becomes "a\"b\\c". Percent signs pass through, so a
// value that needs them doubled must go through DoublePercent first.
base::Result<std::string> ConfigQuote(std::string_view s) {
  if (HasControl(s)) return base::Error("SSH configuration value contains a control character");
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Include takes a glob pattern, so two layers are needed: x* becomes x\* for the glob, then "x\\*"
// for the configuration parser. A closing bracket needs nothing once the opening one is literal.
base::Result<std::string> IncludeQuote(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return ConfigQuote(escaped);
}

// Builds the text and writes no file. A device that cannot be bound becomes an entry with a reason
// plus stubs, while a problem with the paths, aliases or configuration fails the whole rendering.
base::Result<Rendered> Render(std::string_view config_path, std::string_view program_path,
                              std::string_view managed_dir) {
  if (HasControl(program_path) || HasControl(config_path) || HasControl(managed_dir)) {
    return base::Error("invalid SSH adapter path");
  }
  const adminconfig::Config cfg = TRY(adminconfig::Load(config_path));
  TRY(cfg.ValidateSSHAliases());
  Rendered r;
  r.Text = kHeader;
  r.ConfigPath = base::JoinPath(managed_dir, "config");
  // Only the shell kind comes from here; Binding reports a bad state itself.
  const auto data = state::Store{cfg.StatePath}.Load();
  const state::Data* state_data = data ? &*data : nullptr;

  std::set<std::string> used;
  // Holds views into cfg.Connections, so cfg must stay unchanged while this set is in use.
  std::set<std::string_view> configured;
  for (const adminconfig::DeviceConnection& conn : cfg.Connections) {
    configured.insert(conn.Instance);
    const adminconfig::SSHNames names = cfg.SSHNamesFor(conn);
    std::vector<std::string> all{names.Current};
    all.insert(all.end(), names.History.begin(), names.History.end());
    Entry e{.Subject = conn.Subject,
            .Instance = conn.Instance,
            .Alias = names.Current,
            .User = conn.OwnerUser(),
            .RemoteShell = WindowsInstance(state_data, conn.Instance) ? "powershell" : "posix",
            .History = names.History};
    auto binding = Binding(config_path, conn.Instance);
    // Replaces only a successful binding, so a device with another problem keeps its own reason.
    if (binding && names.Current.empty())
      binding = base::Error("SSH name is retired; choose a current name");
    if (!binding) {
      e.Reason = binding.error().Message();
      r.Entries.push_back(std::move(e));
      for (const std::string& n : all) {
        if (!n.empty()) StubBlock(r.Text, program_path, n);
      }
      continue;
    }
    // ssh takes the first value it finds for a directive, so a second device under the same name
    // would silently reach the first.
    if (!used.insert(names.Current).second) return base::Error("native SSH alias collision");
    e.Available = true;
    r.Entries.push_back(std::move(e));

    const std::string host_alias =
        conn.OwnerHostAlias.empty() ? conn.Instance : conn.OwnerHostAlias;
    if (!adminconfig::ValidOwnerHostAlias(host_alias)) {
      return base::Error("invalid SSH host identity alias");
    }
    // All names of a device share this path and so one master connection. A changed binding gives
    // a new path, so a connection opened under the old one is not picked up.
    const std::string control =
        base::JoinPath(base::JoinPath(managed_dir, "cm"), std::string_view(*binding).substr(0, 32));
    if (control.size() > kMaxControlPath) return base::Error("SSH control socket path is too long");
    const std::string control_quoted = TRY(ConfigQuote(DoublePercent(control)));
    const std::string host_name = conn.Instance + "." + PseudoDomain();
    const std::string user = conn.OwnerUser();
    for (const std::string& name : all) {
      // The doubling covers the finished command, because ssh expands percent tokens in it before
      // the shell sees it. Only the --ssh-alias argument differs between a device's names.
      const std::string proxy =
          DoublePercent(ShellQuote(program_path) + " ssh-proxy " + ShellQuote(conn.Instance) +
                        " --config " + ShellQuote(config_path) + " --binding " +
                        ShellQuote(*binding) + " --ssh-alias " + ShellQuote(name));
      if (HasControl(proxy)) return base::Error("invalid SSH proxy command");
      // Keys come from the agent named by SSH_AUTH_SOCK, with no identity files and no prompts. A
      // silent server is given up after about 30 seconds, 2 probes 15 seconds apart.
      Block(r.Text, name,
            {{"HostName", host_name},
             {"User", user},
             {"Port", "22"},
             {"HostKeyAlias", host_alias},
             {"ProxyCommand", proxy},
             {"ProxyJump", "none"},
             {"StrictHostKeyChecking", "yes"},
             {"BatchMode", "yes"},
             {"PreferredAuthentications", "publickey"},
             {"PasswordAuthentication", "no"},
             {"KbdInteractiveAuthentication", "no"},
             {"IdentityFile", "none"},
             {"IdentityAgent", "SSH_AUTH_SOCK"},
             {"ForwardAgent", "no"},
             {"PermitLocalCommand", "no"},
             {"ControlMaster", "auto"},
             {"ControlPersist", "60"},
             {"ControlPath", control_quoted},
             {"ServerAliveInterval", "15"},
             {"ServerAliveCountMax", "2"}});
    }
  }
  // The map is ordered by instance already.
  for (const auto& [instance, names] : cfg.NativeSSHAliases) {
    // Deleted names get stubs even when their device is still configured; its current and earlier
    // names were already written by the loop above, hence the skip that follows.
    for (const std::string& n : names.Deleted) StubBlock(r.Text, program_path, n);
    if (configured.contains(instance)) continue;
    if (!names.Current.empty()) StubBlock(r.Text, program_path, names.Current);
    for (const std::string& n : names.History) {
      if (!n.empty()) StubBlock(r.Text, program_path, n);
    }
  }
  return r;
}

}  // namespace quarrix::ownerssh
