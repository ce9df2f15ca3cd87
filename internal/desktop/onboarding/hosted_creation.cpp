/*
 * Turns an accepted installation request into an invitation folder on disk. The preparation step
 * yields the request's result and a checkpoint; the kit is then fetched and checked against that
 * result, and it names the digest of the package to use. The package comes from a cache shared by
 * digest or from a download that can be continued, and is checked against the release sets before
 * it is cached. The folder's files are written last and read back as the invitation. The
 * checkpoint goes only when that reading succeeds, so a failure on the way lets the next call take
 * up the same request.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/desktop/onboarding/internal.h"
#include "internal/desktop/private_file.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/opsbootstrap/kit.h"

namespace quarrix::desktop {
namespace {

// The bound on the kit's answer, 160 KiB (160 * 1024 = 163840).
constexpr size_t kKitLimit = 163840;

// local.json as the installer script would write it; keys alphabetical.
struct hostedLocal {
  int64_t ExpiresAt = 0;
  std::string Goarch;
  std::string Platform;
  std::string RelayURL;
  std::string Subject;
  static constexpr auto Fields() {
    using base::J;
    using L = hostedLocal;
    // Members are written in the order listed here, so moving one changes the bytes of local.json.
    return base::FieldList(J("expires_at", &L::ExpiresAt), J("goarch", &L::Goarch),
                           J("platform", &L::Platform), J("relay_url", &L::RelayURL),
                           J("subject", &L::Subject));
  }
};

// Exactly 64 lowercase hex digits. The digest becomes a file name in the cache, so a slash, a dot
// or a second spelling in capitals must not pass.
bool packageDigestText(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Used for failed transfers of the kit and the package only. Errors of the checks are returned as
// they are, since fetching on would not cure them.
base::Error continueLater(const base::Error& err) {
  return base::Errorf("安装申请已保存；再次准备将继续下载：%w", err);
}

}  // namespace

std::string hostedInvitationPath(std::string_view onboardingRoot, std::string_view id) {
  return base::JoinPath(base::JoinPath(onboardingRoot, id), "hosted.json");
}

base::Result<InstallationInvitation> createHostedInstallationFrom(
    const base::Context& ctx, const hostedCreationEnv& env, std::string_view accountToken,
    const opsaccount::OpsAccountSettings& account, std::string_view subject,
    std::string_view platform, std::string_view resumeID, base::ByteView identityBundle) {
  const hostedPrepared prepared =
      TRY(prepareHostedInstallationBound(ctx, env.prep, accountToken, subject, platform, resumeID,
                                         account, identityBundle));
  const hostedInstallationResult& result = prepared.result;
  // The same hash goes into the kit request and into hosted.json, which ties the folder to the
  // identity the kit was checked for.
  const std::string adminSHA256 = opsaccount::TokenHash(base::AsString(identityBundle));
  // Exactly one dash: "linux-amd64" has it at 5 and later splits into "linux" and "amd64", while
  // "linux" and "linux-amd64-x" are refused.
  const size_t dash = platform.find('-');
  if (dash == std::string_view::npos || platform.find('-', dash + 1) != std::string_view::npos)
    return base::Error("invalid hosted installation result");

  const std::string base = "/api/v1/installations/" + result.ID;
  std::string kit;
  {
    auto [kctx, cancel] = base::WithTimeout(ctx, env.kitTimeout);
    auto got = opsaccount::accountRequestMax(kctx, env.prep.http, account.Endpoint, accountToken,
                                             "GET", base + "/kit.tar.gz", std::nullopt, kKitLimit);
    cancel();
    if (!got) return continueLater(got.error());
    kit = std::move(*got);
  }
  // An endpoint ending in "/" would otherwise give "//enroll/" in the URL the kit is checked
  // against.
  std::string_view endpoint = account.Endpoint;
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  const opsbootstrap::KitRequest request{.ID = result.ID,
                                         .Subject = std::string(subject),
                                         .Platform = std::string(platform),
                                         .URL = std::string(endpoint) + "/enroll/" + result.ID,
                                         .RelayURL = result.RelayURL,
                                         .Route = result.Route,
                                         .AdminSHA256 = adminSHA256,
                                         .ExpiresAt = result.ExpiresAt,
                                         .ReleaseRootSHA256 = env.releaseRootSHA256};
  // This comes before the digest is read, so a hash is taken only from a kit that matched the
  // request.
  const std::string command = TRY(opsbootstrap::VerifyAndCommand(base::AsBytes(kit), request));
  auto digest = opsbootstrap::packageHashFromKit(base::AsBytes(kit));
  if (!digest || !packageDigestText(*digest)) return base::Error("invalid package hash");

  const std::string cache =
      base::JoinPath(base::JoinPath(env.onboardingRoot, "_verified-packages"), *digest + ".tar.gz");
  const std::string partial = cache + ".unverified";
  std::string package;
  bool downloaded = false;
  // A cache file that is missing or cannot be read is no error; the package stays empty and is
  // downloaded below.
  if (auto cached = readPrivateInvitationFile(cache, opsbootstrap::kMaxPackageBytes); cached) {
    package.assign(cached->begin(), cached->end());
    // A cache file changed on disk would fail every later installation of
    // this release: drop it and fetch the package again.
    if (opsbootstrap::Digest(base::AsBytes(package)) != *digest) {
      package.clear();
      // A file already gone is as good as removed; any other failure ends the creation.
      if (::unlink(cache.c_str()) != 0 && errno != ENOENT)
        return base::PathError("remove", cache, errno);
    }
  }
  if (package.empty()) {
    auto [dctx, cancel] = base::WithTimeout(ctx, env.downloadTimeout);
    auto got = downloadHostedPackage(dctx, env.prep.http, account.Endpoint, accountToken,
                                     base + "/package.tar.gz", *digest, partial, env.rangeTimeout);
    cancel();
    if (!got) return continueLater(got.error());
    package = std::move(*got);
    downloaded = true;
  }
  // A cached package is checked here too: its digest ties it to the kit, but the release sets may
  // differ from those in force when it was cached.
  TRY(opsbootstrap::verifyPackageWithSets(
      base::AsBytes(kit), base::AsBytes(package), platform,
      env.releaseSets ? *env.releaseSets : opsbootstrap::BuiltInReleaseSets()));
  // Written only after the check, so a refused download never gets the cache name.
  if (downloaded) TRY(opsaccount::SecretWrite(cache, base::AsBytes(package)));
  ::unlink(partial.c_str());

  // hosted.json first: a folder cut short by a crash still reads as a
  // hosted installation in preparation and is resumed, never taken for a
  // local invitation.
  const std::string folder = base::JoinPath(env.onboardingRoot, result.ID);
  const hostedInstallation marker{.Endpoint = account.Endpoint,
                                  .UserID = account.UserID,
                                  .Route = result.Route,
                                  .TokenFile = prepared.credentialPath,
                                  .AdminSHA256 = adminSHA256};
  TRY(opsaccount::SecretWrite(hostedInvitationPath(env.onboardingRoot, result.ID),
                              base::AsBytes(base::ToJSON(marker))));
  const hostedLocal local{.ExpiresAt = result.ExpiresAt,
                          .Goarch = std::string(platform.substr(dash + 1)),
                          .Platform = std::string(platform.substr(0, dash)),
                          .RelayURL = result.RelayURL,
                          .Subject = std::string(subject)};
  TRY(opsaccount::SecretWrite(base::JoinPath(folder, "local.json"),
                              base::AsBytes(base::ToJSON(local))));
  TRY(opsaccount::SecretWrite(base::JoinPath(folder, "install-command.txt"),
                              base::AsBytes(command)));

  auto invitation = readInvitation(env.onboardingRoot, result.ID);
  // When reading back fails the checkpoint stays, and the next call finds the request again.
  if (invitation) ::unlink(prepared.checkpointPath.c_str());
  return invitation;
}

}  // namespace quarrix::desktop
