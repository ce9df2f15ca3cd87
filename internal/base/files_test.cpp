/*
 * Exercises the private-file helpers, lock files and path functions against a real file system.
 * Tests prepare files, links and directories with plain system calls, call one helper, then check
 * the result through Content, Mode and Others, which look at bytes, permission bits and leftover
 * names. Content itself goes through ReadFileLimited, so a fault there shows up in the write tests
 * too. Errors are matched by identity with Is() and often by exact text, which makes the wording
 * part of what is tested. Some tests change the umask, the file size limit or a signal handler for
 * the whole process, so tests must not run concurrently inside one process.
 */
#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace quarrix::base {
namespace {

using ::testing::HasSubstr;

// A fresh directory per test, removed with everything in it.
class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters in place, so the template has to be a writable array and not
  // a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/quarrix-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // The final mode is set with fchmod because open's mode is narrowed by the umask and is ignored
  // for a file that already exists. A failing ASSERT here returns from Put alone; the calling test
  // goes on with the failure recorded.
  void Put(const std::string& path, std::string_view content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  }

  // Drops the privacy check so that 0644 files can be read back, but keeps the refusal of symbolic
  // links: a path expected to be a regular file fails the test if it is still a link. After a
  // recorded failure the result is an empty string.
  static std::string Content(const std::string& path) {
    auto r = ReadFileLimited(path, {.limit = 1 << 20, .require_private = false});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::string(AsString(*r)) : "";
  }

  // Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
  // setgid and sticky bits, so a stray one would break an exact comparison.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Names in dir_ other than the given ones: leftovers of failed writes.
  std::vector<std::string> Others(std::vector<std::string> expected) const {
    std::vector<std::string> extra;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Just the two directory entries are skipped, not every dotfile: temporary names such as
      // ".tmp-" plus a random part must be reported. Subdirectories are not descended into.
      if (n == "." || n == "..") continue;
      if (std::find(expected.begin(), expected.end(), n) == expected.end()) extra.push_back(n);
    }
    ::closedir(d);
    return extra;
  }

  std::string dir_;
};

// Lowers the file size limit so that writes beyond it fail with EFBIG: the
// one write failure a root test can provoke on an ordinary directory.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // EFBIG and the helper under test can report it.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Lowering the soft limit alone leaves the hard limit in place, so the destructor can raise
    // the value again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit goes back before the handler does; in the other order a write in between could meet
  // the low limit with the fatal default action restored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

// Owner bits play no part, so 0400 and 0700 pass for a file. One group or other bit is enough to
// refuse: 0640 & 077 is 040, 0701 & 077 is 01.
TEST_F(FilesTest, CheckPrivateRefusesGroupAndOtherBits) {
  struct Case {
    mode_t mode;
    bool dir;
    const char* insecure;  // nullptr: accepted
  } cases[] = {
      {0600, false, nullptr}, {0400, false, nullptr}, {0700, false, nullptr},
      {0640, false, "0640"},  {0604, false, "0604"},  {0660, false, "0660"},
      {0700, true, nullptr},  {0750, true, "0750"},   {0701, true, "0701"},
  };
  for (const auto& c : cases) {
    // Cases share the names "d" and "f", so each round ends with both rmdir and unlink. The call
    // that does not fit the type fails without effect, and the next case can create the name
    // again.
    std::string p = Path(c.dir ? "d" : "f");
    if (c.dir) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      // A separate chmod sets the exact mode, since mkdir's argument passes through the umask and
      // 0750 could come out narrower.
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    } else {
      Put(p, "x", c.mode);
    }
    Status st = CheckPrivate(p);
    if (c.insecure == nullptr) {
      EXPECT_TRUE(st.has_value()) << std::oct << c.mode << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << std::oct << c.mode;
      EXPECT_EQ(st.error().Message(), p + " has insecure permissions " + c.insecure);
      EXPECT_TRUE(Is(st.error(), ErrNotPrivate));
    }
    ::rmdir(p.c_str());
    ::unlink(p.c_str());
  }
}

