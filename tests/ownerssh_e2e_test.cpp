// `ssh <name>` end to end: the managed configuration installed into a test
// home, the real OpenSSH client with keys only from a test agent, the
// `quarrix ssh-proxy` command carrying it over the test relay to the test
// device, whose tcp-forward half reaches a private sshd in place of the
// device's own port 22.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/adminconfig/adminconfig.h"
#include "internal/admincore/client.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/unix_conn.h"
#include "internal/codec/codec.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/node/store.h"
#include "internal/ownerssh/exec.h"
#include "internal/ownerssh/forward.h"
#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/remoteview/remoteview.h"
#include "internal/state/test_util.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/owner_executor.h"
#include "testing/device/shell.h"
#include "testing/device/tunnel.h"
#include "testing/eventually.h"
#include "testing/network/relay.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;

// OpenSSH finds ~/.ssh through the account database, not HOME: before any
// thread starts, this binary enters a mount namespace of its own with fresh
// folders over the running user's home and over /usr/local/bin, so what ssh
// reads there and the system-wide command-line program are the test's.
const std::string kPrivateHome = testing::EnterPrivateHome();

// The console, the device entry in config.json and the test agent must all name this route with
// the same token, since the relay joins the two sides by them. SetUp and Pair pass the constants
// to all three places; a literal in one of them would leave ssh waiting for a device that is
// registered elsewhere.
const std::string kRoute = "owner";
const std::string kToken(40, 't');

// ASSERT macros need a void function, and their failure returns from this helper alone. A caller
// that must not go on with a missing file wraps the call in ASSERT_NO_FATAL_FAILURE, which carries
// the stop one level up.
void WriteText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::WriteFileAtomic(path, base::AsBytes(text)));
}

// The status tells whether the program could be started and waited for; the code is its exit code,
// and -1 when it did not start. A test that expects 255 from ssh therefore cannot take a missing
// binary for a refusal.
struct RunResult {
  base::Status status;
  int code = 0;
  std::string out, err;
};

// Both streams are gathered in memory and read after Wait has returned, so a caller sees the whole
// output at once. The context ends the program at the limit, which turns a hanging ssh into an
// ordinary failed result. The arguments are taken by value because they are moved into the
// command.
RunResult RunProgram(const std::string& path, std::vector<std::string> args,
                     base::Duration limit = 60s) {
  base::BufferWriter out, err;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto proc = base::Process::Start(
      ctx, base::Command{.Path = path, .Args = std::move(args), .Stdout = &out, .Stderr = &err});
  if (!proc) return {proc.error(), -1, "", ""};
  base::Status st = proc->Wait();
  return {st, proc->ExitCode(), std::string(base::AsString(out.Data())),
          std::string(base::AsString(err.Data()))};
}

// The user's own lines in ~/.ssh/config as OpenSSH reads them: for each
// spelling, `ssh -G work` shows whether the user's block applies to the
// name, and CheckUserName calls each such line a conflict, except blocks
// whose patterns name no host (wildcards, Match all). Lines that could
// apply in other circumstances (another user, a failing exec) and
// patterns that differ only in letter case are conflicts too.
TEST(CheckUserNameE2ETest, ReadsTheUsersLinesAsOpenSSHDoes) {
  // The test overwrites .ssh/config in the folder that the account database names. Without the
  // private mount that would be the running user's own file, so there is nothing to do but skip.
  if (kPrivateHome.empty()) GTEST_SKIP() << "no private mount namespace here";
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no OpenSSH client";
  // The two flags are judged by different programs: applies is what OpenSSH must report, conflict
  // what CheckUserName must report. They part in both directions: "Host WORK" does not apply yet
  // conflicts, while "Host w*" applies and does not.
  struct Case {
    std::string line;
    bool applies, conflict;
  };
  // The rows rest on OpenSSH's parsing. Host patterns are split at blanks, so "Host a,work" is one
  // pattern that misses work, while Match lists are split at commas and hit it. A # inside a word
  // is part of it, so "a#b work" still names work and "work#x" does not. A negated pattern vetoes
  // the block even where * would match, as in "Host !work *".
  const Case cases[] = {
      {"Host work", true, true},
      {"Host=work", true, true},
      {"Host = work", true, true},
      {"host =work", true, true},
      {"HOST\twork", true, true},
      {"  Host work  ", true, true},
      {"Host \"work\"", true, true},
      {"Host 'work'", true, true},
      {"Host wo\"rk\"", true, true},
      {"\"Host\" work", true, true},
      {"Host a work b", true, true},
      {"Host work # mine", true, true},
      {"Host a#b work", true, true},
      {"Host WORK", false, true},
      {"Host #work", false, false},
      {"Host !work *", false, false},
      {"Host work !work", false, false},
      {"Host a,work", false, false},
      {"Host w*", true, false},
      {"Host *", true, false},
      {"Hostname work", false, false},
      {"# Host work", false, false},
      {"Match host work", true, true},
      {"Match host=work", true, true},
      {"Match Host a,work", true, true},
      {"Match originalhost work", true, true},
      {"Match host \"work\"", true, true},
      {"Match host WORK", true, true},
      {"Match host work # mine", true, true},
      {"Match user nobody host work", false, true},
      {"Match exec false host work", false, true},
      {"Match canonical host work", false, true},
      {"Match !host work", false, false},
      {"Match host !work,*", false, false},
      {"Match host work#x", false, false},
      {"Match all", true, false},
  };
  // The folder is made once; the config file in it is replaced in each round, so no row sees the
  // line of the row before.
  ASSERT_TRUE(base::MkdirAllPrivate(kPrivateHome + "/.ssh"));
  const std::string config = kPrivateHome + "/.ssh/config";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Behind a block of its own, so that a line that opens none leaves the
    // HostName line inside that block.
    ASSERT_NO_FATAL_FAILURE(
        WriteText(config, "Host elsewhere\n" + c.line + "\n  HostName mine.example\n"));
    // With -G ssh prints the settings it would use and connects to nothing. No -F is given: ssh
    // has to find the file by itself through the account database, as it would for the user.
    const RunResult g = RunProgram("/usr/bin/ssh", {"-G", "work"});
    ASSERT_TRUE(g.status) << g.err;
    // The newlines on both sides of the needle make it match a whole line. When the tested block
    // does not apply, the line reads "hostname work" instead, because ssh falls back to the name
    // it was given.
    EXPECT_EQ(g.out.find("\nhostname mine.example\n") != std::string::npos, c.applies)
        << "OpenSSH's own reading";
    // CheckUserName reads the same file from the same home and answers with an error for a
    // conflict, hence the negation. Running it right after ssh on one file keeps the two readings
    // comparable.
    auto st = ownerssh::CheckUserName("work", kPrivateHome);
    EXPECT_EQ(!st, c.conflict);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "SSH name conflicts with an existing user SSH host");
    }
  }
}

class OwnerSSHE2ETest : public ::testing::Test {
 protected:
  // The order matters. The sshd comes first, since its client key goes into the agent and its port
  // into Pair. Pair has to run before config_ is filled, because the subject and Instance() come
  // from agent_identity_. The configuration must be on disk before Install reads it. A skip or
  // failure returns early and leaves later members empty, which TearDown allows for.
  void SetUp() override {
    // ssh finds the agent through the environment, set before any thread.
    agent_sock_ = Path("agent.sock");
    ASSERT_EQ(::setenv("SSH_AUTH_SOCK", agent_sock_.c_str(), 1), 0);
    auto s = testing::Sshd::Start();
    // A machine without sshd skips the test, while any other start error falls through to the
    // assertion and fails it.
    if (!s && base::Is(s.error(), testing::ErrNoSshd)) GTEST_SKIP() << "no sshd";
    ASSERT_TRUE(s) << s.error().Message();
    sshd_ = std::move(*s);

    // With -D the agent stays in the foreground, so the process handle is the agent itself and
    // cancelling agent_ctx_ ends it. Without it ssh-agent would fork and the handle would belong
    // to a parent that has already left. The path given with -a is the one already in
    // SSH_AUTH_SOCK.
    auto agent = base::Process::Start(
        agent_ctx_, base::Command{.Path = "/usr/bin/ssh-agent", .Args = {"-D", "-a", agent_sock_}});
    ASSERT_TRUE(agent) << agent.error().Message();
    ssh_agent_.emplace(std::move(*agent));
    // The agent binds its socket before it listens: wait until it answers.
    ASSERT_TRUE(testing::Eventually([&] {
      return base::DialUnix(base::Context::Background(), agent_sock_).has_value();
    }));
    // ssh-add finds the agent through SSH_AUTH_SOCK, like the ssh runs after it. The key is loaded
    // here because SSH() passes no identity file, so this is how the sshd gets a key it accepts.
    auto added = RunProgram("/usr/bin/ssh-add", {sshd_->ClientKeyPath()});
    ASSERT_TRUE(added.status) << added.err;

    auto console = testing::StartConsole(dir_.Path(), {kRoute}, kRoute, kToken,
                                         [](admincore::Config& c) {
                                           // The default, as the quarrix command has it.
                                           c.ConnectTimeout = {};
                                         });
    ASSERT_TRUE(console) << console.error().Message();
    // The relay and the client move into the fixture because they are needed long after SetUp. The
    // configuration stays in the local console object, and cc refers to it until the end of this
    // function.
    relay_ = std::move(console->relay);
    client_ = std::move(console->client);
    const admincore::Config& cc = console->config;
    ASSERT_NO_FATAL_FAILURE(Pair(*client_));

    // The quarrix program that ssh starts is a separate process and learns everything from
    // config.json. It has to be given the state and key folders used for the pairing, or it would
    // come to the device as a console that was not paired.
    config_.StatePath = cc.StatePath;
    config_.KeyDir = cc.KeyDir;
    config_.KeyStore = "file";
    config_.Connections.push_back(
        adminconfig::DeviceConnection{.Subject = agent_identity_.SubjectID,
                                      .Instance = Instance(),
                                      .RelayURL = relay_->URL(),
                                      .Route = kRoute,
                                      .TokenFile = cc.TokenFile,
                                      .RelayCA = cc.RelayCA,
                                      .OwnerEnabled = true});
    // One name in each state: web is current, old is an earlier name that still has to connect,
    // and gone is a removed one that has to be refused with its own line.
    config_.NativeSSHAliases[Instance()] = {
        .Current = "web", .History = {"old"}, .Deleted = {"gone"}};
    ASSERT_NO_FATAL_FAILURE(WriteConfig());

    home_ = Path("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    // Install renders the managed configuration into home_, a folder inside the test directory,
    // with the built quarrix binary as the program that ssh calls. SSH() later points ssh at this
    // home with -F. Entries.at(0) would throw rather than read past an empty list.
    auto installed = ownerssh::Install(ConfigPath(), QUARRIX_CLI_BINARY, home_);
    ASSERT_TRUE(installed) << installed.error().Message();
    ASSERT_TRUE(installed->Entries.at(0).Available) << installed->Entries[0].Reason;
    // The host key is trusted only under the device's alias.
    ASSERT_NO_FATAL_FAILURE(WriteText(KnownHosts(), sshd_->KnownHostsLine(Instance())));
  }

  // The managed master stays behind after an ssh command returns and holds a forward through the
  // device, so it is stopped before the device agent goes. The ssh-agent is cancelled and then
  // waited for, which reaps it. Both conditions cover a SetUp that skipped or failed before home_
  // or ssh_agent_ was set.
  void TearDown() override {
    if (!home_.empty()) ownerssh::StopManagedMastersIn(base::Context::Background(), home_);
    agent_.reset();
    if (ssh_agent_) {
      agent_cancel_();
      base::IgnoreError(ssh_agent_->Wait());
    }
  }

  void Pair(const admincore::Client& client) {
    state::Permission grant;
    grant.Diagnostic = true;  // the reuse pool's parents ask for it
    grant.Shell = true;
    grant.TCPTargets = {"127.0.0.1:22"};
    grant.OwnerAccount = owner_account_;
    auto paired = testing::PairDevice(client, Path("x"), "edge", grant);
    ASSERT_TRUE(paired) << paired.error().Message();
    agent_identity_ = paired->identity;
    testing::AgentOptions opts = paired->Options();
    // The owner-native handler exists just for pairings that name an owner account. It notes its
    // starts in owner_log_ and passes the work on to the device shell, so the tests can count what
    // ran under that account.
    if (!owner_account_.empty()) {
      opts.handlers["owner-native"] = testing::OwnerExecutor(
          {.account = owner_account_, .next = device_shell_->Handler()}, owner_log_);
    }
    opts.handlers["shell"] = device_shell_->Handler();
    tunnel_ = std::make_unique<testing::DeviceTunnel>(grant.TCPTargets);
    tunnel_->Remap("127.0.0.1:22", "127.0.0.1:" + std::to_string(sshd_->Port()));
    opts.handlers["tcp-forward"] = tunnel_->Handler();
    agent_ = std::make_unique<testing::Agent>(std::move(opts));
    ASSERT_TRUE(testing::ServeOnRelay(*agent_, *relay_, kRoute, kToken));
  }

  std::string Path(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }
  std::string ConfigPath() const { return Path("config.json"); }
  std::string KnownHosts() const { return home_ + "/.ssh/known_hosts"; }
  // Empty until Pair has stored the device's identity. It hands out a reference into
  // agent_identity_, so it is valid as long as the fixture is.
  const std::string& Instance() const { return agent_identity_.DeviceInstanceID; }
  // Changes to config_ have no effect on the app or on the proxy process until this writes them
  // out. ChangedInputsRefused uses exactly that gap: it writes a new file without installing
  // again.
  void WriteConfig() { ASSERT_NO_FATAL_FAILURE(WriteText(ConfigPath(), base::ToJSON(config_))); }

  // ssh as the owner types it, with the test's known hosts.
  RunResult SSH(std::string name, std::vector<std::string> command) {
    // Options on the command line win over the configuration file, because ssh keeps the first
    // value it obtains. The known hosts are thus the test's own, and the machine-wide file is shut
    // out with /dev/null. The command words follow the name; ssh joins them with spaces and the
    // remote shell parses the result, so callers quote for that shell.
    std::vector<std::string> args = {"-F",           home_ + "/.ssh/config",
                                     "-o",           "UserKnownHostsFile=" + KnownHosts(),
                                     "-o",           "GlobalKnownHostsFile=/dev/null",
                                     std::move(name)};
    args.insert(args.end(), command.begin(), command.end());
    return RunProgram("/usr/bin/ssh", args);
  }

  // Members are destroyed in reverse order, so the temporary directory, declared first, outlives
  // the sockets, keys and configuration paths that the later members use.
  state::testing::TempDir dir_;
  std::string agent_sock_, home_;
  std::unique_ptr<testing::Sshd> sshd_;
  base::Context agent_ctx_ = base::Context::Background();
  base::CancelFunc agent_cancel_;
  std::optional<base::Process> ssh_agent_;
  std::unique_ptr<testing::Relay> relay_;
  std::unique_ptr<testing::DeviceTunnel> tunnel_;
  // Set before SetUp: the pairing's owner account, served natively.
  std::string owner_account_;
  std::shared_ptr<testing::DeviceShell> device_shell_ = testing::DeviceShell::Make();
  std::shared_ptr<testing::OwnerExecutorLog> owner_log_ =
      std::make_shared<testing::OwnerExecutorLog>();
  std::unique_ptr<testing::Agent> agent_;
  identity::Bundle agent_identity_;
  adminconfig::Config config_;
  std::optional<admincore::Client> client_;

 public:
  OwnerSSHE2ETest() {
    // WithCancel returns the context and its cancel function together, and std::tie stores them in
    // two existing members. It happens in the constructor so that the pair is ready before SetUp
    // starts the ssh-agent.
    std::tie(agent_ctx_, agent_cancel_) = base::WithCancel(base::Context::Background());
  }
};

TEST_F(OwnerSSHE2ETest, NamesReachTheDeviceThroughOneMaster) {
  // The remote shell receives printf '%s|' hello it\'s, drops the backslash, and printf repeats
  // its format for both arguments: hello| and then it's|.
  auto first = SSH("web", {"printf", "'%s|'", "hello", "it\\'s"});
  ASSERT_TRUE(first.status) << first.err << "\n" << sshd_->Log();
  EXPECT_EQ(first.out, "hello|it's|");
  // The earlier name and a second command reuse the master: one forward.
  auto earlier = SSH("old", {"printf", "again"});
  ASSERT_TRUE(earlier.status) << earlier.err;
  EXPECT_EQ(earlier.out, "again");
  // A request here is one forward opened on the device. Two commands under two names with a single
  // request show that the second went through the first one's master instead of a new connection.
  const auto requests = tunnel_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.target, "127.0.0.1:22");
  EXPECT_EQ(requests[0].code, "");

