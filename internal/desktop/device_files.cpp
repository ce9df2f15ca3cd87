// The page's per-device file operations: each names its device and goes
// to the owner file operation when the device is in owner file mode, else
// through the agent's file stream under the device's file lock.
#include <sys/stat.h>

#include <cerrno>

#include "internal/desktop/app.h"
#include "internal/desktop/steps.h"

namespace quarrix::desktop {
namespace {

using FileOp = std::function<base::Result<admincore::RemoteFileResult>(const admincore::Client&)>;
using TransferOp = std::function<base::Result<admincore::TransferResult>(const admincore::Client&)>;
using TextOp = std::function<base::Result<RemoteTextFile>(const admincore::Client&)>;

}  // namespace

base::Result<admincore::RemoteFileResult> App::ListRemoteDirectoryForDevice(std::string instance,
                                                                            std::string path) {
  // The road is chosen anew at each call. Once the owner road is taken its failure goes back to
  // the page; the operation is not tried again through the agent.
  if (!ownerFileAlias(instance).empty()) {
    // After the operation name come the path, a second path, the text content, the expected hash
    // and the overwrite flag. Operations that need fewer pass empty strings and false in those
    // places.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(ctx, instance, "list", path, "", "", "", false));
    // The explicit move is needed: a member of a local variable is not moved by a plain return, so
    // a long listing would be copied.
    return std::move(r.Files);
  }
  // The function captures this method's arguments by reference, which holds because its result is
  // what this call returns, so it has run before they go out of scope.
  return withWorkspaceFile<admincore::RemoteFileResult>(
      instance, FileOp([&](const admincore::Client& c) { return c.ListRemote(ctx, path); }));
}

base::Result<admincore::RemoteFileResult> App::MakeRemoteDirectoryForDevice(std::string instance,
                                                                            std::string path) {
  if (!ownerFileAlias(instance).empty()) {
    // The result still comes from r.Files, the same field a listing uses, so both roads give the
    // page one result type.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(ctx, instance, "mkdir", path, "", "", "", false));
    return std::move(r.Files);
  }
  return withWorkspaceFile<admincore::RemoteFileResult>(
      instance,
      FileOp([&](const admincore::Client& c) { return c.MakeRemoteDirectory(ctx, path); }));
}

base::Result<admincore::RemoteFileResult> App::RenameRemotePathForDevice(std::string instance,
                                                                         std::string path,
                                                                         std::string new_path,
                                                                         bool overwrite) {
  if (!ownerFileAlias(instance).empty()) {
    // The new name travels as the second path, and overwrite must reach both roads, or the same
    // request would act differently depending on the device's mode.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(ctx, instance, "rename", path, new_path, "", "", overwrite));
    return std::move(r.Files);
  }
  return withWorkspaceFile<admincore::RemoteFileResult>(
      instance, FileOp([&](const admincore::Client& c) {
        return c.RenameRemote(ctx, path, new_path, overwrite);
      }));
}

base::Result<admincore::RemoteFileResult> App::RemoveRemotePathForDevice(std::string instance,
                                                                         std::string path) {
  if (!ownerFileAlias(instance).empty()) {
    // No flag is passed on either road, so a removal carries nothing but the path; a confirmation
    // has to happen before this call.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(ctx, instance, "remove", path, "", "", "", false));
    return std::move(r.Files);
  }
  return withWorkspaceFile<admincore::RemoteFileResult>(
      instance, FileOp([&](const admincore::Client& c) { return c.RemoveRemote(ctx, path); }));
}

base::Result<RemoteTextFile> App::OpenRemoteTextForDevice(std::string instance, std::string path) {
  if (!ownerFileAlias(instance).empty()) {
    OwnerFileResult r =
        TRY(ownerFileOperationContext(ctx, instance, "read", path, "", "", "", false));
    // A read fills Text and not Files, so the field taken from r has to follow the operation name.
    return std::move(r.Text);
  }
  return withWorkspaceFile<RemoteTextFile>(instance, TextOp([&](const admincore::Client& c) {
                                             return openRemoteTextContext(ctx, c, path);
                                           }));
}

base::Result<admincore::TransferResult> App::SaveRemoteTextForDevice(std::string instance,
                                                                     std::string path,
                                                                     std::string content,
                                                                     std::string expected_sha256,
                                                                     bool force) {
  if (!ownerFileAlias(instance).empty()) {
    // Passes the hash the caller expects along with the text, and force takes the place that other
    // operations use for overwrite.
    OwnerFileResult r = TRY(ownerFileOperationContext(ctx, instance, "write", path, "", content,
                                                      expected_sha256, force));
    return std::move(r.Transfer);
  }
  return withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // The order differs from the owner road: here force comes before the expected hash. The
        // instance goes along as a separate argument because the client alone is not what the page
        // names a device by.
        return saveRemoteTextContext(ctx, c, path, content, force, expected_sha256, instance);
      }));
}

