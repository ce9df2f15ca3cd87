/*
 * Reads the local device configuration, checks it as a whole, and turns one of its connections
 * into the settings a client runs with. Load reads a bounded, private file and hands the text to
 * Parse, which returns a Config only once Validate has accepted it. Resolve then picks one
 * connection by selector, and ClientFor merges it with the file-wide settings. Checks stop at the
 * first failure, so their order decides which message a file with several faults gets.
 */
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include "internal/adminconfig/adminconfig.h"
#include "internal/adminconfig/internal.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/configdir/configdir.h"
#include "internal/transport/egress/egress.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::adminconfig {
namespace {

constexpr size_t kMaxOwnerAlias = 253;
constexpr size_t kMaxOwnerUser = 64;

base::Error UnsafeFile() {
  return base::Error("local Quarrix device configuration has unsafe permissions, type, or size");
}

// The mask 077 covers the group and other bits: 0600 and 0400 pass, 0640 and 0604 fail. A size
// equal to the limit still passes.
bool SafeFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
         static_cast<uint64_t>(st.st_size) <= kMaxFileSize;
}

// Plain ranges keep the answer independent of the locale, and bytes above 127 are never letters.
bool IsASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Zero passes because it stands for the default, although the messages name 1 as the lowest value.
bool ValidIdle(int64_t minutes) { return minutes >= 0 && minutes <= kMaxIdleMinutes; }

int ClientMinutes(int64_t minutes) {
  // Out-of-range values stay out of range, so the device client refuses them.
  if (minutes < 0 || minutes > std::numeric_limits<int>::max()) return -1;
  return static_cast<int>(minutes);
}

// This half runs before the duplicate check in Validate and ValidateConnectionRelay after it, so a
// repeated identity is reported before a bad relay in the same entry.
base::Status ValidateConnection(const DeviceConnection& c) {
  if (!ValidTransportMode(c.TransportMode)) {
    return base::Error("transport mode must be auto or relay-only");
  }
  // OwnerUser() turns an absent name into "root", so leaving it out passes even though
  // ValidOwnerUser refuses an empty string.
  if (!ValidOwnerUser(c.OwnerUser())) {
    return base::Error("device profile contains an invalid Owner SSH user");
  }
  if (c.Subject.empty() || c.Subject.size() > kMaxIdentity || c.Instance.empty() ||
      c.Instance.size() > kMaxIdentity) {
    return base::Error("device profile requires a bounded paired identity");
  }
  return base::Ok();
}

base::Status ValidateConnectionRelay(const DeviceConnection& c) {
  if (!admincore::StrictRelayURL(c.RelayURL))
    return base::Error("device profile relay must be a strict wss:// URL");
  if (c.Route.empty() || c.Route.size() > kMaxRoute || !c.TokenFile.starts_with("/")) {
    return base::Error("device profile requires a bounded route and absolute token file");
  }
  // The length check comes first, so an overlong route that also holds a tab is reported as
  // unbounded.
  if (admincore::RelayRouteHasControl(c.Route)) return admincore::ErrRelayRouteControl;
  // The CA path, the server name and the host alias are optional; empty values pass.
  if (!c.RelayCA.empty() && !c.RelayCA.starts_with("/")) {
    return base::Error("device profile relay CA path must be absolute");
  }
  if (c.RelayServerName.size() > kMaxServerName) {
    return base::Error("device profile relay server name exceeds limit");
  }
  if (!c.OwnerHostAlias.empty() && !ValidOwnerHostAlias(c.OwnerHostAlias)) {
    return base::Error("device profile contains an invalid Owner SSH host alias");
  }
  return base::Ok();
}

}  // namespace

