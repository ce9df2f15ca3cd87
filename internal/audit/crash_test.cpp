// Several processes and threads appending at once, and writers killed at
// random moments: the chain stays gap-free and verifiable, and no record
// whose Record call returned success is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "internal/audit/log.h"
#include "internal/audit/test_support.h"
#include "internal/keystore/file.h"

namespace quarrix::audit {
namespace {

using testing::ReadLines;
using testing::TempDir;
using testing::TestEvent;

// Children exit without running the parent's destructors or test machinery.
[[noreturn]] void ChildExit(bool ok) { ::_exit(ok ? 0 : 1); }

TEST(Concurrency, ProcessesAndThreadsExtendOneChain) {
  TempDir dir;
  const std::string log = dir.Join("audit.jsonl");
  const std::string keys = dir.Join("keys");
  ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
  constexpr int kProcesses = 4, kThreads = 3, kRecords = 20;

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every process races to create the key; all must end up with one.
      keystore::FileStore store(keys);
      bool ok = true;
      std::vector<std::thread> threads;
      std::mutex ok_mu;
      for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
          // Thread 0 shares the process's Writer; the others each hold a
          // Logger of their own, kept apart only by the file lock.
          std::shared_ptr<Writer> writer;
          std::unique_ptr<Logger> own;
          if (t == 0) {
            auto w = OpenWriterWithStore(log, &store, "audit-key");
            if (w) writer = *w;
          } else {
            auto l = OpenWithStore(log, &store, "audit-key");
            if (l) own = std::move(*l);
          }
          Logger* logger = writer ? &writer->LoggerForTesting() : own.get();
          bool mine = logger != nullptr;
          if (mine) logger->SetRotationSizeForTesting(8192);
          for (int i = 0; mine && i < kRecords; i++) {
            const std::string id =
                std::to_string(p) + "/" + std::to_string(t) + "/" + std::to_string(i);
            mine = static_cast<bool>(logger->Record(TestEvent(id)));
          }
          std::lock_guard<std::mutex> g(ok_mu);
          ok = ok && mine;
        });
      }
      for (auto& th : threads) th.join();
      ChildExit(ok);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  keystore::FileStore store(keys);
  auto logger = OpenWithStore(log, &store, "audit-key");
  ASSERT_TRUE(logger) << logger.error().Message();
  auto entries = (*logger)->Entries(1000);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), static_cast<size_t>(kProcesses * kThreads * kRecords));
  std::set<std::string> ids;
  for (size_t i = 0; i < entries->size(); i++) {
    EXPECT_EQ((*entries)[i].Sequence, i + 1);
    ids.insert((*entries)[i].Resource);
  }
  EXPECT_EQ(ids.size(), entries->size());
  EXPECT_TRUE(testing::Exists(testing::Segment(log, 1)));
}

constexpr uint32_t kReady = UINT32_MAX;

// A child that records until it is killed (or `limit` records are done). It
// reports kReady once its writer is open, then the index of each record
// whose Record call succeeded, before it goes on.
// The writer is opened before the fork (it holds no open file and has not
// walked yet), so the child starts as a new process's shared writer would.
pid_t StartWriter(Writer& writer, int trial, int fd_out, uint32_t limit) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::write(fd_out, &kReady, sizeof kReady) != sizeof kReady) ChildExit(false);
  for (uint32_t i = 0; i < limit; i++) {
    auto st = writer.Record(TestEvent(std::to_string(trial) + "-" + std::to_string(i)));
    if (!st) {
      const std::string msg = st.error().Message();
      // Best effort: the parent reports the failure whether or not the text arrives.
      [[maybe_unused]] const ssize_t n = ::write(fd_out, msg.data(), msg.size());
      ChildExit(false);
    }
    if (::write(fd_out, &i, sizeof i) != sizeof i) ChildExit(false);
  }
  ChildExit(true);
}

// Reads the child's ready marker; false when the child ended first.
bool AwaitReady(int fd) {
  uint32_t v = 0;
  return ::read(fd, &v, sizeof v) == sizeof v && v == kReady;
}

