// Hosted installations through the page's methods against the operations
// service's stand-in: the console asks for an installation, fetches its kit
// and package, a simulated device installs it and pairs through the
// service's mailbox, and after the approval the device answers over the
// loopback relay with the credential made for the installation.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktopupdate/feed.h"
#include "internal/opsbootstrap/scripts.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"
#include "testing/opsservice/hosted_device.h"
#include "testing/opsservice/installations.h"
#include "testing/opsservice/opsservice.h"
#include "tests/rig/console_app.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using testing::HostedDevice;
using testing::OpsInstallations;
using testing::OpsService;

// The tests compare these texts whole with the error the page gets back, so a changed word in the
// console fails them. ApprovalRefusals also picks its extra checks by comparing a case's wanted
// text with them.
constexpr char kOtherUser[] = "请登录创建本次安装的账户，不能改用其他用户继续";
constexpr char kIdentityChanged[] = "本机身份发生变化，拒绝继续原安装";
constexpr char kFingerprintDiffers[] = "设备指纹与安装终端不一致，拒绝配对";
constexpr char kOtherConnection[] = "设备已有其他连接，不能覆盖现有通道";
// Only the beginning of the message: the device's instance follows "instance=" and ends at the
// next ASCII semicolon, which is how ApprovalRefusals cuts it out.
constexpr char kNotVerified[] =
    "配对已完成，但设备尚未通过在线核验；请检查安装终端后继续，勿重新生成身份。instance=";

// The package's members and the release set's hashes are both built from this list, so a path
// added here enters both and they stay in step.
const std::vector<std::string> kLinuxPaths = {"package/quarrix-agent",
                                              "package/quarrix-agent-portable.service",
                                              "package/quarrix-agent.manifest.json",
                                              "package/quarrix-agent.manifest.sig",
                                              "package/quarrix-ownerd.service",
                                              "package/quarrix-ownerd.socket",
                                              "package/quarrix-release",
                                              "package/quarrix-sessiond",
                                              "package/quarrix-sessiond.manifest.json",
                                              "package/quarrix-sessiond.manifest.sig",
                                              "package/quarrix-sessiond.service",
                                              "package/quarrix-sessiond.socket",
                                              "package/install-linux-foundation.sh",
                                              "package/release-public.pem"};

// The release set the stand-in's package matches.
std::shared_ptr<const opsbootstrap::ReleaseSets> TestReleaseSets() {
  auto sets = std::make_shared<opsbootstrap::ReleaseSets>();
  // Hashes the same text SetUpTestSuite packs as the member's content: for
  // "package/release-public.pem" that is "package/release-public.pem release 70\n". Changing the
  // text in one place only makes the package differ from its release set.
  for (const std::string& p : kLinuxPaths)
    (*sets)[0]["linux-amd64"][p] = HexSha(p + " release 70\n");
  return sets;
}

// Reads bytes unchanged, as CBOR needs. A file that can't be opened gives an empty string rather
// than an error, so two missing files would compare equal.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The service, the relay and the installations are shared by the suite, while the console's
// directory, its clock and the devices are new for each test. Counters in the shared parts
// therefore carry over, and tests compare them with a value read beforehand.
class HostedE2ETest : public ::testing::Test {
 public:
  // The order matters: the installations attach to a running service and carry the relay's URL, so
  // both servers come up first.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/quarrix-hosted-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    suiteDir_ = new std::string(tmpl);
    fs::create_directories(*suiteDir_ + "/routes");

    auto ops = OpsService::Start({});
    ASSERT_TRUE(ops) << ops.error().Message();
    ops_ = ops->release();
    // Both accounts have the same password and channel, so a refusal after switching to bob can
    // only come from the change of user.
    ops_->AddUser({.username = "alice", .password = "pw", .default_channel_id = "ch-1"});
    ops_->AddUser({.username = "bob", .password = "pw", .default_channel_id = "ch-1"});

    // The relay and the simulated devices share this routes directory; Create hands the same path
    // to the device.
    auto relay = testing::Relay::Start({.routes_dir = *suiteDir_ + "/routes"});
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = relay->release();
    // The hosted connection names no certificate authority of its own: the
    // relay's stands in for the system's roots.
    auto relayRoots = tls::tlsclient::RootPool::FromPEM(relay_->CAPEM());
    ASSERT_TRUE(relayRoots);
    tls::tlsclient::SetSystemRootsForTesting(*relayRoots);

