// One assistant step through the page's method, next to the model round trip
// it wraps: a device-less text step (prompt building, both provider
// snapshots, the model call, the progress events) against the scripted
// server over plain loopback HTTP, beside a bare POST of the same recorded
// bytes over a connection made the way the model client makes it; the
// system prompt alone (its device listing); steps over transcripts of about
// 1 and 3 MiB, reported per MiB; and a 512-message, 4 MiB device
// conversation saved to its encrypted history and opened again, beside
// their floor: the same bytes sealed with AES-256-GCM and written with one
// fsync, or read back and opened. Each row reports its median.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/tls/cryptoutil/aesgcm.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"
#include "testing/services/modelserver.h"
#include "bench/support.h"
#include "tests/rig/workspace_rig.h"

namespace quarrix {
namespace {

using namespace std::chrono_literals;

constexpr auto kStepWait = std::chrono::minutes(2);
constexpr size_t kTranscriptMessage = 64 * 1024;

std::string StepQuote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

struct StepEnv {
  desktop::TempDir dir;
  std::unique_ptr<desktop::WorkspaceRig> rig;
  std::unique_ptr<testing::ModelServer> server;
  std::unique_ptr<desktop::App> app;
  std::unique_ptr<desktop::Access> access;
  std::string inst;
  transport::httpclient::Request bare;  // the bytes a step sent
  std::string address;
  int64_t events = 0;

  std::string Path(std::string_view n) const { return dir.path() + "/" + std::string(n); }
  base::Result<std::string> Call(std::string_view method, std::string_view args) {
    return desktop::CallMethod(*access, method, args);
  }

  base::Status Setup() {
    server = TRY(testing::ModelServer::Start({}));
    server->SetDefault(testing::TextAnswer("The service is healthy; nothing needs changing."));
    rig = std::make_unique<desktop::WorkspaceRig>(dir.path());
    TRY(desktop::CompilePatterns());
    TRY(desktop::WriteConsoleConfig(dir.path(), [&](desktop::DesktopConfig& c) {
      c.AI = {"local", server->URL() + "/v1", "m", false, false};
    }));
    // Events are encoded and handed over as the window shell would get them.
    desktop::ConsoleApp console = TRY(desktop::StartConsoleApp(
        dir.path(), {}, [this](std::string_view, const std::string& payload) {
          benchmark::DoNotOptimize(payload.data());
          events++;
        }));
    app = std::move(console.app);
    access = std::move(console.access);
    inst = TRY(rig->Pair(
        *app, [this](std::string_view m, std::string_view a) { return Call(m, a); }, "edge",
        rig->FullGrant(), rig->relay->URL()));
    TRY(Call("SelectDevice", "[" + StepQuote(inst) + "]"));

    // One step, to record the bytes it sent: those of every text step.
    TRY(Step(""));
    const testing::ModelRequest sent = server->Requests().back();
    bare.Method = sent.method;
    bare.Target = sent.target;
    bare.Host = sent.Header("Host").value_or("");
    for (const auto& [name, value] : sent.headers) {
      if (base::EqualFoldASCII(name, "Host") || base::EqualFoldASCII(name, "Content-Length")) {
        continue;
      }
      bare.Headers.emplace_back(name, value);
    }
    bare.Body = sent.body;
    auto url = TRY(transport::httpproxy::ParseURL(server->URL()));
    address = base::JoinHostPort(url.hostname, url.port);
    return base::Ok();
  }

  // A step of conversation id ("" starts one); the conversation is reset
  // when it was new.
  base::Status Step(const std::string& id) {
    std::string answer =
        TRY(Call("AIChat", "[" + StepQuote(id) + ",\"Is the web service healthy?\"]"));
    auto doc = TRY(base::ParseJSON(answer));
    const base::JsonValue* phase = doc.Find("phase");
    if (!phase || phase->Text() != "not_dispatched") return base::Error("unexpected phase");
    if (id.empty()) {
      const std::string made = doc.Find("conversation_id")->Text();
      TRY(Call("ResetAIConversation", "[" + StepQuote(made) + "]"));
    }
    return base::Ok();
  }