TEST_F(FilesTest, CheckPrivateSymlinkAndMissing) {
  Put(Path("target"), "x", 0600);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);

  Status st = CheckPrivate(Path("link"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), Path("link") + " is a symbolic link");
  EXPECT_TRUE(Is(st.error(), ErrSymlink));

  // Allowed links are followed and the target is judged.
  EXPECT_TRUE(CheckPrivate(Path("link"), {.allow_symlink = true}).has_value());
  // Changes the target alone. The link's own mode stays as it was, so the refusal that follows can
  // come only from the target's bits.
  ASSERT_EQ(::chmod(Path("target").c_str(), 0644), 0);
  EXPECT_TRUE(Is(CheckPrivate(Path("link"), {.allow_symlink = true}).error(), ErrNotPrivate));

  st = CheckPrivate(Path("missing"));
  ASSERT_FALSE(st.has_value());
  // A missing path is reported by the inspecting call, hence "stat"; ReadFileLimited says "open"
  // for the same situation.
  EXPECT_EQ(st.error().Message(), "stat " + Path("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(st.error(), ErrNotExist));
}

// A trailing slash makes the kernel follow a final link, so it must not hide
// a linked directory from the checks.
TEST_F(FilesTest, LinkedDirectoryWithTrailingSlashes) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Path("real").c_str(), Path("link").c_str()), 0);
  for (const std::string& spelled : {Path("link"), Path("link/"), Path("link//")}) {
    SCOPED_TRACE(spelled);
    EXPECT_TRUE(Is(CheckPrivate(spelled).error(), ErrSymlink));
    EXPECT_TRUE(Is(OpenDirNoFollow(spelled).error(), ErrSymlink));
  }
  // The root is included because stripping trailing slashes must not turn "/" into an empty path.
  for (const std::string& spelled : {Path("real"), Path("real/"), std::string("/")}) {
    SCOPED_TRACE(spelled);
    // The root directory usually grants others read access and would be refused as not private, so
    // the private directory stands in for it in this one check.
    EXPECT_TRUE(CheckPrivate(spelled == "/" ? Path("real") : spelled).has_value());
    auto opened = OpenDirNoFollow(spelled);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_TRUE(opened->directory);
  }
  Put(Path("file"), "x", 0600);
  EXPECT_FALSE(CheckPrivate(Path("file/")).has_value()) << "a slash still asks for a directory";
  // A successful result does not prove that a directory was opened; callers have to look at the
  // directory flag.
  auto file = OpenDirNoFollow(Path("file"));
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->directory);
}

TEST_F(FilesTest, ReadFileLimitedSizeLimit) {
  Put(Path("f"), "0123456789", 0600);
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9. In the
  // second case the size is known from fstat, so the message can give it exactly.
  auto exact = ReadFileLimited(Path("f"), {.limit = 10});
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(AsString(*exact), "0123456789");

  auto over = ReadFileLimited(Path("f"), {.limit = 9});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), Path("f") + " is 10 bytes, maximum is 9");
  EXPECT_TRUE(Is(over.error(), ErrTooLarge));

  Put(Path("empty"), "", 0600);
  // Zero is a real bound and does not mean unlimited; an empty file still fits it.
  auto empty = ReadFileLimited(Path("empty"), {.limit = 0});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Files whose size fstat does not know (st_size 0) are still bounded by the
// bytes actually read.
TEST_F(FilesTest, ReadFileLimitedBoundsWhatItReads) {
  // The reported size of 0 passes the first check, so the refusal has to come from reading 16 + 1
  // bytes. The total is unknown at that point, which is why the message says "more than 16 bytes".
  // The file is readable by everyone, so the privacy check is switched off.
  auto r = ReadFileLimited("/proc/self/status", {.limit = 16, .require_private = false});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  EXPECT_EQ(r.error().Message(), "/proc/self/status is more than 16 bytes, maximum is 16");

  auto whole = ReadFileLimited("/proc/self/status", {.limit = 1 << 20, .require_private = false});
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_THAT(std::string(AsString(*whole)), HasSubstr("Pid:"));
}

