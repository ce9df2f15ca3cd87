/*
 * Turns a method name and a JSON array from the page into a typed call on a feature, and its
 * result into JSON. A table built once from the Spec rows holds each method's arguments, its
 * forwarder and whether it counts as activity. CallMethod finds the row, requires the unlock
 * unless Access answers the row itself, checks the arguments and then runs the forwarder, which
 * decodes them into the parameter types. The checks have to come first, because the forwarder
 * relies on the number and kinds of the arguments.
 */
#include "internal/desktop/methods.h"
#include "internal/desktop/steps.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <tuple>
#include <type_traits>

namespace quarrix::desktop {
namespace {

using base::JsonValue;
using Kind = JsonValue::Kind;

// Lets Answer tell a base::Result, which may hold an error, from a plain value.
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

// Maps a parameter type to its argument kind at compile time. The match is exact: a plain int or a
// double is not converted to a near kind but stops the build.
template <class T>
constexpr ArgKind KindOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return ArgKind::kString;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ArgKind::kBool;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ArgKind::kInt;
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return ArgKind::kUint32;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return ArgKind::kStrings;
  } else {
    // The condition depends on T, so it is judged only for a type that none of the branches above
    // accepted.
    static_assert(base::Record<T>, "page arguments are strings, integers, booleans, string lists or records");
    return ArgKind::kRecord;
  }
}

// Reads the number's own text instead of going through a double, so a large value such as
// 9007199254740993 stays exact. A value outside T's range is refused: 4294967296 and -1 both fail
// for uint32_t.
template <class T>
bool ParseInteger(const JsonValue& v, T& out) {
  const std::string& t = v.Text();
  // Numbers written as 1.0 or 1e3 are refused even though their values are whole.
  if (t.find_first_of(".eE") != std::string::npos) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // The whole text must have been used; a number followed by anything else is not an integer.
  return ec == std::errc() && p == t.data() + t.size();
}

// The wording completes the sentence in ArgError; a record is named by its own type, as in "a
// DesktopConfig object".
std::string KindWords(const MethodArg& a) {
  switch (a.kind) {
    case ArgKind::kString:
      return "a string";
    case ArgKind::kInt:
      return "an integer";
    case ArgKind::kUint32:
      return "an unsigned 32-bit integer";
    case ArgKind::kBool:
      return "a boolean";
    case ArgKind::kStrings:
      return "a list of strings";
    case ArgKind::kRecord:
      return "a " + a.record + " object";
  }
  return "";
}

// Arguments are numbered from 1 in messages: index 1 of StartShellForDevice is reported as
// argument 2 (rows).
base::Error ArgError(const MethodRow& row, size_t i) {
  return base::Errorf("argument %d (%s) of %s must be %s", i + 1, row.args[i].name, row.name,
                      KindWords(row.args[i]));
}

// Arguments that name a file or folder, here or on the device.
bool IsPathArg(const MethodArg& a) {
  // Goes by the argument's name in the table: outputPath and rootDirectory match, dialogTitle does
  // not. A new path argument needs one of these endings to get the NUL check below.
  return a.kind == ArgKind::kString && (a.name.ends_with("Path") || a.name.ends_with("Directory"));
}

// The JSON type of one argument; null stands for the zero value of any kind.
base::Status CheckArg(const MethodRow& row, size_t i, const JsonValue& v) {
  // Accepted for every kind, records included. FromArg then leaves the parameter at its initial
  // value.
  if (v.IsNull()) return base::Ok();
  bool ok = false;
  switch (row.args[i].kind) {
    case ArgKind::kString:
      // A JSON string can carry a NUL written as an escape, so being a string is not enough for a
      // path.
      ok = v.kind() == Kind::kString;
      // A NUL would cut the path short where it reaches the system.
      if (ok && IsPathArg(row.args[i]) && v.Text().find('\0') != std::string::npos) {
        return base::Errorf("argument %d (%s) of %s must not contain a NUL character", i + 1,
                            row.args[i].name, row.name);
      }
      break;
    case ArgKind::kBool:
      ok = v.kind() == Kind::kBool;
      break;
    case ArgKind::kInt: {
      // Parsed only to learn whether it fits; the forwarder parses it again into the real
      // parameter.
      int64_t n;
      ok = v.kind() == Kind::kNumber && ParseInteger(v, n);
      break;
    }
    case ArgKind::kUint32: {
      uint32_t n;
      ok = v.kind() == Kind::kNumber && ParseInteger(v, n);
      break;
    }
    case ArgKind::kStrings:
      // An empty list passes. A null among the items refuses the list, because null stands for a
      // zero value only as a whole argument.
      ok = v.kind() == Kind::kArray;
      for (const JsonValue& item : v.Items()) ok = ok && item.kind() == Kind::kString;
      break;
    case ArgKind::kRecord:
      // Only the outer shape is tested here; wrong members come to light when the forwarder
      // decodes the record.
      ok = v.kind() == Kind::kObject;
      break;
  }
  if (!ok) return ArgError(row, i);
  return base::Ok();
}

