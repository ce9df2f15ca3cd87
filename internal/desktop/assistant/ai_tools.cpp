// The assistant's tool runner: guards one dispatch (device, budget, grant,
// scope), audits it before and after, keeps a watchdog on the scope while
// it runs, and turns its outcome into a tool result.
#include <condition_variable>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_utf8.h"
#include "internal/desktop/assistant/ai_args.h"
#include "internal/desktop/assistant/internal.h"
#include "internal/desktopai/redact.h"
#include "internal/ownerssh/exec.h"

namespace quarrix::desktop {
namespace {

using base::J;

// Compared with the conversation's taskSteps before each dispatch: a count of 31 still admits a
// call and raises it to 32, and the call after that is refused.
constexpr int64_t kMaxTaskSteps = 32;

// The output of exec; members sorted by key.
struct execOutput {
  std::string Curve;
  int32_t ExitCode = 0;
  std::string Profile;
  // Empty when no session was made, which aiExec reads as a command that was not sent. runAITool
  // reads the key back from the JSON through sessionOf, so the two key names must stay the same.
  std::string SessionID;
  int32_t Signal = 0;
  std::string Stderr;
  std::string Stdout;
  // Set only when the transport fails, and left out of the JSON otherwise. A remote command that
  // merely exits nonzero does not set it.
  std::string TransportError;
  // One flag for both streams: true when either stdout or stderr was cut.
  bool Truncated = false;
  static constexpr auto Fields() {
    using O = execOutput;
    return base::FieldList(J("curve", &O::Curve), J("exit_code", &O::ExitCode),
                           J("profile", &O::Profile), J("session_id", &O::SessionID),
                           J("signal", &O::Signal), J("stderr", &O::Stderr),
                           J("stdout", &O::Stdout),
                           J("transport_error", &O::TransportError, base::kJSONOmitEmpty),
                           J("truncated", &O::Truncated));
  }
};

// Built only after StopTunnel has succeeded, which is why Stopped can default to true.
struct stoppedTunnel {
  std::string ID;
  bool Stopped = true;
  static constexpr auto Fields() {
    return base::FieldList(J("id", &stoppedTunnel::ID), J("stopped", &stoppedTunnel::Stopped));
  }
};

// Lenient readings of a call's arguments.
struct sectionOf {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Section;
  static constexpr auto Fields() {
    return base::FieldList(J("device_instance", &sectionOf::DeviceInstance),
                           J("section", &sectionOf::Section));
  }
};
// Reads back the JSON that the host_snapshot branch of executeAITool produced, so a failure can be
// checked against the output itself and not only against the outcome.
struct snapshotShown {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string Instance;
  int32_t ExitCode = 0;
  std::string CheckedAt;
  static constexpr auto Fields() {
    return base::FieldList(J("instance", &snapshotShown::Instance),
                           J("exit_code", &snapshotShown::ExitCode),
                           J("checked_at", &snapshotShown::CheckedAt));
  }
};
// Applied to the output of whichever tool ran. Output without a session_id leaves the field empty,
// and the closing audit record then carries no session.
struct sessionOf {
  static constexpr bool kJSONAllowUnknown = true;
  std::string SessionID;
  static constexpr auto Fields() { return base::FieldList(J("session_id", &sessionOf::SessionID)); }
};

// Leaves the output empty; runAITool later fills an empty output with the error text.
aiToolOutput failed(base::Error err) { return {"", std::move(err)}; }

// Admits 1 to 64 values of at most 16384 bytes each. A NUL is refused because it would end a C
// string early, so the command run could differ from the one shown.
base::Status checkExecArgs(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.size() > 64) return base::Error("exec argv must contain 1 to 64 values");
  for (const std::string& v : argv) {
    if (v.size() > 16384 || v.find('\0') != std::string::npos) {
      return base::Error("exec argv contains an invalid value");
    }
  }
  // Only the program name must be non-empty; empty strings are accepted as later arguments.
  if (argv[0].empty()) return base::Error("exec argv contains an invalid value");
  return base::Ok();
}

// Chooses only the phase that runAITool reports, "diagnosing" or "executing". It grants nothing,
// and a tool missing here is merely shown as executing.
bool readsOnly(std::string_view name) {
  return name == "inspect_device" || name == "host_snapshot" || name == "host_probe" ||
         name == "file_read" || name == "file_list";
}

// The first n code points of s.
std::string firstCodePoints(std::string_view s, size_t n, bool& cut) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 0x6, so two bytes; 0xE4 >> 4 is 0xE, so three.
    // A stray continuation byte or other invalid lead counts as one code point of one byte, so the
    // loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the string is clipped to what is left, which keeps i within
    // s.size().
    i += std::min(len, s.size() - i);
    count++;
  }
  // True only when bytes remain: a string of exactly n code points is not reported as cut.
  cut = i < s.size();
  return std::string(s.substr(0, i));
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  // All-blank input must return here, since b would otherwise be npos and substr would throw.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Copies what checkAITask needs. Both callers in runAITool hold aiMu for the copy and release it
// before the check.
aiTaskFields aiTaskFieldsOf(const aiConversation& c) {
  return {c.providerBinding, c.device, c.ctx, c.scope};
}