  // A removed name prints its line.
  auto gone = SSH("gone", {"true"});
  // 255 is the code ssh uses for its own failures, here because its configuration ended the
  // attempt. The remote true would have given 0.
  EXPECT_EQ(gone.code, 255);
  EXPECT_NE(gone.err.find("quarrix: SSH name \"gone\" was removed"), std::string::npos) << gone.err;

  // The sweep ends the master: the next command needs a new forward.
  ownerssh::StopManagedMastersIn(base::Context::Background(), home_);
  auto after = SSH("web", {"true"});
  ASSERT_TRUE(after.status) << after.err;
  EXPECT_EQ(tunnel_->Requests().size(), 2u);
}

// A name made for other inputs stops working: after a change of the
// device's entry (the owner account written out) the old rendered file's binding is refused by the
// proxy before anything reaches the device. (OpenSSH sends a proxy's error output to the null
// device under ControlPersist, so only the status shows here; the proxy's own tests check its
// line.)
TEST_F(OwnerSSHE2ETest, ChangedInputsRefused) {
  // Only the file changes here; the rendered configuration keeps the binding made from the earlier
  // inputs, which is why the next ssh has to fail until Install runs again.
  config_.Connections[0].OwnerSSHUser = sshd_->User();
  ASSERT_NO_FATAL_FAILURE(WriteConfig());
  auto refused = SSH("web", {"true"});
  EXPECT_EQ(refused.code, 255) << refused.err;
  EXPECT_TRUE(tunnel_->Requests().empty());
  // Installed again from the changed file, the name works.
  auto installed = ownerssh::Install(ConfigPath(), QUARRIX_CLI_BINARY, home_);
  ASSERT_TRUE(installed) << installed.error().Message();
  auto again = SSH("web", {"printf", "back"});
  ASSERT_TRUE(again.status) << again.err;
  EXPECT_EQ(again.out, "back");
}

// Owner commands on the real sshd, with the host key pinned in the (private)
// home's known hosts under the device's alias.
class OwnerExecE2ETest : public OwnerSSHE2ETest {
 protected:
  void SetUp() override {
    if (kPrivateHome.empty()) GTEST_SKIP() << "no private mount namespace here";
    OwnerSSHE2ETest::SetUp();
    // A skip or a fatal failure inside the base SetUp returns from that function alone. Without
    // this check the lines below would go on and use a null sshd_. The derived fixtures that
    // continue after their base repeat it for the same reason.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(base::MkdirAllPrivate(kPrivateHome + "/.ssh"));
    // This goes into the account's home and not home_, because the ssh that Execute starts looks
    // up its known hosts through the account database. The key is pinned under web-pin, the alias
    // in opts_; another alias finds no line and is refused.
    ASSERT_NO_FATAL_FAILURE(
        WriteText(kPrivateHome + "/.ssh/known_hosts", sshd_->KnownHostsLine("web-pin")));
    // The device's own client, as the console builds it from config.json.
    auto cfg = adminconfig::Load(ConfigPath());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto resolved = cfg->Resolve(Instance());
    ASSERT_TRUE(resolved) << resolved.error().Message();
    // This replaces the client that made the pairing. From here on the tests use one resolved from
    // config.json, so the file's contents are tested along with the commands.
    client_.emplace(admincore::New(resolved->Client).value());
  }
  // The fixed false says that the device is not a Windows one; the Windows test calls Execute
  // itself with true. A null writer is allowed for output that the test does not read.
  ownerssh::ExecOutcome Exec(const std::vector<std::string>& argv, base::Writer* out,
                             const base::Context& ctx = base::Context::Background(),
                             base::Writer* err = nullptr) {
    return ownerssh::Execute(ctx, *client_, opts_, false, argv, out, err);
  }
  // Reads up to 1000 audit records and keeps the owner commands in their stored order, oldest
  // first, which Outcomes relies on when it takes the last two. A failed read gives an empty list,
  // so the callers' checks on the count fail.
  std::vector<audit::Record> OwnerRecords() const {
    std::vector<audit::Record> out;
    for (auto& r : client_->Audit(1000).value_or(std::vector<audit::Record>{})) {
      if (r.Action == "owner-ssh:exec") out.push_back(r);
    }
    return out;
  }
  ownerssh::ForwardOptions opts_{.Enabled = true, .HostAlias = "web-pin", .User = "root"};
};

TEST_F(OwnerExecE2ETest, ValuesReachTheRemoteProgramUnchanged) {
  opts_.User = sshd_->User();
  // The values are ones that a second round of shell parsing would alter: quotes, substitutions, a
  // glob, a tilde, a newline, something that looks like an option, an empty word, a 16 KiB word
  // and bytes that are not UTF-8. The empty one is easily lost, since unquoted it would not be an
  // argument.
  const std::vector<std::string> values = {"it's",
                                           "a b",
                                           "$(touch x)",
                                           "`touch y`",
                                           "\"",
                                           "\\",
                                           "line\nbreak",
                                           "*",
                                           "~",
                                           "-n",
                                           "",
                                           std::string(16384, 'v'),
                                           "\xff\xfe non-UTF-8"};
  // printf gets the format %s\0 and repeats it for every value, ending each with a NUL, the one
  // byte an argument cannot contain. The values "a b" and "" thus come back as "a b", NUL, NUL,
  // and both a merged and a lost argument would show.
  std::vector<std::string> argv = {"printf", "%s\\0"};
  argv.insert(argv.end(), values.begin(), values.end());
  base::BufferWriter out;
  auto got = Exec(argv, &out,
                  ownerssh::WithAuditRequestID(base::Context::Background(),
                                               "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(got.Err) << got.Err.error().Message() << sshd_->Log();
  EXPECT_EQ(got.ExitCode, 0);
  std::string want;
  // The NUL is built with a count because the literal "\0" would convert to an empty string and
  // add nothing.
  for (const auto& v : values) want += v + std::string(1, '\0');
  EXPECT_EQ(std::string(base::AsString(out.Data())), want);
  EXPECT_TRUE(tunnel_->WaitIdle(20s));
  // The caller's request identifier names both records.
  const auto records = OwnerRecords();
  // A command leaves two records, one when it starts and one for its outcome; both have to carry
  // the identifier put into the context above.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_EQ(r.RequestID, "0123456789abcdef0123456789abcdef");
}

// Checks how the end of a remote command maps to ExecOutcome and to the audit trail. Err tells
// whether the command's own result is known at all; ExitCode has a meaning just when Err is empty.
TEST_F(OwnerExecE2ETest, Outcomes) {
  struct Case {
    std::string name, script;
    int code;
    bool execution_error;
  };
  // An exit code of 3 is an ordinary result. 255 is also what ssh returns for its own failures, so
  // it cannot be told apart and is reported as an execution error with the code left at 0. A shell
  // that kills itself ends the same way; $$ reaches the inner sh unexpanded because the arguments
  // are quoted.
  const Case cases[] = {
      {"exit 0", "exit 0", 0, false},
      {"exit 3", "exit 3", 3, false},
      {"exit 255", "exit 255", 0, true},
      {"remote signal", "kill -9 $$", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Exec({"sh", "-c", c.script}, nullptr);
    EXPECT_EQ(got.ExitCode, c.code);
    EXPECT_EQ(!got.Err, c.execution_error);
    if (!got.Err) {
      EXPECT_TRUE(base::As<ownerssh::ExecutionError>(got.Err.error()));
    }
    EXPECT_TRUE(tunnel_->WaitIdle(20s)) << "a forward stayed open";
    // Two records under one request identifier: started, then the outcome.
    const auto records = OwnerRecords();
    // Records pile up over the cases, two per round, so the count is a lower bound and the last
    // two belong to the command just run. After the second case, for example, there are four and
    // the indexes are 2 and 3.
    ASSERT_GE(records.size(), 2u);
    const auto& started = records[records.size() - 2];
    const auto& final = records.back();
    EXPECT_EQ(started.Result, "started");
    // The audit word is stricter than Err: exit 3 has no execution error and is still recorded as
    // failed. Only an exit of 0 without an error counts as completed.
    EXPECT_EQ(final.Result, c.code == 0 && !c.execution_error ? "completed" : "failed");
    EXPECT_EQ(started.RequestID, final.RequestID);
  }
  // A wrong pin: ssh refuses the host key, nothing runs.
  opts_.HostAlias = "other-pin";
  // known_hosts holds no line for other-pin, so the host key check fails before a session opens.
  // The refusal must come back as an ExecutionError and not as an exit code of true.
  auto pinned = Exec({"true"}, nullptr);
  ASSERT_FALSE(pinned.Err);
  EXPECT_TRUE(base::As<ownerssh::ExecutionError>(pinned.Err.error()));
}

// A Windows command: the device's shell gets the short fixed line, and the
// wrapper carrying the script arrives on standard input (a stand-in
// powershell.exe prints its arguments, then its input).
TEST_F(OwnerExecE2ETest, WindowsScriptArrivesOnStandardInput) {
  opts_.User = sshd_->User();
  const std::string bin = Path("windows-bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(
      WriteText(bin + "/powershell.exe", "#!/bin/sh\nprintf '%s\\n' \"$@\" --\nexec cat\n"));
  ASSERT_EQ(::chmod((bin + "/powershell.exe").c_str(), 0755), 0);
  ASSERT_TRUE(sshd_->SetEnv({"PATH=" + bin + ":/usr/bin:/bin"}));
  // The script holds a quote mark outside ASCII and 12000 filler characters. The first tests the
  // encoding; the second makes the script far longer than the limit of 1000 checked for the
  // command line below, so it can only have come on standard input.
  const std::vector<std::string> argv = {"powershell.exe", "-NoProfile", "-NonInteractive",
                                         "-Command",
                                         "Write-Output 'it’s'\n" + std::string(12000, '#')};
  // Calling RemoteArgv directly with the same arguments gives the line and the input that Execute
  // is expected to use. The expected output is built from them rather than from copied text.
  auto remote = ownerssh::RemoteArgv(argv, true);
  ASSERT_TRUE(remote) << remote.error().Message();
  base::BufferWriter out;
  auto got =
      ownerssh::Execute(base::Context::Background(), *client_, opts_, true, argv, &out, nullptr);
  ASSERT_TRUE(got.Err) << got.Err.error().Message() << sshd_->Log();
  EXPECT_EQ(got.ExitCode, 0);
  // The encoded wrapper is the last word of the line, so everything after the last space is taken.
  // It has to show up as the argument that follows -EncodedCommand.
  const std::string encoded = remote->Line.substr(remote->Line.rfind(' ') + 1);
  EXPECT_EQ(std::string(base::AsString(out.Data())),
            "-NoProfile\n-NonInteractive\n-OutputFormat\nText\n-EncodedCommand\n" + encoded +
                "\n--\n" + remote->Input);
  EXPECT_LT(remote->Line.size(), 1000u);
}

TEST_F(OwnerExecE2ETest, CancelMidRunThenMore) {
  // Cancels from inside the first write, so the cancellation comes when the remote command has
  // surely started and not while ssh is still connecting. It reports the full length as written; a
  // short count would be a write error and could hide the cancellation as the cause.
  class CancelOnFirstByte final : public base::Writer {
   public:
    explicit CancelOnFirstByte(base::CancelFunc c) : c_(std::move(c)) {}
    base::Result<size_t> Write(base::ByteView b) override {
      c_();
      return b.size();
    }
    base::CancelFunc c_;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  CancelOnFirstByte out(cancel);
  // The sleep is far longer than any wait in the test, so a return within the test's time comes
  // from the cancellation. The error has to match both ErrCanceled and ExecutionError, which lets
  // callers ask either question.
  auto got = Exec({"sh", "-c", "echo started; sleep 600"}, &out, ctx);
  ASSERT_FALSE(got.Err);
  EXPECT_TRUE(base::Is(got.Err.error(), base::ErrCanceled)) << got.Err.error().Message();
  EXPECT_TRUE(base::As<ownerssh::ExecutionError>(got.Err.error()));
  EXPECT_TRUE(tunnel_->WaitIdle(20s));

  // Commands one after another each get their own forward.
  for (int i = 0; i < 3; i++) {
    // A command after a cancelled one shows that the cancellation left no shared state behind in
    // the client or on the device.
    base::BufferWriter w;
    auto r = Exec({"printf", "run%s", std::to_string(i)}, &w);
    ASSERT_TRUE(r.Err) << r.Err.error().Message();
    EXPECT_EQ(std::string(base::AsString(w.Data())), "run" + std::to_string(i));
  }
  EXPECT_TRUE(tunnel_->WaitIdle(20s));
}

// A loopback echo service the device forwards to.
class Echo {
 public:
  // Port 0 lets the system choose, and the address is read back after the bind, so tests can run
  // side by side. The accept thread starts last, once the listener it uses exists.
  explicit Echo(const char* listen = "127.0.0.1:0") {
    listener_ = base::ListenTCP(listen).value();
    address_ = listener_->LocalAddr().address;
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        // The connection is shared: the worker thread reads and writes it, while conns_ keeps it
        // reachable so that the destructor can close it under a worker that is blocked in a read.
        std::shared_ptr<base::Conn> conn = std::move(*c);
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          base::Bytes buf(4096);
          // Sends back each block as it arrives and leaves on a failed read or write, the end of
          // the input included. Closing the write side afterwards hands the end on to the client,
          // which RoundTrip waits for.
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || !base::WriteAll(*conn, base::ByteView(buf).first(*n))) break;
          }
          base::IgnoreError(base::CloseWrite(*conn));
        });
      }
    });
  }
  // The order avoids a hang. Closing the listener ends the accept loop, and after the join no
  // connection can be added. Closing the connections then frees blocked workers, and clearing
  // threads_ joins them. The workers do not take mu_, so joining while it is held cannot deadlock.
  ~Echo() {
    base::IgnoreError(listener_->Close());
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) base::IgnoreError(c->Close());
    threads_.clear();
  }
  const std::string& Address() const { return address_; }

 private:
  std::unique_ptr<base::Listener> listener_;
  std::string address_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Conn>> conns_;
  std::vector<std::jthread> threads_;
  std::jthread accept_;
};

