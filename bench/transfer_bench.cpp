// Upload and download of one 100 MiB file (the largest a transfer may carry)
// through the device client over the loopback relay, over direct TCP and
// over a logical stream of a multiplexed parent on the relay, each beside
// the same number of bytes on a raw stream of the same path,
// next to scp of the same file to a private sshd on loopback, all in one
// run on one machine. The memory rows run the console as a process of its
// own and report its peak resident size against a one-byte transfer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/ratios.h"
#include "internal/admincore/client.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/node/store.h"
#include "internal/session/diagnostic.h"
#include "internal/session/dual_identity.h"
#include "internal/state/test_util.h"
#include "internal/transport/wss/wss.h"
#include "internal/transport/yamux/session.h"
#include "testing/agent.h"
#include "testing/device_files.h"
#include "testing/relay.h"
#include "testing/sshd.h"
#include "tests/console_rig.h"

extern char** environ;

namespace quarrix {
namespace {

constexpr auto kWait = std::chrono::minutes(2);
constexpr int64_t kFileSize = filetransfer::kMaxFileSize;
const std::string kRoute = "bench-transfer";
const std::string kToken(40, 't');

// Starts a new two-minute limit at each call, so a slow row does not eat into the time of the
// next.
base::Context Bounded() { return base::WithTimeout(base::Context::Background(), kWait).first; }

// The raw stream the transfer rows are measured against: the device
// answers "u" by reading the file's size and sending one byte back, and "d"
// by sending the file's size.
constexpr size_t kRawBuffer = 1 << 16;

// Runs on the device as the handler of "shell" streams, so no shell is involved. The mode byte
// picks the direction: 'u' reads, anything else sends. Both ends count down the same kFileSize
// with no length on the wire, so RawConsole has to use the same size or one side waits for bytes
// that never come.
void RawPeer(const testing::AgentSession&, base::Conn& c) {
  uint8_t mode = 0;
  if (!base::ReadFull(c, base::MutableByteView(&mode, 1))) return;
  base::Bytes buf(kRawBuffer);
  // 131 is odd, so i * 131 alone repeats every 256 bytes; i / 977 shifts the pattern as it goes
  // on. Byte 1 is 131, byte 2 is 262 - 256 = 6, and byte 977 is 127988 mod 256 = 244.
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 131 + i / 977);
  int64_t left = kFileSize;
  while (left > 0) {
    // The last round takes what is left, so the count ends at exactly zero even for a size that is
    // no multiple of the buffer. At 100 MiB it is one: 104857600 / 65536 = 1600 full rounds.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kRawBuffer));
    auto st = mode == 'u' ? base::ReadFull(c, base::MutableByteView(buf).first(n))
                          : base::WriteAll(c, base::ByteView(buf).first(n));
    if (!st) return;
    left -= static_cast<int64_t>(n);
  }
  if (mode == 'u') base::IgnoreError(base::WriteAll(c, base::AsBytes("k")));
}

base::Status RawConsole(base::Conn& c, bool up) {
  base::DeadlineGuard guard(c, Bounded());
  TRY(base::WriteAll(c, base::AsBytes(up ? "u" : "d")));
  base::Bytes buf(kRawBuffer);
  int64_t left = kFileSize;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kRawBuffer));
    if (up) {
      TRY(base::WriteAll(c, base::ByteView(buf).first(n)));
    } else {
      TRY(base::ReadFull(c, base::MutableByteView(buf).first(n)));
    }
    left -= static_cast<int64_t>(n);
  }
  // Writes can return while bytes still sit in buffers on the way. Waiting for the peer's one
  // byte, sent after it has read the whole size, makes the measured time cover delivery. A
  // download needs no such byte, as its last read is the proof.
  if (up) TRY(base::ReadFull(c, base::MutableByteView(buf).first(1)));
  return base::Ok();
}

// Everything the rows share, built once by Setup. Members are destroyed in reverse order of
// declaration, so mux goes before the parent it runs on, the device before the file handler it
// calls, and the temporary directory last; keep that order when adding members.
struct Env {
  state::testing::TempDir dir;
  std::unique_ptr<testing::Relay> relay;
  std::unique_ptr<testing::DeviceFiles> files;
  std::unique_ptr<testing::Agent> device;
  std::unique_ptr<testing::Sshd> sshd;
  admincore::Config config;
  std::optional<admincore::Client> client;
  std::string direct;
  std::optional<admincore::SecureSession> parent;
  std::unique_ptr<transport::yamux::Session> mux;

  std::string Path(std::string_view n) const { return dir.Path() + "/" + std::string(n); }
  std::string Root() const { return Path("device"); }

