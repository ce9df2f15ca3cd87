// Hosted packages next to the bare work they wrap: a 60 MiB package fetched
// from the operations stand-in in 1 MiB ranges (the partial file rewritten
// after each) next to one curl GET of the whole file plus the same 60
// rewrites alone, with the rewrites as a row of their own for their share;
// and the package checked against its kit and release set next to
// `gzip -dc | sha256sum` of the same bytes. Each row reports its median over
// bounded repetitions.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/support.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/opsaccount/account.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/opsbootstrap/kit.h"
#include "internal/opsbootstrap/scripts.h"
#include "testing/opsservice/installations.h"
#include "testing/opsservice/opsservice.h"

namespace quarrix {
namespace {

// The agent binary alone is 60u << 20 = 62,914,560 bytes. The archive adds thirteen small members,
// so Rewrites goes by env->package.size() and not by this constant.
constexpr size_t kPackageBytes = 60u << 20;
constexpr size_t kRange = 1u << 20;

// State the rows share and only read, so their order does not matter. The package is held in
// memory for the hosted calls and as package.tar.gz in dir for the shell pipeline.
struct Env {
  std::string dir;
  std::unique_ptr<testing::OpsService> ops;
  std::shared_ptr<testing::OpsInstallations> installations;
  opsaccount::HTTPOptions http;
  std::string token, path, package, kit, digest;
  opsbootstrap::ReleaseSets sets;

  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Works in dependency order: the archive and its digests, the service that hands it out, a login
  // for the token, an installation for the id, then the kit fetched under that id. The first
  // failure returns at once.
  base::Status Setup() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hosted-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Error("mkdtemp");
    dir = tmpl;
    // Random bytes: the gzip stream stays as large as the package.
    const base::Bytes random = TRY(base::RandomBytes(kPackageBytes));
    const std::string agent(base::AsString(random));
    const std::vector<std::string> names = {"package/quarrix-agent-portable.service",
                                            "package/quarrix-agent.manifest.json",
                                            "package/quarrix-agent.manifest.sig",
                                            "package/quarrix-ownerd.service",
                                            "package/quarrix-ownerd.socket",
                                            "package/quarrix-release",
                                            "package/quarrix-sessiond",
                                            "package/quarrix-sessiond.manifest.json",
                                            "package/quarrix-sessiond.manifest.sig",
                                            "package/quarrix-sessiond.service",
                                            "package/quarrix-sessiond.socket",
                                            "package/install-linux-foundation.sh",
                                            "package/release-public.pem"};
    std::vector<std::pair<std::string, std::string>> members = {{"package/quarrix-agent", agent}};
    for (const std::string& n : names) members.emplace_back(n, n + " release 70\n");
    // Records the digest of each member's uncompressed content under its archive name. The
    // platform key must stay the one BM_Verify passes, or the lookup would miss these entries.
    for (const auto& [n, data] : members) sets[0]["linux-amd64"][n] = opsaccount::TokenHash(data);
    package = testing::OpsTarGz(members, 0755);
    // Unlike the digests in sets, this one covers the compressed archive as a whole; BM_Download
    // passes it with the path.
    digest = opsaccount::TokenHash(package);
    TRY(base::WriteFileAtomic(Path("package.tar.gz"), base::AsBytes(package), {.mode = 0600}));

