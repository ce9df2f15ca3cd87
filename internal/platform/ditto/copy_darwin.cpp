// The system's copier, with its output as the error text.
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/platform/ditto/ditto.h"

namespace quarrix::platform::ditto {

namespace {

// Gathers both output streams in one text, in order of arrival; the lock keeps writes from
// different threads from mixing.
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

base::Status Copy(const std::string& src, const std::string& dst) {
  // The command holds pointers to this buffer, so it must outlive the process and is read only
  // after Wait.
  Combined out;
  base::Command cmd{.Path = "/usr/bin/ditto", .Args = {src, dst}, .Stdout = &out, .Stderr = &out};
  auto proc = TRY(base::Process::Start(base::Context::Background(), std::move(cmd)));
  if (auto st = proc.Wait(); !st) {
    // The tool's own words come first; if they are blank, the wait error is used so the message
    // still says something.
    std::string text(base::TrimSpace(out.Text()));
    return base::Error(text.empty() ? st.error().Message() : text);
  }
  return base::Ok();
}

}  // namespace quarrix::platform::ditto
