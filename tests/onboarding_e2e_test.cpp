// Adding a device through the page's methods, end to end: the real
// orchestration script under the console's runner with the in-process core,
// the relay host as a loopback sshd with its enrollment folder and account,
// the mailbox stand-in over that folder, and a device whose half of the
// exchange drives the endpoint's command line before it serves on the test
// relay. Root only: the relay host's folder, account and the ssh client's
// home are private copies in a mount namespace of this process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
    relay_host_ = static_cast<bool>(host);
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
    if (relay_host_) testing::LeaveRelayHost();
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
    if (device_package_) {
      // A package a device can run: the endpoint stand-in as the agent, the
      // release verifier, and a foundation that makes the agent's account,
      // state and unit.
      fs::copy_file(QUARRIX_ENDPOINTCLI, package / "quarrix-agent",
                    fs::copy_options::overwrite_existing);
      fs::copy_file(QUARRIX_RELEASE_TOOL, package / "quarrix-release",
                    fs::copy_options::overwrite_existing);
      for (const char* name : {"install-linux-foundation.sh", "quarrix-agent-portable.service"}) {
        fs::copy_file(source_ + "/tests/onboarding_device/" + name, package / name,
                      fs::copy_options::overwrite_existing);
      }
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
    // A device's root gets a key the owner names.
    if (device_package_) set("ssh_public_key", sshd_->ClientKeyPath() + ".pub");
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

  // Set by a derived fixture before SetUp.
  bool device_package_ = false;
  bool relay_host_ = false;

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

// The whole road on a device of the test's own: the install command the
// console wrote, pasted into a root shell of a mount namespace whose /etc,
// /usr/local, /var/lib, /run and /root are the test's folders, with the
// service manager, runuser, useradd and the package managers replaced by
// recording stand-ins on PATH. The whole test runs in a network namespace of
// its own, where a test sshd answers the preflight on 127.0.0.1:22.
class OnboardingDeviceTest : public OnboardingE2ETest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || kPrivateHome.empty()) {
      GTEST_SKIP() << "needs root and a mount namespace of its own";
    }
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/nsenter", X_OK) != 0 ||
        ::access("/usr/bin/curl", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs unshare, nsenter, setpriv and curl";
    }
    // Before any thread of this test starts: every service below listens in
    // this namespace only.
    ASSERT_TRUE(testing::EnterPrivateNetwork());
    device_package_ = true;
    OnboardingE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto loopback = testing::Sshd::Start("internal-sftp", 22);
    ASSERT_TRUE(loopback) << loopback.error().Message();
    loopback_ssh_ = std::move(*loopback);

    dev_ = dir_ / "device";
    fs::create_directories(dev_ / "bin");
    const std::string stand_ins = source_ + "/tests/onboarding_device/";
    for (const char* name : {"systemctl", "runuser", "useradd"}) {
      fs::copy_file(stand_ins + name, dev_ / "bin" / name);
    }
    for (const char* name : {"apt-get", "dnf", "yum"}) {
      fs::copy_file(stand_ins + "refuse", dev_ / "bin" / name);
    }
    WriteText(dev_ / "trust.pem", box_->CAPEM() + relay_->CAPEM(), 0644);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    holder_cancel_ = cancel;
    auto holder = base::Process::Start(
        ctx, {.Path = "/usr/bin/unshare",
              .Args = {"--mount", "--propagation", "private", "/bin/sh",
                       stand_ins + "enter-device.sh", dev_.string()},
              .Stderr = &holder_err_});
    ASSERT_TRUE(holder) << holder.error().Message();
    holder_ = std::make_unique<base::Process>(std::move(*holder));
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(dev_ / "ready"); }, 30s));
  }

  void TearDown() override {
    // The agent left running by the service manager stand-in, then the
    // device's namespace.
    if (auto pid = AgentPid(); pid > 0) ::kill(pid, SIGKILL);
    holder_cancel_();
    if (holder_) base::IgnoreError(holder_->Wait());
    loopback_ssh_.reset();
    OnboardingE2ETest::TearDown();
  }

  // The agent's process as the stand-in recorded it, while it still runs
  // that program.
  pid_t AgentPid() const {
    if (dev_.empty()) return 0;
    const std::string text = ReadText(dev_ / "agent.pid");
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    if (pid <= 0) return 0;
    const std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.starts_with("/usr/local/bin/quarrix-agent") ? pid : 0;
  }

  struct Run {
    std::unique_ptr<base::Process> proc;
    base::BufferWriter out, err;
    base::CancelFunc cancel;
    ~Run() { cancel(); }
    std::string Out() const { return std::string(base::AsString(out.Data())); }
    std::string Err() const { return std::string(base::AsString(err.Data())); }
  };

  // A root shell on the device runs command, with a clean environment.
  void Start(Run& run, const std::string& command) {
    std::vector<std::string> args = {
        "-i", "PATH=" + (dev_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
        "LANG=C.UTF-8", "QUARRIX_TEST_DEVICE_DIR=" + dev_.string()};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      args.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    for (const std::string word : {"/usr/bin/nsenter", "--target"}) args.push_back(word);
    args.push_back(std::to_string(holder_->Pid()));
    for (const std::string word : {"--mount", "--", "/bin/sh", "-c"}) args.push_back(word);
    args.push_back(command);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 250s);
    run.cancel = cancel;
    auto proc = base::Process::Start(
        ctx, {.Path = "/usr/bin/env", .Args = args, .Stdout = &run.out, .Stderr = &run.err});
    ASSERT_TRUE(proc) << proc.error().Message();
    run.proc = std::make_unique<base::Process>(std::move(*proc));
  }

  // What the stand-ins recorded since the last call, one call a line.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    std::istringstream in(ReadText(dev_ / "calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    fs::remove(dev_ / "calls");
    return calls;
  }

  fs::path dev_;
  std::unique_ptr<testing::Sshd> loopback_ssh_;
  std::unique_ptr<base::Process> holder_;
  base::CancelFunc holder_cancel_;
  base::BufferWriter holder_err_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(OnboardingDeviceTest, InstallCommandPairsActivatesAndRollsBack) {
  auto made = desktop::CallMethod(*access_, "CreateInstallationInvitation", R"(["web-01"])");
  ASSERT_TRUE(made) << made.error().Message() << "\n" << ScriptErrors();
  desktop::InstallationInvitation inv;
  ASSERT_TRUE(base::FromJSON(*made, inv));
  const fs::path invitation = fs::path(config_path_).parent_path() / "invitations" / inv.ID;
  auto invite = base::ParseJSON(ReadText(invitation / "stage/invite.json"));
  ASSERT_TRUE(invite);
  const std::string route = invite->Find("route")->Text();

  // The owner pastes the command; the device prints its fingerprint and
  // waits for the console.
  Run first;
  ASSERT_NO_FATAL_FAILURE(Start(first, inv.Command));
  const fs::path remote = fs::path(kEnrollmentRoot) / inv.ID;
  auto device_done = std::async(std::launch::async, [&] { return first.proc->Wait(); });
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(testing::Eventually(
      [&] { return fs::exists(remote / "agent-bundle.cbor") || ready(device_done); }, 120s));
  if (ready(device_done)) FAIL() << first.Out() << first.Err() << Joined(TakeCalls());
  const std::string fingerprint = Digest(ReadText(remote / "agent-bundle.cbor"));
  auto approve = std::async(std::launch::async, [&] {
    return desktop::CallMethod(*access_, "ApproveInstallation",
                               "[\"" + inv.ID + "\",\"" + fingerprint + "\"]");
  });
  ASSERT_EQ(device_done.wait_for(240s), std::future_status::ready);
  const base::Status installed = device_done.get();
  ASSERT_EQ(approve.wait_for(240s), std::future_status::ready);
  auto approved = approve.get();
  ASSERT_TRUE(installed) << first.Out() << first.Err() << Joined(TakeCalls());
  ASSERT_TRUE(approved) << approved.error().Message() << "\n" << ScriptErrors();

  const std::string out = first.Out();
  EXPECT_NE(out.find("\nQUARRIX_PAIRING_FINGERPRINT=" + fingerprint + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Quarrix preflight: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Quarrix endpoint web-01 is installed and paired.\n")) << out;

  // What the device asked of its tools: the account once, every agent call
  // as the agent account with its state, and one activation.
  const std::string candidate = "/usr/local/lib/quarrix-onboarding/" + inv.ID + "/quarrix-agent";
  const std::string state =
      " --state /var/lib/quarrix-agent/state.json --key-dir /var/lib/quarrix-agent/keys "
      "--key-store file";
  const std::vector<std::string> calls = TakeCalls();
  const std::vector<std::string> want = {
      "useradd --system --no-create-home --shell /usr/sbin/nologin quarrix-agent",
      "runuser -u quarrix-agent -- /usr/local/bin/quarrix-agent init --subject web-01 "
      "--namespace fleet --state /var/lib/quarrix-agent/state.json --key-dir "
      "/var/lib/quarrix-agent/keys --key-store file",
      "runuser -u quarrix-agent -- " + candidate + " identity show" + state,
      "runuser -u quarrix-agent -- " + candidate + " identity export --out "
      "/var/lib/quarrix-agent/enrollment/" + inv.ID + "/agent-bundle.cbor --quiet" + state,
      "runuser -u quarrix-agent -- " + candidate + " relay-credential ensure --ref "
      "relay-token-v1 --hash-out /var/lib/quarrix-agent/enrollment/" + inv.ID +
          "/agent-token.sha256 --quiet" + state,
  };
  ASSERT_GE(calls.size(), want.size()) << Joined(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + want.size()), want);
  const std::vector<std::string> activation = {
      "systemctl is-active --quiet quarrix-agent.service",
      "systemctl stop quarrix-agent.service quarrix-sessiond.service",
      "systemctl daemon-reload",
      "systemctl enable --now quarrix-ownerd.socket quarrix-sessiond.socket "
      "quarrix-agent.service",
      "systemctl is-active --quiet quarrix-agent.service",
  };
  std::vector<std::string> systemctl;
  for (const auto& c : calls) {
    if (c.starts_with("systemctl ")) systemctl.push_back(c);
    EXPECT_FALSE(c.starts_with("apt-get") || c.starts_with("dnf") || c.starts_with("yum")) << c;
  }
  EXPECT_EQ(systemctl, activation) << Joined(calls);
  const size_t accepts = std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.find(" pairing accept ") != std::string::npos;
  });
  EXPECT_EQ(accepts, 1u) << Joined(calls);

  // The device's files: the programs, environment, rewritten unit, owner
  // runner units and release minimum; the staging folder left empty.
  const std::string package = ReadText(dir_ / "package/quarrix-agent");
  EXPECT_EQ(ReadText(dev_ / "usr-local/bin/quarrix-agent"), package);
  EXPECT_EQ(ReadText(dev_ / "usr-local/libexec/quarrix-sessiond"),
            ReadText(dir_ / "package/quarrix-sessiond"));
  const std::string env =
      "QUARRIX_RELAY_URL=" + relay_->URL() + "\nQUARRIX_ROUTE_ID=" + route + "\n";
  EXPECT_EQ(ReadText(dev_ / "etc/quarrix-agent/agent.env"), env);
  const std::string unit = ReadText(dev_ / "etc/systemd/system/quarrix-agent.service");
  EXPECT_NE(unit.find("--key-store file --relay-ca /etc/ssl/certs/ca-certificates.crt "
                      "--owner-account root --owner-runner-socket /run/quarrix/owner.sock\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(ReadText(dev_ / "etc/systemd/system/quarrix-ownerd.socket"),
            "contents of quarrix-ownerd.socket");
  EXPECT_EQ(ReadText(dev_ / "etc/quarrix-release/linux-minimum-sequence"), "70\n");
  std::string key = ReadText(sshd_->ClientKeyPath() + ".pub");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  EXPECT_EQ(ReadText(dev_ / "root/.ssh/authorized_keys"), key + "\n");
  EXPECT_TRUE(fs::is_empty(dev_ / "var-lib/quarrix-install"));
  struct stat st {};
  ASSERT_EQ(::stat((dev_ / "var-lib/quarrix-install").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dev_ / "etc/quarrix-agent/agent.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing reached the machine's own folders.
  for (const char* p : {"/etc/quarrix-agent", "/etc/quarrix-release", "/var/lib/quarrix-install",
                        "/usr/local/lib/quarrix-onboarding", "/usr/local/libexec/quarrix-sessiond",
                        "/etc/systemd/system/quarrix-agent.service"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }

  // The console: one connection, owner access on, and the device answers.
  auto file = desktop::readConfigFile(config_path_, desktop::DesktopConfig{});
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_EQ(file->Connections.size(), 1u);
  EXPECT_EQ(file->Connections[0].Route, route);
  EXPECT_EQ(file->Connections[0].OwnerEnabled, std::optional<bool>(true));
  const std::string instance = file->Connections[0].Instance;
  auto reachable = [&] {
    auto client = app_->core().clientForDevice(instance);
    if (!client) return false;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    const bool ok = (*client)->Diagnose(ctx).Verified;
    cancel();
    return ok;
  };
  EXPECT_TRUE(reachable());

  // Approving the same installation again: the script reuses what it has;
  // the configuration and the pairing stay as they are.
  const std::string config_before = ReadText(config_path_);
  const std::string request_before = ReadText(invitation / "request.cbor");
  auto again = desktop::CallMethod(*access_, "ApproveInstallation",
                                   "[\"" + inv.ID + "\",\"" + fingerprint + "\"]");
  EXPECT_TRUE(again) << again.error().Message() << "\n" << ScriptErrors();
  EXPECT_EQ(ReadText(config_path_), config_before);
  EXPECT_EQ(ReadText(invitation / "request.cbor"), request_before);
  EXPECT_TRUE(fs::exists(invitation / "completed.json"));
  EXPECT_EQ(app_->core().GetConfig().Connections, file->Connections);

  // The same command again, after the approval, with an agent that never
  // becomes active: the saved artifacts are reused, and the activation puts
  // back the programs, unit and environment the device had, and starts its
  // agent again.
  {
    Run edit;
    ASSERT_NO_FATAL_FAILURE(Start(
        edit,
        "printf 'sessiond of the earlier release' >/usr/local/libexec/quarrix-sessiond && "
        "printf '# kept by the owner\\n' >>/etc/systemd/system/quarrix-agent.service"));
    ASSERT_TRUE(edit.proc->Wait()) << edit.Err();
  }
  const std::string unit_before = ReadText(dev_ / "etc/systemd/system/quarrix-agent.service");
  const std::string response_before = ReadText(
      dev_ / ("var-lib/quarrix-agent/enrollment/" + inv.ID + "/response.cbor"));
  WriteText(dev_ / "agent-fails-once", "");
  TakeCalls();
  Run rerun;
  ASSERT_NO_FATAL_FAILURE(Start(rerun, inv.Command));
  EXPECT_FALSE(rerun.proc->Wait());
  EXPECT_EQ(rerun.proc->ExitCode(), 1);
  EXPECT_EQ(rerun.Err(),
            "Quarrix onboarding failed: activation failed and was rolled back: the agent did not "
            "become active\n");
  const std::vector<std::string> again_calls = TakeCalls();
  for (const auto& c : again_calls) {
    EXPECT_EQ(c.find(" pairing "), std::string::npos) << c;
    EXPECT_FALSE(c.starts_with("useradd")) << c;
  }
  systemctl.clear();
  for (const auto& c : again_calls) {
    if (c.starts_with("systemctl ")) systemctl.push_back(c);
  }
  const std::vector<std::string> rolled_back = {
      "systemctl is-active --quiet quarrix-agent.service",
      "systemctl stop quarrix-agent.service quarrix-sessiond.service",
      "systemctl daemon-reload",
      "systemctl enable --now quarrix-ownerd.socket quarrix-sessiond.socket "
      "quarrix-agent.service",
      "systemctl is-active --quiet quarrix-agent.service",
      "systemctl stop quarrix-agent.service",
      "systemctl daemon-reload",
      "systemctl start quarrix-agent.service",
  };
  EXPECT_EQ(systemctl, rolled_back) << Joined(again_calls);
  EXPECT_EQ(ReadText(dev_ / "usr-local/libexec/quarrix-sessiond"),
            "sessiond of the earlier release");
  EXPECT_EQ(ReadText(dev_ / "usr-local/bin/quarrix-agent"), package);
  EXPECT_EQ(ReadText(dev_ / "etc/systemd/system/quarrix-agent.service"), unit_before);
  EXPECT_EQ(ReadText(dev_ / "etc/quarrix-agent/agent.env"), env);
  EXPECT_EQ(ReadText(dev_ / ("var-lib/quarrix-agent/enrollment/" + inv.ID + "/response.cbor")),
            response_before);
  EXPECT_TRUE(fs::is_empty(dev_ / "var-lib/quarrix-install"));
  // The agent that ran before runs again and answers on its route.
  EXPECT_TRUE(testing::Eventually(reachable, 60s));

  // A staging folder the bootstrap must not use stops it before it makes
  // its download folder.
  const fs::path staging = dev_ / "var-lib/quarrix-install";
  const fs::path moved = dev_ / "var-lib/quarrix-install.real";
  struct StagingCase {
    const char* name;
    std::function<void()> make;
    std::string error;
  } staging_cases[] = {
      {"a link",
       [&] {
         fs::rename(staging, moved);
         fs::create_directory_symlink("quarrix-install.real", staging);
       },
       "/var/lib/quarrix-install is a symbolic link"},
      {"another owner", [&] { ASSERT_EQ(::chown(staging.c_str(), 64770, 64770), 0); },
       "/var/lib/quarrix-install is not owned by root"},
      {"open to others", [&] { fs::permissions(staging, fs::perms(0755)); },
       "/var/lib/quarrix-install must have mode 0700"},
      {"a file",
       [&] {
         fs::remove(staging);
         WriteText(staging, "", 0700);
       },
       "/var/lib/quarrix-install is not a directory"},
  };
  for (const auto& c : staging_cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(moved);
    fs::remove_all(staging);
    fs::create_directory(staging);
    fs::permissions(staging, fs::perms(0700));
    ASSERT_NO_FATAL_FAILURE(c.make());
    Run refused;
    ASSERT_NO_FATAL_FAILURE(Start(refused, inv.Command));
    EXPECT_FALSE(refused.proc->Wait());
    EXPECT_EQ(refused.proc->ExitCode(), 1);
    EXPECT_EQ(refused.Err(), "Quarrix install failed: " + c.error + "\n");
    // No download folder was made behind it.
    const fs::path used = fs::is_directory(moved) ? moved : staging;
    if (fs::is_directory(used)) {
      EXPECT_TRUE(fs::is_empty(used));
    }
  }
  fs::remove_all(moved);
  fs::remove_all(staging);

  // An invitation for another name on this device stops at the identity
  // check: nothing installed changes and nothing reaches the mailbox.
  auto other = desktop::CallMethod(*access_, "CreateInstallationInvitation", R"(["db-02"])");
  ASSERT_TRUE(other) << other.error().Message() << "\n" << ScriptErrors();
  desktop::InstallationInvitation inv2;
  ASSERT_TRUE(base::FromJSON(*other, inv2));
  const fs::path agent_state = dev_ / "var-lib/quarrix-agent/state.json";
  const std::string state_before = ReadText(agent_state);
  const std::string unit_now = ReadText(dev_ / "etc/systemd/system/quarrix-agent.service");
  TakeCalls();
  Run foreign;
  ASSERT_NO_FATAL_FAILURE(Start(foreign, inv2.Command));
  EXPECT_FALSE(foreign.proc->Wait());
  EXPECT_EQ(foreign.Err(),
            "Quarrix onboarding failed: the device already has an identity for another name\n");
  const std::vector<std::string> foreign_calls = TakeCalls();
  ASSERT_FALSE(foreign_calls.empty());
  EXPECT_EQ(foreign_calls.back(), "runuser -u quarrix-agent -- /usr/local/lib/quarrix-onboarding/" +
                                      inv2.ID + "/quarrix-agent identity show" + state)
      << Joined(foreign_calls);
  EXPECT_EQ(ReadText(agent_state), state_before);
  EXPECT_EQ(ReadText(dev_ / "etc/systemd/system/quarrix-agent.service"), unit_now);
  EXPECT_EQ(ReadText(dev_ / "etc/quarrix-agent/agent.env"), env);
  EXPECT_EQ(ReadText(dev_ / "usr-local/bin/quarrix-agent"), package);
  EXPECT_FALSE(fs::exists(fs::path(kEnrollmentRoot) / inv2.ID / "agent-bundle.cbor"));
}

}  // namespace
}  // namespace quarrix
