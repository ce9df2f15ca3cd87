// The system's signature checker, with its output as the refusal text.
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/platform/codeseal/codeseal.h"

namespace quarrix::platform::codeseal {

namespace {

// Standard output and standard error into one buffer, as they arrive.
class Combined final : public base::Writer {
 public:
  base::Result<size_t> Write(base::ByteView buf) override {
    std::lock_guard lock(mu_);
    text_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace

base::Status Verify(const std::string& path) {
  Combined out;
  base::Command cmd{.Path = "/usr/bin/codesign",
                    .Args = {"--verify", "--deep", "--strict", path},
                    .Stdout = &out,
                    .Stderr = &out};
  auto proc = TRY(base::Process::Start(base::Context::Background(), std::move(cmd)));
  if (!proc.Wait()) return base::Error(std::string(base::TrimSpace(out.Text())));
  return base::Ok();
}

}  // namespace quarrix::platform::codeseal
