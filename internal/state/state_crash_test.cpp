// A save killed at any moment leaves the old or the new state, whole, and
// nothing that group or others could read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/json.h"
#include "internal/state/test_util.h"

namespace quarrix::state {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each trial forks a child that saves two states in turn and kills it at a
// random moment, so the kill falls anywhere within a save.
TEST(StateCrash, KilledSaveLeavesOldOrNewState) {
  // On a disk, where the flushes make the file steps a good part of a save.
  std::string root = "/tmp/state-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string dir = root + "/admin";
  const Store store{dir + "/state.json"};
  const identity::Bundle local = testing::NewBundle("console", "admin");
  const identity::Bundle peer = testing::NewBundle("host", "agent");

  Data states[2];
  states[0].SchemaVersion = 2;
  states[0].Local = local;
  states[0].SecretRef = "identity-" + local.KeysetID;
  states[1] = states[0];
  states[1].Pairings[PeerKey(peer)] = testing::Pairing(peer);
  const std::string texts[2] = {base::ToJSONIndent(states[0], "", "  "),
                                base::ToJSONIndent(states[1], "", "  ")};
  ASSERT_TRUE(store.Save(states[0]));
  int current = 0;  // index of the state in the file

  // Starts a child that saves states[current + 1], states[current], ... and
  // reports a byte when it starts and one per finished save. Kills it after
  // kill_after, or lets it finish one save. Returns the finished saves (-1
  // on failure) and how long that one save took.
  auto run_child = [&](std::optional<microseconds> kill_after) -> std::pair<int, microseconds> {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {-1, {}};
    pid_t pid = ::fork();
    if (pid < 0) return {-1, {}};
    if (pid == 0) {
      ::close(pipefd[0]);
      if (::write(pipefd[1], "s", 1) != 1) _exit(2);
      for (int i = 0; i < (kill_after ? 100000 : 1); i++) {
        if (!store.Save(states[(current + i + 1) % 2])) _exit(1);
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

  // Aim the kills across the whole of a save as a freshly forked child runs it.
  microseconds window{0};
  for (int i = 0; i < 3; i++) {
    auto [finished, took] = run_child(std::nullopt);
    ASSERT_EQ(finished, 1);
    current = 1 - current;
    window = std::max(window, took);
  }
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int64_t> delay(0, window.count());

  int trials = 0, half_written = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  for (; trials < 200 && Clock::now() < deadline; trials++) {
    auto [finished, took] = run_child(microseconds(delay(rng)));
    ASSERT_GE(finished, 0) << "the writer failed in trial " << trials;

    // The last finished save, or the one under way, whole.
    const int last = (current + finished) % 2, next = (current + finished + 1) % 2;
    const std::string text = ReadWhole(store.Path);
    ASSERT_TRUE(text == texts[last] || text == texts[next]) << "trial " << trials;
    current = text == texts[last] ? last : next;
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 077, 0u);
    for (const auto& e : fs::directory_iterator(dir)) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      ASSERT_EQ(st.st_mode & 077, 0u) << e.path() << " is readable by others";
      if (e.path().filename().string().starts_with(".state-")) {
        half_written++;
        fs::remove(e.path());
      }
    }
  }
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, states[current]);
  fs::remove_all(root);
  // The deadline only bounds the time on a loaded machine; every trial that
  // ran was checked in full, so fewer trials are no failure.
  EXPECT_GT(trials, 0);
  std::printf("%d writers killed, %d of them within the file steps of a save\n", trials,
              half_written);
}

}  // namespace
}  // namespace quarrix::state
