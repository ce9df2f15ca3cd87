/*
 * Runs hosted creations against a test operations service and looks at the result, the files left
 * on disk and the service's counters. The fixture logs in, builds one Linux package and a release
 * set that agrees with it, and points the creation at a temporary folder. Tests then disturb one
 * side, such as the kit, the cache, the trust root or the release set, and call create() again.
 * The counters show whether a call made a new request or took up a saved one, and whether the
 * package was fetched or came from the cache.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/desktop/patterns.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/opsbootstrap/scripts.h"
#include "testing/opsservice/installations.h"
#include "testing/opsservice/opsservice.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OpsService;

const std::string kBundle = "the console's identity bundle";
// Has the shape of a SHA-256 in hex. Service and environment both get it, so they agree until a
// test changes the environment's side.
const std::string kRoot(64, 'e');
const std::string kRelay = "wss://relay.example.test/ws";
const std::string kRoute = "route-0123456789abcdef";

std::string sha(std::string_view s) { return opsaccount::TokenHash(s); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string script(std::string_view name) { return *opsbootstrap::EmbeddedScript(name); }

// Each path serves twice in SetUp: as a member of the package and as a key of the release set.
const std::vector<std::string> kLinuxPaths = {
    "package/quarrix-agent", "package/quarrix-agent-portable.service",
    "package/quarrix-agent.manifest.json", "package/quarrix-agent.manifest.sig",
    "package/quarrix-ownerd.service", "package/quarrix-ownerd.socket", "package/quarrix-release",
    "package/quarrix-sessiond", "package/quarrix-sessiond.manifest.json",
    "package/quarrix-sessiond.manifest.sig", "package/quarrix-sessiond.service",
    "package/quarrix-sessiond.socket", "package/install-linux-foundation.sh",
    "package/release-public.pem"};

class HostedCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CompilePatterns());
    auto s = OpsService::Start({});
    ASSERT_TRUE(s) << s.error().Message();
    ops_ = std::move(*s);
    ops_->AddUser({.username = "alice", .password = "pw"});
    auto roots = tls::tlsclient::RootPool::FromPEM(ops_->CAPEM());
    ASSERT_TRUE(roots);
    http_.Roots = *roots;
    auto login = opsaccount::accountRequest(base::Context::Background(), http_, ops_->Endpoint(),
                                            "", "POST", "/api/v1/login",
                                            R"({"password":"pw","username":"alice"})");
    ASSERT_TRUE(login) << login.error().Message();
    auto answer = opsaccount::DecodeLoginAnswer(*login);
    token_ = answer->Token;
    account_ = {.Endpoint = ops_->Endpoint(), .Username = "alice",
                .UserID = answer->UserRecord->ID, .ChannelID = "ch-1"};
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& p : kLinuxPaths) {
      members.emplace_back(p, p + " release 70\n");
      // The set holds the hash of the very text put in the package, so the two agree by
      // construction; for "package/quarrix-agent" that text is the path followed by " release 70"
      // and a newline.
      sets_[0]["linux-amd64"][p] = sha(p + " release 70\n");
    }
    package_ = testing::OpsTarGz(members, 0755);
    testing::OpsInstallationsOptions o{.relay_url = kRelay, .route = kRoute,
                                       .release_key_sha256 = kRoot, .package = package_};
    // The kit carries the controller's own embedded scripts; a changed one is refused, as
    // RefusalsKeepTheRequest shows.
    for (const char* name : {"linux.py", "macos.py", "prepare-linux.sh"}) o.kit_files[name] = script(name);
    inst_ = testing::OpsInstallations::Attach(*ops_, std::move(o));

    // The process id keeps test processes running side by side apart; the removal below clears
    // what an earlier run with the same id left.
    dir_ = fs::temp_directory_path() / ("hosted-create-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    env_.prep = {.configDir = dir_.string(), .http = http_};
    env_.onboardingRoot = (dir_ / "invitations").string();
    env_.releaseRootSHA256 = kRoot;
    // A pointer, not a copy: a test that edits sets_ changes what the next create() checks
    // against.
    env_.releaseSets = &sets_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Account, platform and bundle stay the same, so the subject alone decides whether a call finds
  // a saved request or makes a new one.
  base::Result<InstallationInvitation> create(std::string subject = "web-01",
                                              std::string resume = "") {
    return createHostedInstallationFrom(base::Context::Background(), env_, token_, account_,
                                        subject, "linux-amd64", resume, base::AsBytes(kBundle));
  }

  std::unique_ptr<OpsService> ops_;
  opsaccount::HTTPOptions http_;
  std::string token_;
  opsaccount::OpsAccountSettings account_;
  std::string package_;
  std::shared_ptr<testing::OpsInstallations> inst_;
  opsbootstrap::ReleaseSets sets_;
  fs::path dir_;
  hostedCreationEnv env_;
};

TEST_F(HostedCreationTest, CreatesTheInvitationFolder) {
  auto inv = create();
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inst_->Requests(), 1);
  EXPECT_EQ(inv->Subject, "web-01");
  EXPECT_EQ(inv->Platform, "linux");
  EXPECT_EQ(inv->Architecture, "amd64");
  EXPECT_EQ(inv->RelayURL, kRelay);
  EXPECT_TRUE(inv->Command.starts_with("sh -c '#!/bin/sh")) << inv->Command.substr(0, 40);
  // The command names the package by its digest, in single quotes.
  EXPECT_NE(inv->Command.find("'" + sha(package_) + "'"), std::string::npos);

  const fs::path folder = dir_ / "invitations" / inv->ID;
  // The exact bytes are compared, so the order of the members counts; the platform "linux-amd64"
  // appears split in two.
  EXPECT_EQ(slurp(folder / "local.json"),
            "{\"expires_at\":4000000000,\"goarch\":\"amd64\",\"platform\":\"linux\","
            "\"relay_url\":\"" + kRelay + "\",\"subject\":\"web-01\"}");
  EXPECT_EQ(slurp(folder / "install-command.txt"), inv->Command);
  EXPECT_EQ(slurp(folder / "hosted.json"),
            "{\"endpoint\":" + testing::OpsQuote(ops_->Endpoint()) + ",\"user_id\":\"" +
                account_.UserID + "\",\"route\":\"" + kRoute + "\",\"token_file\":" +
                testing::OpsQuote((dir_ / "credentials" / inv->ID / "relay-admin.token").string()) +
                ",\"admin_sha256\":\"" + sha(kBundle) + "\"}");
  const fs::path cache = dir_ / "invitations" / "_verified-packages" / (sha(package_) + ".tar.gz");
  // Compared inside EXPECT_TRUE so that a failure does not print the whole archive.
  EXPECT_TRUE(slurp(cache) == package_);
  EXPECT_FALSE(fs::exists(cache.string() + ".unverified"));
  // The checkpoint is gone once the invitation has been read back.
  EXPECT_TRUE(fs::is_empty(dir_ / "onboarding-preparations"));

  // A second device of the same release takes the cached package.
  const int packages = inst_->Packages();
  auto second = create("web-02");
  ASSERT_TRUE(second) << second.error().Message();
  // The package count stands still while the requests go from 1 to 2: a new device name needs its
  // own request but not its own download.
  EXPECT_EQ(inst_->Packages(), packages);
  EXPECT_EQ(inst_->Requests(), 2);
}

TEST_F(HostedCreationTest, AKitThatFailsIsFetchedAgainForTheSameRequest) {
  // The first kit fetch is answered with 500, after the installation request itself was accepted.
  inst_->SetKnobs({.kit_failures = {500}});
  auto first = create();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with("安装申请已保存；再次准备将继续下载：account-http-500"))
      << first.error().Message();
  EXPECT_EQ(inst_->Requests(), 1);
  auto again = create();
  ASSERT_TRUE(again) << again.error().Message();
  // Still 1: the second call took the installation from the checkpoint instead of asking for
  // another.
  EXPECT_EQ(inst_->Requests(), 1);
}

TEST_F(HostedCreationTest, AChangedCacheIsFetchedAgain) {
  ASSERT_TRUE(create());
  const fs::path cache = dir_ / "invitations" / "_verified-packages" / (sha(package_) + ".tar.gz");
  // The file keeps the name of the right digest but holds other bytes, which only hashing the
  // content can reveal.
  ASSERT_TRUE(opsaccount::SecretWrite(cache.string(), base::AsBytes("not the package")));
  const int packages = inst_->Packages();
  auto second = create("web-02");
  ASSERT_TRUE(second) << second.error().Message();
  // The test needs only that the package was fetched again, not how many requests that took.
  EXPECT_GT(inst_->Packages(), packages);
  EXPECT_TRUE(slurp(cache) == package_);
}

// Each case makes one check fail and expects its exact message, no cached package and a checkpoint
// still on disk. The trust root reaches only the kit check and the sets only the package check, so
// the cases cover both stages.
TEST_F(HostedCreationTest, RefusalsKeepTheRequest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a script of another release",
       [this] {
         inst_->SetKnobs({.tamper_kit = [](auto& files) { files["linux.py"] += "# more\n"; }});
       },
       "installation script differs from the trusted controller release"},
      {"another trust root", [this] { env_.releaseRootSHA256 = std::string(64, 'f'); },
       "hosted installer attempted to replace the release trust root"},
      {"a package of no known release",
       [this] { sets_[0]["linux-amd64"]["package/quarrix-agent"] = std::string(64, '0'); },
       "endpoint package differs from the independently trusted release file set; update the "
       "controller before using another release"},
      {"no set for the platform", [this] { sets_[0].clear(); },
       "platform package is not pinned by this controller release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two cases edit sets_, so a copy is put back after each pass; otherwise the next
    // case would fail for the wrong reason.
    const auto savedSets = sets_;
    c.arrange();
    // Each case needs a device name of its own, made from the length of its title: "another trust
    // root" has 18 characters and gives "web-118", the next two give "web-129" and "web-123". A
    // new case whose title has one of these lengths would share a request.
    auto got = create(c.name == "a script of another release" ? "web-10" : "web-1" + std::to_string(c.name.size()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // The package is cached only after its check, so even the cases that get as far as downloading
    // it leave no file here.
    EXPECT_FALSE(fs::exists(dir_ / "invitations" / "_verified-packages" /
                            (sha(package_) + ".tar.gz")));
    // The refused request stays saved and can be taken up later.
    EXPECT_FALSE(fs::is_empty(dir_ / "onboarding-preparations"));
    inst_->SetKnobs({});
    env_.releaseRootSHA256 = kRoot;
    sets_ = savedSets;
  }
}

}  // namespace
}  // namespace quarrix::desktop