base::Status Validate(const Config& cfg) {
  TRY(transport::egress::ValidateOverrides(cfg.RelayAddressOverrides));
  TRY(transport::egress::Validate(cfg.RelayInterface));
  if (!ValidTransportMode(cfg.TransportMode)) {
    return base::Error("transport mode must be auto or relay-only");
  }
  if (!ValidIdle(cfg.SessionIdleMinutes)) {
    return base::Error("session idle timeout must be 1–120 minutes (zero selects 60)");
  }
  if (!ValidIdle(cfg.ConnectionIdleMinutes)) {
    return base::Error("connection idle retention must be 1–120 minutes (zero selects 5)");
  }
  TRY(cfg.ValidateSSHAliases());
  // An empty path does not start with a slash either, so a missing member fails here too.
  if (!cfg.StatePath.starts_with("/") || !cfg.KeyDir.starts_with("/")) {
    return base::Error("local Quarrix configuration requires absolute state and key paths");
  }
  if (cfg.KeyStore != "platform" && cfg.KeyStore != "file") {
    return base::Error("local Quarrix configuration contains an unsupported key store");
  }
  // Counting before the loop bounds the work below and the size of the set.
  if (cfg.Connections.size() > kMaxConnections) {
    return base::Error("local Quarrix configuration contains too many device profiles");
  }
  std::set<std::string> seen;
  for (const DeviceConnection& c : cfg.Connections) {
    TRY(ValidateConnection(c));
    // The NUL keeps the two parts apart: without it, subject "ab" with instance "c" and subject
    // "a" with instance "bc" would both give "abc".
    std::string identity = c.Subject;
    identity.push_back('\0');
    identity += c.Instance;
    if (!seen.insert(std::move(identity)).second) {
      return base::Error("local Quarrix configuration contains a duplicate device identity");
    }
    TRY(ValidateConnectionRelay(c));
  }
  return base::Ok();
}

// The decoder's error is wrapped behind a prefix, while errors from Validate pass through with
// their own text.
base::Result<Config> Parse(std::string_view text) {
  Config cfg;
  if (auto decoded = base::FromJSON(text, cfg); !decoded) {
    return base::Errorf("decode local Quarrix device configuration: %w", decoded.error());
  }
  TRY(Validate(cfg));
  return cfg;
}

base::Result<std::string> DefaultPath() {
  std::string dir = TRY(platform::configdir::UserConfigDir());
  return base::JoinPath(base::JoinPath(base::JoinPath(dir, "quarrix"), "desktop"), "config.json");
}

// An empty path selects DefaultPath(). Wrong type, mode or size share one message; other read
// errors are wrapped, so callers can still test for a missing file.
base::Result<Config> Load(std::string_view path) {
  std::string p = path.empty() ? TRY(DefaultPath()) : std::string(path);
  // One open, checked on the descriptor and read to at most one byte past
  // the bound: a file swapped or grown after the check is never read
  // unbounded, and a FIFO in its place does not block.
  auto raw = base::ReadFileLimited(
      p, {.limit = kMaxFileSize, .allow_symlink = true, .require_private = true});
  if (!raw) {
    const base::Error& err = raw.error();
    if (base::Is(err, base::ErrNotRegular) || base::Is(err, base::ErrNotPrivate) ||
        base::Is(err, base::ErrTooLarge)) {
      return UnsafeFile();
    }
    // Some files cannot be opened at all (a socket); their status still
    // tells what they are.
    struct stat st;
    // This status only chooses the message, as reading has already failed. If stat fails too, the
    // original error is kept.
    if (::stat(p.c_str(), &st) == 0 && !SafeFile(st)) return UnsafeFile();
    return base::Errorf("load local Quarrix device configuration: %w", err);
  }
  return Parse(base::AsString(*raw));
}

