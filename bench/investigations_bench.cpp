// Fleet investigations' own cost over the work they wrap: one public
// advisory lookup of a 25-item answer from the CVE database's stand-in (HTTPS
// on loopback) next to a bare GET of the same URL over the same HTTPS layer
// plus a parse of the same body; the model's evidence copies of 244 items of
// 24 KiB plus their encoding next to encoding the same copies made once
// (the copying and cutting is the difference); and the check of
// 160 findings against those items, noted on its own. Each row reports its
// median over bounded repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/desktop/investigations/findings.h"
#include "internal/desktop/investigations/investigations.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"
#include "testing/cvedb/cvedb.h"
#include "bench/support.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;

constexpr size_t kItems = 244;
constexpr size_t kDevices = 20;
constexpr size_t kFindings = 160;

std::string Hex32(size_t n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032zx", n);
  return buf;
}

struct Env {
  std::unique_ptr<testing::CVEDB> db;
  desktop::advisoryClient client;
  std::string url;

  std::vector<desktop::FleetEvidence> evidence;
  std::vector<desktop::FleetEvidence> copies;  // what the model is sent of it
  std::vector<desktop::FleetFinding> findings;
  std::vector<desktop::FleetReviewDevice> devices;

  base::Status Setup() {
    db = TRY(testing::CVEDB::Start({}));
    db->SetKnobs({.items = 25, .mixedReferences = true});
    client.host = db->Authority();
    client.roots = TRY(tls::tlsclient::RootPool::FromPEM(db->CAPEM()));
    // The lookup's own URL, built at the start of each run; the date only
    // changes the query's bytes, not its size.
    url = desktop::publicAdvisoryURL(client.host, "openssl", base::WallClock::now());

    for (size_t d = 0; d < kDevices; d++) {
      desktop::FleetReviewDevice row;
      row.Instance = Hex32(d + 1);
      row.Name = "edge-" + std::to_string(d);
      devices.push_back(std::move(row));
    }
    for (size_t i = 0; i < kItems; i++) {
      std::string text;
      while (text.size() < desktop::kInvestigationEvidenceTextLimit) {
        text += "ii  openssl " + std::to_string(i) + ".0.11-1~deb12u" + std::to_string(i % 9) +
                " amd64 Secure Sockets Layer toolkit\n";
      }
      text.resize(desktop::kInvestigationEvidenceTextLimit);
      evidence.push_back({.ID = Hex32(1000 + i),
                          .Instance = devices[i % kDevices].Instance,
                          .Kind = "software",
                          .Query = "openssl",
                          .Layer = "packages",
                          .CheckedAt = "2026-12-18T04:00:00Z",
                          .OK = true,
                          .Text = std::move(text)});
    }
    copies = desktop::investigationModelEvidence(evidence);
    for (size_t f = 0; f < kFindings; f++) {
      const desktop::FleetEvidence& e = evidence[(f * 7) % kItems];
      findings.push_back({e.Instance, "哪些设备安装了 openssl？", "装有 openssl", "supported",
                          {e.ID}, e.Text.substr(e.Text.size() / 2, 200)});
    }
    return base::Ok();
  }
  void Teardown() { db->Stop(); }
};

Env* env = nullptr;

void BM_ReadAdvisory(benchmark::State& state) {
  for (auto _ : state) {
    desktop::FleetEvidence ev =
        desktop::readPublicAdvisory(base::Context::Background(), "openssl", env->client);
    if (!ev.OK) state.SkipWithError(ev.Text.c_str());
    benchmark::DoNotOptimize(ev);
  }
}

void BM_BareAdvisoryGet(benchmark::State& state) {
  auto parsed = transport::httpproxy::ParseURL(env->url);
  if (!parsed) return state.SkipWithError("url");
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 25s);
    base::ScopeExit release([&] { cancel(); });
    transport::httpclient::ConnectOptions opts;
    opts.TLS = tls::tlsclient::Options{.server_name = parsed->hostname, .roots = env->client.roots};
    auto conn = transport::httpclient::Connect(
        ctx, "https", base::JoinHostPort(parsed->hostname, parsed->port), opts);
    if (!conn) return state.SkipWithError(conn.error().Message().c_str());
    base::ScopeExit close([&] { base::IgnoreError((*conn)->Close()); });
    transport::httpclient::Exchange exchange(**conn);
    if (!exchange.Start(ctx, {.Method = "GET",
                              .Target = parsed->path + "?" + parsed->raw_query,
                              .Host = parsed->host}) ||
        exchange.Status() != 200) {
      return state.SkipWithError("get");
    }
    auto body = exchange.ReadBody(ctx, desktop::kPublicAdvisoryBodyLimit);
    if (!body || body->TooLarge) return state.SkipWithError("body");
    auto doc = base::ParseJSON(body->Data);
    if (!doc) return state.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
}

void BM_ModelEvidence(benchmark::State& state) {
  for (auto _ : state) {
    std::string encoded = base::ToJSON(desktop::investigationModelEvidence(env->evidence));
    benchmark::DoNotOptimize(encoded);
  }
}

void BM_EncodeEvidence(benchmark::State& state) {
  for (auto _ : state) {
    std::string encoded = base::ToJSON(env->copies);
    benchmark::DoNotOptimize(encoded);
  }
}

void BM_ValidateFindings(benchmark::State& state) {
  for (auto _ : state) {
    auto checked = desktop::validateFleetFindings(env->findings, env->evidence, env->devices);
    if (checked.size() < kFindings) state.SkipWithError("a finding fell back");
    benchmark::DoNotOptimize(checked);
  }
}

#define ROW(fn, n) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Iterations(n)->Repetitions(9)->DisplayAggregatesOnly(true)
ROW(BM_ReadAdvisory, 30);
ROW(BM_BareAdvisoryGet, 30);
ROW(BM_ModelEvidence, 20);
ROW(BM_EncodeEvidence, 20);
ROW(BM_ValidateFindings, 20);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  return quarrix::bench::Main(argc, argv, quarrix::env,
                              {.interleave = true,
                               .package = false,
                               .ratios = {{"BM_ReadAdvisory", "BM_BareAdvisoryGet", 1.2},
                                          {"BM_ModelEvidence", "BM_EncodeEvidence", 1.5}}});
}