// Run once before dispatch and again on each watchdog tick. It compares what the task was bound to
// with the current state, in the order provider, cancellation, scope; the first mismatch gives the
// error.
base::Status Assistant::checkAITask(const aiTaskFields& task) {
  // A task with no provider binding skips the provider comparison entirely.
  if (!task.providerBinding.empty()) {
    auto snapshot = aiProviderSnapshot(task.device);
    // A provider that can't be read becomes "unavailable", which fails the comparison below unless
    // the task was bound to that very word, so a failed lookup stops the task.
    std::string binding = snapshot ? snapshot->binding : "unavailable";
    if (binding != task.providerBinding) {
      return base::Error("AI provider changed; new conversation required");
    }
  }
  if (auto err = task.ctx.Err()) return *err;
  if (!task.scope) return base::Error("AI task has no execution binding");
  // The binding is worked out afresh from the device's current state; if that fails, TRY returns
  // its error and the task may not go on.
  AITaskScope current = TRY(aiTaskBinding(task.scope->Device));
  if (current.Binding != task.scope->Binding) {
    return base::Error(
        "AI task identity, authorization or execution mode changed; new approval required");
  }
  return base::Ok();
}

// Finds the client that records the audit from the arguments alone, before the tool's strict
// decoding. Arguments that are not an object, or lack a non-empty string device_instance, fail
// here, and runAITool then runs no tool.
base::Result<std::shared_ptr<const admincore::Client>> Assistant::aiAuditClient(
    std::string_view, std::string_view, std::string_view arguments) {
  auto doc = base::ParseJSON(arguments);
  if (!doc || doc->kind() != base::JsonValue::Kind::kObject) {
    return base::Error("AI proposed invalid tool arguments");
  }
  const base::JsonValue* device = doc->Find("device_instance");
  if (!device || device->kind() != base::JsonValue::Kind::kString || device->Text().empty()) {
    return base::Error("AI tool requires an exact paired device instance");
  }
  return core.clientForDevice(device->Text());
}

