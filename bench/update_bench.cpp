// Self-update next to the bare work it wraps, on a 200 MiB kit served by
// the update host's stand-in over HTTPS on loopback:
//  - the kit's download, extraction and product checks next to the floor:
//    one read and SHA-256 of the kit and of every product file, and the
//    Ed25519 and ML-DSA-65 verifications of both products' seals;
//  - the download alone next to curl fetching the same URL (throughput);
//  - the install of the 200 MiB bundle next to cp -a of the same products
//    and one SHA-256 pass over the copy.
// Each row reports its median over bounded, interleaved repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/desktopupdate/download.h"
#include "internal/desktopupdate/extract.h"
#include "internal/desktopupdate/jobdir.h"
#include "internal/desktopupdate/products.h"
#include "internal/platform/codeseal/codeseal.h"
#include "internal/platform/codeseal/double.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/updatefeed/updatefeed.h"

namespace quarrix {
namespace {

namespace cu = tls::cryptoutil;
namespace du = desktopupdate;
namespace fs = std::filesystem;

// Builds one sealed app bundle and CLI in a temporary directory, zips them into a kit, serves it
// from a local feed and times six ways of handling those same bytes. Env::Setup does the slow
// preparation once and ends with a full RunKit, whose output is what the floor, install and copy
// rows read. The rows reach this state through the global env, and those that create a tree or
// file of their own take an unused path from Env::Next and delete it off the clock. After the
// runs, main sets the medians against each other.
constexpr int kBlobs = 50;
constexpr size_t kBlobSize = size_t{4} << 20;  // 50 x 4 MiB: the bundle's 200 MiB
constexpr std::string_view kKitPath = "/kits/bench.zip";
constexpr std::string_view kVersion = "9.0.0";

base::Status Put(const std::string& path, std::string_view data, mode_t mode) {
  {
    // The inner scope closes the stream, so buffered bytes are flushed before the mode is changed.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!f) return base::Error("write " + path);
  }
  // A file made by ofstream gets its mode from the umask and no execute bit, so the exact mode has
  // to be set afterwards.
  if (::chmod(path.c_str(), mode) != 0) return base::Error("chmod " + path);
  return base::Ok();
}

// Reads the whole file in binary; one that cannot be opened gives an empty string, just like an
// empty file.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Bytes no compressor shrinks, made fast.
std::string Noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  // Fills whole 8-byte words only: n = 20 writes bytes 0 to 15 and leaves the last four zero.
  // kBlobSize is a multiple of 8, so the blobs have no zero tail. The same seed gives the same
  // bytes on every run.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x += 0x9e3779b97f4a7c15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, 8);
  }
  return out;
}

// Every regular file under root, in order.
std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> out;
  // A root that is itself a file is returned alone, which lets Setup pass the kit's path as well
  // as a directory.
  if (fs::is_regular_file(root)) return {root};
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  // Directory iteration has no specified order; sorting makes each pass read the files in the same
  // sequence.
  std::sort(out.begin(), out.end());
  return out;
}

struct Env {
  std::string dir;
  std::unique_ptr<testing::UpdateFeed> feed;
  du::HTTPClient client;
  du::Channel channel;
  du::Candidate candidate;
  std::string url;  // for curl: the kit's host on the stand-in's port
  std::string ca, resolve;
  std::string payload;             // a payload extracted once, the install's source
  // BM_KitFloor hashes this list, so it reads both the zip and the unpacked products.
  std::vector<std::string> files;  // the kit, then every product file of payload
  std::string sealBody;
  base::Bytes ed, ml;
  cu::PKey edPub, mlPub;
  std::string installed, installJob;
  int serial = 0;

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  // The counter is shared by all prefixes, so job-0 may be followed by download-1. Names must not
  // repeat, because NewJob fails on a directory that already exists.
  std::string Next(const std::string& prefix) { return Path(prefix + std::to_string(serial++)); }

