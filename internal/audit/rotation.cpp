// The verifying walk over segments and the live log, verification of one
// file, and rotation of a full live log into a segment under a signed head.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "internal/audit/audit_files.h"
#include "internal/audit/entry.h"
#include "internal/audit/log.h"
#include "internal/base/encoding.h"

namespace quarrix::audit {

namespace {

// The length is given because the text holds a zero byte, where a plain C string would end: 25
// characters plus that byte make 26.
constexpr std::string_view kHeadDomain{"Quarrix audit rotation v1\0", 26};
constexpr int64_t kMaxHeadSize = 16384;
constexpr size_t kReadBuffer = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes that are signed and verified. The signature field is left out because it is empty
// while signing and filled while verifying, and both must produce the same message.
base::Bytes headPayload(const RotationHeadFile& head) {
  base::Bytes msg(kHeadDomain.begin(), kHeadDomain.end());
  const std::string json =
      base::ToJSON(base::Projection<RotationHeadFile, &RotationHeadFile::signature>{head});
  msg.insert(msg.end(), json.begin(), json.end());
  return msg;
}

// Uses lstat, so a link whose target is gone still counts as present. An error other than ENOENT
// gives false: the file is then not known to be missing.
bool Missing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Reads exactly n bytes at the descriptor's position into the digest.
base::Status ReadInto(int fd, int64_t n, CountedDigest& digest, const std::string& path,
                      bool& short_read) {
  std::string buf(kReadBuffer, '\0');
  short_read = false;
  while (n > 0) {
    // Never asks for more than is left of n, so the descriptor stops exactly after the prefix and
    // the caller can go on reading lines from there.
    ssize_t got = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(n, kReadBuffer)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    // The file ended early. This is reported apart from read errors so that the caller can call it
    // a truncation.
    if (got == 0) {
      short_read = true;
      return base::Ok();
    }
    digest.Write(base::AsBytes(std::string_view(buf.data(), static_cast<size_t>(got))));
    n -= got;
  }
  return base::Ok();
}

}  // namespace

// The part of a verified head that the walk needs: how many segments there are, and the sequence
// and hex hash of the last entry in the newest one. All zero means that nothing was rotated yet.
struct Logger::RotationHead {
  uint64_t segments = 0;
  uint64_t sequence = 0;
  std::string hash;
};

// Finds where the first JSON object or array ends, so that the rest can be checked for trailing
// data. Brackets inside strings do not count: in {"a":"}"} x the brace at index 6 is skipped, the
// one at 8 brings the depth to 0, and the result is 9. Text that starts with something else, or
// never closes, gives its full size.
size_t leadingValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) i++;
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return text.size();
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); i++) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

