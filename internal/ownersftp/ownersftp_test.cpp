/*
 * Runs the Owner SFTP client against real sshd processes on this machine and checks both what the
 * client returns and what is left on disk. A Server starts sshd, pins its host key and writes the
 * settings file that the ssh wrapper on PATH reads; ConnectThrough then goes through a fake tunnel
 * to that sshd. The wrapper holds one settings file for the whole process, so the Server made last
 * is the one reached. Sources feed uploads and can change the destination halfway. File checks run
 * over several SFTP servers, and a fault file makes the test server break the protocol.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/ownersftp/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/services/sftp_server.h"
#include "testing/services/sshd.h"

namespace quarrix::ownersftp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kAlias = "device-7.example";
constexpr const char* kDebianServer = "/usr/lib/openssh/sftp-server";

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// alike here. Tests that care about absence use fs::exists instead.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates an existing file in place, so its owner and mode stay, and creates it if missing. The
// stream closes on return, so the data is visible to other processes from then on.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string Sha256Hex(std::string_view s) {
  return base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(s)));
}

// Names in dir that an upload left behind.
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".quarrix-upload-")) out.push_back(name);
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in this buffer, so it has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quarrix-ownersftp-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The device's tunnel stands in for a direct way to the test server.
class FakeTunnel final : public admincore::ManagedTunnel {
 public:
  // The address given as listen is the test sshd's own, since the client takes the port to dial
  // from Info().Listen. closes points into the Server, which therefore has to outlive the client
  // holding this tunnel.
  explicit FakeTunnel(std::string listen, int* closes) : closes_(closes) {
    info_.Listen = std::move(listen);
    info_.Target = "127.0.0.1:22";
  }
  base::Status Close() override {
    (*closes_)++;
    return base::Ok();
  }
  admincore::TunnelInfo Info() const override { return info_; }
  base::Status Wait() override { return base::Ok(); }

 private:
  admincore::TunnelInfo info_;
  int* closes_;
};

// An `ssh` first on PATH that adds the test server's client key and known
// hosts (pinning its host key under the alias), records the arguments it
// was given and runs the real one with them. PATH is set once, before any
// thread starts; each server writes the settings the wrapper reads.
class SSHWrapper {
 public:
  SSHWrapper() {
    char tmpl[] = "/tmp/quarrix-ownersftp-bin-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The wrapper's options stand before the caller's, and ssh keeps the first value it gets for
    // an option. Only "$@" is recorded, so the added options don't show up in Argv(). The exec
    // makes the real ssh take over the shell's process, so a signal sent to the wrapper reaches
    // ssh itself, and the absolute path keeps the script from finding itself on PATH.
    WriteFile(dir_ + "/ssh",
              "#!/bin/sh\n. " + Env() + "\nprintf '%s\\n' \"$@\" > \"$ARGV\"\n" +
                  "exec /usr/bin/ssh -i \"$KEY\" -o IdentitiesOnly=yes "
                  "-o UserKnownHostsFile=\"$HOSTS\" -o GlobalKnownHostsFile=/dev/null "
                  "-o LogLevel=QUIET \"$@\"\n");
    // The PATH search needs a file it may execute, and WriteFile creates it without that
    // permission.
    fs::permissions(dir_ + "/ssh", fs::perms::owner_all);
    setenv("PATH", (dir_ + ":" + std::getenv("PATH")).c_str(), 1);
  }
  ~SSHWrapper() { fs::remove_all(dir_); }
  std::string Env() const { return dir_ + "/server.env"; }

 private:
  std::string dir_;
};
// Being at namespace scope, it is built before main runs and removed after the last test, so PATH
// points to an existing directory throughout.
const SSHWrapper wrapper;

// An sshd with the chosen SFTP server, reached through the wrapper.
class Server {
 public:
  // If sshd can't start, the reason is kept in skip_ and sshd_ stays null. Tests must therefore
  // look at Skip() before they call Sshd(), Connect() or Argv().
  explicit Server(const std::string& subsystem) {
    auto s = testing::Sshd::Start(subsystem);
    if (!s) {
      skip_ = s.error().Message();
      return;
    }
    sshd_ = std::move(*s);
    WriteFile(sshd_->Dir() + "/pinned_hosts", sshd_->KnownHostsLine(kAlias));
    // The wrapper sources this as shell assignments at each start of ssh. A second Server
    // overwrites it, so two of them can't be used side by side.
    WriteFile(wrapper.Env(), "KEY=" + sshd_->ClientKeyPath() + "\nHOSTS=" + sshd_->Dir() +
                                 "/pinned_hosts\nARGV=" + sshd_->Dir() + "/argv\n");
  }
  const std::string& Skip() const { return skip_; }
  testing::Sshd& Sshd() { return *sshd_; }

  // The starter captures this and hands out tunnels that count into tunnel_closes, so the Server
  // must stay in place while a starter or a client made from it is alive. The arguments are kept
  // for the test to compare; the tunnel leads to sshd's port whatever target was asked for.
  TunnelStarter Tunnel() {
    return [this](const base::Context&, std::string_view listen, std::string_view target,
                  base::Duration d) -> base::Result<std::unique_ptr<admincore::ManagedTunnel>> {
      tunnel_calls++;
      last_listen = listen;
      last_target = target;
      last_duration = d;
      return std::unique_ptr<admincore::ManagedTunnel>(
          new FakeTunnel("127.0.0.1:" + std::to_string(sshd_->Port()), &tunnel_closes));
    };
  }

  base::Result<std::unique_ptr<Client>> Connect(bool windows = false) {
    return ConnectThrough(base::Context::Background(), Tunnel(), kAlias, sshd_->User(), windows);
  }

  // The wrapper truncates the record at each start, so this shows the latest ssh invocation, one
  // argument per line.
  std::string Argv() const { return ReadFile(sshd_->Dir() + "/argv"); }

  int tunnel_calls = 0, tunnel_closes = 0;
  std::string last_listen, last_target;
  base::Duration last_duration{};

 private:
  std::unique_ptr<testing::Sshd> sshd_;
  std::string skip_;
};

TEST(OwnerSFTPTest, PathsAndModeWords) {
  struct PathCase {
    std::string path;
    bool ok;
  };
  // The length limit counts the leading slash: 1 + 4095 = 4096 bytes pass and 4097 are refused.
  // The NUL case gives its length explicitly, because a plain literal would end at "/a" and be a
  // valid path.
  const PathCase paths[] = {
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
      {"relative/path", false},
      {"", false},
      {std::string("/a\0b", 4), false},
      {"/C:/project", true},
  };
  for (const auto& c : paths) {
    // The trace shows the size and not the path, which can be 4097 bytes long or hold a NUL.
    SCOPED_TRACE(c.path.size());
    const base::Status st = ValidatePath(c.path);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().Message(),
                "Owner SFTP requires an absolute path (Windows example: /C:/project)");
    }
  }
  struct ModeCase {
    uint32_t posix, word;
  };
  // The low nine permission bits pass through unchanged while type and special bits move to the
  // top of the word. A character device sets two bits, 26 and 21, a block device just 26, and a
  // regular file none. Setuid, for example, goes from 04000 to bit 23.
  const ModeCase modes[] = {
      {S_IFDIR | 0755, (1u << 31) | 0755},
      {S_IFLNK | 0777, (1u << 27) | 0777},
      {S_IFBLK | 0660, (1u << 26) | 0660},
      {S_IFCHR | 0620, (1u << 26) | (1u << 21) | 0620},
      {S_IFIFO | 0600, (1u << 25) | 0600},
      {S_IFSOCK | 0700, (1u << 24) | 0700},
      {S_IFREG | 0644, 0644},
      {S_IFREG | S_ISUID | 0755, (1u << 23) | 0755},
      {S_IFREG | S_ISGID | 0750, (1u << 22) | 0750},
      {S_IFDIR | S_ISVTX | 0777, (1u << 31) | (1u << 20) | 0777},
  };
  for (const auto& c : modes) EXPECT_EQ(ModeWord(c.posix), c.word) << std::oct << c.posix;
}

TEST(OwnerSFTPTest, ConnectArgumentsAndRefusals) {
  Server srv("internal-sftp");
  if (!srv.Skip().empty()) GTEST_SKIP() << srv.Skip();
  {
    auto c = srv.Connect();
    ASSERT_TRUE(c) << c.error().Message() << srv.Sshd().Log();
    // Port 0 leaves the choice of a free port to the tunnel, so the port in the arguments below
    // has to come from the tunnel's Info() and not from this request.
    EXPECT_EQ(srv.last_listen, "127.0.0.1:0");
    EXPECT_EQ(srv.last_target, "127.0.0.1:22");
    EXPECT_EQ(srv.last_duration, std::chrono::minutes(30));
    // The exact list and its order are pinned: -F /dev/null keeps user and system configuration
    // out, the none values shut off proxies and shared connections, and the subsystem name comes
    // last because -s makes ssh read the remote command as one.
    const std::vector<std::string> want_args = {"-F",
                                                "/dev/null",
                                                "-T",
                                                "-o",
                                                "StrictHostKeyChecking=yes",
                                                "-o",
                                                "BatchMode=yes",
                                                "-o",
                                                "ForwardAgent=no",
                                                "-o",
                                                "HostKeyAlias=device-7.example",
                                                "-o",
                                                "HostName=127.0.0.1",
                                                "-o",
                                                "ProxyCommand=none",
                                                "-o",
                                                "ProxyJump=none",
                                                "-o",
                                                "ControlPath=none",
                                                "-o",
                                                "ConnectTimeout=15",
                                                "-p",
                                                std::to_string(srv.Sshd().Port()),
                                                "-s",
                                                srv.Sshd().User() + "@127.0.0.1",
                                                "sftp"};
    ASSERT_EQ(want_args.size(), 26u);
    // Rebuilds the wrapper's record: printf ends each argument with a newline, the last one too.
    std::string want;
    for (const auto& a : want_args) want += a + "\n";
    EXPECT_EQ(srv.Argv(), want);
    EXPECT_FALSE((*c)->Broken());
    // The other requests go to the protocol session directly.
    auto real = (*c)->Protocol().RealPath((*c)->SessionContext(), "/tmp/..");
    ASSERT_TRUE(real) << real.error().Message();
    EXPECT_EQ(*real, "/");
    (*c)->Close();
    (*c)->Close();
    EXPECT_TRUE((*c)->Broken());
    // Closing twice stops the tunnel a single time, so a caller may close explicitly and still let
    // the destructor run.
    EXPECT_EQ(srv.tunnel_closes, 1);
    EXPECT_FALSE((*c)->List(base::Context::Background(), "/"));
  }

  struct Case {
    std::string name, alias, user;
    std::string want;
    int tunnels;  // tunnel starts expected
  };
  // A count of 0 means that the name is refused before a tunnel is started. In the last case the
  // tunnel does start: pinned_hosts holds a line for kAlias alone, so strict checking fails for
  // "other-device" and the client has to close the tunnel again.
  const Case cases[] = {
      {"bad user", std::string(kAlias), "9root", "invalid Owner SSH user", 0},
      {"bad alias", "-oProxyCommand=x", srv.Sshd().User(), "invalid SSH host alias", 0},
      {"host key not pinned under this alias", "other-device", srv.Sshd().User(),
       "Owner SFTP unavailable: check SSH host pin, " + srv.Sshd().User() +
           " public-key access and SFTP subsystem: ",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on from the connection above, so each case compares differences.
    const int before = srv.tunnel_calls, closes = srv.tunnel_closes;
    auto r = ConnectThrough(base::Context::Background(), srv.Tunnel(), c.alias, c.user, false);
    ASSERT_FALSE(r);
    // Only the start is compared, since the detail after the colon comes from the failed
    // connection and can differ.
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    EXPECT_EQ(srv.tunnel_calls - before, c.tunnels);
    // The number of closes equals the number of starts, so a failed connection leaves no tunnel
    // open.
    EXPECT_EQ(srv.tunnel_closes - closes, c.tunnels);
  }

  // The tunnel's error comes back unchanged.
  const TunnelStarter failing =
      [](const base::Context&, std::string_view, std::string_view,
         base::Duration) -> base::Result<std::unique_ptr<admincore::ManagedTunnel>> {
    return base::Error("device offline");
  };
  auto r = ConnectThrough(base::Context::Background(), failing, kAlias, "root", false);
  ASSERT_FALSE(r);
  // Full equality shows that the "Owner SFTP unavailable" text is not put in front of a tunnel
  // error.
  EXPECT_EQ(r.error().Message(), "device offline");
}

// A reader that does something at its first read, as a concurrent writer
// on the device would.
class Source final : public base::Reader {
 public:
  Source(std::string data, std::function<void()> first)
      : data_(std::move(data)), first_(std::move(first)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    // The hook runs before any byte is handed over and is then cleared, so it fires once however
    // many reads follow. By that time the upload has already made its early checks and its
    // temporary file, which the tests rely on. A null hook is skipped.
    if (first_) {
      first_();
      first_ = nullptr;
    }
    if (pos_ == data_.size()) return base::ErrEOF;
    // Hands out at most one buffer's worth and remembers the position, so larger data takes
    // several reads; the end is reported by a separate read that returns ErrEOF.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::function<void()> first_;
  size_t pos_ = 0;
};

// The fixtures are made directly on disk and read back through the client, which works because
// sshd runs on the same machine. ASSERT_ macros need a void function, and one that fails leaves
// this helper, not the calling test.
void FileCases(Client& c, const std::string& root) {
  const auto ctx = base::Context::Background();
  // Listing: kinds, mode words, times; never "." or "..".
  fs::create_directory(root + "/list");
  WriteFile(root + "/list/file", "abc");
  fs::create_directory(root + "/list/dir");
  fs::create_symlink("file", root + "/list/link");
  // The first entry is the access time and the second the modification time. They differ by a
  // second, so a listing that mixed them up would show 1700000000 instead of 1700000001.
  timeval tv[2] = {{1700000000, 0}, {1700000001, 0}};
  ASSERT_EQ(utimes((root + "/list/file").c_str(), tv), 0);
  auto listed = c.List(ctx, root + "/list");
  ASSERT_TRUE(listed) << listed.error().Message();
  std::map<std::string, admincore::RemoteFileEntry> by_name;
  // Servers return names in no promised order, so entries are looked up by name.
  for (const auto& e : listed->Entries) by_name[e.Name] = e;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["file"].Kind, "file");
  EXPECT_EQ(by_name["file"].Size, 3);
  EXPECT_EQ(by_name["file"].ModifiedUnixNano, 1700000001LL * 1000000000);
  EXPECT_EQ(by_name["dir"].Kind, "directory");
  EXPECT_NE(by_name["dir"].Mode & (1u << 31), 0u);
  // The link points to a regular file, so this kind shows that the entry describes the link itself
  // and not its target.
  EXPECT_EQ(by_name["link"].Kind, "symlink");
  EXPECT_NE(by_name["link"].Mode & (1u << 27), 0u);
  EXPECT_TRUE(listed->SessionID.empty() && listed->RequestID.empty());

  // 10000 entries are listed, 10001 are refused.
  fs::create_directory(root + "/big");
  // One file below and one above the limit in the same directory: the 10000 entries pass, and the
  // single file added afterwards tips it over. The "." and ".." entries must not count towards the
  // limit.
  for (int i = 0; i < 10000; i++) WriteFile(root + "/big/" + std::to_string(i), "");
  auto big = c.List(ctx, root + "/big");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Entries.size(), 10000u);
  WriteFile(root + "/big/one-more", "");
  auto bigger = c.List(ctx, root + "/big");
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error().Message(), "directory exceeds 10000 entries");
  // Too many entries is the client's own refusal, not a broken protocol, so the session must go on
  // working for the checks below.
  EXPECT_FALSE(c.Broken());

  // Text.
  const std::string two_mib(kMaxTextBytes, 'a');
  WriteFile(root + "/exact.txt", two_mib);
  WriteFile(root + "/over.txt", two_mib + "b");
  // The explicit length keeps the NUL and the byte after it; without it the file would hold just
  // "a".
  WriteFile(root + "/nul.txt", std::string("a\0b", 3));
  // 0xE9 opens a three-byte sequence in UTF-8, but the file ends there, so the text is invalid.
  WriteFile(root + "/latin1.txt", "caf\xe9");
  // The target is a file that reads well, so a refusal of link.txt can only come from its being a
  // link.
  fs::create_symlink("exact.txt", root + "/link.txt");
  auto exact = c.ReadText(root + "/exact.txt");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->first.size(), kMaxTextBytes);
  EXPECT_EQ(exact->second, Sha256Hex(two_mib));
  struct TextCase {
    std::string name, want;
  };
  // The first three fail on type or size and the last two on their content, hence the two
  // messages.
  const TextCase texts[] = {
      {"over.txt", "text editor requires a regular UTF-8 file up to 2 MiB"},
      {"link.txt", "text editor requires a regular UTF-8 file up to 2 MiB"},
      {"list", "text editor requires a regular UTF-8 file up to 2 MiB"},
      {"nul.txt", "file is not bounded UTF-8 text"},
      {"latin1.txt", "file is not bounded UTF-8 text"},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.name);
    auto r = c.ReadText(root + "/" + t.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), t.want);
  }
  auto missing = c.ReadText(root + "/missing.txt");
  ASSERT_FALSE(missing);
  // The error has to stay recognisable as ErrNotExist, so that callers can tell a missing file
  // from a refused one without comparing text.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();

  // Upload: a new file is private; its request id names the temporary file.
  std::string temp_seen;
  // More than the 262144 bytes that one SFTP packet may hold, so the upload has to be put together
  // from several writes.
  const std::string content(300000, 'z');
  // Looks into the directory while the upload is underway. Unless exactly one temporary file is
  // there, temp_seen stays empty and the comparison with the request id fails.
  Source src(content, [&] {
    const auto names = TempNames(root);
    if (names.size() == 1) temp_seen = names[0];
  });
  auto up = c.Upload(root + "/new.txt", src, false, "");
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->Bytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(up->Hash, Sha256Hex(content));
  EXPECT_EQ(temp_seen, ".quarrix-upload-" + up->RequestID);
  EXPECT_TRUE(up->SessionID.empty());
  EXPECT_EQ(ReadFile(root + "/new.txt"), content);
  struct stat st {};
  ASSERT_EQ(lstat((root + "/new.txt").c_str(), &st), 0);
  // The mask takes in setuid, setgid and sticky as well, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A replaced file keeps its owner, group and permission bits (not setuid).
  WriteFile(root + "/owned.txt", "old");
  // Giving a file to another owner needs root. It comes before chmod because chown can clear the
  // setuid bit that the next step sets.
  ASSERT_EQ(chown((root + "/owned.txt").c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod((root + "/owned.txt").c_str(), 04640), 0);
  Source again("new", nullptr);
  // The digest is that of the content now on disk, so the check for a changed file passes and the
  // replacement goes ahead.
  auto replaced = c.Upload(root + "/owned.txt", again, true, Sha256Hex("old"));
  ASSERT_TRUE(replaced) << replaced.error().Message();
  ASSERT_EQ(lstat((root + "/owned.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  // From 04640 the permission bits 0640 are kept and the setuid bit 04000 is dropped.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(root + "/owned.txt"), "new");

  // Refusals and changes underway: the destination stays as it was and no
  // temporary name is left.
  fs::create_directory(root + "/adir");
  fs::create_symlink("new.txt", root + "/alink");
  struct UploadCase {
    std::string name, dest;
    bool overwrite;
    std::string expected;
    std::function<void()> during;
    std::string want;
    std::string dest_after;  // empty: the destination must not exist
  };
  // The order matters, as owned.txt is carried from case to case: it holds "new" from the
  // replacement above, the digest mismatch leaves it so, and the next case starts from that digest
  // and ends with "theirs".
  const UploadCase uploads[] = {
      {"existing without overwrite", "new.txt", false, "", nullptr, "target-exists", content},
      {"onto a directory", "adir", true, "", nullptr, "destination is not a regular file", ""},
      {"onto a link", "alink", true, "", nullptr, "destination is not a regular file", ""},
      {"expected digest of a missing file", "absent.txt", true, Sha256Hex("x"), nullptr,
       "sftp: no such file", ""},
      {"digest differs before", "owned.txt", true, Sha256Hex("other"), nullptr,
       "remote file changed; reload before saving", "new"},
      {"changed during the upload", "owned.txt", true, Sha256Hex("new"),
       [&] { WriteFile(root + "/owned.txt", "theirs"); }, "remote file changed during upload",
       "theirs"},
      {"appeared during a no-overwrite upload", "appeared.txt", false, "",
       [&] { WriteFile(root + "/appeared.txt", "theirs"); }, "sftp: failure", "theirs"},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    // A fresh Source per case, since reading uses it up; its hook plays the other writer once the
    // upload has begun.
    Source s("mine", u.during);
    auto r = c.Upload(root + "/" + u.dest, s, u.overwrite, u.expected);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(u.want)) << r.error().Message();
    // These two have an empty dest_after although they must still exist, so they are checked by
    // type: the directory is still a directory and the link was not replaced by a file.
    if (u.dest == "adir" || u.dest == "alink") {
      EXPECT_TRUE(fs::is_directory(root + "/adir"));
      EXPECT_TRUE(fs::is_symlink(root + "/alink"));
    } else if (u.dest_after.empty()) {
      EXPECT_FALSE(fs::exists(root + "/" + u.dest));
    } else {
      EXPECT_EQ(ReadFile(root + "/" + u.dest), u.dest_after);
    }
    EXPECT_TRUE(TempNames(root).empty());
  }
  // None of the refusals above may end the session, including those the server reported.
  EXPECT_FALSE(c.Broken());
}

TEST(OwnerSFTPTest, FilesOnEachServer) {
  const std::string servers[] = {"internal-sftp", kDebianServer, testing::SftpServerProgram()};
  for (const auto& subsystem : servers) {
    SCOPED_TRACE(subsystem);
    // "internal-sftp" is built into sshd and has no file to look for. A server given by path is
    // passed over when this machine lacks it, and the others still run.
    if (subsystem.starts_with("/") && access(subsystem.c_str(), X_OK) != 0) continue;
    Server srv(subsystem);
    if (!srv.Skip().empty()) GTEST_SKIP() << srv.Skip();
    auto c = srv.Connect();
    ASSERT_TRUE(c) << c.error().Message() << srv.Sshd().Log();
    // A new directory per server, because FileCases expects its names not to exist yet.
    TempDir tmp;
    FileCases(**c, tmp.Path());
  }
}

// Our server breaking the protocol behind the real sshd: a clear error, the
// session ended (the next call fails at once), no temporary name left and
// the destination untouched.
TEST(OwnerSFTPTest, HostileServer) {
  TempDir faults;
  const std::string fault_file = faults.Path() + "/fault";
  // The fault file's path is an argument in the subsystem command, so one sshd serves all cases:
  // rewriting the file before a connection selects the next fault.
  Server srv(testing::SftpServerProgram() + " " + fault_file);
  if (!srv.Skip().empty()) GTEST_SKIP() << srv.Skip();
  TempDir tmp;
  const std::string root = tmp.Path();
  WriteFile(root + "/dest.txt", "original");
  WriteFile(root + "/text.txt", "some text");

  using testing::SftpFault;
  // The two uploads differ in their destination: kUpload goes to a file that exists and must
  // survive, kUploadNew to a name that must not appear.
  enum class Op { kList, kRead, kUpload, kUploadNew };
  struct Case {
    testing::SftpFaultPlan plan;
    Op op;
    std::string want;  // part of the message
  };
  // Each plan pairs a fault with the request it answers, so the operation must be one that sends
  // this request; otherwise the fault never happens, the call succeeds and the case fails.
  const Case cases[] = {
      {{SftpFault::kOversized, testing::kSftpLstat}, Op::kRead, "exceeds 262144"},
      {{SftpFault::kShort, testing::kSftpLstat}, Op::kUpload, "shorter than their fields"},
      {{SftpFault::kCountBeyond, testing::kSftpReaddir}, Op::kList, "beyond the packet"},
      {{SftpFault::kUnknownID, testing::kSftpOpendir}, Op::kList, "unknown request id"},
      {{SftpFault::kRepeatedID, testing::kSftpWrite}, Op::kUpload, "sftp protocol error"},
      {{SftpFault::kForeignType, testing::kSftpWrite}, Op::kUploadNew, "handle reply to a request"},
      {{SftpFault::kMoreData, testing::kSftpRead}, Op::kRead, "bytes of data where"},
      {{SftpFault::kSlashName, testing::kSftpReaddir}, Op::kList, "entry name \"a/b\""},
      {{SftpFault::kNulName, testing::kSftpReaddir}, Op::kList, "entry name \"a\\x00b\""},
      {{SftpFault::kStall, testing::kSftpReaddir}, Op::kList, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::FormatSftpFault(c.plan));
    WriteFile(fault_file, testing::FormatSftpFault(c.plan));
    auto client = srv.Connect();
    ASSERT_TRUE(client) << client.error().Message() << srv.Sshd().Log();
    Client& cl = **client;
    base::Status st = base::Ok();
    Source src(std::string(500000, 'u'), nullptr);
    switch (c.op) {
      case Op::kList: {
        // The deadline matters for the stalled server, which would otherwise hold the listing for
        // good; it is also the error expected in that case.
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
        auto r = cl.List(ctx, root);
        if (!r) st = r.error();
        break;
      }
      case Op::kRead: {
        auto r = cl.ReadText(root + "/text.txt");
        if (!r) st = r.error();
        break;
      }
      case Op::kUpload:
      case Op::kUploadNew: {
        const std::string dest = c.op == Op::kUpload ? "/dest.txt" : "/fresh.txt";
        // With overwrite allowed and no expected digest, nothing on the client's side refuses the
        // upload before the fault is met.
        auto r = cl.Upload(root + dest, src, true, "");
        if (!r) st = r.error();
        break;
      }
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    EXPECT_TRUE(cl.Broken());
    // This context has no deadline, so the failure has to come from the session's ended state and
    // not from a timeout.
    auto next = cl.List(base::Context::Background(), root);
    ASSERT_FALSE(next);
    EXPECT_EQ(ReadFile(root + "/dest.txt"), "original");
    EXPECT_FALSE(fs::exists(root + "/fresh.txt"));
    // Holds although the session that created the temporary file has ended, so cleaning up can't
    // depend on that session.
    EXPECT_TRUE(TempNames(root).empty());
  }

  // Close from another thread ends an operation held by a stalled server.
  WriteFile(fault_file, testing::FormatSftpFault({SftpFault::kStall, testing::kSftpReaddir}));
  {
    auto client = srv.Connect();
    ASSERT_TRUE(client);
    // Close may run before List starts or while it waits; List has to fail either way. Its context
    // never expires, so without Close it would not return.
    std::jthread closer([&] { (*client)->Close(); });
    auto r = (*client)->List(base::Context::Background(), root);
    // Joined before the checks, so that Close has finished when Broken() is read.
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE((*client)->Broken());
  }

  // A listing that never ends stops after one entry too many; the session
  // stays usable.
  WriteFile(fault_file, testing::FormatSftpFault({SftpFault::kEndlessList, testing::kSftpReaddir}));
  {
    auto client = srv.Connect();
    ASSERT_TRUE(client);
    auto r = (*client)->List(base::Context::Background(), root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "directory exceeds 10000 entries");
    // The client stopped by its own limit while the replies were still well formed, unlike in the
    // fault cases above, where the session is broken.
    EXPECT_FALSE((*client)->Broken());
  }

  // A server of another version or without the hard-link extension is
  // refused at connection.
  struct Refusal {
    SftpFault fault;
    std::string want;
  };
  const Refusal refusals[] = {
      {SftpFault::kOldVersion, "sftp protocol error: server speaks version 2, not 3"},
      {SftpFault::kNoHardlink, "sftp: the server lacks the \"hardlink@openssh.com\" extension"},
  };
  for (const auto& r : refusals) {
    // These faults show while the session is being opened, so the plan names no request for them
    // to wait for.
    WriteFile(fault_file, testing::FormatSftpFault({r.fault, 0}));
    auto client = srv.Connect();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), "Owner SFTP unavailable: check SSH host pin, " +
                                            srv.Sshd().User() +
                                            " public-key access and SFTP subsystem: " + r.want);
  }
}

}  // namespace
}  // namespace quarrix::ownersftp
