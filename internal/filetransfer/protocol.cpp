// Requests, transfers and metadata operations of the "file" stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/filetransfer/steps.h"
#include "internal/protocol/frame.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::filetransfer {

namespace {

constexpr std::string_view kTransferLabel = "Quarrix file transfer v1";
constexpr size_t kHashBuffer = 1 << 16;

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

base::Status SeekFd(int fd, int64_t offset) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return base::Errorf("seek: %w", base::ErrnoError(errno));
  return base::Ok();
}

// The context's end wins over what it broke: a stream closed or woken
// because ctx ended reports ctx's error.
base::Error Ended(const base::Context& ctx, base::Error err) {
  if (auto e = ctx.Err()) return *e;
  return err;
}

}  // namespace

bool equalHash(base::ByteView a, base::ByteView b) {
  return a.size() == kHashSize && b.size() == kHashSize &&
         std::equal(a.begin(), a.end(), b.begin());
}

base::Result<base::Bytes> hashFile(int fd) {
  TRY(SeekFd(fd, 0));
  tls::cryptoutil::Sha256Hasher h;
  base::Bytes buf(kHashBuffer);
  int64_t left = kMaxFileSize + 1;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kHashBuffer));
    const size_t n = TRY(ReadFd(fd, base::MutableByteView(buf).first(want)));
    if (n == 0) break;
    h.Update(base::ByteView(buf).first(n));
    left -= static_cast<int64_t>(n);
  }
  const tls::cryptoutil::Digest256 d = h.Final();
  return base::Bytes(d.begin(), d.end());
}

std::string TransferID(std::string_view operation, std::string_view text, int64_t size,
                       base::ByteView extra) {
  tls::cryptoutil::Sha256Hasher h;
  h.Update(kTransferLabel).UpdateByte(0);
  h.Update(operation).UpdateByte(0);
  h.Update(text).UpdateByte(0);
  h.Update(std::to_string(size)).UpdateByte(0);
  h.Update(extra);
  const tls::cryptoutil::Digest256 d = h.Final();
  return base::HexEncode(base::ByteView(d.data(), 16));
}

