// Sets the proxy variables for a scope and restores them. Made before any
// thread that reads them starts and destroyed after every such thread ends.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarrix::testing {

class ScopedProxyEnv {
 public:
  // Unsets every proxy variable, then sets those of `set` whose value is
  // not empty.
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& set) {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
    for (const auto& [n, v] : set) {
      if (!v.empty()) setenv(n.c_str(), v.c_str(), 1);
    }
  }
  explicit ScopedProxyEnv(const std::string& https_proxy, const std::string& no_proxy = "")
      : ScopedProxyEnv(std::map<std::string, std::string>{{"HTTPS_PROXY", https_proxy},
                                                          {"NO_PROXY", no_proxy}}) {}
  ~ScopedProxyEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n, v->c_str(), 1);
      } else {
        unsetenv(n);
      }
    }
  }
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy",  "NO_PROXY",    "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace quarrix::testing