  base::Status Setup() {
    char tmpl[] = "/tmp/update-bench-XXXXXX";
    // mkdtemp writes the final name into its argument, hence a writable array. Storing it in dir
    // at once lets Teardown remove the tree even when a later step fails.
    if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp");
    dir = tmpl;

    // The sealed products, the bundle carrying the bulk.
    const std::string src = Path("src");
    const std::string app = src + "/" + std::string(du::kPayloadApp);
    // Directories are created under the umask, so each level is then set to 0755 explicitly.
    for (const char* d : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"}) {
      fs::create_directories(app + d);
      ::chmod((app + d).c_str(), 0755);
    }
    TRY(Put(app + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                std::string(du::kAppBundleIdentifier) +
                "</string>\n\t<key>CFBundleExecutable</key>\n\t<string>Quarrix</string>\n"
                "\t<key>QuarrixReleaseVersion</key>\n\t<string>" +
                std::string(kVersion) + "</string>\n</dict>\n</plist>\n",
            0644));
    TRY(Put(du::appBinary(app), "#!/bin/sh\necho console\n", 0755));
    for (int i = 0; i < kBlobs; i++) {
      char name[32];
      // The longest name, such as /Contents/Resources/blob-07, takes 27 characters and a
      // terminator, which fits the 32 bytes.
      std::snprintf(name, sizeof name, "/Contents/Resources/blob-%02d", i);
      TRY(Put(app + name, Noise(kBlobSize, i), 0644));
    }
    const std::string cli = src + "/" + std::string(du::kPayloadCLI);
    TRY(Put(cli, "#!/bin/sh\necho cli\n", 0755));
    const auto keys = platform::codeseal::TestSigningKeys();
    // Sealing comes after the last file is written and before the digests are taken, so the
    // candidate describes the products exactly as they go into the kit.
    TRY(platform::codeseal::Seal(app, keys));
    TRY(platform::codeseal::Seal(cli, keys));
    candidate = du::Candidate{.AppSHA256 = TRY(du::Digest(du::appBinary(app))),
                              .CLISHA256 = TRY(du::Digest(cli)),
                              .Version = std::string(kVersion)};

    // The floor's signatures: a body the size of the bundle's seal.
    sealBody = Slurp(app + "/" + std::string(platform::codeseal::kBundleSealPath));
    ed = TRY(cu::Ed25519Sign(keys.ed25519.get(), base::AsBytes(sealBody)));
    // The context given here must be the one BM_KitFloor passes to MLDSA65Verify, or that row
    // stops with an error.
    ml = TRY(cu::MLDSA65Sign(keys.mldsa65.get(), base::AsBytes(sealBody),
                             base::AsBytes(platform::codeseal::kSignatureContext)));
    // These public keys have to be the counterparts of the test signing keys used above, since the
    // floor checks the signatures with them.
    auto pub = TRY(platform::codeseal::BuiltInKeys());
    edPub = std::move(pub.ed25519);
    mlPub = std::move(pub.mldsa65);

    // The kit, zipped as a release would be and served under its host.
    std::string kit;
    {
      std::vector<testing::KitMember> members;
      std::vector<fs::path> entries;
      for (const auto& e : fs::recursive_directory_iterator(src)) entries.push_back(e.path());
      // Paths compare element by element and a prefix sorts first, so a directory's entry precedes
      // the entries of its contents.
      std::sort(entries.begin(), entries.end());
      for (const fs::path& p : entries) {
        const std::string name = fs::relative(p, src).string();
        if (fs::is_directory(p)) {
          members.push_back(testing::KitDir(name + "/"));
        } else {
          struct stat st {};
          if (::stat(p.c_str(), &st) != 0) return base::Error("stat " + p.string());
          // The mask drops the file type bits and keeps the permissions: 0100755 becomes 0755, so
          // the scripts stay executable in the kit.
          members.push_back(testing::KitFile(name, Slurp(p), st.st_mode & 0777));
        }
      }
      kit = testing::Zip(members);
    }
    // Nothing below reads src; the kit, the digests and sealBody already hold what is needed from
    // it.
    fs::remove_all(src);
    // The hash and size must be read from kit here, before its contents are moved into the feed.
    channel = du::Channel{.Version = std::string(kVersion),
                          .KitURL = testing::UpdateFeed::URL(testing::kUpdateFeedHost, kKitPath),
                          .KitSHA256 = testing::SHA256Hex(kit),
                          .KitSize = static_cast<int64_t>(kit.size()),
                          .AppSHA256 = candidate.AppSHA256,
                          .CLISHA256 = candidate.CLISHA256};
    feed = TRY(testing::UpdateFeed::Start());
    feed->Set(testing::kUpdateFeedHost, kKitPath, {.body = std::move(kit)});
    client.Dial = feed->Dialer();
    client.Roots = feed->Roots();
    ca = Path("ca.pem");
    TRY(Put(ca, feed->CAPEM(), 0644));
    const std::string host(testing::kUpdateFeedHost);
    const std::string port = std::to_string(feed->Port());
    // curl cannot use the client's dialer. Its --resolve option takes host:port:address and
    // connects to loopback while still checking the certificate against the host name; the port
    // must equal the one in url.
    resolve = host + ":" + port + ":127.0.0.1";
    url = "https://" + host + ":" + port + std::string(kKitPath);

    // One whole run up front: it proves the rows' path and leaves the
    // files the floor reads and the install copies.
    const std::string job = Path("reference");
    // This job directory is kept until Teardown, because payload and files point into it.
    TRY(RunKit(job));
    payload = base::JoinPath(job, du::kPayloadDir);
    files = FilesUnder(base::JoinPath(job, du::kKitFile));
    for (const auto& f : FilesUnder(payload)) files.push_back(f);

    // The products the install replaces: the same sealed ones, in place.
    installed = Path("installed");
    installJob = Path("install-job");
    fs::create_directories(installed);
    fs::create_directories(installJob);
    TRY(platform::ditto::Copy(payload + "/" + std::string(du::kPayloadApp), AppTarget()));
    TRY(platform::ditto::Copy(payload + "/" + std::string(du::kPayloadCLI), CLITarget()));
    return base::Ok();
  }

