#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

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
#include "testing/opsservice/opsservice.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OpsAnswer;
using testing::OpsRequest;
using testing::OpsService;

const std::string kBundle = "the console's identity bundle";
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

// A plain ustar archive of regular files, gzip-compressed.
std::string targz(const std::vector<std::pair<std::string, std::string>>& files,
                  unsigned mode = 0644) {
  std::string tar;
  for (const auto& [name, data] : files) {
    std::string h(512, '\0');
    auto put = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    auto octal = [](uint64_t v, int width) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", width - 1, static_cast<unsigned long long>(v));
      return std::string(buf);
    };
    put(0, name);
    put(100, octal(mode, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(data.size(), 12));
    put(136, octal(0, 12));
    put(148, "        ");
    h[156] = '0';
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 7) + std::string(1, '\0'));
    tar += h + data + std::string((512 - data.size() % 512) % 512, '\0');
  }
  tar += std::string(1024, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, tar.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string script(std::string_view name) { return *opsbootstrap::EmbeddedScript(name); }

const std::vector<std::string> kLinuxPaths = {
    "package/quarrix-agent", "package/quarrix-agent-portable.service",
    "package/quarrix-agent.manifest.json", "package/quarrix-agent.manifest.sig",
    "package/quarrix-ownerd.service", "package/quarrix-ownerd.socket", "package/quarrix-release",
    "package/quarrix-sessiond", "package/quarrix-sessiond.manifest.json",
    "package/quarrix-sessiond.manifest.sig", "package/quarrix-sessiond.service",
    "package/quarrix-sessiond.socket", "package/install-linux-foundation.sh",
    "package/release-public.pem"};

// The service's side: installations, kits and packages, as its API
// describes them. Each request is counted.
struct Stand {
  std::mutex mu;
  int installations = 0;
  int kits = 0;
  int packages = 0;
  std::string package;
  // Changes the kit's script files before the kit is packed.
  std::function<void(std::map<std::string, std::string>&)> tamperKit;
  // Answers the next kit requests with this status instead.
  std::vector<int> kitFailures;
  std::map<std::string, std::string> bundleOf;  // id -> admin bundle digest
  std::map<std::string, std::string> subjectOf;

  OpsAnswer handle(OpsService& ops, const OpsRequest& r) {
    if (!ops.SessionOf(r)) return testing::OpsError(401, "sign in required");
    std::lock_guard lk(mu);
    if (r.method == "POST") {
      auto body = base::ParseJSON(r.body);
      const std::string id = sha(std::to_string(++installations) + r.body).substr(0, 32);
      auto bundle = base::Base64Decode(body->Find("admin_bundle")->Text());
      bundleOf[id] = sha(base::AsString(*bundle));
      subjectOf[id] = body->Find("subject")->Text();
      return testing::OpsJSON(
          200, "{\"id\":\"" + id + "\",\"subject\":" + testing::OpsQuote(subjectOf[id]) +
                   ",\"platform\":\"linux-amd64\",\"relay_url\":\"" + kRelay + "\",\"route\":\"" +
                   kRoute + "\",\"expires_at\":4000000000,\"command\":\"x\"}");
    }
    const std::string prefix = "/api/v1/installations/";
    const std::string id = r.path.substr(prefix.size(), 32);
    if (r.path.ends_with("/kit.tar.gz")) {
      kits++;
      if (!kitFailures.empty()) {
        const int status = kitFailures.front();
        kitFailures.erase(kitFailures.begin());
        return testing::OpsError(status, "kit not ready");
      }
      std::map<std::string, std::string> files = {{"linux.py", script("linux.py")},
                                                  {"macos.py", script("macos.py")},
                                                  {"prepare-linux.sh", script("prepare-linux.sh")}};
      if (tamperKit) tamperKit(files);
      const std::string invite =
          "{\"schema\":\"quarrix.linux-invitation/v1\",\"ssh_public_key\":\"\",\"p2p_stun\":[],"
          "\"id\":\"" + id + "\",\"subject\":" + testing::OpsQuote(subjectOf[id]) +
          ",\"platform\":\"linux\",\"goarch\":\"amd64\",\"url\":" +
          testing::OpsQuote(endpoint + "/enroll/" + id) + ",\"relay_url\":\"" + kRelay +
          "\",\"route\":\"" + kRoute + "\",\"admin_sha256\":\"" + bundleOf[id] +
          "\",\"expires_at\":4000000000,\"token\":\"" + std::string(48, 't') +
          "\",\"release_key_sha256\":\"" + kRoot + "\",\"package_sha256\":\"" + sha(package) +
          "\",\"sequence\":70}";
      std::vector<std::pair<std::string, std::string>> members = {{"invite.json", invite}};
      for (auto& [name, text] : files) members.emplace_back(name, text);
      return OpsAnswer{.body = targz(members), .content_type = "application/gzip"};
    }
    packages++;
    int64_t first = 0, last = 0;
    std::sscanf(r.Header("Range").value_or("").c_str(), "bytes=%ld-%ld", &first, &last);
    last = std::min<int64_t>(last, package.size() - 1);
    OpsAnswer a{.status = 206, .body = package.substr(first, last - first + 1),
                .content_type = "application/gzip"};
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(package.size()));
    return a;
  }
  std::string endpoint;
};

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
    stand_.endpoint = ops_->Endpoint();
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& p : kLinuxPaths) {
      members.emplace_back(p, p + " release 70\n");
      sets_[0]["linux-amd64"][p] = sha(p + " release 70\n");
    }
    stand_.package = targz(members, 0755);
    ops_->Route("POST", "/api/v1/installations",
                [this](const OpsRequest& r) { return stand_.handle(*ops_, r); });
    ops_->Route("GET", "/api/v1/installations/",
                [this](const OpsRequest& r) { return stand_.handle(*ops_, r); });

    dir_ = fs::temp_directory_path() / ("hosted-create-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    env_.prep = {.configDir = dir_.string(), .http = http_};
    env_.onboardingRoot = (dir_ / "invitations").string();
    env_.releaseRootSHA256 = kRoot;
    env_.releaseSets = &sets_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Result<InstallationInvitation> create(std::string subject = "web-01",
                                              std::string resume = "") {
    return createHostedInstallationFrom(base::Context::Background(), env_, token_, account_,
                                        subject, "linux-amd64", resume, base::AsBytes(kBundle));
  }
  int count(int Stand::*field) {
    std::lock_guard lk(stand_.mu);
    return stand_.*field;
  }

  std::unique_ptr<OpsService> ops_;
  opsaccount::HTTPOptions http_;
  std::string token_;
  opsaccount::OpsAccountSettings account_;
  Stand stand_;
  opsbootstrap::ReleaseSets sets_;
  fs::path dir_;
  hostedCreationEnv env_;
};

