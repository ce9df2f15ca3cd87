// Owner file mode end to end: the page's per-device file methods called as
// JSON through an unlocked Access against the test device over the loopback
// relay. Its tcp-forward half reaches a private sshd in place of the
// device's own port 22 (the SSH road), its owner executor serves the native
// road and its file service the agent road.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/state/state.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/device/owner_executor.h"
#include "testing/eventually.h"
#include "testing/services/sftp_server.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDebianServer = "/usr/lib/openssh/sftp-server";
constexpr std::string_view kPin = "dev-pin";
constexpr std::string_view kOwner = "owner";

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Names in dir that a transfer's temporary file would have.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".quarrix-")) out.push_back(name);
  }
  return out;
}

// The console's ssh reaches the test's sshd, with the test home's known
// hosts, so ssh and the session binding read the same file. PATH is set
// once, before any thread.
struct SSHWrapper : testing::SSHWrapper {
  SSHWrapper() {
    // Remote text works in the temporary folder: this binary's own. Set
    // here too, as the shared sshd's thread reads the environment.
    fs::create_directory(Dir() + "/tmp");
    ::setenv("TMPDIR", (Dir() + "/tmp").c_str(), 1);
  }
  // The hostile server's fault, read by each new SFTP session.
  std::string FaultFile() const { return Dir() + "/fault"; }
};
const SSHWrapper wrapper;

// One sshd per SFTP server for the whole binary.
testing::Sshd* SharedSshd(const std::string& subsystem) {
  static std::map<std::string, std::unique_ptr<testing::Sshd>> started;
  auto& slot = started[subsystem];
  if (!slot) {
    auto s = testing::Sshd::Start(subsystem);
    if (!s) return nullptr;
    slot = std::move(*s);
  }
  return slot.get();
}

// The page's events as they arrive.
class Events {
 public:
  void Add(std::string_view name, const std::string& payload) {
    std::lock_guard l(mu_);
    got_.emplace_back(std::string(name), payload);
  }
  std::vector<TransferProgress> Progress() {
    std::lock_guard l(mu_);
    std::vector<TransferProgress> out;
    for (const auto& [n, p] : got_) {
      if (n != kEventTransferProgress) continue;
      TransferProgress v;
      EXPECT_TRUE(base::FromJSON(p, v)) << p;
      out.push_back(v);
    }
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class OwnerFilesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<WorkspaceRig>(dir_.path());
    ASSERT_TRUE(base::MkdirAllPrivate(Path("local")));
    ASSERT_TRUE(base::MkdirAllPrivate(Path("home/.ssh")));
    ASSERT_TRUE(CompilePatterns());
    ASSERT_TRUE(WriteConsoleConfig(dir_.path()));
    auto console = StartConsoleApp(
        dir_.path(),
        {.monoNow = [this] { return mono0_ + elapsed_.load(); }, .ownerFileLimits = {}},
        [this](std::string_view n, const std::string& p) { events_.Add(n, p); });
    ASSERT_TRUE(console) << console.error().Message();
    app_ = std::move(console->app);
    access_ = std::move(console->access);
  }

  void TearDown() override {
    app_.reset();
    admincore::CurrentPackage()->Pool().Close();
    if (rig_) {
      EXPECT_TRUE(rig_->StopServing());
    }
  }

