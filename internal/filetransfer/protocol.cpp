// Requests, transfers and metadata operations of the "file" stream.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/sys/sys.h"
#include "internal/codec/codec.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/filetransfer/steps.h"
#include "internal/protocol/frame.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/cryptoutil/hashfollower.h"

namespace quarrix::filetransfer {

namespace {

// Hashed first into every transfer id. Changing it changes all derived ids, so a repeat would no
// longer name the attempt it wants to resume.
constexpr std::string_view kTransferLabel = "Quarrix file transfer v1";

bool HasLineBreak(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

bool LowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads up to buf.size() bytes, retrying EINTR; 0 at end of file.
base::Result<size_t> ReadFd(int fd, base::MutableByteView buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Errorf("read: %w", base::ErrnoError(errno));
  }
}

// Sets an absolute position; the sequential reads that follow start there.
base::Status SeekFd(int fd, int64_t offset) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return base::Errorf("seek: %w", base::ErrnoError(errno));
  return base::Ok();
}

// Writes a chunk's frame in one write where protocol::Write makes two: the
// header alone would cost a record, a carrier frame and a system call on
// every layer beneath. The bytes and the errors are protocol::Write's.
base::Status WriteChunk(base::Conn& stream, const Chunk& chunk, base::Bytes& frame) {
  // Encoded before anything is written, so an encoding failure leaves the stream untouched.
  const base::Bytes payload = TRY(codec::Marshal(chunk));
  const auto n = static_cast<uint32_t>(payload.size());
  frame.resize(protocol::kFrameHeaderSize + payload.size());
  // The length goes out most significant byte first and counts the payload alone: 49160 bytes give
  // 00 00 C0 08.
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  std::copy(payload.begin(), payload.end(), frame.begin() + protocol::kFrameHeaderSize);
  size_t done = 0;
  // A write may take only part of the frame, so the rest is offered again from done. A write that
  // succeeds with zero bytes counts as a short write, otherwise the loop could spin for ever.
  while (done < frame.size()) {
    auto w = stream.Write(base::ByteView(frame).subspan(done));
    base::Error err = w ? base::ErrShortWrite : w.error();
    if (w && *w > 0) {
      done += *w;
      continue;
    }
    // The header and payload share one buffer, so the count of bytes already out decides which
    // part the error names.
    if (done < protocol::kFrameHeaderSize) return base::Errorf("write frame header: %w", err);
    return base::Errorf("write frame payload: %w", err);
  }
  return base::Ok();
}

// The context's end wins over what it broke: a stream closed or woken
// because ctx ended reports ctx's error.
base::Error Ended(const base::Context& ctx, base::Error err) {
  if (auto e = ctx.Err()) return *e;
  return err;
}

}  // namespace

// Two empty hashes are not equal here: both sides must have exactly 32 bytes. A peer that leaves
// its hash out therefore cannot match.
bool equalHash(base::ByteView a, base::ByteView b) {
  return a.size() == kHashSize && b.size() == kHashSize &&
         std::equal(a.begin(), a.end(), b.begin());
}

base::Result<base::Bytes> hashFile(int fd) {
  // One byte past the limit is enough to tell a file too large to match.
  const tls::cryptoutil::Digest256 d = TRY(tls::cryptoutil::HashFd(fd, kMaxFileSize + 1));
  return base::Bytes(d.begin(), d.end());
}

std::string TransferID(std::string_view operation, std::string_view text, int64_t size,
                       base::ByteView extra) {
  tls::cryptoutil::Sha256Hasher h;
  // The zero byte after each field marks where it ends, so "ab" with "c" and "a" with "bc" hash
  // differently. extra comes last and needs no end mark.
  h.Update(kTransferLabel).UpdateByte(0);
  h.Update(operation).UpdateByte(0);
  h.Update(text).UpdateByte(0);
  h.Update(std::to_string(size)).UpdateByte(0);
  h.Update(extra);
  const tls::cryptoutil::Digest256 d = h.Final();
  return base::HexEncode(base::ByteView(d.data(), 16));
}