  void Teardown() {
    app.reset();
    admincore::CurrentPackage()->Pool().Close();
    if (server) server->Stop();
  }
};
StepEnv* step_env = nullptr;

// The same conversation each time, set back to its system message between
// steps so every step sends the same bytes.
void BM_TextStep(benchmark::State& state) {
  const std::string id(32, 'c');
  auto first = step_env->Call("AIChat", "[" + StepQuote(id) + ",\"start\"]");
  if (!first) return state.SkipWithError(first.error().Message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard l(desktop::AppTestPeer::ai(*step_env->app));
      desktop::AppTestPeer::conversation(*step_env->app, id)->messages.resize(1);
    }
    state.ResumeTiming();
    if (auto s = step_env->Step(id); !s) return state.SkipWithError(s.error().Message().c_str());
  }
  base::IgnoreError(step_env->Call("ResetAIConversation", "[" + StepQuote(id) + "]"));
}

void BM_BareRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    base::Context ctx = base::WithTimeout(base::Context::Background(), kStepWait).first;
    auto conn = transport::httpclient::Connect(ctx, "http", step_env->address, {.Direct = true});
    if (!conn) return state.SkipWithError(conn.error().Message().c_str());
    transport::httpclient::Exchange exchange(**conn);
    if (auto s = exchange.Start(ctx, step_env->bare); !s) {
      return state.SkipWithError(s.error().Message().c_str());
    }
    auto body = exchange.ReadBody(ctx, 2 * 1024 * 1024);
    if (!body || exchange.Status() != 200) return state.SkipWithError("bare POST failed");
    benchmark::DoNotOptimize(body);
    base::IgnoreError((*conn)->Close());
  }
}

// The model client's call alone, with the messages and settings of a step.
void BM_CompleteAlone(benchmark::State& state) {
  const std::vector<desktopai::Message> messages = {
      {.Role = "system", .Content = step_env->app->assistant().aiSystemPromptForDevice("")},
      {.Role = "user", .Content = "Is the web service healthy?"}};
  const desktopai::Config cfg = step_env->app->core().GetConfig().AI.ToConfig();
  for (auto _ : state) {
    base::Context ctx = base::WithTimeout(base::Context::Background(), kStepWait).first;
    auto got = desktopai::Client().Complete(ctx, "", messages, cfg);
    if (!got) return state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
}

void BM_SystemPrompt(benchmark::State& state) {
  for (auto _ : state) {
    std::string prompt = step_env->app->assistant().aiSystemPromptForDevice("");
    benchmark::DoNotOptimize(prompt);
  }
}

// A step over a transcript of whole turns of 64 KiB messages; the transcript
// is set back before each step.
void BM_TranscriptStep(benchmark::State& state) {
  const size_t messages = static_cast<size_t>(state.range(0));
  const std::string id = std::string(30, 'a') + std::to_string(messages % 100);
  auto first = step_env->Call("AIChat", "[" + StepQuote(id) + ",\"start\"]");
  if (!first) return state.SkipWithError(first.error().Message().c_str());
  std::vector<desktopai::Message> padded;
  {
    std::lock_guard l(desktop::AppTestPeer::ai(*step_env->app));
    padded = desktop::AppTestPeer::conversation(*step_env->app, id)->messages;
  }
  for (size_t i = 0; padded.size() < messages; i++) {
    padded.push_back({.Role = i % 2 ? "assistant" : "user",
                      .Content = std::string(kTranscriptMessage, static_cast<char>('a' + i % 26))});
  }
  if (padded.back().Role == "user") padded.push_back({.Role = "assistant", .Content = "ok"});
  const int64_t bytes = static_cast<int64_t>(base::ToJSON(padded).size());
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard l(desktop::AppTestPeer::ai(*step_env->app));
      desktop::AppTestPeer::conversation(*step_env->app, id)->messages = padded;
    }
    state.ResumeTiming();
    if (auto s = step_env->Step(id); !s) return state.SkipWithError(s.error().Message().c_str());
  }
  state.counters["transcript_MiB"] = static_cast<double>(bytes) / (1 << 20);
  base::IgnoreError(step_env->Call("ResetAIConversation", "[" + StepQuote(id) + "]"));
}

// The history rows' conversation: 512 messages of 8 KiB, bound to the
// paired device, registered so its saves are kept.
std::shared_ptr<desktop::aiConversation> HistoryConversation() {
  static std::shared_ptr<desktop::aiConversation> made = [] {
    auto c = std::make_shared<desktop::aiConversation>();
    c->id = std::string(32, 'e');
    c->device = step_env->inst;
    for (size_t i = 0; i < 512; i++) {
      c->messages.push_back({.Role = i % 2 ? "assistant" : "user",
                             .Content = std::string(8 * 1024, static_cast<char>('a' + i % 26))});
    }
    std::tie(c->ctx, c->cancel) = base::WithCancel(base::Context::Background());
    desktop::AppTestPeer::addConversation(*step_env->app, c);
    return c;
  }();
  return made;
}