  std::string AppTarget() const { return installed + "/" + std::string(du::kPayloadApp); }
  std::string CLITarget() const { return installed + "/" + std::string(du::kPayloadCLI); }

  base::Status NewJob(const std::string& job) const {
    if (::mkdir(job.c_str(), 0700) != 0) return base::Error("mkdir " + job);
    return base::Ok();
  }

  // Download, Extract and VerifyProducts into a fresh job, as the console
  // runs them.
  base::Status RunKit(const std::string& job) const {
    // Stops at the first step that fails and leaves the job directory for the caller to remove.
    // NewJob makes only the job itself, so the payload directory is created separately before
    // Extract.
    TRY(NewJob(job));
    TRY(du::Download(base::Context::Background(), job, nullptr, channel, client));
    const std::string to = base::JoinPath(job, du::kPayloadDir);
    if (::mkdir(to.c_str(), 0700) != 0) return base::Error("mkdir " + to);
    TRY(du::Extract(base::JoinPath(job, du::kKitFile), to));
    return du::VerifyProducts(to, candidate);
  }

  // Whatever an install left beside the products: the previous ones.
  void ClearStaging() const {
    for (const auto& e : fs::directory_iterator(installed)) {
      // The prefix test spares the installed app and CLI, which the next install replaces.
      if (e.path().filename().string().starts_with(du::kStagingPrefix)) fs::remove_all(e.path());
    }
  }

  // Also works on a partly built Env, where feed may be null or dir empty. The feed is stopped
  // before its directory goes, and removal errors are ignored rather than thrown.
  void Teardown() {
    if (feed) feed->Stop();
    feed.reset();
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};
// Every row dereferences this without a check, so it must point to an Env whose Setup succeeded
// before any row runs.
Env* env = nullptr;

base::Status Run(const std::string& program, std::vector<std::string> args) {
  auto proc = TRY(base::Process::Start(base::Context::Background(),
                                       base::Command{.Path = program, .Args = std::move(args)}));
  return proc.Wait();
}

void Remove(benchmark::State& state, const std::string& path) {
  // Deleting a tree of this size would otherwise count towards the row's time.
  state.PauseTiming();
  std::error_code ignored;
  fs::remove_all(path, ignored);
  state.ResumeTiming();
}

void BM_KitUpdate(benchmark::State& state) {
  for (auto _ : state) {
    const std::string job = env->Next("job-");
    if (auto st = env->RunKit(job); !st) return state.SkipWithError(st.error().Message().c_str());
    Remove(state, job);
  }
  state.SetBytesProcessed(state.iterations() * env->channel.KitSize);
}

void BM_KitFloor(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& f : env->files) {
      auto d = cu::HashFile(f, false);
      if (!d) return state.SkipWithError(d.error().Message().c_str());
      // The digest is not used further, so this keeps the compiler from discarding the work.
      benchmark::DoNotOptimize(*d);
    }
    const auto body = base::AsBytes(env->sealBody);
    // One pass each for the app and the CLI, both over the bundle's seal body.
    for (int product = 0; product < 2; product++) {
      if (!cu::Ed25519Verify(env->edPub.get(), body, env->ed) ||
          !cu::MLDSA65Verify(env->mlPub.get(), body,
                             base::AsBytes(platform::codeseal::kSignatureContext), env->ml)) {
        return state.SkipWithError("seal signature");
      }
    }
  }
  // Counts the kit once, although the pass also reads the product files, so the rate compares
  // directly with BM_KitUpdate.
  state.SetBytesProcessed(state.iterations() * env->channel.KitSize);
}