    ops = TRY(testing::OpsService::Start({}));
    ops->AddUser({.username = "alice", .password = "pw"});
    testing::OpsInstallationsOptions o{.release_key_sha256 = std::string(64, 'e'),
                                       .package = package};
    for (const char* name : {"linux.py", "macos.py", "prepare-linux.sh"}) {
      o.kit_files[name] = TRY(opsbootstrap::EmbeddedScript(name));
    }
    installations = testing::OpsInstallations::Attach(*ops, std::move(o));
    // The same CA serves curl as a file and the in-process requests as a root pool. It comes from
    // the running service, so Start has to come first.
    TRY(base::WriteFileAtomic(Path("ca.pem"), base::AsBytes(ops->CAPEM()), {.mode = 0600}));
    http.Roots = TRY(tls::tlsclient::RootPool::FromPEM(ops->CAPEM()));
    const base::Context ctx = base::Context::Background();
    const std::string login =
        TRY(opsaccount::accountRequest(ctx, http, ops->Endpoint(), "", "POST", "/api/v1/login",
                                       R"({"password":"pw","username":"alice"})"));
    auto answer = opsaccount::DecodeLoginAnswer(login);
    if (!answer) return base::Error("login answer");
    token = answer->Token;
    // The body is joined without escaping, which holds because its variable parts are base64 text
    // and repeated letters. The 64 characters of admin_hash are the length of a SHA-256 in hex.
    const std::string made = TRY(opsaccount::accountRequest(
        ctx, http, ops->Endpoint(), token, "POST", "/api/v1/installations",
        "{\"admin_bundle\":\"" + base::Base64Encode(base::AsBytes("bundle")) +
            "\",\"admin_hash\":\"" + std::string(64, 'a') +
            "\",\"channel_id\":\"ch-1\",\"package_set\":\"ops-95\",\"platform\":\"linux-amd64\","
            "\"subject\":\"web-01\"}"));
    auto result = base::ParseJSON(made);
    if (!result || result->Find("id") == nullptr) return base::Error("installation answer");
    const std::string id = result->Find("id")->Text();
    path = "/api/v1/installations/" + id + "/package.tar.gz";
    kit = TRY(opsaccount::accountRequestMax(ctx, http, ops->Endpoint(), token, "GET",
                                            "/api/v1/installations/" + id + "/kit.tar.gz",
                                            std::nullopt, 1 << 20));
    return base::Ok();
  }
  // Drops the installations before the service they are attached to. Resetting a null pointer does
  // nothing, so a Setup that stopped early is no problem here, and the error_code overload keeps a
  // failed removal from throwing.
  void Teardown() {
    installations.reset();
    ops.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
// Benchmark functions take only a State, so they reach the shared state through this pointer. They
// use it unchecked: it must be set before the first row runs.
Env* env = nullptr;

void BM_Download(benchmark::State& state) {
  // Removed at the start of each pass, so no pass begins with bytes left by the one before.
  const std::string partial = env->Path("download.unverified");
  for (auto _ : state) {
    ::unlink(partial.c_str());
    auto got =
        desktop::downloadHostedPackage(base::Context::Background(), env->http, env->ops->Endpoint(),
                                       env->token, env->path, env->digest, partial);
    if (!got || got->size() != env->package.size()) {
      return state.SkipWithError(got ? "short" : got.error().Message().c_str());
    }
  }
}

// The 60 rewrites of the partial file, alone.
bool Rewrites() {
  const std::string partial = env->Path("bare.unverified");
  ::unlink(partial.c_str());
  // The bound is one range past the end so that a short tail gets its own write: 2.5 MiB is
  // written at 1, 2 and 2.5 MiB, while an exact 2 MiB stops after two.
  for (size_t held = kRange; held < env->package.size() + kRange; held += kRange) {
    const size_t n = std::min(held, env->package.size());
    // Writes the whole prefix again, not just the new range, so the cost grows with the square of
    // the size: sixty full ranges come to 1 + 2 + ... + 60 = 1830 MiB.
    if (!opsaccount::SecretWrite(partial,
                                 base::AsBytes(std::string_view(env->package).substr(0, n)))) {
      return false;
    }
  }
  return true;
}

void BM_Rewrites(benchmark::State& state) {
  for (auto _ : state) {
    if (!Rewrites()) return state.SkipWithError("rewrite");
  }
}

void BM_BareDownload(benchmark::State& state) {
  // Range ends are inclusive, hence size - 1: a package of 1000 bytes is asked for as 0-999. With
  // --fail an HTTP error gives a non-zero exit status, which the loop tests.
  const std::string cmd = "curl -sS --fail --cacert '" + env->Path("ca.pem") +
                          "' -H 'Authorization: Bearer " + env->token + "' -r 0-" +
                          std::to_string(env->package.size() - 1) + " -o '" +
                          env->Path("curl.out") + "' '" + env->ops->Endpoint() + env->path + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl");
    if (!Rewrites()) return state.SkipWithError("rewrite");
  }
}

void BM_Verify(benchmark::State& state) {
  for (auto _ : state) {
    base::Status st = opsbootstrap::verifyPackageWithSets(
        base::AsBytes(env->kit), base::AsBytes(env->package), "linux-amd64", env->sets);
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
}

void BM_BareVerify(benchmark::State& state) {
  const std::string cmd = "gzip -dc '" + env->Path("package.tar.gz") + "' | sha256sum >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("gzip");
  }
}

// Real time is needed because curl, gzip and sha256sum spend their CPU time in child processes.
// Two iterations in each of three repetitions make six passes a row, and the median is taken over
// the three averages.
#define ROW(fn)                       \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(2)                 \
      ->Repetitions(3)                \
      ->DisplayAggregatesOnly(true)
ROW(BM_Download);
ROW(BM_BareDownload);
ROW(BM_Rewrites);
ROW(BM_Verify);
ROW(BM_BareVerify);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  // The pairs name rows by their function names as strings, so renaming a row means changing it
  // here too. At a factor of 1.3, a bare median of 500 ms corresponds to 650 ms for the hosted
  // row.
  return quarrix::bench::Main(
      argc, argv, quarrix::env,
      {.package = false,
       .ratios = {{"BM_Download", "BM_BareDownload", 1.3}, {"BM_Verify", "BM_BareVerify", 1.3}}});
}