aiToolOutput Assistant::executeAITool(const base::Context& op, std::string_view,
                                std::string_view name, std::string_view arguments) {
  // Each branch decodes into its own argument struct before it touches a device, so arguments that
  // fail strict decoding have no effect.
  auto decode = [&](auto& args) { return desktopai::strictToolArgs(arguments, args); };
  if (name == "exec") {
    execArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    return aiExec(op, a.DeviceInstance, a.Argv, a.TimeoutSeconds);
  }
  if (name == "file_list") {
    pathArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    auto listed = workspace.withWorkspaceFile<std::string>(
        a.DeviceInstance, [&](const admincore::Client& c) -> base::Result<std::string> {
          // The limit starts inside the callback, so time spent before withWorkspaceFile calls it
          // does not count against the 30 seconds. It can only shorten the deadline that op
          // already carries.
          auto [limited, cancel] = base::WithTimeout(op, std::chrono::seconds(30));
          auto r = c.ListRemote(aiNativeContext(limited, a.DeviceInstance), a.Path);
          cancel();
          if (!r) return r.error();
          return marshalAIToolResult(*r);
        });
    if (!listed) return failed(listed.error());
    return {*listed, base::Ok()};
  }
  if (name == "file_read") {
    pathArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    auto read = aiReadFile(op, a.DeviceInstance, a.Path);
    if (!read) return failed(read.error());
    return {*read, base::Ok()};
  }
  if (name == "file_write") {
    writeArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    auto written = aiWriteFile(op, a.DeviceInstance, a.Path, a.Content, a.ExpectedSHA256);
    if (!written) return failed(written.error());
    return {*written, base::Ok()};
  }
  if (name == "host_probe") {
    softwareProbeArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    return host.readSoftwareProbe(op, a.DeviceInstance, a.Platform, a.Query, a.Layer);
  }
  if (name == "stop_tunnel") {
    stopTunnelArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    bool mine;
    {
      // tunnelInstanceLocked needs core.mu held. The pointer it returns is also compared under the
      // lock, because the entry behind it could change once the lock is released.
      std::lock_guard lock(core.mu);
      const std::string* of = workspace.tunnelInstanceLocked(a.ID);
      mine = of != nullptr && *of == a.DeviceInstance;
    }
    // An unknown tunnel and one that belongs to another device get the same answer.
    if (!mine) return failed(base::Error("tunnel is not an active mapping of this exact device"));
    if (auto s = workspace.StopTunnel(a.ID); !s) return failed(s.error());
    return {base::ToJSON(stoppedTunnel{a.ID}), base::Ok()};
  }
  if (name == "start_tunnel") {
    startTunnelArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    // The device's tunnel permission is read from the current configuration on each call, before a
    // client is fetched or anything is opened.
    if (!deviceTunnelPermission(core.GetConfig(), a.DeviceInstance)) {
      return failed(base::Error("tunnel-disabled"));
    }
    auto c = core.clientForDevice(a.DeviceInstance);
    if (!c) return failed(c.error());
    auto opened = workspace.startTunnelOpening(op, a.DeviceInstance, *c, a.Listen, a.Minutes, a.Target);
    if (!opened) return failed(opened.error());
    auto out = marshalAIToolResult(*opened);
    if (!out) return failed(out.error());
    return {*out, base::Ok()};
  }
  if (name == "host_snapshot") {
    snapshotArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    auto snap = host.readHostSnapshot(op, a.DeviceInstance, a.Platform, a.Section);
    if (!snap) return failed(snap.error());
    auto out = marshalAIToolResult(*snap);
    if (!out) return failed(out.error());
    // A nonzero exit still returns the captured output beside the error.
    // aiRecoverableSnapshotFailure compares this error text word for word, so the two must be
    // changed together.
    if (snap->ExitCode != 0) {
      return {*out, outcomeError("command_failed",
                                 base::Errorf("snapshot exited %d", snap->ExitCode))};
    }
    return {*out, base::Ok()};
  }
  if (name == "inspect_device") {
    inspectArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    auto c = core.clientForDevice(a.DeviceInstance);
    if (!c) return failed(c.error());
    auto [limited, cancel] = base::WithTimeout(op, std::chrono::seconds(30));
    // Diagnose returns a Verification and no separate error, so whatever it found is passed on as
    // a successful tool result for the model to read.
    admincore::Verification v = (*c)->Diagnose(limited);
    cancel();
    auto out = marshalAIToolResult(v);
    if (!out) return failed(out.error());
    return {*out, base::Ok()};
  }
  if (name == "privileged_action") {
    privilegedArgs a;
    if (auto s = decode(a); !s) return failed(s.error());
    // Only these three actions go further; the device is not contacted for any other name.
    if (a.Action != "service.status" && a.Action != "service.restart" &&
        a.Action != "journal.tail") {
      return failed(base::Error("unsupported privileged action"));
    }
    if (a.Action == "journal.tail") {
      // Zero stands for the default: 0 becomes 100, 500 passes and 501 is refused. For the other
      // actions a given line count is dropped to 0 rather than refused.
      if (a.Lines == 0) a.Lines = 100;
      if (a.Lines > 500) return failed(base::Error("journal lines exceed 500"));
    } else {
      a.Lines = 0;
    }
    auto c = core.clientForDevice(a.DeviceInstance);
    if (!c) return failed(c.error());
    auto [limited, cancel] = base::WithTimeout(op, std::chrono::seconds(45));
    // The same 45 seconds bound the call through the context and are also handed to the action
    // itself.
    admincore::PrivilegedOutcome o =
        (*c)->PrivilegedAction(limited, a.Action, a.Unit, a.Lines, std::chrono::seconds(45));
    cancel();
    // The result is returned even when o.Err holds an error, so details of a failed action are
    // kept.
    return {base::ToJSON(o.Result), o.Err};
  }
  return failed(base::Error("unsupported AI tool"));
}