    // Member names and contents must match what TestReleaseSets hashes, down to the final newline.
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& p : kLinuxPaths) members.emplace_back(p, p + " release 70\n");
    sets_ = new std::shared_ptr<const opsbootstrap::ReleaseSets>(TestReleaseSets());
    testing::OpsInstallationsOptions o{.relay_url = relay_->URL(), .route = ""};
    // The kit is served from the scripts embedded in the program, so the test uses those and not
    // copies that could drift.
    for (const char* name : {"linux.py", "macos.py", "prepare-linux.sh"}) {
      o.kit_files[name] = *opsbootstrap::EmbeddedScript(name);
    }
    o.release_key_sha256 = desktopupdate::EndpointReleaseRootSHA256();
    o.package = testing::OpsTarGz(members, 0755);
    installations_ =
        new std::shared_ptr<OpsInstallations>(OpsInstallations::Attach(*ops_, std::move(o)));
    // The service's authority goes to each console through its account options, separately from
    // the relay's, which is installed as the system's roots.
    auto roots = tls::tlsclient::RootPool::FromPEM(ops_->CAPEM());
    ASSERT_TRUE(roots);
    opsRoots_ = new std::shared_ptr<const tls::tlsclient::RootPool>(*roots);
  }
  static void TearDownTestSuite() {
    // The replaced roots are process-wide, so they are taken back here before anything else in the
    // same binary can run with them.
    tls::tlsclient::SetSystemRootsForTesting(nullptr);
    delete ops_;
    delete relay_;
    delete installations_;
    delete sets_;
    delete opsRoots_;
    // A setup that stopped half way leaves null pointers. Deleting null does nothing, but this
    // line dereferences the pointer and so has to check it.
    if (suiteDir_ != nullptr) fs::remove_all(*suiteDir_);
    delete suiteDir_;
  }

  // Knobs live in the shared service and would leak from an earlier test, so they are cleared
  // here. The clock at 0 means real time.
  void SetUp() override {
    char tmpl[] = "/tmp/quarrix-hosted-console-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(WriteConsoleConfig(dir_.string()));
    inst().SetKnobs({});
    clock_ = 0;
  }
  // Devices go first, then the console, and the directory last, so that no console still has its
  // files in use when they are removed.
  void TearDown() override {
    devices_.clear();
    Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static OpsInstallations& inst() { return **installations_; }

  // Access was built on a plain pointer to the app, so it has to go before the app does.
  void Stop() {
    console_.access.reset();
    console_.app.reset();
  }
  // A console under dir_ signed in as alice with the hosted channel chosen;
  // a console started before is stopped and its files taken over.
  void Start(base::Duration timeout = std::chrono::seconds(60),
             base::Duration poll = std::chrono::milliseconds(100)) {
    // A console made before left its identity here: take it over.
    const bool again = fs::exists(dir_ / "admin/state.json");
    // The old console must be gone before a new one opens the same files. On a first start there
    // is nothing to reset.
    Stop();
    AppOptions opts;
    opts.account.roots = *opsRoots_;
    // The timeout bounds how long an approval waits for the device's messages and the poll spaces
    // the questions; the release sets are the ones the test package matches.
    opts.hosted = {.approvalTimeout = timeout, .approvalPoll = poll, .releaseSets = *sets_};
    // Reads clock_ on every call, so a test can move the time of a running console. Any value but
    // 0 is taken as seconds since the Unix epoch.
    opts.now = [this] {
      const int64_t at = clock_.load();
      return at == 0 ? base::WallClock::now() : base::WallTime(std::chrono::seconds(at));
    };
    // A restart unlocks but does not sign in again, so whatever a test does next has to work from
    // what the earlier console saved under dir_.
    if (again) {
      opts.configPath = (dir_ / "desktop/config.json").string();
      opts.home = (dir_ / "home").string();
      auto app = App::NewAppWith(std::move(opts));
      ASSERT_TRUE(app) << app.error().Message();
      console_.app = std::move(*app);
      console_.access = std::make_unique<Access>(console_.app.get(), [] { return base::Ok(); });
      ASSERT_TRUE(Call("Unlock"));
      return;
    }
    auto c = StartConsoleApp(dir_.string(), std::move(opts));
    ASSERT_TRUE(c) << c.error().Message();
    console_ = std::move(*c);
    // A failed ASSERT in a helper returns only from that helper; the wrapper makes Start stop as
    // well instead of going on signed out.
    ASSERT_NO_FATAL_FAILURE(Login("alice"));
  }
  // Replaces the signed-in user of the running console, which lets a test switch from alice to bob
  // and back. Every user here has the password "pw".
  void Login(const std::string& user) {
    auto in =
        Call("LoginOpsAccount", "[" + Quote(ops_->Endpoint()) + "," + Quote(user) + ",\"pw\"]");
    ASSERT_TRUE(in) << in.error().Message();
    auto view = Call("GetOpsAccount");
    ASSERT_TRUE(view) << view.error().Message();
  }

  // The arguments are the text of a JSON array, in the method's order; a method without arguments
  // gets the empty array.
  base::Result<std::string> Call(std::string_view method, const std::string& args = "[]") {
    return CallMethod(*console_.access, method, args);
  }

  // A new hosted invitation for subject and the device that installed it.
  struct Installed {
    InstallationInvitation inv;
    // Borrowed from devices_, which keeps the device until TearDown. It stays null when the
    // creation or the install failed, so tests check it before use.
    HostedDevice* device = nullptr;
  };
  // Uses EXPECT with early returns because gtest's fatal assertions need a void function. The
  // failure is recorded here, and the caller's check for a null device ends the test.
  Installed Create(const std::string& subject, testing::HostedDeviceOptions dev = {}) {
    Installed out;
    auto answer =
        Call("CreateInstallationInvitationForPlatform", "[" + Quote(subject) + ",\"linux-amd64\"]");
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return out;
    EXPECT_TRUE(base::FromJSON(*answer, out.inv)) << *answer;
    // The relay settings are always overwritten; a caller's options only choose behaviour, such as
    // serve or put_bundle.
    dev.relay_url = relay_->URL();
    dev.relay_ca_pem = relay_->CAPEM();
    dev.routes_dir = *suiteDir_ + "/routes";
    auto device = HostedDevice::Install(*installations_, out.inv.ID, std::move(dev));
    EXPECT_TRUE(device) << device.error().Message();
    if (!device) return out;
    // The pointer is taken before the move. It stays valid when devices_ grows, since only the
    // unique_ptr moves and not the device.
    out.device = device->get();
    devices_.push_back(std::move(*device));
    return out;
  }
  base::Result<std::string> Approve(const std::string& id, const std::string& fingerprint) {
    return Call("ApproveInstallation", "[" + Quote(id) + "," + Quote(fingerprint) + "]");
  }
  // The saved installation of subject still being prepared, resumed; its id.
  std::string ResumePreparing(const std::string& subject) {
    auto saved = Call("ListSavedInstallations");
    EXPECT_TRUE(saved) << saved.error().Message();
    if (!saved) return "";
    std::vector<SavedInstallation> rows;
    EXPECT_TRUE(base::FromJSON(*saved, rows)) << *saved;
    std::string id;
    for (const SavedInstallation& row : rows) {
      // Both subject and state have to match, so a completed installation of the same name is
      // passed over. If several match, the last one listed wins.
      if (row.Subject == subject && row.State == "preparing") id = row.ID;
    }
    EXPECT_FALSE(id.empty()) << *saved;
    if (id.empty()) return "";
    auto resumed = Call("ResumeInstallation", "[" + Quote(id) + "]");
    EXPECT_TRUE(resumed) << resumed.error().Message();
    return resumed ? id : "";
  }
  fs::path Folder(const std::string& id) { return dir_ / "desktop/invitations" / id; }
  // Looks at the configuration in the console's memory; tests that care about what was saved read
  // config.json as well.
  std::vector<DeviceConnection> ConnectionsOf(const std::string& instance) {
    std::vector<DeviceConnection> out;
    for (const DeviceConnection& c : console_.app->core().GetConfig().Connections) {
      if (c.Instance == instance) out.push_back(c);
    }
    return out;
  }

  // Held through plain pointers so that their lifetime ends in TearDownTestSuite and not at some
  // point of the process's static destruction.
  static OpsService* ops_;
  static testing::Relay* relay_;
  static std::shared_ptr<OpsInstallations>* installations_;
  static std::shared_ptr<const opsbootstrap::ReleaseSets>* sets_;
  static std::shared_ptr<const tls::tlsclient::RootPool>* opsRoots_;
  static std::string* suiteDir_;
  fs::path dir_;
  std::atomic<int64_t> clock_{0};
  ConsoleApp console_;
  std::vector<std::unique_ptr<HostedDevice>> devices_;
};
OpsService* HostedE2ETest::ops_ = nullptr;
testing::Relay* HostedE2ETest::relay_ = nullptr;
std::shared_ptr<OpsInstallations>* HostedE2ETest::installations_ = nullptr;
std::shared_ptr<const opsbootstrap::ReleaseSets>* HostedE2ETest::sets_ = nullptr;
std::shared_ptr<const tls::tlsclient::RootPool>* HostedE2ETest::opsRoots_ = nullptr;
std::string* HostedE2ETest::suiteDir_ = nullptr;

