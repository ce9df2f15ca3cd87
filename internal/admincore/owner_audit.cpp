// Audit records of the owner's own SSH and SFTP work on the configured device.
#include <algorithm>
#include <array>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"

namespace quarrix::admincore {

namespace {

constexpr std::array<std::string_view, 8> kOwnerFileActions = {
    "list", "read", "write", "upload", "download", "mkdir", "remove", "rename"};

// ^[0-9a-f]{32}$
bool RequestIdentifier(std::string_view s) {
  // The length test also rejects an empty string, and uppercase hex digits do not pass.
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Shared by both Owner calls, so SSH and SFTP records use the same three outcomes.
bool OwnerResult(std::string_view r) { return r == "started" || r == "completed" || r == "failed"; }

}  // namespace

// Checks all three inputs before loading any state, so a refused call leaves no record.
base::Status Client::RecordOwnerAccess(std::string_view request_id, std::string_view action,
                                       std::string_view result) const {
  if (!RequestIdentifier(request_id)) return base::Error("invalid Owner access request");
  if (action != "exec" && action != "tcp-forward")
    return base::Error("invalid Owner access action");
  if (!OwnerResult(result)) return base::Error("invalid Owner access result");
  StreamlessAudit a = TRY(streamlessAudit(*this));
  audit::Event e = baseAuditEvent(a.local, a.record, "privileged-action");
  e.RequestID = std::string(request_id);
  // The prefix keeps this apart from an AI tool's "exec", which is recorded under that bare name:
  // here "exec" becomes "owner-ssh:exec".
  e.Action = "owner-ssh:" + std::string(action);
  e = operationAuditEvent(a.record, std::move(e));
  e.Result = std::string(result);
  return a.writer->Record(e);
}

base::Status Client::RecordOwnerFile(std::string_view request_id, std::string_view action,
                                     std::string_view result, int64_t bytes) const {
  // Zero bytes is accepted, since a "mkdir" or a "started" record may have moved no data; a
  // negative count is refused.
  if (!RequestIdentifier(request_id) || bytes < 0) {
    return base::Error("invalid Owner file audit metadata");
  }
  if (std::find(kOwnerFileActions.begin(), kOwnerFileActions.end(), action) ==
      kOwnerFileActions.end()) {
    return base::Error("invalid Owner file action");
  }
  if (!OwnerResult(result)) return base::Error("invalid Owner file result");
  StreamlessAudit a = TRY(streamlessAudit(*this));
  audit::Event e = baseAuditEvent(a.local, a.record, "privileged-action");
  e.RequestID = std::string(request_id);
  // The action was checked before the prefix goes on, so "list" is stored as "owner-sftp:list".
  e.Action = "owner-sftp:" + std::string(action);
  e.Bytes = bytes;
  e = operationAuditEvent(a.record, std::move(e));
  e.Result = std::string(result);
  return a.writer->Record(e);
}

}  // namespace quarrix::admincore