// After every kill the chain must open and verify, and hold every record
// the child reported. Kills land at random moments within the time of the
// child's first two records (its first walk included), measured by one
// calibration run; the fork is left out of that window.
TEST(Crash, KilledWritersLoseNothingAcknowledged) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  const std::string log = dir.Join("audit.jsonl");
  const std::string keys = dir.Join("keys");
  ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
  keystore::FileStore store(keys);
  ASSERT_TRUE(OpenWithStore(log, &store, "audit-key"));  // makes the key
  auto writer = OpenWriterWithStore(log, &store, "audit-key");
  ASSERT_TRUE(writer);
  // Small segments, so that kills also land inside rotations.
  (*writer)->LoggerForTesting().SetRotationSizeForTesting(4096);

  int64_t window_us = 0;
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = StartWriter(**writer, -1, fds[1], 2);
    ::close(fds[1]);
    ASSERT_TRUE(AwaitReady(fds[0]));
    const auto start = Clock::now();
    std::vector<Clock::time_point> acks;
    for (uint32_t i; ::read(fds[0], &i, sizeof i) == sizeof i;) acks.push_back(Clock::now());
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(acks.size(), 2u);
    auto us = [](auto d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    window_us = std::max<int64_t>(1, us(acks[1] - start));
  }

  std::mt19937 rng(12345);
  // 200 trials take 5 to 30 seconds depending on the machine's load; the
  // deadline only stops a machine too loaded to get there.
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  int trials = 0;
  size_t acknowledged_total = 0;
  int killed_in_append = 0, killed_in_rotation = 0;
  int trials_without_ack = 0;
  for (; trials < 200 && Clock::now() < deadline; trials++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = StartWriter(**writer, trials, fds[1], UINT32_MAX);
    ASSERT_GE(pid, 0);
    ::close(fds[1]);
    ASSERT_TRUE(AwaitReady(fds[0]));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % window_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string reported;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reported.append(buf, n);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own: " << reported;
    const size_t acked = reported.size() / sizeof(uint32_t);
    acknowledged_total += acked;
    // The walk at open grows with the log, so a window calibrated on the
    // first run can fall short of any append: widen it until kills land
    // among appends again.
    if (acked == 0 && ++trials_without_ack >= 8) {
      window_us *= 2;
      trials_without_ack = 0;
    } else if (acked > 0) {
      trials_without_ack = 0;
    }
    // What the kill interrupted, to show the windows are hit: an append
    // whose note is still in the lock file, or a head without its rename.
    if (testing::ReadFile(log + ".lock").size() > 0) killed_in_append++;
    if (testing::Exists(log + ".rotation.json")) {
      auto head = testing::ReadFile(log + ".rotation.json");
      auto at = head.find("\"segments\":") + 11;
      if (!testing::Exists(testing::Segment(log, std::stoull(head.substr(at))))) {
        killed_in_rotation++;
      }
    }

    // Opening walks and verifies the whole chain (completing a rotation the
    // kill interrupted); the acknowledged records must then be in its text.
    auto logger = OpenWithStore(log, &store, "audit-key");
    ASSERT_TRUE(logger) << "trial " << trials << ": " << logger.error().Message();
    std::string chain;
    for (uint64_t n = 1; testing::Exists(testing::Segment(log, n)); n++) {
      chain += testing::ReadFile(testing::Segment(log, n));
    }
    chain += testing::ReadFile(log);
    for (size_t i = 0; i < acked; i++) {
      const std::string id =
          "\"resource\":\"" + std::to_string(trials) + "-" + std::to_string(i) + "\"";
      ASSERT_NE(chain.find(id), std::string::npos) << "trial " << trials << " lost " << id;
    }
  }
  // The deadline only bounds the time on a loaded machine; every trial that
  // ran was checked in full, so fewer trials are no failure.
  EXPECT_GT(trials, 0);
  RecordProperty("trials", trials);
  RecordProperty("acknowledged", static_cast<int>(acknowledged_total));
  RecordProperty("killed_in_append", killed_in_append);
  RecordProperty("killed_in_rotation", killed_in_rotation);
  EXPECT_GT(acknowledged_total, 0u);

  // The whole chain, segments included, still verifies end to end.
  auto logger = OpenWithStore(log, &store, "audit-key");
  ASSERT_TRUE(logger);
  const std::string out = dir.Join("export.jsonl");
  ASSERT_TRUE((*logger)->Export(out));
  EXPECT_GE(ReadLines(out).size(), acknowledged_total);
  EXPECT_TRUE(testing::Exists(testing::Segment(log, 1)));
}

}  // namespace
}  // namespace quarrix::audit