base::Status validateRequest(const Request& r) {
  if (r.Version != kVersion || r.RequestID.empty() || r.RequestID.size() > kMaxRequestID ||
      r.TransferID.size() != 32 || r.Path.empty() || r.Path.size() > kMaxPath || r.Path[0] != '/' ||
      r.Destination.size() > kMaxPath || HasLineBreak(r.RequestID) || HasLineBreak(r.TransferID) ||
      HasLineBreak(r.Path) || HasLineBreak(r.Destination)) {
    return base::Error("invalid file transfer request");
  }
  if (!LowerHex(r.TransferID)) return base::Error("invalid transfer id");
  const bool no_data = r.Size == 0 && r.Hash.empty() && r.Offset == 0;
  const bool no_extras = r.Destination.empty() && r.ExpectedHash.empty();
  const std::string& op = r.Operation;
  if (op == "list" || op == "mkdir" || op == "remove") {
    if (!no_data || !no_extras || r.Overwrite || r.IncludeHash) {
      return base::Error("invalid file metadata operation");
    }
  } else if (op == "stat") {
    if (!no_data || !no_extras || r.Overwrite) return base::Error("invalid stat operation");
  } else if (op == "cancel") {
    if (!no_data || !no_extras || r.Overwrite || r.IncludeHash) {
      return base::Error("invalid cancel metadata");
    }
  } else if (op == "rename") {
    if (!no_data || !r.ExpectedHash.empty() || r.IncludeHash || r.Destination.empty() ||
        r.Destination[0] != '/') {
      return base::Error("invalid rename operation");
    }
  } else if (op == "upload") {
    const bool expected_ok =
        r.ExpectedHash.empty() || (r.ExpectedHash.size() == kHashSize && r.Overwrite);
    if (r.Size < 0 || r.Size > kMaxFileSize || r.Hash.size() != kHashSize || r.Offset != 0 ||
        !r.Destination.empty() || r.IncludeHash || !expected_ok) {
      return base::Error("invalid upload metadata");
    }
  } else if (op == "download") {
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

base::Status Send(base::Conn& stream, const Request& req) {
  TRY(validateRequest(req));
  return protocol::Write(stream, req);
}

}  // namespace

base::Result<Result> UploadFile(const base::Context& ctx, base::Conn& stream,
                                std::string_view local_path, std::string_view request_id,
                                std::string_view transfer_id, std::string_view remote_path,
                                bool overwrite, base::ByteView expected_hash,
                                const Progress& progress) {
  base::OpenedFile f = TRY(base::OpenForRead(local_path, /*follow_symlink=*/true));
  if (!f.regular) return base::Error("upload source must be a regular file");
  if (f.size > static_cast<uint64_t>(kMaxFileSize)) {
    return base::Error("upload exceeds 100 MiB limit");
  }
  const int fd = f.fd.Get();
  const int64_t size = static_cast<int64_t>(f.size);
  const base::Bytes hash = TRY(hashFile(fd));

  Request req;
  req.Version = kVersion;
  req.Operation = "upload";
  req.RequestID = std::string(request_id);
  req.TransferID = std::string(transfer_id);
  if (req.TransferID.empty()) {
    base::Bytes extra = hash;
    extra.insert(extra.end(), expected_hash.begin(), expected_hash.end());
    req.TransferID = TransferID("upload", remote_path, size, extra);
  }
  req.Path = std::string(remote_path);
  req.Size = size;
  req.Hash = hash;
  req.Overwrite = overwrite;
  req.ExpectedHash = base::Bytes(expected_hash.begin(), expected_hash.end());
  TRY(validateRequest(req));

  base::DeadlineGuard guard(stream, ctx);
  if (auto st = protocol::Write(stream, req); !st) return Ended(ctx, st.error());
  Response first;
  if (auto st = protocol::Read(stream, first); !st) return Ended(ctx, st.error());
  if (!first.OK) return base::Errorf("upload rejected: %s", first.Code);
  if (first.Offset < 0 || first.Offset > size) return base::Error("invalid upload resume offset");
  TRY(SeekFd(fd, first.Offset));

  int64_t pos = first.Offset;
  int64_t baseline = pos;
  base::Bytes buf(kMaxChunk);
  Chunk chunk;
  while (pos < size) {
    if (auto e = ctx.Err()) return *e;
    // Never past the size announced and hashed: a file that grows while it
    // is sent must not send more.
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - pos, kMaxChunk));
    auto n = ReadFd(fd, base::MutableByteView(buf).first(want));
    if (n && *n > 0) {
      chunk.Offset = pos;
      chunk.Data.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      if (auto st = protocol::Write(stream, chunk); !st) return Ended(ctx, st.error());
      pos += static_cast<int64_t>(*n);
      if (pos - baseline >= kAckInterval || pos == size) {
        Response ack;
        if (auto st = protocol::Read(stream, ack); !st) return Ended(ctx, st.error());
        if (!ack.OK || ack.Offset != pos || ack.Size != size || !equalHash(ack.Hash, hash)) {
          return base::Error("invalid upload progress acknowledgement");
        }
        if (progress) progress(pos, size);
        baseline = pos;
      }
    }
    if (!n) return n.error();
    if (*n == 0) break;
  }
  if (pos != size) return base::ErrUnexpectedEOF;
  if (auto st = protocol::Write(stream, Finish{size, hash}); !st) return Ended(ctx, st.error());
  Result res;
  if (auto st = protocol::Read(stream, res); !st) return Ended(ctx, st.error());
  if (!res.OK || res.Size != size || !equalHash(res.Hash, hash)) {
    return base::Errorf("upload failed: %s", res.Code);
  }
  return res;
}

