/*
 * Runs the two steps of adding a device: creating an invitation and approving the fingerprint that
 * the device shows. Both check their input first, then take onboardingMu without waiting, so one
 * step runs at a time. A step is either handed to the hosted flow or run as a Python script
 * through runOnboarding, with a Core connection attached for the script's own requests. The result
 * comes back through the script's output when creating, and through the configuration file when
 * approving.
 */
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/desktop/onboarding/internal.h"
#include "internal/desktop/onboarding/onboarding.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/steps.h"

namespace quarrix::desktop {
namespace {

// Keeps the step's output up to its bound; one byte more fails the copy,
// which fails the step.
class boundedOutput final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView buf) override {
    // Checked before appending, so text never grows past the limit. Output of exactly the limit
    // passes, and a chunk that would cross it is dropped whole.
    if (text.size() + buf.size() > kOnboardingOutputLimit) {
      return base::Error("installer output exceeds its bound");
    }
    text.append(base::AsString(buf));
    return buf.size();
  }
  std::string text;
};

// Changes ASCII letters alone and does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

base::Result<std::string> Onboarding::runOnboarding(const std::vector<std::string>& args,
                                                    const onboardingTools& tools) {
  // A fresh deadline: the step does not end with the page call.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), stepTimeout);
  // Attached before the start because the child inherits its descriptors and environment.
  std::unique_ptr<onboardingCoreRun> run = TRY(attachOnboardingCore(ctx, core, args, tools.CLI));
  boundedOutput out;
  // The command keeps a pointer to out, so the process must be waited for before this function
  // returns.
  base::Command cmd{.Path = tools.Python, .Stdout = &out, .ExtraFds = run->childFds(),
                    .ExtraEnv = run->childEnv()};
  cmd.Args.push_back(tools.Script);
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  // The runner kills the script's whole process group at the deadline and
  // waits at most its grace for output a grandchild still holds.
  base::Result<base::Process> proc = base::Process::Start(ctx, std::move(cmd));
  run->childStarted();
  // A failed start becomes a status instead of an early return, so release and cancel still run.
  base::Status st = proc ? proc->Wait() : base::Status(proc.error());
  run->release();
  cancel();
  if (!st) return base::Error(kStepFailed);
  return std::move(out.text);
}

base::Result<InstallationInvitation> Onboarding::CreateInstallationInvitation(
    std::string subject) {
  return CreateInstallationInvitationForPlatform(std::move(subject), "linux-amd64");
}

// The script's output is not trusted to name a location: it supplies an ID, and the invitation is
// read from the folder with that ID under onboardingRoot().
base::Result<InstallationInvitation> Onboarding::CreateInstallationInvitationForPlatform(
    std::string subject, std::string platform) {
  if (!RE2::FullMatch(subject, patterns().InvitationLabel)) {
    return base::Error(
        "use a 3–64 character device name: letters, digits, dot, underscore or hyphen");
  }
  // Held until return, hosted path included. A second call fails at once instead of queueing
  // behind a long step.
  std::unique_lock step(core.onboardingMu, std::try_to_lock);
  if (!step.owns_lock()) return base::Error("an installation step is already running");
  if (hostedConfigured()) return createHosted(subject, platform, "");
  const std::string config_dir = base::DirName(core.ConfigPath());
  const onboardingTools tools = TRY(readOnboardingTools(config_dir));
  const installationPlatform target = TRY(installationTarget(platform, tools));
  const onboardingTools& t = target.tools;
  std::vector<std::string> args = {
      "prepare",        "--platform", target.goos,         "--goarch",     target.goarch,
      "--package",      t.Package,    "--verifier",        t.Verifier,     "--cli",
      t.CLI,            "--config",   core.ConfigPath(),   "--output",     onboardingRoot(),
      "--relay-ssh",    t.RelaySSH,   "--base-url",        t.BaseURL,      "--relay-url",
      t.RelayURL,       "--subject",  subject,             "--sequence",   t.Sequence,
      "--validity-hours", "4"};
  // Left out when empty, so the script never sees the flag with a blank value.
  if (!t.SSHPublicKey.empty()) {
    args.push_back("--ssh-public-key");
    args.push_back(t.SSHPublicKey);
  }
  const std::string out = TRY(runOnboarding(args, t));
  // The first "Invitation: " line names the folder; only its last element
  // is used, read from the console's own onboarding folder.
  std::string_view rest = out;
  while (!rest.empty()) {
    // A last line without a newline makes lf npos: the line is then the whole rest, and the loop
    // ends after it.
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.starts_with("Invitation: ")) continue;
    // 12 is the length of "Invitation: ". A malformed ID ends the search, so a later line cannot
    // stand in for the first.
    const std::string id = base::BaseName(line.substr(12));
    if (!RE2::FullMatch(id, patterns().LowerHex32)) break;
    return readInvitation(onboardingRoot(), id);
  }
  return base::Error("installer did not return an invitation");
}

base::Status Onboarding::approveInstallation(const std::string& id,
                                             const std::string& fingerprint) {
  // A fingerprint typed in capitals is accepted; it is later compared as text with a computed
  // hash.
  const std::string fp = Lower(fingerprint);
  if (!RE2::FullMatch(id, patterns().LowerHex32) || !RE2::FullMatch(fp, patterns().SHA256Hex)) {
    return base::Error("enter the full SHA-256 fingerprint displayed by the device installer");
  }
  std::unique_lock step(core.onboardingMu, std::try_to_lock);
  if (!step.owns_lock()) return base::Error("an installation step is already running");
  // The ID has passed its pattern by now, so it can serve as a folder name.
  const std::string folder = base::JoinPath(onboardingRoot(), id);
  struct stat st {};
  // The presence of hosted.json marks a hosted invitation. lstat also counts a link whose target
  // is gone.
  if (::lstat(base::JoinPath(folder, "hosted.json").c_str(), &st) == 0) {
    const auto& approve = core.hooks().approveHostedInstallation;
    if (!approve) {
      return base::Error("not-built: hosted installations are not part of this build yet");
    }
    return approve(core.app(), id, fp);
  }
  const onboardingTools tools = TRY(readOnboardingTools(base::DirName(core.ConfigPath())));
  base::Status ran = base::Ok();
  {
    // Lives for the script run alone. Its destructor takes core.mu, so the block has to end before
    // the lock further down.
    connectionAdoption adopt(core);
    base::Result<std::string> out =
        runOnboarding({"approve", "--invitation", folder, "--fingerprint", fp}, tools);
    // The error is kept rather than returned, so the connections are still taken over below.
    if (!out) ran = out.error();
  }
  // The script writes the device's connection itself, in some failures
  // before it ends with an error: take the file's list over either way.
  if (base::Result<DesktopConfig> file = readConfigFile(core.ConfigPath(), DesktopConfig{})) {
    std::lock_guard lock(core.mu);
    core.config.Connections = file->Connections;
  }
  return ran;
}

// Remembers which instances were known before the step. The set exists as long as this object
// does, and the destructor clears it even when the step fails.
connectionAdoption::connectionAdoption(Core& c) : core(c) {
  std::lock_guard lock(core.mu);
  std::set<std::string> had;
  for (const DeviceConnection& conn : core.config.Connections) had.insert(conn.Instance);
  core.adoptConnectionsBeyond = std::move(had);
}

connectionAdoption::~connectionAdoption() {
  std::lock_guard lock(core.mu);
  core.adoptConnectionsBeyond.reset();
}

}  // namespace quarrix::desktop
