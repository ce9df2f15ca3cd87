// The outside-AI socket service under load. A refused call (a well-formed
// POST whose code is wrong: framing, strict reading and the code check all
// run) from 32 keep-alive clients, next to Debian's nginx-light on a Unix
// socket answering the same POST with a reply of the same size, driven by
// the same client. Then "devices" calls of one client through the service
// for a one-device and a 256-device grant, each checking every device's
// binding, with their latencies.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/aiauth/manager.h"
#include "internal/aiauth/server.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "bench/support.h"

namespace quarrix {
namespace {

constexpr int kClients = 32;

// One keep-alive HTTP/1.1 connection on a Unix socket, blocking.
class Client {
 public:
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Sends raw, reads one reply with a Content-Length and returns its body;
  // nothing when the connection fails or the reply cannot be read.
  std::optional<std::string> Exchange(const std::string& raw) {
    for (size_t off = 0; off < raw.size();) {
      const ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      off += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    const size_t length = ContentLength(std::string_view(in_).substr(0, head_end));
    if (length == std::string::npos) return std::nullopt;
    const size_t need = head_end + 4 + length;
    while (in_.size() < need) {
      if (!Fill()) return std::nullopt;
    }
    std::string body = in_.substr(head_end + 4, length);
    in_.erase(0, need);
    return body;
  }

 private:
  bool Fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  static size_t ContentLength(std::string_view head) {
    constexpr std::string_view kName = "\r\ncontent-length:";
    for (size_t i = 0; i + kName.size() <= head.size(); i++) {
      bool match = true;
      for (size_t j = 0; j < kName.size() && match; j++) {
        match = std::tolower(static_cast<unsigned char>(head[i + j])) == kName[j];
      }
      if (match) return std::strtoul(head.data() + i + kName.size(), nullptr, 10);
    }
    return std::string::npos;
  }

  int fd_ = -1;
  std::string in_;
};

std::string Post(const std::string& body) {
  return "POST /v1/call HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// nginx's string syntax for a body: single quotes, with \n and the quote
// and backslash escaped.
std::string NginxQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "'";
}

struct Env {
  std::string dir;
  std::unique_ptr<aiauth::Manager> manager;
  std::unique_ptr<aiauth::Server> server;
  std::optional<base::Process> nginx;
  std::string nginx_socket;
  std::string refused_request;  // raw bytes
  std::string refused_reply;    // the service's body, which nginx sends too
  std::string devices_request[2];  // 1 and 256 devices

