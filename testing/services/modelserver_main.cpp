// The scripted model server by hand: answers every request with one text
// until interrupted, printing the URL (and the CA's PEM with --tls).
//   quarrix-test-modelserver [--tls] [--port N] [--text TEXT]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testing/services/modelserver.h"

int main(int argc, char** argv) {
  quarrix::testing::ModelServerOptions opts;
  std::string text = "ok";
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      opts.tls = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      opts.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
      text = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--tls] [--port N] [--text TEXT]\n", argv[0]);
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto server = quarrix::testing::ModelServer::Start(opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  (*server)->SetDefault(quarrix::testing::TextAnswer(text));
  std::printf("%s\n%s", (*server)->URL().c_str(), (*server)->CAPEM().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  for (const auto& r : (*server)->Requests()) {
    std::fprintf(stderr, "%s %s %zu bytes\n", r.method.c_str(), r.target.c_str(), r.body.size());
  }
  return 0;
}
