/*
 * Writes log records as single text lines on standard error and keeps the process-wide default
 * handler. Log takes its own reference to the handler under g_mu and calls it after the lock is
 * dropped, so a handler swapped out meanwhile lives until the call returns.
 */
#include "internal/base/slog.h"

#include <cstdio>
#include <mutex>

namespace quarrix::base::slog {
namespace {

std::string Text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  std::string out = "[";
  for (const auto& s : std::get<std::vector<std::string>>(v)) {
    // The size passes 1 once something follows the bracket: {"a", "b"} gives [a b].
    if (out.size() > 1) out += " ";
    out += s;
  }
  return out + "]";
}

class Stderr final : public Handler {
 public:
  explicit Stderr(Level min) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Handle(Level level, std::string_view message, const std::vector<Attr>& attrs) override {
    std::string line =
        "level=" + std::to_string(static_cast<int>(level)) + " msg=" + std::string(message);
    for (const auto& a : attrs) line += " " + a.key + "=" + Text(a.value);
    line += "\n";
    // The line is complete before the lock is taken, so threads wait only for the write and their
    // lines don't mix.
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), stderr);
  }

 private:
  Level min_;
  std::mutex mu_;
};

std::mutex g_mu;
// Built on first use, so logging during static initialization finds a handler. Callers hold g_mu
// while they use the reference.
std::shared_ptr<Handler>& Slot() {
  static std::shared_ptr<Handler> h = StderrHandler(Level::kInfo);
  return h;
}

}  // namespace

std::shared_ptr<Handler> StderrHandler(Level min) { return std::make_shared<Stderr>(min); }

std::shared_ptr<Handler> Default() {
  std::lock_guard lock(g_mu);
  return Slot();
}

std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> h) {
  std::lock_guard lock(g_mu);
  std::swap(Slot(), h);
  return h;
}

bool Enabled(Level level) { return Default()->Enabled(level); }

void Log(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  auto h = Default();
  if (h->Enabled(level)) h->Handle(level, message, attrs);
}

}  // namespace quarrix::base::slog