TEST_F(FilesTest, ReadFileLimitedRefusals) {
  // Both readable files hold the same text, so the success branch below can compare with one
  // string for every accepted case.
  Put(Path("wide"), "secret", 0640);
  Put(Path("target"), "secret", 0600);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    ReadOptions opts;
    const Error* sentinel;  // nullptr: read succeeds
    std::string message;
  } cases[] = {
      {"wide", {.limit = 64}, &ErrNotPrivate, Path("wide") + " has insecure permissions 0640"},
      {"wide", {.limit = 64, .require_private = false}, nullptr, ""},
      {"link", {.limit = 64}, &ErrSymlink, Path("link") + " is a symbolic link"},
      {"link", {.limit = 64, .allow_symlink = true}, nullptr, ""},
      {"dir", {.limit = 64}, &ErrNotRegular, Path("dir") + " is not a regular file"},
      // Must not block waiting for a writer.
      {"fifo", {.limit = 64}, &ErrNotRegular, Path("fifo") + " is not a regular file"},
      {"missing",
       {.limit = 64},
       &ErrNotExist,
       "open " + Path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFileLimited(Path(c.name), c.opts);
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(AsString(*r), "secret");
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.message);
      EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.name;
    }
  }
}

TEST_F(FilesTest, MkdirAllPrivateCreatesOnlyWhatIsMissing) {
  ASSERT_EQ(::mkdir(Path("open").c_str(), 0755), 0);
  // Two missing levels and a trailing slash in one call: both new directories must get 0700, and
  // the slash must not produce an extra component or an error.
  ASSERT_TRUE(MkdirAllPrivate(Path("open/a/b/")).has_value());
  EXPECT_EQ(Mode(Path("open")), 0755u);  // existing parent untouched
  EXPECT_EQ(Mode(Path("open/a")), 0700u);
  EXPECT_EQ(Mode(Path("open/a/b")), 0700u);
  EXPECT_TRUE(MkdirAllPrivate(Path("open/a/b")).has_value());  // already there

  Put(Path("file"), "x", 0600);
  Status st = MkdirAllPrivate(Path("file/sub"));
  ASSERT_FALSE(st.has_value());
  // The message names the component that is in the way, "file", and not the full path that was
  // asked for.
  EXPECT_EQ(st.error().Message(), "mkdir " + Path("file") + ": not a directory");
}