TEST_F(HostedE2ETest, CreateInstallApproveAndReachOverTheRelay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The service counts requests for the whole suite, so only the difference from here says
  // anything about this test.
  const int before = inst().Requests();
  Installed one = Create("web-01");
  ASSERT_NE(one.device, nullptr);
  EXPECT_EQ(inst().Requests(), before + 1);

  // The typed fingerprint may come in upper case.
  std::string typed = one.device->Fingerprint();
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto approved = Approve(one.inv.ID, typed);
  ASSERT_TRUE(approved) << approved.error().Message() << " / " << one.device->Refusal();
  EXPECT_TRUE(one.device->Activated());
  EXPECT_EQ(one.device->Responses(), 1);
  EXPECT_EQ(one.device->Receipts(), 1);

  // The folder keeps every message of the exchange.
  for (const char* name : {"controller.cbor", "agent-bundle.cbor", "request.cbor", "response.cbor",
                           "confirmation.cbor", "receipt.cbor", "completed.json"}) {
    // lstat does not follow links, so a symbolic link in place of a message would be judged by its
    // own mode and fail. 0600 means that only the owner can read or write.
    struct stat st {};
    ASSERT_EQ(::lstat((Folder(one.inv.ID) / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(inst().ConsoleFile(one.inv.ID, "activate.json"), "{\"activate\":true}");
  // What the service received is byte for byte what the folder keeps.
  EXPECT_EQ(inst().ConsoleFile(one.inv.ID, "request.cbor"),
            slurp(Folder(one.inv.ID) / "request.cbor"));

  // The connection: relay only, the installation's route and credential.
  const testing::OpsInstallation record = *inst().Installation(one.inv.ID);
  const std::string hosted = slurp(Folder(one.inv.ID) / "hosted.json");
  auto marker = base::ParseJSON(hosted);
  ASSERT_TRUE(marker);
  const std::string tokenFile = marker->Find("token_file")->Text();
  std::string instance;
  // The route comes from the service's record and leads to the instance. Counting by instance
  // afterwards also catches a second connection under some other route.
  for (const DeviceConnection& c : console_.app->core().GetConfig().Connections) {
    if (c.Route == record.route) instance = c.Instance;
  }
  ASSERT_FALSE(instance.empty());
  auto conns = ConnectionsOf(instance);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].TransportMode, "relay-only");
  EXPECT_EQ(conns[0].Subject, "web-01");
  EXPECT_EQ(conns[0].RelayURL, relay_->URL());
  EXPECT_EQ(conns[0].TokenFile, tokenFile);
  // The field is optional: an unset value is not equal to false, so owner access has to be
  // switched off explicitly.
  EXPECT_EQ(conns[0].OwnerEnabled, std::optional<bool>(false));
  EXPECT_NE(slurp(dir_ / "desktop/config.json").find(record.route), std::string::npos);

  // The relay admitted the console with the credential whose hash the
  // service was given, and the device answers a verification through it.
  std::string token = slurp(tokenFile);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  // The hash covers the token alone, without the line end that the file may carry.
  EXPECT_EQ(HexSha(token), record.admin_hash);
  bool admitted = false;
  // The relay's list also holds upgrades from other tests of the suite, so the route, the role and
  // the exact bearer token all have to match.
  for (const testing::RelayUpgrade& u : relay_->Upgrades()) {
    admitted = admitted || (u.route == record.route && u.role == "admin" &&
                            u.authorization == "Bearer " + token);
  }
  EXPECT_TRUE(admitted);
  auto verified = Call("VerifyDevice", "[" + Quote(instance) + "]");
  ASSERT_TRUE(verified) << verified.error().Message();
  admincore::Verification v;
  ASSERT_TRUE(base::FromJSON(*verified, v)) << *verified;
  EXPECT_TRUE(v.Online && v.Verified) << *verified;

  auto saved = Call("ListSavedInstallations");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"id\":\"" + one.inv.ID + "\""), std::string::npos);
  EXPECT_NE(saved->find("\"completed\""), std::string::npos) << *saved;

  // Again: the same request and confirmation, no second connection.
  auto again = Approve(one.inv.ID, one.device->Fingerprint());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ConnectionsOf(instance).size(), 1u);
  // Still one response: the repeated approval did not make the device answer a new request, nor
  // the console ask for a new installation.
  EXPECT_EQ(one.device->Responses(), 1);
  EXPECT_EQ(inst().Requests(), before + 1);
}