  base::Status Setup();
  ~Env() {
    nginx.reset();  // kills its group and waits
    if (server) base::IgnoreError(server->Close());
    server.reset();
    manager.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};
Env* env = nullptr;

aiauth::Device Dev(int i) {
  const std::string n = std::to_string(i);
  return aiauth::Device{"subject-" + n, "dev-" + n, "device " + n, "binding-" + n};
}

bool WaitConnectable(const std::string& path) {
  for (int i = 0; i < 500; i++) {
    if (Client c; c.Connect(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

base::Status Env::Setup() {
  char tmpl[] = "/tmp/aiauth-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::ErrnoError(errno);
  dir = tmpl;

  manager = TRY(aiauth::NewManager(dir + "/grants.json"));
  // Test-style hooks: every binding is as granted, so each device's check
  // passes and the 256-device call does all 256.
  manager->Enabled = [] { return true; };
  // What the console publishes for those answers: open and enabled.
  manager->Published = [] { return aiauth::Switches{.GateOpen = true, .Enabled = true}; };
  manager->Binding = [](const aiauth::Device& d) -> base::Result<std::string> { return d.Binding; };
  manager->NeedsApproval = [](const aiauth::Request&) { return false; };
  manager->Execute = [](const base::Context&, const aiauth::Request&, const aiauth::Device&) {
    return aiauth::Outcome{base::JsonValue::Object({}), std::nullopt};
  };
  std::vector<aiauth::Device> wide;
  for (int i = 0; i < 256; i++) wide.push_back(Dev(i));
  const auto one = TRY(manager->Create("one", "read", {Dev(0)}, 0));
  const auto many = TRY(manager->Create("many", "read", wide, 0));
  const std::string devices = R"(,"request":{"operation":"devices"}})";
  devices_request[0] = Post(R"({"code":")" + one.Code + "\"" + devices);
  devices_request[1] = Post(R"({"code":")" + many.Code + "\"" + devices);
  // The real grant's ID with a wrong secret of the right form.
  std::string wrong = one.Code;
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  refused_request = Post(R"({"code":")" + wrong + "\"" + devices);

  server = TRY(aiauth::StartServer(base::Context::Background(), dir + "/ai/endpoint.json",
                                   *manager));
  Client probe;
  if (!probe.Connect(server->SocketPath())) return base::ErrnoError(errno);
  auto reply = probe.Exchange(refused_request);
  if (!reply) return base::Errorf("the service's reply to a wrong code could not be read");
  refused_reply = *reply;
  for (const std::string& r : devices_request) {
    auto d = probe.Exchange(r);
    if (!d || d->find(R"("ok":true)") == std::string::npos) {
      return base::Errorf("a devices call failed: %s", d.value_or("no reply"));
    }
  }

  // nginx in the foreground, everything under its own prefix; as many
  // workers as the service has I/O threads, no access log (the service
  // logs nothing for a refused call), the same status, type and caching.
  const std::string prefix = dir + "/nginx";
  std::filesystem::create_directories(prefix + "/logs");
  nginx_socket = prefix + "/nginx.sock";
  {
    std::ofstream conf(prefix + "/nginx.conf");
    conf << "worker_processes " << aiauth::ServerLimits{}.io_threads << ";\n"
         << "pid " << prefix << "/nginx.pid;\n"
         << "error_log " << prefix << "/logs/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  server_tokens off;\n"
         << "  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << prefix << "/body;\n"
         << "  proxy_temp_path " << prefix << "/proxy;\n"
         << "  default_type application/json;\n"
         << "  server {\n"
         << "    listen unix:" << nginx_socket << ";\n"
         << "    location = /v1/call {\n"
         << "      add_header Cache-Control no-store always;\n"
         << "      return 200 " << NginxQuoted(refused_reply) << ";\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
  }
  nginx = TRY(base::Process::Start(
      base::Context::Background(),
      base::Command{.Path = "/usr/sbin/nginx",
                    .Args = {"-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"}}));
  if (!WaitConnectable(nginx_socket)) return base::Errorf("nginx did not start listening");
  Client check;
  if (!check.Connect(nginx_socket)) return base::ErrnoError(errno);
  auto same = check.Exchange(refused_request);
  if (!same || *same != refused_reply) return base::Errorf("nginx's reply differs from the service's");
  return base::Ok();
}

// 32 clients, each on its own keep-alive connection, calling back to back.
void Refused(benchmark::State& state, const std::string& socket_path) {
  Client c;
  if (!c.Connect(socket_path)) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    auto reply = c.Exchange(env->refused_request);
    if (!reply || reply->size() != env->refused_reply.size()) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RefusedCallService(benchmark::State& state) { Refused(state, env->server->SocketPath()); }
void BM_RefusedCallNginx(benchmark::State& state) { Refused(state, env->nginx_socket); }
// Repeated and interleaved, so a change in the machine's load falls on both.
#define REFUSED(fn)                 \
  BENCHMARK(fn)                     \
      ->Threads(kClients)           \
      ->UseRealTime()               \
      ->MinTime(1)                  \
      ->Repetitions(3)              \
      ->Unit(benchmark::kMicrosecond)
REFUSED(BM_RefusedCallService);
REFUSED(BM_RefusedCallNginx);

// One client's "devices" calls; arg 0 is the grant's device count.
void BM_Devices(benchmark::State& state) {
  const std::string& request = env->devices_request[state.range(0) == 1 ? 0 : 1];
  Client c;
  if (!c.Connect(env->server->SocketPath())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = c.Exchange(request);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!reply || reply->find(R"("ok":true)") == std::string::npos) {
      state.SkipWithError("devices call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_Devices)->ArgName("devices")->Arg(1)->Arg(256)->UseRealTime()->MinTime(2)->Unit(
    benchmark::kMicrosecond);

}  // namespace
}  // namespace quarrix

int main(int argc, char** argv) {
  quarrix::bench::Reporter reporter;
  return quarrix::bench::Main(
      argc, argv, quarrix::env,
      {.interleave = true, .package = false, .reporter = &reporter, .after = [&] {
         // Each row's time is the wall time of one call of all clients together.
         const double service = reporter.Median("BM_RefusedCallService");
         const double nginx = reporter.Median("BM_RefusedCallNginx");
         if (service > 0 && nginx > 0) {
           std::printf(
               "refused call: service %.0f calls/s, nginx %.0f calls/s, ratio %.2fx (goal >= 0.5x)\n",
               1e6 / service, 1e6 / nginx, nginx / service);
         }
       }});
}
