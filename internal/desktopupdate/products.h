// The installed products an update replaces, the checks of a kit's new
// products, and the install transaction that swaps them in and out.
//
// Each swap and each restore is one atomic exchange of two names in one
// directory's staging folder, so whatever is killed at any moment, the
// product path holds a whole product: the old one or the new one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/platform/codeseal/codeseal.h"
#include "internal/platform/ditto/ditto.h"
#include "internal/platform/plist/plist.h"

namespace quarrix::desktopupdate {

// Accepted application bundles, in the order they are tried.
inline constexpr std::string_view kAppTargets[] = {"/Applications/Sorvane.app",
                                                   "/Applications/Sorvenet.app"};
inline constexpr std::string_view kDefaultAppTarget = "/Applications/Sorvenet.app";
inline constexpr std::string_view kCLITarget = "/usr/local/bin/quarrix";
inline constexpr std::string_view kAppExecutable = "Contents/MacOS/Quarrix";
inline constexpr std::string_view kAppInfoPlist = "Contents/Info.plist";
// The new products inside a kit's payload directory.
inline constexpr std::string_view kPayloadApp = "Sorvenet.app";
inline constexpr std::string_view kPayloadCLI = "quarrix";
// What a payload bundle's property list must say.
inline constexpr std::string_view kAppBundleIdentifier = "app.sorvenet.console";
inline constexpr std::string_view kAppExecutableName = "Quarrix";
// Staging folders beside each replaced product, and their entries.
inline constexpr std::string_view kStagingPrefix = ".sorvenet-update-";
inline constexpr std::string_view kStagedName = "candidate";
inline constexpr std::string_view kBackupName = "previous";
inline constexpr std::string_view kRejectedSuffix = ".rejected";

// What the verified announcement says of the new products.
struct Candidate {
  std::string AppSHA256;
  std::string CLISHA256;
  std::string Version;
};

// The candidate an announcement names (any record with these three fields,
// the verified update feed's among them).
template <class Announcement>
Candidate CandidateOf(const Announcement& a) {
  return Candidate{a.AppSHA256, a.CLISHA256, a.Version};
}

// The platform tools the products are checked and copied with.
struct ProductTools {
  platform::codeseal::Verifier verifySeal = platform::codeseal::Verify;
  platform::ditto::Copier copy = platform::ditto::Copy;
  platform::plist::Extractor plistString = platform::plist::ExtractString;
  // Tests only, and only in builds with failpoints (QUARRIX_UPDATE_FAILPOINTS):
  // called at each named step of Install, Rollback and the helper, where a
  // test may end the process to show what a crash there leaves.
  std::function<void(std::string_view step)> failpoint;
};
const ProductTools& SystemTools();

// The bundle to update when exe is the running executable.
base::Result<std::string> AppTargetForExecutable(std::string_view exe);

// True exactly for the accepted bundle paths.
bool supportedAppTarget(std::string_view path);

// The executable inside a bundle.
std::string appBinary(std::string_view bundle);

// No error when a stored transaction names acceptable products.
base::Status ValidateTransaction(const Transaction& tx);

// No error when the payload's two products are the announced, sealed ones
// and its bundle says who it is and which version.
base::Status VerifyProducts(const std::string& payload, const Candidate& candidate,
                            const ProductTools& tools = SystemTools());

// The verification Install runs first (VerifyProducts in the helper).
using ProductVerifier =
    std::function<base::Status(const std::string& payload, const Candidate& candidate)>;

// Replaces app (and cli, unless empty) with the payload's products, keeping
// transaction.json of job current at each step; tx holds the transaction as
// far as it got. Any failure after "prepared" is rolled back before return.
// Success leaves the transaction "activated".
base::Status Install(const std::string& job, const std::string& payload, const std::string& app,
                     const std::string& cli, const ProductVerifier& verify,
                     const Candidate& candidate, Transaction& tx,
                     const ProductTools& tools = SystemTools());

// Puts the previous products of tx back, sets tx's state to "rolled_back"
// and stores it. An entry already restored, or never swapped, only has its
// staged copy moved aside.
base::Status Rollback(const std::string& job, Transaction& tx,
                      const ProductTools& tools = SystemTools());

}  // namespace quarrix::desktopupdate
