/*
 * Loads, checks and writes the desktop configuration record, and derives from it the settings that
 * the SSH, device client and AI code take. Reading goes from readConfigFile to parseConfig, which
 * decodes the text over the caller's defaults, mends stale parts and then runs
 * validateDesktopConfig. Writing runs the same validation before it encodes, so both directions
 * hold to one set of rules. The validators change nothing and hand back an error through TRY at
 * once, so the order of the checks decides which message the user sees. No state is kept between
 * calls.
 */
#include "internal/desktop/config.h"

#include <cctype>
#include <optional>
#include <set>

#include "internal/base/files.h"
#include "internal/base/ipaddr.h"
#include "internal/base/json.h"
#include "internal/base/json_utf8.h"
#include "internal/base/strings.h"
#include "internal/desktop/steps.h"
#include "internal/desktopai/config.h"
#include "internal/transport/egress/egress.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktop {
namespace {

constexpr int64_t kMaxDefaultHours = 8760;
constexpr size_t kMaxAIProfiles = 16;
constexpr size_t kMaxAISelections = 256;
// The text limits count bytes, since they are compared with size(): 120 bytes hold 120 ASCII
// letters but 40 Chinese characters at three bytes each in UTF-8.
constexpr size_t kMaxProfileName = 120;
constexpr size_t kMaxChecks = 32;
constexpr size_t kMaxCheckName = 120;
constexpr size_t kMaxInstruction = 2000;
constexpr size_t kMaxSections = 4;
constexpr const char* kCheckSections[] = {"host-services", "host-firewall", "host-network",
                                          "host-logs"};

bool HasLineBreakOrNul(std::string_view s) {
  // The length 3 is given because a view built from the bare literal would end at its NUL and
  // search for CR and LF alone.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

using adminconfig::kMaxConnections;
using adminconfig::kMaxIdentity;
using adminconfig::kMaxIdleMinutes;
using adminconfig::kMaxPath;
using adminconfig::kMaxRoute;
using adminconfig::kMaxServerName;
using adminconfig::ValidTransportMode;

// The top-level relay members as a profile of their own.
DeviceConnection SingleDevice(const DesktopConfig& cfg) {
  // Subject, Instance and the transport mode keep their defaults here, so the result suits
  // validateConnection(false, ...) and adminConfig, but would fail the checks made on a listed
  // connection.
  DeviceConnection c;
  c.RelayURL = cfg.RelayURL;
  c.Route = cfg.Route;
  c.TokenFile = cfg.TokenFile;
  c.RelayCA = cfg.RelayCA;
  c.RelayServerName = cfg.RelayServerName;
  return c;
}

DeviceLabel Trimmed(const DeviceLabel& l) {
  // Works on a copy: validation judges the trimmed texts while the stored label keeps its outer
  // spaces.
  DeviceLabel t = l;
  t.Name = base::TrimSpace(l.Name);
  t.Remark = base::TrimSpace(l.Remark);
  t.Category = base::TrimSpace(l.Category);
  t.Region = base::TrimSpace(l.Region);
  return t;
}

// A relay host that every command carrying it (a device's scripts among
// them) reads as plain text: dot-separated labels of ASCII letters, digits
// and inner hyphens, or an IP literal.
bool plainRelayHost(std::string_view relay_url) {
  auto url = transport::httpproxy::ParseURL(relay_url);
  if (!url) return false;
  const std::string_view host = url->hostname;
  // IP literals are tried first because the colons of an IPv6 address would fail the label scan
  // below.
  if (base::ParseIP(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    // For "relay.example" the first pass finds the dot at 5, takes "relay" and moves start to 6;
    // the second finds no dot, so the huge count is clipped to the rest, "example". A trailing dot
    // leaves an empty last label and is refused.
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      // The cast matters: isalnum is undefined for negative values, which non-ASCII bytes can be
      // where char is signed.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Case is accepted but not folded, so two IDs that differ in case alone count as different in the
// duplicate checks and lookups of the callers.
bool validDesktopID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

base::Status validateConnection(bool required, const DeviceConnection& c) {
  if (!ValidTransportMode(c.TransportMode)) {
    return base::Error("transport mode must be auto or relay-only");
  }
  // With required false, a profile whose five relay members are all empty passes, while a partly
  // filled one is held to the full rule: a relay CA on its own makes this true and then fails for
  // lack of a URL, route and token file. With required true the empty profile fails too, with its
  // own message.
  const bool any = !c.RelayURL.empty() || !c.Route.empty() || !c.TokenFile.empty() ||
                   !c.RelayCA.empty() || !c.RelayServerName.empty();
  if (required || any) {
    if (!any) return base::Error("device connection profile is empty");
    if (c.RelayURL.empty() || c.Route.empty() || c.TokenFile.empty()) {
      return base::Error("relay URL, route, and token file must be configured together");
    }
  }
  if (!c.TokenFile.empty() && !c.TokenFile.starts_with("/")) {
    return base::Error("relay token file must be an absolute path");
  }
  if (!c.RelayCA.empty() && !c.RelayCA.starts_with("/")) {
    return base::Error("relay CA file must be an absolute path");
  }
  if (!c.RelayURL.empty() && !admincore::StrictRelayURL(c.RelayURL)) {
    return base::Error("relay URL must be a wss:// endpoint without user info, query, or fragment");
  }
  // Runs after the strict URL check, so a wrong scheme is reported as such and this message is
  // left for a URL whose host alone is unsuitable.
  if (!c.RelayURL.empty() && !plainRelayHost(c.RelayURL)) {
    return base::Error("relay URL host must be an ASCII DNS name or an IP address");
  }
  if (c.Route.size() > kMaxRoute || c.TokenFile.size() > kMaxPath || c.RelayCA.size() > kMaxPath ||
      c.RelayServerName.size() > kMaxServerName) {
    return base::Error("desktop configuration value exceeds limit");
  }
  if (admincore::RelayRouteHasControl(c.Route)) return admincore::ErrRelayRouteControl;
  return base::Ok();
}

// Sizes are in bytes and the text is judged as passed, so callers trim first. Name, category and
// region must be single lines; a remark may hold line breaks and is refused for NUL or length.
base::Status validateDeviceLabel(const DeviceLabel& l) {
  if (l.Region.size() > 80 || HasLineBreakOrNul(l.Region)) {
    return base::Error("invalid device region");
  }
  if (l.Category.size() > 80 || HasLineBreakOrNul(l.Category)) {
    return base::Error("invalid device category");
  }
  if (l.Name.size() > 120 || HasLineBreakOrNul(l.Name) || l.Remark.size() > 1000 ||
      HasNul(l.Remark)) {
    return base::Error("device name or remark is invalid or too long");
  }
  return base::Ok();
}

base::Status validateAIProfiles(const DesktopConfig& cfg) {
  if (cfg.AIProviders.size() > kMaxAIProfiles || cfg.AISelections.size() > kMaxAISelections) {
    return base::Error("too many AI providers or selections");
  }
  // Holds views into the profiles' own ID strings, which is sound because cfg outlives the set and
  // is not changed here.
  std::set<std::string_view> ids;
  for (const AIProviderProfile& p : cfg.AIProviders) {
    // The insert is reached just for a well-formed ID, and its second value is false when the ID
    // was already there.
    if (!validDesktopID(p.ID) || !ids.insert(p.ID).second) {
      return base::Error("invalid or duplicate AI provider ID");
    }
    // Trimming serves to reject a name made of spaces; the length is taken from the untrimmed
    // name, so 119 letters and two trailing spaces make 121 bytes and fail.
    std::string_view name = base::TrimSpace(p.Name);
    if (name.empty() || p.Name.size() > kMaxProfileName || !base::ValidUTF8(p.Name) ||
        HasLineBreakOrNul(p.Name)) {
      return base::Error("AI provider name must be a single line up to 120 bytes");
    }
    TRY(p.Settings().ToConfig().Validate());
  }
  // Must follow the loop above: a selection may name a provider anywhere in the list, so the set
  // of IDs has to be complete.
  for (const auto& [instance, profile] : cfg.AISelections) {
    if (!validDesktopID(instance) || !ids.contains(profile)) {
      return base::Error("invalid AI provider selection");
    }
  }
  return base::Ok();
}

base::Status validateCheckPolicies(const std::vector<CheckPolicy>& policies) {
  if (policies.size() > kMaxChecks) return base::Error("maximum 32 checks");
  std::set<std::string_view> ids;
  for (const CheckPolicy& p : policies) {
    if (!validDesktopID(p.ID) || !ids.insert(p.ID).second || !validDesktopID(p.Instance)) {
      return base::Error("invalid check identity");
    }
    if (base::TrimSpace(p.Name).empty() || p.Name.size() > kMaxCheckName ||
        HasLineBreakOrNul(p.Name) || p.Instruction.size() > kMaxInstruction ||
        HasNul(p.Instruction)) {
      return base::Error("invalid check name or instruction");
    }
    // Both ends are allowed; 10080 minutes is 7 × 24 × 60.
    if (p.IntervalMinutes < 15 || p.IntervalMinutes > 10080) {
      return base::Error("check interval must be 15 minutes to 7 days");
    }
    // An empty list passes. Since repeats are refused below and four section names exist, a longer
    // list could not pass anyway; this stops it before the scan.
    if (p.Sections.size() > kMaxSections) return base::Error("invalid check sections");
    std::set<std::string_view> seen;
    for (const std::string& s : p.Sections) {
      bool fixed = false;
      for (const char* k : kCheckSections) fixed = fixed || s == k;
      if (!fixed || !seen.insert(s).second) {
        return base::Error("only fixed read-only sections can be scheduled");
      }
    }
    // Applies to disabled checks as well, so a policy left with its zero thresholds makes the
    // whole record invalid. 50 and 99 themselves pass.
    for (int64_t t : {p.CPUThreshold, p.MemoryThreshold, p.DiskThreshold}) {
      if (t < 50 || t > 99) return base::Error("resource thresholds must be 50 to 99 percent");
    }
  }
  return base::Ok();
}

base::Status validateDesktopConfig(const DesktopConfig& cfg) {
  // Zero passes although the message starts at 1: it stands for the service's default.
  if (cfg.AIAuthorization.DefaultHours < 0 || cfg.AIAuthorization.DefaultHours > kMaxDefaultHours) {
    return base::Error("default authorization duration must be 1–8760 hours");
  }
  TRY(transport::egress::ValidateOverrides(cfg.RelayAddressOverrides));
  if (!cfg.RelayInterface.empty()) TRY(transport::egress::Validate(cfg.RelayInterface));
  if (!ValidTransportMode(cfg.TransportMode)) {
    return base::Error("transport mode must be auto or relay-only");
  }
  if (cfg.SessionIdleMinutes < 0 || cfg.SessionIdleMinutes > kMaxIdleMinutes) {
    return base::Error("session idle timeout must be 1–120 minutes (zero selects 60)");
  }
  if (cfg.ConnectionIdleMinutes < 0 || cfg.ConnectionIdleMinutes > kMaxIdleMinutes) {
    return base::Error("connection idle retention must be 1–120 minutes (zero selects 5)");
  }
  TRY(validateCheckPolicies(cfg.Checks));
  TRY(validateAIProfiles(cfg));
  TRY(desktopSSHConfig(cfg).ValidateSSHAliases());
  // An empty language is refused here. parseConfig fills in "system" beforehand, but a record
  // built elsewhere must set it before writeConfig.
  if (cfg.Language != "system" && cfg.Language != "en-US" && cfg.Language != "zh-CN") {
    return base::Error("desktop language must be system, en-US, or zh-CN");
  }
  if (cfg.StatePath.empty() || cfg.KeyDir.empty() ||
      (cfg.KeyStore != "platform" && cfg.KeyStore != "file")) {
    return base::Error("state path, key directory, and a valid key store are required");
  }
  if (!cfg.StatePath.starts_with("/") || !cfg.KeyDir.starts_with("/")) {
    return base::Error("state path and key directory must be absolute");
  }
  // IsSet looks at mode, endpoint and model, so a record with nothing but consent flags skips this
  // check.
  if (cfg.AI.IsSet()) TRY(cfg.AI.ToConfig().Validate());
  // Not required, because a record that uses the connection list leaves the top-level relay
  // members empty.
  TRY(validateConnection(false, SingleDevice(cfg)));
  if (cfg.Connections.size() > kMaxConnections) {
    return base::Error("too many device connection profiles");
  }
  if (cfg.DeviceLabels.size() > kMaxDeviceLabels) {
    return base::Error("too many local device labels");
  }
  for (const auto& [instance, label] : cfg.DeviceLabels) {
    // A label's key is bounded in size but need not have a connection profile or be a 32-digit ID.
    if (instance.empty() || instance.size() > kMaxLabelInstance) {
      return base::Error("invalid local device label instance");
    }
    TRY(validateDeviceLabel(Trimmed(label)));
  }
  std::set<std::string_view> instances;
  for (const DeviceConnection& c : cfg.Connections) {
    if (!adminconfig::ValidOwnerUser(c.OwnerUser())) {
      return base::Error("device connection contains an invalid Owner SSH user");
    }
    if (c.Subject.empty() || c.Subject.size() > kMaxIdentity || c.Instance.empty() ||
        c.Instance.size() > kMaxIdentity) {
      return base::Error("device connection requires a bounded subject and instance");
    }
    if (!instances.insert(c.Instance).second) {
      return base::Error("duplicate device connection instance");
    }
    // Required here: a listed connection without relay members is an error, unlike the top-level
    // ones.
    TRY(validateConnection(true, c));
    if (!c.OwnerHostAlias.empty() && !adminconfig::ValidOwnerHostAlias(c.OwnerHostAlias)) {
      return base::Error("device connection contains an invalid Owner SSH host alias");
    }
  }
  // An empty selection is allowed just when there are no connections. With one connection "a", an
  // empty selection fails, since empty instances were refused above and so cannot be in the set;
  // with no connections, a selection of "a" fails too.
  if (!(cfg.Connections.empty() && cfg.SelectedInstance.empty()) &&
      !instances.contains(cfg.SelectedInstance)) {
    return base::Error("selected device has no connection profile");
  }
  return base::Ok();
}

std::string encodeConfig(const DesktopConfig& cfg) { return base::ToJSONIndent(cfg, "", "  "); }

base::Status writeConfig(std::string_view path, const DesktopConfig& cfg) {
  // A record the next start would refuse is never written: the console
  // could not open again.
  TRY(validateDesktopConfig(cfg));
  std::string text = encodeConfig(cfg);
  // Measured on the encoded text, indentation and escapes included, because readConfigFile applies
  // the same bound to the file's bytes. A text of exactly the limit passes.
  if (text.size() > kMaxConfigBytes) {
    return base::Error("desktop configuration exceeds 64 KiB limit");
  }
  // Directories are made after the checks, so a refused record leaves the disk untouched.
  TRY(base::MkdirAllPrivate(base::DirName(path)));
  return base::WriteFileAtomic(path, base::AsBytes(text),
                               {.mode = 0600, .sync_dir = false, .temp_prefix = ".artifact-"});
}

base::Result<DesktopConfig> readConfigFile(std::string_view path, DesktopConfig defaults) {
  // One open, checked on the descriptor and read to at most one byte past
  // the bound, so a FIFO or a growing file cannot stall start-up.
  auto raw = base::ReadFileLimited(
      path, {.limit = kMaxConfigBytes, .allow_symlink = true, .require_private = true});
  if (!raw) {
    const base::Error& err = raw.error();
    // These three causes share one message; another error goes back unchanged, so the caller can
    // still test it with base::Is.
    if (base::Is(err, base::ErrNotRegular) || base::Is(err, base::ErrNotPrivate) ||
        base::Is(err, base::ErrTooLarge)) {
      return base::Error("desktop configuration has unsafe permissions or size");
    }
    return err;
  }
  return parseConfig(base::AsString(*raw), std::move(defaults));
}

namespace {

// The stored statuses are the checks' own record of their last runs: one
// that no longer decodes reads as a check not yet run rather than keeping
// the console from opening. The text without the undecodable entries, or
// nothing when all decode.
std::optional<std::string> withoutBadCheckStates(const base::JsonValue& doc,
                                                 std::set<std::string>& bad) {
  // A document that is not an object is left alone; the decoding in parseConfig then deals with
  // it.
  if (doc.kind() != base::JsonValue::Kind::kObject) return std::nullopt;
  const base::JsonValue* states = doc.Find("check_states");
  if (states == nullptr || states->IsNull()) return std::nullopt;
  if (states->kind() == base::JsonValue::Kind::kObject) {
    for (const base::JsonMember& m : states->Members()) {
      CheckStatus s;
      // Tries each entry by itself, so one bad status does not cost the others. The value is
      // encoded again because FromJSON reads text.
      if (!base::FromJSON(base::EncodeJSON(m.value), s)) bad.insert(m.name);
    }
    if (bad.empty()) return std::nullopt;
  }
  // Reached when some entries are bad or when check_states is not an object at all. The copy
  // leaves doc as it was for noteEmptyLists.
  base::JsonValue kept = doc;
  for (base::JsonMember& m : kept.Members()) {
    if (m.name != "check_states") continue;
    if (m.value.kind() != base::JsonValue::Kind::kObject) {
      // A value such as a list becomes an empty object. No names are put in bad in this case, so
      // parseConfig adds no "not_run" entries for it.
      m.value = base::JsonValue::Object();
      continue;
    }
    std::erase_if(m.value.Members(),
                  [&](const base::JsonMember& e) { return bad.contains(e.name); });
  }
  return base::EncodeJSON(kept);
}

}  // namespace

base::Result<DesktopConfig> parseConfig(std::string_view text, DesktopConfig defaults) {
  DesktopConfig cfg = std::move(defaults);
  std::set<std::string> bad_states;
  // A parse failure is not returned here: the original text still goes to FromJSON below, whose
  // error is the one reported.
  auto doc = base::ParseJSON(text);
  std::optional<std::string> mended;
  if (doc) mended = withoutBadCheckStates(*doc, bad_states);
  // The view points into mended, which therefore has to live until decoding is done.
  TRY(base::FromJSON(mended ? std::string_view(*mended) : text, cfg));
  // Gives a policy whose status was dropped a fresh one. If entries "A" and "B" were bad and a
  // policy exists for "A" alone, "A" reads as not run and "B" is gone.
  for (const CheckPolicy& p : cfg.Checks) {
    if (bad_states.contains(p.ID)) {
      cfg.CheckStates[p.ID] = {.PolicyID = p.ID, .Instance = p.Instance, .State = "not_run",
                               .Resource = "unknown", .Security = "unknown"};
    }
  }
  // Reads the original document; mending touches check_states alone, so the two lists are the same
  // in both.
  if (doc) noteEmptyLists(cfg, *doc);
  if (cfg.Language.empty()) cfg.Language = "system";
  bool selected = false;
  for (const DeviceConnection& c : cfg.Connections) selected = selected || c.Instance == cfg.SelectedInstance;
  // A selection that matches no connection falls back to the first one, or to none: with
  // connections "a" and "b", a selection of "c" becomes "a". Without this, validation would refuse
  // the record and the console could not load it.
  if (!selected) cfg.SelectedInstance = cfg.Connections.empty() ? "" : cfg.Connections[0].Instance;
  // Comes last so that it judges the record with its language, statuses and selection already
  // filled in.
  TRY(validateDesktopConfig(cfg));
  return cfg;
}

void noteEmptyLists(DesktopConfig& cfg, const base::JsonValue& doc) {
  auto given = [&](std::string_view name) {
    const base::JsonValue* v = doc.Find(name);
    // True just for a present array with no items; a missing member, null or a filled list gives
    // false.
    return v != nullptr && v->kind() == base::JsonValue::Kind::kArray && v->Items().empty();
  };
  cfg.emptyListsGiven = {given("p2p_stun"), given("connections")};
}

// Copies member by member, so a setting the SSH side needs has to be added here as well. The
// top-level relay members are not carried over; adminConfig passes them on as a connection
// instead.
adminconfig::Config desktopSSHConfig(const DesktopConfig& cfg) {
  adminconfig::Config view;
  view.RelayAddressOverrides = cfg.RelayAddressOverrides;
  view.P2PSTUN = cfg.P2PSTUN;
  view.RelayInterface = cfg.RelayInterface;
  view.TransportMode = cfg.TransportMode;
  view.SessionIdleMinutes = cfg.SessionIdleMinutes;
  view.ConnectionIdleMinutes = cfg.ConnectionIdleMinutes;
  view.NativeSSHAliases = cfg.NativeSSHAliases;
  view.StatePath = cfg.StatePath;
  view.KeyDir = cfg.KeyDir;
  view.KeyStore = cfg.KeyStore;
  view.SelectedInstance = cfg.SelectedInstance;
  view.Connections = cfg.Connections;
  view.Capabilities = cfg.Capabilities;
  return view;
}

desktopai::Config AISettings::ToConfig() const {
  // The values are positional and must follow the member order of desktopai::Config; swapping the
  // two consent flags, or two of the strings, would still compile.
  return {Mode, Endpoint, Model, CloudDataConsent, PrivateHTTPConsent};
}

admincore::Config DesktopConfig::adminConfig() const {
  const adminconfig::Config view = desktopSSHConfig(*this);
  // Without a selected profile the single-device relay members apply.
  const DeviceConnection single = SingleDevice(*this);
  // Points at the local profile or at an element of Connections and owns neither; both outlive the
  // ClientFor call. In a validated record the fallback is used just when the connection list is
  // empty, since otherwise the selection has a match.
  const DeviceConnection* conn = &single;
  for (const DeviceConnection& p : Connections) {
    if (p.Instance == SelectedInstance) {
      conn = &p;
      break;
    }
  }
  admincore::Config c = view.ClientFor(*conn);
  // Set after ClientFor so that it holds whatever value the view produced.
  c.Reuse = true;
  return c;
}

}  // namespace quarrix::desktop
