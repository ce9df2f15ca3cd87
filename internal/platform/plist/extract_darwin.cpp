// The system's property-list tool; its standard output is the value.
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/platform/plist/plist.h"

namespace quarrix::platform::plist {

// Runs the tool to its end, then returns its standard output byte for byte; only error text is
// trimmed.
base::Result<std::string> ExtractString(const std::string& path, const std::string& key) {
  base::BufferWriter out;
  base::BufferWriter err;
  // Without "-o -" plutil would write the extracted value back over the file at path. The "raw"
  // format prints the bare string rather than a property list around it.
  base::Command cmd{.Path = "/usr/bin/plutil",
                    .Args = {"-extract", key, "raw", "-o", "-", path},
                    .Stdout = &out,
                    .Stderr = &err};
  auto proc = TRY(base::Process::Start(base::Context::Background(), std::move(cmd)));
  if (auto st = proc.Wait(); !st) {
    const auto& e = err.Data();
    // Joins the exit failure with what the tool wrote to standard error, since the status alone
    // does not tell the cause.
    return base::Error(st.error().Message() + ": " +
                       std::string(base::TrimSpace(
                           std::string_view(reinterpret_cast<const char*>(e.data()), e.size()))));
  }
  const auto& o = out.Data();
  return std::string(reinterpret_cast<const char*>(o.data()), o.size());
}

}  // namespace quarrix::platform::plist
