/*
 * Runs the product checks against table-driven cases: which executable paths lead to an updatable
 * bundle, which stored transactions are acceptable, and which payloads pass verification. The
 * first two tests work on strings alone. The third builds a real sealed payload in a fresh
 * temporary folder for each case, lets the case spoil one property of it or of the announced
 * candidate, and compares the resulting error. Since verification stops at its first failure, an
 * edit must keep the earlier checks passing to reach the one it is about.
 */
#include "internal/desktopupdate/products.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/desktopupdate/test_products.h"

namespace quarrix::desktopupdate {
namespace {

using testing::MakePayload;
using testing::Put;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(ProductsTest, AppTargetForExecutable) {
  // An empty second value means the path must be refused. The near misses differ by letter case or
  // a doubled slash, which pins the match to exact text.
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/Sorvane.app/Contents/MacOS/Quarrix", "/Applications/Sorvane.app"},
      {"/Applications/Sorvenet.app/Contents/MacOS/Quarrix", "/Applications/Sorvenet.app"},
      {"/Applications/Other.app/Contents/MacOS/Quarrix", ""},
      {"/Applications/Sorvenet.app/Contents/MacOS/quarrix", ""},
      {"/Applications//Sorvenet.app/Contents/MacOS/Quarrix", ""},
      {"/usr/local/bin/quarrix", ""},
  };
  for (const auto& [exe, want] : cases) {
    auto got = AppTargetForExecutable(exe);
    if (want.empty()) {
      ASSERT_FALSE(got.has_value()) << exe;
      EXPECT_EQ(got.error().Message(),
                "install Sorvane in /Applications before using in-app updates");
    } else {
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(ProductsTest, ValidateTransaction) {
  // Each case edits its own copy of this acceptable transaction, so a refusal can come only from
  // that one edit.
  const Transaction good{.App = "/Applications/Sorvane.app",
                         .CLI = "/usr/local/bin/quarrix",
                         .CLIBackup = "/usr/local/bin/.sorvenet-update-x/previous",
                         .PreviousCLI = "d"};
  struct Case {
    std::string name;
    std::function<void(Transaction&)> edit;
    bool ok;
  };
  // The last two cases clear CLI together with one of its companions, so each remaining field is
  // shown to be enough for a refusal.
  const Case cases[] = {
      {"both products", [](auto&) {}, true},
      {"bundle only", [](auto& t) { t.CLI = t.CLIBackup = t.PreviousCLI = ""; }, true},
      {"other bundle", [](auto& t) { t.App = "/Applications/Evil.app"; }, false},
      {"bundle with a trailing slash", [](auto& t) { t.App = "/Applications/Sorvane.app/"; },
       false},
      {"other program", [](auto& t) { t.CLI = "/usr/bin/quarrix"; }, false},
      {"no program but its backup", [](auto& t) { t.CLI = t.PreviousCLI = ""; }, false},
      {"no program but its digest", [](auto& t) { t.CLI = t.CLIBackup = ""; }, false},
  };
  for (const auto& c : cases) {
    Transaction t = good;
    c.edit(t);
    auto st = ValidateTransaction(t);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // The expectation above does not stop the test, so a case wrongly accepted gets here with no
    // error to read.
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().Message(), "invalid transaction products");
    }
  }
}

TEST(ProductsTest, VerifyProducts) {
  const std::string sig = "update code signature rejected: ";
  const std::string identity = "update application identity/version mismatch";
  // The digest comparison words every mismatch this way, even for a payload product that has not
  // been installed.
  const std::string changed = "installed application changed; refusing replacement";
  struct Case {
    std::string name;
    std::function<void(const std::string& payload, Candidate& c)> edit;
    std::string want;  // prefix of the error; empty: passes
  };
  auto plist = [](const std::string& p) { return p + "/Sorvenet.app/Contents/Info.plist"; };
  auto replace = [](const std::string& file, const std::string& from, const std::string& to) {
    std::string s = testing::Slurp(file);
    // Changes the first occurrence only. The text must be present: std::string::replace throws
    // when find returns npos.
    s.replace(s.find(from), from.size(), to);
    Put(file, s);
  };
  const Case cases[] = {
      {"as announced", [](auto&, auto&) {}, ""},
      {"bundle digest differs", [](auto&, auto& c) { c.AppSHA256[0] ^= 1; }, changed},
      {"program digest differs", [](auto&, auto& c) { c.CLISHA256 = std::string(64, 'a'); },
       changed},
      {"file added to the bundle",
       [](auto& p, auto&) { Put(p + "/Sorvenet.app/Contents/Resources/extra", "x"); },
       sig + "PAYLOAD/Sorvenet.app: Contents/Resources/extra: entry is not sealed"},
      {"bundle sealed by others",
       [](auto& p, auto&) {
         // The announced digest stays as it was, because resealing a bundle leaves its main
         // executable unchanged and the digest check still passes.
         ASSERT_TRUE(
             platform::codeseal::Seal(p + "/Sorvenet.app", platform::codeseal::RandomSigningKeys())
                 .has_value());
       },
       sig + "PAYLOAD/Sorvenet.app: code seal signature is invalid (Ed25519)"},
      {"program sealed by others",
       [](auto& p, auto& c) {
         ASSERT_TRUE(
             platform::codeseal::Seal(p + "/quarrix", platform::codeseal::RandomSigningKeys())
                 .has_value());
         // A program carries its seal at the end of its own file, so resealing changes its digest.
         // Without announcing the new one, the case would stop at the digest check and not reach
         // the signature.
         c.CLISHA256 = *Digest(p + "/quarrix");
       },
       sig + "PAYLOAD/quarrix: code seal signature is invalid (Ed25519)"},
      {"other identifier",
       [&](auto& p, auto&) {
         replace(plist(p), "app.sorvenet.console", "app.sorvenet.other");
         // The property list is covered by the seal, so the edited bundle is sealed again with the
         // accepted test keys. Otherwise the signature error would come before the identity one.
         ASSERT_TRUE(
             platform::codeseal::Seal(p + "/Sorvenet.app", platform::codeseal::TestSigningKeys())
                 .has_value());
       },
       identity},
      {"other version", [](auto&, auto& c) { c.Version = "2.0.1"; }, identity},
      {"other executable name",
       [&](auto& p, auto&) {
         replace(plist(p), "<string>Quarrix</string>", "<string>Other</string>");
         // Sealed again for the same reason as above, leaving the executable name as the only
         // mismatch.
         ASSERT_TRUE(
             platform::codeseal::Seal(p + "/Sorvenet.app", platform::codeseal::TestSigningKeys())
                 .has_value());
       },
       identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so its folder is removed after each case, also on the continue
    // below, and no edit leaks into the next.
    TempDir d;
    const std::string payload = d.Path() + "/payload";
    Candidate cand = MakePayload(payload, "2.0.0");
    c.edit(payload, cand);
    auto st = VerifyProducts(payload, cand);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    std::string want = c.want;
    // The payload path is random and known only now, so it replaces the 7 characters of the
    // placeholder.
    if (auto at = want.find("PAYLOAD"); at != std::string::npos) want.replace(at, 7, payload);
    EXPECT_EQ(st.error().Message(), want);
  }
}

}  // namespace
}  // namespace quarrix::desktopupdate
