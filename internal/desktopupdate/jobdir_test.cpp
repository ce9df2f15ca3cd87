/*
 * Exercises the job directory primitives on real files, links, modes and processes rather than on
 * fakes; only one start-time reader is replaced. Each test builds its own temporary tree and then
 * changes it step by step, so later expectations, such as directory listings and file times,
 * depend on what earlier steps left behind. Failures are matched by exact message or by
 * base::ErrNotExist, which shows which check refused the input.
 */
#include "internal/desktopupdate/jobdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/files.h"
#include "internal/desktopupdate/test_products.h"

namespace quarrix::desktopupdate {
namespace {

using testing::PrivateRoot;
using testing::Put;
using testing::Slurp;
using testing::TempDir;
namespace fs = std::filesystem;

// Sorted because directory iteration has no fixed order. Subdirectories count as entries, but
// their contents are not listed.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteJSONTest, FormsAndTemporaries) {
  TempDir d;
  const std::string pid = d.Path() + "/helper-pid.json";
  ASSERT_TRUE(WriteJSON(pid, int64_t{4242}).has_value());
  EXPECT_EQ(Slurp(pid), "4242\n");

  const std::string tx = d.Path() + "/transaction.json";
  ASSERT_TRUE(WriteJSON(tx, Transaction{.App = "/Applications/Sorvenet.app", .State = "prepared"})
                  .has_value());
  EXPECT_EQ(Slurp(tx),
            "{\n  \"app\": \"/Applications/Sorvenet.app\",\n  \"cli\": \"\",\n"
            "  \"app_backup\": \"\",\n  \"cli_backup\": \"\",\n  \"previous_app\": \"\",\n"
            "  \"previous_cli\": \"\",\n  \"candidate_app\": \"\",\n  \"candidate_cli\": \"\",\n"
            "  \"state\": \"prepared\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(tx.c_str(), &st), 0);
  // writeJSONText sets no mode itself: the target gets that of the temporary file, which the
  // rename carries over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Temporaries a power cut left, under the old fixed name or a random one,
  // stand in no later write's way.
  Put(tx + ".tmp", "{\"state\":");
  // Has the shape the writer uses for its own temporaries: target name, dot, a middle part,
  // ".tmp".
  Put(tx + ".1234abcd.tmp", "{");
  ASSERT_TRUE(WriteJSON(tx, Transaction{.App = "x", .State = "activated"}).has_value());
  Transaction back;
  ASSERT_TRUE(base::FromJSON(Slurp(tx), back).has_value());
  EXPECT_EQ(back.State, "activated");
  // Both leftovers survive and nothing else is added, so the writer removes only the temporary it
  // created.
  EXPECT_EQ(Names(d.Path()),
            (std::vector<std::string>{"helper-pid.json", "transaction.json",
                                      "transaction.json.1234abcd.tmp", "transaction.json.tmp"}));

  // A write that fails at the rename leaves no temporary of its own.
  fs::create_directory(d.Path() + "/plan.json");
  // A directory in the target's place lets the temporary be created, written and closed, so the
  // failure comes at the rename.
  Put(d.Path() + "/plan.json/x", "");
  EXPECT_FALSE(WriteJSON(d.Path() + "/plan.json", Plan{.PID = 7}).has_value());
  // The four names from before plus the directory plan.json; the x inside it is not counted.
  EXPECT_EQ(Names(d.Path()).size(), 5u);

  // The plan leaves an empty bundle out.
  ASSERT_TRUE(WriteJSON(d.Path() + "/p.json", Plan{.PID = 7, .Action = "install"}).has_value());
  // previous_cli is empty too, yet written: only app carries kJSONOmitEmpty.
  EXPECT_EQ(Slurp(d.Path() + "/p.json"),
            "{\n  \"pid\": 7,\n  \"action\": \"install\",\n  \"previous_app\": \"\",\n"
            "  \"previous_cli\": \"\"\n}\n");
}

TEST(JobDirTest, ValidateJob) {
  PrivateRoot root;
  const std::string job = root.NewJob("job-abc");
  fs::create_directory(job + "/job-deeper");
  fs::create_directory(root.Jobs() + "/other");
  struct Case {
    std::string name;
    std::string path;
    mode_t mode;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", job, 0700, ""},
      {"trailing separator", job + "/", 0700, "invalid update job"},
      {"relative", "quarrix/updates/jobs/job-abc", 0700, "invalid update job"},
      {"one level deeper", job + "/job-deeper", 0700, "invalid update job"},
      {"wrong prefix", root.Jobs() + "/other", 0700, "invalid update job"},
      {"group may read", job, 0750, "update job must be private"},
      {"others may enter", job, 0701, "update job must be private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode goes on the valid job whatever path the row tests, so rows with a bad path keep
    // 0700 and fail for the path alone.
    ASSERT_EQ(::chmod(job.c_str(), c.mode), 0);
    auto st = ValidateJob(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  // The last row left the job at 0701; without this reset the symlink check below would meet a job
  // that is not private either.
  ASSERT_EQ(::chmod(job.c_str(), 0700), 0);
  auto missing = ValidateJob(root.Jobs() + "/job-gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // A configuration folder reached through a link makes every job refused.
  TempDir other;
  fs::create_directory_symlink(root.Config(), other.Path() + "/config");
  ::setenv("XDG_CONFIG_HOME", (other.Path() + "/config").c_str(), 1);
  // The same private job that passed above, now spelled through the link, so only the link can be
  // the reason for refusal.
  auto linked = ValidateJob(other.Path() + "/config/quarrix/updates/jobs/job-abc");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), "update path contains a symlink");
}

TEST(JobDirTest, Digests) {
  TempDir d;
  Put(d.Path() + "/empty", "");
  EXPECT_EQ(*Digest(d.Path() + "/empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(sameDigest(d.Path() + "/empty",
                         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
                  .has_value());
  // As long as a real digest, so the content decides the mismatch, not the length.
  auto other = sameDigest(d.Path() + "/empty", std::string(64, '0'));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "installed application changed; refusing replacement");
  // Missing: the status error, not the mismatch.
  auto missing = sameDigest(d.Path() + "/none", std::string(64, '0'));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // Through a link, at the file or above it.
  fs::create_symlink(d.Path() + "/empty", d.Path() + "/link");
  fs::create_directory(d.Path() + "/dir");
  Put(d.Path() + "/dir/f", "");
  fs::create_directory_symlink(d.Path() + "/dir", d.Path() + "/dirlink");
  // Digest follows links and returns the target's true digest, so the comparison itself would
  // succeed. The refusal comes from regularPath, which sameDigest runs before hashing.
  for (const std::string& p : {d.Path() + "/link", d.Path() + "/dirlink/f"}) {
    auto st = sameDigest(p, *Digest(p));
    ASSERT_FALSE(st.has_value()) << p;
    EXPECT_EQ(st.error().Message(), "update path contains a symlink");
  }
}

TEST(JobDirTest, ProcessIDFiles) {
  TempDir d;
  const std::string file = d.Path() + "/helper-pid.json";
  EXPECT_FALSE(pidFileProcessAlive(file));  // missing
  // "1\n" is trimmed to 1 and refused as not above 1; "12.5" parses as 12 but leaves ".5" unread;
  // 99999999999 fits int64_t but exceeds the largest pid_t.
  for (const char* text : {"", "abc", "1\n", "0", "-5", "12.5", "99999999999"}) {
    Put(file, text, 0600);
    EXPECT_FALSE(pidFileProcessAlive(file)) << text;
  }

  ASSERT_TRUE(WriteJSON(file, int64_t{::getpid()}).has_value());
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_TRUE(pidFileProcessAlive(file));

  // Written before this process started: the id was reused.
  timeval old[2] = {{.tv_sec = ::time(nullptr) - 3 * 24 * 3600, .tv_usec = 0},
                    {.tv_sec = ::time(nullptr) - 3 * 24 * 3600, .tv_usec = 0}};
  // Moves the modification time, which pidFileProcessAlive takes as the time of writing, three
  // days back. The number inside still names this live process, so only the start time can rule it
  // out.
  ASSERT_EQ(::utimes(file.c_str(), old), 0);
  EXPECT_FALSE(pidFileProcessAlive(file));
  // Unless the start cannot be read.
  EXPECT_TRUE(
      pidFileProcessAlive(file, [](pid_t) -> base::Result<std::chrono::system_clock::time_point> {
        // With no start time, processAliveSince falls back to plain liveness, so the old file time
        // no longer matters.
        return base::Error("unknown");
      }));

  // A process that ended.
  pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output copied from the test process. The wait that
  // follows is needed because an unreaped child still answers kill with signal 0 and would count
  // as alive.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processAlive(child));
  ASSERT_TRUE(WriteJSON(file, int64_t{child}).has_value());
  // The file is fresh and its number well formed, so the answer rests on the liveness check alone.
  EXPECT_FALSE(pidFileProcessAlive(file));
}

}  // namespace
}  // namespace quarrix::desktopupdate