base::Status validateRequest(const Request& r) {
  // Emptiness is tested before Path[0] is read. The 32 characters of the transfer id are the 16
  // digest bytes TransferID writes as hex, so an id supplied by a caller must have the same form.
  if (r.Version != kVersion || r.RequestID.empty() || r.RequestID.size() > kMaxRequestID ||
      r.TransferID.size() != 32 || r.Path.empty() || r.Path.size() > kMaxPath || r.Path[0] != '/' ||
      r.Destination.size() > kMaxPath || HasLineBreak(r.RequestID) || HasLineBreak(r.TransferID) ||
      HasLineBreak(r.Path) || HasLineBreak(r.Destination)) {
    return base::Error("invalid file transfer request");
  }
  if (!LowerHex(r.TransferID)) return base::Error("invalid transfer id");
  // These groups let each operation refuse the fields it has no use for, instead of sending values
  // that would be silently ignored.
  const bool no_data = r.Size == 0 && r.Hash.empty() && r.Offset == 0;
  const bool no_extras = r.Destination.empty() && r.ExpectedHash.empty();
  const std::string& op = r.Operation;
  if (op == "list" || op == "mkdir" || op == "remove") {
    if (!no_data || !no_extras || r.Overwrite || r.IncludeHash) {
      return base::Error("invalid file metadata operation");
    }
  } else if (op == "stat") {
    // The one operation here that accepts IncludeHash.
    if (!no_data || !no_extras || r.Overwrite) return base::Error("invalid stat operation");
  } else if (op == "cancel") {
    if (!no_data || !no_extras || r.Overwrite || r.IncludeHash) {
      return base::Error("invalid cancel metadata");
    }
  } else if (op == "rename") {
    // Overwrite is left unchecked because both values are valid for a rename. Destination must be
    // absolute like Path, and the empty test comes before its first character is read.
    if (!no_data || !r.ExpectedHash.empty() || r.IncludeHash || r.Destination.empty() ||
        r.Destination[0] != '/') {
      return base::Error("invalid rename operation");
    }
  } else if (op == "upload") {
    // An expected hash describes the file being replaced, so it makes sense only together with
    // Overwrite.
    const bool expected_ok =
        r.ExpectedHash.empty() || (r.ExpectedHash.size() == kHashSize && r.Overwrite);
    // Offset must be zero because the device picks the resume point of an upload and names it in
    // its first response. A size of exactly 104857600 is still accepted.
    if (r.Size < 0 || r.Size > kMaxFileSize || r.Hash.size() != kHashSize || r.Offset != 0 ||
        !r.Destination.empty() || r.IncludeHash || !expected_ok) {
      return base::Error("invalid upload metadata");
    }
  } else if (op == "download") {
    // The reverse of an upload: the console names the offset it already holds, while size and hash
    // are left for the device to announce.
    if (r.Offset < 0 || r.Offset > kMaxFileSize || r.Size != 0 || !r.Hash.empty() || r.Overwrite ||
        !no_extras || r.IncludeHash) {
      return base::Error("invalid download metadata");
    }
  } else {
    return base::Error("unsupported file operation");
  }
  return base::Ok();
}

namespace {

// Validation comes first, so a refused request puts no bytes on the stream.
base::Status Send(base::Conn& stream, const Request& req) {
  TRY(validateRequest(req));
  return protocol::Write(stream, req);
}

}  // namespace

base::Result<UploadSource> PrepareUpload(std::string_view local_path) {
  base::OpenedFile f = TRY(base::OpenForRead(local_path, /*follow_symlink=*/true));
  if (!f.regular) return base::Error("upload source must be a regular file");
  // Compared as unsigned, before the cast to int64_t below, so a huge size cannot turn negative
  // and slip under the limit.
  if (f.size > static_cast<uint64_t>(kMaxFileSize)) {
    return base::Error("upload exceeds 100 MiB limit");
  }
  base::Bytes hash = TRY(hashFile(f.fd.Get()));
  // The descriptor that was hashed is handed on, so the upload reads the same file even if the
  // path is renamed or replaced in the meantime.
  return UploadSource{std::move(f.fd), static_cast<int64_t>(f.size), std::move(hash)};
}