bool onlyBlanks(std::string_view text) {
  for (char c : text) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

// What was verified of the file at this place in the chain. A segment that
// another writer rotated while this Logger knew it as the live log is found
// under the live log's path: the bytes are the same, and the digest decides.
const Logger::VerifiedPrefix* Logger::cachedPrefix(const std::string& path, uint64_t start,
                                                   const Digest& previous) const {
  for (const std::string* key : {&path, &path_}) {
    auto it = verified_prefixes_.find(*key);
    // An entry is valid only at its own place in the chain, so a remembered prefix counts only if
    // it began at the same sequence and after the same hash.
    if (it != verified_prefixes_.end() && it->second.start_sequence == start &&
        it->second.start_previous == previous) {
      return &it->second;
    }
  }
  return nullptr;
}

// Pads to 20 digits, the length of the largest 64-bit number, so names sort in segment order.
// Segment 7 becomes 19 zeros and a 7.
std::string Logger::archivePath(uint64_t n) const {
  std::string digits = std::to_string(n);
  return path_ + ".segment-" + std::string(20 - std::min<size_t>(20, digits.size()), '0') + digits;
}

// ---- walk ----

base::Status Logger::walkExisting(const Visitor& visit) {
  const RotationHead head = TRY(readHead());
  TRY(checkArchiveNames(head));
  if (!prefix_checkpoint_loaded_) restorePrefixCheckpoint();

  uint64_t sequence = 0;
  Digest previous{};
  for (uint64_t n = 1; n <= head.segments; n++) {
    std::string file = archivePath(n);
    // A rotation that wrote its head and stopped before the rename.
    const bool stand_in = n == head.segments && Missing(file);
    if (stand_in) file = path_;
    const uint64_t before = sequence;
    TRY(scanFile(file, false, false, sequence, previous, visit));
    // A segment must add at least one entry. Rotation skips an empty live file, so it never makes
    // an empty segment.
    if (sequence == before) return base::Error("empty audit archive");
    // Only the newest segment is compared with the signed head. The earlier ones are tied to it by
    // the hash chain that led here.
    if (n == head.segments &&
        (sequence != head.sequence || base::HexEncode(previous) != head.hash)) {
      return base::Error("audit archive boundary mismatch");
    }
    // The rename is finished only now, after the contents matched the signed head. The live path
    // is then free, which the scan below accepts as a missing file.
    if (stand_in) {
      const std::string target = archivePath(n);
      if (::rename(path_.c_str(), target.c_str()) != 0) {
        return base::PathError("rename", path_ + " " + target, errno);
      }
      TRY(syncAuditDirectory(base::DirName(path_)));
      movePrefix(path_, target);
    }
  }
  TRY(scanFile(path_, true, true, sequence, previous, visit));
  // The chain may grow between walks but not shrink or change. If 10 entries were verified before,
  // 9 are refused, 10 with another last hash are refused, and 12 are accepted.
  if (sequence < sequence_ || (sequence == sequence_ && previous != previous_)) {
    return base::Error("audit chain moved behind its verified boundary");
  }
  sequence_ = sequence;
  previous_ = previous;
  segments_ = head.segments;
  persistPrefixCheckpoint();
  return base::Ok();
}

// The end of the complete lines when the bytes after them are exactly an
// append that the lock file says was under way: a writer killed inside its
// single write. Anything else past the last line feed is not ours to drop.
std::optional<int64_t> Logger::tornAppendEnd(int fd, const AuditFileInfo& info) const {
  if (lock_ == nullptr) return std::nullopt;
  const auto intent = lock_->PendingAppend();
  // The note must be about this very file, not one that has since taken its path.
  if (!intent || intent->dev != static_cast<uint64_t>(info.dev) ||
      intent->ino != static_cast<uint64_t>(info.ino)) {
    return std::nullopt;
  }
  const uint64_t size = static_cast<uint64_t>(info.size);
  // At offset + length the write was complete, and at or below the offset nothing of it arrived.
  // Neither is a torn append. The length limit also bounds the buffer below.
  if (intent->length > kMaxLineSize || intent->offset >= size ||
      size >= intent->offset + intent->length) {
    return std::nullopt;
  }
  const size_t tail = static_cast<size_t>(size - intent->offset);
  std::string bytes(tail + 1, '\0');
  const off_t from = static_cast<off_t>(intent->offset) - (intent->offset > 0 ? 1 : 0);
  const size_t want = intent->offset > 0 ? tail + 1 : tail;
  if (::pread(fd, bytes.data(), want, from) != static_cast<ssize_t>(want)) return std::nullopt;
  std::string_view view(bytes.data(), want);
  if (intent->offset > 0) {
    // The append must have started right after a complete line. At offset 0 there is no byte
    // before it to check.
    if (view.front() != '\n') return std::nullopt;
    view.remove_prefix(1);
  }
  if (view.find('\n') != std::string_view::npos) return std::nullopt;
  return static_cast<int64_t>(intent->offset);
}

base::Status Logger::scanFile(const std::string& path, bool missing_allowed, bool live,
                              uint64_t& sequence, Digest& previous, const Visitor& visit) {
  const uint64_t s0 = sequence;
  const Digest h0 = previous;
  auto info = auditInfo(path);
  if (!info) {
    if (missing_allowed && base::Is(info.error(), base::ErrNotExist)) {
      // A missing live file is normal before the first append and right after a rotation. It is an
      // error if this Logger has already verified bytes there that started at this same point in
      // the chain.
      auto it = verified_prefixes_.find(path);
      if (it != verified_prefixes_.end() && it->second.size > 0 &&
          it->second.start_sequence == s0 && it->second.start_previous == h0) {
        return base::Error("verified audit prefix is missing");
      }
      return base::Ok();
    }
    return info.error();
  }
  if (info->size > kMaxFileSize) return base::Error("audit segment exceeds size limit");

  auto status = scanOpened(path, *info, live, sequence, previous, visit);
  // After a failure nothing remembered about this path may be reused. Sequence and previous may
  // have moved part of the way, so callers must drop them, as walkExisting does by returning.
  if (!status) verified_prefixes_.erase(path);
  return status;
}

base::Status Logger::scanOpened(const std::string& path, const AuditFileInfo& info, bool live,
                                uint64_t& sequence, Digest& previous, const Visitor& visit) {
  const uint64_t s0 = sequence;
  const Digest h0 = previous;
  // O_NOFOLLOW refuses a symbolic link at the last step of the path, and O_NONBLOCK keeps the open
  // from hanging on a FIFO.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return base::PathError("open", path, errno);

  // limit: the bytes that hold complete lines.
  int64_t limit = info.size;
  bool torn = false;
  if (info.size > 0) {
    char last = 0;
    if (::pread(fd.Get(), &last, 1, info.size - 1) != 1) {
      return base::Error("audit file changed during verification");
    }
    if (last != '\n') {
      std::optional<int64_t> end;
      // Only the live file takes appends, so a segment that does not end in a line feed is always
      // an error.
      if (live) end = tornAppendEnd(fd.Get(), info);
      if (!end) return base::Error("incomplete audit append");
      limit = *end;
      torn = true;
    }
  }
  // A writer killed after its line was whole leaves a note that must not
  // outlive it.
  if (live && !torn && lock_ != nullptr && lock_->PendingAppend()) lock_->ClearAppend();

  CountedDigest digest;
  // A visitor has to see each entry, so the remembered prefix, which yields no entries, cannot be
  // used then.
  const VerifiedPrefix* cached = visit ? nullptr : cachedPrefix(path, s0, h0);
  if (cached != nullptr) {
    const VerifiedPrefix vp = *cached;
    if (info.size < vp.size) return base::Error("verified audit prefix was truncated");
    bool short_read = false;
    // Hashing the old bytes replaces decoding them and verifying each entry. The same digest then
    // runs on over the new lines, so it ends up covering the file from its first byte.
    TRY(ReadInto(fd.Get(), vp.size, digest, path, short_read));
    if (short_read) return base::Error("verified audit prefix was truncated");
    if (digest.Peek() != vp.digest) return base::Error("verified audit prefix changed");
    sequence = vp.end_sequence;
    previous = vp.end_previous;
  }

  std::string buf(kReadBuffer, '\0');
  std::string line;
  line.reserve(4096);
  // With a limit of 5000 and a verified prefix of 4200, only 800 bytes are left to decode. If the
  // limit lies below the prefix this is negative, the loop does not run, and the count test at the
  // end refuses the file.
  int64_t remaining = limit - digest.Count();
  auto process = [&](std::string_view text) -> base::Status {
    Entry e;
    bool trailing = false;
    if (auto st = decodeLeading(text, e, trailing); !st) {
      return base::Errorf("decode audit sequence %d: %w", sequence + 1, st.error());
    }
    if (trailing) return base::Error("trailing audit entry data");
    Digest hash{};
    // Checked against the expected next sequence and the hash before it. Both move on only after
    // success, so the visitor sees verified entries and no others.
    TRY(verifyEntry(e, sequence + 1, previous, &hash));
    previous = hash;
    sequence++;
    if (visit) TRY(visit(e));
    return base::Ok();
  };
  while (remaining > 0) {
    ssize_t got = ::read(fd.Get(), buf.data(),
                         static_cast<size_t>(std::min<int64_t>(remaining, kReadBuffer)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (got == 0) break;  // shrank: caught below
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    digest.Write(base::AsBytes(chunk));
    remaining -= got;
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const size_t take = nl == std::string_view::npos ? chunk.size() : nl;
      // The 1 is for the line feed. Testing before the append keeps the carried line from growing
      // past the limit, even in a file without line feeds.
      if (line.size() + take + 1 > kMaxLineSize) {
        return base::Error("audit line exceeds size limit");
      }
      if (nl == std::string_view::npos) {
        // The line goes on in the next chunk. What is kept here is joined with the rest once its
        // line feed turns up.
        line.append(chunk);
        break;
      }
      if (line.empty()) {
        TRY(process(chunk.substr(0, nl)));
      } else {
        line.append(chunk.substr(0, nl));
        TRY(process(line));
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }

  // Looks again by path and by descriptor: the path must still lead to the file that was read, its
  // size must be unchanged, and exactly the expected bytes must have been hashed with no partial
  // line left over.
  auto by_path = auditInfo(path);
  if (!by_path) return by_path.error();
  auto by_fd = auditInfoFd(fd.Get());
  if (!by_fd) return by_fd.error();
  if (by_path->dev != by_fd->dev || by_path->ino != by_fd->ino || by_path->size != info.size ||
      digest.Count() != limit || !line.empty()) {
    return base::Error("audit file changed during verification");
  }
  // The tail is cut only once all complete lines before it are verified. If the cut fails, no
  // prefix is remembered.
  if (torn) TRY(dropTornAppend(path, info, limit));
  rememberPrefix(path, VerifiedPrefix{limit, digest.Sum(), s0, sequence, h0, previous});
  return base::Ok();
}

base::Status Logger::dropTornAppend(const std::string& path, const AuditFileInfo& info,
                                    int64_t size) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return base::PathError("open", path, errno);
  auto now = auditInfoFd(fd.Get());
  if (!now) return now.error();
  // This is a second open of the path, so the file is compared with the one that was scanned
  // before anything is cut from it.
  if (now->dev != info.dev || now->ino != info.ino || now->size != info.size) {
    return base::Error("audit file changed during verification");
  }
  if (::ftruncate(fd.Get(), size) != 0) return base::PathError("truncate", path, errno);
  // The cut must be on disk before later appends build on the new end.
  if (::fsync(fd.Get()) != 0) return base::PathError("sync", path, errno);
  return base::Ok();
}

// ---- head ----

base::Result<Logger::RotationHead> Logger::readHead() {
  const std::string head_path = headPath();
  auto info = auditInfo(head_path);
  if (!info) {
    // No head file means no rotation yet, and the all-zero head then allows no segments at all.
    if (base::Is(info.error(), base::ErrNotExist)) return RotationHead{};
    return info.error();
  }
  if (info->size > kMaxHeadSize) return base::Error("audit rotation head exceeds size limit");
  base::ReadOptions opts;
  // The limit applies again while reading, because the file may have grown since its size was
  // taken.
  opts.limit = kMaxHeadSize;
  const base::Bytes data = TRY(base::ReadFileLimited(head_path, opts));
  RotationHeadFile file;
  bool trailing = false;
  TRY(decodeLeading(base::AsString(data), file, trailing));
  if (trailing) return base::Error("trailing audit rotation data");

  const base::Error invalid("invalid audit rotation signature or boundary");
  // Each segment holds at least one entry, so 3 segments ending at sequence 2 cannot be right.
  if (file.version != 1 || file.segments < 1 || file.sequence < file.segments) return invalid;
  auto hash = base::HexDecode(file.hash);
  if (!hash || hash->size() != 32) return invalid;
  auto sig = base::Base64RawDecode(file.signature);
  if (!sig || !key_->Verify(headPayload(file), *sig)) return invalid;
  return RotationHead{file.segments, file.sequence, file.hash};
}

// Names are unique within a directory and each accepted one is a number from 1 to head.segments,
// so a matching count proves that all of them are there.
base::Status Logger::checkArchiveNames(const RotationHead& head) {
  const std::string dir = base::DirName(path_);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // Without a directory there can be no segments, which agrees with a head that names none.
    if (errno == ENOENT && head.segments == 0) return base::Ok();
    return base::PathError("open", dir, errno);
  }
  const std::string prefix = base::BaseName(path_) + ".segment-";
  uint64_t count = 0;
  base::Status status = base::Ok();
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
  // to be cleared beforehand.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view rest = name.substr(prefix.size());
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The number must also lead back to the same name: ".segment-7" parses as 7 but lacks the
    // zeros, so it is refused.
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || n < 1 ||
        n > head.segments || name != base::BaseName(archivePath(n))) {
      status = base::Error("unexpected audit archive");
      break;
    }
    count++;
    errno = 0;
  }
  if (status && errno != 0) status = base::PathError("readdirent", dir, errno);
  ::closedir(d);
  TRY(status);
  if (count == head.segments) return base::Ok();
  // One missing segment is accepted if it is the newest: the head was written and the rename did
  // not follow. walkExisting then reads the live file in its place.
  if (head.segments > 0 && count + 1 == head.segments && Missing(archivePath(head.segments))) {
    return base::Ok();
  }
  return base::Error("missing audit archive");
}

