/*
 * Answers the Core requests made during one installation step and refuses whatever that step does
 * not need. newOnboardingCoreScope fixes the mode, and for an approval also the folder and
 * fingerprint, from the step's own arguments. After that, call routes each request: prepare may
 * export the identity, while approve may go through pairing and then check the new device. Pairing
 * sets completed at its end, and inspect and exec work only for that instance. File paths pass
 * through artifact and the controller identity is compared with the configuration, so a request
 * cannot choose either freely.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/desktop/onboarding/internal.h"
#include "internal/desktop/patterns.h"
#include "internal/pairing/files.h"
#include "internal/pairing/types.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

// 1 MiB, the most that is read from a bundle or request file.
constexpr size_t kArtifactLimit = 1048576;
constexpr char kOutside[] = "installation artifact outside the approved invitation";
constexpr char kNeedsDevice[] =
    "installation operation requires its completed device identity";
constexpr std::string_view kCLISchema = "quarrix.cli/v1";

// OK starts as true because an envelope is built only after success; failures are returned as
// errors instead.
struct inspectEnvelope {
  bool OK = true;
  admincore::Verification Result;
  std::string Schema;
  static constexpr auto Fields() {
    using base::J;
    using R = inspectEnvelope;
    return base::FieldList(J("ok", &R::OK), J("result", &R::Result), J("schema", &R::Schema));
  }
};

// ExitCode keeps its 0, since a reply is built only for a probe that ended with 0.
struct execResult {
  int64_t ExitCode = 0;
  std::string Stdout;
  static constexpr auto Fields() {
    using base::J;
    using R = execResult;
    return base::FieldList(J("exit_code", &R::ExitCode), J("stdout", &R::Stdout));
  }
};

struct execEnvelope {
  bool OK = true;
  execResult Result;
  std::string Schema;
  static constexpr auto Fields() {
    using base::J;
    using R = execEnvelope;
    return base::FieldList(J("ok", &R::OK), J("result", &R::Result), J("schema", &R::Schema));
  }
};

base::Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    return base::Errorf("%s: %w", p, base::ErrnoError(errno));
  }
  return std::string(buf);
}

std::string HexSha256(base::ByteView data) {
  const auto d = tls::cryptoutil::Sha256(data);
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// Makes word lists comparable without losing their boundaries: {"/usr/bin/id", "-un"} differs from
// {"/usr/bin/id -un"}, which a join with spaces would not show.
std::string JoinNUL(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out.push_back('\0');
    out += words[i];
  }
  return out;
}

// Needed because an account name can come back in other letter case, such as nt authority\system
// for NT AUTHORITY\SYSTEM. The casts matter: tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                         c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes the same argument list as the script. A prepare scope leaves directory and fingerprint
// empty; an approve scope is valid only with both.
base::Result<onboardingCoreScope> newOnboardingCoreScope(Core& app,
                                                         const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "prepare" && args[0] != "approve")) {
    return base::Error("unsupported Desktop installation action");
  }
  onboardingCoreScope scope;
  scope.app = &app;
  // A copy taken at the start of the step; later requests are compared with it.
  scope.config = app.GetConfig();
  scope.configPath = app.ConfigPath();
  scope.root = base::CleanPath(base::JoinPath(base::DirName(app.ConfigPath()), "invitations"));
  scope.mode = args[0];
  if (scope.mode == "prepare") return scope;
  // The action plus two flag and value pairs make 5, so the loop sees flags at 1 and 3. A flag
  // given twice leaves the other value empty, which the check after the loop refuses.
  if (args.size() != 5) return base::Error("invalid installation approval arguments");
  for (size_t i = 1; i < 5; i += 2) {
    if (args[i] == "--invitation") {
      scope.directory = base::CleanPath(args[i + 1]);
    } else if (args[i] == "--fingerprint") {
      scope.fingerprint = args[i + 1];
    } else {
      return base::Error("unexpected installation approval argument");
    }
  }
  // The folder must lie directly under root and be named by an ID, so neither root itself nor a
  // deeper folder passes.
  if (!RE2::FullMatch(scope.fingerprint, patterns().SHA256Hex) ||
      base::DirName(scope.directory) != scope.root ||
      !RE2::FullMatch(base::BaseName(scope.directory), patterns().LowerHex32)) {
    return base::Error("invalid installation approval scope");
  }
  return scope;
}

// Turns words into a map. --json and --owner stand alone and are stored as "true"; other flags
// take the next word, whatever it looks like. So {"--json", "--out", "x"} gives two entries, while
// {"--out"} alone is an error.
base::Result<std::map<std::string, std::string>> onboardingFlags(
    std::span<const std::string> words, std::initializer_list<std::string_view> allowed) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& flag = words[i];
    bool ok = false;
    for (std::string_view a : allowed) ok = ok || a == flag;
    if (!ok || out.contains(flag)) {
      return base::Error("unexpected or duplicate installation argument");
    }
    if (flag == "--json" || flag == "--owner") {
      out[flag] = "true";
      continue;
    }
    if (i + 1 >= words.size() || words[i + 1].empty()) {
      return base::Error("missing installation argument");
    }
    // Steps over the value, so it is not read as a flag on the next round.
    out[flag] = words[++i];
  }
  return out;
}

// Accepts root/<ID>/<expected> and returns the cleaned path. With root/<ID>/sub/request.cbor the
// parent's name is "sub", which is no ID, so it fails. The file need not exist, because outputs
// are checked here before they are written.
base::Result<std::string> onboardingCoreScope::artifact(std::string_view path,
                                                        std::string_view expected) const {
  // Cleaned first, so ".." parts are resolved before the path is compared.
  const std::string cleaned = base::CleanPath(path);
  const std::string parent = base::DirName(cleaned);
  if (base::BaseName(cleaned) != expected ||
      !RE2::FullMatch(base::BaseName(parent), patterns().LowerHex32) ||
      base::DirName(parent) != root) {
    return base::Error(kOutside);
  }
  // An approval is tied to one folder; a prepare scope has none and accepts any ID under root.
  if (!directory.empty() && parent != directory) return base::Error(kOutside);
  // The folder is judged on a descriptor opened without following a link,
  // and the artifact is looked at through that descriptor.
  base::Result<base::OpenedFile> dir = base::OpenDirNoFollow(parent);
  // No group or other permission may be set: 0700 passes, while 0750 leaves 050 and fails.
  if (!dir || !dir->directory || (dir->mode & 077) != 0) {
    return base::Error("unsafe installation artifact directory");
  }
  // Root may itself be reached through a link, so it is resolved before the comparison; the
  // invitation folder below it may not be one.
  const std::string real_root = TRY(RealPath(root));
  base::Result<std::string> real_parent = RealPath(parent);
  struct stat opened {}, resolved {};
  // Equal device and inode numbers show that the opened folder is the one the resolved path leads
  // to.
  if (!real_parent || *real_parent != base::JoinPath(real_root, base::BaseName(parent)) ||
      ::fstat(dir->fd.Get(), &opened) != 0 || ::stat(real_parent->c_str(), &resolved) != 0 ||
      opened.st_dev != resolved.st_dev || opened.st_ino != resolved.st_ino) {
    return base::Error("installation artifact directory follows a link");
  }
  struct stat st {};
  const std::string name(expected);
  if (::fstatat(dir->fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing file is fine here: request.cbor, for one, does not exist until pairing writes it.
    if (errno == ENOENT) return cleaned;
    return base::Errorf("%s: %w", cleaned, base::ErrnoError(errno));
  }
  // The lookup did not follow links, so a link is refused here along with folders and devices.
  if (!S_ISREG(st.st_mode)) return base::Error("unsafe installation artifact");
  return cleaned;
}

// The flags are compared but never used: the client is built from the scope's own configuration. A
// missing flag counts as empty and passes only where the configured value is empty too.
base::Result<admincore::Client> onboardingCoreScope::localCore(
    const std::map<std::string, std::string>& flags) const {
  auto value = [&](const char* name) {
    auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  };
  if (value("--state") != config.StatePath || value("--key-dir") != config.KeyDir ||
      value("--key-store") != config.KeyStore) {
    return base::Error("installation cannot select a different controller identity");
  }
  return admincore::New(config.adminConfig());
}

base::Result<std::string> onboardingCoreScope::call(const base::Context& ctx,
                                                    const std::vector<std::string>& args) {
  // At least two words are needed, because args[0], args[1] and the span starting at the third are
  // used without further checks.
  if (args.size() < 2 || args.size() > 32) return base::Error("invalid installation Core request");
  const std::span<const std::string> rest(args.begin() + 2, args.end());
  if (args[0] == "identity" && args[1] == "export" && mode == "prepare") {
    const auto flags =
        TRY(onboardingFlags(rest, {"--state", "--key-dir", "--key-store", "--out"}));
    auto out_it = flags.find("--out");
    // Without --out the path is empty, which artifact refuses.
    const std::string out =
        TRY(artifact(out_it == flags.end() ? std::string() : out_it->second, "admin-bundle.cbor"));
    const admincore::Client client = TRY(localCore(flags));
    TRY(client.ExportIdentity(out));
    return std::string();
  }
  if (args[0] == "pairing" && mode == "approve" &&
      (args[1] == "request" || args[1] == "confirm" || args[1] == "complete")) {
    return pairing(args);
  }
  // Whatever is left goes to verification, which turns it down in prepare mode or before pairing
  // is complete.
  return verification(ctx, args);
}

// Handles request, confirm and complete. Each of them hashes the device's bundle again, so a file
// exchanged between two steps no longer matches the approved fingerprint.
base::Result<std::string> onboardingCoreScope::pairing(const std::vector<std::string>& args) {
  const std::span<const std::string> rest(args.begin() + 2, args.end());
  const auto flags = TRY(onboardingFlags(
      rest, {"--state", "--key-dir", "--key-store", "--agent-bundle", "--request", "--response",
             "--confirmation", "--receipt", "--out"}));
  auto flag = [&](const char* name) {
    auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  };
  const admincore::Client client = TRY(localCore(flags));
  // The path comes from the approved folder and not from --agent-bundle, which is only compared
  // with it for a request.
  const std::string bundle =
      TRY(artifact(base::JoinPath(directory, "agent-bundle.cbor"), "agent-bundle.cbor"));
  base::Result<base::Bytes> bundle_bytes = base::ReadFileLimited(
      bundle, {.limit = kArtifactLimit, .allow_symlink = false, .require_private = false});
  if (!bundle_bytes) return base::Error("installation public identity is unavailable");
  if (HexSha256(*bundle_bytes) != fingerprint) {
    return base::Error("installation fingerprint differs from Desktop approval");
  }
  if (args[1] == "request") {
    if (flag("--agent-bundle") != bundle) {
      return base::Error("installation selected another public identity");
    }
    const std::string out = TRY(artifact(flag("--out"), "request.cbor"));
    TRY(client.PairingRequest(bundle, out));
    return std::string();
  }
  const std::string request = TRY(artifact(flag("--request"), "request.cbor"));
  base::Result<base::Bytes> request_bytes = base::ReadFileLimited(
      request, {.limit = kArtifactLimit, .allow_symlink = false, .require_private = false});
  base::Result<pairing::Request> decoded =
      request_bytes ? pairing::DecodeMessage<pairing::Request>(*request_bytes)
                    : base::Result<pairing::Request>(request_bytes.error());
  // confirm and complete also need a request file made for this device: its digest, in hex, must
  // equal the fingerprint.
  if (!decoded || base::HexEncode(decoded->ExpectedAgentDigest) != fingerprint) {
    return base::Error("pairing request targets a different approved identity");
  }
  const std::string response = TRY(artifact(flag("--response"), "response.cbor"));
  if (args[1] == "confirm") {
    const std::string out = TRY(artifact(flag("--out"), "confirmation.cbor"));
    TRY(client.PairingConfirm(request, response, out));
    return std::string();
  }
  const std::string confirmation = TRY(artifact(flag("--confirmation"), "confirmation.cbor"));
  const std::string receipt = TRY(artifact(flag("--receipt"), "receipt.cbor"));
  const admincore::DeviceView device =
      TRY(client.PairingComplete(request, response, confirmation, receipt));
  // Set only after PairingComplete succeeded; this is what opens inspect and exec for the
  // instance.
  completed = device.Instance;
  return base::Sprintf("paired admin instance=%s profile=%s\n", device.Instance, device.Profile);
}

// Serves inspect and exec for the device paired in this step. The test for an empty completed
// comes before the comparison, so an empty instance name cannot match.
base::Result<std::string> onboardingCoreScope::verification(
    const base::Context& ctx, const std::vector<std::string>& args) {
  if (mode != "approve" || completed.empty() || args[1] != completed) {
    return base::Error(kNeedsDevice);
  }
  std::vector<std::string> flag_words, command;
  bool split = false;
  // The first "--" ends the flags, and later ones belong to the command. With --config c --json
  // --owner -- /usr/bin/id -un, flag_words gets the four words before it and command gets
  // {"/usr/bin/id", "-un"}.
  for (size_t i = 2; i < args.size(); i++) {
    if (!split && args[i] == "--") {
      split = true;
      continue;
    }
    (split ? command : flag_words).push_back(args[i]);
  }
  auto flags = onboardingFlags(flag_words, {"--config", "--json", "--timeout", "--owner"});
  // A missing --config reads as an empty string and so differs from configPath.
  if (!flags || (*flags)["--config"] != configPath || !flags->contains("--json")) {
    return base::Error("invalid installation verification request");
  }
  // Read from disk again to resolve the new instance, but the identity in it must still equal the
  // one the step started with.
  const adminconfig::Config file = TRY(adminconfig::Load(configPath));
  if (file.StatePath != config.StatePath || file.KeyDir != config.KeyDir ||
      file.KeyStore != config.KeyStore) {
    return base::Error("controller identity changed during installation");
  }
  const adminconfig::Resolved resolved = TRY(file.Resolve(completed));
  const admincore::Client device = TRY(admincore::New(resolved.Client));
  // The step's deadline still bounds the remote work; --timeout is not used.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
  if (args[0] == "inspect") {
    if (!command.empty() || flags->contains("--owner")) {
      return base::Error("invalid installation inspect");
    }
    admincore::Verification v = device.Diagnose(bounded);
    if (!v.Verified) return base::Error("new device could not be authenticated");
    return base::ToJSON(inspectEnvelope{.Result = std::move(v), .Schema = std::string(kCLISchema)}) +
           "\n";
  }
  if (args[0] == "exec") {
    if (!flags->contains("--owner")) return base::Error("installation probe requires native Owner");
    const std::vector<admincore::DeviceView> rows = TRY(device.Devices());
    std::string account;
    for (const admincore::DeviceView& r : rows) {
      // Stays empty unless the device is listed as paired, and an empty account is refused below.
      if (r.Instance == completed && r.Status == "paired") account = r.OwnerAccount;
    }
    // The probe asks the device who it runs as: whoami for the Windows system account, id -un for
    // any other.
    const std::vector<std::string> probe =
        account == "NT AUTHORITY\\SYSTEM" ? std::vector<std::string>{"whoami"}
                                          : std::vector<std::string>{"/usr/bin/id", "-un"};
    // The caller has to send exactly the probe expected for this account; any other command is
    // refused.
    if (account.empty() || JoinNUL(command) != JoinNUL(probe)) {
      return base::Error("installation cannot execute an arbitrary command");
    }
    base::BufferReader none(base::Bytes{});
    base::BufferWriter out, errors;
    admincore::ShellOutcome o =
        device.Exec(admincore::WithOwnerAccount(bounded, account), probe, &none, &out, &errors);
    // Checked first, so the exit code and output are judged only when the run itself reported no
    // error.
    TRY(o.Err);
    const std::string text(base::AsString(out.Data()));
    // Output "root\n" is trimmed to "root" before it is compared with the account. The reply below
    // carries the text untrimmed.
    if (o.Exit.Code != 0 || !EqualFold(TrimSpace(text), account)) {
      return base::Error("native installation account verification failed");
    }
    execEnvelope envelope;
    envelope.Result.Stdout = text;
    envelope.Schema = kCLISchema;
    return base::ToJSON(envelope) + "\n";
  }
  return base::Error("unsupported installation operation");
}

}  // namespace quarrix::desktop