  std::string Path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  std::string Remote(std::string_view name) const { return rig_->Remote(name); }
  std::string KnownHosts() const { return Path("home/.ssh/known_hosts"); }

  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return CallMethod(*access_, method, args);
  }
  std::string Must(std::string_view method, std::string_view args) {
    auto r = Call(method, args);
    EXPECT_TRUE(r) << method << " " << args << ": " << r.error().Message();
    return r.value_or("");
  }
  template <class T>
  T MustAs(std::string_view method, std::string_view args) {
    T v;
    const std::string text = Must(method, args);
    EXPECT_TRUE(base::FromJSON(text, v)) << text;
    return v;
  }
  std::string Fails(std::string_view method, std::string_view args) {
    auto r = Call(method, args);
    EXPECT_FALSE(r) << method << " " << args << " answered " << r.value_or("");
    return r ? "" : r.error().Message();
  }
  // "[instance, a, b...]" with the strings quoted.
  // Whether this process holds path open.
  static bool OpenHere(const std::string& path) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == path) return true;
    }
    return false;
  }

  std::string Args(std::initializer_list<std::string_view> strings, std::string tail = "") {
    std::string out = "[" + Quote(inst_);
    for (std::string_view s : strings) out += "," + Quote(s);
    if (!tail.empty()) out += "," + tail;
    return out + "]";
  }

  // Pairs the device with grant, gives its profile owner access under the
  // pin, and starts it.
  void Start(const state::Permission& grant) {
    auto inst = rig_->Pair(
        *app_, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge", grant,
        rig_->relay->URL());
    ASSERT_TRUE(inst) << inst.error().Message();
    inst_ = *inst;
    ASSERT_TRUE(SetOwnerSSH(
        *app_, [this](std::string_view m, std::string_view a) { return Call(m, a); }, true, kPin,
        user_));
    ASSERT_TRUE(rig_->Serve(false));
    ASSERT_EQ(app_->owner().ownerFileAlias(inst_), kPin);
  }

  // A device whose pairing grants its own SSH port, served by an sshd with
  // the subsystem; false when no sshd can run here.
  bool StartSSH(const std::string& subsystem) {
    sshd_ = SharedSshd(subsystem);
    if (sshd_ == nullptr) return false;
    user_ = sshd_->User();
    EXPECT_TRUE(wrapper.Trust(*sshd_, KnownHosts(), kPin));
    rig_->ForwardSSH(*sshd_, false);
    state::Permission grant;
    grant.Diagnostic = true;
    grant.FileRoots = {rig_->device_root};
    grant.TCPTargets = {"127.0.0.1:22"};
    Start(grant);
    return !HasFatalFailure();
  }
  size_t Sessions() const { return rig_->tunnel->Requests().size(); }

  std::vector<audit::Record> OwnerRecords() {
    std::vector<audit::Record> out;
    for (auto& r : app_->core().currentClient()->Audit(1000).value_or(std::vector<audit::Record>{})) {
      if (r.Action.starts_with("owner-sftp:")) out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<WorkspaceRig> rig_;
  Events events_;
  const base::MonoTime mono0_ = base::MonoClock::now();
  std::atomic<base::Duration> elapsed_{base::Duration(0)};
  // The short bounds a stall meets, set for it alone: everything else runs
  // under the defaults, so no watchdog fires under it however slow the
  // machine.
  OwnerFileLimits limits_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Access> access_;
  testing::Sshd* sshd_ = nullptr;
  std::string inst_, user_ = "root";
};

// The page's file work over the real sshd, with its own SFTP server and
// with Debian's: every operation, then the same calls in agent mode.
class SFTPRoadTest : public OwnerFilesE2ETest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SFTPRoadTest, OperationsInBothModes) {
  if (GetParam() != "internal-sftp" && ::access(GetParam().c_str(), X_OK) != 0) {
    GTEST_SKIP() << GetParam() << " is not installed";
  }
  if (!StartSSH(GetParam())) {
    ASSERT_FALSE(HasFatalFailure());
    GTEST_SKIP() << "no sshd";
  }
  WriteMode(Remote("a.txt"), "alpha\n", 0640);
  ASSERT_EQ(::symlink(Remote("a.txt").c_str(), Remote("link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAllPrivate(Remote("d")));
  // Names the page must get escaped, never as raw control bytes.
  WriteMode(Remote("odd/esc\x1b[2J\x07"), "", 0600);
  WriteMode(Remote("odd/bad\xff"), "", 0600);
  WriteMode(Path("local/up.bin"), std::string(100000, 'u'), 0600);
  constexpr size_t kTwoMiB = 2 * 1024 * 1024;
  WriteMode(Remote("text/full.txt"), std::string(kTwoMiB, 't'), 0600);
  WriteMode(Remote("text/over.txt"), std::string(kTwoMiB + 1, 't'), 0600);
  WriteMode(Remote("text/nul.txt"), std::string("a\0b", 3), 0600);
  WriteMode(Remote("text/latin1.txt"), "caf\xe9", 0600);
  // A file of another account: replacing it keeps its owner, group and
  // permission bits (changing owners needs root here).
  const bool root = ::geteuid() == 0;
  WriteMode(Remote("theirs.txt"), "theirs", 0604);
  if (root) {
    ASSERT_EQ(::chown(Remote("theirs.txt").c_str(), 4321, 4322), 0);
  }
  WriteMode(Path("local/taken"), "mine", 0600);
  WriteMode(Path("local/keep"), "mine", 0600);
  ASSERT_EQ(::symlink(Path("local/taken").c_str(), Path("local/link").c_str()), 0);
  ASSERT_TRUE(base::MkdirAllPrivate(Path("local/sub")));
  ASSERT_TRUE(Call("OpenLocalDirectory", "[" + Quote(Path("local")) + "]"));

  // Names reach the page escaped, never as raw control bytes.
  const std::string odd = Must("ListRemoteDirectoryForDevice", Args({Remote("odd")}));
  EXPECT_EQ(odd.find('\x1b'), std::string::npos);
  EXPECT_EQ(odd.find('\xff'), std::string::npos);
  EXPECT_NE(odd.find("esc\\u001b[2J\\u0007"), std::string::npos) << odd;
  // The listing: kinds and mode words, no "." or "..".
  const std::string listed = Must("ListRemoteDirectoryForDevice", Args({rig_->device_root}));
  admincore::RemoteFileResult dir;
  ASSERT_TRUE(base::FromJSON(listed, dir)) << listed;
  std::map<std::string, admincore::RemoteFileEntry> by_name;
  for (const auto& e : dir.Entries) by_name[e.Name] = e;
  EXPECT_FALSE(by_name.contains(".") || by_name.contains(".."));
  EXPECT_EQ(by_name["a.txt"].Kind, "file");
  EXPECT_EQ(by_name["a.txt"].Mode, 0640u);
  EXPECT_EQ(by_name["link"].Kind, "symlink");
  EXPECT_NE(by_name["link"].Mode & (1u << 27), 0u);
  EXPECT_EQ(by_name["d"].Kind, "directory");
  EXPECT_NE(by_name["d"].Mode & (1u << 31), 0u);

  const auto text = MustAs<RemoteTextFile>("OpenRemoteTextForDevice", Args({Remote("a.txt")}));
  EXPECT_EQ(text.Content, "alpha\n");
  EXPECT_EQ(text.SHA256, HexSha("alpha\n"));
  EXPECT_EQ(text.Bytes, 6);

  struct Case {
    std::string name, method, args, error;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"write without a digest", "SaveRemoteTextForDevice",
       Args({Remote("a.txt"), "beta\n", ""}, "false"), "expected file digest is required"},
      {"write over a stale digest", "SaveRemoteTextForDevice",
       Args({Remote("a.txt"), "beta\n", HexSha("old")}, "false"),
       "remote file changed; reload before saving"},
      {"write with the digest keeps the bits", "SaveRemoteTextForDevice",
       Args({Remote("a.txt"), "beta\n", HexSha("alpha\n")}, "false"), "",
       [&] {
         EXPECT_EQ(ReadAll(Remote("a.txt")), "beta\n");
         struct stat st {};
         ASSERT_EQ(::stat(Remote("a.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       }},
      {"forced write", "SaveRemoteTextForDevice", Args({Remote("a.txt"), "gamma\n", ""}, "true"),
       "", [&] { EXPECT_EQ(ReadAll(Remote("a.txt")), "gamma\n"); }},
      {"oversized text", "SaveRemoteTextForDevice",
       Args({Remote("a.txt"), std::string(2 * 1024 * 1024 + 1, 'x'), ""}, "true"),
       "text exceeds bounded UTF-8 limits"},
      {"read through a link", "OpenRemoteTextForDevice", Args({Remote("link")}),
       "text editor requires a regular UTF-8 file up to 2 MiB"},
      {"read 2 MiB", "OpenRemoteTextForDevice", Args({Remote("text/full.txt")}), "",
       [&] { EXPECT_TRUE(Leftovers(Remote("text")).empty()); }},
      {"read 2 MiB and a byte", "OpenRemoteTextForDevice", Args({Remote("text/over.txt")}),
       "text editor requires a regular UTF-8 file up to 2 MiB"},
      {"read a NUL", "OpenRemoteTextForDevice", Args({Remote("text/nul.txt")}),
       "file is not bounded UTF-8 text"},
      {"read bad UTF-8", "OpenRemoteTextForDevice", Args({Remote("text/latin1.txt")}),
       "file is not bounded UTF-8 text"},
      {"replace another account's file", "SaveRemoteTextForDevice",
       Args({Remote("theirs.txt"), "mine\n", ""}, "true"), "",
       [&] {
         EXPECT_EQ(ReadAll(Remote("theirs.txt")), "mine\n");
         struct stat st {};
         ASSERT_EQ(::stat(Remote("theirs.txt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0604u);
         if (root) {
           EXPECT_EQ(st.st_uid, 4321u);
           EXPECT_EQ(st.st_gid, 4322u);
         }
       }},
      {"relative path", "ListRemoteDirectoryForDevice", Args({"d"}),
       "Owner SFTP requires an absolute path (Windows example: /C:/project)"},
      {"mkdir", "MakeRemoteDirectoryForDevice", Args({Remote("d/e")}), "",
       [&] { EXPECT_TRUE(fs::is_directory(Remote("d/e"))); }},
      {"rename onto an existing name", "RenameRemotePathForDevice",
       Args({Remote("a.txt"), Remote("link")}, "false"), "?"},
      {"rename with overwrite", "RenameRemotePathForDevice",
       Args({Remote("a.txt"), Remote("d/e/b.txt")}, "true"), "",
       [&] { EXPECT_EQ(ReadAll(Remote("d/e/b.txt")), "gamma\n"); }},
      {"remove a full directory", "RemoveRemotePathForDevice", Args({Remote("d/e")}), "?"},
      {"remove a file", "RemoveRemotePathForDevice", Args({Remote("d/e/b.txt")}), "",
       [&] { EXPECT_FALSE(fs::exists(Remote("d/e/b.txt"))); }},
      {"remove an empty directory", "RemoveRemotePathForDevice", Args({Remote("d/e")}), "",
       [&] { EXPECT_FALSE(fs::exists(Remote("d/e"))); }},
      {"upload creates 0600", "UploadFileForDevice",
       Args({Path("local/up.bin"), Remote("up.bin")}, "false"), "",
       [&] {
         EXPECT_EQ(ReadAll(Remote("up.bin")), std::string(100000, 'u'));
         struct stat st {};
         ASSERT_EQ(::stat(Remote("up.bin").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
       }},
      {"upload onto an existing file", "UploadFileForDevice",
       Args({Path("local/up.bin"), Remote("up.bin")}, "false"), "target-exists"},
      {"upload onto a directory", "UploadFileForDevice",
       Args({Path("local/up.bin"), Remote("d")}, "true"), "destination is not a regular file"},
      {"upload from a directory", "UploadFileForDevice",
       Args({Path("local"), Remote("x.bin")}, "false"), "local source is not a regular file"},
      {"download replaces", "DownloadFileForDevice", Args({Remote("up.bin"), Path("local/taken")}),
       "", [&] { EXPECT_EQ(ReadAll(Path("local/taken")), std::string(100000, 'u')); }},
      {"download of a directory", "DownloadFileForDevice", Args({Remote("d"), Path("local/x")}),
       "remote source is not a regular file"},
      {"download onto a link", "DownloadFileForDevice",
       Args({Remote("up.bin"), Path("local/link")}), "local destination is not a regular file"},
      {"local area: no overwrite", "DownloadRemoteToLocalForDevice",
       Args({Remote("up.bin"), "taken"}, "false"), "local destination exists"},
      {"local area: onto a link", "DownloadRemoteToLocalForDevice",
       Args({Remote("up.bin"), "link"}, "true"), "local destination is not a regular file"},
      {"local area: new file", "DownloadRemoteToLocalForDevice",
       Args({Remote("up.bin"), "fresh.bin"}, "false"), "",
       [&] { EXPECT_EQ(ReadAll(Path("local/fresh.bin")), std::string(100000, 'u')); }},
      {"local area: a directory as source", "UploadLocalFileForDevice",
       Args({"sub", Remote("y.bin")}, "false"), "selected local path is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r) << *r;
      if (c.error != "?") {
        EXPECT_EQ(r.error().Message(), c.error);
      }
    }
    if (c.check) c.check();
  }
  // The upload's hash is that of what was sent.
  auto up = MustAs<admincore::TransferResult>(
      "UploadFileForDevice", Args({Path("local/up.bin"), Remote("up.bin")}, "true"));
  EXPECT_EQ(up.Hash, HexSha(std::string(100000, 'u')));
  EXPECT_EQ(up.Bytes, 100000);
  EXPECT_EQ(up.RequestID.size(), 32u);
  // Without overwrite the download commits without replacing: a file that
  // is there by then (here: before the call) stays.
  auto kept = app_->owner().ownerFileOperationContext(base::Context::Background(), inst_, "download",
                                              Remote("up.bin"), Path("local/keep"), "", "", false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), "local destination exists");
  EXPECT_EQ(ReadAll(Path("local/keep")), "mine");
  EXPECT_TRUE(Leftovers(rig_->device_root).empty());
  EXPECT_TRUE(Leftovers(Path("local")).empty());
  // Over SFTP: no progress events, and one session for all of it.
  EXPECT_TRUE(events_.Progress().empty());
  EXPECT_EQ(Sessions(), 1u);
  // Each operation has its two records under one identifier; create-text
  // is recorded as a write.
  auto created = app_->owner().ownerFileOperationContext(base::Context::Background(), inst_, "create-text",
                                                 Remote("up.bin"), "", "hi", "", false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "target-exists");
  const auto records = OwnerRecords();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.size() % 2, 0u);
  EXPECT_EQ(records.back().Action, "owner-sftp:write");
  EXPECT_EQ(records.back().Result, "failed");
  EXPECT_EQ(records[records.size() - 2].Result, "started");
  EXPECT_EQ(records[records.size() - 2].RequestID, records.back().RequestID);

  // The local area's upload sends the file it opened before the device's
  // file lock was free: the name swapped for a link meanwhile changes
  // nothing.
  WriteMode(Path("local/sub/mine.txt"), "inside", 0600);
  WriteMode(Path("secret"), "secret", 0600);
  {
    std::future<base::Result<std::string>> running;
    std::shared_ptr<RankedMutex> lock = app_->workspace().workspaceFileLock(inst_);
    std::unique_lock held(*lock);
    running = std::async(std::launch::async, [&] {
      return Call("UploadLocalFileForDevice", Args({"sub/mine.txt", Remote("mine.txt")}, "true"));
    });
    ASSERT_TRUE(
        ::quarrix::testing::Eventually([&] { return OpenHere(Path("local/sub/mine.txt")); }));
    fs::remove(Path("local/sub/mine.txt"));
    fs::create_symlink(Path("secret"), Path("local/sub/mine.txt"));
    held.unlock();
    auto done = running.get();
    EXPECT_TRUE(done) << done.error().Message();
  }
  EXPECT_EQ(ReadAll(Remote("mine.txt")), "inside");

  // Agent mode: the same calls reach the agent's file service, and the
  // transfers report progress for the device.
  Must("SetOwnerFileMode", Args({""}, "false"));
  EXPECT_EQ(app_->owner().ownerFileAlias(inst_), "");
  auto agent_list = MustAs<admincore::RemoteFileResult>("ListRemoteDirectoryForDevice",
                                                        Args({rig_->device_root}));
  EXPECT_FALSE(agent_list.Entries.empty());
  Must("UploadFileForDevice", Args({Path("local/up.bin"), Remote("agent.bin")}, "false"));
  Must("DownloadFileForDevice", Args({Remote("agent.bin"), Path("local/agent.bin")}));
  const auto progress = events_.Progress();
  ASSERT_FALSE(progress.empty());
  bool up_seen = false, down_seen = false;
  for (const auto& p : progress) {
    EXPECT_EQ(p.Instance, inst_);
    up_seen = up_seen || p.Kind == "upload";
    down_seen = down_seen || p.Kind == "download";
  }
  EXPECT_TRUE(up_seen && down_seen);
  EXPECT_EQ(Sessions(), 1u);
  // The next dashboard read puts the qualifying device back.
  Must("GetDashboard", "[]");
  EXPECT_EQ(app_->owner().ownerFileAlias(inst_), kPin);
}

INSTANTIATE_TEST_SUITE_P(Servers, SFTPRoadTest,
                         ::testing::Values(std::string("internal-sftp"),
                                           std::string(kDebianServer)),
                         [](const ::testing::TestParamInfo<std::string>& server) {
                           return server.param == "internal-sftp" ? std::string("internal")
                                                                  : std::string("debian");
                         });

// When a session is reused, counted as forwards to the sshd, on the
// injected monotonic clock; and what ends it.
TEST_F(OwnerFilesE2ETest, SessionReuseAndItsEnds) {
  if (!StartSSH("internal-sftp")) {
    ASSERT_FALSE(HasFatalFailure());
    GTEST_SKIP() << "no sshd";
  }
  const std::string list = Args({rig_->device_root});
  struct Case {
    std::string name;
    std::function<void()> change;
    size_t sessions;
  };
  const std::vector<Case> cases = {
      {"first", [] {}, 1},
      {"29 s on: reused without a probe", [&] { elapsed_ = 29s; }, 1},
      {"30 s on: probed, reused", [&] { elapsed_ = 30s; }, 1},
      {"17:59 after opening", [&] { elapsed_ = 17min + 59s; }, 1},
      {"18:00 after opening: replaced", [&] { elapsed_ = 18min; }, 2},
      {"known_hosts changed",
       [&] { WriteText(KnownHosts(), sshd_->KnownHostsLine(kPin) + "# changed\n"); }, 3},
      {"the mode set again with the same pin",
       [&] { Must("SetOwnerFileMode", Args({kPin}, "true")); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Must("ListRemoteDirectoryForDevice", list);
    EXPECT_EQ(Sessions(), c.sessions);
  }

  // Another pin closes the session and is refused by the next operation.
  Must("SetOwnerFileMode", Args({"other-pin"}, "true"));
  EXPECT_TRUE(rig_->tunnel->WaitIdle(20s));
  EXPECT_EQ(Fails("ListRemoteDirectoryForDevice", list),
            "Owner mode or SSH pin changed; reopen with current device settings");
  Must("SetOwnerFileMode", Args({kPin}, "true"));
  Must("ListRemoteDirectoryForDevice", list);
  EXPECT_EQ(Sessions(), 4u);

  // known_hosts that is no regular file, or missing: the operation fails
  // at once, after its start record.
  ASSERT_EQ(::unlink(KnownHosts().c_str()), 0);
  EXPECT_NE(Fails("ListRemoteDirectoryForDevice", list).find("known_hosts"), std::string::npos);
  ASSERT_EQ(::mkfifo(KnownHosts().c_str(), 0600), 0);
  EXPECT_NE(Fails("ListRemoteDirectoryForDevice", list).find("is not a regular file"),
            std::string::npos);
  EXPECT_EQ(OwnerRecords().back().Result, "failed");
  ASSERT_EQ(::unlink(KnownHosts().c_str()), 0);
  WriteText(KnownHosts(), sshd_->KnownHostsLine(kPin));

  // A call decided in owner mode finds the mode switched off once it holds
  // the device: it fails without a record, and the repeat runs in agent
  // mode.
  Must("SetOwnerFileMode", Args({""}, "false"));
  const size_t records = OwnerRecords().size();
  auto changed = app_->owner().ownerFileOperationContext(base::Context::Background(), inst_, "list",
                                                 rig_->device_root, "", "", "", false);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "Owner file mode changed; retry explicitly");
  EXPECT_EQ(OwnerRecords().size(), records);
  Must("ListRemoteDirectoryForDevice", list);

  // Retiring the device ends its session and its mode.
  Must("SetOwnerFileMode", Args({kPin}, "true"));
  Must("ListRemoteDirectoryForDevice", list);
  Must("RetireDevice", "[" + Quote(inst_) + "]");
  EXPECT_EQ(app_->owner().ownerFileAlias(inst_), "");
  EXPECT_TRUE(rig_->tunnel->WaitIdle(20s));
}

// Our own SFTP server breaking the protocol in each way: a clear error,
// the session dropped (the next call opens anew), no temporary name left
// and the destination untouched.
class HostileServerTest : public OwnerFilesE2ETest {
 protected:
  // Short enough that the stalls end quickly; only the stalls meet them: a
  // fired watchdog ends a session mid-upload and leaves its temporary name
  // behind.
  HostileServerTest() {
    limits_.operation = 2s;
    limits_.transfer = 4s;
    limits_.probe = 300ms;
  }
};

TEST_F(HostileServerTest, EachFaultDropsTheSession) {
  WriteText(wrapper.FaultFile(), "");
  if (!StartSSH(testing::SftpServerProgram() + " " + wrapper.FaultFile())) {
    ASSERT_FALSE(HasFatalFailure());
    GTEST_SKIP() << "no sshd";
  }
  WriteMode(Remote("keep.txt"), "keep", 0644);
  WriteMode(Path("local/keep"), "local", 0600);
  WriteMode(Path("local/up.bin"), std::string(200000, 'u'), 0600);
  struct Case {
    std::string fault, method, args, error;  // "" error: any
  };
  const std::string list = Args({rig_->device_root});
  const std::vector<Case> cases = {
      {"slash-name:12", "ListRemoteDirectoryForDevice", list, ""},
      {"nul-name:12", "ListRemoteDirectoryForDevice", list, ""},
      {"count-beyond:12", "ListRemoteDirectoryForDevice", list, ""},
      {"oversized:12", "ListRemoteDirectoryForDevice", list, ""},
      {"short:12", "ListRemoteDirectoryForDevice", list, ""},
      {"unknown-id:12", "ListRemoteDirectoryForDevice", list, ""},
      {"repeated-id:11", "ListRemoteDirectoryForDevice", list, ""},
      {"foreign-type:11", "ListRemoteDirectoryForDevice", list, ""},
      {"more-data:5", "OpenRemoteTextForDevice", Args({Remote("keep.txt")}), ""},
      {"stall:5", "OpenRemoteTextForDevice", Args({Remote("keep.txt")}),
       "Owner SFTP operation timed out; the session was closed and can be retried"},
      {"foreign-type:6", "UploadFileForDevice",
       Args({Path("local/up.bin"), Remote("keep.txt")}, "true"), ""},
      // The session ends under the upload: its temporary name goes with
      // the device's next session.
      {"stall:6", "UploadFileForDevice", Args({Path("local/up.bin"), Remote("keep.txt")}, "true"),
       ""},
      {"more-data:5", "DownloadFileForDevice", Args({Remote("keep.txt"), Path("local/keep")}), ""},
      {"old-version:1", "ListRemoteDirectoryForDevice", list, ""},
      {"no-hardlink:1", "ListRemoteDirectoryForDevice", list, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    AppTestPeer::setOwnerFileLimits(*app_, c.fault.starts_with("stall:") ? limits_ : OwnerFileLimits{});
    WriteText(wrapper.FaultFile(), c.fault);
    const size_t before = Sessions();
    const std::string err = Fails(c.method, c.args);
    if (!c.error.empty()) {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    EXPECT_GT(Sessions(), before) << "an old session was reused";
    EXPECT_EQ(ReadAll(Remote("keep.txt")), "keep");
    EXPECT_EQ(ReadAll(Path("local/keep")), "local");
    EXPECT_EQ(Leftovers(rig_->device_root).size(), c.fault == "stall:6" ? 1u : 0u);
    EXPECT_TRUE(Leftovers(Path("local")).empty());
  }
  // A reused session that no longer answers its liveness probe is dropped
  // once the probe's bound passes, and a new one serves.
  AppTestPeer::setOwnerFileLimits(*app_, {.probe = limits_.probe});
  WriteText(wrapper.FaultFile(), "stall:16");
  Must("SetOwnerFileMode", Args({"other-pin"}, "true"));
  Must("SetOwnerFileMode", Args({kPin}, "true"));
  Must("ListRemoteDirectoryForDevice", list);
  WriteText(wrapper.FaultFile(), "");
  elapsed_ = elapsed_.load() + 1min;
  const size_t probed = Sessions();
  Must("ListRemoteDirectoryForDevice", list);
  EXPECT_EQ(Sessions(), probed + 1);

  // A listing past 10,000 entries stops at one more: a clear error on a
  // sound session.
  AppTestPeer::setOwnerFileLimits(*app_, {});
  WriteText(wrapper.FaultFile(), "endless-list:12");
  Must("SetOwnerFileMode", Args({"other-pin"}, "true"));
  Must("SetOwnerFileMode", Args({kPin}, "true"));
  EXPECT_EQ(Fails("ListRemoteDirectoryForDevice", list), "directory exceeds 10000 entries");
  // A sound server again: after a change of pin, one new session serves.
  WriteText(wrapper.FaultFile(), "");
  Must("SetOwnerFileMode", Args({"other-pin"}, "true"));
  Must("SetOwnerFileMode", Args({kPin}, "true"));
  const size_t before = Sessions();
  Must("ListRemoteDirectoryForDevice", list);
  EXPECT_EQ(Sessions(), before + 1);
}

// The native road: the pairing grants an owner account and the agent's
// owner executor serves the file protocol under it.
class NativeRoadTest : public OwnerFilesE2ETest {
 protected:
  NativeRoadTest() {
    // Above a second: the owner stream's start record carries its expiry
    // in whole seconds.
    limits_.operation = 1500ms;
    limits_.transfer = 2500ms;
  }
  void SetUp() override {
    OwnerFilesE2ETest::SetUp();
    if (HasFatalFailure()) return;
    auto serving = testing::OwnerExecutor(
        {.account = std::string(kOwner), .next = rig_->files->Handler()}, log_);
    auto silent = testing::OwnerExecutor({.account = std::string(kOwner), .silent = true}, log_);
    rig_->customize = [this, serving, silent](testing::AgentOptions& o) {
      if (o.faults.grant) o.faults.grant->owner_account = std::string(kOwner);
      o.handlers["owner-native"] = [this, serving, silent](const testing::AgentSession& s,
                                                           base::Conn& c) {
        // The device answers after the console's state has gone, so the
        // operation's final audit record cannot be written.
        if (break_audit_.exchange(false)) {
          std::filesystem::rename(Path("admin/state.json"), Path("admin/state.away"));
        }
        (silent_ ? silent : serving)(s, c);
      };
    };
    state::Permission grant;
    grant.OwnerAccount = std::string(kOwner);
    grant.Diagnostic = true;
    grant.FileRoots = {rig_->device_root};
    ASSERT_NO_FATAL_FAILURE(Start(grant));
  }
  size_t Starts() {
    std::lock_guard l(log_->mu);
    return log_->starts.size();
  }
  std::shared_ptr<testing::OwnerExecutorLog> log_ = std::make_shared<testing::OwnerExecutorLog>();
  std::atomic<bool> silent_ = false;
  std::atomic<bool> break_audit_ = false;
};

TEST_F(NativeRoadTest, EachOperationUnderTheOwnerAccount) {
  WriteMode(Remote("a.txt"), "alpha\n", 0644);
  WriteMode(Path("local/up.bin"), std::string(300000, 'n'), 0600);
  struct Case {
    std::string name, method, args;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"list", "ListRemoteDirectoryForDevice", Args({rig_->device_root}),
       [](const std::string& got) { EXPECT_NE(got.find("a.txt"), std::string::npos); }},
      {"read", "OpenRemoteTextForDevice", Args({Remote("a.txt")}),
       [](const std::string& got) { EXPECT_NE(got.find("alpha\\n"), std::string::npos); }},
      {"write", "SaveRemoteTextForDevice",
       Args({Remote("a.txt"), "beta\n", HexSha("alpha\n")}, "false"),
       [&](const std::string&) { EXPECT_EQ(ReadAll(Remote("a.txt")), "beta\n"); }},
      {"mkdir", "MakeRemoteDirectoryForDevice", Args({Remote("d")}),
       [&](const std::string&) { EXPECT_TRUE(fs::is_directory(Remote("d"))); }},
      {"rename", "RenameRemotePathForDevice", Args({Remote("a.txt"), Remote("d/b.txt")}, "false"),
       [&](const std::string&) { EXPECT_EQ(ReadAll(Remote("d/b.txt")), "beta\n"); }},
      {"remove", "RemoveRemotePathForDevice", Args({Remote("d/b.txt")}),
       [&](const std::string&) { EXPECT_FALSE(fs::exists(Remote("d/b.txt"))); }},
      {"upload", "UploadFileForDevice", Args({Path("local/up.bin"), Remote("up.bin")}, "false"),
       [&](const std::string&) { EXPECT_EQ(ReadAll(Remote("up.bin")), std::string(300000, 'n')); }},
      {"download", "DownloadFileForDevice", Args({Remote("up.bin"), Path("local/down.bin")}),
       [&](const std::string&) {
         EXPECT_EQ(ReadAll(Path("local/down.bin")), std::string(300000, 'n'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t starts = Starts();
    events_.Clear();
    const std::string got = Must(c.method, c.args);
    c.check(got);
    EXPECT_GT(Starts(), starts) << "not on the owner stream";
    const auto progress = events_.Progress();
    if (c.name == "upload" || c.name == "download") {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().Kind, c.name);
      EXPECT_EQ(progress.back().Instance, inst_);
      EXPECT_EQ(progress.back().Done, 300000);
    }
  }
  {
    std::lock_guard l(log_->mu);
    for (const auto& s : log_->starts) EXPECT_EQ(s.Account, kOwner);
  }

  // A file created during a no-overwrite download survives.
  ASSERT_TRUE(Call("OpenLocalDirectory", "[" + Quote(Path("local")) + "]"));
  EXPECT_EQ(Fails("DownloadRemoteToLocalForDevice", Args({Remote("up.bin"), "down.bin"}, "false")),
            "local destination exists");
  WriteMode(Path("local/mine"), "mine", 0600);
  auto kept = app_->owner().ownerFileOperationContext(base::Context::Background(), inst_, "download",
                                              Remote("up.bin"), Path("local/mine"), "", "", false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Message(), "local destination exists");
  EXPECT_EQ(ReadAll(Path("local/mine")), "mine");

  // An operation the native road does not know never reaches the device.
  auto client = app_->workspace().workspaceClient(inst_);
  ASSERT_TRUE(client);
  const size_t starts = Starts();
  auto stat = app_->owner().desktopNativeOwnerFile(base::Context::Background(), **client, inst_,
                                           std::string(kOwner), false, "stat", Remote("up.bin"), "",
                                           "", "");
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().Message(), "unsupported native Owner file operation");
  EXPECT_EQ(Starts(), starts);

  // A device that never answers: the listing ends at the operation bound,
  // the upload only at the transfer bound.
  AppTestPeer::setOwnerFileLimits(*app_, limits_);
  silent_ = true;
  const auto t0 = base::MonoClock::now();
  auto listed = Call("ListRemoteDirectoryForDevice", Args({rig_->device_root}));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(base::Is(listed.error(), base::ErrContextDeadline)) << listed.error().Message();
  const auto t1 = base::MonoClock::now();
  EXPECT_GE(t1 - t0, limits_.operation);
  auto uploaded =
      Call("UploadFileForDevice", Args({Path("local/up.bin"), Remote("up2.bin")}, "false"));
  ASSERT_FALSE(uploaded);
  EXPECT_TRUE(base::Is(uploaded.error(), base::ErrContextDeadline)) << uploaded.error().Message();
  EXPECT_GE(base::MonoClock::now() - t1, limits_.transfer);
  silent_ = false;
  AppTestPeer::setOwnerFileLimits(*app_, {});

  // A final audit record that fails is joined to the answer; the start
  // record stays.
  break_audit_ = true;
  const std::string unaudited = Fails("ListRemoteDirectoryForDevice", Args({rig_->device_root}));
  fs::rename(Path("admin/state.away"), Path("admin/state.json"));
  EXPECT_NE(unaudited.find("operation may have completed but final audit failed"),
            std::string::npos)
      << unaudited;
}

// Which account the native road takes, from the configuration and the
// pairing records; and when a device is ready for owner file mode.
TEST_F(NativeRoadTest, TheDecision) {
  const state::Store store{Path("admin/state.json")};
  const state::Data paired = store.Load().value();
  ASSERT_EQ(paired.Pairings.size(), 1u);
  const std::string key = paired.Pairings.begin()->first;
  const int64_t now = base::UnixSeconds(base::WallClock::now());
  auto delegated = [&](state::PairingRecord& r, int64_t from, int64_t to) {
    r.AuthorizationKind = "delegation";
    r.AuthorizationID = "g1";
    r.IssuerSubject = "issuer";
    r.IssuerInstance = "issuer-instance";
    r.NotBeforeUnix = from;
    r.NotAfterUnix = to;
    r.PairingID = "delegation:g1";
  };
  struct Case {
    std::string name;
    std::function<void(DeviceConnection&, DesktopConfig&)> config;
    std::function<void(state::PairingRecord&)> pairing;
    std::string account, error;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"owner account granted", {}, {}, "owner", "", true},
      {"owner access off",
       [](DeviceConnection& c, DesktopConfig&) { c.OwnerEnabled = false; },
       {},
       "",
       "",
       true},
      {"fleet default off",
       [](DeviceConnection& c, DesktopConfig&) { c.OwnerEnabled.reset(); },
       {},
       "",
       "",
       true},
      {"fleet default on",
       [](DeviceConnection& c, DesktopConfig& d) {
         c.OwnerEnabled.reset();
         d.Capabilities.OwnerDefault = true;
       },
       {},
       "owner",
       "",
       true},
      {"revoked",
       {},
       [](state::PairingRecord& r) { r.Status = "revoked"; },
       "",
       "device is not actively paired",
       false},
      {"another subject",
       [](DeviceConnection& c, DesktopConfig&) { c.Subject = "other"; },
       {},
       "",
       "device is not actively paired",
       true},
      {"no owner account",
       {},
       [](state::PairingRecord& r) { r.Permissions.OwnerAccount.clear(); },
       "",
       "",
       false},
      {"delegated owner account",
       {},
       [&](state::PairingRecord& r) { delegated(r, now - 60, now + 60); },
       "",
       "delegated access cannot use native Owner execution",
       false},
      {"delegated without owner, SSH inside its window",
       {},
       [&](state::PairingRecord& r) {
         delegated(r, now - 60, now + 3600);
         r.Permissions.OwnerAccount.clear();
         r.Permissions.TCPTargets = {"127.0.0.1:22"};
       },
       "",
       "",
       true},
      {"delegated SSH after its window",
       {},
       [&](state::PairingRecord& r) {
         delegated(r, now - 3600, now - 60);
         r.Permissions.OwnerAccount.clear();
         r.Permissions.TCPTargets = {"127.0.0.1:22"};
       },
       "",
       "",
       false},
      {"Windows roots need a named user",
       [](DeviceConnection& c, DesktopConfig&) { c.OwnerSSHUser = "root"; },
       [](state::PairingRecord& r) {
         r.Permissions.OwnerAccount.clear();
         r.Permissions.TCPTargets = {"127.0.0.1:22"};
         r.Permissions.FileRoots = {"/C:/Users"};
       },
       "", "", false},
      {"Windows roots with a named user",
       [](DeviceConnection& c, DesktopConfig&) { c.OwnerSSHUser = "admin"; },
       [](state::PairingRecord& r) {
         r.Permissions.OwnerAccount.clear();
         r.Permissions.TCPTargets = {"127.0.0.1:22"};
         r.Permissions.FileRoots = {"/C:/Users"};
       },
       "", "", true},
  };
  const DesktopConfig original = app_->core().GetConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::Data d = paired;
    if (c.pairing) c.pairing(d.Pairings.at(key));
    auto saved = store.Save(d);
    ASSERT_TRUE(saved) << saved.error().Message();
    AppTestPeer::change(*app_, [&](DesktopConfig& cfg) {
      cfg = original;
      if (c.config) c.config(cfg.Connections[0], cfg);
    });
    auto account = app_->core().desktopNativeOwnerAccount(inst_);
    if (c.error.empty()) {
      ASSERT_TRUE(account) << account.error().Message();
      EXPECT_EQ(*account, c.account);
    } else {
      ASSERT_FALSE(account);
      EXPECT_EQ(account.error().Message(), c.error);
    }
    EXPECT_EQ(app_->owner().ownerFileReady(inst_, app_->core().GetConfig()), c.ready);
  }
  EXPECT_EQ(app_->core().desktopNativeOwnerAccount("unknown").error().Message(),
            "device has no connection profile");
  ASSERT_TRUE(store.Save(paired));
  AppTestPeer::change(*app_, [&](DesktopConfig& cfg) { cfg = original; });

  // The mode set by hand lasts until the next synchronisation, which
  // leaves out a device without owner access.
  Must("SetOwnerFileMode", Args({"hand-pin"}, "true"));
  EXPECT_EQ(app_->owner().ownerFileAlias(inst_), "hand-pin");
  AppTestPeer::change(*app_, [&](DesktopConfig& cfg) { cfg.Connections[0].OwnerEnabled = false; });
  Must("GetDashboard", "[]");
  EXPECT_EQ(app_->owner().ownerFileAlias(inst_), "");
  EXPECT_EQ(Fails("SetOwnerFileMode", Args({"bad pin"}, "true")), "invalid SSH host alias");
  AppTestPeer::change(*app_, [&](DesktopConfig& cfg) { cfg = original; });
  Must("GetDashboard", "[]");
  EXPECT_EQ(app_->owner().ownerFileAlias(inst_), kPin);
}

}  // namespace
}  // namespace quarrix::desktop
