// quarrix-test-aicli: the outside command-line program as tests need it.
//   aicli call [--endpoint PATH] --code CODE --request JSON
//     prints the reply body; exit 0 for a 200 reply whose "ok" is true,
//     2 for another reply, 1 when no reply came.
//   aicli ai capabilities --json
//     answers the console's capability check. The file "capabilities" beside
//     the program picks the answer: "ok" (or no file), "other", "empty",
//     "fail" (exit 1) or "sleep" (past the console's 3 s limit).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "testing/services/aicli/aicli.h"

namespace {

using namespace quarrix;

int Capabilities(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = argv0;
  std::ifstream f(self.parent_path() / "capabilities");
  std::string mode((std::istreambuf_iterator<char>(f)), {});
  mode = std::string(base::TrimSpace(mode));
  if (mode == "fail") return 1;
  if (mode == "empty") return 0;
  if (mode == "sleep") std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("{\"feature\":\"%s\",\"version\":\"test\"}\n",
              mode == "other" ? "sorvenet.other/v1" : "sorvenet.ai-authorization/v1");
  return 0;
}

int Call(int argc, char** argv) {
  std::string endpoint, code, request;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--endpoint") endpoint = argv[i + 1];
    if (flag == "--code") code = argv[i + 1];
    if (flag == "--request") request = argv[i + 1];
  }
  if (endpoint.empty()) {
    const char* home = std::getenv("HOME");
    endpoint = base::JoinPath(base::JoinPath(home ? home : "", ".quarrix-ai"), "endpoint.json");
  }
  auto socket = testing::aicli::ReadEndpoint(endpoint);
  if (!socket) {
    std::fprintf(stderr, "aicli: %s\n", socket.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
  auto reply = testing::aicli::Call(ctx, *socket, code, request);
  if (!reply) {
    std::fprintf(stderr, "aicli: %s\n", reply.error().Message().c_str());
    return 1;
  }
  std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
  const bool ok = reply->status == 200 && reply->body.starts_with(R"({"schema":"quarrix.cli/v1","ok":true)");
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "ai" && argc > 2 && std::string(argv[2]) == "capabilities") return Capabilities(argv[0]);
  if (cmd == "call") return Call(argc, argv);
  std::fprintf(stderr, "usage: aicli call [--endpoint PATH] --code CODE --request JSON\n");
  return 1;
}
