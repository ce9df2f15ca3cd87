// The call pipeline: authentication, the grant's checks, the owner's
// approvals and the run of one operation.
#include <algorithm>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/manager.h"
#include "internal/base/encoding.h"
#include "internal/base/scope.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::aiauth {

namespace {

// run stores the grant and request ids under this key, and ExecutionFrom reads them back. Code in
// other files gets at the value through ExecutionFrom, since the key is local here.
const base::ContextKey<ExecutionInfo> executionKey;

// An upper bound: the approval ends sooner if its grant does.
constexpr auto kApprovalLifetime = std::chrono::minutes(5);
// Used when the request's timeout is zero or negative.
constexpr int64_t kDefaultTimeoutSeconds = 120;

// For failures that bring no Error record of their own, such as a failed random id or an
// executor's plain error.
Error Remote(std::string message) { return Error{"remote", "operation_failed", std::move(message), false}; }

// Takes a copy, so whatever the caller has filled in by then, such as the grant id, device or
// approval, goes out with the refusal.
Response Refuse(Response resp, Error e) {
  resp.Error = std::move(e);
  return resp;
}

// Recovers the record that AsError wrapped, so a refusal keeps its code on the way through
// base::Result. Other errors keep only their text.
Error FromError(const base::Error& err) {
  if (auto e = base::As<Error>(err)) return *e;
  return Remote(err.Message());
}

// The first device of the grant with exactly this instance, or nullptr.
const Device* FindTarget(const Grant& grant, std::string_view instance) {
  // The pointer leads into grant.Devices and is void once that grant is assigned anew.
  for (const Device& d : grant.Devices) {
    if (d.Instance == instance) return &d;
  }
  return nullptr;
}

std::string Preview(const base::Bytes& payload) {
  std::string_view text = base::AsString(payload);
  // A payload of exactly kPreviewBytes is shown whole; one more byte brings the cut and the
  // marker.
  if (text.size() <= kPreviewBytes) return std::string(text);
  // Cut by bytes: a character split here is written as U+FFFD.
  return std::string(text.substr(0, kPreviewBytes)) + "\n[preview truncated]";
}

}  // namespace

const ExecutionInfo* ExecutionFrom(const base::Context& ctx) { return ctx.Value(executionKey); }

// Works only on the map it is given and takes no lock, so EarlyRefusal can use it without mu_. A
// code is the prefix, the grant's id, one dot and a last part; the result is the id.
base::Result<std::string> Manager::authenticate(const Credentials& grants,
                                                 std::string_view code) const {
  // The length is checked before anything is hashed, which bounds the work spent on a huge input.
  if (code.size() > kMaxCodeBytes || !code.starts_with(kCodePrefix)) {
    return Refusal("authorization_required", "Use the authorization code copied from Sorvenet")
        .AsError();
  }
  // A malformed code, an unknown id and a wrong last part share this answer, so the caller cannot
  // learn which ids exist.
  const base::Error invalid = Refusal("authorization_invalid", "Invalid authorization code").AsError();
  std::string_view rest = code.substr(kCodePrefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) {
    return invalid;
  }
  auto it = grants.find(rest.substr(0, dot));
  if (it == grants.end()) return invalid;
  // The hash covers the whole code, prefix and id included. It is compared before the status, so
  // only a holder of the right code learns that a grant is revoked or expired.
  if (!digestsEqual(hashCode(code), it->second.CodeHash)) return invalid;
  const std::string st = status(it->second.RevokedAt, it->second.ExpiresAt);
  if (st != "active") {
    return Refusal("authorization_" + st,
                   "Authorization is " + st + "; create a new one in Sorvenet")
        .AsError();
  }
  return it->first;
}

// The caller holds mu_. The grant is returned as a copy, which Call goes on using after it lets go
// of the lock.
base::Result<Grant> Manager::authenticateLocked(std::string_view code) {
  // Published under mu_, so it is records_ as they are now.
  const std::string id = TRY(authenticate(*credentials_.load(), code));
  return records_.at(id).Grant;
}

// The caller holds mu_ and has finished changing records_. The new map is built aside and stored
// in one step; a reader with the earlier one keeps it alive through its shared_ptr. Without this
// call after a change, authenticate would still judge by the old hashes and times.
void Manager::publishLocked() {
  auto grants = std::make_shared<Credentials>();
  for (const auto& [id, s] : records_) {
    grants->emplace(id, Credential{s.CodeHash, s.Grant.RevokedAt, s.Grant.ExpiresAt});
  }
  credentials_.store(std::move(grants));
}