// Takes ownership of fd: on failure the descriptor goes with the parameter, on success it moves
// into the returned source.
base::Result<UploadSource> PrepareUploadFrom(base::UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Errorf("fstat upload source: %s", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Error("upload source must be a regular file");
  if (st.st_size > kMaxFileSize) return base::Error("upload exceeds 100 MiB limit");
  base::Bytes hash = TRY(hashFile(fd.Get()));
  return UploadSource{std::move(fd), static_cast<int64_t>(st.st_size), std::move(hash)};
}

// The thread writes result_ through this, so the object must stay where it is until Take has
// joined. result_ is declared before thread_ and is therefore constructed before the thread can
// store into it.
PreparingUpload::PreparingUpload(std::string local_path)
    : thread_([this, path = std::move(local_path)] { result_.emplace(PrepareUpload(path)); }) {}

// The lambda is mutable because it moves the descriptor out of its own capture.
PreparingUpload::PreparingUpload(base::UniqueFd fd)
    : thread_([this, fd = std::move(fd)]() mutable {
        result_.emplace(PrepareUploadFrom(std::move(fd)));
      }) {}

base::Result<UploadSource> PreparingUpload::Take() {
  // The join also orders the memory accesses, so result_ can be read afterwards without a lock. On
  // a second call the thread is no longer joinable and result_ is empty, which gives the error
  // below.
  if (thread_.joinable()) thread_.join();
  if (!result_) return base::Error("upload source already taken");
  base::Result<UploadSource> out = std::move(*result_);
  result_.reset();
  return out;
}

base::Result<Result> UploadFile(const base::Context& ctx, base::Conn& stream,
                                std::string_view local_path, std::string_view request_id,
                                std::string_view transfer_id, std::string_view remote_path,
                                bool overwrite, base::ByteView expected_hash,
                                const Progress& progress) {
  // The file is opened, checked and hashed in full before the first frame, so a bad local file
  // fails with the stream unused. The UploadSource argument selects the other overload.
  return UploadFile(ctx, stream, TRY(PrepareUpload(local_path)), request_id, transfer_id,
                    remote_path, overwrite, expected_hash, progress);
}

base::Result<Result> UploadFile(const base::Context& ctx, base::Conn& stream, UploadSource source,
                                std::string_view request_id, std::string_view transfer_id,
                                std::string_view remote_path, bool overwrite,
                                base::ByteView expected_hash, const Progress& progress) {
  // Borrowed: source keeps the descriptor open until this function returns.
  const int fd = source.fd.Get();
  const int64_t size = source.size;
  const base::Bytes& hash = source.hash;

  Request req;
  req.Version = kVersion;
  req.Operation = "upload";
  req.RequestID = std::string(request_id);
  req.TransferID = std::string(transfer_id);
  if (req.TransferID.empty()) {
    // The content hash is part of the id, so an edited file gets a new id instead of naming the
    // earlier attempt. extra is 32 bytes, or 64 with an expected hash.
    base::Bytes extra = hash;
    extra.insert(extra.end(), expected_hash.begin(), expected_hash.end());
    req.TransferID = TransferID("upload", remote_path, size, extra);
  }
  req.Path = std::string(remote_path);
  req.Size = size;
  req.Hash = hash;
  req.Overwrite = overwrite;
  req.ExpectedHash = base::Bytes(expected_hash.begin(), expected_hash.end());
  // Checked ahead of the guard and the first write, so an invalid request fails locally.
  TRY(validateRequest(req));

  // Stays in scope to the end, so it spans every read and write below.
  base::DeadlineGuard guard(stream, ctx);
  if (auto st = protocol::Write(stream, req); !st) return Ended(ctx, st.error());
  Response first;
  if (auto st = protocol::Read(stream, first); !st) return Ended(ctx, st.error());
  if (!first.OK) return base::Errorf("upload rejected: %s", first.Code);
  // An offset equal to size is valid: the device already has all the bytes, the loop is skipped
  // and Finish follows at once.
  if (first.Offset < 0 || first.Offset > size) return base::Error("invalid upload resume offset");
  // The reads below carry no offset of their own, so the descriptor has to stand at the resume
  // point whatever was read from it before.
  TRY(SeekFd(fd, first.Offset));

  // The device acknowledges every MiB and the end; each acknowledgement is
  // awaited before the next chunk, so at most 1 MiB plus one chunk is in
  // flight.
  int64_t pos = first.Offset;
  // Position of the last acknowledgement, or the resume point before the first one.
  int64_t baseline = pos;
  auto read_ack = [&](int64_t at) -> base::Status {
    Response ack;
    if (auto st = protocol::Read(stream, ack); !st) return Ended(ctx, st.error());
    // The acknowledgement must repeat the exact position, the total and the file hash. Anything
    // else means the two sides no longer agree on this transfer, and it ends.
    if (!ack.OK || ack.Offset != at || ack.Size != size || !equalHash(ack.Hash, hash)) {
      return base::Error("invalid upload progress acknowledgement");
    }
    if (progress) progress(at, size);
    return base::Ok();
  };
  Chunk chunk;
  base::Bytes frame;
  while (pos < size) {
    if (auto e = ctx.Err()) return *e;
    // Never past the size announced and hashed: a file that grows while it
    // is sent must not send more. The file is read straight into the chunk.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - pos, kMaxChunk));
    chunk.Data.resize(want);
    auto n = ReadFd(fd, chunk.Data);
    if (n && *n > 0) {
      chunk.Offset = pos;
      // A read may return less than asked; without the cut the frame would carry bytes that were
      // never read from the file.
      chunk.Data.resize(*n);
      if (auto st = WriteChunk(stream, chunk, frame); !st) return Ended(ctx, st.error());
      pos += static_cast<int64_t>(*n);
      // Counted from baseline, not from multiples of the interval. From 0 with full chunks, 21
      // chunks make 1032192 and 22 make 1081344, so the first wait comes at 1081344. The end is
      // acknowledged even when less than an interval has passed.
      if (pos - baseline >= kAckInterval || pos == size) {
        TRY(read_ack(pos));
        baseline = pos;
      }
    }
    if (!n) return n.error();
    // End of file before size: the file shrank after it was hashed. The check below turns this
    // into an error, and no Finish is sent.
    if (*n == 0) break;
  }
  if (pos != size) return base::ErrUnexpectedEOF;
  // An empty file has no chunks, so this is the first frame after its request.
  if (auto st = protocol::Write(stream, Finish{size, hash}); !st) return Ended(ctx, st.error());
  Result res;
  if (auto st = protocol::Read(stream, res); !st) return Ended(ctx, st.error());
  // Success needs the device's own size and hash to match, not just its OK.
  if (!res.OK || res.Size != size || !equalHash(res.Hash, hash)) {
    return base::Errorf("upload failed: %s", res.Code);
  }
  return res;
}

namespace {

constinit const base::Error errUnsafeStaging{base::Sentinel{},
                                             "local download staging file is unsafe"};

// Inode numbers are unique only within one file system, so the device number is compared too.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The staging file, opened in its folder's descriptor and locked (flock)
// until it is committed or dropped. Another download of the destination
// finds the lock taken and fails rather than writing into the same file.
class lockedStaging {
 public:
  // Opens, locks, checks that the name still leads to the locked file, and only then looks at its
  // type, mode and size. The checks need the lock: before it, another download could still be
  // writing or committing the file.
  static base::Result<lockedStaging> Open(int dir, std::string name, std::string path) {
    // There is no O_TRUNC, since the existing bytes are what a repeat resumes from and may belong
    // to a download that holds the lock. O_RDWR lets the hash read through the same descriptor.
    // O_NOFOLLOW turns a symbolic link into ELOOP.
    base::UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
      if (errno == ELOOP) return errUnsafeStaging;
      return base::PathError("open", path, errno);
    }
    // LOCK_NB reports a held lock at once instead of waiting for the other download to end.
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return ErrStagingBusy;
      if (errno != EINTR) return base::PathError("flock", path, errno);
    }
    struct stat st {};
    struct stat named {};
    if (::fstat(fd.Get(), &st) != 0) return base::PathError("fstat", path, errno);
    // Committed or replaced by another download between the open and the
    // lock: this file is no longer the staging file.
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, named)) {
      return ErrStagingBusy;
    }
    // Files created above have no group or other bits, as the umask can only take bits away from
    // 0600. A mode such as 0644 therefore shows that the file was made or changed elsewhere. A
    // size over the limit cannot be the start of an acceptable download.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size < 0 ||
        st.st_size > kMaxFileSize) {
      return errUnsafeStaging;
    }
    // The current size becomes the held count, which receive offers as its resume offset.
    return lockedStaging(std::move(fd), dir, std::move(name), std::move(path), st.st_size);
  }

  // Relies on the moved-from descriptor being invalid; otherwise the destructor of the temporary
  // would remove a new staging file that is still empty.
  lockedStaging(lockedStaging&&) noexcept = default;
  // An empty staging file is no attempt to resume: it goes.
  ~lockedStaging() {
    struct stat st {};
    // After CommitTo has released the descriptor this does nothing. A file with bytes in it stays
    // for the next attempt.
    if (fd_.Valid() && ::fstat(fd_.Get(), &st) == 0 && st.st_size == 0) Remove();
  }

  int Fd() const { return fd_.Get(); }
  int64_t Held() const { return held_; }

  // Cut to length bytes and write on from there.
  base::Status Restart(int64_t length) {
    // Truncating does not move the file position, which is 0 after opening. Without the seek,
    // resumed data would overwrite the start of the file.
    if (::ftruncate(fd_.Get(), length) != 0) return base::PathError("truncate", path_, errno);
    if (::lseek(fd_.Get(), length, SEEK_SET) < 0) return base::PathError("seek", path_, errno);
    // Bytes kept from an earlier attempt are not handed to StartWriteback again.
    end_ = written_back_ = length;
    return base::Ok();
  }

  base::Status Write(base::ByteView data) {
    if (auto st = base::WriteFd(fd_.Get(), data); !st) {
      return base::Errorf("write %s: %w", path_, st.error());
    }
    end_ += static_cast<int64_t>(data.size());
    return base::Ok();
  }

  // Starts the disk writes of what was written since the last call: only
  // a head start, the fsync reports what failed. Called once an
  // acknowledgement is out, since the device sends nothing until it has it
  // and the call may wait for the disk's queue.
  void StartWriteback() {
    // Nothing new means no call. Otherwise the range runs from the last hand-over to the end, so
    // successive ranges do not overlap.
    if (end_ > written_back_) {
      (void)base::sys::StartWriteback(fd_.Get(), written_back_, end_ - written_back_);
      written_back_ = end_;
    }
  }

  // Has to come before CommitTo: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  base::Status Sync() {
    while (::fsync(fd_.Get()) != 0) {
      if (errno != EINTR) return base::PathError("fsync", path_, errno);
    }
    return base::Ok();
  }

  // Drops the name while it is still the staging file's; the descriptor
  // stays for a hash still reading it.
  void Remove() {
    // The name is compared with the open descriptor first, so a file that has since taken the name
    // is left alone. Failures are ignored, as this is only cleanup.
    struct stat st {};
    struct stat named {};
    if (::fstat(fd_.Get(), &st) == 0 &&
        ::fstatat(dir_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(st, named)) {
      ::unlinkat(dir_, name_.c_str(), 0);
    }
  }

  // Puts the file at dest in the same folder, still locked, then checks
  // that the name holds it: only then was the download what it hashed.
  base::Status CommitTo(const Destination& dest) {
    if (dest.replace) {
      // A rename within one folder swaps the name in a single step, so a reader sees either the
      // old file or the complete new one.
      if (::renameat(dir_, name_.c_str(), dir_, dest.name.c_str()) != 0) {
        return base::PathError("rename", dest.path, errno);
      }
    } else {
      // A plain rename would replace an existing file. linkat fails with EEXIST instead, and the
      // staging name is removed once the link exists.
      if (::linkat(dir_, name_.c_str(), dir_, dest.name.c_str(), 0) != 0) {
        // Saved at once, since later calls may change errno.
        const int e = errno;
        if (e != EEXIST) return base::PathError("link", dest.path, e);
        // The file there stays, and nothing is left to resume.
        Remove();
        return ErrDestinationExists;
      }
      ::unlinkat(dir_, name_.c_str(), 0);
    }
    struct stat st {};
    struct stat named {};
    // Done before the close, because the comparison needs the descriptor and closing it gives up
    // the lock.
    const bool held = ::fstat(fd_.Get(), &st) == 0 &&
                      ::fstatat(dir_, dest.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      sameFile(st, named);
    // Released from its owner so that it is closed exactly once, here, where the result can be
    // checked: some file systems report a failed write only at close.
    const int closing = ::close(fd_.Release());
    if (!held) return base::Errorf("%s was replaced while the download committed it", dest.path);
    if (closing != 0) return base::PathError("close", dest.path, errno);
    // Syncing the folder makes the new name itself durable. If this fails the file is already in
    // place, although the caller gets an error.
    while (::fsync(dir_) != 0) {
      if (errno != EINTR) return base::PathError("fsync", base::DirName(dest.path), errno);
    }
    return base::Ok();
  }

 private:
  lockedStaging(base::UniqueFd fd, int dir, std::string name, std::string path, int64_t held)
      : fd_(std::move(fd)),
        dir_(dir),
        name_(std::move(name)),
        path_(std::move(path)),
        held_(held),
        end_(held),
        written_back_(held) {}
  base::UniqueFd fd_;
  // Borrowed; this class does not close it.
  int dir_;
  std::string name_;
  std::string path_;
  // Size found at opening. Restart leaves it unchanged.
  int64_t held_;
  // End of the bytes written so far, also the position of the next write.
  int64_t end_;
  // Start of the range not yet handed to StartWriteback; never beyond end_.
  int64_t written_back_;
};

// The download into dest; dest.dir < 0 means the folder does not exist
// yet and open_dir makes it once the device announced the file.
base::Result<Result> receive(const base::Context& ctx, base::Conn& stream, int64_t limit,
                             std::string_view request_id, std::string_view transfer_id,
                             std::string_view remote_path, Destination dest,
                             const std::function<base::Result<base::UniqueFd>()>& open_dir,
                             const Progress& progress) {
  const std::string staging_name = StagingName(dest.name);
  const std::string staging_path = base::JoinPath(base::DirName(dest.path), staging_name);
  std::optional<lockedStaging> file;
  base::UniqueFd made_dir;
  // The lock is taken before the request is built, so no other download can change the size that
  // goes out as the offset.
  if (dest.dir >= 0) file.emplace(TRY(lockedStaging::Open(dest.dir, staging_name, staging_path)));
  int64_t local = file ? file->Held() : 0;

  Request req;
  req.Version = kVersion;
  req.Operation = "download";
  req.RequestID = std::string(request_id);
  // Size and hash are not known yet, so the derived id rests on the remote path alone.
  req.TransferID =
      transfer_id.empty() ? TransferID("download", remote_path, 0, {}) : std::string(transfer_id);
  req.Path = std::string(remote_path);
  req.Offset = local;
  TRY(validateRequest(req));

  base::DeadlineGuard guard(stream, ctx);
  if (auto st = protocol::Write(stream, req); !st) return Ended(ctx, st.error());
  Response meta;
  if (auto st = protocol::Read(stream, meta); !st) return Ended(ctx, st.error());
  if (!meta.OK) return base::Errorf("download rejected: %s", meta.Code);
  if (meta.Size < 0 || meta.Size > kMaxFileSize || meta.Hash.size() != kHashSize) {
    return base::Error("invalid download metadata");
  }
  // The device no longer holds what the staging file continues (it
  // restarted or the file shrank): start over instead of failing for ever.
  if (meta.Offset == 0 && local > 0) local = 0;
  // Without a staging file local is 0, so the device must start at 0 as well.
  if (meta.Offset != local || meta.Size < local) {
    // Any other disagreement: the next attempt starts clean.
    if (file) file->Remove();
    return base::Error("invalid download metadata");
  }
  // Checked before folders are made or data is taken. A size equal to the limit passes, and bytes
  // already staged are kept.
  if (limit > 0 && limit < meta.Size) return base::Error("download exceeds caller byte limit");

  if (!file) {
    // Waiting until here means that a rejected or oversized download creates no folders.
    made_dir = TRY(open_dir());
    dest.dir = made_dir.Get();
    // The folder may have appeared in the meantime with a staging file in it. local is still 0, so
    // the restart below discards those bytes, which were never offered to the device.
    file.emplace(TRY(lockedStaging::Open(dest.dir, staging_name, staging_path)));
  }
  // The staging file holds exactly the bytes the device continues.
  TRY(file->Restart(local));

  // The whole-file hash, from the bytes the staging file already held,
  // follows the writing on a thread of its own instead of adding a pass
  // after it or slowing the receiving.
  tls::cryptoutil::FileHashFollower hasher(file->Fd());
  // The bytes kept from the earlier attempt are on file already, so hashing can begin with them at
  // once.
  hasher.Written(local);
  int64_t pos = local;
  int64_t baseline = pos;
  Chunk chunk;
  while (pos < meta.Size) {
    if (auto e = ctx.Err()) return *e;
    if (auto st = protocol::Read(stream, chunk); !st) return Ended(ctx, st.error());
    // Chunks must follow each other without gap or overlap. An empty one is refused because it
    // would make no progress, and the remaining size is compared by subtraction, which cannot
    // overflow.
    if (chunk.Offset != pos || chunk.Data.empty() || chunk.Data.size() > kMaxChunk ||
        static_cast<int64_t>(chunk.Data.size()) > meta.Size - pos) {
      return base::Error("invalid download chunk");
    }
    TRY(file->Write(chunk.Data));
    pos += static_cast<int64_t>(chunk.Data.size());
    if (pos - baseline >= kAckInterval || pos == meta.Size) {
      // Reported only after the write, so the hash does not read past what the file holds.
      hasher.Written(pos);
      const Response ack{kVersion, true, pos, meta.Size, meta.Hash, ""};
      if (auto st = protocol::Write(stream, ack); !st) return Ended(ctx, st.error());
      file->StartWriteback();
      if (progress) progress(pos, meta.Size);
      // Resuming at 500000 of 600000 never reaches the interval, so the one acknowledgement is
      // sent at 600000.
      baseline = pos;
    }
  }
  Result res;
  if (auto st = protocol::Read(stream, res); !st) return Ended(ctx, st.error());
  // The result must agree with the size and hash announced at the start. On failure the staged
  // bytes stay for a repeat.
  if (!res.OK || res.Size != meta.Size || !equalHash(res.Hash, meta.Hash)) {
    return base::Errorf("download failed: %s", res.Code);
  }
  // Hashing can continue on its own thread while this waits for the disk.
  TRY(file->Sync());
  const auto got = hasher.Final(pos);
  // A hash that could not be computed is treated like a mismatch: the destination stays untouched.
  if (!got || !equalHash(base::ByteView(got->data(), got->size()), meta.Hash)) {
    // Resuming from these bytes would fail the same way for ever.
    file->Remove();
    return base::Error("download whole-file hash mismatch");
  }
  TRY(file->CommitTo(dest));
  // Sent after the commit, so the device hears of success only once the file is in place. If this
  // write fails, the caller gets an error although the destination already holds the new file.
  const Response done{kVersion, true, res.Size, res.Size, res.Hash, ""};
  if (auto st = protocol::Write(stream, done); !st) return Ended(ctx, st.error());
  return res;
}

}  // namespace

