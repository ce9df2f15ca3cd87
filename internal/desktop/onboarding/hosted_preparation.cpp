/*
 * Prepares a hosted installation at most once for a given account, subject, platform and identity
 * bundle, and lets a later call pick up the same result. A checkpoint file, named by a hash of
 * those values, is looked up first: if it is valid and unexpired its saved result is returned, and
 * if it does not match the call fails without asking the service. Otherwise a new token is made,
 * its hash is sent to the service, and the credential and then the checkpoint are written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/onboarding/credential.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/desktop/private_file.h"
#include "internal/node/store.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

// Bounds the whole answer as it is received; kMaxCommand bounds one field inside it after
// decoding.
constexpr size_t kAnswerLimit = 163840;
constexpr size_t kMaxCommand = 65536;

const char* const kMismatch = "已保存的安装准备信息不匹配，未创建新申请";
const char* const kInvalidSaved = "已保存的安装申请无效，未创建新申请";
const char* const kCredentialUnusable = "已保存的安装凭据不可用，未创建新申请";

// The request body; its keys are in alphabetical order.
struct installationRequest {
  std::string AdminBundle;
  std::string AdminHash;
  std::string ChannelID;
  std::string PackageSet;
  std::string Platform;
  std::string Subject;
  static constexpr auto Fields() {
    using base::J;
    using R = installationRequest;
    return base::FieldList(J("admin_bundle", &R::AdminBundle), J("admin_hash", &R::AdminHash),
                           J("channel_id", &R::ChannelID), J("package_set", &R::PackageSet),
                           J("platform", &R::Platform), J("subject", &R::Subject));
  }
};

std::string sha256Hex(base::ByteView data) {
  const auto d = tls::cryptoutil::Sha256(data);
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// The id becomes a directory name in hostedCredentialPath, so this check must come before that
// call. Digits and a-f alone leave no room for a slash or a dot.
bool lowerHexID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string hostedPreparationPath(std::string_view configDir, std::string_view subject,
                                  std::string_view platform, std::string_view adminSHA256,
                                  const opsaccount::OpsAccountSettings& account) {
  // The zero byte between parts keeps their borders in the hash: without it, "ab" and "c" would
  // give the same key as "a" and "bc".
  std::string key = account.Endpoint;
  for (std::string_view part : {std::string_view(account.UserID),
                                std::string_view(account.ChannelID), subject, platform,
                                adminSHA256}) {
    key.push_back('\0');
    key += part;
  }
  return base::JoinPath(base::JoinPath(configDir, "onboarding-preparations"),
                        sha256Hex(base::AsBytes(key)) + ".json");
}

std::string hostedCredentialPath(std::string_view configDir, std::string_view id) {
  return base::JoinPath(base::JoinPath(base::JoinPath(configDir, "credentials"), id),
                        "relay-admin.token");
}

// Leaves out the expiry, so that a saved result which is sound but expired can be told apart from
// a damaged one.
bool validHostedResultMetadata(std::string_view subject, std::string_view platform,
                               const hostedInstallationResult& r) {
  return r.Platform == platform && r.Subject == subject && lowerHexID(r.ID) &&
         opsaccount::ValidEndpoint(r.RelayURL, "wss") && r.Route.size() >= 16;
}

// A result that expires in the current second is already expired: with ExpiresAt 1000 and nowUnix
// 1000 this is false.
bool validHostedResult(std::string_view subject, std::string_view platform,
                       const hostedInstallationResult& r, int64_t nowUnix) {
  return validHostedResultMetadata(subject, platform, r) && r.ExpiresAt > nowUnix;
}

base::Result<hostedPrepared> prepareHostedInstallationBound(
    const base::Context& ctx, const hostedPreparationEnv& env, std::string_view accountToken,
    std::string_view subject, std::string_view platform, std::string_view resumeID,
    const opsaccount::OpsAccountSettings& account, base::ByteView identityBundle) {
  const base::NowFunc now = env.now ? env.now : base::SystemNow();
  const std::string adminSHA256 = sha256Hex(identityBundle);
  const std::string checkpoint =
      hostedPreparationPath(env.configDir, subject, platform, adminSHA256, account);

  struct stat st;
  // errno must be read before another call can change it. Only a missing checkpoint allows a new
  // request; an unreadable one ends the call.
  bool exists = ::lstat(checkpoint.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return base::PathError("lstat", checkpoint, errno);
  if (exists) {
    const base::Bytes raw = TRY(readPrivateInvitationFile(checkpoint, kHostedCheckpointLimit));
    hostedPreparation saved;
    const bool decoded =
        static_cast<bool>(base::FromJSON(base::AsString(raw), saved));
    // The file name already depends on these values, but the contents are compared again. A
    // mismatch is an error and leaves the file alone, rather than replacing an application that
    // may still be in use.
    if (!decoded || saved.Version != 1 || saved.Endpoint != account.Endpoint ||
        saved.UserID != account.UserID || saved.ChannelID != account.ChannelID)
      return base::Error(kMismatch);
    if (saved.AdminSHA256 != adminSHA256) return base::Error(kMismatch);
    if (!resumeID.empty() && resumeID != saved.Result.ID) return base::Error(kInvalidSaved);
    if (!validHostedResultMetadata(subject, platform, saved.Result))
      return base::Error(kInvalidSaved);
    const int64_t nowUnix = base::UnixSeconds(now());
    // An expired checkpoint is removed and a new request follows, but only when the caller did not
    // name an id to resume. ENOENT is accepted since the file being gone is the aim.
    if (saved.Result.ExpiresAt <= nowUnix) {
      if (!resumeID.empty())
        return base::Error("installation invitation expired; no replacement was created");
      if (::unlink(checkpoint.c_str()) != 0 && errno != ENOENT)
        return base::PathError("remove", checkpoint, errno);
      exists = false;
    } else {
      if (!validHostedResult(subject, platform, saved.Result, nowUnix))
        return base::Error(kInvalidSaved);
      const std::string credential = hostedCredentialPath(env.configDir, saved.Result.ID);
      auto token = node::ReadSecretFile(credential);
      // The saved result is of use only with its token, so the credential must still hash to the
      // value in the checkpoint.
      if (!token || sha256Hex(token->View()) != saved.CredentialHash)
        return base::Error(kCredentialUnusable);
      return hostedPrepared{credential, checkpoint, saved.Result};
    }
  }

  // Reached when no usable checkpoint exists. A caller that asked to resume gets an error, so
  // resuming never creates an application.
  if (!resumeID.empty())
    return base::Error("matching installation checkpoint unavailable; no new request was created");
  const std::string token = opsaccount::RandomToken();
  const installationRequest request{
      .AdminBundle = base::Base64Encode(identityBundle),
      .AdminHash = opsaccount::TokenHash(token),
      .ChannelID = account.ChannelID,
      .PackageSet = "ops-95",
      .Platform = std::string(platform),
      .Subject = std::string(subject),
  };
  auto [reqCtx, cancel] = base::WithTimeout(ctx, env.requestTimeout);
  const std::string answer =
      TRY(opsaccount::accountRequestMax(reqCtx, env.http, account.Endpoint, accountToken, "POST",
                                        "/api/v1/installations", base::ToJSON(request),
                                        kAnswerLimit));
  cancel();
  hostedInstallationResult result;
  // The command is checked although it is dropped below: an answer without one, or with one over
  // the limit, is refused as a whole before anything is written.
  if (!base::FromJSON(answer, result) ||
      !validHostedResult(subject, platform, result, base::UnixSeconds(now())) ||
      result.Command.empty() || result.Command.size() > kMaxCommand)
    return base::Error("invalid hosted installation result");

  const std::string credential = hostedCredentialPath(env.configDir, result.ID);
  const std::string line = token + "\n";
  // The credential goes first, so a checkpoint is never written for a token that was not stored.
  // If this fails, no checkpoint is left behind.
  TRY(writeNewHostedCredential(credential, base::AsBytes(line)));
  // Cleared before the copy into saved, so the command reaches neither the checkpoint nor the
  // caller.
  result.Command.clear();
  const hostedPreparation saved{.Version = 1,
                                .Endpoint = account.Endpoint,
                                .UserID = account.UserID,
                                .ChannelID = account.ChannelID,
                                .AdminSHA256 = adminSHA256,
                                .CredentialHash = opsaccount::TokenHash(token),
                                .Result = result};
  const std::string folder = base::DirName(checkpoint);
  // Must be asked before the write below, since afterwards the folder exists either way. A new
  // folder also needs its parent synced, or its own entry could be lost.
  const bool madeFolder = ::lstat(folder.c_str(), &st) != 0;
  TRY(opsaccount::SecretWrite(checkpoint, base::AsBytes(base::ToJSON(saved))));
  // The checkpoint's name must outlive a power cut as the credential's does.
  if (madeFolder) TRY(base::SyncDir(base::DirName(folder)));
  TRY(base::SyncDir(folder));
  return hostedPrepared{credential, checkpoint, result};
}

}  // namespace quarrix::desktop
