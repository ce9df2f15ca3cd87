/*
 * Serves one file request per stream: Serve reads a WireRequest, confines its path to a granted
 * root, claims that path, and runs the named operation. Uploads and downloads begin with a
 * WireResponse and, once it says OK, end with a WireResult; other operations answer with a single
 * WireResult. The faults are copied once at the start, so a running request does not see later
 * changes to them. mu_ guards the faults, the request log and the set of claimed paths, and cv_
 * reports each release. File contents move outside that lock, so requests for different paths run
 * side by side.
 */
#include "testing/device/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/base/files.h"
#include "internal/base/sys/sys.h"
#include "internal/codec/codec.h"
#include "internal/protocol/frame.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/cryptoutil/hashfollower.h"

namespace quarrix::testing {

namespace {

// The records of the "file" stream, as the device reads and writes them.
// The peer's own copy of the wire records: shared code would hide the console's mistakes.
struct WireRequest {
  // Fields pairs each member with its wire number, and both sides must agree on the numbers. The
  // last three are marked kOmitEmpty because only some operations use them.
  uint16_t Version = 0;
  std::string Operation;
  std::string RequestID;
  std::string TransferID;
  std::string Path;
  int64_t Size = 0;
  base::Bytes Hash;
  int64_t Offset = 0;
  bool Overwrite = false;
  std::string Destination;
  base::Bytes ExpectedHash;
  bool IncludeHash = false;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = WireRequest;
    return base::FieldList(
        F(1, "", &R::Version), F(2, "", &R::Operation), F(3, "", &R::RequestID),
        F(4, "", &R::TransferID), F(5, "", &R::Path), F(6, "", &R::Size), F(7, "", &R::Hash),
        F(8, "", &R::Offset), F(9, "", &R::Overwrite), F(10, "", &R::Destination, kOmitEmpty),
        F(11, "", &R::ExpectedHash, kOmitEmpty), F(12, "", &R::IncludeHash, kOmitEmpty));
  }
};

struct WireResponse {
  uint16_t Version = 1;
  bool OK = false;
  int64_t Offset = 0;
  int64_t Size = 0;
  base::Bytes Hash;
  std::string Code;
  static constexpr auto Fields() {
    using base::F;
    using R = WireResponse;
    return base::FieldList(F(1, "", &R::Version), F(2, "", &R::OK), F(3, "", &R::Offset),
                           F(4, "", &R::Size), F(5, "", &R::Hash), F(6, "", &R::Code));
  }
};

struct WireData {  // a chunk, and the finish record of the same shape
  int64_t Offset = 0;
  base::Bytes Data;
  static constexpr auto Fields() {
    using base::F;
    return base::FieldList(F(1, "", &WireData::Offset), F(2, "", &WireData::Data));
  }
};

struct WireEntry {
  std::string Name;
  std::string Kind;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModifiedUnixNano = 0;
  base::Bytes Hash;
  static constexpr auto Fields() {
    using base::F;
    using E = WireEntry;
    return base::FieldList(F(1, "", &E::Name), F(2, "", &E::Kind), F(3, "", &E::Size),
                           F(4, "", &E::Mode), F(5, "", &E::ModifiedUnixNano),
                           F(6, "", &E::Hash, base::kOmitEmpty));
  }
};

// The defaults describe a failure: WireResult{.Code = "exists"} leaves OK false, so a success must
// set OK itself.
struct WireResult {
  uint16_t Version = 1;
  bool OK = false;
  int64_t Size = 0;
  base::Bytes Hash;
  std::string Code;
  std::vector<WireEntry> Entries;
  std::optional<WireEntry> Entry;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = WireResult;
    return base::FieldList(F(1, "", &R::Version), F(2, "", &R::OK), F(3, "", &R::Size),
                           F(4, "", &R::Hash), F(5, "", &R::Code),
                           F(6, "", &R::Entries, kOmitEmpty), F(7, "", &R::Entry, kOmitEmpty));
  }
};

constexpr int64_t kMaxFile = 104857600;
constexpr size_t kChunk = 49152;
constexpr int64_t kWindow = 1048576;
constexpr auto kLockWait = std::chrono::seconds(10);

