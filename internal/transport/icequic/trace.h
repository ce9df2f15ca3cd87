// Debug records about path attempts: one per phase, and per-peer packet
// totals of each candidate socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/slog.h"

namespace quarrix::transport::icequic {

namespace tracedetail {
inline base::slog::Value V(bool b) { return b; }
inline base::slog::Value V(std::string_view s) { return std::string(s); }
inline base::slog::Value V(const char* s) { return std::string(s); }
inline base::slog::Value V(const std::string& s) { return s; }
inline base::slog::Value V(std::vector<std::string> v) { return v; }
template <class T>
requires std::is_integral_v<T> base::slog::Value V(T i) { return static_cast<int64_t>(i); }
inline void Append(std::vector<base::slog::Attr>&) {}
template <class V0, class... Rest>
void Append(std::vector<base::slog::Attr>& out, std::string_view key, V0&& v, Rest&&... rest) {
  out.push_back({std::string(key), V(std::forward<V0>(v))});
  Append(out, std::forward<Rest>(rest)...);
}
}  // namespace tracedetail

// One "ice_path_phase" record with the further key/value pairs, built only
// when debug records are wanted.
template <class... KV>
void traceICE(std::string_view role, uint8_t round, std::string_view phase, KV&&... kv) {
  if (!base::slog::Enabled(base::slog::Level::kDebug)) return;
  std::vector<base::slog::Attr> attrs{{"role", std::string(role)},
                                      {"round", static_cast<int64_t>(round)},
                                      {"phase", std::string(phase)}};
  tracedetail::Append(attrs, std::forward<KV>(kv)...);
  base::slog::Log(base::slog::Level::kDebug, "ice_path_phase", attrs);
}

}  // namespace quarrix::transport::icequic