// Runs one command and sorts its end into four cases: refused before sending, transport failure,
// nonzero exit and success. The last three return the captured output as JSON.
aiToolOutput Assistant::aiExec(const base::Context& op, const std::string& instance,
                         const std::vector<std::string>& argv, int64_t timeout_seconds) {
  if (auto s = checkExecArgs(argv); !s) return failed(s.error());
  // Zero means the default of 30; after that 1 to 120 pass, so 121 or a negative value is refused
  // before a client is fetched.
  if (timeout_seconds == 0) timeout_seconds = 30;
  if (timeout_seconds < 1 || timeout_seconds > 120) {
    return failed(base::Error("exec timeout must be 1 to 120 seconds"));
  }
  auto c = core.clientForDevice(instance);
  if (!c) return failed(c.error());
  auto [limited, cancel] = base::WithTimeout(op, std::chrono::seconds(timeout_seconds));
  // Both streams are collected in bounded buffers, each of which notes whether it had to cut.
  boundedCapture out, err;
  admincore::ShellOutcome o =
      (*c)->Exec(aiNativeContext(limited, instance), argv, nullptr, &out, &err);
  cancel();
  // Filled before the error is looked at, so that output received before a transport failure still
  // reaches the caller.
  execOutput shown{.Curve = o.Info.Curve,
                   .ExitCode = o.Exit.Code,
                   .Profile = o.Info.Profile,
                   .SessionID = o.Info.SessionID,
                   .Signal = o.Exit.Signal,
                   .Stderr = err.bytes(),
                   .Stdout = out.bytes(),
                   .Truncated = out.truncated() || err.truncated()};
  // A Status is true on success, so this is the transport failure branch.
  if (!o.Err) {
    shown.TransportError = o.Err.error().Message();
    // Without a session ID the command was not sent. With one it may have run before the
    // connection failed, so the outcome has to stay unknown and must not be taken as leave to run
    // it again.
    std::string outcome = o.Info.SessionID.empty() ? "not_dispatched" : "unknown";
    return {base::ToJSON(shown), outcomeError(outcome, o.Err.error())};
  }
  if (o.Exit.Code != 0) {
    return {base::ToJSON(shown),
            outcomeError("command_failed", base::Errorf("remote command exited %d", o.Exit.Code))};
  }
  return {base::ToJSON(shown), base::Ok()};
}