// The folder of the control socket of the master forwarding listen_spec,
// found in its command line; empty when no such master runs.
std::string MasterFolder(const std::string& listen_spec) {
  // Walks the processes in /proc and splits each command line at its NUL bytes. A process that has
  // gone or cannot be read gives no arguments and is passed over. The caller must look while the
  // master runs, since the folder's name is known from nowhere else.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] != "-L" || args[i + 1] != listen_spec) continue;
      for (size_t k = 0; k + 1 < args.size(); k++) {
        if (args[k] == "-S") return base::DirName(args[k + 1]);
      }
    }
  }
  return "";
}

// Sends the text, ends the sending side and returns what comes back until the end. An error is
// returned as its message, so a caller's comparison with the expected text fails and shows the
// reason.
std::string RoundTrip(const std::string& listen, std::string_view text) {
  auto c = base::DialTCP(base::Context::Background(), listen);
  if (!c) return c.error().Message();
  // The deadline turns a stuck forward into a failed comparison. The write side is closed further
  // down because the echo service ends its answer only when its input ends; otherwise the read to
  // the end would run into this deadline.
  base::IgnoreError((*c)->SetDeadline(base::MonoClock::now() + 20s));
  if (auto st = base::WriteAll(**c, base::AsBytes(text)); !st) return st.error().Message();
  base::IgnoreError(base::CloseWrite(**c));
  auto all = base::ReadAllLimited(**c, 1 << 20);
  return all ? std::string(base::AsString(*all)) : all.error().Message();
}

TEST_F(OwnerExecE2ETest, MasterForwardCarriesBytesAndLeavesNothing) {
  Echo echo;
  auto t = ownerssh::StartTunnel(base::Context::Background(), *client_, "127.0.0.1:0",
                                 echo.Address(), 5min, opts_);
  ASSERT_TRUE(t) << t.error().Message();
  const auto info = (*t)->Info();
  EXPECT_EQ(info.Mode, "owner-ssh");
  EXPECT_EQ(info.Target, echo.Address());
  // The tunnel was asked for port 0, and Info has to report the port that was really bound, since
  // callers connect with it. The mode is owner-ssh because the pairing does not grant the echo
  // service's address.
  EXPECT_NE(info.Listen, "127.0.0.1:0");
  EXPECT_EQ(RoundTrip(info.Listen, "ping over the master"), "ping over the master");
  EXPECT_EQ(RoundTrip(info.Listen, "second"), "second");
  // Taken before Close: once the master has gone there is no command line left to find it by. The
  // later check with the same specification must come back empty.
  const std::string folder = MasterFolder(info.Listen + ":" + echo.Address());
  ASSERT_TRUE(folder.starts_with("/tmp/quarrix-forward-")) << folder;
  ASSERT_TRUE((*t)->Close());
  EXPECT_TRUE((*t)->Wait());
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(MasterFolder(info.Listen + ":" + echo.Address()), "") << "the master still runs";
  // Two round trips went through, yet there is a single pair of records: the audit covers the
  // forward as a whole and not its connections.
  std::vector<std::string> results;
  for (auto& r : client_->Audit(1000).value_or(std::vector<audit::Record>{})) {
    if (r.Action == "owner-ssh:tcp-forward") results.push_back(r.Result);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"started", "completed"}));
  EXPECT_TRUE(tunnel_->WaitIdle(20s));
}

TEST_F(OwnerExecE2ETest, MasterForwardOverIPv6) {
  // Binding a port and closing it again finds out whether the machine has an IPv6 loopback at all;
  // only then does a failure further down say anything about the forward.
  auto probe = base::ListenTCP("[::1]:0");
  if (!probe) GTEST_SKIP() << "no IPv6 loopback here";
  base::IgnoreError((*probe)->Close());
  Echo echo("[::1]:0");
  auto t = ownerssh::StartTunnel(base::Context::Background(), *client_, "[::1]:0", echo.Address(),
                                 5min, opts_);
  ASSERT_TRUE(t) << t.error().Message();
  // The listen address has to keep its brackets and gain a real port. RoundTrip dials this text as
  // it is, and without brackets the port could not be told from the address.
  EXPECT_TRUE((*t)->Info().Listen.starts_with("[::1]:")) << (*t)->Info().Listen;
  EXPECT_NE((*t)->Info().Listen, "[::1]:0");
  EXPECT_EQ(RoundTrip((*t)->Info().Listen, "over IPv6"), "over IPv6");
  ASSERT_TRUE((*t)->Close());
  EXPECT_TRUE((*t)->Wait());
}

// Commands at once share the device client's reused connection, each with
// its own forward.
TEST_F(OwnerExecE2ETest, EightCommandsAtOnce) {
  auto cfg = adminconfig::Load(ConfigPath());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto resolved = cfg->Resolve(Instance());
  ASSERT_TRUE(resolved) << resolved.error().Message();
  // Reuse is switched on for this client alone, in the resolved copy and not in config.json. One
  // client object is then shared by the eight threads.
  resolved->Client.Reuse = true;
  const admincore::Client pooled = admincore::New(resolved->Client).value();
  // Declared after pooled on purpose: a future from std::async waits in its destructor, so even
  // when an assertion returns early the commands end before the client they use is destroyed.
  std::vector<std::future<std::pair<ownerssh::ExecOutcome, std::string>>> runs;
  for (int i = 0; i < 8; i++) {
    // The index is captured by value because the loop changes it while the threads run. The output
    // is collected inside the task and returned beside the outcome, so no buffer is shared between
    // commands.
    runs.push_back(std::async(std::launch::async, [&, i] {
      base::BufferWriter out;
      auto got = ownerssh::Execute(base::Context::Background(), pooled, opts_, false,
                                   {"printf", "run%s", std::to_string(i)}, &out, nullptr);
      return std::make_pair(std::move(got), std::string(base::AsString(out.Data())));
    }));
  }
  for (int i = 0; i < 8; i++) {
    auto [got, out] = runs[i].get();
    ASSERT_TRUE(got.Err) << i << ": " << got.Err.error().Message();
    EXPECT_EQ(got.ExitCode, 0);
    EXPECT_EQ(out, "run" + std::to_string(i));
  }
  // Eight requests mean that each command had a forward of its own although the connection to the
  // device is reused. With two records per command the audit then holds 8 × 2 = 16.
  EXPECT_EQ(tunnel_->Requests().size(), 8u);
  EXPECT_TRUE(tunnel_->WaitIdle(20s));
  EXPECT_EQ(OwnerRecords().size(), 16u);
}

TEST_F(OwnerExecE2ETest, MasterForwardChoicesAndFailures) {
  Echo echo;
  // The pairing grants port 22 itself: the device client's own tunnel.
  auto granted = ownerssh::StartTunnel(base::Context::Background(), *client_, "127.0.0.1:0",
                                       "127.0.0.1:22", 5min, opts_);
  ASSERT_TRUE(granted) << granted.error().Message();
  // Owner access is enabled in opts_, and the mode is still agent: a target that the pairing
  // grants is served by the device's own tunnel first.
  EXPECT_EQ((*granted)->Info().Mode, "agent");
  ASSERT_TRUE((*granted)->Close());
  // Owner access off: the device's own tunnel, which refuses a target the
  // pairing does not grant.
  ownerssh::ForwardOptions off = opts_;
  off.Enabled = false;
  auto own = ownerssh::StartTunnel(base::Context::Background(), *client_, "127.0.0.1:0",
                                   echo.Address(), 5min, off);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Message().starts_with("target-not-authorized: "))
      << own.error().Message();
  // A host key pinned under another alias: the master exits at once.
  ownerssh::ForwardOptions wrong_pin = opts_;
  wrong_pin.HostAlias = "other-pin";
  auto pin = ownerssh::StartTunnel(base::Context::Background(), *client_, "127.0.0.1:0",
                                   echo.Address(), 5min, wrong_pin);
  ASSERT_FALSE(pin);
  // The fixed beginning is the advice for the user; ssh's own words follow it. They name the alias
  // that was looked up, which is checked next, so the message shows which pin is missing.
  EXPECT_TRUE(pin.error().Message().starts_with(
      "owner-forward-unavailable: check SSH host pin, public-key access and forwarding policy: "))
      << pin.error().Message();
  EXPECT_NE(pin.error().Message().find("other-pin"), std::string::npos) << pin.error().Message();

  // A guard that starts failing once the forward is ready stops it; Wait
  // reports no error.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  ownerssh::ForwardOptions guarded = opts_;
  // The flag is shared by value with the guard, so it lives as long as the tunnel may still call
  // it. The guard has to pass while the tunnel starts and is asked again while it runs; that is
  // how the change below is noticed.
  guarded.Guard = [failing]() -> base::Status {
    if (failing->load()) return base::Error("settings changed");
    return base::Ok();
  };
  auto t = ownerssh::StartTunnel(base::Context::Background(), *client_, "127.0.0.1:0",
                                 echo.Address(), 5min, guarded);
  ASSERT_TRUE(t) << t.error().Message();
  failing->store(true);
  // Wait runs on another thread so that the test can put a limit on it. The end must arrive within
  // 30 seconds without anybody calling Close.
  auto ended = std::async(std::launch::async, [&] { return (*t)->Wait(); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

// Tunnels asked for through the page's methods: the way each target takes,
// the settings that hold while an owner forward runs, and the end of the
// application.
class OwnerTunnelE2ETest : public OwnerExecE2ETest {
 protected:
  void SetUp() override {
    OwnerExecE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The app reads config.json when it is created, so the alias and the user have to be written
    // first. The alias is the one pinned in the private home's known hosts.
    config_.Connections[0].OwnerHostAlias = "web-pin";
    config_.Connections[0].OwnerSSHUser = sshd_->User();
    ASSERT_NO_FATAL_FAILURE(WriteConfig());
    auto app = desktop::App::NewAppWith({.configPath = ConfigPath(), .home = home_});
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    // The app sends events from its own threads, so the sink and the readers below share
    // events_mu_. Payloads are kept as text and parsed when a test asks for them.
    app_->core().setEventSink([this](std::string_view name, const std::string& payload) {
      std::lock_guard lk(events_mu_);
      events_.emplace_back(std::string(name), payload);
    });
    // The check handed to Access agrees to everything, and Unlock has to be called once before the
    // other methods. All later calls go through access_, the same door that the page uses.
    access_ = std::make_unique<desktop::Access>(app_.get(), [] { return base::Ok(); });
    ASSERT_TRUE(desktop::CallMethod(*access_, "Unlock", "[]"));
  }
  // Access holds a plain pointer to the app and goes first. The app goes next, explicitly, because
  // events_ and its mutex are declared after app_ and would otherwise be destroyed while the sink
  // could still write to them. The base then takes down the device.
  void TearDown() override {
    access_.reset();
    app_.reset();
    OwnerExecE2ETest::TearDown();
  }

  base::Result<desktop::TunnelOpened> Open(const std::string& target) {
    std::string args;
    base::AppendJSONString(args, Instance());
    args = "[" + args + ",\"127.0.0.1:0\",";
    base::AppendJSONString(args, target);
    args += ",5]";
    const std::string got = TRY(desktop::CallMethod(*access_, "StartTunnelForDevice", args));
    desktop::TunnelOpened t;
    if (!base::FromJSON(got, t)) return base::Error("bad answer: " + got);
    return t;
  }
  std::vector<desktop::TunnelClosed> Closed() {
    std::lock_guard lk(events_mu_);
    std::vector<desktop::TunnelClosed> out;
    // The name is compared before the payload is parsed, so events of other kinds are not read as
    // closings. The result is a copy, which the caller can walk without the lock.
    for (const auto& [name, payload] : events_) {
      desktop::TunnelClosed c;
      if (name == desktop::kEventTunnelClosed && base::FromJSON(payload, c)) out.push_back(c);
    }
    return out;
  }
  // Empty while the tunnel is open, or when its closing has not been reported yet. Tests therefore
  // poll it and do not take one empty answer as final.
  std::optional<desktop::TunnelClosed> ClosedOf(const std::string& id) {
    for (auto& c : Closed()) {
      if (c.ID == id) return c;
    }
    return std::nullopt;
  }
  // The forwards are made by the app, but their records can be read through client_, because both
  // were built from the same config.json and its state path.
  std::vector<std::string> ForwardResults() const {
    std::vector<std::string> out;
    for (auto& r : client_->Audit(1000).value_or(std::vector<audit::Record>{})) {
      if (r.Action == "owner-ssh:tcp-forward") out.push_back(r.Result);
    }
    return out;
  }

  std::unique_ptr<desktop::App> app_;
  std::unique_ptr<desktop::Access> access_;
  std::mutex events_mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(OwnerTunnelE2ETest, EachTargetTakesItsWayAndSettingsHoldWhileItRuns) {
  Echo echo;
  auto granted = Open("127.0.0.1:22");
  ASSERT_TRUE(granted) << granted.error().Message();
  EXPECT_EQ(granted->Mode, "agent");

  auto owner = Open(echo.Address());
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->Mode, "owner-ssh");
  EXPECT_EQ(RoundTrip(owner->Listen, "through the owner forward"), "through the owner forward");

  // The page cannot change a device's settings under a running tunnel.
  desktop::DesktopConfig changed = app_->core().GetConfig();
  // The edit is made on a copy of the configuration and sent through SaveConfig, which must refuse
  // it while a tunnel is open. The round trip afterwards shows that the refused save did not
  // disturb the running forward.
  changed.Connections[0].OwnerEnabled = false;
  auto saved = desktop::CallMethod(*access_, "SaveConfig", "[" + base::ToJSON(changed) + "]");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(),
            "finish active file, Shell and Tunnel operations before changing device configuration");
  EXPECT_EQ(RoundTrip(owner->Listen, "still there"), "still there");

  // Changed by another writer, the settings stop the owner forward; an SSH
  // master forward ends without an error. The device's own tunnel stays.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) {
    // This changes the app's configuration past the check that SaveConfig makes. The owner forward
    // was started for the alias web-pin, so its guard now fails and the forward closes by itself.
    c.Connections[0].OwnerHostAlias = "other-pin";
  });
  ASSERT_TRUE(testing::Eventually([&] { return ClosedOf(owner->ID).has_value(); }, 20s));
  EXPECT_EQ(ClosedOf(owner->ID)->Error, "");
  EXPECT_FALSE(ClosedOf(granted->ID).has_value());
  // Two tunnels were open, but one pair of records is expected: the agent tunnel to port 22 is not
  // an owner forward and does not appear under this action.
  EXPECT_EQ(ForwardResults(), (std::vector<std::string>{"started", "completed"}));
  ASSERT_TRUE(desktop::CallMethod(*access_, "StopTunnel", "[\"" + granted->ID + "\"]"));
  ASSERT_TRUE(testing::Eventually([&] { return ClosedOf(granted->ID).has_value(); }, 20s));
}

