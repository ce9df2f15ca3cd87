// TypeScript declarations of the bound object and the page's events, from
// the method table and the records' own field tables.
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "internal/admincore/client.h"
#include "internal/desktop/events.h"
#include "internal/desktop/methods.h"

namespace quarrix::desktop {
namespace {

// The page's name of each record whose keys are declared; every other
// record the table names stays an open object until its feature is built.
template <class T>
struct TSRecord {
  static constexpr std::string_view name = {};
};
#define QUARRIX_TS_RECORD(T, N)                    \
  template <>                                      \
  struct TSRecord<T> {                             \
    static constexpr std::string_view name = N;    \
  }
QUARRIX_TS_RECORD(DesktopConfig, "DesktopConfig");
QUARRIX_TS_RECORD(AIAuthorizationSettings, "Settings");
QUARRIX_TS_RECORD(AISettings, "AISettings");
QUARRIX_TS_RECORD(AIProviderProfile, "AIProviderProfile");
QUARRIX_TS_RECORD(CheckPolicy, "CheckPolicy");
QUARRIX_TS_RECORD(CheckStatus, "CheckStatus");
QUARRIX_TS_RECORD(RelayNetworkNote, "RelayNetworkNote");
QUARRIX_TS_RECORD(HostAddress, "HostAddress");
QUARRIX_TS_RECORD(DeviceLabel, "DeviceLabel");
QUARRIX_TS_RECORD(DeviceConnection, "DeviceConnection");
QUARRIX_TS_RECORD(CapabilitySettings, "CapabilitySettings");
QUARRIX_TS_RECORD(SSHNames, "SSHNames");
QUARRIX_TS_RECORD(admincore::DeviceView, "DeviceView");
QUARRIX_TS_RECORD(admincore::IdentityView, "IdentityView");
QUARRIX_TS_RECORD(admincore::KeyView, "KeyView");
QUARRIX_TS_RECORD(admincore::DelegationResult, "DelegationResult");
QUARRIX_TS_RECORD(ShellEvent, "ShellEvent");
QUARRIX_TS_RECORD(TransferProgress, "TransferProgress");
QUARRIX_TS_RECORD(TunnelOpened, "TunnelOpened");
QUARRIX_TS_RECORD(TunnelClosed, "TunnelClosed");
QUARRIX_TS_RECORD(AIProgress, "AIProgress");
QUARRIX_TS_RECORD(MetricsProgress, "MetricsProgress");
#undef QUARRIX_TS_RECORD

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

using Interfaces = std::map<std::string, std::string>;

template <class T>
std::string Declare(Interfaces& out);

template <class T>
std::string TypeOf(Interfaces& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, base::JsonValue>) {
    return "unknown";
  } else if constexpr (IsVector<T>::value) {
    return TypeOf<typename T::value_type>(out) + "[] | null";  // an empty list may arrive as null
  } else if constexpr (IsOptional<T>::value) {
    std::string inner = TypeOf<typename T::value_type>(out);
    return inner.ends_with(" | null") ? inner : inner + " | null";
  } else if constexpr (IsMap<T>::value) {
    return "Record<string, " + TypeOf<typename T::mapped_type>(out) + ">";
  } else {
    return Declare<T>(out);
  }
}

template <class T>
std::string Declare(Interfaces& out) {
  static_assert(!TSRecord<T>::name.empty(), "name the record in TSRecord");
  std::string name(TSRecord<T>::name);
  if (out.contains(name)) return name;
  out[name];  // reserved: a record that holds itself stops here
  std::string body = "export interface " + name + " {\n";
  base::ForEachField<T>([&](const auto& f) {
    if (!f.InJSON()) return;
    using M = typename std::decay_t<decltype(f)>::MemberType;
    body += "  " + std::string(f.json) + (f.JSONOmitEmpty() ? "?" : "") + ": " + TypeOf<M>(out) + ";\n";
  });
  out[name] = body + "}\n";
  return name;
}

std::string TSArg(const MethodArg& a) {
  switch (a.kind) {
    case ArgKind::kString:
      return "string";
    case ArgKind::kInt:
    case ArgKind::kUint32:
      return "number";
    case ArgKind::kBool:
      return "boolean";
    case ArgKind::kStrings:
      return "string[]";
    case ArgKind::kRecord:
      return a.record;
  }
  return "unknown";
}

// Record names a type mentions ("Record<string, Verification>" names
// Verification).
void RecordNames(std::string_view type, std::set<std::string>& out) {
  static const std::set<std::string, std::less<>> builtin = {"void", "boolean", "string",
                                                             "number", "Record", "null"};
  size_t i = 0;
  while (i < type.size()) {
    if (std::isalpha(static_cast<unsigned char>(type[i]))) {
      size_t j = i;
      while (j < type.size() && std::isalnum(static_cast<unsigned char>(type[j]))) j++;
      std::string_view word = type.substr(i, j - i);
      if (!builtin.contains(word)) out.insert(std::string(word));
      i = j;
    } else {
      i++;
    }
  }
}

}  // namespace

std::string TypeScriptDeclarations() {
  Interfaces declared;
  Declare<DesktopConfig>(declared);
  Declare<admincore::DeviceView>(declared);
  Declare<admincore::IdentityView>(declared);
  Declare<admincore::DelegationResult>(declared);
  const std::string events =
      "export interface PageEvents {\n"
      "  \"shell:data\": " + Declare<ShellEvent>(declared) + ";\n"
      "  \"shell:exit\": ShellEvent;\n"
      "  \"transfer:progress\": " + Declare<TransferProgress>(declared) + ";\n"
      "  \"tunnel:opened\": " + Declare<TunnelOpened>(declared) + ";\n"
      "  \"tunnel:closed\": " + Declare<TunnelClosed>(declared) + ";\n"
      "  \"ai:progress\": " + Declare<AIProgress>(declared) + ";\n"
      "  \"metrics:progress\": " + Declare<MetricsProgress>(declared) + ";\n"
      "  \"network:progress\": NetworkTopology;\n"
      "}\n";

  std::set<std::string> named = {"NetworkTopology"};
  std::string methods;
  for (const MethodRow& r : methodTable()) {
    methods += "  " + r.name + "(";
    for (size_t i = 0; i < r.args.size(); i++) {
      if (i) methods += ", ";
      methods += r.args[i].name + ": " + TSArg(r.args[i]);
      RecordNames(TSArg(r.args[i]), named);
    }
    methods += "): Promise<" + r.result + ">;\n";
    RecordNames(r.result, named);
  }
  for (const std::string& name : named) {
    if (!declared.contains(name)) {
      declared[name] = "export interface " + name + " {\n  [key: string]: unknown;\n}\n";
    }
  }

  std::string s = "// Generated from the page method table; do not edit.\n";
  for (const auto& [name, body] : declared) s += "\n" + body;
  s += "\n" + events;
  s += "\nexport interface DesktopAccess {\n" + methods + "}\n\n";
  s +=
      "declare global {\n"
      "  interface Window {\n"
      "    go: { desktop: { Access: DesktopAccess } };\n"
      "  }\n"
      "}\n";
  return s;
}

}  // namespace quarrix::desktop