// Shared by EarlyRefusal and Call so that both refuse in the same order and words. The switch
// comes as an argument because they read it from different places. The Validate hook sees only
// requests that passed their own check.
std::optional<Error> Manager::requestRefusal(bool enabled, const Request& request) const {
  if (!enabled) {
    return Refusal("authorization_disabled",
                   "AI authorization is disabled; this entry does not fall back to Owner access");
  }
  if (auto v = request.Validate(); !v) return Refusal("invalid_request", v.error().Message());
  if (Validate) {
    if (auto v = Validate(request); !v) return Refusal("invalid_request", v.error().Message());
  }
  return std::nullopt;
}

// An empty result decides nothing: the request must still go through Call. No lock is taken here
// and the hooks that may block are not called.
std::optional<Response> Manager::EarlyRefusal(std::string_view code, const Request& request) {
  if (!Published) return std::nullopt;
  const Switches now = Published();
  // A closed gate's own words come from BeginOperation.
  if (BeginOperation && !now.GateOpen) return std::nullopt;
  Response resp;
  resp.Schema = kSchema;
  resp.Operation = request.Operation;
  // Enabled is only tested for being set, as Call does; its value comes from the published
  // switches.
  if (auto e = requestRefusal(Enabled && now.Enabled, request)) return Refuse(resp, *e);
  if (auto g = authenticate(*credentials_.load(), code); !g) {
    return Refuse(resp, FromError(g.error()));
  }
  return std::nullopt;
}

// The caller holds mu_. Approved entries lapse like pending ones, and the end is inclusive: an
// approval that expires at 12:05 is gone at 12:05 exactly.
void Manager::cleanPendingLocked() {
  const base::WallTime now = Now();
  std::erase_if(pending_, [&](const auto& p) {
    auto g = records_.find(p.second.Approval.GrantID);
    return g == records_.end() || status(g->second.Grant) != "active" || p.second.Expires <= now;
  });
}