// One console serves the whole table. A case makes its own installation, bends something, approves
// and checks the refusal, then the loop restores the clock, the knobs and the user. A failed
// ASSERT ends the loop, so later cases don't run after it.
TEST_F(HostedE2ETest, ApprovalRefusals) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    std::string name;
    // Bends the console or the service after the invitation was made.
    std::function<void(HostedE2ETest&, const Installed&)> bend;
    // The fingerprint typed; empty: the device's own.
    std::function<std::string(const std::string&)> typed;
    testing::HostedDeviceOptions device;
    std::string want;  // the message, or its beginning when prefix
    bool prefix = false;
    // Whether request.cbor reached the service. It is false for a refused put too, since the
    // service then stores nothing.
    bool requestSent = true;
  };
  // The mailbox cases follow the exchange: bundle, request, response, confirmation, receipt,
  // activation. From the response on, the request has been stored. The expiry case sets the clock
  // to ExpiresAt itself, so that very second already counts as expired.
  const std::vector<Case> cases = {
      {.name = "another user",
       .bend = [](HostedE2ETest& t, const Installed&) { t.Login("bob"); },
       .want = kOtherUser,
       .requestSent = false},
      {.name = "expires this second",
       .bend = [](HostedE2ETest& t, const Installed& i) { t.clock_ = i.inv.ExpiresAt; },
       .want = "installation invitation expired",
       .requestSent = false},
      {.name = "identity re-made",
       .bend =
           [](HostedE2ETest& t, const Installed& i) {
             // The bundle the invitation was made for is no longer this console's.
             const fs::path p = t.Folder(i.inv.ID) / "hosted.json";
             std::string text = slurp(p);
             // The searched text is 16 characters long, so the position lands on the first digit
             // of the hash. It relies on hosted.json having no space after the colon. The 64
             // digits are replaced by as many, which keeps the JSON well formed.
             const size_t at = text.find("\"admin_sha256\":\"") + 16;
             text.replace(at, 64, std::string(64, 'a'));
             // The temporary stream closes at the end of the statement, so the file is complete
             // before the approval reads it.
             std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
           },
       .want = kIdentityChanged,
       .requestSent = false},
      {.name = "one digit off",
       .typed =
           [](const std::string& fp) {
             std::string t = fp;
             // Always gives a different digit: '0' becomes '1' and anything else becomes '0'.
             // Length and form stay valid, so only the comparison with the device can refuse it.
             t[10] = t[10] == '0' ? '1' : '0';
             return t;
           },
       .want = kFingerprintDiffers,
       .requestSent = false},
      {.name = "bundle fetch 500",
       .bend =
           [](HostedE2ETest&, const Installed&) {
             // The knobs are set after Create, so the invitation is made normally and the failure
             // strikes only during the approval.
             inst().SetKnobs({.mailbox_status = {{"agent-bundle.cbor", 500}}});
           },
       .want = "account-http-500: mailbox unavailable",
       .requestSent = false},
      {.name = "request put 500",
       .bend =
           [](HostedE2ETest&, const Installed&) {
             inst().SetKnobs({.mailbox_status = {{"request.cbor", 500}}});
           },
       .want = "account-http-500: mailbox unavailable",
       .requestSent = false},
      {.name = "response fetch 500",
       .bend =
           [](HostedE2ETest&, const Installed&) {
             inst().SetKnobs({.mailbox_status = {{"response.cbor", 500}}});
           },
       .want = "account-http-500: mailbox unavailable"},
      {.name = "confirmation put 500",
       .bend =
           [](HostedE2ETest&, const Installed&) {
             inst().SetKnobs({.mailbox_status = {{"confirmation.cbor", 500}}});
           },
       .want = "account-http-500: mailbox unavailable"},
      {.name = "receipt fetch 500",
       .bend =
           [](HostedE2ETest&, const Installed&) {
             inst().SetKnobs({.mailbox_status = {{"receipt.cbor", 500}}});
           },
       .want = "account-http-500: mailbox unavailable"},
      {.name = "activation put 500",
       .bend =
           [](HostedE2ETest&, const Installed&) {
             inst().SetKnobs({.mailbox_status = {{"activate.json", 500}}});
           },
       .want = "account-http-500: mailbox unavailable"},
      {.name = "device stays offline",
       .device = {.serve = false},
       .want = kNotVerified,
       .prefix = true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed made = Create("dev-" + std::to_string(++n), c.device);
    ASSERT_NE(made.device, nullptr);
    // Taken after the creation, so that only changes made by the approval would show.
    const std::string configBefore = slurp(dir_ / "desktop/config.json");
    const int bundleGets = inst().MailboxAsked("GET", "agent-bundle.cbor");
    // An empty function tests false: such a case leaves the console and the service alone and
    // differs only in the typed fingerprint or the device.
    if (c.bend) c.bend(*this, made);
    const std::string fp =
        c.typed ? c.typed(made.device->Fingerprint()) : made.device->Fingerprint();
    auto r = Approve(made.inv.ID, fp);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(inst().ConsoleFile(made.inv.ID, "request.cbor").has_value(), c.requestSent);
    EXPECT_EQ(fs::exists(Folder(made.inv.ID) / "completed.json"), false);
    if (c.want == kOtherUser || c.want == kIdentityChanged ||
        c.want == "installation invitation expired") {
      // Refused before anything was fetched.
      EXPECT_EQ(inst().MailboxAsked("GET", "agent-bundle.cbor"), bundleGets);
      EXPECT_FALSE(fs::exists(Folder(made.inv.ID) / "agent-bundle.cbor"));
    }
    if (c.want == kFingerprintDiffers) {
      // Not even a local copy may exist: the mismatch is found before a request is written.
      EXPECT_FALSE(fs::exists(Folder(made.inv.ID) / "request.cbor"));
    }
    if (c.prefix) {
      // The pairing and the connection stay; the message names the device.
      ASSERT_TRUE(made.device->Activated());
      const std::string& m = r.error().Message();
      // Takes what lies between the known beginning and the next semicolon: from
      // "...instance=abc;rest" it takes "abc". Without a semicolon the length is still huge, and
      // substr stops at the end of the message.
      const std::string instance =
          m.substr(std::string(kNotVerified).size(), m.find(';', std::string(kNotVerified).size()) -
                                                         std::string(kNotVerified).size());
      EXPECT_EQ(ConnectionsOf(instance).size(), 1u) << m;
      EXPECT_NE(slurp(dir_ / "desktop/config.json").find(instance), std::string::npos);
    } else if (c.want != "account-http-500: mailbox unavailable" || !c.requestSent) {
      // A refusal before the request was sent must leave the saved configuration untouched. For a
      // 500 after that point nothing is claimed about the file.
      EXPECT_EQ(slurp(dir_ / "desktop/config.json"), configBefore);
    }
    // Put the console and the service back for the next case.
    clock_ = 0;
    // Left in place, these would make the next case fail for this case's reason.
    inst().SetKnobs({});
    if (c.want == kOtherUser) {
      ASSERT_NO_FATAL_FAILURE(Login("alice"));
    }
  }
}

