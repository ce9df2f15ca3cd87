/*
 * Runs one exchange on a connection: the request is checked, sent as one frame and answered by one
 * frame, and a reported failure becomes an error.
 */
#include "internal/privileged/client.h"

#include "internal/base/strings.h"
#include "internal/protocol/frame.h"

namespace quarrix::privileged {

namespace {

base::Error Remote(const Response& resp) {
  const std::string_view stderr_text = base::TrimSpace(resp.Stderr);
  base::Error err = stderr_text.empty()
                        ? base::Errorf("privileged action failed (%s)", resp.Code)
                        : base::Errorf("privileged action failed (%s): %s", resp.Code, stderr_text);
  return err.WithDetail(RemoteError{resp});
}

}  // namespace

base::Result<Response> Call(const base::Context& ctx, base::Conn& conn, const Request& req) {
  // The empty time makes the check use the current clock, so an expired request fails before
  // anything is written.
  TRY(ValidateRequest({}, req));
  if (auto deadline = ctx.Deadline()) TRY(conn.SetDeadline(*deadline));
  TRY(protocol::Write(conn, req));
  Response resp;
  TRY(protocol::Read(conn, resp));
  // This comes before the OK test, so a mismatched or oversized answer never becomes a
  // RemoteError.
  if (resp.Version != kVersion || resp.RequestID != req.RequestID ||
      resp.Stdout.size() + resp.Stderr.size() > kMaxOutput) {
    return base::Error("invalid privileged action response");
  }
  if (!resp.OK) return Remote(resp);
  return resp;
}

}  // namespace quarrix::privileged