std::pair<std::string, AIToolResult> Assistant::runAITool(
    const std::shared_ptr<aiConversation>& conversation, std::string_view call_id,
    std::string_view name, std::string_view arguments) {
  // Taken before the checks and the audit, so DurationMS covers those as well as the tool's own
  // run.
  const base::MonoTime started = base::MonoClock::now();
  AIToolResult result{.Name = std::string(name)};
  // Used only before anything is dispatched or audited: a refused call has no request ID, leaves
  // no audit record and sends no state to the page.
  auto refuse = [&](const base::Error& err) {
    result.OK = false;
    result.Outcome = "not_dispatched";
    result.Error = err.Message();
    result.Output = err.Message();
    result.CheckedAt = base::FormatRFC3339Nano(core.now());
    return std::make_pair(base::ToJSON(result), result);
  };

  aiTaskFields task;
  std::string conversation_id, approval_id;
  int64_t scope_version = 0;
  base::WallTime deadline;
  {
    // The grant is checked and used up, and the step counted, under one hold of aiMu, so two calls
    // can't spend the same grant. The rest of the function works on the copies made here.
    std::lock_guard lock(aiMu);
    aiConversation& c = *conversation;
    base::Status checked = aiCallScope(c, call_id, name, arguments);
    if (checked) {
      if (auto err = c.ctx.Err()) checked = *err;
    }
    // The deadline itself is still in time; only a later moment is refused.
    if (checked && (c.taskSteps >= kMaxTaskSteps || core.now() > c.taskDeadline)) {
      checked = base::Error("AI execution budget exhausted; pending action was not dispatched");
    }
    if (checked &&
        (c.permittedAction.empty() || c.permittedAction != callDigest(call_id, name, arguments))) {
      checked = base::Error("AI action has no exact dispatch grant");
    }
    // Cleared even when a check above has failed, so a refused call needs a new grant too.
    c.permittedAction.clear();  // one grant, one attempt
    if (!checked) return refuse(checked.error());
    // Counted before checkAITask, so a call refused by that check still uses a step.
    c.taskSteps++;
    task = aiTaskFieldsOf(c);
    conversation_id = c.id;
    approval_id = c.approvalID;
    scope_version = c.scopeVersion;
    deadline = c.taskDeadline;
  }
  // Called with aiMu released, since it looks up the provider and the scope again.
  if (auto s = checkAITask(task); !s) return refuse(s.error());

  // The context carries its own copy of the scope, so the tool keeps the scope it was admitted
  // under even if the conversation later gets another.
  base::Context dispatch = task.ctx.WithValue(aiScopeKey, AITaskScope(*task.scope));
  // The task deadline is wall time and the context's is monotonic, so the time left is carried
  // over: with 90 seconds to go, dispatch ends 90 seconds from now even if the system clock is set
  // back meanwhile.
  auto [limited, cancel_dispatch] = base::WithDeadline(
      dispatch, base::MonoClock::now() + std::chrono::duration_cast<base::Duration>(deadline - core.now()));
  dispatch = limited;

  // The watchdog: checks the task once a tick and stops the tool when the
  // check fails; it ends with the dispatch context or the dispatch.
  struct dog {
    std::mutex m;
    std::condition_variable cv;
    bool over = false;
    std::optional<base::Error> stopped;  // why the watchdog stopped the tool
  };
  auto watch = std::make_shared<dog>();
  // May run twice, from the context's end and from the end of this function; the second run
  // changes nothing. It holds watch by shared pointer, so a late run still finds it alive.
  auto wake = [watch] {
    std::lock_guard l(watch->m);
    watch->over = true;
    watch->cv.notify_all();
  };
  base::Context::AfterFuncHandle on_end = dispatch.AfterFunc(wake);
  std::thread watchdog([this, watch, conversation, cancel = cancel_dispatch] {
    std::unique_lock l(watch->m);
    // Returns false when a tick passes without wake, and only then is the task checked. The first
    // check comes after one full tick, as the task was checked just before dispatch.
    while (!watch->cv.wait_for(l, aiWatchdogTick, [&] { return watch->over; })) {
      // Released during the check so that wake is not held up, and because the failure branch
      // locks the same non-recursive mutex again.
      l.unlock();
      aiTaskFields current;
      {
        std::lock_guard lock(aiMu);
        // Read anew on each tick, so a change to the conversation's provider binding or scope is
        // noticed while the tool runs.
        current = aiTaskFieldsOf(*conversation);
      }
      if (base::Status held = checkAITask(current); !held) {
        {
          std::lock_guard stop(watch->m);
          // Stored before cancel, so a tool that fails because of the cancellation finds the
          // reason already there. The lock is dropped first because cancel can set off wake, which
          // takes it too.
          watch->stopped = held.error();
        }
        cancel(held.error());
        return;
      }
      l.lock();
    }
  });

  const std::string phase = readsOnly(name) ? "diagnosing" : "executing";
  {
    std::lock_guard lock(aiMu);
    conversation->timing.Active = "host";
  }
  emitAIState(conversation, phase, nullptr);

  auto request_id = secureDesktopID();
  // Without an ID the context stays as it was, and begun takes the error below, so no tool runs.
  if (request_id) dispatch = ownerssh::WithAuditRequestID(dispatch, *request_id);
  // The start and finish records carry the same string, which ties both to the task, conversation,
  // approval, scope version and mode.
  const std::string metadata = base::Sprintf("%s/%s/%s/%d/%s", task.scope->TaskID, conversation_id,
                                             approval_id, scope_version, task.scope->Mode);
  auto audit = aiAuditClient(call_id, name, arguments);
  base::Status begun = base::Ok();
  if (!request_id) {
    begun = request_id.error();
  } else if (!audit) {
    begun = audit.error();
  } else {
    // The start is recorded before the tool runs; if the record fails, the tool is not run at all.
    begun = (*audit)->RecordOperatorTask(*request_id, name, "started", "", metadata, "");
  }

  aiToolOutput ran;
  if (!begun) {
    ran = failed(begun.error());
  } else if (name == "file_write") {
    // File writes go through the conversation-aware path here, not through the file_write branch
    // of executeAITool.
    ran = writeAIFileVerified(dispatch, conversation, call_id, name, arguments);
  } else {
    ran = executeAITool(dispatch, call_id, name, arguments);
  }

  if (request_id) result.ID = *request_id;
  result.OK = bool(ran.err);
  result.Output = ran.output;
  if (ran.err) {
    result.Outcome = "success";
  } else {
    // An outcome the tool attached to its error comes first. Otherwise a failed audit start means
    // nothing ran, while a failed write or privileged action may have taken effect and is
    // therefore unknown.
    if (auto o = base::As<aiOutcomeError>(ran.err.error())) {
      result.Outcome = o->Outcome;
    } else if (!begun) {
      result.Outcome = "not_dispatched";
    } else if (name == "file_write" || name == "privileged_action") {
      result.Outcome = "unknown";
    } else {
      result.Outcome = "not_dispatched";
    }
    result.Error = ran.err.error().Message();
    // A tool the watchdog stopped fails with the reason it was stopped for,
    // not with what its cut stream happened to report.
    {
      std::lock_guard l(watch->m);
      if (watch->stopped) result.Error = watch->stopped->Message();
    }
    if (result.Output.empty()) result.Output = result.Error;
  }
  result.CheckedAt = base::FormatRFC3339Nano(core.now());
  // A finish record is written only where a start was, for failed tools as well as successful
  // ones.
  if (begun) {
    sessionOf session;
    if (!base::FromJSON(ran.output, session)) session = {};
    base::Status finished =
        ran.err ? (*audit)->RecordOperatorTask(*request_id, name, "completed", "", metadata,
                                               session.SessionID)
                : (*audit)->RecordOperatorTask(*request_id, name, "failed", result.Outcome,
                                               metadata, session.SessionID);
    // Overrides even a success: without its closing record the call can't be reported as done. The
    // tool's output is kept.
    if (!finished) {
      result.OK = false;
      result.Outcome = "unknown";
      result.Error = "Operation may have completed but signed audit finalization failed";
    }
  }
  result.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoClock::now() - started)
          .count();
  {
    std::lock_guard lock(aiMu);
    conversation->timing.ToolMS += result.DurationMS;
    conversation->timing.Active.clear();
  }
  std::string encoded = base::ToJSON(result);
  // Measured on the whole encoded result, so escaping and the other fields count too, and output
  // near the limit can exceed it once encoded. The output is dropped and the shorter result
  // encoded again.
  if (encoded.size() > kAIToolResultLimit) {
    result.OK = false;
    result.Outcome = "unknown";
    result.Output.clear();
    result.Error = "Tool result exceeded 512 KiB; operation may have completed";
    encoded = base::ToJSON(result);
  }
  emitAIState(conversation, phase, &result);

  // Wake must come before join, or join would wait until the watchdog stopped by itself or the
  // context ended. The join must happen before return, because destroying a joinable std::thread
  // ends the program.
  wake();
  watchdog.join();
  on_end.Stop();
  cancel_dispatch();
  return {std::move(encoded), std::move(result)};
}