TEST_F(OwnerTunnelE2ETest, ShutdownWaitsForStoppedAndOpeningForwards) {
  Echo echo;
  auto stopped = Open(echo.Address());
  ASSERT_TRUE(stopped) << stopped.error().Message();
  auto running = Open(echo.Address());
  ASSERT_TRUE(running) << running.error().Message();
  const std::string stopped_master = MasterFolder(stopped->Listen + ":" + echo.Address());
  const std::string running_master = MasterFolder(running->Listen + ":" + echo.Address());
  ASSERT_NE(stopped_master, "");
  ASSERT_NE(running_master, "");

  // A third opening waits on a device that never answers its forward.
  tunnel_->SetFaults({.stall_before_response = true});
  auto opening = std::async(std::launch::async, [&] { return Open(echo.Address()); });
  // Both conditions are needed. The app's counter shows that the third opening is under way, and
  // the third request on the device shows that it has got as far as the stalled answer. Shutdown
  // then surely meets an opening in progress.
  ASSERT_TRUE(testing::Eventually([&] {
    return desktop::AppTestPeer::startingTunnels(*app_) == 1 && tunnel_->Requests().size() >= 3;
  }, 30s));

  // StopTunnel runs beside Shutdown, so either may reach the first forward first. The checks below
  // hold for both orders, and the call itself has to succeed in both.
  auto stopping = std::async(std::launch::async, [&] {
    return desktop::CallMethod(*access_, "StopTunnel", "[\"" + stopped->ID + "\"]");
  });
  app_->Shutdown(base::Context::Background());
  // Whatever the order of the two, Shutdown returned after each forward
  // ended: masters gone, their final records written.
  EXPECT_FALSE(std::filesystem::exists(stopped_master));
  EXPECT_FALSE(std::filesystem::exists(running_master));
  EXPECT_EQ(desktop::AppTestPeer::startingTunnels(*app_), 0);
  ASSERT_EQ(opening.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(opening.get());
  EXPECT_TRUE(stopping.get());
  // The forwards end in no fixed order, so the records are counted and not compared as a list:
  // three started, the two running ones completed, and the one still opening failed.
  const auto results = ForwardResults();
  EXPECT_EQ(std::count(results.begin(), results.end(), "started"), 3);
  EXPECT_EQ(std::count(results.begin(), results.end(), "completed"), 2);
  EXPECT_EQ(std::count(results.begin(), results.end(), "failed"), 1);
}

// Native owner forwards: the pairing names an owner account, and each
// connection is relayed by python3 run on the test device under it.
class NativeForwardE2ETest : public OwnerTunnelE2ETest {
 protected:
  // Set in the constructor because Pair reads the account during SetUp, and the test framework
  // builds the fixture before it calls SetUp. An assignment in a derived SetUp after the base call
  // would come too late.
  NativeForwardE2ETest() { owner_account_ = "owner"; }

  base::Result<std::unique_ptr<admincore::ManagedTunnel>> Start(
      const std::string& listen, const std::string& target,
      std::function<base::Status()> guard = {}) {
    // Works on a copy, so a guard given for one tunnel does not stay in opts_ for the next.
    // Without an argument the guard is empty and nothing ends the tunnel from that side.
    ownerssh::ForwardOptions o = opts_;
    o.Guard = std::move(guard);
    return ownerssh::StartTunnel(base::Context::Background(), *client_, listen, target, 5min, o);
  }
  size_t Starts() const {
    // The device's threads add to the log while the test counts, hence the lock. The count takes
    // in everything run under the owner account, so tests compare two counts rather than expect a
    // fixed number.
    std::lock_guard lk(owner_log_->mu);
    return owner_log_->starts.size();
  }
};

// A failed dial gives null, which callers assert on. The deadline is set once and covers the
// connection's whole life, so a relay that stops passing bytes ends in a read error instead of a
// hang.
std::unique_ptr<base::Conn> Dial(const std::string& address) {
  auto c = base::DialTCP(base::Context::Background(), address);
  if (!c) return nullptr;
  base::IgnoreError((*c)->SetDeadline(base::MonoClock::now() + 60s));
  return std::move(*c);
}

// Reads exactly n bytes, for connections that stay open and so have no end to read up to. An error
// comes back as its message, which then fails the caller's comparison.
std::string ReadN(base::Conn& c, size_t n) {
  std::string got(n, '\0');
  auto r = base::ReadFull(c, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()), n));
  return r ? got : r.error().Message();
}

// A target that greets, ends its sending side and reads until the end.
class Greeter {
 public:
  // Serves one connection at a time on the accept thread and stays with it until the client ends
  // its side. Closing the write side straight after the greeting makes the target the first to
  // finish, the reverse of what RoundTrip does.
  Greeter() {
    listener_ = base::ListenTCP("127.0.0.1:0").value();
    accept_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        base::IgnoreError(base::WriteAll(**c, base::AsBytes(std::string_view("hello"))));
        base::IgnoreError(base::CloseWrite(**c));
        base::IgnoreError(base::ReadAllLimited(**c, 1 << 20));
      }
    });
  }
  // The join waits for the connection in service as well, so a client has to be gone first. In the
  // test the client is declared after the Greeter and is therefore destroyed before it.
  ~Greeter() {
    base::IgnoreError(listener_->Close());
    accept_.join();
  }
  std::string Address() const { return listener_->LocalAddr().address; }

 private:
  std::unique_ptr<base::Listener> listener_;
  std::jthread accept_;
};

TEST_F(NativeForwardE2ETest, RelaysBothHalfClosesAndHoldsSixteenAtOnce) {
  Echo echo;
  auto t = Start("127.0.0.1:0", echo.Address());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Info().Mode, "owner-native");
  // The local side ends its input: the rest of the answer still arrives.
  EXPECT_EQ(RoundTrip((*t)->Info().Listen, "half closed here"), "half closed here");

  // Sixteen relays at once; the seventeenth waits, already accepted.
  std::vector<std::unique_ptr<base::Conn>> held;
  // The echoed byte proves that each relay is really up before the next is opened. A successful
  // dial would prove less, since the local side accepts before a relay exists.
  for (int i = 0; i < 16; i++) {
    held.push_back(Dial((*t)->Info().Listen));
    ASSERT_TRUE(held.back());
    ASSERT_TRUE(base::WriteAll(*held.back(), base::AsBytes(std::string_view("x"))));
    ASSERT_EQ(ReadN(*held.back(), 1), "x") << i;
  }
  // Taken once the sixteen relays are running. The second round of bytes on the held connections
  // gives a seventeenth start time to happen and shows that the waiting client does not block the
  // others; the count must still be the same.
  const size_t before = Starts();
  auto waiting = Dial((*t)->Info().Listen);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(base::WriteAll(*waiting, base::AsBytes(std::string_view("late"))));
  for (auto& c : held) {
    ASSERT_TRUE(base::WriteAll(*c, base::AsBytes(std::string_view("y"))));
    ASSERT_EQ(ReadN(*c, 1), "y");
  }
  EXPECT_EQ(Starts(), before) << "a seventeenth relay started";
  // Closing one connection frees a place. The waiting client's bytes were sent before it had a
  // relay, so reading "late" shows that they were kept and delivered once the relay began.
  base::IgnoreError(held[0]->Close());
  EXPECT_EQ(ReadN(*waiting, 4), "late");
  held.clear();
  waiting.reset();

  // The target ends its side first: the local side reads the greeting and
  // the end.
  Greeter greeter;
  auto g = Start("127.0.0.1:0", greeter.Address());
  ASSERT_TRUE(g) << g.error().Message();
  auto c = Dial((*g)->Info().Listen);
  ASSERT_TRUE(c);
  // The client has not closed its own side, so this read can finish only if the target's end of
  // output is carried through the relay.
  auto all = base::ReadAllLimited(*c, 1 << 20);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(base::AsString(*all), "hello");

  ASSERT_TRUE((*t)->Close());
  EXPECT_TRUE((*t)->Wait());
  ASSERT_TRUE((*g)->Close());
  EXPECT_TRUE((*g)->Wait());
}

TEST_F(NativeForwardE2ETest, UnreachableTargetBindsNothing) {
  std::string port_free, closed_target;
  {
    // Both listeners are open together, so the system must give two different ports. At the
    // closing brace both are released: the first address is then free for the tunnel to bind, and
    // the second refuses connections.
    auto l = base::ListenTCP("127.0.0.1:0").value();
    port_free = l->LocalAddr().address;
    auto m = base::ListenTCP("127.0.0.1:0").value();
    closed_target = m->LocalAddr().address;
  }
  auto t = Start(port_free, closed_target);
  ASSERT_FALSE(t);
  // The start checks the destination from the device before it offers a local port. The message
  // carries that check's exit code and signal and then its output, in which Python's exception
  // name is looked for next.
  EXPECT_TRUE(t.error().Message().starts_with(
      "native-owner-forward-unavailable: destination check exited 1 signal 0: "))
      << t.error().Message();
  EXPECT_NE(t.error().Message().find("ConnectionRefusedError"), std::string::npos);
  auto again = base::ListenTCP(port_free);
  EXPECT_TRUE(again) << "the listen port stayed bound";
}

TEST_F(NativeForwardE2ETest, AFailingGuardEndsOpenConnectionsAndCloseWaits) {
  Echo echo;
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto t = Start("127.0.0.1:0", echo.Address(), [failing]() -> base::Status {
    if (failing->load()) return base::Error("owner-forward-settings-changed");
    return base::Ok();
  });
  ASSERT_TRUE(t) << t.error().Message();
  auto open = Dial((*t)->Info().Listen);
  ASSERT_TRUE(base::WriteAll(*open, base::AsBytes(std::string_view("ab"))));
  ASSERT_EQ(ReadN(*open, 2), "ab");
  failing->store(true);
  // Unlike the master forward, where Wait reports no error in this case, the native forward hands
  // back the guard's own error. The page shows this text to the user.
  base::Status ended = (*t)->Wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "owner-forward-settings-changed");
  // The open connection has to end with nothing left to read. A read error is replaced by a single
  // byte, so it would fail this check too and not pass as an empty end.
  EXPECT_FALSE(base::ReadAllLimited(*open, 1 << 20).value_or(base::Bytes{1}).size() > 0);

  // Close returns once every connection has ended; Wait then reports none.
  // The second connection is made once the first relays: this client opens
  // a relay connection per command, and the relay lets only one console at
  // a time wait for the device.
  auto u = Start("127.0.0.1:0", echo.Address());
  ASSERT_TRUE(u) << u.error().Message();
  std::unique_ptr<base::Conn> a, b;
  for (auto* c : {&a, &b}) {
    *c = Dial((*u)->Info().Listen);
    ASSERT_TRUE(*c);
    ASSERT_TRUE(base::WriteAll(**c, base::AsBytes(std::string_view("z"))));
    ASSERT_EQ(ReadN(**c, 1), "z");
  }
  ASSERT_TRUE((*u)->Close());
  EXPECT_TRUE((*u)->Wait());
  for (auto* c : {a.get(), b.get()}) {
    // Here a read error is accepted as well as an empty end, since Close may cut the connections
    // off. What may not come is further data.
    auto rest = base::ReadAllLimited(*c, 1 << 20);
    EXPECT_TRUE(!rest || rest->empty());
  }
  // After Close the local port must be gone too. A dial that still succeeded would mean that the
  // listener had outlived its tunnel.
  EXPECT_FALSE(base::DialTCP(base::Context::Background(), (*u)->Info().Listen));
}

TEST_F(NativeForwardE2ETest, ThroughThePageASettingsChangeClosesWithItsError) {
  Echo echo;
  auto granted = Open("127.0.0.1:22");
  ASSERT_TRUE(granted) << granted.error().Message();
  EXPECT_EQ(granted->Mode, "agent");
  auto native = Open(echo.Address());
  ASSERT_TRUE(native) << native.error().Message();
  EXPECT_EQ(native->Mode, "owner-native");
  EXPECT_EQ(RoundTrip(native->Listen, "natively"), "natively");
  // TunnelEnabled is a different setting from the alias changed in the master forward's test, and
  // the guard has to watch it as well. The closing event then carries the guard's text, where the
  // master forward's was empty.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) {
    c.Connections[0].TunnelEnabled = false;
  });
  ASSERT_TRUE(testing::Eventually([&] { return ClosedOf(native->ID).has_value(); }, 20s));
  EXPECT_EQ(ClosedOf(native->ID)->Error, "owner-forward-settings-changed");
  EXPECT_FALSE(ClosedOf(granted->ID).has_value());
}

// Native SSH access through the page: where the command-line program is
// found, the copyable forward command, and the devices' SSH names kept in
// step with the managed configuration.
// Lowers this process's file size limit for its lifetime; writes past it
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered; in the other order a write in between could
  // end the process. Only the soft limit is changed, so the destructor can raise it again without
  // privilege. The limit holds for every thread and file of the process, so the object's scope
  // should be small.
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undone in the reverse order: the limit goes back up while the signal is still ignored, so
  // there is no moment with both the low limit and the default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }

 private:
  rlimit saved_{};
  struct sigaction old_action_ {};
};

