// A writer killed at any moment must leave either no secret or the whole
// one, and nothing that group or others could read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "internal/keystore/file.h"

namespace quarrix::keystore {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Memory-backed when possible: a kill tests the order of the steps, not
// the disk, and without flushes to wait for the loop stays fast.
std::string ScratchRoot() { return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp"; }

std::string Ref(int trial, int i) { return "s-" + std::to_string(trial) + "-" + std::to_string(i); }

// Each trial forks a child that puts secret after secret and kills it at a
// random moment, so the kill falls anywhere within a Put.
TEST(FileStoreCrash, KilledPutLeavesNothingOrTheWholeSecret) {
  std::string tmpl = ScratchRoot() + "/keystore-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl + "/keys";
  base::Bytes value(16384);
  for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<uint8_t>(i * 7 + 1);

  // Starts a child that puts Ref(trial, 0), Ref(trial, 1), ... and reports
  // a byte when it starts and one per finished Put. Kills it after
  // kill_after, or lets it finish one Put. Returns the finished Puts (-1 on
  // failure) and how long that one Put took.
  auto run_child = [&](int trial,
                       std::optional<microseconds> kill_after) -> std::pair<int, microseconds> {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {-1, {}};
    pid_t pid = ::fork();
    if (pid < 0) return {-1, {}};
    if (pid == 0) {
      ::close(pipefd[0]);
      if (::write(pipefd[1], "s", 1) != 1) _exit(2);
      FileStore store(dir);
      for (int i = 0; i < (kill_after ? 100000 : 1); i++) {
        if (!store.Put(Ref(trial, i), value)) _exit(1);
        if (::write(pipefd[1], "x", 1) != 1) _exit(2);
      }
      _exit(0);
    }
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n = ::read(pipefd[0], buf, 1);
    const auto started = Clock::now();
    microseconds took{0};
    int finished = 0;
    if (n == 1 && kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    } else if (n == 1 && ::read(pipefd[0], buf, 1) == 1) {
      took = std::chrono::duration_cast<microseconds>(Clock::now() - started);
      finished = 1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) finished += static_cast<int>(n);
    ::close(pipefd[0]);
    const bool ok =
        kill_after ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return {ok ? finished : -1, took};
  };

  // Aim the kills across the whole of a Put as a freshly forked child runs it.
  microseconds window{0};
  for (int i = 0; i < 3; i++) {
    auto [finished, took] = run_child(-1 - i, std::nullopt);
    ASSERT_EQ(finished, 1);
    window = std::max(window, took);
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int64_t> delay(0, window.count());

  int trials = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  for (; trials < 200 && Clock::now() < deadline; trials++) {
    auto [finished, took] = run_child(trials, microseconds(delay(rng)));
    ASSERT_GE(finished, 0) << "the writer failed in trial " << trials;

    // Every Put that finished left its whole secret; the one under way when
    // the kill came left the whole secret or none.
    FileStore store(dir);
    for (int i = 0; i <= finished; i++) {
      auto got = store.Get(Ref(trials, i));
      if (i == finished && !got) {
        ASSERT_TRUE(base::Is(got.error(), ErrSecretNotFound)) << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got) << Ref(trials, i) << ": " << got.error().Message();
      ASSERT_EQ(*got, value) << "torn secret " << Ref(trials, i);
    }
  }

  int half_written = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 077, 0u) << e.path() << " is readable by others";
    half_written += e.path().filename().string().starts_with(".secret-");
  }
  fs::remove_all(tmpl);
  // The deadline only bounds the time on a loaded machine; every trial that
  // ran was checked in full, so fewer trials are no failure.
  EXPECT_GT(trials, 0);
  std::printf("%d writers killed, %d of them within a Put\n", trials, half_written);
}

}  // namespace
}  // namespace quarrix::keystore
