// The grant store and the call pipeline of the outside-AI service. The
// console creates one Manager, fills its hooks once, and then calls it from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/aiauth/types.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace quarrix::aiauth {

// One grant: what one outside tool may do on which devices until when.
struct Grant {
  std::string ID;
  std::string Name;
  std::vector<Device> Devices;
  std::string Permission;  // "read" or "write"
  std::string CreatedAt;   // RFC 3339, UTC
  std::string ExpiresAt;   // empty: no expiry
  std::string RevokedAt;   // empty: not revoked
  std::string Status;      // "active", "expired" or "revoked" when read

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using G = Grant;
    using base::J;
    constexpr unsigned o = base::kJSONOmitEmpty;
    return base::FieldList(J("id", &G::ID), J("name", &G::Name), J("devices", &G::Devices),
                           J("permission", &G::Permission), J("created_at", &G::CreatedAt),
                           J("expires_at", &G::ExpiresAt, o), J("revoked_at", &G::RevokedAt, o),
                           J("status", &G::Status));
  }
  bool operator==(const Grant&) const = default;
};

// What Create returns; the code is shown this once and never stored.
struct Created {
  aiauth::Grant Grant;
  std::string Code;
  std::string Instructions;  // left empty by Create; see Instructions()

  static constexpr auto Fields() {
    using C = Created;
    using base::J;
    return base::FieldList(J("grant", &C::Grant), J("code", &C::Code),
                           J("instructions", &C::Instructions));
  }
};

// Carried by the context of every running operation, for its audit records.
struct ExecutionInfo {
  std::string GrantID;
  std::string RequestID;
};
// The ExecutionInfo of a running operation's context, or nullptr.
const ExecutionInfo* ExecutionFrom(const base::Context& ctx);

// What an executor returns: a result, an error, or both (a failed
// operation may still have produced a result).
struct Outcome {
  std::optional<base::JsonValue> Result;
  std::optional<base::Error> Err;
};

// One grant as the grant file keeps it: only the code's hash.
struct StoredGrant {
  aiauth::Grant Grant;
  std::string CodeHash;

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using S = StoredGrant;
    using base::J;
    return base::FieldList(J("grant", &S::Grant), J("code_hash", &S::CodeHash));
  }
};

// The activity gate and the feature switch as their owner last published
// them: what BeginOperation and Enabled would answer now.
struct Switches {
  bool GateOpen = false;
  bool Enabled = false;
};

class Manager;
// Loads the grant file at path; a missing file gives an empty store.
base::Result<std::unique_ptr<Manager>> NewManager(std::string path);

class Manager {
 public:

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Hooks, set once before the manager is used.
  // The activity gate: an end function, or the reason nothing may start.
  std::function<base::Result<std::function<void()>>()> BeginOperation;
  std::function<bool()> Enabled;  // missing counts as off
  // A device's current access binding.
  std::function<base::Result<std::string>(const Device&)> Binding;
  // Looks at the request alone: it also runs on the service's threads.
  std::function<base::Status(const Request&)> Validate;
  // Whether a non-changing request needs the owner's approval.
  std::function<bool(const Request&)> NeedsApproval;
  std::function<Outcome(const base::Context&, const Request&, const Device&)> Execute;
  base::NowFunc Now;
  // Reads the published switches at once, without waiting. Their owner
  // publishes them under the lock that BeginOperation and Enabled read,
  // whenever one changes. Missing: every call runs the whole pipeline.
  std::function<Switches()> Published;

  // The grant store.
  base::Result<Created> Create(std::string_view name, std::string_view permission,
                               const std::vector<Device>& devices, int64_t hours);
  // Every grant, newest first, with its status as of now.
  std::vector<Grant> Grants();
  base::Status Revoke(std::string_view id);

  // The call pipeline: every outcome is inside the response.
  Response Call(const base::Context& ctx, std::string_view code, const Request& request);
  // The response of a call that its first checks refuse, decided from the
  // published switches and grants without calling BeginOperation or Enabled
  // and without waiting for any lock; nothing when the call must run whole.
  // Call would answer the same at that moment.
  std::optional<Response> EarlyRefusal(std::string_view code, const Request& request);
  base::Status Decide(std::string_view approval_id, bool approve);
  // Pending and approved approvals, soonest expiry first.
  std::vector<Approval> Approvals();
  // Cancels every running operation and drops every approval.
  void CancelAll();

 private:
  struct Pending {
    aiauth::Approval Approval;
    base::WallTime Expires;
  };
  // What authenticating a code reads of one grant.
  struct Credential {
    std::string CodeHash;
    std::string RevokedAt;
    std::string ExpiresAt;
  };
  using Credentials = std::map<std::string, Credential, std::less<>>;
  friend base::Result<std::unique_ptr<Manager>> NewManager(std::string path);
  explicit Manager(std::string path);

  base::Status saveLocked();
  std::string status(std::string_view revoked_at, std::string_view expires_at) const;
  std::string status(const Grant& g) const { return status(g.RevokedAt, g.ExpiresAt); }
  // The identifier of the active grant that code opens, or the refusal.
  base::Result<std::string> authenticate(const Credentials& grants, std::string_view code) const;
  base::Result<Grant> authenticateLocked(std::string_view code);
  // Publishes the credentials of records_; after every change to it.
  void publishLocked();
  // The steps of a call between the gate and the code.
  std::optional<Error> requestRefusal(bool enabled, const Request& request) const;
  void cleanPendingLocked();
  // Drops the oldest revoked or expired grants without running operations
  // until one more grant of adding bytes fits the store's bounds; returns
  // what it dropped.
  base::Result<std::vector<StoredGrant>> makeRoomLocked(size_t adding);
  Response run(std::unique_lock<std::mutex>& lock, const base::Context& ctx, Response resp,
               const Grant& grant, const Request& request, const Device* target);

  std::mutex mu_;  // guards records_, pending_ and active_
  const std::string path_;
  std::map<std::string, StoredGrant> records_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::map<std::string, base::CancelFunc>> active_;
  // records_' credentials as of its last change, read without mu_.
  std::atomic<std::shared_ptr<const Credentials>> credentials_;
};

// The text the owner hands to the outside tool with a new grant's code.
std::string Instructions(const Grant& grant, std::string_view code);

}  // namespace quarrix::aiauth
