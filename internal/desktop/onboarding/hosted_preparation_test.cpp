/*
 * Runs prepareHostedInstallationBound against a local ops service and checks three things: the
 * installation requests sent, the files left on disk and the error text. The suite starts one
 * service and logs in once, while each test gets its own folder, clock and canned answer. A test
 * sets answer_ or now_, calls prepare(), then compares requests() with the count it expects. That
 * count is the main evidence that a saved checkpoint was reused or that a failure did not ask the
 * service again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/desktop/onboarding/credential.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/opsservice/installations.h"
#include "testing/opsservice/opsservice.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OpsAnswer;
using testing::OpsRequest;
using testing::OpsService;

// Unix seconds. Expiry times are built from this fixed clock, so results do not depend on the day
// the tests run.
constexpr int64_t kNow = 1900000000;
// The last two bytes are not printable, so the bundle stands for binary data and has to travel in
// base64.
const std::string kBundle = "identity bundle bytes\x01\x02";
const std::string kRelay = "wss://relay.example.test/ws";
// 22 bytes long; the tests cut it to 15 to get a route that is refused.
const std::string kRoute = "route-0123456789abcdef";

std::string sha256Hex(std::string_view s) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(s));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

// A file that cannot be opened gives an empty string and no failure, so callers have to check the
// content or size.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the stand-in answers an installation request with; each test
// changes the fields it needs.
struct Answer {
  std::string id;  // empty: a fresh one per request
  std::string subject;  // empty: the request's
  // Empty: the request's, as for the subject.
  std::string platform;
  std::string relay = kRelay;
  std::string route = kRoute;
  // One hour after the test clock, 1900003600, so the default answer is still valid when it
  // arrives.
  int64_t expires = kNow + 3600;
  std::string command = "curl https://ops.example.test | sh";
};

// The static members are shared by the whole suite and the others belong to one test. The answer
// handler reads answer_ when a request comes in, so a change made before prepare() shapes that
// request's answer.
class HostedPreparationTest : public ::testing::Test {
 protected:
  // The order matters: the user must exist before the login, and the login needs the trusted
  // roots. Its token and user ID are then reused by each test.
  static void SetUpTestSuite() {
    auto s = OpsService::Start({});
    ASSERT_TRUE(s) << s.error().Message();
    ops_ = s->release();
    ops_->AddUser({.username = "alice", .password = "pw-alice"});
    // The client has to trust the service's own certificate authority, or the TLS handshake of the
    // login would fail.
    auto roots = tls::tlsclient::RootPool::FromPEM(ops_->CAPEM());
    ASSERT_TRUE(roots);
    http_ = new opsaccount::HTTPOptions{.Roots = *roots};
    auto login = opsaccount::accountRequest(base::Context::Background(), *http_, ops_->Endpoint(),
                                            "", "POST", "/api/v1/login",
                                            R"({"password":"pw-alice","username":"alice"})");
    ASSERT_TRUE(login) << login.error().Message();
    auto answer = opsaccount::DecodeLoginAnswer(*login);
    ASSERT_TRUE(answer);
    token_ = new std::string(answer->Token);
    userID_ = new std::string(answer->UserRecord->ID);
    installations_ = new std::shared_ptr<testing::OpsInstallations>(
        testing::OpsInstallations::Attach(*ops_, {}));
  }
  // Set-up can stop at a failed ASSERT and leave later pointers null, which delete accepts.
  static void TearDownTestSuite() {
    delete ops_;
    delete http_;
    delete token_;
    delete userID_;
    delete installations_;
  }

  // The process ID and test name in the folder name keep test processes that run side by side
  // apart. Leftovers under the same name are removed first, because an old checkpoint would change
  // the request count.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hosted-prep-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    answer_ = Answer{};
    // The service counts requests over the whole suite; this baseline lets requests() start from
    // zero in each test.
    firstRequest_ = inst().Requests();
    // The handler captures this, so TearDown must clear it before the fixture is destroyed.
    inst().SetKnobs({.installation_answer = [this](const OpsRequest& r) {
      auto body = base::ParseJSON(r.body);
      std::lock_guard lk(mu_);
      const int n = requests();
      const Answer& a = answer_;
      // A hash of the request count, cut to 32 hex characters, gives a well-formed ID that changes
      // from one request to the next.
      const std::string id = a.id.empty() ? sha256Hex(std::to_string(n)).substr(0, 32) : a.id;
      const std::string subject = a.subject.empty() ? body->Find("subject")->Text() : a.subject;
      const std::string platform =
          a.platform.empty() ? body->Find("platform")->Text() : a.platform;
      // The extra field is one the client does not know; the successful tests show that it is
      // tolerated.
      return testing::OpsJSON(
          200, "{\"id\":" + testing::OpsQuote(id) + ",\"subject\":" + testing::OpsQuote(subject) +
                   ",\"platform\":" + testing::OpsQuote(platform) +
                   ",\"relay_url\":" + testing::OpsQuote(a.relay) +
                   ",\"route\":" + testing::OpsQuote(a.route) +
                   ",\"expires_at\":" + std::to_string(a.expires) +
                   ",\"command\":" + testing::OpsQuote(a.command) + ",\"extra\":1}");
    }});
  }
  void TearDown() override {
    inst().SetKnobs({});
    fs::remove_all(dir_);
  }

  opsaccount::OpsAccountSettings account(std::string channel = "ch-1") const {
    return {.Endpoint = ops_->Endpoint(), .Username = "alice", .UserID = *userID_,
            .ChannelID = channel};
  }

  // Each call builds a new environment, so what one call passes on to the next lies in dir_. An
  // empty resume asks for the saved or a new installation; otherwise it names the ID that must
  // already be saved.
  base::Result<hostedPrepared> prepare(std::string subject = "web-01",
                                       std::string platform = "linux-amd64",
                                       std::string resume = "", std::string channel = "ch-1",
                                       std::string bundle = kBundle) {
    // The clock is a callback that reads now_ when called, so a test can move time between two
    // calls.
    hostedPreparationEnv env{.configDir = dir_.string(), .http = *http_,
                             .now = [this] { return base::FromUnix(now_); }};
    return prepareHostedInstallationBound(base::Context::Background(), env, *token_, subject,
                                          platform, resume, account(channel),
                                          base::AsBytes(bundle));
  }

  static testing::OpsInstallations& inst() { return **installations_; }
  // This test's installation requests, and their bodies.
  int requests() { return inst().Requests() - firstRequest_; }
  // Slices off the bodies of earlier tests, which works because the service keeps one body per
  // counted request.
  std::vector<std::string> bodies() {
    const std::vector<std::string> all = inst().RequestBodies();
    return {all.begin() + firstRequest_, all.end()};
  }

  static OpsService* ops_;
  static opsaccount::HTTPOptions* http_;
  static std::string* token_;
  static std::string* userID_;
  static std::shared_ptr<testing::OpsInstallations>* installations_;
  fs::path dir_;
  int64_t now_ = kNow;
  std::mutex mu_;
  Answer answer_;
  int firstRequest_ = 0;
};
OpsService* HostedPreparationTest::ops_ = nullptr;
opsaccount::HTTPOptions* HostedPreparationTest::http_ = nullptr;
std::string* HostedPreparationTest::token_ = nullptr;
std::string* HostedPreparationTest::userID_ = nullptr;
std::shared_ptr<testing::OpsInstallations>* HostedPreparationTest::installations_ = nullptr;

// A combination is device name, platform, channel and identity bundle. Repeating one must be
// served from disk, and changing any one of the four must cost exactly one request.
TEST_F(HostedPreparationTest, OneRequestPerCombination) {
  auto first = prepare();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(requests(), 1);
  // The answer did carry a command, but the prepared result does not hand it on.
  EXPECT_TRUE(first->result.Command.empty());

  // The request: alphabetical keys, the bundle in base64 and only the
  // credential's hash.
  const std::string token = readFile(first->credentialPath);
  // 64 characters of token plus a newline. The hash in the request covers the 64 characters
  // without the newline.
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(bodies()[0], "{\"admin_bundle\":\"" + base::Base64Encode(base::AsBytes(kBundle)) +
                            "\",\"admin_hash\":\"" + sha256Hex(token.substr(0, 64)) +
                            "\",\"channel_id\":\"ch-1\",\"package_set\":\"ops-95\","
                            "\"platform\":\"linux-amd64\",\"subject\":\"web-01\"}");
  // The token itself must stay on this machine.
  EXPECT_EQ(bodies()[0].find(token.substr(0, 64)), std::string::npos);

  // Private files and folders; the checkpoint keeps no command.
  struct stat st;
  ASSERT_EQ(::stat(first->credentialPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(first->credentialPath).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(first->credentialPath,
            (dir_ / "credentials" / first->result.ID / "relay-admin.token").string());
  const std::string saved = readFile(first->checkpointPath);
  EXPECT_EQ(saved.find("command"), std::string::npos) << saved;
  EXPECT_TRUE(saved.starts_with("{\"version\":1,\"endpoint\":")) << saved;
  EXPECT_EQ(fs::path(first->checkpointPath).parent_path(), dir_ / "onboarding-preparations");

  // The same inputs again: the checkpoint answers and the count stays at 1.
  auto again = prepare();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(again->result, first->result);
  EXPECT_EQ(again->credentialPath, first->credentialPath);
  auto resumed = prepare("web-01", "linux-amd64", first->result.ID);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(requests(), 1);

  // Each other combination asks once more and leaves the first in place.
  struct Other {
    std::string name, subject, platform, channel, bundle;
  };
  // Each row differs from the first call in one input, so a shared checkpoint points to the input
  // left out of its key.
  const std::vector<Other> others = {{"device name", "web-02", "linux-amd64", "ch-1", kBundle},
                                     {"platform", "web-01", "darwin-arm64", "ch-1", kBundle},
                                     {"channel", "web-01", "linux-amd64", "ch-2", kBundle},
                                     {"identity", "web-01", "linux-amd64", "ch-1", "other"}};
  int want = 1;
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    auto got = prepare(o.subject, o.platform, "", o.channel, o.bundle);
    ASSERT_TRUE(got) << got.error().Message();
    // The expected count goes 2, 3, 4, 5 over the four rows.
    EXPECT_EQ(requests(), ++want);
    EXPECT_NE(got->checkpointPath, first->checkpointPath);
    EXPECT_TRUE(fs::exists(first->checkpointPath));
  }
}

// Asking to resume must never turn into a new request, whether the checkpoint is missing, belongs
// to another ID or has expired. Only a call without a resume ID may replace an expired one.
TEST_F(HostedPreparationTest, ResumeAndExpiry) {
  auto missing = prepare("web-01", "linux-amd64", std::string(32, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "matching installation checkpoint unavailable; no new request was created");
  EXPECT_EQ(requests(), 0);

  auto first = prepare();
  ASSERT_TRUE(first);
  // A checkpoint for this combination now exists but holds another ID, so the message differs from
  // the one for a missing checkpoint.
  auto other = prepare("web-01", "linux-amd64", std::string(32, 'b'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "已保存的安装申请无效，未创建新申请");

  now_ = first->result.ExpiresAt;  // expired at its own second
  auto expired = prepare("web-01", "linux-amd64", first->result.ID);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "installation invitation expired; no replacement was created");
  EXPECT_TRUE(fs::exists(first->checkpointPath));
  EXPECT_EQ(requests(), 1);

  // The clock now stands at 1900003600, so the default expiry would make the new answer expired on
  // arrival.
  answer_.expires = now_ + 3600;
  auto renewed = prepare();
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(requests(), 2);
  EXPECT_NE(renewed->result.ID, first->result.ID);
  // The path follows from the combination and not from the ID, so the renewed checkpoint takes the
  // old one's place.
  EXPECT_EQ(renewed->checkpointPath, first->checkpointPath);
}

// Each case damages one saved file after a good run. The next call must fail without asking the
// service and must leave the checkpoint where it is.
TEST_F(HostedPreparationTest, UnusableCheckpoints) {
  struct Case {
    std::string name;
    std::function<void(const hostedPrepared&)> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"credential deleted", [](const hostedPrepared& p) { fs::remove(p.credentialPath); },
       "已保存的安装凭据不可用，未创建新申请"},
      {"another token",
       [](const hostedPrepared& p) {
         // The replacement has the right length, newline and 0600 mode, so only its content gives
         // it away.
         fs::remove(p.credentialPath);
         std::ofstream(p.credentialPath) << std::string(64, 'f') << "\n";
         fs::permissions(p.credentialPath, fs::perms::owner_read | fs::perms::owner_write);
       },
       "已保存的安装凭据不可用，未创建新申请"},
      {"not JSON",
       [](const hostedPrepared& p) {
         std::ofstream(p.checkpointPath, std::ios::trunc) << "{";
       },
       "已保存的安装准备信息不匹配，未创建新申请"},
      {"version 2",
       [](const hostedPrepared& p) {
         std::string s = readFile(p.checkpointPath);
         // 11 is the length of the text "version":1 with its quotes.
         s.replace(s.find("\"version\":1"), 11, "\"version\":2");
         std::ofstream(p.checkpointPath, std::ios::trunc) << s;
       },
       "已保存的安装准备信息不匹配，未创建新申请"},
      {"a short route",
       [](const hostedPrepared& p) {
         std::string s = readFile(p.checkpointPath);
         // Shortens the route from 22 to 15 bytes while the file stays valid JSON, so the refusal
         // comes from the field's own rule.
         s.replace(s.find(kRoute), kRoute.size(), kRoute.substr(0, 15));
         std::ofstream(p.checkpointPath, std::ios::trunc) << s;
       },
       "已保存的安装申请无效，未创建新申请"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a checkpoint the next call asks afresh. The new ID also gives it a new credential
    // path, so credentials left by earlier cases do not collide.
    fs::remove_all(dir_ / "onboarding-preparations");
    auto first = prepare();
    ASSERT_TRUE(first) << first.error().Message();
    const int before = requests();
    c.damage(*first);
    auto got = prepare();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(requests(), before);
    EXPECT_TRUE(fs::exists(first->checkpointPath));
  }
}

// An answer has to pass its checks before anything is written, so a refused one leaves neither
// folder behind.
TEST_F(HostedPreparationTest, InvalidAnswersLeaveNothing) {
  const std::string kInvalid = "invalid hosted installation result";
  struct Case {
    std::string name;
    std::function<void(Answer&)> change;
  };
  const std::vector<Case> cases = {
      {"id in capitals", [](Answer& a) { a.id = std::string(32, 'A'); }},
      {"id of 31", [](Answer& a) { a.id = std::string(31, 'a'); }},
      {"route of 15 bytes", [](Answer& a) { a.route = kRoute.substr(0, 15); }},
      {"https relay", [](Answer& a) { a.relay = "https://relay.example.test/ws"; }},
      {"relay with a query", [](Answer& a) { a.relay = kRelay + "?x=1"; }},
      {"expires now", [](Answer& a) { a.expires = kNow; }},
      {"another subject", [](Answer& a) { a.subject = "web-02"; }},
      {"another platform", [](Answer& a) { a.platform = "linux-arm64"; }},
      {"empty command", [](Answer& a) { a.command = ""; }},
      {"command over 64 KiB", [](Answer& a) { a.command = std::string(65537, 'c'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from a valid answer, so each case has a single fault.
    answer_ = Answer{};
    c.change(answer_);
    auto got = prepare();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), kInvalid);
    EXPECT_FALSE(fs::exists(dir_ / "credentials"));
    EXPECT_FALSE(fs::exists(dir_ / "onboarding-preparations"));
  }
  answer_ = Answer{};
  // 65536 bytes is exactly 64 KiB and still accepted; the case above with 65537 is one byte over.
  answer_.command = std::string(65536, 'c');
  EXPECT_TRUE(prepare());
}

// If the service hands out an ID whose credential is already on disk, the call fails. The old
// token stays as it was and no checkpoint is left pointing at it.
TEST_F(HostedPreparationTest, ReusedIDKeepsTheExistingCredential) {
  answer_.id = std::string(32, 'd');
  const fs::path existing = dir_ / "credentials" / answer_.id / "relay-admin.token";
  ASSERT_TRUE(writeNewHostedCredential(existing.string(), base::AsBytes("old\n")));
  auto got = prepare();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), kCredentialExists);
  EXPECT_EQ(readFile(existing), "old\n");
  EXPECT_FALSE(fs::exists(dir_ / "onboarding-preparations"));
}

// The service's HTTP error must reach the caller with its type and status intact, and no
// credential may be left for an installation that was refused.
TEST_F(HostedPreparationTest, ServiceRefusalsPassThrough) {
  inst().SetKnobs({.installation_answer = [](const OpsRequest&) {
    return testing::OpsError(403, "channel disabled");
  }});
  auto got = prepare();
  ASSERT_FALSE(got);
  auto detail = base::As<opsaccount::AccountHTTPError>(got.error());
  ASSERT_TRUE(detail) << got.error().Message();
  EXPECT_EQ(detail->Status, 403);
  EXPECT_FALSE(fs::exists(dir_ / "credentials"));
}

}  // namespace
}  // namespace quarrix::desktop
