/*
 * Answers one privileged-action request per stream from an in-memory set of units, restart counts
 * and journals. The handler runs Serve, which copies the faults, reads and records the request,
 * lets Perform work out the honest answer, and only then bends and writes it. Tests set up units
 * and faults and read the records from other threads, so mu_ guards all of that state. Perform
 * takes mu_ itself, so Serve must have let go of it before the call.
 */
#include "testing/device/privileged.h"

#include <algorithm>

#include "internal/base/time.h"
#include "internal/protocol/frame.h"
#include "testing/device/agent_internal.h"

namespace quarrix::testing {

namespace {

// Exactly 32 lowercase digits: "AB..." in capitals fails, as does a shorter or longer id.
bool Hex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The part before ".service" must have 1 to 128 characters, so whole names run from 9 to 136. A
// slash or a space fails the check, which keeps paths out.
bool UnitName(const std::string& s) {
  const std::string suffix = ".service";
  if (s.size() <= suffix.size() || s.size() > 128 + suffix.size() || !s.ends_with(suffix)) {
    return false;
  }
  return std::all_of(s.begin(), s.end() - static_cast<long>(suffix.size()), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '@' ||
           c == ':' || c == '-';
  });
}

}  // namespace

// The captured shared pointer keeps this object alive as long as the handler exists, even if the
// test drops its own.
AgentStreamHandler DevicePrivileged::Handler() {
  return [self = shared_from_this()](const AgentSession&, base::Conn& conn) { self->Serve(conn); };
}

void DevicePrivileged::SetFaults(const DevicePrivilegedFaults& faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
}

void DevicePrivileged::SetUnit(const std::string& name, FakeUnit unit) {
  std::lock_guard lk(mu_);
  units_[name] = std::move(unit);
}

std::vector<privwire::Request> DevicePrivileged::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

int DevicePrivileged::Restarts(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = restarts_.find(name);
  return it == restarts_.end() ? 0 : it->second;
}

// Counts requests since the object was made, not since the call, so n must include earlier ones.
bool DevicePrivileged::WaitRequests(size_t n, base::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

// The checks run in a fixed order: shape, expiry, unit, action. An unknown action on an unknown
// unit is therefore answered "unit-not-found".
privwire::Response DevicePrivileged::Perform(const privwire::Request& req) {
  privwire::Response r;
  r.version = 1;
  r.request_id = req.request_id;
  auto refuse = [&](std::string code, int32_t exit_code, std::string err) {
    r.ok = false;
    r.code = std::move(code);
    r.exit_code = exit_code;
    r.err = std::move(err);
    return r;
  };
  const int64_t now = base::UnixSeconds(base::WallClock::now());
  if (req.version != 1 || !Hex32(req.request_id) || req.nonce.size() != 32 ||
      !UnitName(req.resource)) {
    return refuse("invalid-request", 2, "invalid request\n");
  }
  // With now at 1000, expiry times 1001 to 1120 pass; 1000 and 1121 are refused.
  if (req.expires_at <= now || req.expires_at > now + 120) {
    return refuse("request-expired", 2, "request expired\n");
  }
  std::lock_guard lk(mu_);
  auto unit = units_.find(req.resource);
  if (unit == units_.end()) {
    return refuse("unit-not-found", 4, "Unit " + req.resource + " could not be found.\n");
  }
  if (req.action == "service.status" && req.limit == 0) {
    r.ok = true;
    r.out = req.resource + "\n     Active: " + unit->second.active + "\n";
    // "inactive" and "activating" do not start with "active" and give 3. The request itself still
    // succeeded, so ok stays true.
    r.exit_code = unit->second.active.starts_with("active") ? 0 : 3;
    return r;
  }
  if (req.action == "service.restart" && req.limit == 0) {
    if (unit->second.restart_fails) {
      return refuse("restart-failed", 1,
                    "Job for " + req.resource + " failed because the control process exited.\n");
    }
    // Reached only when the restart works, so failed ones are not counted.
    restarts_[req.resource]++;
    r.ok = true;
    return r;
  }
  if (req.action == "journal.tail" && req.limit >= 1 && req.limit <= 500) {
    const auto& lines = unit->second.journal;
    const size_t take = std::min<size_t>(req.limit, lines.size());
    // The newest lines that fit the cap; older ones are cut.
    std::vector<std::string> kept;
    size_t size = 0;
    for (size_t i = 0; i < take; i++) {
      const std::string& line = lines[lines.size() - 1 - i];
      // The extra byte is the newline. With a cap of 49152, lines of 20000 bytes add up to 20001
      // and 40002, and a third would make 60003, so two are kept. Lines left out by the limit
      // alone do not set truncated.
      if (size + line.size() + 1 > kOutputCap) {
        r.truncated = true;
        break;
      }
      size += line.size() + 1;
      kept.push_back(line);
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) r.out += *it + "\n";
    r.ok = true;
    return r;
  }
  return refuse("action-not-allowed", 2, "action not allowed\n");
}

void DevicePrivileged::Serve(base::Conn& conn) {
  DevicePrivilegedFaults faults;
  {
    std::lock_guard lk(mu_);
    faults = faults_;
  }
  privwire::Request req;
  if (!protocol::Read(conn, req)) return;
  {
    // Recorded before any fault or check, so stalled and refused requests also reach WaitRequests.
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    cv_.notify_all();
  }
  if (faults.stall) return agentdetail::Stall(conn);
  if (faults.close_unanswered) return;
  privwire::Response resp = Perform(req);
  // Comes after Perform, so a restart refused this way is still counted.
  if (faults.code) {
    resp.ok = false;
    resp.code = *faults.code;
    resp.exit_code = 1;
    resp.err = "refused\n";
  }
  if (faults.wrong_request_id) resp.request_id = std::string(32, 'f');
  if (faults.oversized) {
    // Output and error text together come to one byte over the cap, whatever length err has.
    resp.out = std::string(kOutputCap + 1 - resp.err.size(), 'x');
  }
  if (!protocol::Write(conn, resp)) return;
  agentdetail::Stall(conn);
}

}  // namespace quarrix::testing
