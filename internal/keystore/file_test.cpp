/*
 * Exercises the file store against a real temporary directory: round trips, refusal to overwrite,
 * size limits, planted files, linked directories and failed writes. Each test has its own root,
 * below which the key directory does not exist until the store or a helper makes it. Hostile
 * states are set up directly on disk, behind the store's back. Directory listings are compared in
 * full, so a leftover temporary file makes a test fail.
 */
#include "internal/keystore/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"

namespace quarrix::keystore {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 public:
  // Only the root is created; dir_ is left missing so that Put has to create it.
  void SetUp() override {
    char tmpl[] = "/tmp/keystore-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/keys";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string SecretPath(std::string_view ref) const {
    return dir_ + "/" + std::string(ref) + ".private.cbor";
  }
  // Writes past the store, to plant what Put would never produce. The mode is set by a separate
  // chmod because the one given at creation depends on the umask.
  void WriteRaw(const std::string& path, std::string_view content, mode_t mode) {
    ASSERT_TRUE(base::MkdirAllPrivate(dir_));
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Uses lstat so that a link would show its own mode. The mask keeps the set-id and sticky bits,
  // so a comparison with 0700 also shows that none of them is set.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before they are compared. Names
    // beginning with a dot are listed as well, which is how a leftover temporary file would show.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  std::string dir_;
};

base::Bytes B(std::string_view s) { return base::ToBytes(s); }

TEST_F(FileStoreTest, PutGetDelete) {
  FileStore store(dir_);
  ASSERT_TRUE(store.Put("identity-1", B("seed")));
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(SecretPath("identity-1")), 0600u);
  // Exactly one name means the temporary file is gone after a successful Put.
  EXPECT_EQ(Names(), std::vector<std::string>{"identity-1.private.cbor"});
  auto got = store.Get("identity-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, B("seed"));

  ASSERT_TRUE(store.Delete("identity-1"));
  auto gone = store.Get("identity-1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrSecretNotFound));
  EXPECT_EQ(gone.error().Message(), "secret not found");
  // A second Delete reports the missing secret and does not pass silently.
  auto again = store.Delete("identity-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrSecretNotFound));
}

TEST_F(FileStoreTest, NeverReplacesASecret) {
  FileStore store(dir_);
  ASSERT_TRUE(store.Put("k", B("old")));
  auto st = store.Put("k", B("new"));
  ASSERT_FALSE(st);
  // The temporary name differs from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(st.error().Message().starts_with("commit secret: link " + dir_ + "/.secret-"))
      << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(" " + SecretPath("k") + ": file exists"))
      << st.error().Message();
  // The cause must stay recognisable through the added wording, so that callers can tell an
  // existing secret from other failures.
  EXPECT_TRUE(base::Is(st.error(), base::ErrExist));
  EXPECT_EQ(*store.Get("k"), B("old"));
  EXPECT_EQ(Names(), std::vector<std::string>{"k.private.cbor"});
}

TEST_F(FileStoreTest, ConcurrentWritersOfOneReferenceLeaveOneWinner) {
  FileStore store(dir_);
  ASSERT_TRUE(base::MkdirAllPrivate(dir_));
  constexpr int kWriters = 8;
  // Ints rather than bools: a vector of bool packs its elements into shared words, and threads
  // writing neighbouring ones would race.
  std::vector<int> ok(kWriters);
  {
    // The threads are joined when this block ends, so the results are complete before they are
    // counted.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; i++) {
      threads.emplace_back(
          [&, i] { ok[i] = store.Put("race", B("value-" + std::to_string(i))) ? 1 : 0; });
    }
  }
  int winners = 0, winner = -1;
  for (int i = 0; i < kWriters; i++) {
    if (ok[i]) winners++, winner = i;
  }
  ASSERT_EQ(winners, 1);
  // The content must be that of the writer that was told it had won, and not just one of the eight
  // values.
  EXPECT_EQ(*store.Get("race"), B("value-" + std::to_string(winner)));
  EXPECT_EQ(Names(), std::vector<std::string>{"race.private.cbor"});
}

TEST_F(FileStoreTest, SizeLimits) {
  FileStore store(dir_);
  // The two sizes just outside the range. The limit itself is stored and read back further down.
  for (size_t n : {size_t{0}, kMaxSecretSize + 1}) {
    auto st = store.Put("k", base::Bytes(n, 'x'));
    ASSERT_FALSE(st) << n;
    EXPECT_EQ(st.error().Message(), "invalid secret size");
    // The size is checked before the directory is created, so a refused value leaves no trace.
    EXPECT_FALSE(fs::exists(dir_)) << "nothing on disk is touched";
  }
  ASSERT_TRUE(store.Put("k", base::Bytes(kMaxSecretSize, 'x')));
  EXPECT_EQ(store.Get("k")->size(), kMaxSecretSize);
}

TEST_F(FileStoreTest, ReferenceAndDirectoryAreChecked) {
  EXPECT_EQ(FileStore(dir_).Put("../x", B("v")).error().Message(),
            "invalid character '/' in secret reference");
  EXPECT_EQ(FileStore(dir_).Get("").error().Message(), "invalid secret reference length");
  // Building the object accepts an empty directory; the refusal comes from the path step that all
  // three operations share.
  FileStore empty("");
  EXPECT_EQ(empty.Put("k", B("v")).error().Message(), "empty key store directory");
  EXPECT_EQ(empty.Get("k").error().Message(), "empty key store directory");
  EXPECT_EQ(empty.Delete("k").error().Message(), "empty key store directory");
}

// Files that a Get must refuse rather than read.
TEST_F(FileStoreTest, GetRefusesHostileFiles) {
  struct Case {
    const char* name;
    // Receives the fixture and the path Get will look up, and puts the bad file there.
    std::function<void(FileStoreTest&, const std::string& path)> plant;
    std::string message;
  } cases[] = {
      {"group readable", [](FileStoreTest& t, const std::string& p) { t.WriteRaw(p, "v", 0640); },
       "secret \"k\" protection: secret requires private regular file permissions"},
      {"other readable", [](FileStoreTest& t, const std::string& p) { t.WriteRaw(p, "v", 0604); },
       "secret \"k\" protection: secret requires private regular file permissions"},
      {"symbolic link",
       [](FileStoreTest& t, const std::string& p) {
         // The target is itself a private regular file, so the link is the only reason left to
         // refuse it.
         t.WriteRaw(t.dir_ + "/target", "v", 0600);
         ASSERT_EQ(::symlink((t.dir_ + "/target").c_str(), p.c_str()), 0);
       },
       "stored secret must be a regular file"},
      {"directory",
       [](FileStoreTest& t, const std::string& p) { ASSERT_TRUE(base::MkdirAllPrivate(p)); },
       "stored secret must be a regular file"},
      {"fifo",
       [](FileStoreTest& t, const std::string& p) {
         ASSERT_TRUE(base::MkdirAllPrivate(t.dir_));
         // Opening a FIFO for reading can wait for a writer, so Get has to refuse it by its type
         // first or this case could hang.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "stored secret must be a regular file"},
      {"empty", [](FileStoreTest& t, const std::string& p) { t.WriteRaw(p, "", 0600); },
       "stored secret has invalid size"},
      {"oversize",
       [](FileStoreTest& t, const std::string& p) {
         // One byte over the limit. Put would not store this much, so the file is written
         // directly.
         t.WriteRaw(p, std::string(kMaxSecretSize + 1, 'x'), 0600);
       },
       "stored secret has invalid size"},
      {"wide directory",
       [](FileStoreTest& t, const std::string& p) {
         t.WriteRaw(p, "v", 0600);
         // The file keeps mode 0600 and passes its own check; only the directory is too open.
         ASSERT_EQ(::chmod(t.dir_.c_str(), 0750), 0);
       },
       "key store directory protection: key store requires private directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case planted, including a directory mode that was widened.
    fs::remove_all(dir_);
    c.plant(*this, SecretPath("k"));
    auto got = FileStore(dir_).Get("k");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// However the directory is spelled: a trailing slash makes a lookup follow a
// final link, so "keys/" must not pass where "keys" is refused.
TEST_F(FileStoreTest, LinkedKeyDirectoryIsRefused) {
  const std::string real = root_ + "/real";
  ASSERT_TRUE(base::MkdirAllPrivate(real));
  // The target is a private directory, so its mode gives no reason for refusal and only the link
  // does.
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  // A secret behind the link, as if planted there.
  WriteRaw(real + "/k.private.cbor", "planted", 0600);
  for (const std::string& spelled : {dir_, dir_ + "/", dir_ + "//"}) {
    SCOPED_TRACE(spelled);
    FileStore store(spelled);
    auto st = store.Put("n", B("v"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "protect key store directory: key store directory must not be linked");
    // Put must stop before it writes, or the new secret would land in the directory behind the
    // link.
    EXPECT_FALSE(fs::exists(real + "/n.private.cbor"));
    // The secret is reachable through the link and has the right mode, so Get passes the file
    // checks and has to be stopped by the directory check.
    auto got = store.Get("k");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "key store directory protection: key store requires private directory");
  }
  // The directory itself may be named with a slash.
  fs::remove(dir_);
  // With the link removed, the same spelling with a slash names a directory that Put creates
  // itself, and that must work.
  FileStore slashed(dir_ + "/");
  ASSERT_TRUE(slashed.Put("k", B("v")));
  EXPECT_EQ(*slashed.Get("k"), B("v"));
}

TEST_F(FileStoreTest, PutTightensTheDirectoryAndGetWorksAgain) {
  FileStore store(dir_);
  ASSERT_TRUE(store.Put("a", B("1")));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Get refuses although the secret's own mode is still 0600, and it does not repair the
  // directory.
  ASSERT_FALSE(store.Get("a"));
  // Storing an unrelated secret restores mode 0700, after which the first one can be read again.
  ASSERT_TRUE(store.Put("b", B("2")));
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(*store.Get("a"), B("1"));
}

// A Put whose write fails (files are capped at 1,000 bytes in the child)
// leaves neither its temporary file nor the secret.
TEST_F(FileStoreTest, FailedWriteLeavesNothing) {
  FileStore store(dir_);
  // An earlier secret, to show that the failed write disturbs nothing already stored.
  ASSERT_TRUE(store.Put("old", B("kept")));
  // The file size limit stays in force for the process that sets it, so it is applied in a child
  // and the test process is spared.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write beyond 1,000 bytes returns an error instead of killing the
    // child, so the store's own cleanup runs. The 4,096-byte value cannot fit.
    struct rlimit lim = {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto st = store.Put("big", base::Bytes(4096, 'x'));
    // The outcome travels through the exit status, 0 only if the expected error came. Using _exit
    // keeps the child from running the test framework's exit work a second time.
    _exit(!st && st.error().Message().starts_with("write secret: write " + dir_ + "/.secret-") &&
                  st.error().Message().ends_with(": file too large")
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Checked in the parent after the child has ended, so the listing shows what the failed Put
  // really left behind.
  EXPECT_EQ(Names(), std::vector<std::string>{"old.private.cbor"});
  EXPECT_EQ(*store.Get("old"), B("kept"));
}

TEST_F(FileStoreTest, DeleteRemovesWithoutChecks) {
  FileStore store(dir_);
  // Get would refuse mode 0644; Delete must still be able to remove such a file.
  WriteRaw(SecretPath("k"), "v", 0644);
  ASSERT_TRUE(store.Delete("k"));
  EXPECT_FALSE(fs::exists(SecretPath("k")));
}

}  // namespace
}  // namespace quarrix::keystore
