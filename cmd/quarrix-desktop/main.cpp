// Program entry: chooses the process mode from the exact argument list.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/admincore/startup.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/desktopupdate/sequence.h"

namespace {

struct BuildInfoLine {
  std::string Version;
  uint64_t Sequence = 0;
  static constexpr auto Fields() {
    return std::make_tuple(quarrix::base::J("Version", &BuildInfoLine::Version),
                           quarrix::base::J("Sequence", &BuildInfoLine::Sequence));
  }
};

// A start-up failure ends the process with one line: local time and message.
int Fail(std::string_view message) {
  char when[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", when, int(message.size()), message.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--sorvenet-build-info") {
    BuildInfoLine line{std::string(quarrix::buildinfo::Version()),
                       quarrix::desktopupdate::InstalledSequence()};
    std::printf("%s\n", quarrix::base::ToJSON(line).c_str());
    return 0;
  }
  // The device client's process-wide state comes first, for the life of
  // the process.
  auto device_client = quarrix::admincore::Start();
  if (!device_client) return Fail(device_client.error().Message());
  return Fail("the console window is not part of this build yet");
}
