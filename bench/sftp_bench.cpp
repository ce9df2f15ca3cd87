// Download and upload of one 100 MiB file over SFTP to a private sshd on
// loopback: our session straight over `ssh -s sftp`, next to OpenSSH's own
// `sftp -b` and `scp`, all in one run on one server. Every row includes
// starting ssh and its connection, as the command-line tools do. The Access
// rows are the page's owner-mode file calls for a device whose port 22 is
// that sshd, reached through the relay and the device's tunnel.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/conn.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/patterns.h"
#include "internal/desktop/test_support.h"
#include "internal/sftp/sftp.h"
#include "testing/services/sshd.h"
#include "tests/rig/console_rig.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix {
namespace {

// Creates a 100 MiB file in a temporary directory, starts the sshd and a console for it, and times
// eight rows: four ways to transfer, each down and up. A transfer function takes the direction as
// a bool and copies file to back or file to up; Measure deletes both copies before each run and
// times the call. They reach the server and the paths through the global env, which main sets
// before the benchmarks run.
constexpr size_t kFileSize = 100 * 1024 * 1024;

using desktop::Quote;

struct Env {
  std::string dir;
  std::unique_ptr<quarrix::testing::Sshd> sshd;
  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // The console for the Access rows.
  std::unique_ptr<desktop::WorkspaceRig> rig;
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<desktop::Access> access;
  std::string inst;
  // args is the text of a JSON array with the method's arguments in order. This dereferences
  // access, so StartConsole must have set it.
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return desktop::CallMethod(*access, method, args);
  }
  base::Status StartConsole();
  // Ends the app first, then the pooled connections, then the device's side. After a failed
  // StartConsole main calls it at once and again at the end, and rig may still be null.
  void StopConsole() {
    app.reset();
    admincore::CurrentPackage()->Pool().Close();
    if (rig) base::IgnoreError(rig->StopServing());
  }
};

// The console's ssh finds the server's client key and host key through a
// wrapper first on PATH; set before any thread starts.
const quarrix::testing::SSHWrapper wrapper;

base::Status Env::StartConsole() {
  constexpr std::string_view kPin = "bench-pin";
  TRY(wrapper.Trust(*sshd, Path("home/.ssh/known_hosts"), kPin));
  TRY(base::MkdirAllPrivate(Path("rig")));
  rig = std::make_unique<desktop::WorkspaceRig>(Path("rig"));
  TRY(desktop::CompilePatterns());
  TRY(desktop::WriteConsoleConfig(dir));
  desktop::ConsoleApp console = TRY(desktop::StartConsoleApp(dir));
  app = std::move(console.app);
  access = std::move(console.access);
  rig->ForwardSSH(*sshd, false);
  state::Permission grant;
  grant.Diagnostic = true;
  grant.TCPTargets = {"127.0.0.1:22"};
  // Pairing goes through Call, so access must be set by now; the returned id names the device in
  // later calls.
  inst = TRY(rig->Pair(
      *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge", grant,
      rig->relay->URL()));
  TRY(desktop::SetOwnerSSH(
      *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, true, kPin,
      sshd->User()));
  TRY(rig->Serve(false));
  TRY(Call("SetOwnerFileMode", "[" + Quote(inst) + "," + Quote(kPin) + ",true]"));
  return base::Ok();
}
Env* env = nullptr;