// True only for a snapshot that ran and exited nonzero, with output that names the requested
// device and a check time. A watchdog stop or failed audit finish replaces the error or outcome,
// and so does not count.
bool aiRecoverableSnapshotFailure(const desktopai::ToolCall& call, const AIToolResult& result) {
  if (call.Name != "host_snapshot" || result.Name != call.Name || result.OK ||
      result.Outcome != "command_failed") {
    return false;
  }
  sectionOf args;
  if (!base::FromJSON(call.Arguments, args) || args.DeviceInstance.empty()) return false;
  snapshotShown shown;
  if (!base::FromJSON(result.Output, shown)) return false;
  // The exit code must agree in both places: an output with exit_code 3 needs the error "snapshot
  // exited 3".
  return shown.Instance == args.DeviceInstance && !shown.CheckedAt.empty() &&
         shown.ExitCode != 0 && result.Error == base::Sprintf("snapshot exited %d", shown.ExitCode);
}

// Builds the message from the tool name, the section for a snapshot, and the reason. Arguments
// that can't be read just leave the section out.
std::string aiToolFailureMessage(const desktopai::ToolCall& call, const AIToolResult& result) {
  std::string label = call.Name;
  if (call.Name == "host_snapshot") {
    sectionOf args;
    if (base::FromJSON(call.Arguments, args) && !args.Section.empty()) {
      label += " / " + args.Section;
    }
  }
  std::string reason = trimSpace(result.Error);
  // An error that is blank after trimming falls back to the outcome word, so the reason is not
  // left empty while there is an outcome.
  if (reason.empty()) reason = result.Outcome;
  bool cut = false;
  // Cuts by code points, not bytes, so multi-byte text is not split; 601 code points become 600
  // and an ellipsis.
  reason = firstCodePoints(reason, 600, cut);
  if (cut) reason += "…";
  // Tested before the tool name, so a snapshot with an unknown outcome gets the message that asks
  // for the remote state to be checked, not the read-only one.
  if (result.Outcome == "unknown") {
    return base::Sprintf(
        "%s 的执行结果未知，已停止后续操作，未自动重试。请先核对活动记录与远端实际状态。原因：%s",
        label, reason);
  }
  if (call.Name == "host_snapshot") {
    return base::Sprintf(
        "%s 只读采集未完成，已保留已有结果并停止后续操作；未自动执行其他命令或修改。原因：%s",
        label, reason);
  }
  return base::Sprintf("%s 未完成，已保留已有结果，未自动重试或执行后续操作。原因：%s", label,
                       reason);
}

}  // namespace quarrix::desktop
