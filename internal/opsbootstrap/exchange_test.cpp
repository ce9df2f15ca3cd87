// The orchestration script's two halves through the enrollment mailbox:
// "linux.py approve" as the console runs it (its command-line calls on
// descriptors 3 and 4, answered here with the console's own pairing code),
// and the device's half of "install" driving the endpoint's command line.
// ssh is a stand-in that runs the relay host's command here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/codec/codec.h"
#include "internal/identity/types.h"
#include "internal/pairing/files.h"
#include "internal/pairing/pairing.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/enrollmailbox/enrollmailbox.h"
#include "testing/eventually.h"

// POSIX leaves this declaration to the program. Env walks the array to copy the test's own
// environment.
extern char** environ;

namespace quarrix::opsbootstrap {
namespace {

namespace fs = std::filesystem;

// Names the mailbox folder and the invitation folder, and ends the mailbox URL, so the three must
// agree.
constexpr std::string_view kID = "00112233445566778899aabbccddeeff";
// The device gets this token in invite.json; mailbox.json holds only its digest.
constexpr std::string_view kAgentToken = "agent-mailbox-token-0123456789abcdefghijk";
// The console's counterpart, kept in local.json and likewise known to the mailbox by digest.
constexpr std::string_view kConsoleToken = "console-mailbox-token-0123456789abcdefghij";
// Ends up with a line end in admin-admission.token, but is hashed without it in the route record.
constexpr std::string_view kAdmission = "admission-token-0123456789abcdefghijklmnop";
constexpr std::string_view kRoute = "route-0123456789abcdefgh";
// Passed on as a plain value. The calls meant for it arrive at FakeCore over the descriptors.
constexpr std::string_view kCLI = "/opt/quarrix/bin/quarrix";

// Used both for the tokens the mailbox stores as digests and for the bundle fingerprints, so all
// of them have the same 64-digit form.
std::string Digest(base::ByteView b) {
  const auto d = tls::cryptoutil::Sha256(b);
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}
std::string Digest(std::string_view s) { return Digest(base::AsBytes(s)); }

// The bare name is the fallback and is looked up in PATH by execvpe or env.
std::string Python() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison or parse.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::owner_read |
                                                                        fs::perms::owner_write) {
  // The stream is a temporary that closes at the end of this statement, so the text is on file
  // before the mode changes.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The installer core's stand-in: the console's pairing code behind the
// script's calls, each call recorded as sent.
class FakeCore {
 public:
  FakeCore(identity::Bundle admin, identity::Secrets secrets, std::string state_path)
      : admin_(std::move(admin)), secrets_(std::move(secrets)), state_path_(std::move(state_path)) {}

  // Returns a copy under the lock, because Serve appends from its own thread while a script runs.
  std::vector<std::vector<std::string>> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  // Serves one run: reads requests from fd until it ends.
  void Serve(int requests, int answers) {
    std::string pending;
    char buf[4096];
    for (;;) {
      // One request is one line, but a read may end anywhere. After "[1]\n[2" the first line is
      // served and "[2" stays in pending until the rest arrives.
      const size_t nl = pending.find('\n');
      if (nl == std::string::npos) {
        const ssize_t n = ::read(requests, buf, sizeof buf);
        // Zero means every write end is closed, which is how a finished script ends the loop; a
        // read error ends it too.
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        continue;
      }
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::vector<std::string> words;
      auto doc = base::ParseJSON(line);
      // A line that is not JSON leaves words empty. It is still recorded, and Call then answers it
      // with an error.
      if (doc) {
        for (const auto& w : doc->Items()) words.push_back(w.Text());
      }
      {
        std::lock_guard lk(mu_);
        // Recorded before the call runs, so refused and failed calls count in the tests'
        // expectations as well.
        calls_.push_back(words);
      }
      std::string out, error;
      // A failed call does not end the loop: its message goes back to the script, which decides
      // what to do next.
      if (auto st = Call(words, out); !st) error = st.error().Message();
      std::string answer = "{\"stdout\":";
      base::AppendJSONString(answer, out);
      // The "error" member is there only on failure, while "stdout" is sent each time, empty if
      // the call printed nothing.
      if (!error.empty()) {
        answer += ",\"error\":";
        base::AppendJSONString(answer, error);
      }
      answer += "}\n";
      // A short write would leave the script with half a line, so serving stops there as it does
      // on an error.
      if (::write(answers, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
        return;
      }
    }
  }

 private:
  static std::string Flag(const std::vector<std::string>& w, std::string_view name) {
    // Stopping one short of the end guarantees a value after the name. A flag in last place
    // therefore yields the empty string, as a missing one does.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == name) return w[i + 1];
    }
    return "";
  }

  // Chooses the step by the first one or two words and works on the files that the flags name. TRY
  // hands a failure to Serve, which turns it into the answer's "error"; out is filled only by
  // steps that print something.
  base::Status Call(const std::vector<std::string>& w, std::string& out) {
    // Taken once, so that every check within one call uses the same time.
    const base::WallTime now = base::WallClock::now();
    if (w.size() >= 2 && w[0] == "identity" && w[1] == "export") {
      return base::WriteFileAtomic(Flag(w, "--out"), TRY(codec::Marshal(admin_)), {.mode = 0644});
    }
    if (w.size() >= 2 && w[0] == "pairing" && w[1] == "request") {
      const base::Bytes raw = TRY(base::ReadFileLimited(Flag(w, "--agent-bundle"),
                                                        {.limit = 1 << 20, .require_private = false}));
      const identity::Bundle agent = TRY(identity::DecodeBundle(raw, now));
      // The request needs the console's own bundle and secrets besides the device's bundle, which
      // the script has fetched into the named file.
      const pairing::Request req = TRY(pairing::NewRequest(now, admin_, secrets_, agent));
      return pairing::WriteMessageFile(Flag(w, "--out"), req);
    }
    if (w.size() >= 2 && w[0] == "pairing" && w[1] == "confirm") {
      const auto req = TRY(pairing::ReadMessageFile<pairing::Request>(Flag(w, "--request")));
      const auto resp = TRY(pairing::ReadMessageFile<pairing::Response>(Flag(w, "--response")));
      // Both earlier messages are read back from their files, so nothing about the pairing is kept
      // in memory between request and confirm. Only the confirmation part of the result is written
      // out.
      const pairing::Confirmed c = TRY(pairing::Confirm(now, req, resp, secrets_));
      return pairing::WriteMessageFile(Flag(w, "--out"), c.confirmation);
    }
    if (w.size() >= 2 && w[0] == "pairing" && w[1] == "complete") {
      const auto req = TRY(pairing::ReadMessageFile<pairing::Request>(Flag(w, "--request")));
      const auto resp = TRY(pairing::ReadMessageFile<pairing::Response>(Flag(w, "--response")));
      const auto conf =
          TRY(pairing::ReadMessageFile<pairing::Confirmation>(Flag(w, "--confirmation")));
      const auto rec = TRY(pairing::ReadMessageFile<pairing::Receipt>(Flag(w, "--receipt")));
      // Takes all four messages but no secrets. A missing file among them fails in its TRY above
      // and leaves instance_ unchanged.
      const state::PairingRecord record = TRY(pairing::Complete(now, req, resp, conf, rec));
      // Kept for the tests, which compare it with the inspect and exec calls and with the new
      // connection.
      instance_ = record.Peer.DeviceInstanceID;
      // The console's state, as the script reads the granted owner account.
      const std::string state = base::Sprintf(
          R"({"pairings": {"p": {"peer": {"device_instance_id": "%s"}, "status": "paired", )"
          R"("permissions": {"owner_account": "%s"}}}})",
          instance_, record.Permissions.OwnerAccount);
      TRY(base::WriteFileAtomic(state_path_, base::AsBytes(state)));
      out = base::Sprintf("paired admin instance=%s profile=%s\n", instance_,
                          record.MinimumProfile);
      return {};
    }
    if (!w.empty() && w[0] == "inspect") {
      // Counts down one failure per inspection: with 2, the third inspection succeeds.
      if (failing_inspections_ > 0) {
        failing_inspections_--;
        return base::Error("new device could not be authenticated");
      }
      out = R"({"ok":true,"result":{"verified":true},"schema":"quarrix.cli/v1"})" "\n";
      return {};
    }
    if (!w.empty() && w[0] == "exec") {
      // Inside the raw string \n stays two characters, which JSON reads as a line end within
      // "root\n". The separate literal after it adds the real line end of the output.
      out = R"({"ok":true,"result":{"exit_code":0,"stdout":"root\n"},"schema":"quarrix.cli/v1"})"
            "\n";
      return {};
    }
    // Reached by unknown commands and by an empty list of words, so an unexpected call fails
    // visibly in the script.
    return base::Error("unsupported installation operation");
  }

 public:
  // Set by a test before it runs the script. It has no lock, which works because the serving
  // thread exists only inside RunScript.
  int failing_inspections_ = 0;
  std::string instance_;

 private:
  identity::Bundle admin_;
  identity::Secrets secrets_;
  std::string state_path_;
  // Guards calls_ alone; the other members rely on RunScript joining the serving thread before it
  // returns.
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// Lays out a console, a mailbox server and a device in one temporary folder. A test calls
// StartDevice, then Fingerprint, which waits for the device's bundle, and then Approve, which runs
// the script against FakeCore. Outcomes are read from the files both sides leave and from the
// recorded calls.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("QUARRIX_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    source_ = src;
    // Process number and test name keep tests that run at the same time apart. The removal below
    // clears what an interrupted run with the same number may have left.
    dir_ = fs::temp_directory_path() /
           ("quarrix-exchange-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    for (const char* d : {"tools", "bin", "enroll", "device", "console/invitations"}) {
      fs::create_directories(dir_ / d);
    }
    fs::permissions(dir_ / "console/invitations", fs::perms::owner_all);
    // The script's folder: linux.py with the companion the console does not carry.
    fs::copy_file(source_ + "/internal/opsbootstrap/scripts/linux.py", dir_ / "tools/linux.py");
    fs::copy_file(source_ + "/testing/relayhost/register-route.py",
                  dir_ / "tools/register-route.py");
    // ssh to the relay host runs its command here; TOUCH_CONFIG makes the
    // console's configuration change meanwhile, as a console write would.
    WriteText(dir_ / "bin/ssh",
              "#!/bin/sh\n"
              "while [ \"$1\" != -- ]; do shift; done\n"
              "if [ -n \"$TOUCH_CONFIG\" ]; then printf ' ' >>\"$TOUCH_CONFIG\"; fi\n"
              "exec sh -c \"$3\"\n",
              fs::perms::owner_all);

    // Yields a pair of bundle and secrets. The bundle is copied and the secrets are moved, so
    // admin->second must not be used after FakeCore is made.
    auto admin = identity::Generate("console", identity::kRoleAdmin, "fleet",
                                    std::chrono::hours(24), identity::kZeroTime);
    ASSERT_TRUE(admin) << admin.error().Message();
    // Both invitations carry the digest of these bytes as admin_sha256, and FakeCore is given the
    // same bundle.
    const base::Bytes admin_bundle = *codec::Marshal(admin->first);
    core_ = std::make_unique<FakeCore>(admin->first, std::move(admin->second),
                                       (dir_ / "console/state.json").string());

    config_ = dir_ / "console/config.json";
    // One connection exists from the start, so the tests can tell whether a change to the file
    // keeps entries it does not own.
    WriteText(config_, base::Sprintf(R"({
  "state_path": "%s",
  "key_dir": "%s",
  "key_store": "file",
  "relay_url": "wss://relay.test/v1/connect",
  "connections": [{"instance": "ffffffffffffffffffffffffffffffff", "route": "kept"}]
})",
                                     (dir_ / "console/state.json").string(),
                                     (dir_ / "console/keys").string()));