// Borrows the descriptor: the caller's UniqueFd closes it and must outlive the reader. End of file
// is the error value ErrEOF, not a count of 0.
class FdReader final : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(base::MutableByteView b) override {
    const ssize_t n = ::read(fd_, b.data(), b.size());
    if (n < 0) return base::ErrnoError(errno);
    if (n == 0) return base::ErrEOF;
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(base::ByteView b) override {
    const ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0) return base::ErrnoError(errno);
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

base::Status Run(std::vector<std::string> argv) {
  const std::string path = argv[0];
  // Args holds the arguments without the program, so argv must have at least the path.
  argv.erase(argv.begin());
  auto p = TRY(base::Process::Start(base::Context::Background(),
                                    base::Command{.Path = path, .Args = std::move(argv)}));
  return p.Wait();
}

// Our session: ssh with the server's options, the SFTP client on its
// standard streams.
base::Status Ours(bool upload) {
  // One two-way connection: ssh gets the child end as both standard input and output, and the
  // session reads and writes conn.
  auto [conn, child] = TRY(base::ChildPipe());
  std::vector<std::string> args = env->sshd->ClientOptions();
  // With -s, sftp is the name of a subsystem and not a command; -T asks for no terminal, which
  // could alter binary data.
  args.insert(args.end(), {"-T", "-s", env->sshd->Target(), "sftp"});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto proc = TRY(base::Process::Start(ctx, base::Command{.Path = "/usr/bin/ssh",
                                                          .Args = std::move(args),
                                                          .StdinFd = child.Get(),
                                                          .StdoutFd = child.Get()}));
  // Drops our copy of the child's end. With it open, conn would see no end of file when ssh exits,
  // and a read could wait forever.
  child = base::UniqueFd();
  sftp::Options opts;
  // Cancels the context ssh was started under and closes the connection, to end a blocked read or
  // write. raw is borrowed: the session lives in the inner scope and is gone before conn.
  opts.Abort = [c = cancel, raw = conn.get()] {
    c();
    base::IgnoreError(raw->Close());
  };
  base::Status result = base::Ok();
  {
    auto s = TRY(sftp::Session::Open(ctx, *conn, *conn, std::move(opts)));
    const auto bg = base::Context::Background();
    if (upload) {
      base::UniqueFd in(::open(env->Path("file").c_str(), O_RDONLY | O_CLOEXEC));
      FdReader r(in.Get());
      auto f = TRY(s->OpenFile(bg, env->Path("up"),
                               sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate));
      auto n = f->WriteFrom(bg, r);
      // The close runs even when the copy failed, so its error counts too.
      result = base::Join(n ? base::Ok() : base::Status(n.error()), f->Close(bg));
    } else {
      base::UniqueFd out(
          ::open(env->Path("back").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      FdWriter w(out.Get());
      auto f = TRY(s->OpenFile(bg, env->Path("file"), sftp::kOpenRead));
      auto n = f->ReadTo(bg, w, kFileSize * 2);
      result = base::Join(n ? base::Ok() : base::Status(n.error()), f->Close(bg));
      // n may be read only after result is checked: success means the copy returned a count.
      if (result && *n != kFileSize) result = base::Error("short download");
    }
  }
  // Closing first gives ssh the end of its input; waiting before that could hang. Its exit status
  // is ignored, since result already tells how the transfer went.
  base::IgnoreError(conn->Close());
  base::IgnoreError(proc.Wait());
  return result;
}

base::Status Cli(bool upload) {
  const std::string batch = env->Path("batch");
  {
    // The scope closes the stream, so the command is written out before sftp opens the batch.
    std::ofstream f(batch);
    f << (upload ? "put " + env->Path("file") + " " + env->Path("up")
                 : "get " + env->Path("file") + " " + env->Path("back"))
      << "\n";
  }
  std::vector<std::string> argv{"/usr/bin/sftp", "-q", "-b", batch};
  for (auto& o : env->sshd->ClientOptions()) argv.push_back(o);
  argv.push_back(env->sshd->Target());
  return Run(argv);
}

base::Status Scp(bool upload) {
  return upload ? env->sshd->ScpUpload(env->Path("file"), env->Path("up"))
                : env->sshd->ScpDownload(env->Path("file"), env->Path("back"));
}

// The page's calls: a fresh SFTP session for the first, reused after.
base::Status ThroughAccess(bool upload) {
  if (env->access == nullptr) return base::Error("no console");
  if (upload) {
    TRY(env->Call("UploadFileForDevice", "[" + Quote(env->inst) + "," + Quote(env->Path("file")) +
                                             "," + Quote(env->Path("up")) + ",true]"));
  } else {
    TRY(env->Call("DownloadFileForDevice", "[" + Quote(env->inst) + "," +
                                               Quote(env->Path("file")) + "," +
                                               Quote(env->Path("back")) + "]"));
  }
  return base::Ok();
}

template <class Fn>
void Measure(benchmark::State& state, Fn fn) {
  if (env->sshd == nullptr) {
    state.SkipWithError("no sshd");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // With an error code, remove does not throw, and a copy that is not there, as on the first
    // run, is no error.
    std::error_code ec;
    std::filesystem::remove(env->Path("up"), ec);
    std::filesystem::remove(env->Path("back"), ec);
    state.ResumeTiming();
    if (auto st = fn(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_DownloadOurs(benchmark::State& s) {
  Measure(s, [] { return Ours(false); });
}
void BM_DownloadSftp(benchmark::State& s) {
  Measure(s, [] { return Cli(false); });
}
void BM_DownloadScp(benchmark::State& s) {
  Measure(s, [] { return Scp(false); });
}
void BM_DownloadAccess(benchmark::State& s) {
  Measure(s, [] { return ThroughAccess(false); });
}
void BM_UploadOurs(benchmark::State& s) {
  Measure(s, [] { return Ours(true); });
}
void BM_UploadSftp(benchmark::State& s) {
  Measure(s, [] { return Cli(true); });
}
void BM_UploadScp(benchmark::State& s) {
  Measure(s, [] { return Scp(true); });
}
void BM_UploadAccess(benchmark::State& s) {
  Measure(s, [] { return ThroughAccess(true); });
}

#define ROW(f) BENCHMARK(f)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
ROW(BM_DownloadOurs);
ROW(BM_DownloadSftp);
ROW(BM_DownloadScp);
ROW(BM_DownloadAccess);
ROW(BM_UploadOurs);
ROW(BM_UploadSftp);
ROW(BM_UploadScp);
ROW(BM_UploadAccess);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  using namespace quarrix;
  Env e;
  // An array and not a pointer to a literal, because mkdtemp writes the name into it.
  char tmpl[] = "/tmp/quarrix-bench-sftp-XXXXXX";
  e.dir = mkdtemp(tmpl);
  // Not all zeros, so no layer can shortcut it.
  base::Bytes data(kFileSize);
  // Values wrap at 256: byte 1 is 131 and byte 2 is 262 - 256 = 6. The i / 977 term adds one more
  // every 977 bytes, so the 256-byte pattern does not simply repeat.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + i / 977);
  if (auto st = base::WriteFileAtomic(e.Path("file"), data); !st) return 1;
  // A missing sshd does not end the run: the pointer stays null and Measure skips each row.
  if (auto s = quarrix::testing::Sshd::Start(); s) e.sshd = std::move(*s);
  // Started before the console, as StopConsole reaches the pool through the current package;
  // declared after e, so it is destroyed first when main returns.
  auto package = admincore::Start();
  if (!package) {
    std::fprintf(stderr, "start: %s\n", package.error().Message().c_str());
    return 1;
  }
  if (e.sshd) {
    if (auto st = e.StartConsole(); !st) {
      std::fprintf(stderr, "console: %s\n", st.error().Message().c_str());
      e.StopConsole();
    }
  }
  env = &e;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The console goes before the sshd it is connected to, and the directory with their files last.
  e.StopConsole();
  e.sshd.reset();
  std::filesystem::remove_all(e.dir);
  return 0;
}