TEST_F(FilesTest, WriteFileAtomicReplacesWithMode) {
  Put(Path("f"), "old", 0600);
  ASSERT_TRUE(WriteFileAtomic(Path("f"), AsBytes("new")).has_value());
  EXPECT_EQ(Content(Path("f")), "new");
  EXPECT_EQ(Mode(Path("f")), 0600u);

  // The mode is exact whatever the umask and the old file's mode.
  mode_t old_mask = ::umask(077);
  // With a umask of 077, creating the file with 0644 would give 0644 & ~077 = 0600. Reaching 0644
  // takes an explicit chmod of the temporary file.
  Status st = WriteFileAtomic(Path("g"), AsBytes("public"), {.mode = 0644, .sync_dir = true});
  ::umask(old_mask);
  // Checked after the umask is restored, because a failing ASSERT returns at once and would
  // otherwise leave 077 in force for later tests.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Mode(Path("g")), 0644u);

  // Writing through a symbolic link replaces the link, never its target.
  Put(Path("target"), "kept", 0600);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(Path("link"), AsBytes("x")).has_value());
  EXPECT_EQ(Content(Path("target")), "kept");
  struct stat lst;
  // lstat looks at the directory entry itself; stat would report a regular file even if the link
  // were still there.
  ASSERT_EQ(::lstat(Path("link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));

  EXPECT_THAT(Others({"f", "g", "target", "link"}), ::testing::IsEmpty());
}

TEST_F(FilesTest, WriteFileAtomicFailuresLeaveOldContentAndNoTemp) {
  Put(Path("f"), "old", 0600);
  {
    // The text is 27 bytes. The kernel accepts the first 4 as a short write, and the retry at
    // offset 4 fails with EFBIG, so a partly written temporary file has to be cleaned up. The
    // block ends before the checks to lift the limit.
    FileSizeLimit limit(4);
    Status st = WriteFileAtomic(Path("f"), AsBytes("much longer than four bytes"));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), HasSubstr("file too large"));
  }
  EXPECT_EQ(Content(Path("f")), "old");

  // rename onto a non-empty directory fails after everything else worked.
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0700), 0);
  Put(Path("d/inner"), "x", 0600);
  Status st = WriteFileAtomic(Path("d"), AsBytes("data"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("rename " + dir_ + "/.tmp-"));

  // A directory that does not exist, or a file in the directory's place.
  EXPECT_TRUE(Is(WriteFileAtomic(Path("none/f"), AsBytes("x")).error(), ErrNotExist));
  // Here "f" is a regular file, so no temporary file can be created beneath it.
  EXPECT_FALSE(WriteFileAtomic(Path("f/g"), AsBytes("x")).has_value());

  EXPECT_EQ(Content(Path("f")), "old");
  EXPECT_THAT(Others({"f", "d"}), ::testing::IsEmpty());
}

TEST_F(FilesTest, WriteFileAtomicUsesTempPrefix) {
  // A directory in the final name's place keeps the temporary file's name in
  // the error.
  ASSERT_EQ(::mkdir(Path("state.json").c_str(), 0700), 0);
  Put(Path("state.json/x"), "x", 0600);
  Status st = WriteFileAtomic(Path("state.json"), AsBytes("{}"), {.temp_prefix = ".state-"});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr(dir_ + "/.state-"));
}

TEST_F(FilesTest, WriteFileOnceNeverReplaces) {
  Status first = WriteFileOnce(Path("s"), AsBytes("first"));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Content(Path("s")), "first");
  EXPECT_EQ(Mode(Path("s")), 0600u);
  struct stat st;
  ASSERT_EQ(::stat(Path("s").c_str(), &st), 0);
  // Between the link and the removal of the temporary name the file has two links; a count of 2
  // here would mean that the removal was skipped.
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone

  Status again = WriteFileOnce(Path("s"), AsBytes("second"), 0600, ".secret-");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrExist));
  // The link error names both paths, the temporary file first and then the destination, and the
  // custom prefix shows in the first.
  EXPECT_THAT(again.error().Message(), HasSubstr("link " + dir_ + "/.secret-"));
  EXPECT_THAT(again.error().Message(), HasSubstr(" " + Path("s") + ": file exists"));
  EXPECT_EQ(Content(Path("s")), "first");

  // An existing file of any mode, or a dangling symbolic link, is not
  // written through either.
  Put(Path("open"), "keep", 0644);
  EXPECT_TRUE(Is(WriteFileOnce(Path("open"), AsBytes("x")).error(), ErrExist));
  EXPECT_EQ(Content(Path("open")), "keep");
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  EXPECT_TRUE(Is(WriteFileOnce(Path("dangling"), AsBytes("x")).error(), ErrExist));
  // Hard-linking onto a dangling link fails because the name exists. Nothing may be created at the
  // place the link points to.
  EXPECT_NE(::access(Path("nowhere").c_str(), F_OK), 0);

  {
    // The write fails before the link step, so neither the final name nor a temporary one may
    // remain.
    FileSizeLimit limit(2);
    EXPECT_FALSE(WriteFileOnce(Path("big"), AsBytes("too large")).has_value());
  }
  EXPECT_NE(::access(Path("big").c_str(), F_OK), 0);
  EXPECT_THAT(Others({"s", "open", "dangling"}), ::testing::IsEmpty());
}

