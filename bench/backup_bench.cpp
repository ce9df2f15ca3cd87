// Controller backups next to the bare work they wrap: an export of a
// console with 128 devices (the most its configuration holds) next to one
// scrypt (2^17, 8, 1), AES-256-GCM over the same payload and a write with
// fsync; a restore of that backup next to a read, the same scrypt, the
// GCM open and one write with fsync of the payload. Each row reports its
// median over bounded repetitions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/app.h"
#include "internal/desktop/backup/internal.h"
#include "internal/node/node.h"
#include "internal/node/store.h"
#include "internal/tls/cryptoutil/aesgcm.h"
#include "internal/tls/cryptoutil/scrypt.h"
#include "bench/support.h"

namespace quarrix {
namespace {

using tls::cryptoutil::AES256GCM;

constexpr int kDevices = 128;
// Shared by the sample export, BM_Restore and Derive, so the key that BM_BareRestore derives opens
// the sample.
const std::string kPassword = "benchmark backup password";

// Fixture shared by all four rows. Setup builds it in order and stops at the first step that
// fails, and Teardown drops the app before deleting the directory its files live in.
struct Env {
  std::string dir;
  std::unique_ptr<desktop::App> app;
  std::string payload;  // the export's JSON
  std::string sample;   // one exported backup
  // Goes up with each Next call and is never reset, so no two output names collide, even across
  // rows and repetitions. WriteSynced depends on this, since it refuses an existing path.
  int serial = 0;

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string Next(const std::string& prefix) { return Path(prefix + std::to_string(serial++)); }

  base::Status Setup() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/backup-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp");
    dir = tmpl;
    desktop::DesktopConfig cfg;
    cfg.Language = "system";
    cfg.StatePath = Path("admin/state.json");
    cfg.KeyDir = Path("admin/keys");
    cfg.KeyStore = "file";
    TRY(node::Init(cfg.StatePath, TRY(node::KeyStore("file", cfg.KeyDir)), "console", "admin",
                   "fleet", {}, {}));
    TRY(base::MkdirAllPrivate(Path("tokens")));
    for (int i = 0; i < kDevices; i++) {
      char instance[33];
      // Pads to 32 hex digits, which with the terminator fill the 33 bytes: device 127 becomes
      // thirty zeros and 7f.
      std::snprintf(instance, sizeof instance, "%032x", i);
      desktop::DeviceConnection c;
      c.Subject = "edge-" + std::to_string(i);
      c.Instance = instance;
      c.RelayURL = "wss://relay.example/v1/connect";
      c.Route = "r" + std::to_string(i);
      c.TokenFile = Path("tokens/" + std::to_string(i));
      TRY(base::WriteFileAtomic(c.TokenFile, base::AsBytes(std::string(64, 'a' + i % 26))));
      cfg.Connections.push_back(std::move(c));
    }
    cfg.SelectedInstance = cfg.Connections.front().Instance;
    // The app is given only a path, so the configuration must be on disk before it is constructed.
    TRY(desktop::writeConfig(Path("desktop/config.json"), cfg));
    app = TRY(desktop::App::NewAppWith({.configPath = Path("desktop/config.json")}));
    // Built once outside the timed loops. BM_BareExport seals this ready JSON, so collecting and
    // encoding the data count only towards BM_Export.
    desktop::controllerBackup b = TRY(app->backup().makeControllerBackup());
    payload = base::ToJSON(b);
    TRY(app->backup().ExportControllerBackup(Path("sample.backup"), kPassword));
    sample = Path("sample.backup");
    return base::Ok();
  }
  void Teardown() {
    app.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};
// The rows dereference this without a null check, so it has to be set before the first one runs.
Env* env = nullptr;

// Returns true only when every byte was written and fsync succeeded. Short writes continue from
// the offset reached, and a failure leaves the partial file behind.
bool WriteSynced(const std::string& path, base::ByteView data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero ends the loop too, otherwise a write that makes no progress would spin forever.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// With N = 2^17 and r = 8, scrypt needs 128 * N * r bytes, or 128 MiB, which fits in the 256 MiB
// passed last. The 32 bytes it yields are the AES-256 key.
base::Result<AES256GCM> Derive(base::ByteView salt) {
  base::SecretBytes key = TRY(tls::cryptoutil::Scrypt(
      base::AsBytes(kPassword), salt, {uint64_t{1} << 17, 8, 1, uint64_t{256} << 20}, 32));
  return AES256GCM::New(key);
}

void BM_Export(benchmark::State& state) {
  for (auto _ : state) {
    auto info = env->app->backup().ExportControllerBackup(env->Next("export-"), kPassword);
    if (!info) return state.SkipWithError(info.error().Message().c_str());
  }
}

void BM_BareExport(benchmark::State& state) {
  for (auto _ : state) {
    // A new salt on each pass means scrypt runs inside the timed loop, once per file.
    auto salt = base::RandomBytes(32);
    auto nonce = base::RandomBytes(AES256GCM::kNonceSize);
    if (!salt || !nonce) return state.SkipWithError("random");
    auto aead = Derive(*salt);
    if (!aead) return state.SkipWithError(aead.error().Message().c_str());
    auto sealed = aead->Seal(*nonce, base::AsBytes(env->payload), {});
    if (!sealed || !WriteSynced(env->Next("bare-export-"), *sealed)) {
      return state.SkipWithError("seal or write");
    }
  }
}

void BM_Restore(benchmark::State& state) {
  for (auto _ : state) {
    auto info =
        env->app->backup().RestoreControllerBackup(env->sample, kPassword, env->Next("restore-"));
    if (!info) return state.SkipWithError(info.error().Message().c_str());
  }
}

// Reads the header by position: the salt is the 32 bytes after the magic, the nonce the last 12
// bytes of the header, and the ciphertext everything after it.
void BM_BareRestore(benchmark::State& state) {
  for (auto _ : state) {
    auto file = base::ReadFileLimited(env->sample, {.limit = desktop::kBackupMaxFile,
                                                    .require_private = false});
    if (!file) return state.SkipWithError("read");
    // A view into the file's buffer, which must stay alive until Open returns.
    const base::ByteView all(*file);
    auto aead = Derive(all.subspan(desktop::kBackupMagic.size(), 32));
    if (!aead) return state.SkipWithError(aead.error().Message().c_str());
    // The whole header is passed as associated data, so a changed byte in it makes Open fail just
    // as changed ciphertext does.
    auto plain = aead->Open(all.subspan(desktop::kBackupHeaderSize - 12, 12),
                            all.subspan(desktop::kBackupHeaderSize),
                            all.first(desktop::kBackupHeaderSize));
    if (!plain || !WriteSynced(env->Next("bare-restore-"), *plain)) {
      return state.SkipWithError("open or write");
    }
  }
}

// Four iterations by three repetitions make 12 scrypt runs and 12 outputs per row. Real time is
// used because waiting for fsync takes hardly any CPU time.
#define ROW(fn)                       \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(4)                 \
      ->Repetitions(3)                \
      ->DisplayAggregatesOnly(true)
ROW(BM_Export);
ROW(BM_BareExport);
ROW(BM_Restore);
ROW(BM_BareRestore);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  // Each ratio names a wrapped row, its bare counterpart and their bound. The strings must match
  // the function names given to ROW.
  return quarrix::bench::Main(argc, argv, quarrix::env,
                              {.ratios = {{"BM_Export", "BM_BareExport", 1.1},
                                          {"BM_Restore", "BM_BareRestore", 1.1}}});
}