// A record from the page: missing keys keep their zero value, unknown keys
// are ignored.
template <class T>
base::Status DecodeRecord(const JsonValue& v, T& out) {
  // The decoder reads text and not a parsed value, so the value is written out again first. The
  // decoder works on this string, which therefore has to live as long as it does.
  std::string text = base::EncodeJSON(v);
  base::jsondetail::Decoder d(text);
  d.allow_unknown = true;
  // Decode expects the first token to have been read already and takes it as an argument.
  base::JsonToken first = TRY(d.tok.Next());
  TRY(base::jsondetail::Decode(d, first, out));
  // Nothing may follow the record. On an error the output may be partly filled, and the caller
  // drops it.
  return d.tok.ExpectEnd();
}

// Types were checked against the row already; only a record's members can
// still be wrong.
template <class T>
base::Status FromArg(const MethodRow& row, size_t i, const JsonValue& v, T& out) {
  // The output is left as it came, so the caller must pass one that already holds its zero value.
  if (v.IsNull()) return base::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    out = v.Text();
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is an integral type too, so this branch has to stand before the one for integers.
    out = v.AsBool();
  } else if constexpr (std::is_integral_v<T>) {
    if (!ParseInteger(v, out)) return ArgError(row, i);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Appends to the output, which must therefore start empty.
    for (const JsonValue& item : v.Items()) out.push_back(item.Text());
  } else {
    if (auto s = DecodeRecord(v, out); !s) {
      // Wraps the decoder's error, so the message names both the argument and what was wrong
      // inside it.
      return base::Errorf("argument %d (%s) of %s: %w", i + 1, row.args[i].name, row.name, s.error());
    }
    // A null configuration has already returned above and does not get here.
    if constexpr (std::is_same_v<T, DesktopConfig>) noteEmptyLists(out, v);
  }
  return base::Ok();
}

// Gives every kind of result one form: JSON text or an error. A Status has no value, so its
// success becomes null; a Result is unwrapped first; a plain value cannot fail and is encoded as
// it is, true as the text true.
template <class R>
base::Result<std::string> Answer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r) return r.error();
    return std::string("null");
  } else if constexpr (IsResult<T>::value) {
    if (!r) return r.error();
    return base::ToJSON(*r);
  } else {
    return base::ToJSON(r);
  }
}

// A feature's method as the table keeps it: the member pointer's bytes, and the
// forwarder compiled for its type, which decodes the page's arguments into the
// parameter types, runs it and encodes its result. Plain data, so the table of
// some 250 rows costs the compiler nothing per row.
using ErasedMethod = std::array<std::byte, sizeof(void (App::*)())>;
using Invoker = base::Result<std::string> (*)(App&, const MethodRow&, const std::vector<JsonValue>&,
                                              ErasedMethod);

// The feature of the App that answers a row.
template <class F>
F& FeatureOf(App& app);
// The general template has no body, so a row whose feature lacks a specialization here does not
// build. The references belong to the App.
template <>
Core& FeatureOf<Core>(App& app) { return app.core(); }
template <>
Workspace& FeatureOf<Workspace>(App& app) { return app.workspace(); }
template <>
Owner& FeatureOf<Owner>(App& app) { return app.owner(); }
template <>
Host& FeatureOf<Host>(App& app) { return app.host(); }
template <>
Telemetry& FeatureOf<Telemetry>(App& app) { return app.telemetry(); }
template <>
Assistant& FeatureOf<Assistant>(App& app) { return app.assistant(); }
template <>
ExternalAI& FeatureOf<ExternalAI>(App& app) { return app.externalAI(); }
template <>
Checks& FeatureOf<Checks>(App& app) { return app.checks(); }
template <>
Onboarding& FeatureOf<Onboarding>(App& app) { return app.onboarding(); }
template <>
OpsAccount& FeatureOf<OpsAccount>(App& app) { return app.opsAccount(); }
template <>
Backup& FeatureOf<Backup>(App& app) { return app.backup(); }
template <>
Update& FeatureOf<Update>(App& app) { return app.update(); }

// Compiled once per feature and signature, not per method: methods with the same types share one
// forwarder, and the erased bytes say which of them to run. R and A come from the member pointer,
// so the parameter types need not be written in the table.
template <class F, class R, class... A>
base::Result<std::string> Invoke(App& app, const MethodRow& row, const std::vector<JsonValue>& args,
                                 ErasedMethod erased) {
  using Fn = R (F::*)(A...);
  // With some compilers the size of a member pointer depends on its class, and the bytes can be
  // turned back only if both sizes agree.
  static_assert(sizeof(Fn) == sizeof(ErasedMethod));
  const Fn fn = std::bit_cast<Fn>(erased);
  return [&]<size_t... I>(std::index_sequence<I...>) -> base::Result<std::string> {
    // Holds the arguments by value, without references or const: a const std::string& parameter
    // gets a std::string here that lives until the call returns. Each starts at its zero value,
    // which is what a null argument leaves in place.
    std::tuple<std::decay_t<A>...> values;
    // Decoding goes from left to right and stops at the first error, which is the one returned. It
    // reads args by position without testing the count. CallMethod compared that count with the
    // row's text, so the text must list as many arguments as the method takes.
    base::Status decoded = base::Ok();
    ((decoded = decoded ? FromArg(row, I, args[I], std::get<I>(values)) : decoded), ...);
    // With any argument undecoded, the feature is not called at all.
    if (!decoded) return decoded.error();
    F& feature = FeatureOf<F>(app);
    // A method without a result cannot be passed to Answer as an expression, so it is called by
    // itself and answers null as a successful Status does.
    if constexpr (std::is_void_v<R>) {
      (feature.*fn)(std::move(std::get<I>(values))...);
      return std::string("null");
    } else {
      return Answer((feature.*fn)(std::move(std::get<I>(values))...));
    }
  }(std::index_sequence_for<A...>{});
}

