/*
 * Lists and changes remote paths, and opens and saves small remote text files for the editor. The
 * public methods wrap their work in a function that takes a client and hand it to
 * withSelectedFile, which supplies that client. Text passes through a private local folder in both
 * directions: opening checks, downloads and reads back, while saving checks, writes locally and
 * uploads. The hash returned by opening links the two, because an unforced save needs it to notice
 * that the remote file has changed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_utf8.h"
#include "internal/desktop/workspace/internal.h"

namespace quarrix::desktop {
namespace {

using FileOp = std::function<base::Result<admincore::RemoteFileResult>(const admincore::Client&)>;

// The limit counts bytes, not characters, and is inclusive: 2097152 bytes pass and 2097153 fail.
// NUL needs its own test because it is valid UTF-8.
bool supportedText(std::string_view text) {
  return static_cast<int64_t>(text.size()) <= kRemoteTextLimit &&
         text.find('\0') == std::string_view::npos && base::ValidUTF8(text);
}

}  // namespace


base::Result<admincore::RemoteFileResult> Workspace::ListRemoteDirectory(std::string path) {
  // The function borrows path by reference, so it must have run before this method returns. The
  // same holds for the other wrappers below.
  return withSelectedFile<admincore::RemoteFileResult>(
      kOperationBusy, FileOp([&](const admincore::Client& c) { return c.ListRemote(core.context(), path); }));
}

base::Result<admincore::RemoteFileResult> Workspace::MakeRemoteDirectory(std::string path) {
  return withSelectedFile<admincore::RemoteFileResult>(
      kOperationBusy,
      FileOp([&](const admincore::Client& c) { return c.MakeRemoteDirectory(core.context(), path); }));
}

base::Result<admincore::RemoteFileResult> Workspace::RenameRemotePath(std::string from, std::string to,
                                                                bool overwrite) {
  return withSelectedFile<admincore::RemoteFileResult>(
      kOperationBusy,
      FileOp([&](const admincore::Client& c) { return c.RenameRemote(core.context(), from, to, overwrite); }));
}

base::Result<admincore::RemoteFileResult> Workspace::RemoveRemotePath(std::string path) {
  return withSelectedFile<admincore::RemoteFileResult>(
      kOperationBusy, FileOp([&](const admincore::Client& c) { return c.RemoveRemote(core.context(), path); }));
}

base::Result<RemoteTextFile> Workspace::OpenRemoteText(std::string path) {
  return withSelectedFile<RemoteTextFile>(
      kOperationBusy,
      std::function<base::Result<RemoteTextFile>(const admincore::Client&)>(
          [&](const admincore::Client& c) { return openRemoteTextContext(core.context(), c, path); }));
}

base::Result<admincore::TransferResult> Workspace::SaveRemoteText(std::string path, std::string content,
                                                            std::string expected_sha256,
                                                            bool force) {
  return withSelectedFile<admincore::TransferResult>(
      kOperationBusy,
      std::function<base::Result<admincore::TransferResult>(const admincore::Client&)>(
          [&](const admincore::Client& c) {
            // The order differs from the public method: force comes before the hash here. The
            // empty instance goes on to transferProgress.
            return saveRemoteTextContext(core.context(), c, path, content, force, expected_sha256, "");
          }));
}

base::Result<RemoteTextFile> Workspace::openRemoteTextContext(const base::Context& octx,
                                                        const admincore::Client& c,
                                                        std::string_view path) {
  // Looking first turns away folders and oversized files before a local folder is made or a byte
  // is fetched.
  admincore::RemoteFileResult stat = TRY(c.StatRemote(octx, path, true));
  if (!stat.Entry || stat.Entry->Kind != "file") {
    return base::Error("remote path is not a regular file");
  }
  if (stat.Entry->Size > kRemoteTextLimit) return base::Error("remote text editor limit is 2 MiB");
  // Its own private folder, so no other local user can predict or take the
  // file's name; the folder goes whole on every way out.
  privateWorkFolder folder = TRY(privateWorkFolder::Make("quarrix-edit-"));
  const std::string file = folder.File("text");
  // Bounded again although the size was checked above, because the remote file can grow between
  // the two calls.
  admincore::TransferResult got = TRY(c.DownloadBounded(octx, path, file, kRemoteTextLimit, {}));
  // One byte of room above the limit, 2097153 in all, leaves the decision on size to supportedText
  // below.
  base::Bytes raw = TRY(base::ReadFileLimited(
      file, {.limit = static_cast<size_t>(kRemoteTextLimit) + 1, .require_private = false}));
  std::string content(raw.begin(), raw.end());
  if (!supportedText(content)) {
    return base::Error("remote file is not supported UTF-8 text or exceeds 2 MiB");
  }
  return RemoteTextFile{std::string(path), std::move(content), got.Hash, got.Bytes};
}

base::Result<admincore::TransferResult> Workspace::saveRemoteTextContext(
    const base::Context& sctx, const admincore::Client& c, std::string_view path,
    std::string_view content, bool force, std::string_view expected_sha256,
    const std::string& instance) {
  if (!supportedText(content)) {
    return base::Error(
        "remote text editor accepts at most 2 MiB of UTF-8 text without NUL bytes");
  }
  base::Bytes expected;
  if (!force) {
    // SHA-256 is 32 bytes, so 64 hex digits are needed. An empty or shortened hash stops here,
    // before anything is written or sent.
    auto decoded = base::HexDecode(expected_sha256);
    if (!decoded || decoded->size() != 32) {
      return base::Error("valid expected SHA-256 is required to prevent stale edits");
    }
    expected = std::move(*decoded);
  }
  // Its own private folder, so no other local user can predict or take the
  // file's name; the folder goes whole on every way out.
  privateWorkFolder folder = TRY(privateWorkFolder::Make("quarrix-edit-"));
  const std::string file = folder.File("text");
  TRY(base::WriteFileOnce(file, base::AsBytes(content), 0600));
  auto progress = transferProgress("upload", instance);
  // A forced save hands over no hash, so expected stays empty. Otherwise the 32 decoded bytes go
  // along and the client does the comparison. Either call finishes before folder is destroyed, so
  // the local file lasts for the whole upload.
  if (force) return c.Upload(sctx, file, path, true, progress);
  return c.UploadIfUnchanged(sctx, file, path, expected, progress);
}

}  // namespace quarrix::desktop