base::Result<admincore::TransferResult> App::UploadFileForDevice(std::string instance,
                                                                 std::string local_path,
                                                                 std::string remote_path,
                                                                 bool overwrite) {
  if (!ownerFileAlias(instance).empty()) {
    // The remote path comes first and the local one second, the reverse of the client's Upload
    // below. Both are strings, so an exchange would compile and send the operation to the wrong
    // paths.
    OwnerFileResult r = TRY(ownerFileOperationContext(ctx, instance, "upload", remote_path,
                                                      local_path, "", "", overwrite));
    return std::move(r.Transfer);
  }
  return withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // The progress callback is made with the instance, so progress is tied to the device named
        // in the call and not to the current selection. The owner road is given no callback here.
        return c.Upload(ctx, local_path, remote_path, overwrite,
                        transferProgress("upload", instance));
      }));
}

base::Result<admincore::TransferResult> App::DownloadFileForDevice(std::string instance,
                                                                   std::string remote_path,
                                                                   std::string local_path) {
  if (!ownerFileAlias(instance).empty()) {
    // This method replaces an existing regular file.
    OwnerFileResult r = TRY(ownerFileOperationContext(ctx, instance, "download", remote_path,
                                                      local_path, "", "", true));
    return std::move(r.Transfer);
  }
  return withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // Download has no overwrite argument, which is why the owner road above passes a fixed
        // true: the two must treat an existing file alike. A caller that wants to keep such a file
        // needs DownloadRemoteToLocalForDevice.
        return c.Download(ctx, remote_path, local_path, transferProgress("download", instance));
      }));
}

base::Result<admincore::TransferResult> App::UploadLocalFileForDevice(std::string instance,
                                                                      std::string relative,
                                                                      std::string remote_path,
                                                                      bool overwrite) {
  // The page gives a path relative to its selection, and a path that does not resolve ends the
  // call before the device is involved.
  std::string source = TRY(resolveSelectedLocalPath(relative, true));
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory, a pipe or
  // a path that has vanished is refused with the same message.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error("selected local path is not a regular file");
  }
  // Hands over to the plain upload, which picks the road, so the choice between owner and agent is
  // not repeated here. The strings are moved and must not be used after this.
  return UploadFileForDevice(std::move(instance), std::move(source), std::move(remote_path),
                             overwrite);
}

// Does not go through DownloadFileForDevice, because that method replaces an existing file and
// would lose the caller's overwrite choice.
base::Result<admincore::TransferResult> App::DownloadRemoteToLocalForDevice(std::string instance,
                                                                            std::string remote_path,
                                                                            std::string relative,
                                                                            bool overwrite) {
  const std::string dest = TRY(resolveSelectedLocalPath(relative, false));
  // Runs before the road is chosen, so a refused destination costs no remote work in either mode.
  TRY(checkLocalDestination(dest, overwrite));
  // The check above only fails early: without overwrite both roads commit
  // without replacing, so a file created meanwhile stays.
  if (!ownerFileAlias(instance).empty()) {
    OwnerFileResult r = TRY(
        ownerFileOperationContext(ctx, instance, "download", remote_path, dest, "", "", overwrite));
    return std::move(r.Transfer);
  }
  return withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // Uses downloadToLocal and not the client's Download, as it takes the overwrite flag and
        // so can honour a false.
        return downloadToLocal(ctx, c, remote_path, dest, overwrite, instance);
      }));
}

}  // namespace quarrix::desktop
