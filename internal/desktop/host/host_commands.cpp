// Host commands and snapshots: the argument vector, the admission that runs
// one command per device and four devices at once, the three routes and the
// relay-only retry after a network failure.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include "internal/admincore/pool.h"
#include "internal/base/json.h"
#include "internal/desktop/host/host.h"
#include "internal/desktop/host/records.h"
#include "internal/ownerssh/exec.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/session/dual_identity.h"
#include "internal/state/state.h"
#include "internal/yamux/errors.h"

namespace quarrix::desktop {
namespace {

// Goes in front of each Windows script. Stop turns cmdlet errors into terminating ones, silenced
// progress keeps progress records out of the captured streams, and both encodings become UTF-8
// without a byte order mark, so the output can be decoded the same way whatever the device's code
// page.
constexpr std::string_view kWindowsPrefix =
    "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'; "
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "$OutputEncoding=[Console]::OutputEncoding; ";

// An empty string counts as blank too, since all_of over nothing is true. The unsigned char
// parameter matters: isspace on a negative char is undefined behaviour.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The result points into cfg.Connections, so it is valid only while that config object lives
// unchanged. Null means the device has no profile, which ownerOn and forwardOptions both accept.
const DeviceConnection* profileOf(const DesktopConfig& cfg, std::string_view instance) {
  for (const DeviceConnection& c : cfg.Connections) {
    if (c.Instance == instance) return &c;
  }
  return nullptr;
}

// An explicit per-device setting wins in both directions: false on the profile turns the owner
// route off even when the default is on. No profile, or a profile with the setting unset, falls
// back to OwnerDefault.
bool ownerOn(const DesktopConfig& cfg, const DeviceConnection* p) {
  return p && p->OwnerEnabled ? *p->OwnerEnabled : cfg.Capabilities.OwnerDefault;
}

ownerssh::ForwardOptions forwardOptions(Core& app, const DeviceConnection* p,
                                        std::string_view instance) {
  // An empty or absent alias falls back to the instance ID, so HostAlias is empty only if the
  // instance is.
  return {.Enabled = true,
          .HostAlias = p && !p->OwnerHostAlias.empty() ? p->OwnerHostAlias : std::string(instance),
          .User = app.ownerSSHUser(instance),
          .Guard = {}};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decides whether an error may be put down to the connection alone, by walking the error tree
// recursively. The answer permits a second run, so doubt resolves to false: an error that matches
// none of the tests below is not a network failure.
bool networkFailure(const base::Error& err, bool deadline_expired) {
  // A joined error qualifies only if each member does. A connection reset joined with a permission
  // error is therefore refused.
  if (!err.Joined().empty()) {
    for (const base::Error& e : err.Joined()) {
      if (!networkFailure(e, deadline_expired)) return false;
    }
    return true;
  }
  // These two wrappers are judged purely by the cause they carry. Both checks sit above the word
  // scan so that the wrapper's own message cannot veto a plain network cause.
  if (auto cause = admincore::LogicalSessionFailureCause(err)) {
    return networkFailure(*cause, deadline_expired);
  }
  if (auto cause = session::UnacceptedHandshakeCause(err)) {
    return networkFailure(*cause, deadline_expired);
  }
  // Matching is by substring on the lowered text, so "authoriz" covers both "Authorization" and
  // "unauthorized". A hit rules the error out before the sentinel checks, even if a closed
  // connection lies underneath: a refusal over trust or rights would not be cured by another path.
  const std::string text = lower(err.Message());
  for (std::string_view word : {"identity", "proof", "certificate", "pin", "profile", "protocol",
                                "authoriz", "permission", "audit"}) {
    if (text.find(word) != std::string::npos) return false;
  }
  // Only a true verdict from the cause settles the matter. A false one falls through to the
  // sentinel checks on the outer error.
  if (const base::Error* cause = err.Cause(); cause && !cause->Message().empty()) {
    if (networkFailure(*cause, deadline_expired)) return true;
  }
  for (const base::Error* target :
       {&base::ErrEOF, &base::ErrUnexpectedEOF, &base::ErrClosed, &base::ErrConnReset,
        &base::ErrBrokenPipe, &base::ErrContextDeadline, &yamux::ErrStreamReset,
        &yamux::ErrSessionShutdown, &yamux::ErrConnectionWriteTimeout,
        &yamux::ErrKeepAliveTimeout, &base::ErrDeadlineExceeded}) {
    if (base::Is(err, *target)) return true;
  }
  // Cancellation counts only when the attempt's own deadline ran out, because the transport may
  // report that expiry as a cancel. A cancel without an expired deadline means somebody stopped
  // the work, and it must not be retried.
  return deadline_expired && base::Is(err, base::ErrCanceled);
}

}  // namespace

base::Result<size_t> hostOutput::Write(base::ByteView p) {
  // Write never lets buf_ grow past the limit, which keeps this unsigned subtraction from
  // wrapping. A chunk exactly as large as the room still fits and does not mark truncation.
  const size_t room = kHostOutputLimit - buf_.size();
  if (p.size() > room) {
    buf_.append(base::AsString(p.subspan(0, room)));
    truncated_ = true;
  } else {
    buf_.append(base::AsString(p));
  }
  // Reports the whole chunk as written even when part was dropped. A short count could look like a
  // failed write and end the command, whereas here it runs on and only the flag records the loss.
  return p.size();
}

// Checks the script and wraps it for the platform's shell. Snapshot and panel commands pass
// through here as well, so a collector's text plus its quoting must also fit the script limit.
base::Result<std::vector<std::string>> hostCommand(std::string_view platform,
                                                   std::string_view script) {
  // A NUL is refused because process arguments are NUL-terminated strings, so the rest of the
  // script would be lost. An empty script ends here as well.
  if (blank(script) || script.size() > kHostScriptLimit ||
      script.find('\0') != std::string_view::npos) {
    return base::Error("invalid command: required, no NUL, maximum 16 KiB");
  }
  if (platform == "linux" || platform == "darwin") {
    return std::vector<std::string>{"/bin/sh", "-c", std::string(script)};
  }
  if (platform == "windows") {
    // The size check above covers the caller's script alone; the prefix is added afterwards and
    // does not use up any of the allowance.
    return std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                    std::string(kWindowsPrefix) + std::string(script)};
  }
  return base::Error("unsupported target platform");
}

// A success is never a network failure, so the error is read only when there is one.
bool snapshotNetworkFailure(const base::Status& err, bool deadline_expired) {
  return !err && networkFailure(err.error(), deadline_expired);
}

// Runs the attempt at most twice: first on the normal path, then relay-only if the first ended in
// a network failure. Each try gets its own timeout under ctx, so the parent deadline still bounds
// both together. The caller's buffers are touched only on success.
base::Result<int32_t> runSnapshotWithRecovery(const base::Context& ctx, hostOutput& out,
                                              hostOutput& err, const snapshotAttempt& attempt,
                                              base::Duration attempt_timeout) {
  for (int i = 0;; i++) {
    // Fresh buffers for each try keep partial output of a failed first attempt from being mixed
    // with the second one's.
    hostOutput o, e;
    auto [limited, cancel] = base::WithTimeout(ctx, attempt_timeout);
    base::Result<int32_t> r = attempt(limited, i == 1, o, e);
    // Must be read before cancel() below, since cancelling would itself set an error on the
    // context and make every attempt look ended.
    const std::optional<base::Error> ended = limited.Err();
    const bool expired = ended && base::Is(*ended, base::ErrContextDeadline);
    // A result that arrives after the attempt's context ended is turned into that context's error,
    // so possibly cut-off output is not passed on as complete. If the cause was the deadline, the
    // first attempt then becomes eligible for the retry.
    if (r && ended) r = *ended;
    cancel();
    base::Status failed = r ? base::Ok() : base::Status(r.error());
    // The retry needs a first attempt, a live parent context and a network failure. Because i must
    // be 0, the second pass returns whatever its outcome, which is what ends the loop.
    if (!r && i == 0 && !ctx.Err() && snapshotNetworkFailure(failed, expired)) continue;
    if (r) {
      base::IgnoreError(out.Write(base::AsBytes(o.text())));
      base::IgnoreError(err.Write(base::AsBytes(e.text())));
      // The flag has to be carried over by hand. A truncated o holds exactly the limit, and
      // writing that into an empty out fills it without overflowing, so Write alone would leave
      // out unmarked.
      if (o.truncated()) out.markTruncated();
      if (e.truncated()) err.markTruncated();
    }
    return r;
  }
}

// Admits the command, runs it synchronously on the calling thread and packs the buffers into a
// result. A non-zero exit code is still a success here; only o.err makes the call fail, and
// captured output is then discarded.
base::Result<HostCommandResult> Host::executeHostCommandTimed(const base::Context& parent,
                                                             std::string_view instance,
                                                             base::Duration timeout,
                                                             const hostCommandRunner& runner) {
  if (instance.empty()) return base::Error("explicit device instance required");
  auto [limited, cancel] = base::WithTimeout(parent, timeout);
  const std::string key(instance);
  {
    std::lock_guard lock(core.mu);
    // Admission never queues: a second command for the same device, a fifth one overall, or any
    // command after close() gets the busy error at once. Check and insert share one lock, so two
    // callers cannot both take the last slot.
    if (hostCommandsClosed || hostCommands.contains(key) || hostCommands.size() >= 4) {
      cancel();
      return base::Error(std::string(kHostCommandBusy));
    }
    // Storing the cancel function lets close() stop this command from another thread. The entry
    // also serves as the device's slot until it is erased below.
    hostCommands[key] = cancel;
  }
  hostOutput out, err;
  // Runs without core.mu held. Otherwise close() and other admissions would block until the
  // command finished.
  hostRunOutcome o = runner(limited, out, err);
  {
    // The slot is released before the outcome is examined, so failed commands free their device
    // too.
    std::lock_guard lock(core.mu);
    hostCommands.erase(key);
  }
  cancel();
  if (!o.err) return o.err.error();
  return HostCommandResult{.Instance = key,
                           .Stdout = out.text(),
                           .Stderr = err.text(),
                           .ExitCode = o.exitCode,
                           .CheckedAt = base::FormatRFC3339(core.now()),
                           .Truncated = out.truncated() || err.truncated(),
                           .ExecutionMode = std::move(o.mode)};
}

base::Result<HostCommandResult> Host::executeHostCommand(std::string_view instance,
                                                        const hostCommandRunner& runner) {
  return executeHostCommandTimed(core.context(), instance, hostCommandTimeout, runner);
}

// Runs a user's script on the first route that applies: owner-native account, then owner SSH, then
// the agent. Each route executes once with no relay-only retry, since a script that changes the
// device could otherwise take effect twice.
base::Result<HostCommandResult> Host::RunHostCommand(std::string instance, std::string platform,
                                                    std::string script) {
  // Validated before admission, so a bad script or platform does not occupy a slot.
  const std::vector<std::string> argv = TRY(hostCommand(platform, script));
  return executeHostCommand(instance, [&](const base::Context& c, hostOutput& out,
                                          hostOutput& err) -> hostRunOutcome {
    const DesktopConfig cfg = core.GetConfig();
    auto account = core.desktopNativeOwnerAccount(instance);
    if (!account) return {.err = account.error()};
    // An empty reader gives the command end of input at once, so a script that reads stdin does
    // not wait for data.
    base::BufferReader none(base::Bytes{});
    if (!account->empty()) {
      auto dev = core.clientForDevice(instance);
      if (!dev) return {.err = dev.error()};
      admincore::ShellOutcome s = (*dev)->Exec(admincore::WithOwnerAccount(c, *account), argv,
                                                  &none, &out, &err);
      return {.exitCode = s.Exit.Code, .mode = "owner-native", .err = s.Err};
    }
    const DeviceConnection* p = profileOf(cfg, instance);
    // Here the owner setting alone selects SSH. Snapshots additionally demand that the owner file
    // is ready, and otherwise use the agent.
    if (ownerOn(cfg, p)) {
      auto dev = core.clientForDevice(instance);
      if (!dev) return {.err = dev.error()};
      ownerssh::ExecOutcome e = ownerssh::Execute(c, **dev, forwardOptions(core, p, instance),
                                                  platform == "windows", argv, &out, &err);
      return {.exitCode = e.ExitCode, .mode = "owner-ssh", .err = e.Err};
    }
    auto dev = core.clientForDevice(instance);
    if (!dev) return {.err = dev.error()};
    admincore::ShellOutcome s =
        (*dev)->Exec(aiNativeContext(c, instance), argv, &none, &out, &err);
    return {.exitCode = s.Exit.Code, .mode = "agent", .err = s.Err};
  });
}

// Runs a collector script, choosing the route before admission so that a refused scope or a failed
// account lookup takes no slot. The native and agent routes go through runSnapshotWithRecovery;
// repeating them is reasonable because they collect data.
base::Result<HostCommandResult> Host::readHostSnapshotCommand(const base::Context& ctx_in,
                                                             std::string_view instance,
                                                             std::string_view platform,
                                                             std::string_view script) {
  const std::vector<std::string> argv = TRY(hostCommand(platform, script));
  const DesktopConfig cfg = core.GetConfig();
  const DeviceConnection* p = profileOf(cfg, instance);
  const bool ssh_ready = ownerOn(cfg, p) && owner.ownerFileReady(instance, cfg);
  enum class Route { kSSH, kNative, kAgent } route = Route::kAgent;
  base::Context run = ctx_in;
  // With an AI scope in the context, the route comes from the scope's mode alone, and owner SSH is
  // not reachable. The context is passed on as it came, without looking up an owner account.
  if (const AITaskScope* scope = ctx_in.Value(aiScopeKey)) {
    // Both must match exactly, which keeps a scope bound to one device from reading another by
    // passing a different instance.
    if (scope->Device != instance || scope->Platform != platform) {
      return base::Error("AI snapshot outside bound device/platform");
    }
    route = scope->Mode == "owner-native" ? Route::kNative : Route::kAgent;
  } else {
    const std::string account = TRY(core.desktopNativeOwnerAccount(instance));
    if (!account.empty()) {
      route = Route::kNative;
      // The account travels in the context, so the attempt code below is identical for the native
      // and agent routes.
      run = admincore::WithOwnerAccount(ctx_in, account);
    } else if (ssh_ready) {
      route = Route::kSSH;
    }
  }
  const std::string inst(instance);
  const bool windows = platform == "windows";
  const ownerssh::ForwardOptions forward = forwardOptions(core, p, instance);
  // The lambda captures locals by reference. That holds because executeHostCommandTimed calls the
  // runner before it returns; making it asynchronous would leave the references dangling.
  return executeHostCommandTimed(run, instance, hostCommandTimeout, [&](const base::Context& c,
                                                                        hostOutput& out,
                                                                        hostOutput& err)
                                                                        -> hostRunOutcome {
    // The SSH route writes straight into the final buffers and runs once, outside the recovery
    // loop.
    if (route == Route::kSSH) {
      auto dev = core.clientForDevice(inst);
      if (!dev) return {.err = dev.error()};
      ownerssh::ExecOutcome e = ownerssh::Execute(c, **dev, forward, windows, argv, &out, &err);
      return {.exitCode = e.ExitCode, .mode = "owner-ssh", .err = e.Err};
    }
    auto attempt = [&](const base::Context& a, bool relay_only, hostOutput& o,
                       hostOutput& e) -> base::Result<int32_t> {
      // The client is requested anew for each attempt, so the retry can get a relay-only
      // connection instead of reusing the one that just failed.
      auto dev = core.clientForDeviceConnection(inst, relay_only ? "relay-only" : "", relay_only);
      if (!dev) return dev.error();
      base::BufferReader none(base::Bytes{});
      admincore::ShellOutcome s = (*dev)->Exec(aiNativeContext(a, inst), argv, &none, &o, &e);
      if (!s.Err) return s.Err.error();
      return s.Exit.Code;
    };
    base::Result<int32_t> code = runSnapshotWithRecovery(c, out, err, attempt, hostAttemptTimeout);
    if (!code) return {.err = code.error()};
    // The mode names only the route. A result that needed the relay-only retry looks the same as
    // one that did not.
    return {.exitCode = *code, .mode = route == Route::kNative ? "owner-native" : "agent"};
  });
}

// Builds the script for a named section. "host-resources" has its own collector files, while other
// sections are looked up in operations.json, whose keys are thus the list of permitted names.
base::Result<HostCommandResult> Host::readHostSnapshot(const base::Context& c,
                                                      std::string_view instance,
                                                      std::string_view platform,
                                                      std::string_view section) {
  std::string script;
  if (section == "host-resources") {
    if (platform == "windows") {
      // The appended line prints $r, the variable the collector fills. Depth is set to 5 because
      // ConvertTo-Json flattens nested objects beyond 2 levels by default.
      script = std::string(TRY(collectorFile("host_windows.ps1"))) +
               "\n$r | ConvertTo-Json -Compress -Depth 5";
    } else {
      std::string_view text =
          TRY(collectorFile(platform == "darwin" ? "host_darwin.py" : "host_linux.py"));
      // The trailing '' is an empty first argument, the position where hostInventoryCommand passes
      // the observer URL. An empty one here means no observer is given.
      script = "LC_ALL=C python3 -c " + ownerssh::ShellQuote(text) + " ''";
    }
  } else {
    std::map<std::string, hostOperation> catalogue;
    TRY(base::FromJSON(TRY(collectorFile("operations.json")), catalogue));
    auto it = catalogue.find(std::string(section));
    if (it == catalogue.end()) return base::Error("unknown host snapshot section");
    // Any platform other than windows and darwin picks the Linux text, but hostCommand later
    // rejects names it does not know, so that text never runs for them.
    script = platform == "windows"  ? it->second.Windows
             : platform == "darwin" ? it->second.Darwin
                                    : it->second.Linux;
  }
  return readHostSnapshotCommand(c, instance, platform, script);
}

// Builds the collector script for one panel. The section is checked against a fixed set first and
// still quoted, and the collector receives it as its first argument on Linux and macOS or as
// $section on Windows.
base::Result<std::string> hostPanelCommand(std::string_view platform, std::string_view section) {
  static const std::set<std::string_view> kinds = {"host-services", "host-startup", "host-docker",
                                                   "host-network",  "host-firewall", "host-logs",
                                                   "host-settings"};
  if (!kinds.contains(section)) return base::Error("unknown host panel");
  if (platform == "linux" || platform == "darwin") {
    std::string_view script =
        TRY(collectorFile(platform == "linux" ? "panels_linux.py" : "panels_darwin.py"));
    return "LC_ALL=C python3 -c " + ownerssh::ShellQuote(script) + " " +
           ownerssh::ShellQuote(section);
  }
  if (platform == "windows") {
    return "$section=" + ownerssh::PowerShellQuote(section) + "; " +
           std::string(TRY(collectorFile("panels_windows.ps1")));
  }
  return base::Error("unsupported target platform");
}

namespace {
// What a panel collector prints; its own "result" member is never read.
struct hostPanelRecord {
  // Extra members in the device's JSON are ignored instead of failing the decode, so a collector
  // may print more than is shown.
  static constexpr bool kJSONAllowUnknown = true;
  std::string Schema;
  std::string Section;
  std::string Backend;
  std::vector<std::string> Columns;
  std::vector<std::map<std::string, std::string>> Rows;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using P = hostPanelRecord;
    return base::FieldList(J("schema", &P::Schema), J("section", &P::Section),
                           J("backend", &P::Backend), J("columns", &P::Columns),
                           J("rows", &P::Rows), J("error", &P::Error));
  }
};
}  // namespace

