// What device operations and the AI features write into the audit log.
#include <algorithm>
#include <array>

#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/audit/log.h"
#include "internal/base/encoding.h"

namespace quarrix::admincore {

namespace {

// Recorded in place of a device's reason code that is no valid audit field.
constexpr std::string_view kInvalidDeviceCode = "invalid-device-code";

// Tool names that the operator calls accept; anything else is refused before a record is written.
// The array length is spelled out, so a new name needs the count raised as well.
constexpr std::array<std::string_view, 10> kOperatorAuditTools = {
    "inspect_device", "host_snapshot", "host_probe",   "exec",        "file_list",
    "file_read",      "file_write",    "start_tunnel", "stop_tunnel", "privileged_action"};

// A separate vocabulary from the operator tools: here reading is "file.read", there it is
// "file_read".
constexpr std::array<std::string_view, 7> kExternalAIOperations = {
    "exec", "inspect", "file.list", "file.read", "file.write", "file.upload", "file.download"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// ^[A-Za-z0-9_-]{22}$
bool ExternalAIIdentifier(std::string_view s) {
  // The length test also turns away an empty string, which all_of alone would accept.
  return s.size() == 22 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

// At most 128 bytes, none of them a line break or a zero byte.
bool AuditSafeText(std::string_view s) {
  // The explicit length 3 keeps the zero byte in the search set; built from the bare literal, the
  // view would end before it. A text of 128 bytes passes, one of 129 does not. An empty text
  // passes too, so a caller that needs a value has to test for that itself.
  return s.size() <= 128 && s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

}  // namespace

bool operatorAuditTool(std::string_view tool) { return OneOf(kOperatorAuditTools, tool); }

// Adds to an event the authority it was done under. The direct branch reads ActorSubject and
// ActorInstance from the event, so baseAuditEvent must have filled them first. Result, ReasonCode
// and Bytes are left as they came.
audit::Event operationAuditEvent(const state::PairingRecord& r, audit::Event e) {
  e.AuthorizationKind = r.AuthorizationKind.empty() ? "direct-pairing" : r.AuthorizationKind;
  e.AuthorizationID = r.AuthorizationID.empty() ? r.PairingID : r.AuthorizationID;
  e.IssuerSubject = r.IssuerSubject;
  e.IssuerInstance = r.IssuerInstance;
  // In a direct pairing the actor is its own issuer, so the issuer fields copied from the record
  // just above are replaced.
  if (e.AuthorizationKind == "direct-pairing") {
    e.IssuerSubject = e.ActorSubject;
    e.IssuerInstance = e.ActorInstance;
    // The label moves with UpdatedAtUnix: pairing "p1" updated at 1700000000 gives
    // "direct:p1:1700000000".
    e.PolicyVersion = base::Sprintf("direct:%s:%d", e.AuthorizationID, r.UpdatedAtUnix);
  } else {
    // A delegation is labelled by its end time instead, so ID "d7" with NotAfterUnix 1800000000
    // gives "delegation:d7:1800000000".
    e.PolicyVersion = base::Sprintf("delegation:%s:%d", e.AuthorizationID, r.NotAfterUnix);
  }
  return e;
}

base::Result<std::string> randomID() { return base::RandomHex(16); }

base::Result<std::string> NewRequestID() { return randomID(); }

// Fills only the type and the two parties: the local identity is the actor, the paired peer the
// agent. Callers add the request fields, then pass the event through operationAuditEvent.
audit::Event baseAuditEvent(const node::Local& local, const state::PairingRecord& record,
                            std::string_view type) {
  audit::Event e;
  e.Type = std::string(type);
  e.ActorSubject = local.Data.Local.SubjectID;
  e.ActorInstance = local.Data.Local.DeviceInstanceID;
  e.AgentSubject = record.Peer.SubjectID;
  e.AgentInstance = record.Peer.DeviceInstanceID;
  return e;
}

// Collects what a record needs when no session is open: local state, the paired agent's record and
// a writer. If one of the three fails, the call ends and nothing is recorded.
base::Result<StreamlessAudit> streamlessAudit(const Client& c) {
  const admincore::Config& config = configOf(c);
  node::Local local = TRY(load(c));
  state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", config.AgentSubject, config.AgentInstance));
  // The writer is made before local is moved into the result, since auditWriter reads it.
  std::shared_ptr<audit::Writer> writer = TRY(auditWriter(c, local));
  return StreamlessAudit{std::move(local), std::move(record), std::move(writer)};
}

// Writes the "started" record and hands back an object only if that write succeeded, so a caller
// that waits for it does not begin without an opening record.
base::Result<OperationAudit> OperationAudit::Start(const Client& client, const SecureSession& s,
                                                   std::string_view type,
                                                   std::string_view request_id,
                                                   std::string_view action,
                                                   std::string_view resource) {
  std::shared_ptr<audit::Writer> writer = TRY(auditWriter(client, s.Local));
  audit::Event e = baseAuditEvent(s.Local, s.Pairing, type);
  e.SessionID = s.Info.SessionID;
  e.RequestID = std::string(request_id);
  e.Action = std::string(action);
  e.Resource = std::string(resource);
  e = operationAuditEvent(s.Pairing, std::move(e));
  e.Result = "started";
  TRY(writer->Record(e));
  return OperationAudit(std::move(writer), std::move(e));
}

base::Status OperationAudit::Finish(std::string_view result, std::string_view reason_code,
                                    int64_t bytes) {
  // A copy of the started event, so the final record carries the same request ID, session ID and
  // authorization, and event_ keeps its first state.
  audit::Event e = event_;
  e.Result = std::string(result);
  // A device's code that the log cannot hold must not cost the operation its
  // final record.
  e.ReasonCode = audit::ValidField(reason_code) ? std::string(reason_code)
                                                : std::string(kInvalidDeviceCode);
  e.Bytes = bytes;
  return writer_->Record(e);
}

base::Status Client::RecordOperatorTask(std::string_view request_id, std::string_view tool,
                                        std::string_view result, std::string_view reason,
                                        std::string_view resource,
                                        std::string_view session_id) const {
  if (!operatorAuditTool(tool)) return base::Error("unsupported operator tool");
  if (resource.size() > 128) return base::Error("invalid task audit metadata");
  StreamlessAudit a = TRY(streamlessAudit(*this));
  audit::Event e = baseAuditEvent(a.local, a.record, "ai-tool");
  e.RequestID = std::string(request_id);
  e.SessionID = std::string(session_id);
  e.Action = std::string(tool);
  e.Resource = std::string(resource);
  e = operationAuditEvent(a.record, std::move(e));
  e.Result = std::string(result);
  e.ReasonCode = std::string(reason);
  return a.writer->Record(e);
}

// Shared by BeginOperatorTool and FinishOperatorTool, which check the inputs first; SessionID and
// Resource stay unset.
base::Status recordOperatorTool(const Client& c, std::string_view request_id, std::string_view tool,
                                std::string_view result, std::string_view reason) {
  StreamlessAudit a = TRY(streamlessAudit(c));
  audit::Event e = baseAuditEvent(a.local, a.record, "ai-tool");
  e.RequestID = std::string(request_id);
  e.Action = std::string(tool);
  e = operationAuditEvent(a.record, std::move(e));
  e.Result = std::string(result);
  e.ReasonCode = std::string(reason);
  return a.writer->Record(e);
}

base::Result<std::string> Client::BeginOperatorTool(std::string_view tool) const {
  if (!operatorAuditTool(tool)) return base::Error("unsupported operator tool audit type");
  std::string id = TRY(randomID());
  // The ID is returned only once the started record is written. The caller must keep it for
  // FinishOperatorTool, as it ties the two records together.
  TRY(recordOperatorTool(*this, id, tool, "started", ""));
  return id;
}

base::Status Client::FinishOperatorTool(std::string_view request_id, std::string_view tool,
                                        std::string_view result, std::string_view reason) const {
  if (request_id.empty() || !AuditSafeText(request_id)) {
    return base::Error("invalid operator tool audit request");
  }
  if (!operatorAuditTool(tool)) return base::Error("unsupported operator tool audit type");
  // "started" is refused here; that record belongs to BeginOperatorTool.
  if (result != "completed" && result != "failed") {
    return base::Error("operator tool audit result must be completed or failed");
  }
  if (!AuditSafeText(reason)) return base::Error("invalid operator tool audit reason");
  return recordOperatorTool(*this, request_id, tool, result, reason);
}

base::Status Client::RecordExternalAIOperation(std::string_view grant_id,
                                               std::string_view request_id,
                                               std::string_view operation,
                                               std::string_view outcome) const {
  if (!ExternalAIIdentifier(grant_id) || !ExternalAIIdentifier(request_id)) {
    return base::Error("invalid external AI audit identity");
  }
  if (!OneOf(kExternalAIOperations, operation)) {
    return base::Error("invalid external AI audit operation");
  }
  if (outcome != "started" && outcome != "completed" && outcome != "failed") {
    return base::Error("invalid external AI audit outcome");
  }
  StreamlessAudit a = TRY(streamlessAudit(*this));
  audit::Event e = baseAuditEvent(a.local, a.record, "ai-tool");
  e.RequestID = std::string(request_id);
  e.Action = std::string(operation);
  e = operationAuditEvent(a.record, std::move(e));
  // The owner's grant authorises the operation; the label stays the pairing's.
  e.AuthorizationKind = "external-ai-grant";
  // Kind and ID must be set after operationAuditEvent, which would otherwise overwrite them with
  // the pairing's values. PolicyVersion was built before this, so it still names the pairing's
  // authorization.
  e.AuthorizationID = std::string(grant_id);
  e.Result = std::string(outcome);
  return a.writer->Record(e);
}

}  // namespace quarrix::admincore