TEST_F(HostedE2ETest, ADeviceConnectedThroughAnotherRouteKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Installed one = Create("web-02");
  ASSERT_NE(one.device, nullptr);
  auto approved = Approve(one.inv.ID, one.device->Fingerprint());
  ASSERT_TRUE(approved) << approved.error().Message();
  const std::string route = inst().Installation(one.inv.ID)->route;

  // The owner moved the device to another route meanwhile.
  DesktopConfig cfg = console_.app->core().GetConfig();
  // Finds the connection by the installation's route and changes a copy; nothing takes effect
  // until SaveConfig.
  std::string instance;
  for (DeviceConnection& c : cfg.Connections) {
    if (c.Route == route) {
      c.Route = "route-moved-by-the-owner";
      instance = c.Instance;
    }
  }
  ASSERT_FALSE(instance.empty());
  ASSERT_TRUE(Call("SaveConfig", "[" + base::ToJSON(cfg) + "]"));
  // Read after the move, so the comparison below shows that the refused approval wrote nothing
  // over the owner's choice.
  const std::string before = slurp(dir_ / "desktop/config.json");

  auto again = Approve(one.inv.ID, one.device->Fingerprint());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), kOtherConnection);
  EXPECT_EQ(slurp(dir_ / "desktop/config.json"), before);
  ASSERT_EQ(ConnectionsOf(instance).size(), 1u);
  EXPECT_EQ(ConnectionsOf(instance)[0].Route, "route-moved-by-the-owner");
  // The pairing is kept.
  auto devices = console_.app->core().devices();
  ASSERT_TRUE(devices);
  bool paired = false;
  // Refusing the connection must not drop the device from the console's list of paired devices.
  for (const admincore::DeviceView& d : *devices) paired = paired || d.Instance == instance;
  EXPECT_TRUE(paired);
}

