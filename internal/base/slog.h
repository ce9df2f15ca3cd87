// The process's default structured logger: leveled records with ordered
// key/value attributes. Informational level unless a test swaps the handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarrix::base::slog {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

using Value = std::variant<std::string, int64_t, bool, std::vector<std::string>>;
struct Attr {
  std::string key;
  Value value;
  bool operator==(const Attr&) const = default;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(Level level, std::string_view message, const std::vector<Attr>& attrs) = 0;
};

// Text lines on standard error at or above a level.
std::shared_ptr<Handler> StderrHandler(Level min);

// The default handler; swapping it returns the previous one.
std::shared_ptr<Handler> Default();
std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> h);

// Ask first, so that callers build no record nobody wants.
bool Enabled(Level level);
void Log(Level level, std::string_view message, const std::vector<Attr>& attrs);

}  // namespace quarrix::base::slog