void BM_Download(benchmark::State& state) {
  for (auto _ : state) {
    const std::string job = env->Next("download-");
    // Only the download is timed; the result of NewJob is examined after the clock is running
    // again.
    state.PauseTiming();
    auto made = env->NewJob(job);
    state.ResumeTiming();
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    auto st = du::Download(base::Context::Background(), job, nullptr, env->channel, env->client);
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    Remove(state, job);
  }
  state.SetBytesProcessed(state.iterations() * env->channel.KitSize);
}

void BM_Curl(benchmark::State& state) {
  for (auto _ : state) {
    const std::string out = env->Next("curl-");
    // The time includes starting the process. With --fail an HTTP error becomes a failing exit
    // instead of a saved error page, and -o makes curl write the kit to disk as Download does.
    auto st = Run("curl", {"-sS", "--fail", "--cacert", env->ca, "--resolve", env->resolve, "-o",
                           out, env->url});
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    Remove(state, out);
  }
  state.SetBytesProcessed(state.iterations() * env->channel.KitSize);
}

void BM_Install(benchmark::State& state) {
  // Hands Install the same product check that RunKit uses, so the row is not measured with a stub.
  const auto verify = [](const std::string& payload, const du::Candidate& c) {
    return du::VerifyProducts(payload, c);
  };
  for (auto _ : state) {
    du::Transaction tx;
    // Source and target hold the same products, so each repetition starts from an equivalent
    // state. The payload must survive the install, since later repetitions and other rows read it
    // again.
    auto st = du::Install(env->installJob, env->payload, env->AppTarget(), env->CLITarget(), verify,
                          env->candidate, tx);
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    state.PauseTiming();
    // Without this, old bundles of about 200 MiB each could pile up over the repetitions.
    env->ClearStaging();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * env->channel.KitSize);
}

void BM_CopyAndHash(benchmark::State& state) {
  for (auto _ : state) {
    const std::string to = env->Next("copy-");
    state.PauseTiming();
    auto made = env->NewJob(to);
    state.ResumeTiming();
    if (!made) return state.SkipWithError(made.error().Message().c_str());
    // With two sources cp needs an existing target directory, which is why NewJob runs first.
    auto st = Run("cp", {"-a", env->payload + "/" + std::string(du::kPayloadApp),
                         env->payload + "/" + std::string(du::kPayloadCLI), to});
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    for (const std::string& f : FilesUnder(to)) {
      auto d = cu::HashFile(f, false);
      if (!d) return state.SkipWithError(d.error().Message().c_str());
      benchmark::DoNotOptimize(*d);
    }
    Remove(state, to);
  }
  state.SetBytesProcessed(state.iterations() * env->channel.KitSize);
}

// One iteration per repetition makes each of the five runs a sample of its own, and the median is
// the third when sorted. Real time is used because curl and cp work in child processes, whose CPU
// time the benchmark's own thread does not show.
#define ROW(fn)                       \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(1)                 \
      ->Repetitions(5)                \
      ->DisplayAggregatesOnly(true)
// main looks up medians by these function names as strings, so a rename must be made there too.
ROW(BM_KitUpdate);
ROW(BM_KitFloor);
ROW(BM_Download);
ROW(BM_Curl);
ROW(BM_Install);
ROW(BM_CopyAndHash);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  // Declared before the call because the after callback captures it by reference.
  quarrix::bench::Reporter reporter;
  return quarrix::bench::Main(
      argc, argv, quarrix::env,
      {.interleave = true, .package = false, .reporter = &reporter, .after = [&] {
         reporter.Ratios(
             {{"BM_KitUpdate", "BM_KitFloor", 1.3}, {"BM_Install", "BM_CopyAndHash", 1.5}});
         // The download is held to curl's throughput: at least 0.8 of it.
         const double download = reporter.Median("BM_Download");
         const double curl = reporter.Median("BM_Curl");
         // Skips the line when either median is missing or zero, which would otherwise divide by
         // zero.
         if (download > 0 && curl > 0 && quarrix::env != nullptr) {
           const double mib = static_cast<double>(quarrix::env->channel.KitSize) / (1 << 20);
           // Medians are in milliseconds, hence the division by 1000. For 200 MiB, a download of
           // 500 ms gives 400 MiB/s and curl at 400 ms gives 500 MiB/s; as the bytes are equal,
           // the throughput ratio is the inverse of the times, 400 / 500 = 0.80.
           std::printf("%-22s %9.1f MiB/s  %-22s %9.1f MiB/s  ratio %.2fx (goal >= 0.8x)\n",
                       "BM_Download", mib / (download / 1000), "BM_Curl", mib / (curl / 1000),
                       curl / download);
         }
       }});
}