void BM_SaveHistory(benchmark::State& state) {
  auto c = HistoryConversation();
  for (auto _ : state) {
    if (auto s = step_env->app->assistant().saveAIHistory(c); !s) {
      return state.SkipWithError(s.error().Message().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(base::ToJSON(c->messages).size()));
}

void BM_OpenHistory(benchmark::State& state) {
  auto c = HistoryConversation();
  if (auto s = step_env->app->assistant().saveAIHistory(c); !s) {
    return state.SkipWithError(s.error().Message().c_str());
  }
  for (auto _ : state) {
    auto view = step_env->app->assistant().OpenAIHistory(step_env->inst, c->historyID);
    if (!view) return state.SkipWithError(view.error().Message().c_str());
    benchmark::DoNotOptimize(view);
  }
}

// The floor of both: the transcript's bytes sealed and written with one
// fsync, then read back and opened.
struct HistoryFloor {
  std::string plain = base::ToJSON(HistoryConversation()->messages);
  base::Bytes nonce = base::Bytes(tls::cryptoutil::AES256GCM::kNonceSize, 7);
  tls::cryptoutil::AES256GCM aead =
      tls::cryptoutil::AES256GCM::New(base::Bytes(tls::cryptoutil::AES256GCM::kKeySize, 9))
          .value();
  std::string path = step_env->Path("floor.bin");
};

void BM_SaveHistoryFloor(benchmark::State& state) {
  HistoryFloor f;
  for (auto _ : state) {
    auto sealed = f.aead.Seal(f.nonce, base::AsBytes(f.plain), {});
    if (!sealed) return state.SkipWithError(sealed.error().Message().c_str());
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, sealed->data(), sealed->size()) != ssize_t(sealed->size()) ||
        ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      return state.SkipWithError("floor write failed");
    }
    ::close(fd);
  }
}

void BM_OpenHistoryFloor(benchmark::State& state) {
  HistoryFloor f;
  auto sealed = f.aead.Seal(f.nonce, base::AsBytes(f.plain), {});
  if (!sealed || !base::WriteFileAtomic(f.path, *sealed)) {
    return state.SkipWithError("floor set-up failed");
  }
  for (auto _ : state) {
    auto read = base::ReadFileLimited(f.path, {.limit = 8 << 20});
    if (!read) return state.SkipWithError(read.error().Message().c_str());
    auto opened = f.aead.Open(f.nonce, *read, {});
    if (!opened) return state.SkipWithError(opened.error().Message().c_str());
    benchmark::DoNotOptimize(opened);
  }
}

#define STEP_ROW(fn, n)               \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()                 \
      ->Iterations(n)                 \
      ->Repetitions(9)                \
      ->DisplayAggregatesOnly(true)
STEP_ROW(BM_TextStep, 50);
STEP_ROW(BM_BareRoundTrip, 50);
STEP_ROW(BM_CompleteAlone, 50);
STEP_ROW(BM_SystemPrompt, 50);
// 17 and 47 messages: about 1 and 3 MiB of transcript.
STEP_ROW(BM_TranscriptStep, 10)->Arg(17)->Arg(47);
STEP_ROW(BM_SaveHistory, 10);
STEP_ROW(BM_SaveHistoryFloor, 10);
STEP_ROW(BM_OpenHistory, 10);
STEP_ROW(BM_OpenHistoryFloor, 10);

class StepReporter : public bench::Reporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name != "median") continue;
      auto mib = r.counters.find("transcript_MiB");
      if (mib != r.counters.end()) mib_[r.run_name.str()] = mib->second;
    }
    bench::Reporter::ReportRuns(runs);
  }
  void Figures() const {
    const double step = Median("BM_TextStep");
    const double bare = Median("BM_BareRoundTrip");
    const double prompt = Median("BM_SystemPrompt");
    const double alone = Median("BM_CompleteAlone");
    if (step > 0 && bare > 0) {
      std::printf("text step %.3f ms, bare round trip %.3f ms: ratio %.2fx (goal <= 1.5x); "
                  "the model client alone %.3f ms; system prompt %.3f ms\n",
                  step, bare, step / bare, alone, prompt);
    }
    Ratios({{"BM_SaveHistory", "BM_SaveHistoryFloor", 2.0},
            {"BM_OpenHistory", "BM_OpenHistoryFloor", 2.0}});
    for (const auto& [name, mib] : mib_) {
      const double t = Median(name);
      std::printf("%s: %.2f MiB, %.3f ms, %.3f ms per MiB\n", name.c_str(), mib, t, t / mib);
    }
  }

 private:
  std::map<std::string, double> mib_;
};

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  quarrix::StepReporter reporter;
  return quarrix::bench::Main(argc, argv, quarrix::step_env,
                              {.interleave = true, .reporter = &reporter,
                               .after = [&] { reporter.Figures(); }});
}