// Turns errno into a reason code. Callers pass errno straight after the failing call, before
// another call can overwrite it. Errors without a case of their own, such as a rename across
// filesystems, come out as "io-error".
std::string Code(int err) {
  switch (err) {
    case ENOENT:
      return "not-found";
    case EEXIST:
      return "exists";
    case ENOTEMPTY:
      return "not-empty";
    case ENOTDIR:
      return "not-a-directory";
    case EISDIR:
      return "is-a-directory";
    case EACCES:
    case EPERM:
      return "permission-denied";
    default:
      return "io-error";
  }
}

// Hashes the first size bytes with SHA-256. pread takes its own position, so the descriptor's
// offset stays put. A file of 100,000 bytes is read as 65,536 and then 34,464. An early end or a
// read error stops the loop, and the digest then covers just the bytes read.
base::Bytes HashFd(int fd, int64_t size) {
  tls::cryptoutil::Sha256Hasher h;
  base::Bytes buf(1 << 16);
  int64_t pos = 0;
  while (pos < size) {
    const ssize_t n = pread(fd, buf.data(), std::min<int64_t>(size - pos, buf.size()), pos);
    if (n <= 0) break;
    h.Update(base::ByteView(buf).first(static_cast<size_t>(n)));
    pos += n;
  }
  auto d = h.Final();
  return base::Bytes(d.begin(), d.end());
}

// Gives no value when the path cannot be opened or is not a regular file. Compared with an
// expected hash, no value counts as different, so a missing file is reported as changed.
std::optional<base::Bytes> HashPath(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return HashFd(fd.Get(), st.st_size);
}

