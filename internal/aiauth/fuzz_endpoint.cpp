// Feeds arbitrary endpoint files to readEndpoint: a private file in a
// private folder, read back under the service's own rules. What it accepts
// names a network it knows.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/aiauth/internal.h"
#include "internal/base/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz-endpoint-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  const std::string path = dir + "/endpoint.json";
  if (!base::WriteFileAtomic(path, base::ByteView(data, size))) return 0;
  auto e = aiauth::readEndpoint(path);
  if (e && e->Network != "unix" && e->Network != "tcp") {
    std::fprintf(stderr, "accepted network %s\n", e->Network.c_str());
    std::abort();
  }
  return 0;
}