base::Result<Resolved> Config::Resolve(std::string_view selector) const {
  const std::string_view sel = base::TrimSpace(selector);
  if (sel.empty()) return base::Error("device selector is required");
  const DeviceConnection* found = nullptr;
  size_t matches = 0;
  for (const DeviceConnection& c : Connections) {
    // The three forms share one condition, so a connection whose subject equals its instance
    // counts once.
    if (sel == c.Subject || sel == c.Instance || sel == c.Subject + "@" + c.Instance) {
      // Keeps the first match, which is used only if no second one turns up.
      if (matches++ == 0) found = &c;
    }
  }
  if (matches == 0) return base::Errorf("device %q has no local connection profile", sel);
  if (matches > 1)
    return base::Errorf("device selector %q is ambiguous; use subject@instance", sel);

  Resolved out;
  out.Client = ClientFor(*found);
  out.Connection = *found;
  return out;
}

// Members not assigned here keep the defaults of ClientConfig. The transport mode is the one value
// where the connection's own setting can replace the file's.
ClientConfig Config::ClientFor(const DeviceConnection& conn) const {
  ClientConfig cc;
  cc.RelayAddressOverrides = RelayAddressOverrides;
  cc.P2PSTUN = P2PSTUN;
  cc.P2PPortPrediction = conn.P2PPortPrediction;
  cc.RelayInterface = RelayInterface;
  cc.TransportMode = conn.EffectiveTransportMode(TransportMode);
  cc.SessionIdleMinutes = ClientMinutes(SessionIdleMinutes);
  cc.ConnectionIdleMinutes = ClientMinutes(ConnectionIdleMinutes);
  cc.StatePath = StatePath;
  cc.KeyDir = KeyDir;
  cc.KeyStore = KeyStore;
  cc.RelayURL = conn.RelayURL;
  cc.Route = conn.Route;
  cc.TokenFile = conn.TokenFile;
  cc.RelayCA = conn.RelayCA;
  cc.RelayServerName = conn.RelayServerName;
  cc.AgentSubject = conn.Subject;
  cc.AgentInstance = conn.Instance;
  return cc;
}

// An explicit false on the connection beats a default of true; only an absent value falls back.
bool Config::OwnerEnabled(const DeviceConnection& conn) const {
  return conn.OwnerEnabled.value_or(Capabilities.OwnerDefault);
}

bool Config::VibecodingOwnerEnabled() const { return Capabilities.VibecodingOwner.value_or(true); }

std::string DeviceConnection::EffectiveTransportMode(std::string_view fallback) const {
  return TransportMode.empty() ? std::string(fallback) : TransportMode;
}

std::string DeviceConnection::OwnerUser() const {
  return OwnerSSHUser.empty() ? "root" : OwnerSSHUser;
}

// The empty check must come first, since user[0] is read next. The stricter first character keeps
// out names such as "-admin" and "9admin".
bool ValidOwnerUser(std::string_view user) {
  if (user.empty() || user.size() > kMaxOwnerUser) return false;
  if (!IsASCIILetter(user[0]) && user[0] != '_') return false;
  return std::all_of(user.begin() + 1, user.end(), [](char c) {
    return IsASCIILetter(c) || IsDigit(c) || c == '_' || c == '.' || c == '-';
  });
}

// Unlike a user name, an alias may start with a digit and contain colons, but may not start with
// an underscore.
bool ValidOwnerHostAlias(std::string_view alias) {
  if (alias.empty() || alias.size() > kMaxOwnerAlias) return false;
  if (!IsASCIILetter(alias[0]) && !IsDigit(alias[0])) return false;
  return std::all_of(alias.begin() + 1, alias.end(), [](char c) {
    return IsASCIILetter(c) || IsDigit(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Empty means not set, which lets EffectiveTransportMode fall back to the file's mode.
bool ValidTransportMode(std::string_view mode) {
  return mode.empty() || mode == "auto" || mode == "relay-only";
}

// One root of the form "/C:/" is enough, and an empty list gives false. The size test guards the
// index r[3].
bool WindowsFileRoots(const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [](const std::string& r) {
    return r.size() >= 4 && r[0] == '/' && IsASCIILetter(r[1]) && r[2] == ':' && r[3] == '/';
  });
}

}  // namespace quarrix::adminconfig