// Checks run in two rounds. The first works on a copy of the grant, so the Binding hook is called
// without mu_; the second repeats the switch and the authentication under mu_, which is then held
// until run has registered the operation.
Response Manager::Call(const base::Context& ctx, std::string_view code, const Request& request) {
  Response resp;
  resp.Schema = kSchema;
  resp.Operation = request.Operation;

  std::function<void()> end;
  // Declared before the locks below, so on every return the gate is ended after mu_ has been
  // released.
  auto ender = base::ScopeExit([&] {
    if (end) end();
  });
  if (BeginOperation) {
    auto begun = BeginOperation();
    if (!begun) return Refuse(resp, Refusal("update_in_progress", begun.error().Message()));
    end = std::move(*begun);
  }
  if (auto e = requestRefusal(Enabled && Enabled(), request)) return Refuse(resp, *e);
  Grant grant;
  {
    std::lock_guard lock(mu_);
    auto g = authenticateLocked(code);
    if (!g) return Refuse(resp, FromError(g.error()));
    grant = std::move(*g);
  }
  resp.GrantID = grant.ID;

  // One changed device refuses the whole grant, even when the request names another device or
  // none. A binding that cannot be read counts as changed.
  for (const Device& d : grant.Devices) {
    if (!Binding) return Refuse(resp, Refusal("binding_unavailable", "Device binding unavailable"));
    auto current = Binding(d);
    if (!current || *current != d.Binding) {
      return Refuse(resp, Refusal("authorization_changed",
                                  "Device identity or access settings changed; create a new "
                                  "authorization"));
    }
  }
  const Device* target = FindTarget(grant, request.Instance);
  // Only "devices" gets past here without a target; run relies on this when it dereferences the
  // pointer.
  if (target == nullptr && request.Operation != "devices") {
    return Refuse(resp, Refusal("device_not_authorized", "Device is outside this authorization"));
  }
  if (target != nullptr) {
    resp.Device = *target;
    // Cleared in the response's copy only; the executor still receives the stored binding.
    resp.Device->Binding.clear();
  }
  if (request.Mutation() && grant.Permission != "write") {
    return Refuse(resp, Refusal("read_only",
                                "Read-only authorization cannot run commands or modify files"));
  }
  const std::string digest = request.Digest();
  // The hook can ask for an approval on a read too, so read-only grants may also have to wait for
  // one.
  const bool needs_approval =
      request.Mutation() || (NeedsApproval && NeedsApproval(request));

  // The grant may have been revoked or the switch turned off while mu_ was free, so both are asked
  // again. Enabled runs under mu_ here and must not call back into methods that lock it.
  std::unique_lock lock(mu_);
  if (!Enabled || !Enabled()) {
    return Refuse(resp, Refusal("authorization_disabled", "AI authorization is disabled"));
  }
  {
    auto g = authenticateLocked(code);
    if (!g) return Refuse(resp, FromError(g.error()));
    // The assignment replaces the device list, which leaves the earlier target pointer dangling.
    grant = std::move(*g);
    // The grant's devices are those just read; find the target among them.
    target = FindTarget(grant, request.Instance);
  }
  // Done first, so that lapsed approvals neither match below nor count towards the limit.
  cleanPendingLocked();
  if (needs_approval && !request.ApprovalID.empty()) {
    auto it = pending_.find(request.ApprovalID);
    if (it == pending_.end() || it->second.Approval.GrantID != grant.ID ||
        !digestsEqual(it->second.Approval.Digest, digest) ||
        it->second.Approval.Status != "approved") {
      return Refuse(resp, Refusal("approval_invalid",
                                  "Approval is missing, changed, expired or already used"));
    }
    // Used up before the run and under the same lock, so two calls with one id cannot both go on.
    // It stays used if the operation then fails.
    pending_.erase(it);
  } else if (needs_approval) {
    // Repeating a request returns its stored approval instead of adding one. An approved entry is
    // returned as well: the caller must still name its id.
    for (const auto& [id, p] : pending_) {
      if (p.Approval.GrantID == grant.ID && digestsEqual(p.Approval.Digest, digest)) {
        resp.Approval = p.Approval;
        return Refuse(resp, Refusal("approval_required",
                                    "Confirm this exact operation in Sorvenet, then repeat with "
                                    "--approval ID"));
      }
    }
    // Counts the approvals of all grants together.
    if (pending_.size() >= kMaxApprovals) {
      return Refuse(resp, Refusal("approval_limit", "Finish existing approvals first"));
    }
    auto id = randomCode(16);
    if (!id) return Refuse(resp, Remote(id.error().Message()));
    const base::WallTime now = Now();
    Approval a;
    a.ID = *id;
    a.GrantID = grant.ID;
    a.GrantName = grant.Name;
    a.Instance = request.Instance;
    a.DeviceName = target != nullptr ? target->Name : "";
    a.Operation = request.Operation;
    a.Argv = request.Argv;
    a.Path = request.Path;
    a.Overwrite = request.Overwrite;
    a.TimeoutSeconds = request.TimeoutSeconds;
    a.Digest = digest;
    a.Status = "pending";
    base::WallTime expires = now + kApprovalLifetime;
    a.ExpiresAt = localText(expires, true);
    if (!grant.ExpiresAt.empty()) {
      // With 12:00 now and a grant ending at 12:02, the approval ends at 12:02, not 12:05. An
      // unreadable expiry counts as now, so the approval lapses at once.
      const base::WallTime grant_expiry = parseTime(grant.ExpiresAt).value_or(now);
      if (grant_expiry < expires) {
        expires = grant_expiry;
        a.ExpiresAt = grant.ExpiresAt;
      }
    }
    const base::Bytes* payload = nullptr;
    base::Bytes content;
    if (request.Operation == "file.write") {
      content = base::ToBytes(request.Content);
      payload = &content;
    } else if (request.Operation == "file.upload") {
      payload = &request.Data;
    } else if (request.Operation == "exec" && !request.Stdin.empty()) {
      payload = &request.Stdin;
    }
    if (payload != nullptr) {
      // Hash and size cover the whole payload, even where the preview is cut. Uploads get no
      // preview.
      a.ContentSHA256 = base::HexEncode(tls::cryptoutil::Sha256(*payload));
      a.ContentBytes = static_cast<int64_t>(payload->size());
      if (request.Operation != "file.upload") a.ContentPreview = Preview(*payload);
    }
    pending_.emplace(a.ID, Pending{a, expires});
    resp.Approval = std::move(a);
    return Refuse(resp, Refusal("approval_required",
                                "Confirm this exact operation in Sorvenet, then repeat with "
                                "--approval ID"));
  } else if (!request.ApprovalID.empty()) {
    // An id on an operation that needs none is refused, not ignored.
    return Refuse(resp,
                  Refusal("approval_invalid", "This operation does not accept an approval"));
  }
  return run(lock, ctx, std::move(resp), grant, request, target);
}

