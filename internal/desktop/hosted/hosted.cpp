/*
 * Ties hosted installations to the signed-in account and to the console's public identity.
 * Creation collects the account, the identity bundle and the paths under the configuration
 * directory, and hands them to createHostedInstallationFrom. The resume check reads the saved
 * checkpoint and compares its endpoint, user and bundle hash with the present ones. Both obtain
 * the bundle through exportedBundle, which returns the bytes after its temporary folder has been
 * cleaned up. The relay lookup needs only the account view.
 */
#include "internal/desktop/hosted/hosted.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/desktop/private_file.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/desktopupdate/feed.h"

namespace quarrix::desktop {

namespace {

// The console's public identity bundle, exported through a private folder
// named prefix + random in the configuration directory that is removed on
// every way out. A failed read of the exported file gives readFailure when
// one is given.
base::Result<base::Bytes> exportedBundle(Core& core, const std::string& prefix,
                                         const char* readFailure = nullptr) {
  const std::string configDir = base::DirName(core.ConfigPath());
  std::string folder = base::JoinPath(configDir, prefix + "XXXXXX");
  // mkdtemp overwrites the six X characters in place, so folder holds the real name from here on.
  if (::mkdtemp(folder.data()) == nullptr)
    return base::PathError("make temporary folder", folder, errno);
  // Declared only after the folder exists, so a failed mkdtemp removes nothing. The error_code
  // overload keeps remove_all from throwing out of the destructor on a file system error.
  struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeOnExit{folder};
  const std::string path = base::JoinPath(folder, "admin.cbor");
  TRY(core.currentClient()->ExportIdentity(path));
  auto bundle = base::ReadFileLimited(path, {.limit = 1 << 20, .allow_symlink = false});
  // Replaces only a failed read, including a file over 1 MiB or a symlink; errors from making the
  // folder or from the export keep their own text.
  if (!bundle && readFailure != nullptr) return base::Error(readFailure);
  return bundle;
}

}  // namespace

Hosted::Hosted(Core& c, Onboarding& o, OpsAccount& a, const AppOptions& opts)
    : core(c), onboarding(o), account(a), options(opts.hosted) {}

base::Result<InstallationInvitation> Hosted::createHostedInstallationBound(
    const std::string& subject, const std::string& platform, const std::string& resumeID) {
  TRY(account.ensureInstallationIdentity());
  OpsAccount::Signed signedIn = TRY(account.signedAccount());
  // Checked before the export, so an account without a channel causes no temporary folder.
  if (signedIn.settings.ChannelID.empty())
    return base::Error("请先在设置 → 账户与中转中选择获分配的通道");

  const base::Bytes bundle = TRY(exportedBundle(core, ".public-identity-"));
  const std::string configDir = base::DirName(core.ConfigPath());
  const hostedCreationEnv env{
      .prep = {.configDir = configDir, .http = account.accountHTTPClient(), .now = core.now},
      .onboardingRoot = base::JoinPath(configDir, "invitations"),
      .releaseRootSHA256 = desktopupdate::EndpointReleaseRootSHA256(),
      .releaseSets = options.releaseSets.get()};
  return createHostedInstallationFrom(base::Context::Background(), env,
                                      base::AsString(signedIn.token.View()), signedIn.settings,
                                      subject, platform, resumeID, bundle);
}

base::Status Hosted::checkHostedResume(const std::string& id) {
  const std::string root = base::JoinPath(base::DirName(core.ConfigPath()), "invitations");
  const base::Bytes raw =
      TRY(readPrivateInvitationFile(hostedInvitationPath(root, id), kHostedCheckpointLimit));
  hostedInstallation marker;
  if (!base::FromJSON(base::AsString(raw), marker)) return base::Error("invalid hosted invitation");
  const OpsAccount::Signed signedIn = TRY(account.signedAccount());
  // Both must match: the same user ID at another endpoint is a different account.
  if (signedIn.settings.Endpoint != marker.Endpoint || signedIn.settings.UserID != marker.UserID)
    return base::Error("请登录原安装账户继续");
  const base::Bytes bundle = TRY(
      exportedBundle(core, ".resume-identity-", "controller identity changed; cannot resume"));
  // The checkpoint holds only a hash of the bundle, so the identity is exported afresh and hashed
  // for the comparison. A changed bundle and an unreadable one give the same message.
  if (opsaccount::TokenHash(base::AsString(bundle)) != marker.AdminSHA256)
    return base::Error("controller identity changed; cannot resume");
  return base::Ok();
}

base::Result<std::string> Hosted::hostedRelay() {
  const opsaccount::OpsAccountView view = TRY(account.GetOpsAccount());
  // Tested first so that a signed-out user is told to sign in, not that the channel is
  // unavailable.
  if (!view.SignedIn) return base::Error("sign in to the configured Ops account");
  const opsaccount::Channel* channel = opsaccount::SelectedChannel(view);
  if (channel == nullptr) return base::Error("selected hosted channel is unavailable");
  return channel->RelayURL;
}

}  // namespace quarrix::desktop