TEST_F(HostedCreationTest, CreatesTheInvitationFolder) {
  auto inv = create();
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(count(&Stand::installations), 1);
  EXPECT_EQ(inv->Subject, "web-01");
  EXPECT_EQ(inv->Platform, "linux");
  EXPECT_EQ(inv->Architecture, "amd64");
  EXPECT_EQ(inv->RelayURL, kRelay);
  EXPECT_TRUE(inv->Command.starts_with("sh -c '#!/bin/sh")) << inv->Command.substr(0, 40);
  EXPECT_NE(inv->Command.find("'" + sha(stand_.package) + "'"), std::string::npos);

  const fs::path folder = dir_ / "invitations" / inv->ID;
  EXPECT_EQ(slurp(folder / "local.json"),
            "{\"expires_at\":4000000000,\"goarch\":\"amd64\",\"platform\":\"linux\","
            "\"relay_url\":\"" + kRelay + "\",\"subject\":\"web-01\"}");
  EXPECT_EQ(slurp(folder / "install-command.txt"), inv->Command);
  EXPECT_EQ(slurp(folder / "hosted.json"),
            "{\"endpoint\":" + testing::OpsQuote(ops_->Endpoint()) + ",\"user_id\":\"" +
                account_.UserID + "\",\"route\":\"" + kRoute + "\",\"token_file\":" +
                testing::OpsQuote((dir_ / "credentials" / inv->ID / "relay-admin.token").string()) +
                ",\"admin_sha256\":\"" + sha(kBundle) + "\"}");
  const fs::path cache = dir_ / "invitations" / "_verified-packages" / (sha(stand_.package) + ".tar.gz");
  EXPECT_TRUE(slurp(cache) == stand_.package);
  EXPECT_FALSE(fs::exists(cache.string() + ".unverified"));
  EXPECT_TRUE(fs::is_empty(dir_ / "onboarding-preparations"));

  // A second device of the same release takes the cached package.
  const int packages = count(&Stand::packages);
  auto second = create("web-02");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(count(&Stand::packages), packages);
  EXPECT_EQ(count(&Stand::installations), 2);
}

TEST_F(HostedCreationTest, AKitThatFailsIsFetchedAgainForTheSameRequest) {
  stand_.kitFailures = {500};
  auto first = create();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with("安装申请已保存；再次准备将继续下载：account-http-500"))
      << first.error().Message();
  EXPECT_EQ(count(&Stand::installations), 1);
  auto again = create();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(count(&Stand::installations), 1);
}

TEST_F(HostedCreationTest, AChangedCacheIsFetchedAgain) {
  ASSERT_TRUE(create());
  const fs::path cache = dir_ / "invitations" / "_verified-packages" / (sha(stand_.package) + ".tar.gz");
  ASSERT_TRUE(opsaccount::SecretWrite(cache.string(), base::AsBytes("not the package")));
  const int packages = count(&Stand::packages);
  auto second = create("web-02");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_GT(count(&Stand::packages), packages);
  EXPECT_TRUE(slurp(cache) == stand_.package);
}

TEST_F(HostedCreationTest, RefusalsKeepTheRequest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a script of another release",
       [this] { stand_.tamperKit = [](auto& files) { files["linux.py"] += "# more\n"; }; },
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
    const auto savedSets = sets_;
    c.arrange();
    auto got = create(c.name == "a script of another release" ? "web-10" : "web-1" + std::to_string(c.name.size()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_FALSE(fs::exists(dir_ / "invitations" / "_verified-packages" /
                            (sha(stand_.package) + ".tar.gz")));
    EXPECT_FALSE(fs::is_empty(dir_ / "onboarding-preparations"));
    stand_.tamperKit = nullptr;
    env_.releaseRootSHA256 = kRoot;
    sets_ = savedSets;
  }
}

}  // namespace
}  // namespace quarrix::desktop
