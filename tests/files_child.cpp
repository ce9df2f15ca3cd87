// The console side of one transfer, run as its own process so that a test
// can kill it at a point of its choosing and a benchmark can read its peak
// memory (printed as the kernel's "VmHWM:" line): argv holds the operation, the client's settings,
// the remote path and the local file.
#include <cstdio>
#include <string_view>

#include "internal/admincore/client.h"
#include "internal/admincore/startup.h"

int main(int argc, char** argv) {
  using namespace quarrix;
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: %s upload|download state keys relay-url route token-file relay-ca "
                 "remote local\n",
                 argv[0]);
    return 2;
  }
  const std::string_view op = argv[1];
  admincore::Config c;
  c.StatePath = argv[2];
  c.KeyDir = argv[3];
  c.KeyStore = "file";
  c.RelayURL = argv[4];
  c.Route = argv[5];
  c.TokenFile = argv[6];
  c.RelayCA = argv[7];
  c.ConnectTimeout = std::chrono::seconds(10);
  auto package = admincore::Start();
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().Message().c_str());
    return 1;
  }
  auto client = admincore::New(c);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().Message().c_str());
    return 1;
  }
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::minutes(5)).first;
  auto r = op == "upload" ? client->Upload(ctx, argv[9], argv[8], true, nullptr)
                          : client->Download(ctx, argv[8], argv[9], nullptr);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  // The peak resident size of this process, for the benchmark's memory rows.
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
      if (std::string_view(line).starts_with("VmHWM:")) std::fputs(line, stdout);
    }
    std::fclose(f);
  }
  return 0;
}
