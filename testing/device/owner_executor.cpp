/*
 * Builds a stream handler that reads one start record, logs the result of its check, and then
 * stays mute, ends after a ready record with an error, or hands the same connection to opts.next.
 */
#include "testing/device/owner_executor.h"

#include "internal/protocol/frame.h"

namespace quarrix::testing {

AgentStreamHandler OwnerExecutor(OwnerExecutorOptions opts, std::shared_ptr<OwnerExecutorLog> log) {
  return [opts = std::move(opts), log](const AgentSession& s, base::Conn& conn) {
    ownerexec::Start start;
    if (!protocol::Read(conn, start)) return;
    base::Status checked = start.Validate(opts.account, base::WallClock::now());
    if (checked && start.SessionID != s.session_id) {
      checked = base::Error("start names another session");
    }
    {
      std::lock_guard lk(log->mu);
      log->starts.push_back(start);
      log->refusals.push_back(checked ? "" : checked.error().Message());
    }
    // Reading on until the peer ends the stream keeps it open, so the peer meets silence and not a
    // close.
    if (opts.silent) {
      base::Bytes buf(1024);
      while (conn.Read(buf)) {
      }
      return;
    }
    ownerexec::Ready ready;
    ready.Version = opts.version.value_or(start.Version);
    ready.Account = start.Account;
    ready.SessionID = opts.session_id.value_or(start.SessionID);
    ready.IdleSeconds = start.IdleSeconds;
    ready.FileAudit = opts.file_audit;
    if (!checked) ready.Error = checked.error().Message();
    // Replaces the check's own error in the answer; the log keeps the check's result.
    if (opts.refuse) ready.Error = *opts.refuse;
    if (!protocol::Write(conn, ready) || !ready.Error.empty()) return;
    if (opts.next) opts.next(s, conn);
  };
}

}  // namespace quarrix::testing
