// The console's half of the "file" stream: resumable uploads and downloads
// with whole-file hashes and acknowledgements, cancellation, and the remote
// file operations (list, stat, mkdir, remove, rename). One operation per
// stream; the console sends the first frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/record.h"

namespace quarrix::filetransfer {

inline constexpr uint16_t kVersion = 1;
inline constexpr int64_t kMaxFileSize = 104857600;  // 100 MiB
inline constexpr size_t kMaxChunk = 49152;          // 48 KiB
inline constexpr int64_t kAckInterval = 1048576;    // 1 MiB
inline constexpr size_t kMaxEntries = 4096;
inline constexpr size_t kMaxPath = 4096;
inline constexpr size_t kMaxRequestID = 128;
inline constexpr size_t kMaxEntryName = 255;
inline constexpr size_t kHashSize = 32;
inline constexpr std::string_view kStagingSuffix = ".quarrix-part";

// The console's first message of every operation.
struct Request {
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
    using R = Request;
    return base::FieldList(F(1, "version", &R::Version), F(2, "operation", &R::Operation),
                           F(3, "request_id", &R::RequestID), F(4, "transfer_id", &R::TransferID),
                           F(5, "path", &R::Path), F(6, "size", &R::Size), F(7, "hash", &R::Hash),
                           F(8, "offset", &R::Offset), F(9, "overwrite", &R::Overwrite),
                           F(10, "destination", &R::Destination, kOmitEmpty),
                           F(11, "expected_hash", &R::ExpectedHash, kOmitEmpty),
                           F(12, "include_hash", &R::IncludeHash, kOmitEmpty));
  }
  bool operator==(const Request&) const = default;
};

// The device's answer to a transfer request, and the acknowledgements of
// either side.
struct Response {
  uint16_t Version = 0;
  bool OK = false;
  int64_t Offset = 0;
  int64_t Size = 0;
  base::Bytes Hash;
  std::string Code;
  static constexpr auto Fields() {
    using base::F;
    using R = Response;
    return base::FieldList(F(1, "version", &R::Version), F(2, "ok", &R::OK),
                           F(3, "offset", &R::Offset), F(4, "size", &R::Size),
                           F(5, "hash", &R::Hash), F(6, "code", &R::Code));
  }
  bool operator==(const Response&) const = default;
};

struct Chunk {
  int64_t Offset = 0;
  base::Bytes Data;
  static constexpr auto Fields() {
    using base::F;
    return base::FieldList(F(1, "offset", &Chunk::Offset), F(2, "data", &Chunk::Data));
  }
};

// Ends the data of an upload.
struct Finish {
  int64_t Size = 0;
  base::Bytes Hash;
  static constexpr auto Fields() {
    using base::F;
    return base::FieldList(F(1, "size", &Finish::Size), F(2, "hash", &Finish::Hash));
  }
};

// One remote directory entry.
struct Entry {
  std::string Name;
  std::string Kind;
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModifiedUnixNano = 0;
  base::Bytes Hash;
  static constexpr auto Fields() {
    using base::F;
    using E = Entry;
    return base::FieldList(F(1, "name", &E::Name), F(2, "kind", &E::Kind), F(3, "size", &E::Size),
                           F(4, "mode", &E::Mode), F(5, "modified_unix_nano", &E::ModifiedUnixNano),
                           F(6, "hash", &E::Hash, base::kOmitEmpty));
  }
  bool operator==(const Entry&) const = default;
};

// The device's final message of every operation.
struct Result {
  uint16_t Version = 0;
  bool OK = false;
  int64_t Size = 0;
  base::Bytes Hash;
  std::string Code;
  std::vector<filetransfer::Entry> Entries;
  std::optional<filetransfer::Entry> Entry;
  static constexpr auto Fields() {
    using base::F;
    using base::kOmitEmpty;
    using R = Result;
    return base::FieldList(F(1, "version", &R::Version), F(2, "ok", &R::OK), F(3, "size", &R::Size),
                           F(4, "hash", &R::Hash), F(5, "code", &R::Code),
                           F(6, "entries", &R::Entries, kOmitEmpty),
                           F(7, "entry", &R::Entry, kOmitEmpty));
  }
  bool operator==(const Result&) const = default;
};

// Called between frames with (bytes done, total).
using Progress = std::function<void(int64_t done, int64_t total)>;

// A local file opened, checked and hashed for an upload. The request
// carries the whole file's hash, so the hashing pass can run while the
// stream opens.
struct UploadSource {
  base::UniqueFd fd;
  int64_t size = 0;
  base::Bytes hash;
};
base::Result<UploadSource> PrepareUpload(std::string_view local_path);
// The same for a file the caller opened: the descriptor is checked and
// read, never a name.
base::Result<UploadSource> PrepareUploadFrom(base::UniqueFd fd);