    // Started before the invitations are written, because they need its URL and the script and
    // device need its certificate.
    auto box = testing::EnrollMailbox::Start({.root = (dir_ / "enroll").string()});
    ASSERT_TRUE(box) << box.error().Message();
    box_ = std::move(*box);
    WriteText(dir_ / "ca.pem", box_->CAPEM());
    // One hour ahead, in seconds. The mailbox record and both invitations share this one value.
    const int64_t expires = Now() + 3600;
    const std::string url = box_->URL() + "/" + std::string(kID);
    fs::create_directories(dir_ / "enroll" / std::string(kID));
    // The record holds digests, not tokens: one for the device's side and one for the console's.
    WriteText(dir_ / "enroll" / std::string(kID) / "mailbox.json",
              base::Sprintf(R"({"expires_at": %d, "agent_sha256": "%s", "admin_sha256": "%s"})",
                            expires, Digest(kAgentToken), Digest(kConsoleToken)));

    invitation_ = dir_ / "console/invitations" / std::string(kID);
    fs::create_directories(invitation_);
    fs::permissions(invitation_, fs::perms::owner_all);
    // The console's half of the invitation. It holds the console token and the admission token,
    // neither of which appears in the device's invite.json.
    WriteText(invitation_ / "local.json",
              base::Sprintf(R"({"schema": "quarrix.linux-invitation/v1", "platform": "linux",
  "goarch": "amd64", "id": "%s", "url": "%s", "expires_at": %d, "token": "%s",
  "subject": "web-01", "admin_sha256": "%s", "relay_url": "wss://relay.test/v1/connect",
  "route": "%s", "relay_ssh": "relay", "admission_token": "%s", "config": "%s", "cli": "%s"})",
                            kID, url, expires, kConsoleToken, Digest(admin_bundle), kRoute,
                            kAdmission, config_.string(), kCLI));
    // The device's half: the same id, URL, expiry and admin digest, but with the agent token.
    WriteText(dir_ / "invite.json",
              base::Sprintf(R"({"id": "%s", "url": "%s", "expires_at": %d, "token": "%s",
  "subject": "web-01", "admin_sha256": "%s", "namespace": "fleet"})",
                            kID, url, expires, kAgentToken, Digest(admin_bundle)));
  }

  void TearDown() override {
    // A test that refuses or fails may leave the device waiting for activate.json. Cancelling has
    // to come before Wait, or the wait could last as long as the device does.
    if (device_) {
      device_cancel_();
      base::IgnoreError(device_->Wait());
    }
    if (box_) box_->Stop();
    fs::remove_all(dir_);
  }

  // Builds the script's environment from the test's own, without the inherited proxy and
  // certificate settings that could lead it away from the local mailbox.
  std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      // The "=" is part of each prefix, so a variable such as PATH_INFO is kept while PATH itself
      // is replaced.
      const bool replaced = v.starts_with("PATH=") || v.starts_with("https_proxy=") ||
                            v.starts_with("HTTPS_PROXY=") || v.starts_with("SSL_CERT_FILE=") ||
                            v.starts_with("SSL_CERT_DIR=");
      if (!replaced) {
        env.emplace_back(v);
      }
    }
    // The test's bin folder comes first, so its ssh is found before the system's, while the rest
    // of PATH still serves other tools.
    env.push_back("PATH=" + (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    env.push_back("SSL_CERT_FILE=" + (dir_ / "ca.pem").string());
    env.push_back("QUARRIX_RELAY_ROUTES=" + (dir_ / "enroll/_routes").string());
    // Added at the very end, after the fixture's own settings.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The device's half, in the background until activate.json arrives.
  void StartDevice() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Kept so that TearDown can stop the process; the context itself is held in device_ctx_.
    device_cancel_ = cancel;
    // Running through env removes the proxy and certificate-folder settings and sets the test's
    // certificate file, which matches what Env does for the script.
    auto proc = base::Process::Start(
        ctx, {.Path = "env",
              .Args = {"-u", "https_proxy", "-u", "HTTPS_PROXY", "-u", "SSL_CERT_DIR",
                       "SSL_CERT_FILE=" + (dir_ / "ca.pem").string(), Python(),
                       source_ + "/testing/enrollmailbox/device_exchange.py",
                       source_ + "/internal/opsbootstrap/scripts/linux.py", QUARRIX_ENDPOINTCLI,
                       (dir_ / "device/state").string(), (dir_ / "invite.json").string()},
              .Stdout = &device_out_});
    ASSERT_TRUE(proc) << proc.error().Message();
    device_ = std::make_unique<base::Process>(std::move(*proc));
    device_ctx_ = ctx;
  }

  // Runs "linux.py approve" with the core on descriptors 3 and 4; returns
  // its exit status.
  int Approve(const std::string& fingerprint, const std::vector<std::string>& extra_env = {}) {
    return RunScript({"approve", "--invitation", invitation_.string(), "--fingerprint",
                      fingerprint},
                     extra_env);
  }

  int RunScript(const std::vector<std::string>& script_args,
                const std::vector<std::string>& extra_env = {}) {
    int req[2], ans[2];
    // With close-on-exec set, the original pipe ends vanish when the child runs Python, and a
    // process started meanwhile does not inherit them. The copies dup2 makes lack the flag and
    // stay open as 3 and 4.
    EXPECT_EQ(::pipe2(req, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(ans, O_CLOEXEC), 0);
    std::vector<std::string> env = Env(extra_env);
    // These numbers have to match the dup2 targets in the child: 3 carries requests out, 4 brings
    // answers in.
    env.push_back("SORVENET_INSTALL_CORE_WRITE_FD=3");
    env.push_back("SORVENET_INSTALL_CORE_READ_FD=4");
    env.push_back("SORVENET_INSTALL_CORE_CLI=" + std::string(kCLI));
    const std::string python = Python();
    const std::string script = (dir_ / "tools/linux.py").string();
    std::vector<std::string> args = {python, script};
    args.insert(args.end(), script_args.begin(), script_args.end());
    // The pointers lead into args and env, so neither vector may change from here on. Filling them
    // before fork also spares the child any allocation.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out_path = (dir_ / "script.out").string();
    const std::string err_path = (dir_ / "script.err").string();
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Both ends are first copied to 10 or above. If ans[0] happened to be 3, copying the request
      // end straight onto 3 would destroy it before it could be moved to 4.
      const int w = ::fcntl(req[1], F_DUPFD, 10), r = ::fcntl(ans[0], F_DUPFD, 10);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::dup2(w, 3);
      ::dup2(r, 4);
      ::execvpe(python.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    ::close(req[1]);
    ::close(ans[0]);
    // The parent has closed its copies of the child's ends by now. Without that, read would not
    // reach end of file when the script exits, and the join below would hang.
    std::thread serve([&] { core_->Serve(req[0], ans[1]); });
    int status = 0;
    // WNOHANG makes each try return at once, so a stuck script is noticed after 100 seconds,
    // killed and then reaped.
    const bool ended = testing::Eventually(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(100));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(ans[1]);
    // Serve reads from req[0] until it returns, so that descriptor is closed only after the join.
    serve.join();
    ::close(req[0]);
    approve_output_ = ReadText(err_path);
    script_stdout_ = ReadText(out_path);
    // Checked after the output is read, so a timeout is reported together with what the script had
    // printed.
    EXPECT_TRUE(ended) << approve_output_;
    // A script ended by a signal gives -1, which no exit status can equal; a failed exec gives
    // 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Needs StartDevice first. It waits up to 60 seconds for the device's bundle to reach the
  // mailbox folder and hashes the file's bytes, just as a person would compare the fingerprint the
  // device prints.
  std::string Fingerprint() {
    const fs::path bundle = dir_ / "enroll" / std::string(kID) / "agent-bundle.cbor";
    EXPECT_TRUE(testing::Eventually([&] { return fs::exists(bundle); }, std::chrono::seconds(60)))
        << std::string(base::AsString(device_out_.Data()));
    return Digest(ReadText(bundle));
  }

  std::string source_;
  fs::path dir_, config_, invitation_;
  std::unique_ptr<FakeCore> core_;
  std::unique_ptr<testing::EnrollMailbox> box_;
  // Null when no device runs: before StartDevice, and after a test has waited for it and reset it.
  // TearDown relies on that.
  std::unique_ptr<base::Process> device_;
  base::Context device_ctx_ = base::Context::Background();
  base::CancelFunc device_cancel_;
  // The process is given a pointer to this buffer, so TearDown waits for the process before the
  // fixture is destroyed.
  base::BufferWriter device_out_;
  std::string approve_output_;  // standard error
  std::string script_stdout_;
};

// Follows one pairing from the device's start to its activation, checking the calls, the
// configuration, the relay's route record and the mailbox, and then approves again to see what is
// reused.
TEST_F(ExchangeTest, ApprovePairsTheDeviceAndRerunReusesTheArtifacts) {
  StartDevice();
  const std::string fingerprint = Fingerprint();
  ASSERT_EQ(Approve(fingerprint), 0) << approve_output_;
  // The device ends once activate.json arrives, so this wait needs the approval above to have
  // succeeded.
  ASSERT_TRUE(device_->Wait()) << std::string(base::AsString(device_out_.Data()));
  const std::string device_out(base::AsString(device_out_.Data()));
  EXPECT_NE(device_out.find("\nQUARRIX_PAIRING_FINGERPRINT=" + fingerprint + "\n"),
            std::string::npos);
  EXPECT_TRUE(device_out.ends_with("activated\n"));
  // Tells TearDown that this process has already been waited for.
  device_.reset();

  // Identity flags only on the identity and pairing calls; the verification
  // calls carry the configuration file instead.
  const std::string state = (dir_ / "console/state.json").string();
  const std::string keys = (dir_ / "console/keys").string();
  const std::string f = invitation_.string() + "/";
  const std::vector<std::string> ident = {"--state", state, "--key-dir", keys, "--key-store",
                                          "file"};
  // Puts the identity flags between the command and its own flags, as in pairing request --state
  // ... --key-store file --agent-bundle ...
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ident.begin(), ident.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The whole sequence is compared, so a missing, extra or reordered call fails: three pairing
  // steps, then inspect and exec for the instance that complete reported.
  const std::vector<std::vector<std::string>> want = {
      with({"pairing", "request"},
           {"--agent-bundle", f + "agent-bundle.cbor", "--out", f + "request.cbor"}),
      with({"pairing", "confirm"}, {"--request", f + "request.cbor", "--response",
                                    f + "response.cbor", "--out", f + "confirmation.cbor"}),
      with({"pairing", "complete"},
           {"--request", f + "request.cbor", "--response", f + "response.cbor", "--confirmation",
            f + "confirmation.cbor", "--receipt", f + "receipt.cbor"}),
      {"inspect", core_->instance_, "--config", config_.string(), "--json", "--timeout", "10s"},
      {"exec", core_->instance_, "--owner", "--config", config_.string(), "--json", "--timeout",
       "30s", "--", "/usr/bin/id", "-un"},
  };
  EXPECT_EQ(core_->Calls(), want);

  // The connection in the file beside the one kept, owner access enabled.
  auto cfg = base::ParseJSON(ReadText(config_));
  ASSERT_TRUE(cfg);
  const auto& conns = cfg->Find("connections")->Items();
  // The old entry stays first and the new one follows it, which the indexes below depend on.
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].Find("route")->Text(), "kept");
  const base::JsonValue& c = conns[1];
  EXPECT_EQ(c.Find("instance")->Text(), core_->instance_);
  EXPECT_EQ(c.Find("subject")->Text(), "web-01");
  EXPECT_EQ(c.Find("route")->Text(), kRoute);
  EXPECT_EQ(c.Find("token_file")->Text(), f + "admin-admission.token");
  EXPECT_TRUE(c.Find("p2p_port_prediction")->AsBool());
  EXPECT_TRUE(c.Find("owner_enabled")->AsBool());
  EXPECT_EQ(fs::status(config_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file ends with a line end, while the route's digest below is taken over the token alone.
  EXPECT_EQ(ReadText(invitation_ / "admin-admission.token"), std::string(kAdmission) + "\n");

  // The relay host learnt the two digests only.
  auto route = base::ParseJSON(ReadText(dir_ / "enroll/_routes" / (std::string(kRoute) + ".json")));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Find("admin_token_sha256")->Text(), Digest(kAdmission));
  // The first 64 characters are the digest; anything after them in the file is left out of the
  // comparison.
  EXPECT_EQ(route->Find("agent_token_sha256")->Text(),
            ReadText(dir_ / "enroll" / std::string(kID) / "agent-token.sha256").substr(0, 64));
  EXPECT_EQ(ReadText(dir_ / "enroll" / std::string(kID) / "activate.json"), R"({"activate": true})");

  // A rerun reuses request and confirmation; the connection is replaced, not doubled.
  const auto request_before = ReadText(invitation_ / "request.cbor");
  // The device process has ended, so this run has to manage with the messages already stored.
  ASSERT_EQ(Approve(fingerprint), 0) << approve_output_;
  EXPECT_EQ(ReadText(invitation_ / "request.cbor"), request_before);
  const auto calls = core_->Calls();
  // Five calls from the first run and three more make eight: complete, inspect and exec, without
  // request and confirm. Index 5 is thus the second complete.
  ASSERT_EQ(calls.size(), want.size() + 3);
  EXPECT_EQ(calls[want.size()], want[2]);  // complete again, nothing made anew
  auto again = base::ParseJSON(ReadText(config_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Find("connections")->Items().size(), 2u);
}

// Two refusals in a row against one device. The wrong fingerprint goes first, because the later
// run records calls and the list would no longer be empty.
TEST_F(ExchangeTest, RefusalsStopTheStep) {
  StartDevice();
  const std::string fingerprint = Fingerprint();

  // Another fingerprint: nothing is asked of the core.
  std::string wrong = fingerprint;
  // Changes one digit and keeps the length and alphabet: "0a" becomes "1a", and "fa" becomes "0a".
  // Only the value can cause the refusal.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(Approve(wrong), 1);
  EXPECT_NE(approve_output_.find("Quarrix onboarding failed: "), std::string::npos);
  EXPECT_TRUE(core_->Calls().empty());

  // The configuration rewritten while the route is registered: no write.
  ASSERT_EQ(Approve(fingerprint, {"TOUCH_CONFIG=" + config_.string()}), 1) << approve_output_;
  EXPECT_NE(approve_output_.find("desktop configuration changed"), std::string::npos)
      << approve_output_;
  auto cfg = base::ParseJSON(ReadText(config_));
  ASSERT_TRUE(cfg);
  // Just the entry from SetUp: the new connection was not added.
  EXPECT_EQ(cfg->Find("connections")->Items().size(), 1u);
  // Without this file the device is not activated; TearDown stops it.
  EXPECT_FALSE(fs::exists(dir_ / "enroll" / std::string(kID) / "activate.json"));
}

// A device that never comes online: every inspection is tried, the step
// fails, and the pairing's connection stays for a later retry.
TEST_F(ExchangeTest, DeviceNeverOnlineKeepsTheConnection) {
  StartDevice();
  const std::string fingerprint = Fingerprint();
  // Far more than the script's tries, so no inspection succeeds in this run.
  core_->failing_inspections_ = 100;
  ASSERT_EQ(Approve(fingerprint), 1) << approve_output_;
  EXPECT_NE(approve_output_.find("the device has not become reachable"), std::string::npos)
      << approve_output_;
  int inspections = 0, others = 0;
  // at(0) throws on an empty call, so an unreadable request would fail the test here and not be
  // counted as another kind.
  for (const auto& call : core_->Calls()) {
    (call.at(0) == "inspect" ? inspections : others)++;
  }
  // The script gives up after 12 tries, with 88 of the 100 prepared failures left.
  EXPECT_EQ(inspections, 12);
  EXPECT_EQ(others, 3);  // request, confirm, complete; no owner probe
  auto cfg = base::ParseJSON(ReadText(config_));
  ASSERT_TRUE(cfg);
  const auto& conns = cfg->Find("connections")->Items();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].Find("instance")->Text(), core_->instance_);
  // Find gives a null pointer for a missing member, so this asserts that owner_enabled is absent
  // and not merely false.
  EXPECT_EQ(conns[1].Find("owner_enabled"), nullptr);
}

}  // namespace
}  // namespace quarrix::opsbootstrap

