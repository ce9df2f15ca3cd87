// The page's argument decoding: any method name and argument text gives an
// answer or an error, never a crash, and a locked console runs nothing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/admincore/startup.h"
#include "internal/desktop/methods.h"

namespace {

using namespace quarrix::desktop;

Access* Locked() {
  // The device client's state, as the program's entry makes it first.
  static auto package = quarrix::admincore::Start();
  static std::unique_ptr<App> app = [] {
    auto made = App::NewAppWith({.configPath = "/nonexistent/quarrix-fuzz/config.json"});
    if (!made) abort();
    return std::move(*made);
  }();
  static Access access(app.get(), []() -> quarrix::base::Status {
    return quarrix::base::Error("fuzz: no owner here");
  });
  return &access;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  // The first byte picks a method, the rest are its arguments.
  const auto& table = methodTable();
  const MethodRow& row = table[data[0] % table.size()];
  if (row.name == "Unlock" || row.name == "AcknowledgeUpdateStartup") return 0;
  const std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);
  auto answer = CallMethod(*Locked(), row.name, args);
  if (answer && row.name != "IsUnlocked") abort();  // locked: nothing may succeed
  return 0;
}