// Treats the device's output as unverified. Failures come back as a panel with Error set, not as
// an error return, and each carries the raw result so the original output can still be displayed.
HostPanel decodeHostPanel(std::string_view section, const HostCommandResult& result) {
  static const std::set<std::string_view> vocabulary = {
      "name",   "load",   "state", "detail",  "description", "preset",    "mode",
      "image",  "status", "ports", "id",      "kind",        "address",   "direction",
      "action", "profile", "time", "level",   "source",      "message",   "value"};
  HostPanel failed{.Section = std::string(section), .Result = result};
  // Truncated output is refused before parsing, because the part that was cut may hold rows and
  // the user would see a shortened list as complete.
  if (result.ExitCode != 0 || result.Truncated) {
    failed.Error = "Collection failed or output exceeded its limit. See original output.";
    return failed;
  }
  std::string_view text = result.Stdout;
  // The UTF-8 byte order mark is 3 bytes long and is not part of the JSON text, so it is dropped
  // before decoding.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  hostPanelRecord record;
  if (!base::FromJSON(text, record)) {
    // Whatever decoded before the failure is not shown.
    failed.Error = "Unrecognized host response. See original output.";
    return failed;
  }
  HostPanel panel{.Schema = std::move(record.Schema),
                  .Section = std::move(record.Section),
                  .Backend = std::move(record.Backend),
                  .Columns = std::move(record.Columns),
                  .Rows = std::move(record.Rows),
                  .Result = result,
                  .Error = std::move(record.Error)};
  // Clears the device's columns and rows so that nothing from a refused record is displayed as a
  // table.
  auto refuse = [&](std::string_view why) {
    panel.Section = std::string(section);  // the kind asked for, not one the device claims
    panel.Columns.clear();
    panel.Rows.clear();
    panel.Error = std::string(why);
    return panel;
  };
  // Twelve columns and 5000 rows still pass; 13 or 5001 do not. An empty row list is valid, an
  // empty column list is not.
  if (panel.Schema != "quarrix.host-panel/v1" || panel.Section != section ||
      panel.Columns.empty() || panel.Columns.size() > 12 || panel.Rows.size() > 5000) {
    return refuse("Invalid host panel schema");
  }
  for (const std::string& c : panel.Columns) {
    if (!vocabulary.contains(c)) return refuse("Unknown host panel column");
  }
  return panel;
}

