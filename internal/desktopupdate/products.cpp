// The installed products and the checks of a kit's new ones.
#include "internal/desktopupdate/products.h"

#include "internal/base/strings.h"

namespace quarrix::desktopupdate {

const ProductTools& SystemTools() {
  // Built on the first call and shared by every later one. C++ makes that first initialisation
  // thread-safe, and the reference stays valid until the process exits.
  static const ProductTools tools;
  return tools;
}

base::Result<std::string> AppTargetForExecutable(std::string_view exe) {
  for (std::string_view app : kAppTargets) {
    // Compared as text with no path clean-up, so
    // /Applications//Sorvenet.app/Contents/MacOS/Quarrix matches no target although it names the
    // same file.
    if (exe == appBinary(app)) return std::string(app);
  }
  return base::Error("install Sorvane in /Applications before using in-app updates");
}

bool supportedAppTarget(std::string_view path) {
  for (std::string_view app : kAppTargets) {
    if (path == app) return true;
  }
  return false;
}

std::string appBinary(std::string_view bundle) {
  return std::string(bundle) + "/" + std::string(kAppExecutable);
}

base::Status ValidateTransaction(const Transaction& tx) {
  // An empty CLI stands for a bundle-only update, and a backup path or previous digest left beside
  // it contradicts that and is refused.
  if (!supportedAppTarget(tx.App) || (!tx.CLI.empty() && tx.CLI != kCLITarget) ||
      (tx.CLI.empty() && (!tx.CLIBackup.empty() || !tx.PreviousCLI.empty()))) {
    return base::Error("invalid transaction products");
  }
  return base::Ok();
}

base::Status VerifyProducts(const std::string& payload, const Candidate& candidate,
                            const ProductTools& tools) {
  const std::string app = payload + "/" + std::string(kPayloadApp);
  const std::string cli = payload + "/" + std::string(kPayloadCLI);
  // This digest covers just the bundle's main executable; the seal check below answers for its
  // other files, such as an added resource.
  TRY(sameDigest(appBinary(app), candidate.AppSHA256));
  TRY(sameDigest(cli, candidate.CLISHA256));
  for (const std::string& product : {app, cli}) {
    if (auto st = tools.verifySeal(product); !st) {
      return base::Error("update code signature rejected: " +
                         std::string(base::TrimSpace(st.error().Message())));
    }
  }
  // Read only once both seals have passed, so the identity comes from a property list the seal
  // covers.
  const std::string plist = app + "/" + std::string(kAppInfoPlist);
  const std::pair<std::string, std::string_view> keys[] = {
      {"CFBundleIdentifier", kAppBundleIdentifier},
      {"CFBundleExecutable", kAppExecutableName},
      {"QuarrixReleaseVersion", candidate.Version},
  };
  for (const auto& [key, want] : keys) {
    auto got = tools.plistString(plist, key);
    // An unreadable key and a differing value fail alike. Surrounding white space is forgiven,
    // nothing else.
    if (!got || base::TrimSpace(*got) != want) {
      return base::Error("update application identity/version mismatch");
    }
  }
  return base::Ok();
}

}  // namespace quarrix::desktopupdate