namespace {

constinit const base::Error errUnsafeStaging{base::Sentinel{},
                                             "local download staging file is unsafe"};

// Bytes already held in the staging file, read without following a link.
base::Result<int64_t> localPartSize(const std::string& staging) {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return base::PathError("lstat", staging, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > kMaxFileSize ||
      (st.st_mode & 077) != 0) {
    return errUnsafeStaging;
  }
  return static_cast<int64_t>(st.st_size);
}

// Opens (creating) the staging file itself, never a link in its place, and
// checks what was opened.
base::Result<base::UniqueFd> openStaging(const std::string& staging) {
  base::UniqueFd fd(::open(staging.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    if (errno == ELOOP) return errUnsafeStaging;
    return base::PathError("open", staging, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::PathError("fstat", staging, errno);
  if (!S_ISREG(st.st_mode)) return errUnsafeStaging;
  if (::fchmod(fd.Get(), 0600) != 0) return base::PathError("chmod", staging, errno);
  return fd;
}

void RemoveStaging(const std::string& staging) { ::unlink(staging.c_str()); }

}  // namespace

base::Result<Result> DownloadFile(const base::Context& ctx, base::Conn& stream, int64_t limit,
                                  std::string_view request_id, std::string_view transfer_id,
                                  std::string_view remote_path, std::string_view local_path,
                                  const Progress& progress) {
  const std::string staging = std::string(local_path) + std::string(kStagingSuffix);
  int64_t local = TRY(localPartSize(staging));

  Request req;
  req.Version = kVersion;
  req.Operation = "download";
  req.RequestID = std::string(request_id);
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
  if (meta.Offset != local || meta.Size < local) {
    // Any other disagreement: the next attempt starts clean.
    RemoveStaging(staging);
    return base::Error("invalid download metadata");
  }
  if (limit > 0 && limit < meta.Size) return base::Error("download exceeds caller byte limit");

  const std::string dir = base::DirName(local_path);
  TRY(base::MkdirAllPrivate(dir));
  base::UniqueFd fd = TRY(openStaging(staging));
  // The staging file holds exactly the bytes the device continues.
  if (::ftruncate(fd.Get(), local) != 0) {
    return base::PathError("truncate", staging, errno);
  }
  TRY(SeekFd(fd.Get(), local));

  int64_t pos = local;
  int64_t baseline = pos;
  Chunk chunk;
  while (pos < meta.Size) {
    if (auto e = ctx.Err()) return *e;
    if (auto st = protocol::Read(stream, chunk); !st) return Ended(ctx, st.error());
    if (chunk.Offset != pos || chunk.Data.empty() || chunk.Data.size() > kMaxChunk ||
        static_cast<int64_t>(chunk.Data.size()) > meta.Size - pos) {
      return base::Error("invalid download chunk");
    }
    if (auto st = base::WriteFd(fd.Get(), chunk.Data); !st) {
      return base::Errorf("write %s: %w", staging, st.error());
    }
    pos += static_cast<int64_t>(chunk.Data.size());
    if (pos - baseline >= kAckInterval || pos == meta.Size) {
      const Response ack{kVersion, true, pos, meta.Size, meta.Hash, ""};
      if (auto st = protocol::Write(stream, ack); !st) return Ended(ctx, st.error());
      if (progress) progress(pos, meta.Size);
      baseline = pos;
    }
  }
  Result res;
  if (auto st = protocol::Read(stream, res); !st) return Ended(ctx, st.error());
  if (!res.OK || res.Size != meta.Size || !equalHash(res.Hash, meta.Hash)) {
    return base::Errorf("download failed: %s", res.Code);
  }
  if (::fsync(fd.Get()) != 0) return base::PathError("fsync", staging, errno);
  auto got = hashFile(fd.Get());
  if (!got || !equalHash(*got, meta.Hash)) {
    // Resuming from these bytes would fail the same way for ever.
    RemoveStaging(staging);
    return base::Error("download whole-file hash mismatch");
  }
  if (::close(fd.Release()) != 0) return base::PathError("close", staging, errno);
  if (::rename(staging.c_str(), std::string(local_path).c_str()) != 0) {
    return base::PathError("rename", staging, errno);
  }
  TRY(base::SyncDir(dir));
  const Response done{kVersion, true, res.Size, res.Size, res.Hash, ""};
  if (auto st = protocol::Write(stream, done); !st) return Ended(ctx, st.error());
  return res;
}

base::Status CancelTransfer(base::Conn& stream, Request req) {
  req.Version = kVersion;
  req.Operation = "cancel";
  TRY(Send(stream, req));
  Result res;
  TRY(protocol::Read(stream, res));
  if (!res.OK) return base::Errorf("cancel failed: %s", res.Code);
  return base::Ok();
}

base::Result<Result> metadataOperation(base::Conn& stream, std::string_view operation,
                                       std::string_view request_id, std::string_view path,
                                       std::string_view destination, bool overwrite,
                                       bool include_hash) {
  Request req;
  req.Version = kVersion;
  req.Operation = std::string(operation);
  req.RequestID = std::string(request_id);
  std::string text = std::string(path);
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
  return directoryEntries(std::move(res));
}

base::Result<Entry> StatPath(base::Conn& stream, std::string_view request_id, std::string_view path,
                             std::string_view destination, bool overwrite, bool include_hash) {
  Result res = TRY(
      metadataOperation(stream, "stat", request_id, path, destination, overwrite, include_hash));
  if (!res.Entry) return base::Error("stat response has no entry");
  TRY(validateEntry(*res.Entry));
  return *res.Entry;
}

base::Result<Result> MakeDirectory(base::Conn& stream, std::string_view request_id,
                                   std::string_view path, std::string_view destination,
                                   bool overwrite, bool include_hash) {
  return metadataOperation(stream, "mkdir", request_id, path, destination, overwrite, include_hash);
}

base::Result<Result> RemovePath(base::Conn& stream, std::string_view request_id,
                                std::string_view path, std::string_view destination, bool overwrite,
                                bool include_hash) {
  return metadataOperation(stream, "remove", request_id, path, destination, overwrite,
                           include_hash);
}

base::Result<Result> RenamePath(base::Conn& stream, std::string_view request_id,
                                std::string_view path, std::string_view destination, bool overwrite,
                                bool include_hash) {
  return metadataOperation(stream, "rename", request_id, path, destination, overwrite,
                           include_hash);
}

}  // namespace quarrix::filetransfer