class NativeSSHAccessE2ETest : public OwnerTunnelE2ETest {
 protected:
  // /usr/local/bin is one folder for the whole test run, while home_ is new for each test. A
  // program left there would be found by the next test and win over its per-user one. The
  // error_code form keeps a missing file from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove("/usr/local/bin/quarrix", ec);
    OwnerTunnelE2ETest::TearDown();
  }
  std::string UserCLI() const { return home_ + "/.local/bin/quarrix"; }
  // Removes whatever an earlier case left, then writes a stub if one is wanted. The stub's
  // contents do not matter, since the code under test looks at its presence and its execute bits.
  // The mode is set last because the file is created by WriteText.
  static void Program(const std::string& path, bool present, mode_t mode = 0755) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!present) return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_NO_FATAL_FAILURE(WriteText(path, "#!/bin/sh\n"));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string Managed() const { return desktop::ReadAll(home_ + "/.ssh/quarrix/config"); }
  // Turns strings into a JSON argument list: {"a", "b"} becomes ["a","b"] and an empty list
  // becomes []. Methods that take numbers need another helper, since everything here is quoted.
  base::Result<std::string> Page(std::string_view method, std::vector<std::string> args) {
    std::string json = "[";
    for (size_t i = 0; i < args.size(); i++) {
      if (i > 0) json += ",";
      base::AppendJSONString(json, args[i]);
    }
    return desktop::CallMethod(*access_, method, json + "]");
  }
  // Reads the names from the file and not from the app, so that a test can compare what is stored
  // with what the app holds in memory. A file that cannot be loaded is reported and gives an empty
  // map.
  std::map<std::string, adminconfig::SSHNames> StoredNames() const {
    auto cfg = adminconfig::Load(ConfigPath());
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? cfg->NativeSSHAliases : std::map<std::string, adminconfig::SSHNames>{};
  }
};

TEST_F(NativeSSHAccessE2ETest, TheProgramIsFoundSystemWideThenPerUser) {
  struct Case {
    const char* name;
    bool system, user;
    mode_t user_mode;
    std::string used;  // the program the managed file calls; empty: refused
    std::string error;
  };
  const std::string refused_system = "install the current Quarrix CLI at /usr/local/bin/quarrix first";
  // The third row names the per-user path in its error because a file is there but cannot be
  // executed; with no file at all the error names the system-wide path. The first row shows that
  // execute permission for the owner alone is enough.
  const Case cases[] = {
      {"per-user only", false, true, 0700, UserCLI(), ""},
      {"both", true, true, 0755, "/usr/local/bin/quarrix", ""},
      {"per-user without execute bits", false, true, 0600, "",
       "install the current Quarrix CLI at " + UserCLI() + " first"},
      {"neither", false, false, 0, "", refused_system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Program("/usr/local/bin/quarrix", c.system));
    ASSERT_NO_FATAL_FAILURE(Program(UserCLI(), c.user, c.user_mode));
    auto got = Page("PrepareNativeSSHAccess", {});
    // Reading renders without writing, and never needs the program.
    auto read = Page("GetNativeSSHAccess", {});
    ASSERT_TRUE(read) << read.error().Message();
    if (c.used.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Preparing and reading must give the same answer, which ties the text returned by the writing
    // method to the one rendered without a write.
    EXPECT_EQ(*got, *read);
    desktop::NativeSSHAccess access;
    ASSERT_TRUE(base::FromJSON(*got, access));
    EXPECT_EQ(access.ConfigPath, home_ + "/.ssh/quarrix/config");
    ASSERT_EQ(access.Entries.size(), 1u);
    EXPECT_EQ(access.Entries[0].Alias, "web");
    EXPECT_NE(Managed().find(ownerssh::ShellQuote(c.used) + " ssh-proxy "), std::string::npos)
        << Managed();
  }
}

// The forward command as /bin/sh splits it, one word per argument.
std::vector<std::string> ShellWords(const std::string& command) {
  // The command begins with the word ssh, and the shell function of that name takes the client's
  // place. It prints each argument followed by a NUL, so the words come back as the shell split
  // them and no connection is made.
  auto r = RunProgram("/bin/sh", {"-c", "ssh() { printf '%s\\0' \"$@\"; }; " + command});
  std::vector<std::string> words;
  std::string_view rest = r.out;
  // Cuts the output at each NUL. An empty argument gives an empty word and is kept. Should the
  // last word lack its NUL, the rest is taken whole and the view is emptied, so the loop ends.
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return words;
}

TEST_F(NativeSSHAccessE2ETest, ForwardCommands) {
  ASSERT_NO_FATAL_FAILURE(Program(UserCLI(), true));
  const std::string mapping =
      "Owner SSH mapping needs a loopback IP and a fixed local port, for example 127.0.0.1:11443 "
      "(not port 0)";
  const std::string target =
      "remote target must be an exact reachable IP:port, for example 192.168.1.68:10443";
  struct Case {
    const char* local;
    const char* remote;
    std::string error;  // empty: the command, with this -L argument
    const char* spec;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "192.168.1.68:10443", mapping, ""},
      {"localhost:8080", "192.168.1.68:10443", mapping, ""},
      {"127.0.0.01:80", "192.168.1.68:10443", mapping, ""},
      {"192.168.1.5:8080", "192.168.1.68:10443", mapping, ""},
      {"127.0.0.1:11443", "0.0.0.0:22", target, ""},
      {"127.0.0.1:11443", "[::]:22", target, ""},
      {"127.0.0.1:11443", "224.0.0.1:5000", target, ""},
      {"127.0.0.1:11443", "192.168.1.68:10443", "", "127.0.0.1:11443:192.168.1.68:10443"},
      {"[::1]:8080", "[fe80::1]:22", "", "[::1]:8080:[fe80::1]:22"},
      {"127.0.0.1:2222", "127.0.0.1:22", "", "127.0.0.1:2222:127.0.0.1:22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " " + c.remote);
    auto got = Page("OwnerSSHForwardCommand", {Instance(), c.local, c.remote});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::string command;
    ASSERT_TRUE(base::FromJSON(*got, command));
    // The options make the forward a connection of its own: -N runs no remote command, and
    // switching off the control socket keeps it from joining a master that would outlive or refuse
    // it. With ExitOnForwardFailure a busy local port ends ssh instead of leaving a session that
    // forwards nothing. The current name comes last.
    EXPECT_EQ(ShellWords(command),
              (std::vector<std::string>{"-F", home_ + "/.ssh/quarrix/config", "-N", "-o",
                                        "ExitOnForwardFailure=yes", "-o", "ControlMaster=no", "-o",
                                        "ControlPath=none", "-L", c.spec, "web"}));
  }
  // A path with a single quote stays one word.
  auto quoted = desktop::ownerSSHForwardCommand("/tmp/it's here/config", "web", "127.0.0.1:1",
                                                "10.0.0.1:2");
  ASSERT_TRUE(quoted);
  // Word 1 is the value of -F. A path quoted wrongly would either break the shell's parsing or
  // spread over several words, and this index would then hold just a part of it.
  EXPECT_EQ(ShellWords(*quoted)[1], "/tmp/it's here/config");

  // Owner access off for the device: its own message, nothing prepared.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) {
    c.Connections[0].OwnerEnabled = false;
  });
  auto off = Page("OwnerSSHForwardCommand", {Instance(), "127.0.0.1:2222", "127.0.0.1:22"});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "Owner superuser access is disabled for this device in Settings");
}

TEST_F(NativeSSHAccessE2ETest, NamesChangeWithTheManagedFileOrNotAtAll) {
  ASSERT_NO_FATAL_FAILURE(Program(UserCLI(), true));
  auto renamed = Page("UpdateNativeSSHName", {Instance(), "next"});
  ASSERT_TRUE(renamed) << renamed.error().Message();
  // A rename has to reach three places: the stored configuration, the managed ssh file and the
  // app's memory. The next checks look at the other two.
  EXPECT_EQ(StoredNames().at(Instance()).Current, "next");
  EXPECT_NE(Managed().find("Host next"), std::string::npos);
  EXPECT_EQ(app_->core().GetConfig().NativeSSHAliases.at(Instance()).Current, "next");

  // Refusals change nothing.
  std::ofstream(home_ + "/.ssh/config", std::ios::app) << "Host userbox\n  HostName 10.0.0.9\n";
  const auto before = StoredNames();
  const std::string managed_before = Managed();
  struct Case {
    const char* method;
    const char* name;
    std::string error;
  };
  // userbox is refused because the user's own configuration now has a Host line for it, and
  // never-used because it is not among the earlier names. After each refusal both the stored names
  // and the managed file have to be as they were.
  const Case cases[] = {
      {"UpdateNativeSSHName", "userbox", "SSH name conflicts with an existing user SSH host"},
      {"DeleteNativeSSHHistory", "never-used", "only an existing historical SSH name can be removed"},
  };
  for (const Case& c : cases) {
    auto got = Page(c.method, {Instance(), c.name});
    ASSERT_FALSE(got) << c.method;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(StoredNames(), before);
    EXPECT_EQ(Managed(), managed_before);
  }
  auto removed = Page("DeleteNativeSSHHistory", {Instance(), "old"});
  ASSERT_TRUE(removed) << removed.error().Message();
  const std::vector<std::string> history = StoredNames().at(Instance()).History;
  EXPECT_EQ(std::find(history.begin(), history.end(), "old"), history.end());

  // An install that fails after the write puts the old names back.
  const auto kept = StoredNames();
  // Without execute bits the program no longer counts as installed. The names are written before
  // the install step notices this, so the refusal has to undo that write.
  ASSERT_EQ(::chmod(UserCLI().c_str(), 0600), 0);
  auto failed = Page("UpdateNativeSSHName", {Instance(), "third"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "install the current Quarrix CLI at " + UserCLI() + " first");
  EXPECT_EQ(StoredNames(), kept);
  EXPECT_EQ(app_->core().GetConfig().NativeSSHAliases, kept);

  // The install fails and so does the write that would put the old names
  // back: a file size limit lets the shorter new document through but not
  // the old one. Both errors come back, and memory keeps what the file holds.
  const std::vector<std::string> older = kept.at(Instance()).History;
  ASSERT_FALSE(older.empty());
  struct stat written {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &written), 0);
  base::Result<std::string> both = base::Error("not run");
  {
    // One byte less than the present size. The document without one earlier name is shorter and
    // fits, so the first write succeeds. Putting the old names back needs the full size and fails
    // with EFBIG. The limit is lifted at the closing brace, before the checks read or write
    // anything.
    FileSizeLimit limit(written.st_size - 1);
    both = Page("DeleteNativeSSHHistory", {Instance(), older[0]});
  }
  ASSERT_FALSE(both);
  const std::string message = both.error().Message();
  // The install error comes first, then a newline, then the error of the failed write. Losing
  // either would hide from the user why the names and the managed file differ.
  EXPECT_TRUE(message.starts_with("install the current Quarrix CLI at " + UserCLI() + " first\n"))
      << message;
  EXPECT_NE(message.find("too large"), std::string::npos) << message;
  const auto stored = StoredNames();
  const auto& now = stored.at(Instance()).History;
  // The write back failed, so the file keeps the shorter list. The app's memory must follow the
  // file here and not return to the old names.
  EXPECT_EQ(std::find(now.begin(), now.end(), older[0]), now.end());
  EXPECT_EQ(app_->core().GetConfig().NativeSSHAliases, stored);
}

TEST_F(NativeSSHAccessE2ETest, ConcurrentRenamesAndPreparationsEndInStep) {
  ASSERT_NO_FATAL_FAILURE(Program(UserCLI(), true));
  std::atomic<bool> renaming{true};
  // Prepares the managed file over and over beside the renames. Each preparation renders from the
  // configuration it sees, so without a common order a slow one could write an older name over a
  // newer one.
  std::jthread preparing([&] {
    while (renaming.load()) base::IgnoreError(app_->owner().PrepareNativeSSHAccess());
  });
  for (int i = 0; i < 200; i++) {
    // The names alternate: round 0 sets name-a and drops name-b, round 1 sets name-b and drops
    // name-a. In round 0 there is no name-b to drop yet, so that call's error is ignored.
    auto got = app_->owner().UpdateNativeSSHName(Instance(), i % 2 ? "name-b" : "name-a");
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    // Earlier names collect up to their limit; dropping one keeps room.
    base::IgnoreError(app_->owner().DeleteNativeSSHHistory(Instance(), i % 2 ? "name-a" : "name-b"));
  }
  renaming = false;
  preparing.join();
  // Rendering once more from the final configuration gives the text the file should hold. A stale
  // last write from the other thread would show as a difference.
  auto want = ownerssh::Render(ConfigPath(), UserCLI(), home_ + "/.ssh/quarrix");
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_EQ(Managed(), want->Text);
}

// The embedded owner shell: ssh on a pseudo-terminal through an owner SSH
// tunnel to the real sshd, driven through the page's methods.
class OwnerShellE2ETest : public OwnerTunnelE2ETest {
 protected:
  // Takes the argument list as finished JSON, because these methods mix strings and numbers.
  // Strings go through Quoted first, numbers are written as they are.
  base::Result<std::string> Page(std::string_view method, const std::string& json_args) {
    return desktop::CallMethod(*access_, method, json_args);
  }
  static std::string Quoted(std::string_view s) {
    std::string out;
    base::AppendJSONString(out, s);
    return out;
  }
  base::Result<desktop::ShellOpened> StartOwnerShell(std::string_view alias, uint32_t rows,
                                                     uint32_t cols,
                                                     std::string_view instance = {}) {
    // An empty instance means the test's own device and lets most calls leave it out. An empty
    // alias is passed on as it is, and the method then takes the one from the settings.
    const std::string got = TRY(Page(
        "StartEmbeddedOwnerShell", "[" + Quoted(instance.empty() ? Instance() : instance) + "," +
                                       Quoted(alias) + "," + std::to_string(rows) + "," +
                                       std::to_string(cols) + "]"));
    desktop::ShellOpened opened;
    if (!base::FromJSON(got, opened)) return base::Error("bad answer: " + got);
    return opened;
  }
  base::Status Write(const std::string& id, std::string_view text) {
    // Terminal input may hold any bytes, so it crosses the JSON call as base64. Output comes back
    // the same way and is decoded in Output.
    TRY(Page("WriteShell", "[" + Quoted(id) + "," + Quoted(base::Base64Encode(base::AsBytes(text))) + "]"));
    return base::Ok();
  }
  // Returns the events of one name in the order they arrived, parsed into T. Each payload gets a
  // fresh object, so fields that one event leaves out are not filled from the event before.
  template <class T>
  std::vector<T> Events(std::string_view name) {
    std::lock_guard lk(events_mu_);
    std::vector<T> out;
    for (const auto& [n, payload] : events_) {
      T e;
      if (n == name && base::FromJSON(payload, e)) out.push_back(e);
    }
    return out;
  }
  std::string Output(const std::string& id) {
    std::string out;
    // Each event is decoded by itself, since its base64 is complete, and the pieces are joined in
    // order. A text may be split over several events, so tests search the joined output and not
    // single events.
    for (const auto& e : Events<desktop::ShellEvent>(desktop::kEventShellData)) {
      if (e.ID == id) out += base::AsString(base::Base64Decode(e.Data).value_or(base::Bytes{}));
    }
    return out;
  }
  std::vector<desktop::ShellEvent> Exits() {
    return Events<desktop::ShellEvent>(desktop::kEventShellExit);
  }
  std::optional<desktop::ShellEvent> ExitOf(const std::string& id) {
    for (const auto& e : Exits()) {
      if (e.ID == id) return e;
    }
    return std::nullopt;
  }
  std::vector<desktop::TunnelOpened> Opened() {
    return Events<desktop::TunnelOpened>(desktop::kEventTunnelOpened);
  }
  // Waits for the shell's end and its tunnel's; the shell's exit event.
  desktop::ShellEvent Ended(const std::string& shell_id, const std::string& tunnel_id) {
    // The shell and its tunnel end separately, so both are awaited. By then the app must have
    // dropped the shell from its list. When the exit does not come, the failure is recorded and a
    // default event is returned, so callers need no check for an empty value.
    EXPECT_TRUE(testing::Eventually([&] { return ExitOf(shell_id).has_value(); }, 30s))
        << Output(shell_id);
    EXPECT_TRUE(testing::Eventually([&] { return ClosedOf(tunnel_id).has_value(); }, 30s));
    EXPECT_EQ(desktop::AppTestPeer::shells(*app_), 0u);
    return ExitOf(shell_id).value_or(desktop::ShellEvent{});
  }
};