TEST_F(HostedE2ETest, ABundleNeverPutIsAskedForUntilTheDeadline) {
  const auto poll = std::chrono::milliseconds(100);
  // A short deadline keeps the test quick: the bundle will not come, so the approval runs for the
  // full 3 seconds.
  ASSERT_NO_FATAL_FAILURE(Start(std::chrono::seconds(3), poll));
  Installed one = Create("web-03", {.put_bundle = false});
  ASSERT_NE(one.device, nullptr);
  const int before = inst().MailboxAsked("GET", "agent-bundle.cbor");
  auto r = Approve(one.inv.ID, one.device->Fingerprint());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrContextDeadline) ||
              r.error().Message().find("超时") != std::string::npos)
      << r.error().Message();
  // Asked again after each wait, never faster than the poll allows.
  const int asked = inst().MailboxAsked("GET", "agent-bundle.cbor") - before;
  EXPECT_GE(asked, 2);
  // With 3000 ms and a wait of 100 ms there are at most 30 waits, plus the first question: 31. A
  // slow machine asks less often, so the lower bound only proves that it asked again.
  EXPECT_LE(asked, 31);
  EXPECT_EQ(inst().ConsoleFile(one.inv.ID, "request.cbor"), std::nullopt);
}

TEST_F(HostedE2ETest, ACreationCutShortAfterTheRequestResumesWithoutAnother) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int before = inst().Requests();
  // The request itself succeeds and the kit fetch after it gets a 503. The knob isn't cleared
  // before the resume, so the first creation has to use up the one listed failure.
  inst().SetKnobs({.kit_failures = {503}});
  auto failed = Call("CreateInstallationInvitationForPlatform", R"(["web-04","linux-amd64"])");
  ASSERT_FALSE(failed);
  EXPECT_EQ(inst().Requests(), before + 1);

  // The console stops and starts again over the same files.
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string id = ResumePreparing("web-04");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(inst().Requests(), before + 1);

  // The resumed invitation installs and approves as any other.
  testing::HostedDeviceOptions dev{.relay_url = relay_->URL(),
                                   .relay_ca_pem = relay_->CAPEM(),
                                   .routes_dir = *suiteDir_ + "/routes"};
  // Installed directly because Create would ask the service for another invitation, which is just
  // what this test rules out.
  auto device = HostedDevice::Install(*installations_, id, std::move(dev));
  ASSERT_TRUE(device) << device.error().Message();
  auto approved = Approve(id, (*device)->Fingerprint());
  EXPECT_TRUE(approved) << approved.error().Message();
  devices_.push_back(std::move(*device));
  EXPECT_EQ(inst().Requests(), before + 1);
}