TEST_F(FilesTest, TempFileIsRemovedUnlessCommitted) {
  {
    // Prefix and suffix are the same for both files, so the random middle part alone keeps the
    // names apart.
    auto a = TempFile::Create(dir_, ".artifact-", ".tmp");
    auto b = TempFile::Create(dir_, ".artifact-", ".tmp");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->Path(), b->Path());
    EXPECT_THAT(a->Path(), ::testing::StartsWith(dir_ + "/.artifact-"));
    EXPECT_THAT(a->Path(), ::testing::EndsWith(".tmp"));
    EXPECT_EQ(Mode(a->Path()), 0600u);
    EXPECT_TRUE(a->Write(AsBytes("abc")).has_value());
    // The data is readable through a second descriptor without Sync, which matters for durability
    // and not for visibility.
    EXPECT_EQ(Content(a->Path()), "abc");
    // The move leaves a's path_ empty, the same state as after a commit, so a's destructor has no
    // name to remove.
    TempFile moved = std::move(*a);  // the new owner cleans up, once
  }
  EXPECT_THAT(Others({}), ::testing::IsEmpty());

  auto renamed = TempFile::Create(dir_, "r-");
  ASSERT_TRUE(renamed.has_value());
  ASSERT_TRUE(renamed->Write(AsBytes("kept")).has_value());
  ASSERT_TRUE(renamed->RenameTo(Path("final")).has_value());
  *renamed = std::move(*TempFile::Create(dir_, "r-"));  // the committed one stays
  // Overwriting the result with an error destroys the TempFile it held. That one was not
  // committed, so its file must disappear while "final" stays.
  renamed = base::Error("gone");
  EXPECT_EQ(Content(Path("final")), "kept");
  EXPECT_THAT(Others({"final"}), ::testing::IsEmpty());

  EXPECT_TRUE(Is(TempFile::Create(dir_, "a/b").error(), ErrStepCreateTemp));
  auto missing = TempFile::Create(Path("none"), "x");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // One error answers to both its system cause and the step that failed, so callers can test for
  // either.
  EXPECT_TRUE(Is(missing.error(), ErrStepCreateTemp));
}

// Each failing step answers to its own tag, and only to it.
TEST_F(FilesTest, WriteFailuresNameTheirStep) {
  // Each failure is compared with all four tags, so a missing tag, a wrong one or a second one
  // fails the test.
  const Error* steps[] = {&ErrStepCreateTemp, &ErrStepWrite, &ErrStepCommit, &ErrStepSyncDir};
  struct Case {
    std::string name;
    std::function<Status()> run;
    const Error* want;
  };
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0700), 0);
  Put(Path("dir/x"), "x", 0600);
  const Case cases[] = {
      {"no directory", [&] { return WriteFileAtomic(Path("none/f"), AsBytes("x")); },
       &ErrStepCreateTemp},
      {"too large",
       [&] {
         // The limit lives inside the lambda: the status is computed first, then the destructor
         // restores the old limit before the test makes any checks.
         FileSizeLimit limit(2);
         return WriteFileAtomic(Path("f"), AsBytes("too large"));
       },
       &ErrStepWrite},
      {"rename over a directory", [&] { return WriteFileAtomic(Path("dir"), AsBytes("x")); },
       &ErrStepCommit},
      {"link over a file", [&] { return WriteFileOnce(Path("dir/x"), AsBytes("x")); },
       &ErrStepCommit},
      {"directory sync", [&] { return SyncDir(Path("none")); }, &ErrStepSyncDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.run();
    ASSERT_FALSE(st.has_value());
    // Compares addresses: the table and the steps array point at the same global Error objects, so
    // exactly one entry is expected to match.
    for (const Error* step : steps) EXPECT_EQ(Is(st.error(), *step), step == c.want);
  }
}