TEST_F(OwnerShellE2ETest, RunsResizesAndEnds) {
  auto shell = StartOwnerShell("", 24, 80);
  ASSERT_TRUE(shell) << shell.error().Message();
  EXPECT_EQ(shell->Profile, "owner-ssh");
  EXPECT_EQ(shell->Instance, Instance());
  EXPECT_EQ(shell->SessionID, "");
  ASSERT_EQ(Opened().size(), 1u);
  const desktop::TunnelOpened tunnel = Opened()[0];
  EXPECT_EQ(tunnel.Target, "127.0.0.1:22");

  // A terminal echoes what is typed, so searching for a word from the command would succeed before
  // anything ran. The arithmetic avoids that: the echo shows ready-$((40+2)), and ready-42 can
  // come only from the remote shell.
  ASSERT_TRUE(Write(shell->ID, "stty size; echo ready-$((40+2))\n"));
  ASSERT_TRUE(testing::Eventually([&] { return Output(shell->ID).find("ready-42") != std::string::npos; }, 30s))
      << Output(shell->ID) << sshd_->Log();
  // stty size prints rows and then columns, the order in which they were passed to the start.
  EXPECT_NE(Output(shell->ID).find("24 80"), std::string::npos) << Output(shell->ID);

  // The new size reaches the remote terminal; each look asks again.
  ASSERT_TRUE(Page("ResizeShell", "[" + Quoted(shell->ID) + ",40,100]"));
  ASSERT_TRUE(testing::Eventually([&] {
    // The size change and the typed command travel separately, so a single stty might still print
    // the old size. Each failed look types the command again until the new numbers show.
    if (Output(shell->ID).find("40 100") != std::string::npos) return true;
    base::IgnoreError(Write(shell->ID, "stty size\n"));
    std::this_thread::sleep_for(50ms);
    return false;
  }, 30s)) << Output(shell->ID);

  // The remote session ends normally: no code, its tunnel closed.
  ASSERT_TRUE(Write(shell->ID, "exit\n"));
  const desktop::ShellEvent end = Ended(shell->ID, tunnel.ID);
  // The whole event is compared, so the code and the error must have their default values besides
  // the right identifiers.
  EXPECT_EQ(end, (desktop::ShellEvent{.ID = shell->ID, .Instance = Instance()}));

  // Stopped from the page: the killed client gives -1.
  auto stopped = StartOwnerShell("web-pin", 24, 80);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_EQ(Opened().size(), 2u);
  ASSERT_TRUE(Page("StopShell", "[" + Quoted(stopped->ID) + "]"));
  EXPECT_EQ(Ended(stopped->ID, Opened()[1].ID).Code, -1);

  // A host key that does not match the alias: ssh's own words and 255.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) {
    c.Connections[0].OwnerHostAlias = "other-pin";
  });
  auto refused = StartOwnerShell("", 24, 80);
  // The start succeeds, because the tunnel opened and ssh was running; the host key is checked
  // afterwards. The refusal therefore comes as terminal output and an exit event, not as an error
  // of this call.
  ASSERT_TRUE(refused) << refused.error().Message();
  ASSERT_EQ(Opened().size(), 3u);
  EXPECT_EQ(Ended(refused->ID, Opened()[2].ID).Code, 255);
  EXPECT_NE(Output(refused->ID).find("Host key verification failed"), std::string::npos)
      << Output(refused->ID);
  EXPECT_EQ(Exits().size(), 3u);
}

TEST_F(OwnerShellE2ETest, RefusalsLeaveNoTunnelOrShell) {
  struct Case {
    const char* name;
    std::string instance, alias;
    uint32_t rows, cols;
    std::string error;
  };
  const std::string target = "invalid Owner terminal target or size";
  std::string upper = Instance();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The refusals come before the tunnel is opened, as the check after the loop shows. 4097 columns
  // lies beyond the accepted range, and an instance in capitals is refused instead of being
  // matched without regard to case.
  const Case cases[] = {
      {"no rows", Instance(), "", 0, 80, target},
      {"too many columns", Instance(), "", 24, 4097, target},
      {"capital instance", upper, "", 24, 80, target},
      {"another alias", Instance(), "elsewhere", 24, 80, "Owner terminal alias differs from Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = StartOwnerShell(c.alias, c.rows, c.cols, c.instance);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_TRUE(Opened().empty());

  // Eight shells of other devices, then one of this device: each refusal
  // stops the tunnel it opened.
  for (int i = 0; i < 8; i++) {
    // The handles are put straight into the registry with just an instance name, which fills it
    // without starting eight real terminals. The next start gets as far as opening its tunnel
    // before it is turned down, so that tunnel has to be closed again.
    app_->workspace().registerShell("other-" + std::to_string(i),
                        desktop::shellHandle{.instance = "other-" + std::to_string(i)});
  }
  auto ninth = StartOwnerShell("", 24, 80);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().Message(), "a shell is already active for this device");
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_TRUE(testing::Eventually([&] { return ClosedOf(Opened()[0].ID).has_value(); }, 30s));
  EXPECT_TRUE(Exits().empty());
}

TEST_F(OwnerShellE2ETest, AStartFailureSendsOneExitAndStopsTheTunnel) {
  // The tunnel opens before the program is run, so a missing program fails at the last step. That
  // step must stop the tunnel, leave no shell in the list and send exactly one exit event with the
  // code -1.
  desktop::AppTestPeer::setOwnerSSHProgram(*app_, Path("no-such-ssh"));
  auto failed = StartOwnerShell("", 24, 80);
  ASSERT_FALSE(failed);
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_TRUE(testing::Eventually([&] { return ClosedOf(Opened()[0].ID).has_value(); }, 30s));
  EXPECT_EQ(desktop::AppTestPeer::shells(*app_), 0u);
  const auto exits = Exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].Instance, Instance());
  EXPECT_EQ(exits[0].Code, -1);
  EXPECT_EQ(exits[0].Error, "");
}

// A device reached natively: the owner's shell is an agent shell under the
// pairing's owner account; no ssh, no tunnel.
class NativeOwnerShellE2ETest : public OwnerShellE2ETest {
 protected:
  NativeOwnerShellE2ETest() { owner_account_ = "owner"; }
};

TEST_F(NativeOwnerShellE2ETest, OpensTheAgentShellUnderTheOwnerAccount) {
  // With a program path that does not exist, any attempt to start ssh would fail. A shell that
  // opens anyway shows that this road does not use the client.
  desktop::AppTestPeer::setOwnerSSHProgram(*app_, Path("no-such-ssh"));
  auto shell = StartOwnerShell("", 24, 80);
  ASSERT_TRUE(shell) << shell.error().Message();
  EXPECT_NE(shell->Profile, "owner-ssh");
  // An agent shell has a session on the device and so a session identifier, which the shell over
  // ssh leaves empty.
  EXPECT_NE(shell->SessionID, "");
  EXPECT_TRUE(Opened().empty());
  {
    std::lock_guard lk(owner_log_->mu);
    EXPECT_FALSE(owner_log_->starts.empty());
  }
  ASSERT_TRUE(Page("StopShell", "[" + Quoted(shell->ID) + "]"));
  EXPECT_TRUE(testing::Eventually([&] { return ExitOf(shell->ID).has_value(); }, 30s));
}

// Terminal windows: x-terminal-emulator on PATH is the recorder, which logs
// its argv and runs the command in a private tmux server.
class OwnerTerminalE2ETest : public OwnerShellE2ETest {
 protected:
  void SetUp() override {
    // This returns before bin_ and old_path_ are set, and TearDown looks at exactly those two to
    // learn whether there is a tmux server to end and a PATH to restore.
    if (kPrivateHome.empty()) GTEST_SKIP() << "no private mount namespace here";
    // The environment changes before the test's threads start.
    bin_ = Path("bin");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
    // The recorder is found under the name the app looks for because bin_ stands first on PATH.
    std::filesystem::create_symlink(QUARRIX_TERMINAL_RECORDER, bin_ + "/x-terminal-emulator");
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    // Without remain-on-exit tmux would close the window as soon as its command ended, and the
    // text that Shows looks for would go with it.
    ASSERT_NO_FATAL_FAILURE(WriteText(Path("tmux.conf"), "set -g remain-on-exit on\n"));
    ASSERT_EQ(::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1), 0);
    // These three variables are the recorder's whole configuration: its log file, the tmux socket
    // and the tmux settings. They pass through the app to the program it launches, and since they
    // lie in the test directory, runs side by side do not mix.
    ASSERT_EQ(::setenv("QUARRIX_RECORDER_LOG", Path("recorded").c_str(), 1), 0);
    ASSERT_EQ(::setenv("QUARRIX_RECORDER_TMUX", Path("tmux.sock").c_str(), 1), 0);
    ASSERT_EQ(::setenv("QUARRIX_RECORDER_TMUX_CONF", Path("tmux.conf").c_str(), 1), 0);
    OwnerShellE2ETest::SetUp();
  }
  void TearDown() override {
    // The tmux server is killed first, because the terminals inside it still hold sessions through
    // the device that the base TearDown is about to stop. The environment is restored last, after
    // the app's threads have ended.
    if (!bin_.empty()) RunProgram("/usr/bin/tmux", {"-S", Path("tmux.sock"), "kill-server"});
    OwnerShellE2ETest::TearDown();
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* name :
         {"QUARRIX_RECORDER_LOG", "QUARRIX_RECORDER_TMUX", "QUARRIX_RECORDER_TMUX_CONF"}) {
      ::unsetenv(name);
    }
  }
  // Each line of the log is one launch, written as a JSON list. That keeps arguments with spaces
  // or newlines whole, where plain text would not. Before the first launch there is no file and
  // the result is empty.
  std::vector<std::vector<std::string>> Recorded() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(Path("recorded"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> argv;
      EXPECT_TRUE(base::FromJSON(line, argv)) << line;
      out.push_back(std::move(argv));
    }
    return out;
  }
  RunResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", Path("tmux.sock")});
    return RunProgram("/usr/bin/tmux", std::move(args));
  }
  // Waits until the window of the session shows text, looking every 50 ms.
  bool Shows(const std::string& session, std::string_view text, base::Duration limit = 30s) {
    const base::MonoTime until = base::MonoClock::now() + limit;
    while (base::MonoClock::now() < until) {
      // The option -J joins lines that the window has wrapped, so a text longer than the window's
      // width is still found. A session that does not exist yet gives empty output and is asked
      // for again until the limit.
      if (Tmux({"capture-pane", "-p", "-J", "-t", session}).out.find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Puts the built program at the per-user place where the app looks for it. It is a link made
  // without a check for an existing one, so it can be called once per test, after SetUp has set
  // home_.
  void RealCLI() {
    std::filesystem::create_directories(home_ + "/.local/bin");
    std::filesystem::create_symlink(QUARRIX_CLI_BINARY, home_ + "/.local/bin/quarrix");
  }
  static std::string ListenPortOf(const desktop::TunnelOpened& t) {
    return t.Listen.substr(t.Listen.rfind(':') + 1);
  }
  // The argument list expected from a launch: the command travels as one string and is split by
  // /bin/sh. Whatever stands in it must therefore be quoted for a shell, which the tests check by
  // comparing it literally.
  std::vector<std::string> Emulator(const std::string& command) {
    return {"x-terminal-emulator", "-e", "/bin/sh", "-c", command};
  }
  std::string bin_, old_path_;
};

TEST_F(OwnerTerminalE2ETest, NativeSSHReachesTheSshdThroughTheManagedConfiguration) {
  ASSERT_NO_FATAL_FAILURE(RealCLI());
  ASSERT_TRUE(Page("OpenNativeSSH", "[" + Quoted(Instance()) + "]"));
  ASSERT_EQ(Recorded().size(), 1u);
  // The terminal runs plain ssh with the managed file and the current name; nothing else has to be
  // on the command line, because address, proxy and host key alias come from that file.
  EXPECT_EQ(Recorded()[0],
            Emulator("/usr/bin/ssh -F " + ownerssh::ShellQuote(home_ + "/.ssh/quarrix/config") +
                     " " + ownerssh::ShellQuote("web")));
  // tmux names its first session 0. As in the embedded shell, the sum is worked out by the remote
  // shell, so seen-42 is not the echo of the typed line. id -un adds the proof that the session
  // belongs to the expected user.
  ASSERT_TRUE(Tmux({"send-keys", "-t", "0", "id -un; echo seen-$((6*7))", "Enter"}).status);
  EXPECT_TRUE(Shows("0", "seen-42")) << Tmux({"capture-pane", "-p", "-t", "0"}).out;
  EXPECT_TRUE(Shows("0", sshd_->User() + "\n"));
}

TEST_F(OwnerTerminalE2ETest, NativeShellRunsTheCommandLineProgramOnTheDevice) {
  ASSERT_NO_FATAL_FAILURE(RealCLI());
  ASSERT_TRUE(Page("OpenNativeShell", "[" + Quoted(Instance()) + "]"));
  const std::string cli = home_ + "/.local/bin/quarrix";
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0], Emulator(ownerssh::ShellQuote(cli) + " shell " + Instance() +
                                    " --config " + ownerssh::ShellQuote(ConfigPath())));
  ASSERT_TRUE(Tmux({"send-keys", "-t", "0", "echo device-$((6*7))", "Enter"}).status);
  EXPECT_TRUE(Shows("0", "device-42")) << Tmux({"capture-pane", "-p", "-t", "0"}).out;

  // With AI authorization on, the page must use the embedded terminal.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) { c.AIAuthorization.Enabled = true; });
  // The refusal must come before a launch, so the recorder's log still holds the single entry from
  // above.
  auto refused = Page("OpenNativeShell", "[" + Quoted(Instance()) + "]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "AI authorization is enabled; use the embedded terminal or an authorized CLI command");
  EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(OwnerTerminalE2ETest, OwnerSSHTerminalsThroughTheTunnel) {
  auto opened = Page("OpenNativeOwnerShell", "[" + Quoted(Instance()) + "]");
  ASSERT_TRUE(opened) << opened.error().Message();
  desktop::TunnelOpened tunnel;
  ASSERT_TRUE(base::FromJSON(*opened, tunnel));
  const std::string port = tunnel.Listen.substr(tunnel.Listen.rfind(':') + 1);
  // This terminal does not use the user's ssh settings: -F /dev/null leaves the file out, and the
  // proxy, jump and control options are switched off by name. The connection goes to the tunnel's
  // local port, so HostKeyAlias is needed to look the key up under the device's pin and not under
  // 127.0.0.1.
  const std::string command =
      "/usr/bin/ssh -F /dev/null -o StrictHostKeyChecking=yes -o HostKeyAlias=web-pin -o "
      "HostName=127.0.0.1 -o ProxyCommand=none -o ProxyJump=none -o ControlPath=none -p " +
      port + " " + sshd_->User() + "@127.0.0.1";
  ASSERT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(Recorded()[0], Emulator(command));
  ASSERT_TRUE(Tmux({"send-keys", "-t", "0", "echo owner-$((6*7))", "Enter"}).status);
  EXPECT_TRUE(Shows("0", "owner-42")) << Tmux({"capture-pane", "-p", "-t", "0"}).out;

  // The refusals of a terminal on an existing tunnel.
  Echo echo;
  auto other = Open(echo.Address());
  ASSERT_TRUE(other) << other.error().Message();
  struct Case {
    const char* name;
    std::string tunnel, alias, error;
  };
  // The first row is a live tunnel, but to the echo service and not to port 22. The last two have
  // the right tunnel and the wrong alias; here an empty alias is refused, while
  // StartEmbeddedOwnerShell takes it to mean the one from the settings.
  const Case cases[] = {
      {"another target", other->ID, "web-pin", "an active Owner SSH tunnel is required"},
      {"no such tunnel", std::string(32, 'a'), "web-pin", "an active Owner SSH tunnel is required"},
      {"empty alias", tunnel.ID, "", "Owner terminal alias differs from Settings"},
      {"other alias", tunnel.ID, "web", "Owner terminal alias differs from Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Page("OpenOwnerSSHTerminal", "[" + Quoted(c.tunnel) + "," + Quoted(c.alias) + "]");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // A user that a shell would read otherwise never reaches the command line,
  // whatever wrote the settings.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) {
    // The value holds a command separator and uses ${IFS} in place of a space, so a check for
    // blanks alone would let it through. It is set past the checks of the save method, and the
    // launch has to look at it again.
    c.Connections[0].OwnerSSHUser = "root;touch${IFS}x";
  });
  auto unsafe = Page("OpenOwnerSSHTerminal", "[" + Quoted(tunnel.ID) + ",\"web-pin\"]");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Message(), "invalid Owner SSH endpoint or host identity alias");
  EXPECT_EQ(Recorded().size(), 1u);
}

TEST_F(OwnerTerminalE2ETest, AFailingLauncherLeavesNoTunnel) {
  // Tells the recorder to end with 3, as a terminal program that cannot open its window would. The
  // variable is removed straight after the call, before any assertion can leave the test and hand
  // it on to later launches.
  ASSERT_EQ(::setenv("QUARRIX_RECORDER_EXIT", "3", 1), 0);
  auto failed = Page("OpenNativeOwnerShell", "[" + Quoted(Instance()) + "]");
  ::unsetenv("QUARRIX_RECORDER_EXIT");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 3");
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_TRUE(testing::Eventually([&] { return ClosedOf(Opened()[0].ID).has_value(); }, 30s));
  EXPECT_EQ(desktop::AppTestPeer::tunnels(*app_), 0u);
}

// With AI authorization on, a device's terminal is the owner SSH client
// through a tunnel, never the managed configuration; the tunnel stays.
TEST_F(OwnerTerminalE2ETest, AIAuthorizationTakesTheTunnelRoad) {
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) { c.AIAuthorization.Enabled = true; });
  ASSERT_TRUE(Page("OpenNativeSSH", "[" + Quoted(Instance()) + "]"));
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(Opened()[0].Target, "127.0.0.1:22");
  ASSERT_EQ(Recorded().size(), 1u);
  // The list is x-terminal-emulator, -e, /bin/sh, -c and the command, so index 4 is the command
  // line. The size is asserted first because the checks below read that index.
  ASSERT_EQ(Recorded()[0].size(), 5u);
  EXPECT_TRUE(Recorded()[0][4].starts_with("/usr/bin/ssh -F /dev/null ")) << Recorded()[0][4];
  EXPECT_TRUE(Recorded()[0][4].ends_with(" -p " + ListenPortOf(Opened()[0]) + " " + sshd_->User() +
                                         "@127.0.0.1"))
      << Recorded()[0][4];
  EXPECT_EQ(desktop::AppTestPeer::tunnels(*app_), 1u);
}