// A chunk's frame in one write, as a device that cares for its throughput
// sends it.
bool WriteChunk(base::Conn& conn, const WireData& chunk, base::Bytes& frame) {
  auto payload = codec::Marshal(chunk);
  if (!payload) return false;
  const auto n = static_cast<uint32_t>(payload->size());
  // The frame starts with the payload length, most significant byte first: 49,200 bytes give 00 00
  // C0 30. The caller passes frame in so that its memory is reused from chunk to chunk.
  frame.assign({static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  frame.insert(frame.end(), payload->begin(), payload->end());
  return static_cast<bool>(base::WriteAll(conn, frame));
}

// Reads and drops until the console closes the stream.
void Stall(base::Conn& conn) {
  base::Bytes buf(4096);
  while (conn.Read(buf)) {
  }
}

// The character after the prefix must be a slash: root "/data/a" admits "/data/a" and "/data/a/x"
// but not "/data/ab". A root must therefore be given without a trailing slash.
bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

// Holds one path until it goes.
struct DeviceFiles::Lock {
  // Construction claims nothing: the caller must already have put the path into busy_.
  Lock(DeviceFiles* f, std::string p) : files(f), path(std::move(p)) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() {
    // Takes mu_, so a Lock must not be destroyed by a thread that holds it. Everyone is woken
    // because waiters differ: Serve waits for one path, WaitIdle for an empty set.
    std::lock_guard lk(files->mu_);
    files->busy_.erase(path);
    files->cv_.notify_all();
  }
  DeviceFiles* files;
  std::string path;
};

// faults_ is copied from opts_, not from the moved-from parameter; this relies on opts_ being
// declared first.
DeviceFiles::DeviceFiles(DeviceFilesOptions opts) : opts_(std::move(opts)), faults_(opts_.faults) {}

AgentStreamHandler DeviceFiles::Handler() {
  return [this](const AgentSession&, base::Conn& conn) { Serve(conn); };
}

void DeviceFiles::SetFaults(const DeviceFileFaults& faults) {
  std::lock_guard lk(mu_);
  faults_ = faults;
}

void DeviceFiles::SetPathFaults(const std::string& path, const DeviceFileFaults& faults) {
  std::lock_guard lk(mu_);
  if (faults == DeviceFileFaults{}) {
    path_faults_.erase(path);
  } else {
    path_faults_[path] = faults;
  }
}

// A path's own faults replace the general ones whole; the two are not merged. The key is the path
// as the request spelled it, before cleaning, so "/r//a" does not find faults set for "/r/a".
DeviceFileFaults DeviceFiles::Faults(const std::string& path) const {
  std::lock_guard lk(mu_);
  if (auto it = path_faults_.find(path); it != path_faults_.end()) return it->second;
  return faults_;
}

std::vector<SeenFileRequest> DeviceFiles::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool DeviceFiles::WaitIdle(base::Duration timeout) const {
  std::unique_lock lk(mu_);
  // An empty set also means idle before the first request arrives, so a test must first know that
  // its request was taken up.
  return cv_.wait_for(lk, timeout, [&] { return busy_.empty(); });
}

void DeviceFiles::Serve(base::Conn& conn) {
  WireRequest req;
  if (!protocol::Read(conn, req)) return;
  const DeviceFileFaults f = Faults(req.Path);
  SeenFileRequest seen{req.Operation, req.Path, req.TransferID, req.Offset};
  // Logs the request. It reads seen by reference, so an upload can put the offered offset in
  // first. The refuse helpers call it themselves and must not be used once the request is logged.
  auto remember = [&] {
    std::lock_guard lk(mu_);
    requests_.push_back(seen);
  };
  if (f.stall_at == FileStep::kRequest) return remember(), Stall(conn);
  if (f.close_at == FileStep::kRequest) return remember(), base::IgnoreError(conn.Close());

  // The version fault touches WireResult records only; a WireResponse still says 1.
  const uint16_t version = f.result_version.value_or(1);
  auto result = [&](WireResult r) {
    r.Version = version;
    base::IgnoreError(protocol::Write(conn, r));
  };
  auto refuse_result = [&](std::string code) {
    remember();
    WireResult r;
    r.Code = std::move(code);
    result(std::move(r));
  };
  auto refuse_response = [&](std::string code) {
    remember();
    base::IgnoreError(protocol::Write(conn, WireResponse{1, false, 0, 0, {}, std::move(code)}));
  };
  // Decides which record a refusal uses, since the console awaits a WireResponse after a transfer
  // request and a WireResult after the others.
  const bool transfer = req.Operation == "upload" || req.Operation == "download";

  // The path, confined to a root: no "..", and no link that leads out.
  auto resolve = [&](const std::string& p) -> std::optional<std::string> {
    // The added slashes let one search find ".." at the start, middle or end: "/a/.." becomes
    // "//a/../", while "/a/..b" does not match. This must precede CleanPath, which would fold the
    // dots away.
    if (p.empty() || p[0] != '/' || ("/" + p + "/").find("/../") != std::string::npos) {
      return std::nullopt;
    }
    const std::string clean = base::CleanPath(p);
    for (const std::string& root : opts_.roots) {
      // The first root that contains the path decides; a failure further down does not go on to
      // later roots.
      if (!Within(clean, root)) continue;
      // The deepest existing ancestor, resolved, must still lie inside.
      std::string probe = clean;
      char real[PATH_MAX];
      // realpath fails for what does not exist yet, so for a new "/r/new/f" the probe climbs to
      // "/r/new" and then "/r". It stops at the root, which must itself resolve.
      while (realpath(probe.c_str(), real) == nullptr) {
        if (probe == root) return std::nullopt;
        probe = base::DirName(probe);
      }
      char real_root[PATH_MAX];
      // A root may itself be reached through a link, so resolved is compared with resolved.
      if (realpath(root.c_str(), real_root) == nullptr) return std::nullopt;
      if (!Within(real, real_root)) return std::nullopt;
      // The unresolved path is returned, so lstat, unlink and rename act on a final link itself
      // and not on what it points to.
      return clean;
    }
    return std::nullopt;
  };
  auto is_root = [&](const std::string& p) {
    return std::find(opts_.roots.begin(), opts_.roots.end(), p) != opts_.roots.end();
  };
  std::optional<std::string> target = resolve(req.Path);
  if (req.Version != 1) {
    return transfer ? refuse_response("unsupported-version") : refuse_result("unsupported-version");
  }
  if (!target) {
    return transfer ? refuse_response("path-not-allowed") : refuse_result("path-not-allowed");
  }

  // One operation per path at a time; a stalled one holds its path until
  // its stream ends.
  std::optional<Lock> lock;
  {
    // The test and the insert happen under one hold of mu_, so two streams cannot both claim the
    // path. While waiting, the lock is free for the holder to release it.
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kLockWait, [&] { return !busy_.contains(*target); })) {
      // The refusal logs the request, which locks mu_ again; without this unlock the thread would
      // deadlock on itself.
      lk.unlock();
      return transfer ? refuse_response("busy") : refuse_result("busy");
    }
    busy_.insert(*target);
  }
  // Built only after the claim succeeded, since its destructor erases the path: on the busy branch
  // it would drop another stream's claim. From here every return releases the path, after the
  // operation's own descriptor is closed.
  lock.emplace(this, *target);
  const std::string& path = *target;

  // True means the stream is finished and the caller must return. With fault_at 0 it strikes
  // before the first chunk. An empty file never enters the transfer loop, so it never meets a data
  // fault.
  auto data_fault = [&](int64_t pos) {
    if (f.fault_at > pos) return false;
    if (f.stall_at == FileStep::kData) {
      Stall(conn);
      return true;
    }
    if (f.close_at == FileStep::kData) {
      base::IgnoreError(conn.Close());
      return true;
    }
    return false;
  };
  auto result_fault = [&] {
    if (f.stall_at == FileStep::kResult) {
      Stall(conn);
      return true;
    }
    if (f.close_at == FileStep::kResult) {
      base::IgnoreError(conn.Close());
      return true;
    }
    return false;
  };

  if (req.Operation == "upload") {
    // Sizes from 0 to 104,857,600 bytes are accepted, and the hash must have the 32 bytes of
    // SHA-256.
    if (req.Size < 0 || req.Size > kMaxFile || req.Hash.size() != 32) {
      return refuse_response("invalid-request");
    }
    struct stat st {};
    // lstat does not follow links, so a link at the target is refused as "not-a-file" rather than
    // written through.
    const bool exists = lstat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return refuse_response("not-a-file");
    if (exists && !req.Overwrite) return refuse_response("exists");
    // An empty ExpectedHash means the console sets no condition on the present contents.
    if (!req.ExpectedHash.empty() && HashPath(path) != req.ExpectedHash) {
      return refuse_response("remote-changed");
    }
    if (req.TransferID.size() != 32) return refuse_response("invalid-request");
    const std::string partial = opts_.partial_dir + "/" + req.TransferID;
    // Opened without O_TRUNC: bytes kept from an earlier attempt are what makes the resume
    // possible, and their count is the offset offered.
    base::UniqueFd fd(open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat pst {};
    if (!fd.Valid() || fstat(fd.Get(), &pst) != 0) return refuse_response("io-error");
    int64_t held = pst.st_size;
    // A partial file longer than the announced size cannot be the beginning of this file, so it
    // starts again from zero.
    if (held > req.Size) {
      held = 0;
      if (ftruncate(fd.Get(), 0) != 0) return refuse_response("io-error");
    }
    const int64_t offset = f.resume_offset.value_or(held);
    seen.offset = offset;
    remember();
    if (!protocol::Write(conn, WireResponse{1, true, offset, req.Size, req.Hash, ""})) return;
    // The file's hash follows the writing on a thread of its own, from the
    // bytes already held.
    tls::cryptoutil::FileHashFollower hasher(fd.Get());
    hasher.Written(offset);
    int64_t pos = offset;
    int64_t baseline = pos;
    WireData chunk;
    while (pos < req.Size) {
      if (data_fault(pos)) return;
      if (!protocol::Read(conn, chunk)) return;
      // A chunk must start exactly at pos, fit in kChunk and stay within the announced size. An
      // empty one is refused too, as it would let the loop run without progress. The partial file
      // stays for a retry.
      if (chunk.Offset != pos || chunk.Data.empty() || chunk.Data.size() > kChunk ||
          static_cast<int64_t>(chunk.Data.size()) > req.Size - pos) {
        return result(WireResult{.Code = "invalid-chunk"});
      }
      if (pwrite(fd.Get(), chunk.Data.data(), chunk.Data.size(), pos) !=
          static_cast<ssize_t>(chunk.Data.size())) {
        return result(WireResult{.Code = "io-error"});
      }
      pos += static_cast<int64_t>(chunk.Data.size());
      // The console picks the chunk sizes, so a fault strikes at the first
      // chunk that reaches its position.
      if (data_fault(pos)) return;
      // Counted from the last acknowledgement, or from the resume offset, not from the start of
      // the file. Full chunks of 49,152 bytes reach 1,032,192 after 21, so the acknowledgement
      // follows the 22nd, at 1,081,344. The tail gets its own when pos reaches the size.
      if (pos - baseline >= kWindow || pos == req.Size) {
        // Reported after pwrite, so the follower is never told of bytes that are not yet in the
        // file.
        hasher.Written(pos);
        base::Bytes hash = req.Hash;
        if (f.bad_ack) hash[0] ^= 1;
        if (!protocol::Write(conn, WireResponse{1, true, pos, req.Size, hash, ""})) return;
        // Disk writes start now rather than all at the final fsync; after
        // the acknowledgement, which the console waits for.
        (void)base::sys::StartWriteback(fd.Get(), baseline, pos - baseline);
        baseline = pos;
      }
    }
    WireData finish;
    // The finish record carries the size as Offset and the file's hash as Data. For an empty file
    // it follows the first response directly, with no acknowledgement between.
    if (!protocol::Read(conn, finish)) return;
    if (result_fault()) return;
    const auto digest = hasher.Final(pos);
    if (finish.Offset != req.Size || finish.Data != req.Hash || !digest ||
        base::Bytes(digest->begin(), digest->end()) != req.Hash) {
      // Bytes that do not make the announced file are of no use to a retry.
      unlink(partial.c_str());
      return result(WireResult{.Code = "hash-mismatch"});
    }
    // Asked again because the target may have changed while the chunks came in; busy_ holds back
    // only requests to this object. A refusal here keeps the partial file.
    if (!req.ExpectedHash.empty() && HashPath(path) != req.ExpectedHash) {
      return result(WireResult{.Code = "remote-changed"});
    }
    if (!req.Overwrite && lstat(path.c_str(), &st) == 0)
      return result(WireResult{.Code = "exists"});
    // fsync comes first, so the final name does not appear before the contents are on disk. rename
    // swaps the file in as one step, which needs partial_dir and the target on the same
    // filesystem.
    if (fsync(fd.Get()) != 0 || rename(partial.c_str(), path.c_str()) != 0) {
      return result(WireResult{.Code = Code(errno)});
    }
    return result(WireResult{.OK = true, .Size = req.Size, .Hash = req.Hash});
  }

  if (req.Operation == "download") {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; the fstat check below
    // then refuses it.
    base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.Valid()) return refuse_response(Code(errno));
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse_response("not-a-file");
    if (st.st_size > kMaxFile) return refuse_response("too-large");
    const int64_t size = st.st_size;
    // The whole file is hashed even when resuming, since the first response must already announce
    // the hash.
    const base::Bytes hash = HashFd(fd.Get(), size);
    // An offset past the file (it shrank, or the device forgot): start over.
    int64_t offset = req.Offset >= 0 && req.Offset <= size ? req.Offset : 0;
    offset = f.resume_offset.value_or(offset);
    remember();
    if (!protocol::Write(conn, WireResponse{1, true, offset, size, hash, ""})) return;
    // Each MiB waits for its acknowledgement before the next goes out.
    int64_t pos = offset;
    int64_t baseline = pos;
    // An acknowledgement must be OK and name the exact position and size. Anything else ends the
    // stream without a result.
    auto read_ack = [&](int64_t at) {
      WireResponse ack;
      return protocol::Read(conn, ack) && ack.OK && ack.Offset == at && ack.Size == size;
    };
    bool changed = false;
    WireData chunk;
    base::Bytes frame;
    while (pos < size) {
      if (data_fault(pos)) return;
      int64_t n = std::min<int64_t>(size - pos, kChunk);
      // A data fault strikes at exactly its position.
      if (f.fault_at > pos && (f.stall_at == FileStep::kData || f.close_at == FileStep::kData)) {
        // With fault_at 100,000 the chunks are 49,152, 49,152 and 1,696 bytes, so the next turn
        // strikes at 100,000. The result is never zero, as fault_at lies beyond pos here.
        n = std::min(n, f.fault_at - pos);
      }
      chunk.Offset = pos;
      chunk.Data.resize(static_cast<size_t>(n));
      // A short read means the file shrank after it was measured; the stream then ends without a
      // result.
      if (pread(fd.Get(), chunk.Data.data(), chunk.Data.size(), pos) != n) return;
      // One bit of the first chunk sent is flipped, once per download, while the announced hash
      // stays that of the real file.
      if (f.wrong_hash && !changed) {
        chunk.Data[0] ^= 1;
        changed = true;
      }
      if (!WriteChunk(conn, chunk, frame)) return;
      pos += n;
      if (pos - baseline >= kWindow || pos == size) {
        if (!read_ack(pos)) return;
        baseline = pos;
      }
    }
    if (result_fault()) return;
    result(WireResult{.OK = true, .Size = size, .Hash = hash});
    WireResponse done;  // the file is in place on the console
    // Waiting for the console's last record keeps the stream open and the path claimed until then.
    // Its contents and a failed read make no difference.
    base::IgnoreError(protocol::Read(conn, done));
    return;
  }

  remember();
  if (req.Operation == "cancel") {
    // The identifier becomes part of a file name, so only 32 lower-case hex digits pass, which
    // leaves no slash or dot. After a completed upload the partial file has been renamed away, and
    // a cancel answers "not-found".
    if (req.TransferID.size() != 32 ||
        req.TransferID.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return result(WireResult{.Code = "invalid-request"});
    }
    if (unlink((opts_.partial_dir + "/" + req.TransferID).c_str()) != 0) {
      return result(WireResult{.Code = Code(errno)});
    }
    return result(WireResult{.OK = true});
  }

  // Describes the path itself, so a link shows as "symlink" with its own size and times. No value
  // means that lstat failed.
  auto entry = [&](const std::string& p, std::string name,
                   bool with_hash) -> std::optional<WireEntry> {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return std::nullopt;
    WireEntry e;
    e.Name = std::move(name);
    e.Kind = S_ISREG(st.st_mode)   ? "file"
             : S_ISDIR(st.st_mode) ? "directory"
             : S_ISLNK(st.st_mode) ? "symlink"
                                   : "other";
    e.Size = st.st_size;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    e.Mode = st.st_mode & 07777;
    e.ModifiedUnixNano = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    // A regular file that cannot be read gives an empty hash, not an error.
    if (with_hash && e.Kind == "file") e.Hash = HashPath(p).value_or(base::Bytes{});
    return e;
  };

  if (req.Operation == "list") {
    if (result_fault()) return;
    if (f.oversized_listing) {
      // A length beyond what any frame may carry, then some of the bytes.
      const uint8_t header[4] = {0x00, 0x01, 0x11, 0x70};  // 70,000
      base::IgnoreError(base::WriteAll(conn, base::ByteView(header, 4)));
      base::IgnoreError(base::WriteAll(conn, base::Bytes(70000, 0xa0)));
      return;
    }
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return result(WireResult{.Code = Code(errno)});
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
      const std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting makes the listing repeatable.
    std::sort(names.begin(), names.end());
    WireResult r{.OK = true};
    for (const std::string& n : names) {
      // A name that vanished between readdir and lstat is left out instead of failing the whole
      // listing.
      if (auto e = entry(path + "/" + n, n, false)) r.Entries.push_back(std::move(*e));
    }
    return result(std::move(r));
  }
  if (req.Operation == "stat") {
    if (result_fault()) return;
    auto e = entry(path, base::BaseName(path), req.IncludeHash);
    if (!e) return result(WireResult{.Code = "not-found"});
    return result(WireResult{.OK = true, .Entry = std::move(*e)});
  }
  if (req.Operation == "mkdir") {
    if (result_fault()) return;
    // Makes one level only: a missing parent answers "not-found", an existing path "exists".
    if (mkdir(path.c_str(), 0755) != 0) return result(WireResult{.Code = Code(errno)});
    return result(WireResult{.OK = true});
  }
  if (req.Operation == "remove") {
    if (result_fault()) return;
    if (is_root(path)) return result(WireResult{.Code = "path-not-allowed"});
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return result(WireResult{.Code = Code(errno)});
    // rmdir takes empty directories only, so a filled one answers "not-empty". A link is removed
    // itself, even when it points to a directory.
    const int rc = S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
    if (rc != 0) return result(WireResult{.Code = Code(errno)});
    return result(WireResult{.OK = true});
  }
  if (req.Operation == "rename") {
    if (result_fault()) return;
    // The destination passes the same confinement as the path; an empty one is refused as well.
    std::optional<std::string> dest = resolve(req.Destination);
    if (!dest || is_root(path) || is_root(*dest)) {
      return result(WireResult{.Code = "path-not-allowed"});
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return result(WireResult{.Code = Code(errno)});
    // rename would silently replace an existing file, so without Overwrite the destination is
    // looked up first.
    if (!req.Overwrite && lstat(dest->c_str(), &st) == 0) {
      return result(WireResult{.Code = "exists"});
    }
    if (rename(path.c_str(), dest->c_str()) != 0) return result(WireResult{.Code = Code(errno)});
    return result(WireResult{.OK = true});
  }
  result(WireResult{.Code = "unsupported-operation"});
}

}  // namespace quarrix::testing