TEST_F(FilesTest, StagingFileHeldRefusesWhatCannotBeResumed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    int64_t want;                // when no error is wanted
    const Error* error;          // the refusal's identity
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, 0, nullptr},
      {"private partial", [&](const std::string& p) { Put(p, "0123456789", 0600); }, 10, nullptr},
      {"exactly the limit", [&](const std::string& p) { Put(p, std::string(16, 'x'), 0600); }, 16,
       nullptr},
      {"one byte over the limit",
       [&](const std::string& p) { Put(p, std::string(17, 'x'), 0600); }, 0, &ErrTooLarge},
      {"readable by others", [&](const std::string& p) { Put(p, "0123", 0644); }, 0,
       &ErrNotPrivate},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 0,
       &ErrNotRegular},
      {"a link to a private file",
       [&](const std::string& p) {
         // The target is private, regular and below the limit, so the link is the only possible
         // reason for the refusal.
         Put(Path("target"), "0123", 0600);
         ASSERT_EQ(::symlink(Path("target").c_str(), p.c_str()), 0);
       },
       0, &ErrSymlink},
  };
  for (const Case& c : cases) {
    // The distance from the start of the array is the case's index, giving "held-0", "held-1" and
    // so on. This needs c to be a reference into the array. Separate names spare a cleanup between
    // cases.
    const std::string part = Path(std::string("held-") + std::to_string(&c - cases));
    c.setup(part);
    auto held = StagingFile::Held(part, 16);
    if (c.error == nullptr) {
      ASSERT_TRUE(held) << c.name << ": " << held.error().Message();
      EXPECT_EQ(*held, c.want) << c.name;
    } else {
      ASSERT_FALSE(held) << c.name;
      EXPECT_TRUE(Is(held.error(), *c.error)) << c.name << ": " << held.error().Message();
    }
  }
}

TEST_F(FilesTest, StagingFileResumesAtLengthAndCommitsByRename) {
  struct Case {
    const char* name;
    const char* earlier;  // what an earlier attempt left; null for nothing
    mode_t earlier_mode;
    int64_t length;
    const char* want;  // the destination after writing "XY" and committing
  };
  const Case cases[] = {
      {"fresh", nullptr, 0, 0, "XY"},
      {"resume at the partial length", "abc", 0600, 3, "abcXY"},
      // Bytes past what the sender continues are dropped, not kept behind the new ones.
      {"resume shorter than the file", "abcdefgh", 0600, 3, "abcXY"},
      {"restart over old bytes", "abcdefgh", 0600, 0, "XY"},
      // Open narrows a wider mode left by someone else.
      {"wider mode", "abc", 0640, 3, "abcXY"},
  };
  for (const Case& c : cases) {
    const std::string dest = Path("dest");
    const std::string part = dest + ".part";
    // Written anew in each round with 0644, because the previous commit left 0600 behind. The
    // final 0600 then shows that rename brought the staging file's own mode along. That rename
    // also took the ".part" name away, so each case starts without one.
    Put(dest, "old destination", 0644);
    if (c.earlier != nullptr) Put(part, c.earlier, c.earlier_mode);
    // With "abcdefgh" and length 3 the file is cut to "abc" and positioned at 3, so "XY" gives
    // "abcXY"; with length 0 it gives "XY".
    auto file = StagingFile::Open(part, c.length);
    ASSERT_TRUE(file) << c.name << ": " << file.error().Message();
    EXPECT_EQ(Mode(part), 0600u) << c.name;
    ASSERT_TRUE(file->Write(AsBytes("XY"))) << c.name;
    // CommitTo is declared to flush just the directory, so the contents need their own Sync first;
    // otherwise a crash could leave the new name with incomplete data.
    ASSERT_TRUE(file->Sync()) << c.name;
    ASSERT_TRUE(file->CommitTo(dest)) << c.name;
    EXPECT_EQ(Content(dest), c.want) << c.name;
    EXPECT_EQ(Mode(dest), 0600u) << c.name;
    EXPECT_EQ(::access(part.c_str(), F_OK), -1) << c.name;
  }
}