// One array for each list of parameter types, with static lifetime, so a row can keep a plain
// pointer to it. A method without parameters gets an array of length zero.
template <class... A>
constexpr std::array<ArgKind, sizeof...(A)> kKindsOf{KindOf<std::decay_t<A>>()...};

// What serves a row: Access itself, an App method, or nothing yet.
struct Serve {
  // Tells which of the other members count: invoke, method and the kinds for kOp, missing for
  // kMissing, none of them for kAccess.
  enum What { kAccess, kOp, kMissing } what;
  Invoker invoke = nullptr;
  ErasedMethod method{};
  // Points into a kKindsOf array and owns nothing.
  const ArgKind* kinds = nullptr;
  size_t kind_count = 0;
  const char* missing = "";
};
// Its type, Serve::What, selects the matching Spec constructor in the table's rows.
constexpr auto kAccess = Serve::kAccess;
// The row of a feature not built yet; every row answers for now.
[[maybe_unused]] constexpr Serve Missing(const char* feature) {
  return {.what = Serve::kMissing, .missing = feature};
}

// Says whether the call is bracketed by beginActivity, not whether it needs the unlock: the update
// rows are ungated, yet CallMethod still requires the unlock for them.
constexpr bool kGated = true;
constexpr bool kUngated = false;

// One line of the table as written. The type of its last value picks the constructor, so Access's
// own rows, feature methods and Serve values can stand in one array. The texts are pointers to
// literals, copied into strings when the table is built.
struct Spec {
  const char* name;
  const char* args;  // "name:kind ..." with kinds string, int, uint32, bool, strings, record:Name
  const char* result;
  bool gated;
  Serve serve;
  // The last parameter has no name because its type alone decides; such a row becomes one of
  // Access's own.
  constexpr Spec(const char* n, const char* a, const char* r, bool g, Serve::What)
      : name(n), args(a), result(r), gated(g), serve{.what = Serve::kAccess} {}
  constexpr Spec(const char* n, const char* a, const char* r, bool g, Serve s)
      : name(n), args(a), result(r), gated(g), serve(s) {}
  // Deduces the feature, the result and the parameters from the member pointer and fixes the
  // forwarder and the kinds from them. An overloaded method could not be deduced this way. The
  // pointer is to a non-const member function, so a const method does not fit either.
  template <class F, class R, class... A>
  Spec(const char* n, const char* a, const char* r, bool g, R (F::*fn)(A...))
      : name(n),
        args(a),
        result(r),
        gated(g),
        serve{.what = Serve::kOp,
              .invoke = &Invoke<F, R, A...>,
              .method = std::bit_cast<ErasedMethod>(fn),
              .kinds = kKindsOf<A...>.data(),
              .kind_count = sizeof...(A)} {}
};