constinit const base::Error ErrDestinationExists{base::Sentinel{}, "local destination exists"};
constinit const base::Error ErrStagingBusy{base::Sentinel{},
                                           "local download staging file is in use"};

std::string StagingName(std::string_view name) {
  // The suffix has 13 bytes, so names of up to 242 bytes keep their own text.
  if (name.size() + kStagingSuffix.size() <= kMaxEntryName) {
    return std::string(name) + std::string(kStagingSuffix);
  }
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(name));
  // Always 46 bytes: the dot, 32 hex digits and the suffix. The digest depends on the name alone,
  // so a repeat arrives at the same file.
  return "." + base::HexEncode(base::ByteView(d.data(), 16)) + std::string(kStagingSuffix);
}

std::string StagingPath(std::string_view local_path) {
  return base::JoinPath(base::DirName(local_path), StagingName(base::BaseName(local_path)));
}

base::Result<Result> DownloadFileAt(const base::Context& ctx, base::Conn& stream, int64_t limit,
                                    std::string_view request_id, std::string_view transfer_id,
                                    std::string_view remote_path, const Destination& dest,
                                    const Progress& progress) {
  // receive would otherwise call open_dir, which is null here, and calling an empty std::function
  // throws.
  if (dest.dir < 0) return base::Error("download destination folder is not open");
  return receive(ctx, stream, limit, request_id, transfer_id, remote_path, dest, nullptr, progress);
}