// Paths a shell would split or expand reach the program as single words.
TEST_F(OwnerTerminalE2ETest, ProgramAndConfigurationPathsArriveWhole) {
  // The folder's name holds both kinds of quotes, two forms of command substitution, a percent
  // sign, spaces and a newline. If any layer between the app and the program parsed it once too
  // often, the recorded arguments would be split or changed.
  const std::string odd = Path("it's \"q\" $(touch pwned) `touch pwned2` 100% a\nb");
  const std::string odd_home = odd + "/home";
  std::filesystem::create_directories(odd_home + "/.local/bin");
  // Here the command-line program is the recorder as well. The first log entry is then the
  // terminal's launch and the second the program's own arguments as the shell delivered them,
  // which is the list compared below.
  std::filesystem::create_symlink(QUARRIX_TERMINAL_RECORDER, odd_home + "/.local/bin/quarrix");
  const std::string odd_config = odd + "/config.json";
  std::filesystem::copy_file(ConfigPath(), odd_config);
  // A second app is created because the program and configuration paths are fixed at construction.
  // It works on a copy of the configuration in the odd folder and has its own Access, which must
  // be unlocked separately.
  auto app = desktop::App::NewAppWith({.configPath = odd_config, .home = odd_home});
  ASSERT_TRUE(app) << app.error().Message();
  desktop::Access access(app->get(), [] { return base::Ok(); });
  ASSERT_TRUE(desktop::CallMethod(access, "Unlock", "[]"));

  ASSERT_TRUE(desktop::CallMethod(access, "OpenNativeShell", "[" + Quoted(Instance()) + "]"));
  const std::vector<std::string> want = {odd_home + "/.local/bin/quarrix", "shell", Instance(),
                                         "--config", odd_config};
  ASSERT_TRUE(testing::Eventually([&] { return Recorded().size() == 2; }, 30s));
  EXPECT_EQ(Recorded()[1], want);
  EXPECT_FALSE(std::filesystem::exists(Path("pwned")));
  EXPECT_FALSE(std::filesystem::exists(Path("pwned2")));

  // The managed configuration cannot carry a newline.
  auto ssh = desktop::CallMethod(access, "OpenNativeSSH", "[" + Quoted(Instance()) + "]");
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().Message(), "invalid SSH adapter path");
  EXPECT_EQ(Recorded().size(), 2u);
}


// A device reached natively: its terminal is the command-line program's
// owner shell.
class NativeOwnerTerminalE2ETest : public OwnerTerminalE2ETest {
 protected:
  NativeOwnerTerminalE2ETest() { owner_account_ = "owner"; }
};

TEST_F(NativeOwnerTerminalE2ETest, NativeSSHOpensTheOwnerShellOfTheProgram) {
  ASSERT_NO_FATAL_FAILURE(RealCLI());
  ASSERT_TRUE(Page("OpenNativeSSH", "[" + Quoted(Instance()) + "]"));
  ASSERT_EQ(Recorded().size(), 1u);
  // The option --owner is the difference from OpenNativeShell: the program opens its shell under
  // the owner account. No tunnel may be opened on the way, which is checked after the log.
  EXPECT_EQ(Recorded()[0], Emulator(ownerssh::ShellQuote(home_ + "/.local/bin/quarrix") + " shell " +
                                    Instance() + " --owner --config " +
                                    ownerssh::ShellQuote(ConfigPath())));
  ASSERT_TRUE(Tmux({"send-keys", "-t", "0", "echo native-$((6*7))", "Enter"}).status);
  EXPECT_TRUE(Shows("0", "native-42")) << Tmux({"capture-pane", "-p", "-t", "0"}).out;
  {
    std::lock_guard lk(owner_log_->mu);
    ASSERT_FALSE(owner_log_->starts.empty());
  }
  EXPECT_TRUE(Opened().empty());

  // External owner access switched off: the embedded terminal only.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) {
    c.Capabilities.VibecodingOwner = false;
  });
  auto refused = Page("OpenNativeSSH", "[" + Quoted(Instance()) + "]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "external Owner access is disabled; use the embedded terminal");
  EXPECT_EQ(Recorded().size(), 1u);
}

// The port a process listens on (IPv4), from /proc; 0 while it has none.
uint16_t ListeningPort(pid_t pid) {
  // Finds the port in two steps, since /proc lists sockets per process without addresses and
  // addresses without processes. The inode number joins the two. A process that has ended gives an
  // empty folder listing and not an exception.
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    // A link reads like socket:[12345]. Eight characters stand before the number and one after it,
    // so for these 14 characters the length is 14 - 9 = 5, which gives 12345.
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles and is dropped. In each later line the inode is the
  // tenth column, so the nine before it are read just to get there.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is a listening socket in this table. The local address looks like 0100007F:170C,
    // and the part after the colon is the port in hexadecimal: 170C is 5900.
    if (state == "0A" && sockets.contains(inode)) {
      return static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

// A desktop server of Debian's on loopback, ended with the test.
class DesktopServer {
 public:
  static std::unique_ptr<DesktopServer> Start(const std::string& path,
                                              std::vector<std::string> args) {
    // The constructor is private, so make_unique cannot be used. The object is built first because
    // its destructor cleans up: when the program starts but opens no port within 30 seconds,
    // returning null also stops it and waits for it.
    auto s = std::unique_ptr<DesktopServer>(new DesktopServer);
    auto p = base::Process::Start(s->ctx_, base::Command{.Path = path, .Args = std::move(args)});
    if (!p) return nullptr;
    s->proc_.emplace(std::move(*p));
    // The predicate stores the port as it tests it, so the value that ended the wait is the one
    // that Port() returns. The program chose the port itself, which is why it has to be read from
    // outside.
    if (!testing::Eventually([&] { return (s->port_ = ListeningPort(s->proc_->Pid())) != 0; }, 30s)) {
      return nullptr;
    }
    return s;
  }
  ~DesktopServer() {
    cancel_();
    if (proc_) base::IgnoreError(proc_->Wait());
  }
  uint16_t Port() const { return port_; }

 private:
  // Creates the cancel function before any process exists, so the destructor can call it even when
  // the start failed.
  DesktopServer() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::optional<base::Process> proc_;
  uint16_t port_ = 0;
};

// A VNC service that greets each connection once the test lets it.
class HeldVNC {
 public:
  HeldVNC() {
    listener_ = base::ListenTCP("127.0.0.1:0").value();
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(base::Context::Background());
        if (!c) return;
        // Counted before the wait, so a test that sees the count knows the client is connected and
        // has not had its greeting. The wait blocks while the flag is false; after Release it
        // returns at once for later connections too.
        accepted_++;
        released_.wait(false);
        base::IgnoreError(base::WriteAll(**c, base::AsBytes(std::string_view("RFB 003.008\n"))));
        base::IgnoreError(base::ReadAllLimited(**c, 1 << 16));
      }
    });
  }
  // Release comes first, because the thread may be waiting for it and would otherwise not reach
  // the closed listener. The thread is the last member, so it is joined before the listener and
  // the flags it uses are destroyed.
  ~HeldVNC() {
    Release();
    base::IgnoreError(listener_->Close());
  }
  uint16_t Port() const { return base::ParseIPPort(listener_->LocalAddr().address)->port; }
  int Accepted() const { return accepted_.load(); }
  void Release() {
    released_ = true;
    released_.notify_all();
  }

 private:
  std::unique_ptr<base::Listener> listener_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> released_{false};
  std::jthread thread_;
};

// Remote desktops through owner tunnels to real servers; the viewers on
// PATH are the recorder.
class RemoteDesktopE2ETest : public OwnerTerminalE2ETest {
 protected:
  void SetUp() override {
    OwnerTerminalE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The links are made after the base SetUp, which creates bin_. With real_viewer_ set, the VNC
    // name is left out, so the search along PATH goes on to the system's own viewer.
    for (const char* viewer : {"xtigervncviewer", "xfreerdp"}) {
      if (real_viewer_ && std::string_view(viewer) == "xtigervncviewer") continue;
      std::filesystem::create_symlink(QUARRIX_TERMINAL_RECORDER, bin_ + "/" + viewer);
    }
    // The app's clock runs with an adjustable lead, which lets a test reach the end of a session
    // without waiting. The lead is atomic because the app's threads read the clock while the test
    // changes it.
    desktop::AppTestPeer::setMonoNow(*app_, [this] { return base::MonoClock::now() + skew_.load(); });
  }
  base::Result<desktop::RemoteDesktopOpened> StartDesktop(const std::string& protocol, int64_t port) {
    const std::string got = TRY(Page("StartRemoteDesktop", "[" + Quoted(Instance()) + "," +
                                                               Quoted(protocol) + "," +
                                                               std::to_string(port) + "]"));
    desktop::RemoteDesktopOpened r;
    if (!base::FromJSON(got, r)) return base::Error("bad answer: " + got);
    return r;
  }
  std::vector<desktop::RemoteDesktopOpened> Sessions() {
    std::vector<desktop::RemoteDesktopOpened> out;
    auto got = Page("GetRemoteDesktopSessions", "[]");
    EXPECT_TRUE(got && base::FromJSON(*got, out));
    return out;
  }
  std::string ListenPort(const desktop::RemoteDesktopOpened& r) {
    return r.Listen.substr(r.Listen.rfind(':') + 1);
  }
  std::atomic<base::Duration> skew_{base::Duration::zero()};
  bool real_viewer_ = false;  // the system's VNC viewer, not the recorder
};

