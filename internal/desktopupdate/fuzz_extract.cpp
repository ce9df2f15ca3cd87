// Feeds arbitrary archives to the kit extraction in a fresh folder: whatever
// the bytes, nothing may appear beside the destination, and nothing inside
// it may be a link or a special file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/desktopupdate/extract.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char tmpl[] = "/tmp/fuzz-extract-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string dir = tmpl;
  {
    std::ofstream f(dir + "/kit.zip", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directory(dir + "/payload");
  quarrix::base::IgnoreError(quarrix::desktopupdate::Extract(dir + "/kit.zip", dir + "/payload"));
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir);
    const auto st = fs::symlink_status(e.path());
    if ((rel != "kit.zip" && rel != "payload" && !rel.starts_with("payload/")) ||
        (!fs::is_regular_file(st) && !fs::is_directory(st))) {
      std::fprintf(stderr, "extraction left %s\n", rel.c_str());
      std::abort();
    }
  }
  fs::remove_all(dir);
  return 0;
}