  // Order matters: the console's config needs the relay, pairing takes the client, and the agent
  // is built from the pairing's options with its handlers added before it starts to serve. A
  // failure returns at once and leaves the later members empty.
  base::Status Setup() {
    relay = TRY(testing::StartRelay(dir.Path(), {kRoute}, kToken));
    TRY(base::MkdirAllPrivate(Root()));
    TRY(base::MkdirAllPrivate(Path("partial")));
    TRY(base::MkdirAllPrivate(Path("local")));
    config = testing::ConsoleConfig(dir.Path(), *relay, kRoute);
    client.emplace(TRY(admincore::New(config)));
    TRY(client->InitIdentity("console", "fleet"));

    state::Permission grant;
    grant.Diagnostic = true;  // for the multiplexed parent
    grant.Shell = true;       // the raw stream rows
    grant.FileRoots = {Root()};
    testing::PairedDevice paired = TRY(testing::PairDevice(*client, Path("x"), "device", grant));

    files = std::make_unique<testing::DeviceFiles>(
        testing::DeviceFilesOptions{.roots = {Root()}, .partial_dir = Path("partial")});
    testing::AgentOptions o = paired.Options();
    o.handlers["file"] = files->Handler();
    // The raw rows open streams of type "shell", which the grant above allows, and reach RawPeer
    // through this entry.
    o.handlers["shell"] = RawPeer;
    device = std::make_unique<testing::Agent>(std::move(o));
    TRY(testing::ServeOnRelay(*device, *relay, kRoute, kToken));
    direct = TRY(device->ListenDirect("127.0.0.1:0"));

    // Not all zeros, so no layer can shortcut it.
    base::Bytes data(static_cast<size_t>(kFileSize));
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + i / 977);
    // Both sides hold the same bytes: local/file is the source of uploads, the copy under Root()
    // that of downloads. The one-byte files are the baseline of the memory rows.
    TRY(base::WriteFileAtomic(Path("local/file"), data));
    TRY(base::WriteFileAtomic(Root() + "/file", data));
    TRY(base::WriteFileAtomic(Path("local/one"), base::ToBytes("1")));
    TRY(base::WriteFileAtomic(Root() + "/one", base::ToBytes("1")));
    // No sshd is not a set-up error: sshd stays null, the two scp rows skip themselves and the
    // other rows still run.
    auto s = testing::Sshd::Start();
    if (s) sshd = std::move(*s);

    // A multiplexed parent over the relay whose logical streams each
    // authenticate again, as pooled streams do.
    parent.emplace(TRY(client->Open(Bounded(), "diagnostic")));
    // This exchange uses the parent's stream directly, so it has to finish before the multiplexer
    // takes the stream over.
    TRY(session::DiagnosticCapabilities(*parent->Secure));
    mux = TRY(
        transport::yamux::Session::ClientSharing(parent->Secure, session::MultiplexAdminConfig()));
    return base::Ok();
  }

  // Opens a stream on mux and authenticates it with the identity, secrets and peer the parent
  // already holds. The type selects the device's handler, "file" or "shell". Rows call this inside
  // the timed part, so their figures include the authentication, as the direct rows include a
  // fresh session.
  base::Result<std::unique_ptr<session::Connection>> Logical(std::string_view type = "file") {
    auto stream =
        session::LogicalConnection(TRY(mux->Open(Bounded())), parent->Secure, parent->Info);
    TRY(session::OpenAuthenticatedClient(Bounded(), *stream, type, parent->Local.Data.Local,
                                         parent->Local.Secrets, parent->Pairing.Peer));
    return stream;
  }
};
Env* env = nullptr;

