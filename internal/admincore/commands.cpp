// Commands, shells, diagnostics and privileged actions on the device.
#include <utility>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/audit/log.h"
#include "internal/base/scope.h"
#include "internal/privileged/client.h"
#include "internal/protocol/stream_types.h"
#include "internal/session/diagnostic.h"
#include "internal/streamlife/idle.h"
#include "internal/terminal/protocol.h"

namespace quarrix::admincore {

namespace {

constexpr base::Duration kDiagnoseTimeout = std::chrono::seconds(15);

struct CloseOnReturn {
  SecureSession& s;
  ~CloseOnReturn() { base::IgnoreError(s.Close()); }
};

}  // namespace

// Only the text of the error is kept in a Verification, so the result can be shown but not matched
// against a sentinel with base::Is.
base::Status Verification::ErrorOrNil() const {
  if (Error.empty()) return base::Ok();
  return base::Errorf("verification failed: %s", Error);
}

// Shell calls this before it opens a stream, so a local audit log that cannot be prepared stops
// the session before the device is asked for anything. Loading and preparing take no context,
// hence the check of it before and after. The trace is reported on every return, failures
// included.
base::Status prepareShellAudit(const Client& c, const base::Context& ctx) {
  const base::MonoTime start = base::MonoClock::now();
  base::ScopeExit report([&] { traceConnection(ctx, "audit-preflight", start); });
  if (auto err = ctx.Err()) return *err;
  node::Local local = TRY(load(c));
  auto writer = auditWriter(c, local);
  if (!writer) return base::Errorf("prepare local shell audit: %w", writer.error());
  if (auto st = (*writer)->Prepare(); !st) {
    return base::Errorf("prepare local shell audit: %w", st.error());
  }
  if (auto err = ctx.Err()) return *err;
  return base::Ok();
}

// Prepares the audit, opens the stream, writes the start record, runs the terminal client and
// writes the final record, in that order. Failures before the stream is open return an empty
// session Info; later ones return the Info of the opened session.
ShellOutcome Client::Shell(const base::Context& caller, terminal::ClientOptions opts,
                           const std::function<void(const session::Info&)>& on_session) const {
  base::Context ctx = caller;
  // Only an interactive shell with an owner account gets the configured idle limit here. A command
  // may be silent for long while it works.
  if (!ownerAccount(ctx).empty() && opts.Command.empty()) {
    ctx = streamlife::WithIdle(ctx, streamlife::Duration(config_.SessionIdleMinutes));
  }
  if (auto st = prepareShellAudit(*this, ctx); !st) return {{}, {}, st.error()};
  auto s = openOperation(*this, ctx, terminal::kStreamType);
  if (!s) return {{}, {}, s.error()};
  // Declared before the watched connection, so it runs after that is destroyed: the wrapper refers
  // to the secure stream and must go first.
  base::ScopeExit close([&] { base::IgnoreError(s->Close()); });

  base::Context op = ctx;
  base::Conn* conn = s->Secure.get();
  std::optional<streamlife::Watched> watched;
  // Without an idle limit the terminal client uses the caller's context and the plain stream. With
  // one, both are replaced as a pair, while ctx stays as it was for the error report below.
  if (const base::Duration idle = streamlife::Idle(ctx); idle > base::Duration::zero()) {
    watched.emplace(streamlife::Watch(ctx, *s->Secure, idle));
    op = watched->ctx;
    conn = watched->conn.get();
  }

  const base::MonoTime key_start = base::MonoClock::now();
  // Timed apart from the start record, so a trace tells which of the two steps was slow.
  auto writer = auditWriter(*this, s->Local);
  traceConnection(ctx, "audit-start-key", key_start);
  if (!writer) return {{}, s->Info, writer.error()};
  const base::MonoTime record_start = base::MonoClock::now();
  // Must succeed before the terminal client runs; otherwise a session could take place with no
  // record of its start.
  auto audit =
      OperationAudit::Start(*this, *s, opts.Command.empty() ? "shell" : "exec", /*request_id=*/"");
  traceConnection(ctx, "audit-start-record", record_start);
  if (!audit) return {{}, s->Info, audit.error()};

  const session::Info info = s->Info;
  // The initializer moves the caller's callback out before the new one is assigned, so the old one
  // is kept and called second. The captured references are to locals and a parameter that outlive
  // RunClient.
  opts.OnOpen = [&on_session, &info, caller_open = std::move(opts.OnOpen)] {
    if (on_session) on_session(info);
    if (caller_open) caller_open();
  };
  const base::MonoTime run_start = base::MonoClock::now();
  // Moves opts away, so its Command can no longer be read after this.
  auto exit = terminal::RunClient(op, *conn, info, std::move(opts));
  traceConnection(ctx, "exec-stream", run_start);

  base::Status final_record;
  base::Status err;
  if (exit) {
    // The record says only that the session exited. The exit status itself goes to the caller.
    final_record = audit->Finish("exited", "", 0);
  } else {
    // The caller's end shows in the stream as a deadline or a closing:
    // what happened is the context's end.
    auto ended = ctx.Err();
    err = ended ? *ended : exit.error();
    // An interrupt from the local terminal ends the session as its owner's
    // cancellation does.
    const bool canceled = op.Done() || base::Is(exit.error(), terminal::ErrInterrupted);
    final_record = audit->Finish("failed", canceled ? "client-canceled" : "session-failed", 0);
  }
  // A final record that could not be written is an error even after a clean exit, and is joined to
  // an earlier error instead of replacing it.
  if (!final_record) err = base::Join(err, final_record);
  return {exit.value_or(terminal::ExitStatus{}), info, std::move(err)};
}

// Runs Shell with a command set, which makes the audit type "exec". An empty list is refused
// because Shell would take it for an interactive session.
ShellOutcome Client::Exec(const base::Context& ctx, std::vector<std::string> args,
                          base::Reader* input, base::Writer* output, base::Writer* errors) const {
  if (args.empty()) return {{}, {}, base::Error("remote exec requires a command")};
  terminal::ClientOptions opts;
  opts.Input = input;
  opts.Output = output;
  opts.ErrorOutput = errors;
  opts.Command = std::move(args);
  return Shell(ctx, std::move(opts));
}

// Failures are returned in the Error text, not as a separate status. A stream that cannot be
// opened ends the check; only a challenge that failed with a retryable error leads to another
// round.
Verification Client::Diagnose(const base::Context& caller) const {
  // The whole check, retries included, has one deadline.
  auto [ctx, release] = base::WithTimeout(caller, kDiagnoseTimeout);
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release_on_return{release};
  Verification result;
  for (;;) {
    if (auto err = ctx.Err()) {
      // After a failed round the challenge's own error is kept, as it says more than the deadline
      // does.
      if (result.Error.empty()) result.Error = err->Message();
      break;
    }
    auto s = Open(ctx, protocol::kStreamDiagnostic);
    if (!s) {
      // Drops what an earlier round filled in, so a failed open does not report Online or an old
      // session ID.
      result = Verification{};
      auto err = ctx.Err();
      result.Error = err ? err->Message() : s.error().Message();
      break;
    }
    result = Verification{};
    result.Online = true;
    result.PathState = s->Info.PathState;
    result.Transport = s->Info.Transport;
    result.PathReason = s->Info.PathReason;
    result.ParentSessionID = s->Info.ParentSessionID;
    result.SessionID = s->Info.SessionID;
    result.Curve = s->Info.Curve;
    result.Profile = s->Info.Profile;

    base::Status challenge;
    base::Duration took{};
    {
      // The challenge takes no context, so closing the stream is what ends it when the deadline
      // passes. The callback holds its own copy of the stream pointer.
      auto closer = ctx.AfterFunc([secure = s->Secure] { base::IgnoreError(secure->Close()); });
      const base::MonoTime start = base::MonoClock::now();
      challenge = session::RunDiagnosticStreamClient(*s->Secure);
      took = base::MonoClock::now() - start;
      closer.Stop();
    }
    base::IgnoreError(s->Close());
    if (challenge) {
      // Goes through whole microseconds to keep three decimals: 12,345,678 ns becomes 12345 and
      // then 12.345 ms.
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
      result.EndpointRTTMillis = static_cast<double>(micros) / 1000.0;
      result.Verified = true;
      break;
    }
    // The deadline closes the stream: say the deadline, not the closing.
    if (auto err = ctx.Err()) {
      result.Error = err->Message();
      break;
    }
    result.Error = challenge.error().Message();
    if (!retryableOpenError(challenge.error())) break;
    if (!waitForRetry(ctx, kRelayRetryInterval)) break;
  }
  // Every way out of the loop ends here, so failed checks carry a time too.
  result.CheckedAt = timeText(base::UnixSeconds(now_()));
  return result;
}

// The request is built first because its expiry sets the deadline for opening the stream and for
// the exchange.
PrivilegedOutcome Client::PrivilegedAction(const base::Context& ctx, std::string_view action,
                                           std::string_view resource, uint16_t limit,
                                           base::Duration timeout) const {
  auto req = privileged::NewRequest(action, resource, limit, timeout);
  if (!req) return {{}, req.error()};
  // A unit name the protocol allows may still not fit the records: refused
  // before anything is recorded or sent.
  if (resource.size() > audit::kMaxFieldSize) {
    return {{},
            base::Errorf("privileged action resource exceeds the audit field limit of %d bytes",
                         int64_t(audit::kMaxFieldSize))};
  }
  // The expiry is wall time but deadlines are monotonic, so the time left is carried over. An
  // expiry 30 seconds after now_() gives a deadline 30 seconds from now.
  const base::Duration left =
      std::chrono::duration_cast<base::Duration>(base::FromUnix(req->ExpiresAtUnix) - now_());
  auto [op, release] = base::WithDeadline(ctx, base::MonoClock::now() + left);
  base::ScopeExit release_on_return([&] { release(); });

  auto s = Open(op, privileged::kStreamType);
  if (!s) return {{}, s.error()};
  base::ScopeExit close([&] { base::IgnoreError(s->Close()); });
  // Recorded under the request's own ID before the request is sent, so the record can be matched
  // to it.
  auto audit = OperationAudit::Start(*this, *s, "privileged-action", req->RequestID, action,
                                     resource);
  if (!audit) return {{}, audit.error()};

  // A cancelled context ends the exchange too, not only the expiry.
  auto wake = op.AfterFunc([secure = s->Secure] {
    base::IgnoreError(secure->SetDeadline(base::MonoClock::now()));
  });
  auto resp = privileged::Call(op, *s->Secure, *req);
  wake.Stop();

  PrivilegedOutcome out;
  out.Result.SessionID = s->Info.SessionID;
  out.Result.RequestID = req->RequestID;
  out.Result.Action = std::string(action);
  out.Result.Resource = std::string(resource);
  // Also filled when the device answered with a failure, so its output and exit code still reach
  // the caller. It stays empty when no answer came.
  std::optional<privileged::Response> got;
  if (resp) {
    got = *resp;
  } else if (auto remote = base::As<privileged::RemoteError>(resp.error())) {
    got = remote->response;
  }
  if (got) {
    out.Result.ExitCode = got->ExitCode;
    out.Result.Stdout = got->Stdout;
    out.Result.Stderr = got->Stderr;
    out.Result.Truncated = got->Truncated;
  }
  const int64_t bytes =
      got ? static_cast<int64_t>(got->Stdout.size() + got->Stderr.size()) : int64_t{0};
  base::Status final_record;
  if (resp) {
    final_record = audit->Finish("completed", "", bytes);
  } else {
    out.Err = resp.error();
    // The device's code is recorded if it gave one.
    const std::string reason = got && !got->Code.empty() ? got->Code : "action-failed";
    final_record = audit->Finish("failed", reason, bytes);
  }
  // Err may be set although the action completed, when only the final record failed. A caller must
  // not take it as proof that nothing ran.
  if (!final_record) out.Err = base::Join(out.Err, final_record);
  return out;
}

}  // namespace quarrix::admincore