// PrepareUpload on a thread of its own from construction; Take waits for
// it, once.
class PreparingUpload {
 public:
  explicit PreparingUpload(std::string local_path);
  explicit PreparingUpload(base::UniqueFd fd);
  base::Result<UploadSource> Take();

 private:
  std::optional<base::Result<UploadSource>> result_;
  std::jthread thread_;  // after result_: joined before result_ goes
};

// Sends source to remote_path; an empty transfer_id is derived from the
// path, the file and expected_hash so a repeat resumes.
base::Result<Result> UploadFile(const base::Context& ctx, base::Conn& stream, UploadSource source,
                                std::string_view request_id, std::string_view transfer_id,
                                std::string_view remote_path, bool overwrite,
                                base::ByteView expected_hash, const Progress& progress);
// The same, preparing local_path first.
base::Result<Result> UploadFile(const base::Context& ctx, base::Conn& stream,
                                std::string_view local_path, std::string_view request_id,
                                std::string_view transfer_id, std::string_view remote_path,
                                bool overwrite, base::ByteView expected_hash,
                                const Progress& progress);

// The staging file of a download to local_path, beside it: the name with
// kStagingSuffix, or, where that would pass the file name limit, a short
// name derived from it, so a repeat finds the same file.
std::string StagingPath(std::string_view local_path);

// StagingPath's last component for a destination named name.
std::string StagingName(std::string_view name);

// "local destination exists": a download that may not replace found a file.
extern const base::Error ErrDestinationExists;
// "local download staging file is in use": another download holds it.
extern const base::Error ErrStagingBusy;

// Where a download lands: name in the folder dir, a descriptor the caller
// opened; the folder is never reached by a path again. path only names the
// file in messages. Without replace the commit links the file into place
// and an existing one stays (ErrDestinationExists).
struct Destination {
  int dir = -1;
  std::string name;
  std::string path;
  bool replace = true;
};

// Fetches remote_path into dest through the staging file beside it; limit
// <= 0 means none. The staging file is locked from its opening to the
// commit, so a second download of the same destination fails
// (ErrStagingBusy) instead of writing into it. The destination changes only
// by the commit, after the whole-file hash matched, and the download
// succeeds only if the name then holds the file written.
base::Result<Result> DownloadFileAt(const base::Context& ctx, base::Conn& stream, int64_t limit,
                                    std::string_view request_id, std::string_view transfer_id,
                                    std::string_view remote_path, const Destination& dest,
                                    const Progress& progress);
// The same to local_path, replacing a file there; missing folders above it
// are made once the device has announced the file.
base::Result<Result> DownloadFile(const base::Context& ctx, base::Conn& stream, int64_t limit,
                                  std::string_view request_id, std::string_view transfer_id,
                                  std::string_view remote_path, std::string_view local_path,
                                  const Progress& progress);

// req carries the request identifier, the transfer identifier and the path.
base::Status CancelTransfer(base::Conn& stream, Request req);

base::Result<std::vector<Entry>> ListDirectory(base::Conn& stream, std::string_view request_id,
                                               std::string_view path, std::string_view destination,
                                               bool overwrite, bool include_hash);
base::Result<Entry> StatPath(base::Conn& stream, std::string_view request_id, std::string_view path,
                             std::string_view destination, bool overwrite, bool include_hash);
base::Result<Result> MakeDirectory(base::Conn& stream, std::string_view request_id,
                                   std::string_view path, std::string_view destination,
                                   bool overwrite, bool include_hash);
base::Result<Result> RemovePath(base::Conn& stream, std::string_view request_id,
                                std::string_view path, std::string_view destination, bool overwrite,
                                bool include_hash);
base::Result<Result> RenamePath(base::Conn& stream, std::string_view request_id,
                                std::string_view path, std::string_view destination, bool overwrite,
                                bool include_hash);

// First 16 bytes of SHA-256 over the label, operation, text, size and
// extra bytes, as 32 lowercase hex digits.
std::string TransferID(std::string_view operation, std::string_view text, int64_t size,
                       base::ByteView extra);

// A drive path as the device writes it ("/C:/Users/") loses its trailing
// slashes; every other path is returned unchanged.
std::string DirectoryPath(std::string_view path);

// The checks every request passes before it is sent.
base::Status validateRequest(const Request& req);
// The checks every received entry passes.
base::Status validateEntry(const Entry& e);

}  // namespace quarrix::filetransfer