template <class Fn>
void Run(benchmark::State& state, Fn fn) {
  for (auto _ : state) {
    // Removing the previous output is kept off the clock. Both possible outputs go, whichever way
    // the row transfers, and the error code keeps a failed removal from throwing.
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove(env->Path("local/back"), ec);
    std::filesystem::remove(env->Root() + "/up", ec);
    state.ResumeTiming();
    if (auto st = fn(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Drops the value of a result and keeps only success or error, so that transfers with different
// result types fit the one status Run checks.
base::Status Ok(const auto& r) {
  if (r) return base::Ok();
  return r.error();
}

void BM_UploadRelay(benchmark::State& state) {
  Run(state, [] {
    return Ok(env->client->Upload(Bounded(), env->Path("local/file"), env->Root() + "/up", true,
                                  nullptr));
  });
}
void BM_DownloadRelay(benchmark::State& state) {
  Run(state, [] {
    return Ok(
        env->client->Download(Bounded(), env->Root() + "/file", env->Path("local/back"), nullptr));
  });
}

// The same operations on a fresh session over direct TCP to the device.
// Uploads prepare their file while the stream opens, as the client does.
void BM_UploadDirect(benchmark::State& state) {
  Run(state, []() -> base::Status {
    filetransfer::PreparingUpload source(env->Path("local/file"));
    auto s = TRY(admincore::openFreshOn(*env->client, Bounded(), "file", env->direct, "bench"));
    auto r = filetransfer::UploadFile(Bounded(), *s.Secure, TRY(source.Take()), "bench", "",
                                      env->Root() + "/up", true, {}, nullptr);
    base::IgnoreError(s.Close());
    return Ok(r);
  });
}
void BM_DownloadDirect(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(admincore::openFreshOn(*env->client, Bounded(), "file", env->direct, "bench"));
    // The result is held rather than passed through TRY, so the session is closed also when the
    // transfer fails. Opening and closing both count towards the row's time.
    auto r = filetransfer::DownloadFile(Bounded(), *s.Secure, 0, "bench", "", env->Root() + "/file",
                                        env->Path("local/back"), nullptr);
    base::IgnoreError(s.Close());
    return Ok(r);
  });
}

// The same operations on a logical stream of the multiplexed parent.
void BM_UploadLogical(benchmark::State& state) {
  Run(state, []() -> base::Status {
    filetransfer::PreparingUpload source(env->Path("local/file"));
    auto s = TRY(env->Logical());
    auto r = filetransfer::UploadFile(Bounded(), *s, TRY(source.Take()), "bench", "",
                                      env->Root() + "/up", true, {}, nullptr);
    base::IgnoreError(s->Close());
    return Ok(r);
  });
}
void BM_DownloadLogical(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(env->Logical());
    auto r = filetransfer::DownloadFile(Bounded(), *s, 0, "bench", "", env->Root() + "/file",
                                        env->Path("local/back"), nullptr);
    // Ends this logical stream only; mux and its parent stay up for the rows that follow.
    base::IgnoreError(s->Close());
    return Ok(r);
  });
}

// The raw stream of each path, both ways.
void BM_RawUpRelay(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(env->client->Open(Bounded(), "shell"));
    auto st = RawConsole(*s.Secure, true);
    base::IgnoreError(s.Close());
    return st;
  });
}
void BM_RawDownRelay(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(env->client->Open(Bounded(), "shell"));
    auto st = RawConsole(*s.Secure, false);
    base::IgnoreError(s.Close());
    return st;
  });
}
void BM_RawUpDirect(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(admincore::openFreshOn(*env->client, Bounded(), "shell", env->direct, "bench"));
    auto st = RawConsole(*s.Secure, true);
    base::IgnoreError(s.Close());
    return st;
  });
}
void BM_RawDownDirect(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(admincore::openFreshOn(*env->client, Bounded(), "shell", env->direct, "bench"));
    auto st = RawConsole(*s.Secure, false);
    base::IgnoreError(s.Close());
    return st;
  });
}
void BM_RawUpLogical(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(env->Logical("shell"));
    auto st = RawConsole(*s, true);
    base::IgnoreError(s->Close());
    return st;
  });
}
void BM_RawDownLogical(benchmark::State& state) {
  Run(state, []() -> base::Status {
    auto s = TRY(env->Logical("shell"));
    auto st = RawConsole(*s, false);
    base::IgnoreError(s->Close());
    return st;
  });
}

void BM_UploadScp(benchmark::State& state) {
  // Returning before the loop starts marks the row as skipped with this reason and runs no
  // iteration.
  if (!env->sshd) return state.SkipWithError("no sshd");
  Run(state, [] { return env->sshd->ScpUpload(env->Path("local/file"), env->Root() + "/up"); });
}
void BM_DownloadScp(benchmark::State& state) {
  if (!env->sshd) return state.SkipWithError("no sshd");
  Run(state, [] { return env->sshd->ScpDownload(env->Root() + "/file", env->Path("local/back")); });
}

