/*
 * Reads what onboarding keeps on disk and hands it on as checked values: the tooling described in
 * onboarding.json and the invitation folders under "invitations", both beside the configuration
 * file. An invitation is found by its id alone, so a direct lookup and a hosted creation, whose
 * hook yields just an id, end in the same readInvitation. installationTarget takes tools already
 * read and narrows a copy of them to one platform. Nothing read here is kept, so a changed file
 * counts from the next call on.
 */
#include <sys/stat.h>

#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/onboarding/internal.h"
#include "internal/desktop/onboarding/onboarding.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/private_file.h"

namespace quarrix::desktop {
namespace {

// What the console reads of local.json; the script writes more.
struct invitationMetadata {
  static constexpr bool kJSONAllowUnknown = true;
  std::string Platform;
  std::string Goarch;
  std::string Subject;
  std::string RelayURL;
  // Stays zero when the file has no expires_at, which readInvitation then refuses.
  int64_t ExpiresAt = 0;
  static constexpr auto Fields() {
    using base::J;
    using R = invitationMetadata;
    return base::FieldList(J("platform", &R::Platform), J("goarch", &R::Goarch),
                           J("subject", &R::Subject), J("relay_url", &R::RelayURL),
                           J("expires_at", &R::ExpiresAt));
  }
};

// Looks at the leading slash only: "fake.py" and an empty string fail, "/a/../b" passes as it
// stands.
bool AbsolutePath(const std::string& p) { return !p.empty() && p.front() == '/'; }

}  // namespace

Onboarding::Onboarding(Core& c, const AppOptions& opts)
    : core(c), stepTimeout(opts.onboardingStepTimeout) {}

std::string Onboarding::onboardingRoot() const {
  return base::JoinPath(base::DirName(core.ConfigPath()), "invitations");
}

base::Result<InstallationInvitation> Onboarding::createHosted(const std::string& subject,
                                                             const std::string& platform,
                                                             const std::string& resumeID) {
  const auto& create = core.hooks().createHostedInstallation;
  if (!create) return base::Error("not-built: the hosted service is not part of this build yet");
  const std::string id = TRY(create(core.app(), subject, platform, resumeID));
  return readInvitation(onboardingRoot(), id);
}

bool Onboarding::hostedConfigured() {
  const auto& hook = core.hooks().hostedConfigured;
  return hook && hook(core.app());
}

base::Result<onboardingTools> readOnboardingTools(std::string_view config_dir) {
  const std::string path = base::JoinPath(config_dir, "onboarding.json");
  struct stat st {};
  // lstat reports a link itself, not its target, so a linked file goes on to fail the regular-file
  // test below. Any failure here, not just a missing file, reads as "not configured".
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Error("local installation service is not configured (onboarding.json)");
  }
  // The mask covers the group and other bits: 0644 leaves 044 and is refused, 0600 leaves zero. A
  // file of exactly 16384 bytes still passes.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size > 16384) {
    return base::Error("unsafe onboarding configuration");
  }
  // The same file, checked again on the descriptor that is read.
  const base::Bytes raw = TRY(base::ReadFileLimited(
      path, {.limit = 16384, .allow_symlink = false, .require_private = true}));
  onboardingTools tools;
  TRY(base::FromJSON(base::AsString(raw), tools));
  // These five are required, since a field left empty fails the same test as a relative path.
  for (const std::string* p :
       {&tools.Python, &tools.Script, &tools.Package, &tools.Verifier, &tools.CLI}) {
    if (!AbsolutePath(*p)) return base::Error("onboarding tooling requires absolute local paths");
  }
  if (!tools.SSHPublicKey.empty() && !AbsolutePath(tools.SSHPublicKey)) {
    return base::Error("optional SSH public key requires an absolute local path");
  }
  return tools;
}

base::Result<installationPlatform> installationTarget(std::string_view platform,
                                                      const onboardingTools& tools) {
  static constexpr struct {
    std::string_view name, goos, goarch;
  } kPlatforms[] = {{"linux-amd64", "linux", "amd64"},
                    {"darwin-amd64", "darwin", "amd64"},
                    {"darwin-arm64", "darwin", "arm64"},
                    {"windows-amd64", "windows", "amd64"}};
  for (const auto& p : kPlatforms) {
    if (p.name != platform) continue;
    installationPlatform out{std::string(p.goos), std::string(p.goarch), tools};
    // An entry for the platform replaces the general package and sequence together. A bad entry is
    // an error even for linux, which could otherwise use the general package.
    if (auto it = tools.Packages.find(std::string(platform)); it != tools.Packages.end()) {
      if (!AbsolutePath(it->second.Path) || it->second.Sequence.empty()) {
        return base::Error("invalid endpoint package configuration");
      }
      out.tools.Package = it->second.Path;
      out.tools.Sequence = it->second.Sequence;
      return out;
    }
    // Only linux may run on the general package; the others need an entry of their own.
    if (p.goos == "linux") return out;
    return base::Errorf("signed %s endpoint package is not configured", p.goos);
  }
  return base::Error("unsupported installation platform");
}

base::Result<InstallationInvitation> readInvitation(std::string_view root, std::string_view id) {
  // The id becomes a folder name below, so its form is settled before a path is built from it.
  if (!RE2::FullMatch(id, patterns().LowerHex32)) {
    return base::Error("invalid installation invitation");
  }
  const std::string dir = base::JoinPath(root, id);
  const base::Bytes local = TRY(readPrivateInvitationFile(base::JoinPath(dir, "local.json"),
                                                          kLocalJSONLimit));
  invitationMetadata meta;
  // The expiry must be positive but is not compared with the clock: a value of 5 is accepted, and
  // an expired invitation stays readable. Callers that care about expiry must check it themselves.
  if (!base::FromJSON(base::AsString(local), meta) ||
      !RE2::FullMatch(meta.Subject, patterns().InvitationLabel) || meta.ExpiresAt <= 0) {
    return base::Error("invalid installation invitation metadata");
  }
  const base::Bytes command = TRY(readPrivateInvitationFile(
      base::JoinPath(dir, "install-command.txt"), kInstallCommandLimit));
  return InstallationInvitation{.ID = std::string(id),
                                .Platform = meta.Platform,
                                .Architecture = meta.Goarch,
                                .Command = std::string(base::AsString(command)),
                                .Subject = meta.Subject,
                                .RelayURL = meta.RelayURL,
                                .ExpiresAt = meta.ExpiresAt};
}

base::Result<InstallationInvitation> Onboarding::GetInstallationInvitation(std::string id) {
  return readInvitation(onboardingRoot(), id);
}

base::Result<std::string> Onboarding::GetInstallationRelay() {
  // The hosted service takes precedence, and onboarding.json is then not read at all.
  if (hostedConfigured()) {
    const auto& relay = core.hooks().hostedRelay;
    if (!relay) return base::Error("not-built: the hosted service is not part of this build yet");
    return relay(core.app());
  }
  const onboardingTools tools = TRY(readOnboardingTools(base::DirName(core.ConfigPath())));
  return tools.RelayURL;
}

}  // namespace quarrix::desktop
