// Runs the test relay by hand:
//   quarrix-test-relay --route R --token T [--dns NAME]... [--port N] [--ca-out FILE]
//                      [--routes-dir DIR]
// (--routes-dir alone serves only the routes registered there.)
// prints the URL (and the CA unless --ca-out) and serves until SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/network/relay.h"

int main(int argc, char** argv) {
  quarrix::testing::RelayOptions opts;
  std::string route, token, ca_out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--route") {
      route = value;
    } else if (flag == "--token") {
      token = value;
    } else if (flag == "--dns") {
      opts.dns_names.push_back(value);
    } else if (flag == "--port") {
      opts.port = static_cast<uint16_t>(std::stoi(value));
    } else if (flag == "--ca-out") {
      ca_out = value;
    } else if (flag == "--routes-dir") {
      opts.routes_dir = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if ((route.empty() || token.empty()) && opts.routes_dir.empty()) {
    std::fprintf(stderr,
                 "usage: %s --route R --token T [--dns NAME] [--port N] [--ca-out FILE] "
                 "[--routes-dir DIR]\n",
                 argv[0]);
    return 2;
  }
  if (!route.empty()) opts.tokens[route] = token;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  auto relay = quarrix::testing::Relay::Start(opts);
  if (!relay) {
    std::fprintf(stderr, "%s\n", relay.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*relay)->URL().c_str());
  if (ca_out.empty()) {
    std::printf("%s", (*relay)->CAPEM().c_str());
  } else {
    std::ofstream(ca_out) << (*relay)->CAPEM();
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*relay)->Stop();
  return 0;
}
