// Reading the log: the last entries, the filtered and paged query, and the
// verified export of the whole chain. Every read verifies the whole chain
// in the same call, so it returns only checked entries.
#include <errno.h>
#include <unistd.h>

#include <deque>

#include "internal/audit/audit_files.h"
#include "internal/audit/entry.h"
#include "internal/audit/log.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace quarrix::audit {

namespace {

// Copies field by field, so an entry field not named here never reaches the callers of Entries or
// Query. The export does not pass through here: it writes the entry itself.
audit::Record recordFromEntry(const Entry& e) {
  audit::Record r;
  r.Sequence = e.sequence;
  r.Time = e.time;
  r.Type = e.type;
  r.SessionID = e.session_id;
  r.RequestID = e.request_id;
  r.ActorSubject = e.actor_subject;
  r.ActorInstance = e.actor_instance;
  r.AgentSubject = e.agent_subject;
  r.AgentInstance = e.agent_instance;
  r.Result = e.result;
  r.ReasonCode = e.reason_code;
  r.PolicyVersion = e.policy_version;
  r.AuthorizationKind = e.authorization_kind;
  r.AuthorizationID = e.authorization_id;
  r.IssuerSubject = e.issuer_subject;
  r.IssuerInstance = e.issuer_instance;
  r.Bytes = e.bytes;
  r.Hash = e.hash;
  r.Action = e.action;
  r.Resource = e.resource;
  return r;
}

// Lowercase hex only, exactly 32 characters. Query uses it twice: to refuse a malformed instance
// filter, and to tell which entries are unassigned. An empty instance or a name such as
// "relay-node" fails the test and so counts as unassigned.
bool IsDeviceInstance(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsResult(std::string_view s) {
  for (auto r : kResults) {
    if (s == r) return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<audit::Record>> Logger::Entries(int count) {
  if (count < 1 || count > 1000) {
    return base::Error("audit entry limit must be between 1 and 1000");
  }
  std::lock_guard<std::mutex> g(mu_);
  auto lock = TRY(lockAudit(path_));
  LockScope scope(this, &lock);
  // A sliding window: the oldest record is dropped before a new one goes in, so memory stays at
  // count records however long the log is. With count 2 and five entries, 1, 2 and 3 fall out and
  // 4, 5 are returned, oldest first. A shorter log returns what it has.
  std::deque<audit::Record> kept;
  TRY(walkExisting([&](const Entry& e) -> base::Status {
    if (kept.size() == static_cast<size_t>(count)) kept.pop_front();
    kept.push_back(recordFromEntry(e));
    return base::Ok();
  }));
  return std::vector<audit::Record>(kept.begin(), kept.end());
}

base::Result<Page> Logger::Query(const audit::Query& q) {
  if (q.Limit < 1 || q.Limit > 200 ||
      (!q.AgentInstance.empty() && !IsDeviceInstance(q.AgentInstance)) ||
      (q.Unassigned && !q.AgentInstance.empty())) {
    return base::Error("invalid audit query");
  }
  if (!q.Result.empty() && !IsResult(q.Result)) return base::Error("invalid audit result filter");
  std::optional<base::WallTime> since, until;
  if (!q.Since.empty()) {
    auto t = base::ParseRFC3339(q.Since);
    if (!t) return base::Error("invalid audit start time");
    since = *t;
  }
  if (!q.Until.empty()) {
    auto t = base::ParseRFC3339(q.Until);
    if (!t) return base::Error("invalid audit end time");
    until = *t;
  }
  // Since is inclusive and Until exclusive, so two equal times would describe an empty window and
  // are refused as well.
  if (since && until && !(*since < *until)) return base::Error("invalid audit time range");

  std::lock_guard<std::mutex> g(mu_);
  auto lock = TRY(lockAudit(path_));
  LockScope scope(this, &lock);
  // One slot more than the page holds. A match beyond the limit is how HasMore is found without a
  // second walk.
  const size_t ring_size = static_cast<size_t>(q.Limit) + 1;
  std::vector<audit::Record> ring(ring_size);
  size_t c = 0;
  int total = 0;
  TRY(walkExisting([&](const Entry& e) -> base::Status {
    // Zero means no snapshot was asked for. Otherwise entries appended after the first page are
    // left out of both the rows and the total.
    if (q.SnapshotSequence != 0 && e.sequence > q.SnapshotSequence) return base::Ok();
    if (!q.AgentInstance.empty() && e.agent_instance != q.AgentInstance) return base::Ok();
    if (q.Unassigned && IsDeviceInstance(e.agent_instance)) return base::Ok();
    if (!q.Result.empty() && e.result != q.Result) return base::Ok();
    const base::WallTime at = TRY(base::ParseRFC3339(e.time));
    if (since && at < *since) return base::Ok();
    if (until && !(at < *until)) return base::Ok();
    // Counted before the BeforeSequence test, so the total covers all matches in the snapshot and
    // stays the same from page to page.
    total++;
    if (q.BeforeSequence != 0 && e.sequence >= q.BeforeSequence) return base::Ok();
    ring[c % ring_size] = recordFromEntry(e);
    c++;
    return base::Ok();
  }));

  Page page;
  page.SnapshotSequence =
      q.SnapshotSequence != 0 && q.SnapshotSequence <= sequence_ ? q.SnapshotSequence : sequence_;
  const size_t n = std::min(c, static_cast<size_t>(q.Limit));
  page.Records->reserve(n);
  for (size_t i = 0; i < n; i++) {
    // Reads the ring backwards from the newest match. With Limit 2 the ring has 3 slots; after 5
    // matches c is 5, so the page takes slot 4 % 3 = 1 (the fifth match), then slot 3 % 3 = 0 (the
    // fourth).
    page.Records->push_back(std::move(ring[(c - 1 - i) % ring_size]));
  }
  page.Total = total;
  page.HasMore = c > static_cast<size_t>(q.Limit);
  // HasMore implies at least one row, so back() is valid. The next request excludes this sequence
  // itself, so pages neither overlap nor leave a gap.
  if (page.HasMore) page.NextBefore = page.Records->back().Sequence;
  return page;
}

// Expects d already resolved by canonicalAuditTarget, as Export does. The whole ".segment-" prefix
// is reserved, even for names that do not exist yet, because checkArchiveNames refuses a stray
// file with that prefix and the log could then no longer be read.
base::Result<bool> Logger::reservedExport(const std::string& d) const {
  const std::string live = TRY(canonicalAuditTarget(path_));
  if (d.starts_with(live + ".segment-")) return true;
  for (const char* suffix : {"", ".rotation.json", ".lock", ".verified.json"}) {
    if (d == TRY(canonicalAuditTarget(path_ + suffix))) return true;
  }
  for (uint64_t n = 1; n <= segments_; n++) {
    if (d == TRY(canonicalAuditTarget(archivePath(n)))) return true;
  }
  return false;
}

base::Status Logger::Export(std::string_view destination) {
  if (destination.empty()) return base::Error("audit export destination is required");
  const std::string live = TRY(canonicalAuditTarget(path_));
  const std::string dest = TRY(canonicalAuditTarget(destination));
  if (live == dest) return base::Error("audit export destination must differ from the active log");

  std::lock_guard<std::mutex> g(mu_);
  auto lock = TRY(lockAudit(path_));
  LockScope scope(this, &lock);
  // Comes before reservedExport, which loops up to segments_.
  TRY(loadExisting());
  if (TRY(reservedExport(dest))) {
    return base::Error("audit export destination is part of the live chain");
  }
  // The temporary file is made in the destination's own directory, so the final rename stays
  // within one directory.
  const std::string dir = base::DirName(dest);
  TRY(base::MkdirAllPrivate(dir));
  // Closed and removed on every way out but the rename.
  base::TempFile temp = TRY(base::TempFile::Create(dir, ".audit-export-"));
  TRY(prepareAuditLogFile(temp.Fd(), temp.Path()));

  std::string buf;
  auto flush = [&]() -> base::Status {
    TRY(temp.Write(base::AsBytes(buf)));
    buf.clear();
    return base::Ok();
  };
  TRY(walkExisting([&](const Entry& e) -> base::Status {
    buf += base::ToJSON(e);
    buf.push_back('\n');
    // Writing out at 64 KiB keeps memory bounded for a long chain. An error from the walk returns
    // before the rename, so the destination keeps its old contents.
    if (buf.size() >= 64 * 1024) TRY(flush());
    return base::Ok();
  }));
  TRY(flush());
  // The contents must be on disk before the name points at them, or a crash could leave a short
  // file under the destination's name.
  TRY(temp.Sync());
  TRY(temp.RenameTo(dest));
  // Without this a crash could take back an export already reported done.
  return syncAuditDirectory(dir);
}

}  // namespace quarrix::audit