// An unknown panel, a refused admission or a failed run is returned as an error. Once the command
// has run, problems with its output are reported inside the panel.
base::Result<HostPanel> Host::ReadHostPanel(std::string instance, std::string platform,
                                           std::string section) {
  const std::string script = TRY(hostPanelCommand(platform, section));
  const HostCommandResult result = TRY(readHostSnapshotCommand(core.context(), instance, platform, script));
  return decodeHostPanel(section, result);
}

base::Status validateSoftwareProbe(std::string_view instance, std::string_view platform,
                                   std::string_view query, std::string_view layer) {
  auto query_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' ||
           c == '-';
  };
  // The first character must be a letter or digit, so a query cannot look like an option: "g++"
  // passes, "-v" does not. The allowed set also has no spaces, quotes or slashes.
  if (!validDesktopID(instance) || query.empty() || query.size() > 48 ||
      !std::isalnum(static_cast<unsigned char>(query[0])) ||
      !std::all_of(query.begin(), query.end(), query_char)) {
    return base::Error("invalid software probe target/query");
  }
  if (platform != "linux" && platform != "darwin" && platform != "windows") {
    return base::Error("unsupported software probe platform");
  }
  if (layer != "packages" && layer != "processes" && layer != "containers" && layer != "paths") {
    return base::Error("unsupported software probe layer");
  }
  return base::Ok();
}