// Peak resident size of a console process running one transfer, as the
// process itself reports it (a spawned child's own rusage would carry the
// parent's peak from before its exec).
base::Result<long> ChildPeakKiB(const std::string& op, const std::string& remote,
                                const std::string& local) {
  const auto& c = env->config;
  // Positional arguments, so their order is a contract with the child program. The first is both
  // the path that is spawned, with no PATH search, and the child's argv[0].
  const std::vector<std::string> args = {
      QUARRIX_FILES_CHILD, op,        c.StatePath, c.KeyDir, c.RelayURL, c.Route,
      c.TokenFile,         c.RelayCA, remote,      local};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string out = env->Path("child.out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is the child's standard output. O_TRUNC clears what the previous child wrote, so
  // an old figure cannot be read as a new one.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Errorf("spawn: %w", base::ErrnoError(rc));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return base::ErrnoError(errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error("transfer failed");
  const base::Bytes text = TRY(base::ReadFileLimited(out, {.limit = 4096}));
  long kib = 0;
  // Expects output such as "VmHWM: 5120 kB", which gives 5120, or 5 MiB. Any other start leaves
  // the match count below 1 and becomes an error instead of a peak of zero.
  if (std::sscanf(std::string(base::AsString(text)).c_str(), "VmHWM: %ld kB", &kib) != 1) {
    return base::Error("the child reported no peak");
  }
  return kib;
}

// Runs the same operation with one byte and with the whole file. The first peak stands for the
// process itself, so the difference is what the file size costs: 9000 KiB and 9600 KiB would give
// a growth of 600.
void Memory(benchmark::State& state, const std::string& op) {
  const bool up = op == "upload";
  long small = 0, large = 0;
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::remove(env->Path("local/back"), ec);
    auto a = up ? ChildPeakKiB(op, env->Root() + "/up", env->Path("local/one"))
                : ChildPeakKiB(op, env->Root() + "/one", env->Path("local/back"));
    std::filesystem::remove(env->Path("local/back"), ec);
    auto b = up ? ChildPeakKiB(op, env->Root() + "/up", env->Path("local/file"))
                : ChildPeakKiB(op, env->Root() + "/file", env->Path("local/back"));
    // Reports the first failure: b's error when a succeeded, a's otherwise. The counters below are
    // then not set.
    if (!a || !b) return state.SkipWithError((a ? b : a).error().Message().c_str());
    small = *a;
    large = *b;
  }
  state.counters["peak_1B_KiB"] = static_cast<double>(small);
  state.counters["peak_100MiB_KiB"] = static_cast<double>(large);
  state.counters["growth_KiB"] = static_cast<double>(large - small);
}
void BM_MemoryUploadRelay(benchmark::State& state) { Memory(state, "upload"); }
void BM_MemoryDownloadRelay(benchmark::State& state) { Memory(state, "download"); }

// One transfer per repetition, so each row has a median the reporter can
// hold to its raw stream.
#define TRANSFER(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)
// Each raw row stands right before the transfer it is compared with. Real time is used because the
// CPU time of the calling thread would miss work done on other threads.
TRANSFER(BM_RawUpRelay);
TRANSFER(BM_UploadRelay);
TRANSFER(BM_RawDownRelay);
TRANSFER(BM_DownloadRelay);
TRANSFER(BM_RawUpDirect);
TRANSFER(BM_UploadDirect);
TRANSFER(BM_RawDownDirect);
TRANSFER(BM_DownloadDirect);
TRANSFER(BM_RawUpLogical);
TRANSFER(BM_UploadLogical);
TRANSFER(BM_RawDownLogical);
TRANSFER(BM_DownloadLogical);
TRANSFER(BM_UploadScp);
TRANSFER(BM_DownloadScp);
BENCHMARK(BM_MemoryUploadRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_MemoryDownloadRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  if (!quarrix::benchratio::Initialize(argc, argv)) return 1;
  auto package = quarrix::admincore::Start();
  if (!package) {
    std::fprintf(stderr, "start: %s\n", package.error().Message().c_str());
    return 1;
  }
  quarrix::env = new quarrix::Env();
  if (auto st = quarrix::env->Setup(); !st) {
    std::fprintf(stderr, "set-up: %s\n", st.error().Message().c_str());
    return 1;
  }
  // Direct transfers held to the raw stream of the same path: at least
  // 0.45 of its speed.
  quarrix::benchratio::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A goal bounds the time ratio: with 400 ms on the raw stream the transfer may take 880 ms, and
  // 1 / 2.2 is about 0.45. Missing the goal does not change the exit code.
  reporter.Ratios(
      {{"BM_UploadDirect", "BM_RawUpDirect", 2.2}, {"BM_DownloadDirect", "BM_RawDownDirect", 2.2}});
  // mux runs over the parent's secure session, so it is closed first; otherwise it would lose its
  // transport while still open.
  if (quarrix::env->mux) quarrix::base::IgnoreError(quarrix::env->mux->Close());
  if (quarrix::env->parent) quarrix::base::IgnoreError(quarrix::env->parent->Close());
  delete quarrix::env;
  benchmark::Shutdown();
  return 0;
}