TEST_F(FilesTest, StagingFileNeverOpensThroughALink) {
  // Mode 0644 and a non-empty text make interference visible: following the link would narrow the
  // mode to 0600 and cut the contents to 0 bytes.
  Put(Path("target"), "keep", 0644);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("dest.part").c_str()), 0);
  auto file = StagingFile::Open(Path("dest.part"), 0);
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrSymlink)) << file.error().Message();
  EXPECT_EQ(Content(Path("target")), "keep");
  EXPECT_EQ(Mode(Path("target")), 0644u);

  ASSERT_EQ(::mkdir(Path("dir.part").c_str(), 0700), 0);
  // A directory cannot be opened for writing, so this fails in the open step itself and not in a
  // later type check.
  file = StagingFile::Open(Path("dir.part"), 0);
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrStepOpen)) << file.error().Message();

  StagingFile::Remove(Path("dest.part"));
  EXPECT_EQ(Content(Path("target")), "keep");
  // access follows links and the target still exists, so -1 can only mean that the link itself was
  // removed.
  EXPECT_EQ(::access(Path("dest.part").c_str(), F_OK), -1);
}

TEST_F(FilesTest, SyncDir) {
  EXPECT_TRUE(SyncDir(dir_).has_value());
  EXPECT_TRUE(Is(SyncDir(Path("none")).error(), ErrNotExist));
}

TEST_F(FilesTest, TryLockNeverWaits) {
  // Each Open yields its own open file, and flock treats those as separate holders, so one process
  // is enough to provoke a conflict.
  auto first = LockFile::Open(Path("lock"));
  auto second = LockFile::Open(Path("lock"));
  ASSERT_TRUE(first && second);
  // A lock held elsewhere is a normal result with the value false. An error is a failure of the
  // test, and is also returned as false.
  auto taken = [](LockFile& l) {
    auto r = l.TryLock();
    EXPECT_TRUE(r);
    return r && *r;
  };
  EXPECT_TRUE(taken(*first));
  EXPECT_FALSE(taken(*second)) << "held through another open file";
  *first = LockFile();
  EXPECT_TRUE(taken(*second)) << "free once its holder goes";
}

TEST(UniqueFdTest, ClosesOnceItsOwnerGoes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    // Reading the moved-from object is intended: the move must leave -1 in it, or both destructors
    // would close the same number.
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), fds[0]);
    // F_GETFD only queries the descriptor and succeeds while it is open, so it serves as a probe
    // with no side effects.
    EXPECT_GE(::fcntl(fds[0], F_GETFD), 0);
  }
  // Relies on nothing else in the process opening a descriptor after the block, since the kernel
  // hands out the lowest free number again.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST(PathTest, MatchesFilepathSemantics) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"", ".", "."},      {"/", "/", "/"},      {"a", ".", "a"},    {"/a", "/", "a"},
      {"a/b", "a", "b"},   {"a/b/", "a/b", "b"}, {"a//b", "a", "b"}, {"/x/./y/../z", "/x", "z"},
      {"../a", "..", "a"}, {"///", "/", "/"},
  };
  // DirName cleans what precedes the last slash: "/x/./y/../z" leaves "/x/./y/../", which becomes
  // "/x". For "a/b/" that slash is the trailing one, giving "a/b", while BaseName ignores it and
  // gives "b".
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }

  // Two empty parts join to an empty string, not to "." as CleanPath would give. In "a/b" +
  // "../../.." two steps cancel a and b and one ".." remains; in "/a" + "../../b" the surplus step
  // stops at the root, giving "/b".
  struct JoinCase {
    const char* a;
    const char* b;
    const char* want;
  } joins[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {"/", "b", "/b"},
      {"a", "../b", "b"},
      {"a/b", "../../..", ".."},
      {"/a", "../../b", "/b"},
  };
  for (const auto& j : joins) EXPECT_EQ(JoinPath(j.a, j.b), j.want) << j.a << " + " << j.b;
}

}  // namespace
}  // namespace quarrix::base