TEST_F(HostedE2ETest, AConsoleKilledBeforeTheKitResumesWithoutAnother) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first console has left a signed-in identity in dir_; it stops so that the child has the
  // files to itself.
  Stop();
  const int before = inst().Requests();
  const size_t held = ops_->Held();
  // The service holds back the kit, so the child waits at a known point: after its request was
  // counted and before it has the kit.
  inst().SetKnobs({.kit_stall = true});
  const std::string ca = (dir_ / "ops-ca.pem").string();
  // The child is another process and can't share the pool in memory, so the authority travels as a
  // file.
  std::ofstream(ca) << ops_->CAPEM();

  // Another console process on the same files asks for an installation and
  // is killed while its kit is on the way.
  const std::string childDir = "QUARRIX_HOSTED_CHILD_DIR=" + dir_.string();
  const std::string childCA = "QUARRIX_HOSTED_CHILD_CA=" + ca;
  std::vector<std::string> env = {childDir, childCA};
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  // These pointers lead into the strings of env, so env must not grow or change from here until
  // the spawn.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same test binary. The arguments are writable arrays because posix_spawn
  // takes pointers to non-const characters.
  char exe[] = "/proc/self/exe";
  // The child test is disabled so that a normal run skips it; this flag and the exact filter make
  // it run alone.
  char all[] = "--gtest_also_run_disabled_tests";
  char filter[] = "--gtest_filter=HostedE2EChild.DISABLED_CreateUntilKilled";
  char* argv[] = {exe, all, filter, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe, nullptr, nullptr, argv, envp.data()), 0);
  // The result is kept and asserted later: the child must be killed and reaped and the held reply
  // let go even when the wait failed.
  const bool asked =
      testing::Eventually([&] { return ops_->Held() > held; }, std::chrono::seconds(60));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The stall is lifted before the release, so a request that comes afterwards is not held again.
  inst().SetKnobs({});
  ops_->Release();
  ASSERT_TRUE(asked);
  // Shows that the child died by a signal; had its creation returned, it would have exited by
  // itself.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The service lives in this process, so the child's request is counted here.
  EXPECT_EQ(inst().Requests(), before + 1);

  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(ResumePreparing("web-05").empty());
  EXPECT_EQ(inst().Requests(), before + 1);
}