namespace quarrix::opsbootstrap {
namespace {

// prepare with a signed package, the relay host's commands run here with
// the enrollment root moved into the test folder.
class PrepareTest : public ExchangeTest {
 protected:
  void SetUp() override {
    ExchangeTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // set-up would go on with a missing mailbox or folder.
    if (HasFatalFailure()) return;
    fs::copy_file(source_ + "/internal/opsbootstrap/scripts/prepare-linux.sh",
                  dir_ / "tools/prepare-linux.sh");
    fs::copy_file(source_ + "/internal/opsbootstrap/scripts/macos.py", dir_ / "tools/macos.py");
    fs::copy_file(source_ + "/internal/opsbootstrap/scripts/bootstrap-linux.sh",
                  dir_ / "tools/bootstrap-linux.sh");
    const std::string enroll = (dir_ / "enroll").string();
    const std::string log = (dir_ / "relay.log").string();
    // The relay host's root and account, mapped onto the test folder.
    const std::string map = "sed -e 's#/var/lib/quarrix-enrollment#" + enroll +
                            "#g' -e 's#-o quarrix-enrollment ##g' -e "
                            "'s#chown -R quarrix-enrollment#true#g'";
    // After the loop $1 is "--", $2 the host and $3 the command. The command is rewritten to local
    // paths, logged and then run, so the tests can read from the log what was sent.
    WriteText(dir_ / "bin/ssh",
              "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\n"
              "cmd=$(printf '%s' \"$3\" | " + map + ")\n"
              "printf 'ssh %s\\n' \"$cmd\" >>" + log + "\nexec sh -c \"$cmd\"\n",
              fs::perms::owner_all);
    // One more shift drops "--", which leaves the source in $1 and host:path in $2. Cutting up to
    // the first colon turns relay:/var/lib/quarrix-enrollment/x into that path, which the map
    // moves under the test's enroll folder.
    WriteText(dir_ / "bin/scp",
              "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\n"
              "src=$1\ndst=$(printf '%s' \"${2#*:}\" | " + map + ")\n"
              "printf 'scp %s %s\\n' \"$src\" \"$dst\" >>" + log + "\nexec cp -r \"$src\" \"$dst\"\n",
              fs::perms::owner_all);
    // The base fixture's mailbox and invitation go, since prepare makes its own and one test
    // expects an empty invitations folder.
    fs::remove_all(dir_ / "enroll" / std::string(kID));
    fs::remove_all(invitation_);

    // A package signed with a key of this test.
    package_ = dir_ / "package";
    fs::create_directories(package_);
    // Comes before the signing below, which reads the private key; the public key is part of the
    // package itself.
    ASSERT_EQ(Release({"keygen", "--private", (dir_ / "release.key").string(), "--public",
                       (package_ / "release-public.pem").string()}),
              0);
    for (const char* name : {"quarrix-agent", "quarrix-sessiond", "quarrix-release",
                             "install-linux-foundation.sh", "quarrix-agent-portable.service",
                             "quarrix-sessiond.service", "quarrix-sessiond.socket",
                             "quarrix-ownerd.service", "quarrix-ownerd.socket"}) {
      WriteText(package_ / name, std::string("contents of ") + name);
    }
    // Only these two files get a manifest and a signature. Their sequence of 70 lies above the 61
    // that Prepare passes.
    for (const char* name : {"quarrix-agent", "quarrix-sessiond"}) {
      ASSERT_EQ(Release({"sign", "--artifact", (package_ / name).string(), "--component", name,
                         "--version", "0.12.4", "--sequence", "70", "--goos", "linux", "--goarch",
                         "amd64", "--key", (dir_ / "release.key").string(), "--manifest",
                         (package_ / (std::string(name) + ".manifest.json")).string(),
                         "--signature",
                         (package_ / (std::string(name) + ".manifest.sig")).string()}),
                0);
    }
  }

