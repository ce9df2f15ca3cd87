// Adding a device through the page's methods, end to end: the real
// orchestration script under the console's runner with the in-process core,
// the relay host as a loopback sshd with its enrollment folder and account,
// the mailbox stand-in over that folder, and a device whose half of the
// exchange drives the endpoint's command line before it serves on the test
// relay. Root only: the relay host's folder, account and the ssh client's
// home are private copies in a mount namespace of this process.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/admincore/client.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/onboarding/records.h"
#include "internal/desktop/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "testing/enrollmailbox/enrollmailbox.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ssh finds ~/.ssh through the account database: before any thread starts,
// this binary takes a mount namespace with a fresh folder over the home.
const std::string kPrivateHome = testing::EnterPrivateHome();

using testing::kEnrollmentRoot;
constexpr char kCLI[] = "/opt/quarrix/bin/quarrix";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const fs::path& p, std::string_view text, uint32_t mode = 0600) {
  ASSERT_TRUE(base::WriteFileAtomic(p.string(), base::AsBytes(text), {.mode = mode})) << p;
}

std::string Digest(std::string_view data) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(data));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class OnboardingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || kPrivateHome.empty()) {
      GTEST_SKIP() << "needs root and a mount namespace of its own";
    }
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    const char* src = std::getenv("QUARRIX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    source_ = src;
    char tmpl[] = "/tmp/quarrix-onboarding-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The script and the device trust the mailbox through the standard
    // variable; set before any thread starts.
    ::setenv("SSL_CERT_FILE", (dir_ / "mailbox-ca.pem").c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");

    auto sshd = testing::Sshd::Start();
    if (!sshd && base::Is(sshd.error(), testing::ErrNoSshd)) GTEST_SKIP() << "no OpenSSH server";
    ASSERT_TRUE(sshd) << sshd.error().Message();
    sshd_ = std::move(*sshd);
    // "relay" is the relay host's SSH name in the invitation.
    auto host = testing::EnterRelayHost(kPrivateHome, dir_.string(), *sshd_, "relay");
    ASSERT_TRUE(host) << host.error().Message();

    testing::RelayOptions relay_opts;
    relay_opts.routes_dir = std::string(kEnrollmentRoot) + "/_routes";
    auto relay = testing::Relay::Start(relay_opts);
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
    WriteText(dir_ / "relay-ca.pem", relay_->CAPEM(), 0644);
    auto roots = tls::tlsclient::RootPool::FromPEM(relay_->CAPEM());
    ASSERT_TRUE(roots);
    tls::tlsclient::SetSystemRootsForTesting(*roots);

    auto box = testing::EnrollMailbox::Start({.root = kEnrollmentRoot});
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    WriteText(dir_ / "mailbox-ca.pem", box_->CAPEM(), 0644);

    ASSERT_NO_FATAL_FAILURE(Tools());
    ASSERT_NO_FATAL_FAILURE(Console());
  }

  void TearDown() override {
    serve_cancel_();
    if (serve_) base::IgnoreError(serve_->Wait());
    device_cancel_();
    if (device_) base::IgnoreError(device_->Wait());
    access_.reset();
    app_.reset();
    tls::tlsclient::SetSystemRootsForTesting(nullptr);
    if (box_) box_->Stop();
    relay_.reset();
    sshd_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The script with its companions, an interpreter that keeps the script's
  // error output for the failure messages, and a package signed with a key
  // of this test.
  void Tools() {
    const fs::path tools = dir_ / "tools";
    fs::create_directories(tools);
    for (const char* name : {"linux.py", "prepare-linux.sh", "macos.py", "bootstrap-linux.sh"}) {
      fs::copy_file(source_ + "/internal/opsbootstrap/scripts/" + name, tools / name);
    }
    fs::copy_file(source_ + "/testing/relayhost/register-route.py", tools / "register-route.py");
    WriteText(tools / "python",
              "#!/bin/sh\nexec /usr/bin/python3 \"$@\" 2>>" + (dir_ / "script.err").string() + "\n",
              0700);

    const fs::path package = dir_ / "package";
    fs::create_directories(package);
    ASSERT_EQ(Release({"keygen", "--private", (dir_ / "release.key").string(), "--public",
                       (package / "release-public.pem").string()}),
              0);
    for (const char* name : {"quarrix-agent", "quarrix-sessiond", "quarrix-release",
                             "install-linux-foundation.sh", "quarrix-agent-portable.service",
                             "quarrix-sessiond.service", "quarrix-sessiond.socket",
                             "quarrix-ownerd.service", "quarrix-ownerd.socket"}) {
      WriteText(package / name, std::string("contents of ") + name);
    }
    for (const std::string name : {"quarrix-agent", "quarrix-sessiond"}) {
      ASSERT_EQ(Release({"sign", "--artifact", (package / name).string(), "--component", name,
                         "--version", "0.12.4", "--sequence", "70", "--goos", "linux",
                         "--goarch", "amd64", "--key", (dir_ / "release.key").string(),
                         "--manifest", (package / (name + ".manifest.json")).string(),
                         "--signature", (package / (name + ".manifest.sig")).string()}),
                0);
    }
  }

  int Release(const std::vector<std::string>& args) {
    auto proc = base::Process::Start(base::Context::Background(),
                                     {.Path = QUARRIX_RELEASE_TOOL, .Args = args});
    EXPECT_TRUE(proc);
    if (!proc) return -1;
    base::IgnoreError(proc->Wait());
    return proc->ExitCode();
  }

  // The console: its identity, configuration and onboarding.json, the
  // application and the page's access, unlocked.
  void Console() {
    const fs::path console = dir_ / "console";
    fs::create_directories(console);
    fs::permissions(console, fs::perms::owner_all);
    config_path_ = (console / "config.json").string();
    desktop::DesktopConfig cfg;
    cfg.Language = "system";
    cfg.StatePath = (console / "admin/state.json").string();
    cfg.KeyDir = (console / "admin/keys").string();
    cfg.KeyStore = "file";
    auto client = admincore::New(cfg.adminConfig());
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(client->InitIdentity("console", "fleet"));
    ASSERT_TRUE(desktop::writeConfig(config_path_, cfg));
    base::JsonValue tools = base::JsonValue::Object();
    auto set = [&](const char* key, const std::string& value) {
      tools.Members().push_back({key, base::JsonValue::String(value)});
    };
    set("python", (dir_ / "tools/python").string());
    set("script", (dir_ / "tools/linux.py").string());
    set("package", (dir_ / "package").string());
    set("verifier", QUARRIX_RELEASE_TOOL);
    set("cli", kCLI);
    set("relay_ssh", "relay");
    set("base_url", box_->URL() + "/");
    set("relay_url", relay_->URL());
    set("sequence", "61");
    WriteText(console / "onboarding.json", base::EncodeJSON(tools));

    // A step that goes wrong ends well within the test's own bound.
    auto app = desktop::App::NewAppWith({.configPath = config_path_,
                                         .onboardingStepTimeout = std::chrono::seconds(150)});
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    access_ = std::make_unique<desktop::Access>(app_.get(), [] { return base::Ok(); });
    ASSERT_TRUE(desktop::CallMethod(*access_, "Unlock", "[]"));
  }

  std::string ScriptErrors() const { return ReadText(dir_ / "script.err"); }
  // Read once the device's half has ended.
  std::string DeviceErrors() { return std::string(base::AsString(device_err_.Data())); }

  // The device's half of the exchange for the invitation the page shows,
  // until the console's approval arrives.
  void StartDevice(const fs::path& invitation) {
    auto invite = base::ParseJSON(ReadText(invitation / "stage/invite.json"));
    ASSERT_TRUE(invite);
    route_ = invite->Find("route")->Text();
    invite->Members().push_back({"namespace", base::JsonValue::String("fleet")});
    fs::create_directories(dir_ / "device");
    WriteText(dir_ / "device/invite.json", base::EncodeJSON(*invite));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    device_cancel_ = cancel;
    auto proc = base::Process::Start(
        ctx, {.Path = "/usr/bin/python3",
              .Args = {source_ + "/testing/enrollmailbox/device_exchange.py",
                       source_ + "/internal/opsbootstrap/scripts/linux.py", QUARRIX_ENDPOINTCLI,
                       (dir_ / "device/state").string(), (dir_ / "device/invite.json").string()},
              .Stdout = &device_out_,
              .Stderr = &device_err_});
    ASSERT_TRUE(proc) << proc.error().Message();
    device_ = std::make_unique<base::Process>(std::move(*proc));
  }

  // The installed device's agent on the relay route, owner commands run as
  // root.
  void ServeDevice() {
    const std::string state = (dir_ / "device/state").string();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    serve_cancel_ = cancel;
    auto proc = base::Process::Start(
        ctx, {.Path = QUARRIX_ENDPOINTCLI,
              .Args = {"serve", "--state", state + "/state.json", "--key-dir", state + "/keys",
                       "--key-store", "file", "--relay-ca", (dir_ / "relay-ca.pem").string(),
                       "--owner-account", "root"},
              .Stderr = &serve_err_,
              .ExtraEnv = {"QUARRIX_RELAY_URL=" + relay_->URL(), "QUARRIX_ROUTE_ID=" + route_}});
    ASSERT_TRUE(proc) << proc.error().Message();
    serve_ = std::make_unique<base::Process>(std::move(*proc));
  }

  std::string source_;
  fs::path dir_;
  std::string config_path_, route_;
  std::unique_ptr<testing::Sshd> sshd_;
  std::unique_ptr<testing::Relay> relay_;
  std::unique_ptr<testing::EnrollMailbox> box_;
  std::unique_ptr<desktop::App> app_;
  std::unique_ptr<desktop::Access> access_;
  std::unique_ptr<base::Process> device_, serve_;
  base::CancelFunc device_cancel_, serve_cancel_;
  base::BufferWriter device_out_, device_err_, serve_err_;
};

TEST_F(OnboardingE2ETest, CreateRunApproveAndReach) {
  // The invitation, as the page asks for it.
  auto made = desktop::CallMethod(*access_, "CreateInstallationInvitation", R"(["web-01"])");
  ASSERT_TRUE(made) << made.error().Message() << "\n" << ScriptErrors();
  desktop::InstallationInvitation inv;
  ASSERT_TRUE(base::FromJSON(*made, inv));
  const fs::path invitation = fs::path(config_path_).parent_path() / "invitations" / inv.ID;
  EXPECT_EQ(inv.Command, ReadText(invitation / "install-command.txt"));
  EXPECT_EQ(inv.Subject, "web-01");
  EXPECT_EQ(inv.Platform, "linux");
  EXPECT_EQ(inv.RelayURL, relay_->URL());
  // The relay host holds the kit, the package and the mailbox record, its
  // account's.
  const fs::path remote = fs::path(kEnrollmentRoot) / inv.ID;
  EXPECT_EQ(ReadText(remote / "kit.tar.gz"), ReadText(invitation / inv.ID / "kit.tar.gz"));
  EXPECT_TRUE(fs::exists(remote / "package.tar.gz"));
  struct stat st {};
  ASSERT_EQ(::stat((remote / "mailbox.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kEnrollmentUID);

  // The device pairs through the mailbox; the owner types its fingerprint
  // back in upper case.
  ASSERT_NO_FATAL_FAILURE(StartDevice(invitation));
  const fs::path bundle = remote / "agent-bundle.cbor";
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(bundle); }, 60s)) << DeviceErrors();
  const std::string fingerprint = Digest(ReadText(bundle));
  auto approve = std::async(std::launch::async, [&] {
    return desktop::CallMethod(*access_, "ApproveInstallation",
                               "[\"" + inv.ID + "\",\"" + Upper(fingerprint) + "\"]");
  });
  auto device_done = std::async(std::launch::async, [&] { return device_->Wait(); });
  // Whatever is asserted below, the device's half ends before the futures
  // wait for it.
  struct StopDevice {
    base::CancelFunc cancel;
    ~StopDevice() { cancel(); }
  } stop_device{device_cancel_};
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  // The device activates once the console saved its connection, then
  // serves on the relay.
  ASSERT_TRUE(testing::Eventually([&] { return ready(device_done) || ready(approve); }, 200s));
  if (!ready(device_done)) {
    auto failed = approve.get();
    FAIL() << (failed ? "approved before the device finished"
                      : failed.error().Message() + "\n" + ScriptErrors() + DeviceErrors());
  }
  ASSERT_TRUE(device_done.get()) << DeviceErrors();
  const std::string device_out(base::AsString(device_out_.Data()));
  EXPECT_NE(device_out.find("QUARRIX_PAIRING_FINGERPRINT=" + fingerprint + "\n"),
            std::string::npos)
      << device_out;
  EXPECT_TRUE(device_out.ends_with("activated\n")) << device_out;
  // The script saved the connection before it let the device activate and
  // waits for it to come online: a console write now, as a check result
  // makes one, keeps that connection in the file.
  ASSERT_TRUE(app_->core().updateConfig([](desktop::DesktopConfig& c) {
    c.Language = "en-US";
    return base::Ok();
  }));
  {
    auto meanwhile = desktop::readConfigFile(config_path_, desktop::DesktopConfig{});
    ASSERT_TRUE(meanwhile) << meanwhile.error().Message();
    EXPECT_EQ(meanwhile->Connections.size(), 1u);
    EXPECT_EQ(meanwhile->Language, "en-US");
  }
  ASSERT_NO_FATAL_FAILURE(ServeDevice());
  ASSERT_EQ(approve.wait_for(200s), std::future_status::ready);
  auto approved = approve.get();
  ASSERT_TRUE(approved) << approved.error().Message() << "\n"
                        << ScriptErrors() << base::AsString(serve_err_.Data());

  // The connection in the file and in memory, owner access on.
  auto file = desktop::readConfigFile(config_path_, desktop::DesktopConfig{});
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_EQ(file->Connections.size(), 1u);
  const std::string instance = file->Connections[0].Instance;
  EXPECT_EQ(file->Connections[0].Subject, "web-01");
  EXPECT_EQ(file->Connections[0].Route, route_);
  EXPECT_EQ(file->Connections[0].OwnerEnabled, std::optional<bool>(true));
  EXPECT_EQ(file->Language, "en-US");
  EXPECT_EQ(app_->core().GetConfig().Connections, file->Connections);
  EXPECT_TRUE(fs::exists(invitation / "completed.json"));
  EXPECT_TRUE(fs::exists(fs::path(kEnrollmentRoot) / "_routes" / (route_ + ".json")));

  // The device is reachable afterwards through the console's own client.
  auto client = app_->core().clientForDevice(instance);
  ASSERT_TRUE(client) << client.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  const admincore::Verification v = (*client)->Diagnose(ctx);
  cancel();
  EXPECT_TRUE(v.Verified);
  auto saved = desktop::CallMethod(*access_, "ListSavedInstallations", "[]");
  ASSERT_TRUE(saved) << saved.error().Message();
  std::vector<desktop::SavedInstallation> rows;
  ASSERT_TRUE(base::FromJSON(*saved, rows)) << *saved;
  ASSERT_EQ(rows.size(), 1u) << *saved;
  EXPECT_EQ(rows[0].ID, inv.ID);
  EXPECT_EQ(rows[0].Subject, "web-01");
  EXPECT_EQ(rows[0].State, "completed");
}

}  // namespace
}  // namespace quarrix