std::string XrdpConfig(const std::string& dir, const testing::Sshd& keys, const std::string& layer) {
  const std::string ini = dir + "/xrdp-" + layer + ".ini";
  // Makes a self-signed certificate and its key. The file names do not depend on the layer, so a
  // second call replaces both; all configurations therefore have to be written before the first
  // server starts. The settings and log files carry the layer's name and can stand side by side.
  auto cert = RunProgram("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          dir + "/xrdp-key.pem", "-out", dir + "/xrdp-cert.pem", "-days", "1",
                          "-subj", "/CN=xrdp-test"});
  EXPECT_TRUE(cert.status) << cert.err;
  // With fork=false the server accepts in the process that was started, so ListeningPort finds the
  // socket under its process number and the cancellation ends all of it.
  WriteText(ini, "[Globals]\nini_version=1\nsecurity_layer=" + layer +
                     "\ncrypt_level=high\ncertificate=" + dir + "/xrdp-cert.pem\nkey_file=" + dir +
                     "/xrdp-key.pem\nssl_protocols=TLSv1.2, TLSv1.3\nautorun=\n"
                     "allow_channels=false\nmax_bpp=32\nfork=false\n"
                     "[Logging]\nLogFile=" + dir + "/xrdp-" + layer + ".log\nLogLevel=INFO\n"
                     "EnableSyslog=false\n");
  return ini;
}

TEST_F(RemoteDesktopE2ETest, VNCAndRDPThroughTheTunnel) {
  auto vnc = DesktopServer::Start("/usr/bin/Xtigervnc", {"-displayfd", "1", "-localhost", "-rfbport",
                                                         "0", "-SecurityTypes", "None"});
  if (vnc == nullptr) GTEST_SKIP() << "no Xtigervnc here";
  const std::string ini = XrdpConfig(dir_.Path(), *sshd_, "negotiate");
  const std::string standard_ini = XrdpConfig(dir_.Path(), *sshd_, "rdp");
  // The two RDP servers differ just in the security layer: the first negotiates TLS, the second
  // offers the older RDP security alone and must be turned down by the probe.
  auto rdp = DesktopServer::Start("/usr/sbin/xrdp", {"-n", "-p", "tcp://127.0.0.1:0", "-c", ini});
  auto standard =
      DesktopServer::Start("/usr/sbin/xrdp", {"-n", "-p", "tcp://127.0.0.1:0", "-c", standard_ini});
  if (rdp == nullptr || standard == nullptr) GTEST_SKIP() << "no xrdp here";

  // VNC: no file; the viewer gets the tunnel's port.
  const base::WallTime before = base::WallClock::now();
  auto first = StartDesktop("vnc", vnc->Port());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Protocol, "vnc");
  EXPECT_EQ(first->Target, "127.0.0.1:" + std::to_string(vnc->Port()));
  EXPECT_TRUE(first->Listen.starts_with("127.0.0.1:"));
  auto expires = base::ParseRFC3339(first->ExpiresAt);
  ASSERT_TRUE(expires) << first->ExpiresAt;
  // The end of the session is bracketed by clock readings from before and after the call, each
  // plus 30 minutes, so the check needs no tolerance for the time the start took.
  EXPECT_GE(*expires, before + 30min);
  EXPECT_LE(*expires, base::WallClock::now() + 30min);
  ASSERT_EQ(Recorded().size(), 1u);
  // Two colons make a VNC viewer read the number as a port; with one it could be taken for a
  // display number, which counts from 5900.
  EXPECT_EQ(Recorded()[0], (std::vector<std::string>{bin_ + "/xtigervncviewer",
                                                    "127.0.0.1::" + ListenPort(*first)}));

  // The same device, protocol and port: the session again, one more launch.
  auto again = StartDesktop("vnc", vnc->Port());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(Opened().size(), 1u);
  ASSERT_TRUE(Page("OpenRemoteDesktop", "[" + Quoted(first->ID) + "]"));
  // One launch for the first start, one for the repeated start and one for this call make three.
  // The tunnel was opened once.
  EXPECT_EQ(Recorded().size(), 3u);

  // RDP with TLS: a private file in the temporary directory, gone with the tunnel.
  auto desk = StartDesktop("rdp", rdp->Port());
  ASSERT_TRUE(desk) << desk.error().Message();
  ASSERT_EQ(Recorded().size(), 4u);
  ASSERT_EQ(Recorded()[3].size(), 2u);
  const std::string file = Recorded()[3][1];
  EXPECT_EQ(Recorded()[3][0], bin_ + "/xfreerdp");
  EXPECT_TRUE(file.starts_with("/tmp/sorvane-desktop-") && file.ends_with(".rdp")) << file;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is compared while the tunnel still runs. It holds the tunnel's local address, so it
  // is of no use afterwards and has to go with the tunnel.
  EXPECT_EQ(desktop::ReadAll(file), *remoteview::RDPFile(desk->Listen));
  const auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_LT(sessions[0].ID, sessions[1].ID);
  // A desktop session carries the identifier of its tunnel, so stopping the tunnel ends the
  // session as well. A later launch with that identifier must fail instead of starting a viewer on
  // a closed port.
  ASSERT_TRUE(Page("StopTunnel", "[" + Quoted(desk->ID) + "]"));
  ASSERT_TRUE(testing::Eventually([&] { return ClosedOf(desk->ID).has_value(); }, 30s));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Sessions().size(), 1u);
  auto gone = Page("OpenRemoteDesktop", "[" + Quoted(desk->ID) + "]");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "desktop-closed: no active desktop transport");

  // Refused by the probe: standard RDP security, a port where nothing
  // listens. Each stops its tunnel and leaves no session.
  const size_t opened_before = Opened().size();
  auto plain = StartDesktop("rdp", standard->Port());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(),
            "desktop-service-unavailable: RDP server did not negotiate TLS or CredSSP");
  auto nothing = StartDesktop("vnc", 1);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Message().starts_with("desktop-service-unavailable: "))
      << nothing.error().Message();
  // The probe goes through the tunnel, so each refused start did open one. Two more openings are
  // expected, and each must be followed by its closing.
  ASSERT_EQ(Opened().size(), opened_before + 2);
  for (size_t i = opened_before; i < Opened().size(); i++) {
    EXPECT_TRUE(testing::Eventually([&] { return ClosedOf(Opened()[i].ID).has_value(); }, 30s));
  }
  EXPECT_EQ(Sessions().size(), 1u);
  EXPECT_EQ(Recorded().size(), 4u);

  // Thirty minutes later the session cannot launch while its tunnel runs;
  // a new start opens a new session instead of failing on the old one.
  skew_ = 30min;
  // The tunnel itself has not ended, so just the lead on the clock makes the session too old to
  // launch. The message differs from the one for a closed tunnel.
  auto late = Page("OpenRemoteDesktop", "[" + Quoted(first->ID) + "]");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "desktop-closed: no matching active desktop transport");
  auto renewed = StartDesktop("vnc", vnc->Port());
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_NE(renewed->ID, first->ID);
  // The expired session is still listed because its tunnel runs, and the new one stands beside it.
  EXPECT_EQ(Sessions().size(), 2u);
}

TEST_F(RemoteDesktopE2ETest, OneStartPerDeviceAndNoClientNoTunnel) {
  HeldVNC held;
  auto first = std::async(std::launch::async, [&] { return StartDesktop("vnc", held.Port()); });
  // The server holds its greeting back, so once the connection is counted the first start is
  // certainly still in its probe. The second start then meets an opening in progress and not a
  // finished session.
  ASSERT_TRUE(testing::Eventually([&] { return held.Accepted() == 1; }, 30s));
  auto second = StartDesktop("vnc", held.Port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "desktop-opening: this device is already opening a desktop client");
  held.Release();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().Message();

  // Settings turn the device's tunnels off: no launch.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) { c.Connections[0].TunnelEnabled = false; });
  auto off = StartDesktop("vnc", held.Port());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "TCP Tunnel is disabled for this device in Settings");
  // The setting is optional, and reset returns it to unset rather than to true, so the device is
  // again as the fixture configured it.
  desktop::AppTestPeer::change(*app_, [](desktop::DesktopConfig& c) { c.Connections[0].TunnelEnabled.reset(); });

  // No RDP client on this system: refused before any tunnel.
  std::filesystem::remove(bin_ + "/xfreerdp");
  const size_t opened = Opened().size();
  auto missing = StartDesktop("rdp", held.Port());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "desktop-client-unavailable: install Windows App on Mac for RDP, Remmina on Linux, or "
            "TigerVNC on Windows for VNC");
  EXPECT_EQ(Opened().size(), opened);
  // Each pair is an input and its expected message. "RDP" stands for itself: the protocol must be
  // in small letters. The other two are ports for vnc, just below and just above the valid range
  // of 1 to 65535.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"RDP", "desktop-invalid-protocol: choose RDP or VNC"},
           {"0", "desktop-invalid-port: expected 1–65535"},
           {"65536", "desktop-invalid-port: expected 1–65535"}}) {
    auto got = name == "RDP" ? StartDesktop("RDP", 3389) : StartDesktop("vnc", std::stoll(name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), args);
  }
}

// The system's VNC viewer, started through the tunnel, shows its window on
// the VNC server's own display.
class RealViewerE2ETest : public RemoteDesktopE2ETest {
 protected:
  RealViewerE2ETest() { real_viewer_ = true; }
  void SetUp() override {
    if (kPrivateHome.empty()) GTEST_SKIP() << "no private mount namespace here";
    if (::access("/usr/bin/xtigervncviewer", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
      GTEST_SKIP() << "no xtigervncviewer or xdotool here";
    }
    // The server's display is the viewer's; both before any thread.
    vnc_ = DesktopServer::Start("/usr/bin/Xtigervnc", {"-displayfd", "1", "-localhost", "-rfbport",
                                                       "0", "-SecurityTypes", "None"});
    if (vnc_ == nullptr) GTEST_SKIP() << "no Xtigervnc here";
    // With -rfbport 0 the server listens on 5900 plus its display.
    ASSERT_GE(vnc_->Port(), 5900);
    // Turns the port back into the display's name: 5903, for example, gives :3. The viewer
    // inherits the variable through the app, so it has to be set before SetUp starts the app.
    ASSERT_EQ(::setenv("DISPLAY", (":" + std::to_string(vnc_->Port() - 5900)).c_str(), 1), 0);
    RemoteDesktopE2ETest::SetUp();
  }
  // The app and its viewer's tunnel go first; the server is a member and stops after TearDown,
  // when the fixture is destroyed.
  void TearDown() override {
    RemoteDesktopE2ETest::TearDown();
    ::unsetenv("DISPLAY");
  }
  std::unique_ptr<DesktopServer> vnc_;
};

TEST_F(RealViewerE2ETest, TheViewerShowsItsWindow) {
  auto opened = StartDesktop("vnc", vnc_->Port());
  ASSERT_TRUE(opened) << opened.error().Message();
  const base::MonoTime until = base::MonoClock::now() + 30s;
  std::string found;
  while (found.empty() && base::MonoClock::now() < until) {
    // xdotool prints the numbers of the matching windows and nothing while there are none, so the
    // output alone tells whether the viewer has appeared. Its exit status is not looked at.
    found = RunProgram("/usr/bin/xdotool", {"search", "--name", "TigerVNC"}).out;
    if (found.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(found.empty()) << "no viewer window";
}

// The system's terminal emulator itself: x-terminal-emulator on PATH is the
// real xterm, on a private X server.
class RealTerminalE2ETest : public OwnerTerminalE2ETest {
 protected:
  void SetUp() override {
    if (kPrivateHome.empty()) GTEST_SKIP() << "no private mount namespace here";
    if (::access("/usr/bin/xterm", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
      GTEST_SKIP() << "no xterm or xdotool here";
    }
    // The display is set before any thread starts.
    display_ = DesktopServer::Start("/usr/bin/Xtigervnc",
                                    {"-displayfd", "1", "-localhost", "-rfbport", "0",
                                     "-SecurityTypes", "None"});
    if (display_ == nullptr) GTEST_SKIP() << "no Xtigervnc here";
    ASSERT_GE(display_->Port(), 5900);
    ASSERT_EQ(::setenv("DISPLAY", (":" + std::to_string(display_->Port() - 5900)).c_str(), 1), 0);
    OwnerTerminalE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The base SetUp has linked the recorder under this name, and creating a link over an existing
    // one would throw, so the old one is removed first.
    std::filesystem::remove(bin_ + "/x-terminal-emulator");
    std::filesystem::create_symlink("/usr/bin/xterm", bin_ + "/x-terminal-emulator");
  }
  void TearDown() override {
    // The base goes first, while the terminal still has a display; DISPLAY is removed at the end
    // so that later tests do not inherit the name of a server that has stopped.
    OwnerTerminalE2ETest::TearDown();
    // The emulator ends with its display.
    display_.reset();
    ::unsetenv("DISPLAY");
  }
  std::unique_ptr<DesktopServer> display_;
};

TEST_F(RealTerminalE2ETest, TheWindowOpensAndRunsTheCommandLineProgram) {
  // A stub command-line program: it notes its arguments and stays open.
  const std::string cli = home_ + "/.local/bin/quarrix";
  const std::string ran = Path("ran");
  std::filesystem::create_directories(home_ + "/.local/bin");
  // The stub writes its arguments to a .part file and renames it, so once the final name exists
  // its contents are complete. The sleep keeps the window open long enough for xdotool to find it.
  ASSERT_NO_FATAL_FAILURE(WriteText(
      cli, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ownerssh::ShellQuote(ran + ".part") + " && mv " +
               ownerssh::ShellQuote(ran + ".part") + " " + ownerssh::ShellQuote(ran) +
               "\nexec sleep 60\n"));
  ASSERT_EQ(::chmod(cli.c_str(), 0755), 0);

  ASSERT_TRUE(Page("OpenNativeShell", "[" + Quoted(Instance()) + "]"));
  std::string window;
  // Both signs are needed: the window shows that xterm reached the display, the file that the
  // program ran inside it. They may appear in either order, so each round asks for both.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        window = RunProgram("/usr/bin/xdotool", {"search", "--class", "xterm"}).out;
        return !window.empty() && std::filesystem::exists(ran);
      },
      30s))
      << "window: " << window;
  // One argument per line: shell, the instance, --config and the path. A path that had been split
  // would show as extra lines.
  EXPECT_EQ(desktop::ReadAll(ran), "shell\n" + Instance() + "\n--config\n" + ConfigPath() + "\n");
}

}  // namespace
}  // namespace quarrix