// ---- rotation ----

base::Status writeAuditHead(const std::string& target, base::ByteView bytes) {
  base::WriteOptions opts;
  opts.mode = 0600;
  opts.sync_dir = true;
  opts.temp_prefix = ".audit-rotation-";
  return base::WriteFileAtomic(target, bytes, opts);
}

// Needs sequence_, previous_ and segments_ from a walk of the current chain, since they go into
// the signed head. With a rotation size of 2048 and a file of 1500 bytes, a line of 548 still fits
// exactly, while one of 600 would reach 2100 and rotates first.
base::Status Logger::rotateIfNeeded(size_t line_length) {
  auto info = auditInfo(path_);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return base::Ok();
    return info.error();
  }
  // An empty file is never rotated: it would make an empty segment (only a
  // test's tiny rotation size gets here).
  if (info->size == 0 || info->size + static_cast<int64_t>(line_length) <= rotation_size_) {
    return base::Ok();
  }
  const uint64_t n = segments_ + 1;
  const std::string target = archivePath(n);
  struct stat st;
  // rename would silently replace an existing file, so the target must be known to be absent. An
  // lstat error other than ENOENT is refused too.
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
    return base::Error("audit archive destination already exists or is inaccessible");
  }
  // The head goes first: a crash before the rename leaves a head that the
  // next walk completes, never a segment that no head names.
  RotationHeadFile head{1, n, sequence_, base::HexEncode(previous_), ""};
  head.signature = base::Base64RawEncode(TRY(key_->Sign(headPayload(head))));
  const std::string json = base::ToJSON(head);
  TRY(writeAuditHead(headPath(), base::AsBytes(json)));
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return base::PathError("rename", path_ + " " + target, errno);
  }
  TRY(syncAuditDirectory(base::DirName(path_)));
  movePrefix(path_, target);
  // Raised only after the rename is durable. If a step above fails, the next walk takes the count
  // from the head on disk.
  segments_ = n;
  return base::Ok();
}

}  // namespace quarrix::audit