// Splits at white space and then at the colon: "shellId:string rows:uint32" gives two arguments, a
// string and an unsigned integer. An empty text gives none. The row's name serves only for the
// error message.
std::vector<MethodArg> ParseArgs(const char* row, std::string_view spec) {
  std::vector<MethodArg> out;
  std::istringstream in{std::string(spec)};
  std::string word;
  while (in >> word) {
    // Without a colon the whole word becomes the name and the kind stays empty, which ends in the
    // abort below.
    size_t colon = word.find(':');
    MethodArg a{word.substr(0, colon), ArgKind::kString, ""};
    std::string kind = colon == std::string::npos ? "" : word.substr(colon + 1);
    if (kind == "string") {
      a.kind = ArgKind::kString;
    } else if (kind == "int") {
      a.kind = ArgKind::kInt;
    } else if (kind == "uint32") {
      a.kind = ArgKind::kUint32;
    } else if (kind == "bool") {
      a.kind = ArgKind::kBool;
    } else if (kind == "strings") {
      a.kind = ArgKind::kStrings;
    } else if (kind.starts_with("record:")) {
      a.kind = ArgKind::kRecord;
      // Skips the seven characters of "record:", so record:Query leaves Query.
      a.record = kind.substr(7);
    } else {
      // A bad kind is a mistake in the table itself, so it stops the program when the table is
      // first built, not when the method is first called.
      std::fprintf(stderr, "method table: bad argument %s of %s\n", word.c_str(), row);
      std::abort();
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Argument names and page types cannot be taken from a C++ signature, so the rows spell them out.
// They must follow the order of the method's parameters, because checking and decoding both go by
// position. A renamed path argument can also lose its NUL check.
std::vector<MethodRow> BuildTable() {
  // clang-format off
  const Spec specs[] = {
    {"Unlock", "", "void", kUngated, kAccess},
    {"IsUnlocked", "", "boolean", kUngated, kAccess},
    {"AcknowledgeUpdateStartup", "", "void", kUngated, kAccess},
    {"GetConfig", "", "DesktopConfig", kGated, &Core::GetConfig},
    {"SaveConfig", "configuration:record:DesktopConfig", "void", kGated, &Core::SaveConfig},
    {"GetDashboard", "", "Dashboard", kGated, &Workspace::GetDashboard},
    {"VerifyDevice", "instance:string", "Verification", kGated, &Workspace::VerifyDevice},
    {"VerifyAllDevices", "", "DeviceVerification[]", kGated, &Workspace::VerifyAllDevices},
    {"RetireDevice", "instance:string", "void", kGated, &Workspace::RetireDevice},
    {"InitIdentity", "subject:string namespace:string", "IdentityView", kGated, &Workspace::InitIdentity},
    {"ExportIdentity", "outputPath:string", "void", kGated, &Workspace::ExportIdentity},
    {"ExportAudit", "outputPath:string", "void", kGated, &Workspace::ExportAudit},
    {"ReadAuditPage", "query:record:Query", "Page", kGated, &Workspace::ReadAuditPage},
    {"ExportDeviceInventory", "outputPath:string", "void", kGated, &Workspace::ExportDeviceInventory},
    {"PairingRequest", "agentIdentityBundlePath:string requestOutputPath:string", "void", kGated, &Workspace::PairingRequest},
    {"PairingConfirm", "requestPath:string responsePath:string confirmationOutputPath:string", "void", kGated, &Workspace::PairingConfirm},
    {"PairingComplete", "requestPath:string responsePath:string confirmationPath:string receiptPath:string", "DeviceView", kGated, &Workspace::PairingComplete},
    {"GrantDelegation", "delegateIdentityBundlePath:string outputPath:string validHours:int diagnostic:bool shell:bool files:bool tcpTunnel:bool", "DelegationResult", kGated, &Workspace::GrantDelegation},
    {"InstallDelegation", "signedGrantPath:string", "DelegationResult", kGated, &Workspace::InstallDelegation},
    {"CreateDelegationRevocation", "signedGrantPath:string reason:string outputPath:string", "DelegationResult", kGated, &Workspace::CreateDelegationRevocation},
    {"UpdateDeviceLabel", "instance:string name:string remark:string", "void", kGated, &Workspace::UpdateDeviceLabel},
    {"UpdateDeviceDetails", "instance:string name:string remark:string category:string pinned:bool", "void", kGated, &Workspace::UpdateDeviceDetails},
    {"UpdateDeviceRegion", "instance:string region:string", "void", kGated, &Workspace::UpdateDeviceRegion},
    {"UpdateDeviceOrganization", "instance:string category:string pinned:bool", "void", kGated, &Workspace::UpdateDeviceOrganization},
    {"RecordDeviceUse", "instance:string", "void", kGated, &Workspace::RecordDeviceUse},
    {"SwitchWorkspace", "instance:string", "void", kGated, &Workspace::SwitchWorkspace},
    {"SelectDevice", "instance:string", "void", kGated, &Workspace::SelectDevice},
    {"SetWorkspaceConnectionInterest", "instance:string interested:bool", "void", kGated, &Workspace::SetWorkspaceConnectionInterest},
    {"StartShell", "rows:uint32 columns:uint32", "ShellOpened", kGated, &Workspace::StartShell},
    {"StartShellForDevice", "instance:string rows:uint32 columns:uint32", "ShellOpened", kGated, &Workspace::StartShellForDevice},
    {"WriteShell", "shellId:string input:string", "void", kGated, &Workspace::WriteShell},
    {"ResizeShell", "shellId:string rows:uint32 columns:uint32", "void", kGated, &Workspace::ResizeShell},
    {"StopShell", "shellId:string", "void", kGated, &Workspace::StopShell},
    {"UploadFile", "localPath:string remotePath:string overwrite:bool", "TransferResult", kGated, &Workspace::UploadFile},
    {"DownloadFile", "remotePath:string localPath:string", "TransferResult", kGated, &Workspace::DownloadFile},
    {"UploadLocalFile", "localAreaPath:string remotePath:string overwrite:bool", "TransferResult", kGated, &Workspace::UploadLocalFile},
    {"DownloadRemoteToLocal", "remotePath:string localAreaPath:string replaceExisting:bool", "TransferResult", kGated, &Workspace::DownloadRemoteToLocal},
    {"ChooseLocalDirectory", "dialogTitle:string", "LocalDirectory", kGated, &Workspace::ChooseLocalDirectory},
    {"OpenLocalDirectory", "rootDirectory:string", "LocalDirectory", kGated, &Workspace::OpenLocalDirectory},
    {"ListLocalDirectory", "localAreaPath:string", "LocalDirectory", kGated, &Workspace::ListLocalDirectory},
    {"ListRemoteDirectory", "remotePath:string", "RemoteFileResult", kGated, &Workspace::ListRemoteDirectory},
    {"MakeRemoteDirectory", "remotePath:string", "RemoteFileResult", kGated, &Workspace::MakeRemoteDirectory},
    {"RenameRemotePath", "oldRemotePath:string newRemotePath:string replace:bool", "RemoteFileResult", kGated, &Workspace::RenameRemotePath},
    {"RemoveRemotePath", "remotePath:string", "RemoteFileResult", kGated, &Workspace::RemoveRemotePath},
    {"OpenRemoteText", "remotePath:string", "RemoteTextFile", kGated, &Workspace::OpenRemoteText},
    {"SaveRemoteText", "remotePath:string content:string expectedSHA256:string force:bool", "TransferResult", kGated, &Workspace::SaveRemoteText},
    {"StartTunnel", "listenAddress:string targetAddress:string minutes:int", "TunnelOpened", kGated, &Workspace::StartTunnel},
    {"StartTunnelForDevice", "instance:string listenAddress:string targetAddress:string minutes:int", "TunnelOpened", kGated, &Workspace::StartTunnelForDevice},
    {"StopTunnel", "tunnelId:string", "void", kGated, &Workspace::StopTunnel},
    {"GetFleetPresence", "", "DevicePresence[]", kGated, &Workspace::GetFleetPresence},
    {"GetConnectionEvidence", "", "Record<string, Verification>", kGated, &Workspace::GetConnectionEvidence},
    {"GetConnectionStates", "", "Record<string, ConnectionState>", kGated, &Workspace::GetConnectionStates},
    {"GetRelayInterfaces", "", "Interface[]", kGated, &Workspace::GetRelayInterfaces},
    {"ChooseOpenFile", "dialogTitle:string", "string", kGated, &Workspace::ChooseOpenFile},
    {"ChooseSaveFile", "dialogTitle:string suggestedFileName:string", "string", kGated, &Workspace::ChooseSaveFile},
    {"ChooseRecoveryParent", "", "string", kGated, &Workspace::ChooseRecoveryParent},
    {"SetOwnerFileMode", "instance:string sshAlias:string enabled:bool", "void", kGated, &Owner::SetOwnerFileMode},
    {"ListRemoteDirectoryForDevice", "instance:string remotePath:string", "RemoteFileResult", kGated, &Owner::ListRemoteDirectoryForDevice},
    {"MakeRemoteDirectoryForDevice", "instance:string remotePath:string", "RemoteFileResult", kGated, &Owner::MakeRemoteDirectoryForDevice},
    {"RenameRemotePathForDevice", "instance:string oldRemotePath:string newRemotePath:string replace:bool", "RemoteFileResult", kGated, &Owner::RenameRemotePathForDevice},
    {"RemoveRemotePathForDevice", "instance:string remotePath:string", "RemoteFileResult", kGated, &Owner::RemoveRemotePathForDevice},
    {"OpenRemoteTextForDevice", "instance:string remotePath:string", "RemoteTextFile", kGated, &Owner::OpenRemoteTextForDevice},
    {"SaveRemoteTextForDevice", "instance:string remotePath:string content:string expectedSHA256:string force:bool", "TransferResult", kGated, &Owner::SaveRemoteTextForDevice},
    {"UploadFileForDevice", "instance:string localPath:string remotePath:string overwrite:bool", "TransferResult", kGated, &Owner::UploadFileForDevice},
    {"DownloadFileForDevice", "instance:string remotePath:string localPath:string", "TransferResult", kGated, &Owner::DownloadFileForDevice},
    {"UploadLocalFileForDevice", "instance:string localAreaPath:string remotePath:string overwrite:bool", "TransferResult", kGated, &Owner::UploadLocalFileForDevice},
    {"DownloadRemoteToLocalForDevice", "instance:string remotePath:string localAreaPath:string replaceExisting:bool", "TransferResult", kGated, &Owner::DownloadRemoteToLocalForDevice},
    {"GetNativeSSHAccess", "", "NativeSSHAccess", kGated, &Owner::GetNativeSSHAccess},
    {"PrepareNativeSSHAccess", "", "NativeSSHAccess", kGated, &Owner::PrepareNativeSSHAccess},
    {"OpenNativeSSH", "instance:string", "void", kGated, &Owner::OpenNativeSSH},
    {"UpdateNativeSSHName", "instance:string newSSHAlias:string", "NativeSSHAccess", kGated, &Owner::UpdateNativeSSHName},
    {"DeleteNativeSSHHistory", "instance:string historicalSSHAlias:string", "NativeSSHAccess", kGated, &Owner::DeleteNativeSSHHistory},
    {"OwnerSSHForwardCommand", "instance:string listenAddress:string targetAddress:string", "string", kGated, &Owner::OwnerSSHForwardCommand},
    {"StartEmbeddedOwnerShell", "instance:string sshAlias:string rows:uint32 columns:uint32", "ShellOpened", kGated, &Workspace::StartEmbeddedOwnerShell},
    {"OpenOwnerSSHTerminal", "tunnelId:string sshAlias:string", "void", kGated, &Owner::OpenOwnerSSHTerminal},
    {"StartOwnerSSHTunnel", "instance:string", "TunnelOpened", kGated, &Owner::StartOwnerSSHTunnel},
    {"OpenNativeOwnerShell", "instance:string", "TunnelOpened", kGated, &Owner::OpenNativeOwnerShell},
    {"OpenNativeShell", "instance:string", "void", kGated, &Owner::OpenNativeShell},
    {"StartRemoteDesktop", "instance:string protocol:string servicePort:int", "RemoteDesktopOpened", kGated, &Owner::StartRemoteDesktop},
    {"OpenRemoteDesktop", "sessionId:string", "void", kGated, &Owner::OpenRemoteDesktop},
    {"GetRemoteDesktopSessions", "", "RemoteDesktopOpened[]", kGated, &Owner::GetRemoteDesktopSessions},
    {"RunHostCommand", "instance:string platform:string commandText:string", "HostCommandResult", kGated, &Host::RunHostCommand},
    {"ReadHostSnapshot", "instance:string platform:string section:string", "HostCommandResult", kGated, &Host::ReadHostSnapshot},
    {"ReadHostPanel", "instance:string platform:string section:string", "HostPanel", kGated, &Host::ReadHostPanel},
    {"PreviewHostAction", "instance:string platform:string request:record:HostActionRequest", "HostActionPreview", kGated, &Host::PreviewHostAction},
    {"ApplyHostAction", "reviewedPreview:record:HostActionPreview", "HostCommandResult", kGated, &Host::ApplyHostAction},
    {"GetDeviceMetrics", "instance:string", "DeviceMetrics", kGated, &Telemetry::GetDeviceMetrics},
    {"GetFleetMetrics", "", "DeviceMetrics[]", kGated, &Telemetry::GetFleetMetrics},
    {"GetDeviceTraffic", "instance:string", "DeviceTraffic", kGated, &Telemetry::GetDeviceTraffic},
    {"RefreshNetworkTopology", "", "NetworkTopology", kGated, &Telemetry::RefreshNetworkTopology},
    {"CancelNetworkTopology", "", "void", kGated, &Telemetry::CancelNetworkTopology},
    {"SetRelayNetworkAddresses", "relay:string addressText:string", "void", kGated, &Telemetry::SetRelayNetworkAddresses},
    {"AIChat", "conversationId:string message:string", "AIChatResponse", kGated, &Assistant::AIChat},
    {"AIChatForDevice", "conversationId:string instance:string message:string", "AIChatResponse", kGated, &Assistant::AIChatForDevice},
    {"ApproveAITool", "conversationId:string approvalId:string", "AIChatResponse", kGated, &Assistant::ApproveAITool},
    {"ApproveAITask", "conversationId:string approvalId:string", "AIChatResponse", kGated, &Assistant::ApproveAITask},
    {"RejectAITool", "conversationId:string approvalId:string", "AIChatResponse", kGated, &Assistant::RejectAITool},
    {"CancelAIForDevice", "instance:string", "void", kGated, &Assistant::CancelAIForDevice},
    {"StopAIForDevice", "instance:string", "void", kGated, &Assistant::StopAIForDevice},
    {"ResetAIConversation", "conversationId:string", "void", kGated, &Assistant::ResetAIConversation},
    {"GetAIOperatorContext", "instance:string", "AIOperatorContext", kGated, &Assistant::GetAIOperatorContext},
    {"GetAISettings", "", "AISettingsView", kGated, &Assistant::GetAISettings},
    {"SaveAISettings", "settings:record:AISettings", "void", kGated, &Assistant::SaveAISettings},
    {"SaveAISettingsWithKey", "settings:record:AISettings apiKey:string", "void", kGated, &Assistant::SaveAISettingsWithKey},
    {"SetAIAPIKey", "apiKey:string", "void", kGated, &Assistant::SetAIAPIKey},
    {"DeleteAIAPIKey", "", "void", kGated, &Assistant::DeleteAIAPIKey},
    {"GetAIProviders", "", "AIProvidersView", kGated, &Assistant::GetAIProviders},
    {"SaveAIProvider", "profile:record:AIProviderProfile apiKey:string", "void", kGated, &Assistant::SaveAIProvider},
    {"DeleteAIProvider", "profileId:string", "void", kGated, &Assistant::DeleteAIProvider},
    {"DeleteAIProviderKey", "profileId:string", "void", kGated, &Assistant::DeleteAIProviderKey},
    {"SelectAIProviderForDevice", "instance:string profileId:string", "void", kGated, &Assistant::SelectAIProviderForDevice},
    {"TestAIProvider", "", "ProbeResult", kGated, &Assistant::TestAIProvider},
    {"TestAIProviderProfile", "profileId:string", "ProbeResult", kGated, &Assistant::TestAIProviderProfile},
    {"ListAIHistory", "instance:string", "AIHistorySummary[]", kGated, &Assistant::ListAIHistory},
    {"OpenAIHistory", "instance:string historyId:string", "AIHistoryView", kGated, &Assistant::OpenAIHistory},
    {"RenameAIHistory", "instance:string historyId:string title:string", "void", kGated, &Assistant::RenameAIHistory},
    {"DeleteAIHistory", "instance:string historyId:string", "void", kGated, &Assistant::DeleteAIHistory},
    {"GetExternalAIAuthorizations", "", "ExternalAIView", kGated, &ExternalAI::GetExternalAIAuthorizations},
    {"SaveExternalAISettings", "settings:record:Settings", "void", kGated, &ExternalAI::SaveExternalAISettings},
    {"CreateExternalAIAuthorization", "deviceInstances:strings permission:string hours:int name:string", "Created", kGated, &ExternalAI::CreateExternalAIAuthorization},
    {"RevokeExternalAIAuthorization", "grantId:string", "void", kGated, &ExternalAI::RevokeExternalAIAuthorization},
    {"DecideExternalAIOperation", "approvalId:string approve:bool", "void", kGated, &ExternalAI::DecideExternalAIOperation},
    {"GetChecks", "", "ChecksView", kGated, &Checks::GetChecks},
    {"SaveCheckPolicy", "policy:record:CheckPolicy approved:bool", "void", kGated, &Checks::SaveCheckPolicy},
    {"DeleteCheckPolicy", "policyId:string", "void", kGated, &Checks::DeleteCheckPolicy},
    {"RunCheckNow", "policyId:string", "void", kGated, &Checks::RunCheckNow},
    {"PrepareFleetReview", "request:record:FleetReviewRequest", "FleetReview", kGated, &Checks::PrepareFleetReview},
    {"StartFleetReview", "taskId:string", "FleetReview", kGated, &Checks::StartFleetReview},
    {"GetFleetReview", "", "FleetReview", kGated, &Checks::GetFleetReview},
    {"CancelFleetReview", "taskId:string", "void", kGated, &Checks::CancelFleetReview},
    {"ResolveFleetApproval", "taskId:string instance:string approvalId:string approve:bool wholePlan:bool", "FleetReview", kGated, &Checks::ResolveFleetApproval},
    {"ListSavedFleetTasks", "", "SavedFleetTask[]", kGated, &Checks::ListSavedFleetTasks},
    {"GetSavedFleetTask", "taskId:string", "SavedFleetTask", kGated, &Checks::GetSavedFleetTask},
    {"DeleteSavedFleetTask", "taskId:string", "void", kGated, &Checks::DeleteSavedFleetTask},
    {"CreateInstallationInvitation", "installationName:string", "InstallationInvitation", kGated, &Onboarding::CreateInstallationInvitation},
    {"CreateInstallationInvitationForPlatform", "installationName:string platform:string", "InstallationInvitation", kGated, &Onboarding::CreateInstallationInvitationForPlatform},
    {"GetInstallationInvitation", "invitationId:string", "InstallationInvitation", kGated, &Onboarding::GetInstallationInvitation},
    {"ApproveInstallation", "invitationId:string fingerprint:string", "void", kGated, &Onboarding::ApproveInstallation},
    {"ResumeInstallation", "installationId:string", "InstallationInvitation", kGated, &Onboarding::ResumeInstallation},
    {"ListSavedInstallations", "", "SavedInstallation[]", kGated, &Onboarding::ListSavedInstallations},
    {"GetInstallationRelay", "", "string", kGated, &Onboarding::GetInstallationRelay},
    {"GetInstallationServiceLabel", "", "string", kGated, &OpsAccount::GetInstallationServiceLabel},
    {"GetOpsAccount", "", "OpsAccountView", kGated, &OpsAccount::GetOpsAccount},
    {"LoginOpsAccount", "serviceEndpoint:string username:string password:string", "OpsAccountView", kGated, &OpsAccount::LoginOpsAccount},
    {"RegisterOpsAccount", "serviceEndpoint:string username:string displayName:string password:string", "OpsAccountView", kGated, &OpsAccount::RegisterOpsAccount},
    {"LogoutOpsAccount", "", "void", kGated, &OpsAccount::LogoutOpsAccount},
    {"SelectOpsChannel", "channelId:string", "void", kGated, &OpsAccount::SelectOpsChannel},
    {"GetOpsSupportSummary", "", "OpsSupportSummary", kGated, &OpsAccount::GetOpsSupportSummary},
    {"ExportControllerBackup", "outputPath:string password:string", "ControllerBackupInfo", kGated, &Backup::ExportControllerBackup},
    {"InspectControllerBackup", "backupPath:string password:string", "ControllerBackupInfo", kGated, &Backup::InspectControllerBackup},
    {"RestoreControllerBackup", "backupPath:string password:string newRecoveryDirectory:string", "ControllerBackupInfo", kGated, &Backup::RestoreControllerBackup},
    {"ActivateRestoredController", "restoredConfigurationPath:string", "void", kGated, &Backup::ActivateRestoredController},
    {"GetDesktopUpdate", "", "UpdateView", kUngated, &Update::GetDesktopUpdate},
    {"CheckDesktopUpdate", "", "UpdateView", kUngated, &Update::CheckDesktopUpdate},
    {"DownloadDesktopUpdate", "", "void", kUngated, &Update::DownloadDesktopUpdate},
    {"InstallDesktopUpdate", "", "void", kUngated, &Update::InstallDesktopUpdate},
    {"RollbackDesktopUpdate", "", "void", kUngated, &Update::RollbackDesktopUpdate},
    {"CancelDesktopUpdate", "", "void", kUngated, &Update::CancelDesktopUpdate},
  };
  // clang-format on
  std::vector<MethodRow> table;
  // Turns each line into a row that owns its strings; the array of lines is gone when this
  // function returns.
  for (const Spec& s : specs) {
    MethodRow row;
    row.name = s.name;
    row.args = ParseArgs(s.name, s.args);
    row.result = s.result;
    row.gated = s.gated;
    // Frees the row from the unlock check and sends it to CallOwn instead of a forwarder.
    row.own = s.serve.what == Serve::kAccess;
    // The row's op stays empty, and CallMethod answers such a row with an error that carries this
    // text.
    if (s.serve.what == Serve::kMissing) row.missing = s.serve.missing;
    if (s.serve.what == Serve::kOp) {
      // Captures the forwarder and the method's bytes by value, because the Spec they come from
      // does not outlive this function.
      row.op = [invoke = s.serve.invoke, method = s.serve.method](
                   App& app, const MethodRow& r, const std::vector<JsonValue>& args) {
        return invoke(app, r, args, method);
      };
      // The kinds taken from the real signature are stored beside those parsed from the text, so
      // the two can be compared.
      row.opKinds.assign(s.serve.kinds, s.serve.kinds + s.serve.kind_count);
    }
    table.push_back(std::move(row));
  }
  return table;
}

// The index is built once, on the first lookup, and points into the table. That holds because the
// table is constant and its rows do not move. Returns null for an unknown name.
const MethodRow* Find(std::string_view name) {
  // The transparent comparison lets a string_view be looked up without making a string of it.
  static const std::map<std::string, const MethodRow*, std::less<>> index = [] {
    std::map<std::string, const MethodRow*, std::less<>> m;
    // If two rows had the same name, the later one would be found, so names have to be unique.
    for (const MethodRow& r : methodTable()) m[r.name] = &r;
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Reached without the unlock check and without starting an activity. The last line takes every
// name not tested above it, so a new row of this sort needs its own test here.
base::Result<std::string> CallOwn(Access& access, const MethodRow& row) {
  if (row.name == "Unlock") return Answer(access.Unlock());
  if (row.name == "IsUnlocked") return Answer(access.IsUnlocked());
  return Answer(access.AcknowledgeUpdateStartup());
}

}  // namespace

const std::vector<MethodRow>& methodTable() {
  // Built on first use, and by one thread even if several arrive together. The reference stays
  // good for the rest of the program.
  static const std::vector<MethodRow> table = BuildTable();
  return table;
}

// The single way from the page to a method. Each step rests on the one before: the row tells
// whether the unlock is needed, the parsed array gives the count, and the count makes the indexed
// checks valid.
base::Result<std::string> CallMethod(Access& access, std::string_view method,
                                     std::string_view args_text) {
  const MethodRow* row = Find(method);
  // Comes before the unlock check, because only a found row tells whether that check applies.
  if (row == nullptr) return base::Errorf("unknown method %q", method);
  // Locked, nothing of the call is looked at: not even its arguments.
  if (!row->own) TRY(access.requireUnlocked());
  auto parsed = base::ParseJSON(args_text, 64);
  // A method without arguments still needs an empty array; an object or empty text is refused.
  if (!parsed || parsed->kind() != Kind::kArray) {
    return base::Errorf("arguments of %s must be a JSON array", row->name);
  }
  // Refers into parsed, which must stay alive until the call has finished.
  const std::vector<JsonValue>& args = parsed->Items();
  // Arguments left out are not filled in: ResizeShell wants three, and a page that means zero has
  // to send null or 0 in that place.
  if (args.size() != row->args.size()) {
    return base::Errorf("%s takes %d arguments, got %d", row->name, row->args.size(), args.size());
  }
  // All arguments are checked before any feature code runs, so a wrong last argument cannot leave
  // a call half done.
  for (size_t i = 0; i < args.size(); i++) TRY(CheckArg(*row, i, args[i]));

  if (row->own) return CallOwn(access, *row);
  DoneFunc done;
  // A refusal to start an activity goes back as the answer. This comes after the argument checks,
  // so a malformed call does not begin one.
  if (row->gated) done = TRY(access.app()->core().beginActivity());
  // The answer is kept instead of returned at once, because the activity has to be closed after
  // the method has run. A feature's error arrives in the answer too and so still passes the
  // closing step; a return added in between would leave the activity open.
  base::Result<std::string> answer =
      row->op ? row->op(*access.app(), *row, args)
              : base::Result<std::string>(base::Errorf("not-built: %s is not part of this build yet (%s)",
                                                       row->missing, row->name));
  // Empty for ungated rows, which began nothing.
  if (done) done();
  return answer;
}

// Gives one callable for each row, in table order. Each refers to access, which must outlive the
// list, but holds its own copy of the name. Calls go through CallMethod and so pass the same
// checks as any other.
std::vector<BoundMethod> AccessMethods(Access& access) {
  std::vector<BoundMethod> out;
  for (const MethodRow& r : methodTable()) {
    out.push_back({r.name, [&access, name = r.name](std::string_view args) {
                     return CallMethod(access, name, args);
                   }});
  }
  return out;
}

}  // namespace quarrix::desktop