// The killed console of the test above: run only as its child.
TEST(HostedE2EChild, DISABLED_CreateUntilKilled) {
  const char* dir = std::getenv("QUARRIX_HOSTED_CHILD_DIR");
  const char* ca = std::getenv("QUARRIX_HOSTED_CHILD_CA");
  // Without the parent's two variables there is no console to work on, so a run by hand fails
  // here.
  ASSERT_TRUE(dir != nullptr && ca != nullptr);
  AppOptions opts;
  opts.configPath = std::string(dir) + "/desktop/config.json";
  opts.home = std::string(dir) + "/home";
  auto roots = tls::tlsclient::RootPool::FromPEM(slurp(ca));
  ASSERT_TRUE(roots);
  opts.account.roots = *roots;
  // The fixture's suite setup doesn't run under the child's filter, so the release sets are built
  // anew from the same list.
  opts.hosted.releaseSets = TestReleaseSets();
  auto app = App::NewAppWith(std::move(opts));
  ASSERT_TRUE(app) << app.error().Message();
  Access access(app->get(), [] { return base::Ok(); });
  ASSERT_TRUE(CallMethod(access, "Unlock", "[]"));
  auto made =
      CallMethod(access, "CreateInstallationInvitationForPlatform", R"(["web-05","linux-amd64"])");
  // Reached only if the creation returns, with success or error, before the kill; either way the
  // kit did not hold it as the parent needs.
  FAIL() << "the creation ended: " << (made ? *made : made.error().Message());
}

}  // namespace
}  // namespace quarrix::desktop
