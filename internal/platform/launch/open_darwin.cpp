// The system's opener, with its output as the error text.
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/platform/launch/launch.h"

namespace quarrix::platform::launch {

namespace {

// Collects both output streams in one text, in order of arrival. The mutex keeps each chunk whole
// even if the streams are written from different threads.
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

base::Status Open(const std::string& bundle, const std::vector<std::string>& args) {
  Combined out;
  base::Command cmd{
      .Path = "/usr/bin/open", .Args = {"-n", bundle}, .Stdout = &out, .Stderr = &out};
  // The open tool hands everything after --args to the application, so these must come last,
  // behind the bundle.
  if (!args.empty()) {
    cmd.Args.push_back("--args");
    cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  }
  auto proc = TRY(base::Process::Start(base::Context::Background(), std::move(cmd)));
  if (auto st = proc.Wait(); !st) {
    // Read only after Wait, once the command has ended. If it printed nothing but whitespace, the
    // error from Wait is reported instead.
    std::string text(base::TrimSpace(out.Text()));
    return base::Error(text.empty() ? st.error().Message() : text);
  }
  return base::Ok();
}

}  // namespace quarrix::platform::launch
