/*
 * Appends events to a log of JSON lines in which each entry carries the hash of the one before it
 * and a signature by the Logger's key. Record runs under the Logger's mutex and the file lock: it
 * reloads the chain, checks the event, builds and signs the entry, rotates if needed and appends
 * the line. sequence_ and previous_ hold the end of the chain and move forward once the append has
 * succeeded. verifyEntry repeats the same hash and signature steps on a stored entry, so a change
 * to how entries are hashed or signed makes existing logs fail.
 */
#include "internal/audit/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "internal/audit/audit_files.h"
#include "internal/audit/entry.h"
#include "internal/audit/signing.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/json_utf8.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"

namespace quarrix::audit {

namespace {

// The explicit length keeps the final NUL, which a view made from the bare literal would drop.
// These 17 bytes and the 32 of a SHA-256 digest make the 49 that are signed.
constexpr std::string_view kEntryDomain{"Quarrix audit v1\0", 17};

// Compared exactly, letter case included; Record refuses an event whose type is not listed here.
constexpr std::array<std::string_view, 18> kEventTypes = {
    "exec",        "shell",          "ai-tool",           "file-list",         "file-stat",
    "file-mkdir",  "file-remove",    "file-rename",       "file-upload",       "file-download",
    "file-cancel", "tcp-forward",    "path-selection",    "privileged-action", "device-lifecycle",
    "vpn-session", "vpn-invitation", "vpn-policy-release"};

bool OneOf(std::string_view v, std::span<const std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

bool ValidField(std::string_view text) {
  // Invalid UTF-8 would be stored as U+FFFD and no longer match its hash,
  // which would stop the log at that entry.
  return text.size() <= kMaxFieldSize && text.find_first_of("\r\n") == std::string_view::npos &&
         base::ValidUTF8(text);
}

namespace {

// Session, request, reason, policy, authorization, issuer, action and resource may be empty; the
// actor and agent fields may not.
base::Status validateEvent(const Event& e) {
  const std::string* texts[] = {&e.Type,
                                &e.SessionID,
                                &e.RequestID,
                                &e.ActorSubject,
                                &e.ActorInstance,
                                &e.AgentSubject,
                                &e.AgentInstance,
                                &e.Result,
                                &e.ReasonCode,
                                &e.PolicyVersion,
                                &e.AuthorizationKind,
                                &e.AuthorizationID,
                                &e.IssuerSubject,
                                &e.IssuerInstance,
                                &e.Action,
                                &e.Resource};
  for (const std::string* t : texts) {
    if (!ValidField(*t)) return base::Error("invalid audit metadata");
  }
  if (e.ActorSubject.empty() || e.ActorInstance.empty() || e.AgentSubject.empty() ||
      e.AgentInstance.empty() || e.Bytes < 0) {
    return base::Error("incomplete audit identity metadata");
  }
  if (!OneOf(e.Type, kEventTypes)) return base::Error("invalid audit event type");
  if (!OneOf(e.Result, kResults)) return base::Error("invalid audit result");
  return base::Ok();
}

}  // namespace

// Leaving out hash and signature lets the same value be computed before they are filled in and
// again from a stored entry. previous_hash is covered, so each hash depends on the whole chain
// before it.
base::Result<Digest> entryHash(const Entry& e) {
  auto encoded = codec::Marshal(UnsignedEntry{e});
  if (!encoded) return base::Errorf("encode audit signature payload: %w", encoded.error());
  return Sha256(*encoded);
}

base::Bytes entrySignaturePayload(const Digest& hash) {
  base::Bytes msg(kEntryDomain.begin(), kEntryDomain.end());
  msg.insert(msg.end(), hash.begin(), hash.end());
  return msg;
}

// ---- key ----

base::Result<std::unique_ptr<Logger>> newStoreLogger(std::string_view path, keystore::Store* store,
                                                     std::string_view ref) {
  if (path.empty() || store == nullptr || ref.empty()) {
    return base::Error("audit path, key store, and reference are required");
  }
  base::SecretBytes seed;
  auto got = store->Get(ref);
  // A new seed is made for ErrSecretNotFound alone. Any other failure is returned, because entries
  // signed under a replacement key would not match the public key of the existing ones.
  if (got) {
    seed = std::move(*got);
  } else if (base::Is(got.error(), keystore::ErrSecretNotFound)) {
    base::SecretBytes fresh = base::SecretBytes::Adopt(TRY(base::RandomBytes(32)));
    if (store->Put(ref, fresh)) {
      seed = std::move(fresh);
    } else {
      // Never overwritten: another process may have stored its seed first.
      seed = TRY(store->Get(ref));
    }
  } else {
    return got.error();
  }
  if (seed.size() != 32) return base::Error("audit key store item is invalid");
  auto key = SigningKey::FromSeed(seed);
  if (!key) return key.error();
  std::unique_ptr<Logger> logger(new Logger());
  logger->path_ = std::string(path);
  logger->key_ = std::move(*key);
  logger->public_b64_ = base::Base64RawEncode(logger->key_->Public());
  return logger;
}

Logger::~Logger() = default;

base::Result<std::unique_ptr<Logger>> OpenWithStore(std::string_view path, keystore::Store* store,
                                                    std::string_view ref, base::NowFunc now) {
  auto logger = TRY(newStoreLogger(path, store, ref));
  if (now) logger->now_ = std::move(now);
  TRY(logger->initialize());
  return logger;
}

base::Status Logger::initialize() {
  // Nobody else holds this Logger yet, so only the file lock is taken.
  auto lock = TRY(lockAudit(path_));
  // Declared after lock, so it is destroyed first, while the lock still exists.
  LockScope scope(this, &lock);
  return loadExisting();
}

// ---- record ----

base::Status Logger::Prepare() {
  std::lock_guard<std::mutex> g(mu_);
  // The mutex keeps threads sharing this Logger apart, the file lock other Loggers and processes.
  // Record takes them in the same order.
  auto lock = TRY(lockAudit(path_));
  LockScope scope(this, &lock);
  return loadExisting();
}

base::Status Logger::Record(const Event& event) {
  std::lock_guard<std::mutex> g(mu_);
  auto lock = TRY(lockAudit(path_));
  LockScope scope(this, &lock);
  // Another process may have extended the log since the last call. If this Logger stopped at 7 and
  // another wrote 8, the new entry must be 9 and carry the hash of 8.
  TRY(loadExisting());
  TRY(validateEvent(event));

  Entry e;
  e.version = 1;
  e.sequence = sequence_ + 1;
  e.time = base::FormatRFC3339Nano(now_());
  e.type = event.Type;
  e.session_id = event.SessionID;
  e.request_id = event.RequestID;
  e.actor_subject = event.ActorSubject;
  e.actor_instance = event.ActorInstance;
  e.agent_subject = event.AgentSubject;
  e.agent_instance = event.AgentInstance;
  e.result = event.Result;
  e.reason_code = event.ReasonCode;
  e.policy_version = event.PolicyVersion;
  e.authorization_kind = event.AuthorizationKind;
  e.authorization_id = event.AuthorizationID;
  e.issuer_subject = event.IssuerSubject;
  e.issuer_instance = event.IssuerInstance;
  e.bytes = event.Bytes;
  e.action = event.Action;
  e.resource = event.Resource;
  e.previous_hash = base::HexEncode(previous_);
  e.public_key = public_b64_;

  // The fields above must be final here; anything but hash and signature changed later would break
  // verification.
  const Digest hash = TRY(entryHash(e));
  e.hash = base::HexEncode(hash);
  e.signature = base::Base64RawEncode(TRY(key_->Sign(entrySignaturePayload(hash))));

  const std::string line = base::ToJSON(e);
  // The extra byte is the newline appendLine adds. An oversized entry is refused before rotation
  // or append.
  if (line.size() + 1 > kMaxLineSize) return base::Error("audit event exceeds size limit");

  // The entry is already signed against previous_, so rotation must not move the end of the chain.
  TRY(rotateIfNeeded(line.size() + 1));
  TRY(appendLine(line));
  // A failed append leaves both members unchanged, even if the line was written and a later step
  // such as fsync failed; the next call reloads first.
  sequence_ = e.sequence;
  previous_ = hash;
  return base::Ok();
}

base::Status Logger::appendLine(std::string_view json) {
  TRY(base::MkdirAllPrivate(base::DirName(path_)));
  struct stat st;
  // A missing file is fine, since the open below creates it. A line that brings the file to
  // exactly kMaxFileSize is still accepted.
  if (::stat(path_.c_str(), &st) == 0) {
    if (st.st_size + static_cast<int64_t>(json.size()) + 1 > kMaxFileSize) {
      return base::Error("audit log exceeds size limit");
    }
  } else if (errno != ENOENT) {
    return base::PathError("stat", path_, errno);
  }
  base::UniqueFd fd(
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    return base::Errorf("open audit log: %w", base::PathError("open", path_, errno));
  }
  TRY(prepareAuditLogFile(fd.Get(), path_));
  // Refreshes st from the open file, which may have just been created. Its device, inode and size
  // feed the note and the truncation below.
  if (::fstat(fd.Get(), &st) != 0) return base::PathError("stat", path_, errno);

  std::string data;
  data.reserve(json.size() + 1);
  data.append(json);
  data.push_back('\n');
  if (lock_ != nullptr) {
    // With 1000 bytes in the file and a 300-byte entry, the note says offset 1000, length 301.
    lock_->NoteAppend({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                       static_cast<uint64_t>(st.st_size), data.size()});
  }
  ssize_t n;
  // Retried only when nothing was written; a short write is not continued but handled as a
  // failure.
  do {
    n = ::write(fd.Get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(data.size())) {
    base::Error cause = n < 0 ? base::ErrnoError(errno) : base::ErrShortWrite;
    // A part of a line would stop the log for good; the failure is reported,
    // so the part is taken back.
    if (n > 0 && ::ftruncate(fd.Get(), st.st_size) == 0 && lock_ != nullptr) {
      // If 120 of 301 bytes reached a 1000-byte file, it is cut back to 1000 and the note cleared.
      // When the cut fails, the note stays, as the part is still there.
      lock_->ClearAppend();
    }
    return base::Errorf("append audit event: %w", cause);
  }
  // The line is whole: from here on a cut-off tail is not ours to drop.
  if (lock_ != nullptr) lock_->ClearAppend();
  // Success is reported only after the data and then the directory are flushed; the directory
  // matters when the file is new.
  if (::fsync(fd.Get()) != 0) return base::PathError("sync", path_, errno);
  TRY(syncAuditDirectory(base::DirName(path_)));
  // Release comes first so that the destructor does not close the descriptor again.
  if (::close(fd.Release()) != 0 && errno != EINTR) {
    return base::PathError("close", path_, errno);
  }
  return base::Ok();
}

base::Status Logger::verifyEntry(const Entry& e, uint64_t sequence, const Digest& previous,
                                 Digest* out) const {
  // Ties the entry to its place in the chain and to this Logger's key before the costlier hash and
  // signature work.
  if (e.version != 1 || e.sequence != sequence || e.previous_hash != base::HexEncode(previous) ||
      e.public_key != public_b64_) {
    return base::Errorf("audit chain mismatch at sequence %d", sequence);
  }
  const Digest hash = TRY(entryHash(e));
  if (base::HexEncode(hash) != e.hash) {
    return base::Errorf("audit hash mismatch at sequence %d", sequence);
  }
  auto sig = base::Base64RawDecode(e.signature);
  // The signature is checked against the recomputed hash, not the stored text.
  if (!sig || !key_->Verify(entrySignaturePayload(hash), *sig)) {
    return base::Errorf("audit signature mismatch at sequence %d", sequence);
  }
  // Written only on success; it is the previous digest to pass for the next entry.
  if (out != nullptr) *out = hash;
  return base::Ok();
}

}  // namespace quarrix::audit