// Entered and left with mu_ held; it is free only while the operation runs.
Response Manager::run(std::unique_lock<std::mutex>& lock, const base::Context& ctx, Response resp,
                      const Grant& grant, const Request& request, const Device* target) {
  const base::WallTime now = Now();
  base::Duration limit = std::chrono::seconds(
      request.TimeoutSeconds > 0 ? request.TimeoutSeconds : kDefaultTimeoutSeconds);
  if (!grant.ExpiresAt.empty()) {
    if (auto expiry = parseTime(grant.ExpiresAt)) {
      // A request for 1800 seconds on a grant with 30 seconds left gets 30.
      limit = std::min(limit, std::chrono::duration_cast<base::Duration>(*expiry - now));
    }
  }
  auto request_id = randomCode(16);
  if (!request_id) return Refuse(resp, Remote(request_id.error().Message()));
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  auto scoped = run_ctx.WithValue(executionKey, ExecutionInfo{grant.ID, *request_id});
  // Registered before the unlock, so a CancelAll that comes next finds the run.
  active_[grant.ID][*request_id] = cancel;

  Outcome out;
  lock.unlock();
  if (request.Operation == "devices") {
    base::JsonValue result = base::JsonValue::Object();
    std::vector<Device> devices = grant.Devices;
    for (Device& d : devices) d.Binding.clear();
    auto parsed = base::ParseJSON(base::ToJSON(devices));
    result.Members().push_back({"devices", parsed ? *parsed : base::JsonValue()});
    result.Members().push_back({"expires_at", grant.ExpiresAt.empty()
                                                  ? base::JsonValue()
                                                  : base::JsonValue::String(grant.ExpiresAt)});
    result.Members().push_back({"permission", base::JsonValue::String(grant.Permission)});
    out.Result = std::move(result);
  } else if (!Execute) {
    out.Err = base::Error("execution unavailable");
  } else if (auto err = scoped.Err()) {
    // Already canceled or past its deadline: the executor is not started.
    out.Err = *err;
  } else {
    out = Execute(scoped, request, *target);
  }
  lock.lock();
  // Looked up afresh, since other calls may have changed the map meanwhile. Empty entries go, so
  // that active_ does not keep finished grants.
  if (auto a = active_.find(grant.ID); a != active_.end()) {
    a->second.erase(*request_id);
    if (a->second.empty()) active_.erase(a);
  }
  // Must be read before cancel, which would itself end the context.
  const bool ended = scoped.Done();
  cancel();

  // Kept even when an error follows. The executor's own error takes precedence over the
  // cancellation message.
  resp.Result = std::move(out.Result);
  if (out.Err) {
    resp.Error = FromError(*out.Err);
  } else if (ended) {
    resp.Error = Refusal("operation_canceled",
                         "Operation ended after cancellation or expiry; inspect before retrying");
  } else {
    resp.OK = true;
  }
  return resp;
}

// Approving keeps the entry and its expiry for the call that will use it; rejecting erases it, so
// the same request would start a new approval.
base::Status Manager::Decide(std::string_view approval_id, bool approve) {
  if (!Enabled || !Enabled()) {
    return Refusal("authorization_disabled", "AI authorization is disabled").AsError();
  }
  std::lock_guard lock(mu_);
  cleanPendingLocked();
  auto it = pending_.find(std::string(approval_id));
  if (it == pending_.end() || it->second.Approval.Status != "pending") {
    return base::Error("approval is expired or already decided");
  }
  if (approve) {
    it->second.Approval.Status = "approved";
  } else {
    pending_.erase(it);
  }
  return base::Ok();
}

std::vector<Approval> Manager::Approvals() {
  std::lock_guard lock(mu_);
  cleanPendingLocked();
  // Sorted by pointer to avoid moving whole approvals; the pointers hold because mu_ is kept.
  // Soonest to expire comes first.
  std::vector<const Pending*> list;
  for (const auto& [id, p] : pending_) list.push_back(&p);
  std::stable_sort(list.begin(), list.end(),
                   [](const Pending* a, const Pending* b) { return a->Expires < b->Expires; });
  std::vector<Approval> out;
  out.reserve(list.size());
  for (const Pending* p : list) out.push_back(p->Approval);
  return out;
}

// Only signals the runs and does not wait; each one removes its own active_ entry in run.
// Approvals already granted but not yet used are dropped too.
void Manager::CancelAll() {
  std::lock_guard lock(mu_);
  for (const auto& [grant, runs] : active_) {
    for (const auto& [request, cancel] : runs) cancel();
  }
  pending_.clear();
}

}  // namespace quarrix::aiauth