base::Result<Result> DownloadFile(const base::Context& ctx, base::Conn& stream, int64_t limit,
                                  std::string_view request_id, std::string_view transfer_id,
                                  std::string_view remote_path, std::string_view local_path,
                                  const Progress& progress) {
  const std::string dir = base::DirName(local_path);
  // Called from within receive, if at all, so the captured reference to dir is still valid.
  auto open_dir = [&]() -> base::Result<base::UniqueFd> {
    TRY(base::MkdirAllPrivate(dir));
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return base::PathError("open", dir, errno);
    return fd;
  };
  base::UniqueFd existing(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing folder is fine, since open_dir can make it later. Other failures, such as a file in
  // the folder's place, end the download before a request is sent.
  if (!existing.Valid() && errno != ENOENT) return base::PathError("open", dir, errno);
  // existing keeps the folder open until receive has returned; dest carries just its number.
  Destination dest{existing.Get(), base::BaseName(local_path), std::string(local_path), true};
  return receive(ctx, stream, limit, request_id, transfer_id, remote_path, std::move(dest),
                 open_dir, progress);
}

// Size, hash, offset, the destination and the flags must be unset: passing the request of a
// running upload unchanged fails validation.
base::Status CancelTransfer(base::Conn& stream, Request req) {
  req.Version = kVersion;
  req.Operation = "cancel";
  TRY(Send(stream, req));
  Result res;
  TRY(protocol::Read(stream, res));
  if (!res.OK) return base::Errorf("cancel failed: %s", res.Code);
  return base::Ok();
}

// Shared path of the five metadata operations: builds the request, sends it and reads one reply.
// Which arguments may be set depends on the operation, and validateRequest decides that before
// anything is sent.
base::Result<Result> metadataOperation(base::Conn& stream, std::string_view operation,
                                       std::string_view request_id, std::string_view path,
                                       std::string_view destination, bool overwrite,
                                       bool include_hash) {
  Request req;
  req.Version = kVersion;
  req.Operation = std::string(operation);
  req.RequestID = std::string(request_id);
  std::string text = std::string(path);
  // Keeps path and destination apart in the id: "/a" with "/b" differs from "/a/b" with none.
  text.push_back('\0');
  text += destination;
  req.TransferID = TransferID(operation, text, 0, {});
  req.Path = std::string(path);
  req.Destination = std::string(destination);
  req.Overwrite = overwrite;
  req.IncludeHash = include_hash;
  TRY(Send(stream, req));
  Result res;
  if (operation == "list") {
    // A listing can hold thousands of entries, so its payload is read raw and decoded under limits
    // of its own.
    const base::Bytes payload = TRY(protocol::ReadPayload(stream));
    if (auto st = codec::UnmarshalWithLimits(payload, res, kDirectoryLimits); !st) {
      return base::Errorf("decode strict directory CBOR: %w", st.error());
    }
  } else {
    TRY(protocol::Read(stream, res));
  }
  if (res.Version != kVersion || !res.OK) {
    return base::Errorf("%s failed: %s", operation, res.Code);
  }
  return res;
}

base::Result<std::vector<Entry>> ListDirectory(base::Conn& stream, std::string_view request_id,
                                               std::string_view path, std::string_view destination,
                                               bool overwrite, bool include_hash) {
  Result res = TRY(
      metadataOperation(stream, "list", request_id, path, destination, overwrite, include_hash));
  // The entry count and every entry are checked before the caller sees the list.
  return directoryEntries(std::move(res));
}

base::Result<Entry> StatPath(base::Conn& stream, std::string_view request_id, std::string_view path,
                             std::string_view destination, bool overwrite, bool include_hash) {
  Result res = TRY(
      metadataOperation(stream, "stat", request_id, path, destination, overwrite, include_hash));
  // A reply can be OK and still lack the optional entry, so its presence is tested before it is
  // read.
  if (!res.Entry) return base::Error("stat response has no entry");
  TRY(validateEntry(*res.Entry));
  return *res.Entry;
}

base::Result<Result> MakeDirectory(base::Conn& stream, std::string_view request_id,
                                   std::string_view path, std::string_view destination,
                                   bool overwrite, bool include_hash) {
  // destination must be empty and both flags false, or the request is refused locally.
  return metadataOperation(stream, "mkdir", request_id, path, destination, overwrite, include_hash);
}

base::Result<Result> RemovePath(base::Conn& stream, std::string_view request_id,
                                std::string_view path, std::string_view destination, bool overwrite,
                                bool include_hash) {
  // Takes the same arguments as the other operations, but a destination or a set flag makes
  // validation fail.
  return metadataOperation(stream, "remove", request_id, path, destination, overwrite,
                           include_hash);
}

base::Result<Result> RenamePath(base::Conn& stream, std::string_view request_id,
                                std::string_view path, std::string_view destination, bool overwrite,
                                bool include_hash) {
  // Needs an absolute destination and include_hash false; overwrite is passed on to the device.
  return metadataOperation(stream, "rename", request_id, path, destination, overwrite,
                           include_hash);
}

}  // namespace quarrix::filetransfer