  // Returns the tool's exit status, or -1 if it did not start. The error from Wait is dropped
  // because callers judge by the status.
  int Release(const std::vector<std::string>& args) {
    auto proc = base::Process::Start(base::Context::Background(),
                                     {.Path = QUARRIX_RELEASE_TOOL, .Args = args});
    EXPECT_TRUE(proc);
    if (!proc) return -1;
    base::IgnoreError(proc->Wait());
    return proc->ExitCode();
  }

  int Prepare(const std::string& subject = "web-01") {
    return RunScript({"prepare", "--platform", "linux", "--goarch", "amd64", "--package",
                      package_.string(), "--verifier", QUARRIX_RELEASE_TOOL, "--cli",
                      std::string(kCLI), "--config", config_.string(), "--output",
                      (dir_ / "console/invitations").string(), "--relay-ssh", "relay",
                      "--base-url", box_->URL() + "/", "--relay-url",
                      "wss://relay.test/wss://v1/connect", "--subject", subject, "--sequence",
                      "61", "--validity-hours", "4"});
  }

  fs::path package_;
};

TEST_F(PrepareTest, WritesTheInvitationAndPlacesTheKit) {
  ASSERT_EQ(Prepare(), 0) << approve_output_;
  const std::string prefix = "Invitation: " + (dir_ / "console/invitations").string() + "/";
  ASSERT_TRUE(script_stdout_.starts_with(prefix)) << script_stdout_;
  // The output names the new folder right after the prefix, and its name is the 32-character ID;
  // the check below makes sure the line ends there.
  const std::string id = script_stdout_.substr(prefix.size(), 32);
  const fs::path folder = dir_ / "console/invitations" / id;
  EXPECT_EQ(script_stdout_.substr(prefix.size() + 32, 1), "\n");
  EXPECT_NE(script_stdout_.find("\nRun as root on linux/amd64:\n"), std::string::npos);
  EXPECT_EQ(core_->Calls().size(), 1u);  // identity export, nothing else

  auto local = base::ParseJSON(ReadText(folder / "local.json"));
  auto invite = base::ParseJSON(ReadText(folder / "stage/invite.json"));
  ASSERT_TRUE(local && invite);
  std::vector<std::string> keys;
  // Collected in file order, so the comparison fixes the order of the members as well as their
  // names.
  for (const auto& m : invite->Members()) keys.push_back(m.name);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema", "platform", "goarch", "p2p_stun", "id", "url", "expires_at",
                      "token", "subject", "admin_sha256", "relay_url", "route", "ssh_public_key",
                      "release_key_sha256", "sequence", "package_sha256"}));
  EXPECT_EQ(invite->Find("id")->Text(), id);
  // One slash before the ID, although Prepare passed a base URL that already ended in one.
  EXPECT_EQ(invite->Find("url")->Text(), box_->URL() + "/" + id);
  EXPECT_EQ(invite->Find("admin_sha256")->Text(), Digest(ReadText(folder / "admin-bundle.cbor")));
  EXPECT_NE(local->Find("token")->Text(), invite->Find("token")->Text());
  EXPECT_EQ(local->Find("config")->Text(), config_.string());
  EXPECT_EQ(local->Find("cli")->Text(), kCLI);
  for (const char* f : {"local.json", "install-command.txt", "stage/invite.json"}) {
    EXPECT_EQ(fs::status(folder / f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << f;
  }

  // The kit: the stage's files at the top level, in name order.
  base::BufferWriter listing;
  // Lists the archive without unpacking it, which shows the order of entries and that none has a
  // folder prefix.
  auto tar = base::Process::Start(
      base::Context::Background(),
      {.Path = "tar", .Args = {"-tzf", (folder / id / "kit.tar.gz").string()}, .Stdout = &listing});
  ASSERT_TRUE(tar);
  ASSERT_TRUE(tar->Wait());
  EXPECT_EQ(base::AsString(listing.Data()), "invite.json\nlinux.py\nmacos.py\nprepare-linux.sh\n");
  EXPECT_EQ(ReadText(folder / "stage/linux.py"), ReadText(dir_ / "tools/linux.py"));

  // The relay host holds the kit, the mailbox record and the package.
  const fs::path remote = dir_ / "enroll" / id;
  EXPECT_EQ(ReadText(remote / "kit.tar.gz"), ReadText(folder / id / "kit.tar.gz"));
  auto record = base::ParseJSON(ReadText(remote / "mailbox.json"));
  ASSERT_TRUE(record);
  // Each side's token is matched with its own digest; swapping the two would leave both sides
  // unable to use the mailbox.
  EXPECT_EQ(record->Find("agent_sha256")->Text(), Digest(invite->Find("token")->Text()));
  EXPECT_EQ(record->Find("admin_sha256")->Text(), Digest(local->Find("token")->Text()));
  const std::string package_digest = invite->Find("package_sha256")->Text();
  EXPECT_EQ(Digest(ReadText(remote / "package.tar.gz")), package_digest);

  // The command: the bootstrap and the five values, the relay's first
  // wss:// alone made https://.
  const std::string command = ReadText(folder / "install-command.txt");
  EXPECT_TRUE(command.starts_with("sh -c '#!/bin/sh\n")) << command.substr(0, 40);
  EXPECT_TRUE(command.ends_with(" quarrix-install " + box_->URL() + "/" + id + " " +
                                invite->Find("token")->Text() + " " +
                                Digest(ReadText(folder / id / "kit.tar.gz")) + " " +
                                package_digest + " https://relay.test/wss://v1/connect"))
      << command.substr(command.size() - 300);

  // A second prepare reuses the cached package: nothing but the new
  // invitation's folder is copied.
  const std::string log_before = ReadText(dir_ / "relay.log");
  ASSERT_EQ(Prepare("web-02"), 0) << approve_output_;
  const std::string second = ReadText(dir_ / "relay.log").substr(log_before.size());
  EXPECT_EQ(second.find("quarrix-package-"), std::string::npos) << second;
  // Shows that the first run did name the package in the log; otherwise its absence from the
  // second part would prove nothing.
  EXPECT_NE(log_before.find("quarrix-package-"), std::string::npos) << log_before;
}

// Each case changes one part of a common command line and must fail with the script's own message.
// The checks after the loop cover all the runs together.
TEST_F(PrepareTest, RefusesBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"linux on arm64", {"--platform", "linux", "--goarch", "arm64"}},
      {"short subject", {"--subject", "ab"}},
      {"relay ssh as an option", {"--relay-ssh", "-oProxyCommand"}},
      {"http base URL", {"--base-url", "http://relay.test"}},
      {"relay URL with a query", {"--relay-url", "wss://relay.test/v1?x"}},
      {"validity of 2 hours", {"--validity-hours", "2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {
        "prepare", "--package", package_.string(), "--verifier", QUARRIX_RELEASE_TOOL, "--cli",
        std::string(kCLI), "--config", config_.string(), "--output",
        (dir_ / "console/invitations").string(), "--relay-ssh", "relay", "--base-url",
        box_->URL(), "--relay-url", "wss://relay.test/v1", "--subject", "web-01",
        "--sequence", "61"};
    // The case's arguments go last, so a repeated flag follows its common value, as in --subject
    // web-01 ... --subject ab.
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunScript(args), 1) << c.what;
    EXPECT_TRUE(approve_output_.starts_with("Quarrix onboarding failed: ")) << approve_output_;
  }
  // SetUp removed the base fixture's invitation, so a single entry here would come from one of the
  // refused runs.
  EXPECT_TRUE(fs::is_empty(dir_ / "console/invitations"));
  EXPECT_TRUE(core_->Calls().empty());
}

}  // namespace
}  // namespace quarrix::opsbootstrap
