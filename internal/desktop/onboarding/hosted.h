// Hosted installations, the console's side of the first request: one
// request to the operations service per account, channel, device name,
// platform and console identity while the installation it made is valid,
// kept as a checkpoint beside the relay admin credential it made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time.h"
#include "internal/desktop/onboarding/records.h"
#include "internal/opsaccount/account.h"
#include "internal/opsbootstrap/kit.h"

namespace quarrix::desktop {

// Checkpoints are read no further than this.
inline constexpr size_t kHostedCheckpointLimit = 16384;

// The service's answer to an installation request.
struct hostedInstallationResult {
  std::string ID;
  std::string Subject;
  std::string Platform;
  std::string RelayURL;
  std::string Route;
  int64_t ExpiresAt = 0;
  std::string Command;  // the service's suggestion; never used or kept

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using R = hostedInstallationResult;
    return base::FieldList(J("id", &R::ID), J("subject", &R::Subject), J("platform", &R::Platform),
                           J("relay_url", &R::RelayURL), J("route", &R::Route),
                           J("expires_at", &R::ExpiresAt),
                           J("command", &R::Command, base::kJSONOmitEmpty));
  }
  bool operator==(const hostedInstallationResult&) const = default;
};

// The checkpoint of an accepted request.
struct hostedPreparation {
  int64_t Version = 0;
  std::string Endpoint;
  std::string UserID;
  std::string ChannelID;
  std::string AdminSHA256;
  std::string CredentialHash;
  hostedInstallationResult Result;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using P = hostedPreparation;
    return base::FieldList(J("version", &P::Version), J("endpoint", &P::Endpoint),
                           J("user_id", &P::UserID), J("channel_id", &P::ChannelID),
                           J("admin_sha256", &P::AdminSHA256),
                           J("credential_hash", &P::CredentialHash), J("result", &P::Result));
  }
};

// Where a preparation meets the service and the disk.
struct hostedPreparationEnv {
  std::string configDir;  // the desktop configuration file's folder
  opsaccount::HTTPOptions http;
  base::NowFunc now;  // empty: the system clock
  // The request's deadline.
  base::Duration requestTimeout = std::chrono::seconds(150);
};

struct hostedPrepared {
  std::string credentialPath;
  std::string checkpointPath;
  hostedInstallationResult result;
};

std::string hostedPreparationPath(std::string_view configDir, std::string_view subject,
                                  std::string_view platform, std::string_view adminSHA256,
                                  const opsaccount::OpsAccountSettings& account);
std::string hostedCredentialPath(std::string_view configDir, std::string_view id);

bool validHostedResultMetadata(std::string_view subject, std::string_view platform,
                               const hostedInstallationResult& result);
bool validHostedResult(std::string_view subject, std::string_view platform,
                       const hostedInstallationResult& result, int64_t nowUnix);

// Returns the installation for this combination: the checkpoint's when one
// is valid, else the answer of one new request (never with a resume id).
base::Result<hostedPrepared> prepareHostedInstallationBound(
    const base::Context& ctx, const hostedPreparationEnv& env, std::string_view accountToken,
    std::string_view subject, std::string_view platform, std::string_view resumeID,
    const opsaccount::OpsAccountSettings& account, base::ByteView identityBundle);

inline constexpr int64_t kMaxHostedPackage = 67108864;
inline constexpr int64_t kHostedPackageRange = 1048576;

// "bytes FIRST-LAST/TOTAL" of a Content-Range header, nothing else.
struct contentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};
std::optional<contentRange> parseContentRange(std::string_view text);

// Fetches the package at requestPath below endpoint in ranges of at most
// 1 MiB, continuing from the bytes held in partialPath and rewriting it
// after every range, until the whole package with the expected digest is
// held. Each request has requestTimeout; ctx bounds the whole download.
base::Result<std::string> downloadHostedPackage(
    const base::Context& ctx, const opsaccount::HTTPOptions& http, std::string_view endpoint,
    std::string_view accountToken, std::string_view requestPath, std::string_view expectedDigest,
    std::string_view partialPath,
    base::Duration requestTimeout = std::chrono::seconds(100));

// hosted.json of an invitation: marks it as hosted and binds it to the
// account and identity that made it.
struct hostedInstallation {
  std::string Endpoint;
  std::string UserID;
  std::string Route;
  std::string TokenFile;
  std::string AdminSHA256;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using H = hostedInstallation;
    return base::FieldList(J("endpoint", &H::Endpoint), J("user_id", &H::UserID),
                           J("route", &H::Route), J("token_file", &H::TokenFile),
                           J("admin_sha256", &H::AdminSHA256));
  }
};

// hosted.json in the invitation folder of id below the onboarding folder.
std::string hostedInvitationPath(std::string_view onboardingRoot, std::string_view id);

struct hostedCreationEnv {
  hostedPreparationEnv prep;
  std::string onboardingRoot;
  // The console's release trust root the kit must carry.
  std::string releaseRootSHA256;
  // The release file sets packages are checked against; null: the built-in.
  const opsbootstrap::ReleaseSets* releaseSets = nullptr;
  base::Duration kitTimeout = std::chrono::seconds(30);
  base::Duration downloadTimeout = std::chrono::minutes(20);
  base::Duration rangeTimeout = std::chrono::seconds(100);
};

// The service steps of a hosted creation, once the console's identity
// bundle is exported: the preparation, the kit, the package (from the
// cache when it is there and whole), and the invitation folder.
base::Result<InstallationInvitation> createHostedInstallationFrom(
    const base::Context& ctx, const hostedCreationEnv& env, std::string_view accountToken,
    const opsaccount::OpsAccountSettings& account, std::string_view subject,
    std::string_view platform, std::string_view resumeID, base::ByteView identityBundle);

}  // namespace quarrix::desktop