base::Result<std::string> softwareProbeCommand(std::string_view instance,
                                               std::string_view platform, std::string_view query,
                                               std::string_view layer) {
  // After this check the platform can only be linux, darwin or windows, which is why everything
  // past the Windows branch can use the Python collector.
  TRY(validateSoftwareProbe(instance, platform, query, layer));
  if (platform == "windows") {
    return "$query=" + ownerssh::PowerShellQuote(query) + ";$layer=" + ownerssh::PowerShellQuote(layer) + ";" +
           std::string(TRY(collectorFile("software_probe_windows.ps1")));
  }
  return "LC_ALL=C python3 -c " + ownerssh::ShellQuote(TRY(collectorFile("software_probe.py"))) +
         " " + ownerssh::ShellQuote(query) + " " + ownerssh::ShellQuote(layer);
}

// Early failures return empty text with the error. A command that ran but exited non-zero returns
// both the JSON result and an error, so the caller can still see stdout, stderr and the exit code.
aiToolOutput Host::readSoftwareProbe(const base::Context& c, std::string_view instance,
                                    std::string_view platform, std::string_view query,
                                    std::string_view layer) {
  auto script = softwareProbeCommand(instance, platform, query, layer);
  if (!script) return {"", script.error()};
  auto result = readHostSnapshotCommand(c, instance, platform, *script);
  if (!result) return {"", result.error()};
  std::string text = base::ToJSON(*result);
  if (result->ExitCode != 0) {
    return {std::move(text), outcomeError("command_failed", base::Error("software probe unavailable"))};
  }
  return {std::move(text), base::Ok()};
}

base::Result<HostCommandResult> Host::ReadHostSnapshot(std::string instance, std::string platform,
                                                      std::string section) {
  return readHostSnapshot(core.context(), instance, platform, section);
}

Host::Host(Core& c, Owner& o, const AppOptions& opts)
    : core(c),
      owner(o),
      hostCommandTimeout(opts.hostCommandTimeout),
      hostAttemptTimeout(opts.hostAttemptTimeout) {}

// Sets the flag and cancels under the same lock admission uses, so no command can slip in between.
// It does not wait or erase anything: each running call removes its own entry once its runner
// returns, and needs this lock to do so.
void Host::close() {
  std::lock_guard lock(core.mu);
  hostCommandsClosed = true;
  for (auto& [id, cancel] : hostCommands) cancel();
}

}  // namespace quarrix::desktop
