// The page's per-device file operations: each names its device and goes
// to the owner file operation when the device is in owner file mode, else
// through the agent's file stream under the device's file lock.
#include <sys/stat.h>

#include <cerrno>

#include "internal/desktop/owner/internal.h"

namespace quarrix::desktop {
namespace {

using FileOp = std::function<base::Result<admincore::RemoteFileResult>(const admincore::Client&)>;
using TransferOp = std::function<base::Result<admincore::TransferResult>(const admincore::Client&)>;
using TextOp = std::function<base::Result<RemoteTextFile>(const admincore::Client&)>;

}  // namespace

// Shows the pattern of the calls below. A non-empty owner alias sends the work to
// ownerFileOperationContext, which takes the operation by name and fills the matching part of its
// result; an empty alias hands a client callback to withWorkspaceFile. The choice is made once at
// the start, so a mode change during the call does not move it to the other path.
base::Result<admincore::RemoteFileResult> Owner::ListRemoteDirectoryForDevice(std::string instance,
                                                                            std::string path) {
  if (!ownerFileAlias(instance).empty()) {
    // The three empty strings are the target, content and expected hash, which a listing has no
    // use for. TRY returns a failure from here, so an owner-mode error never falls through to the
    // agent's file stream.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(core.context(), instance, "list", path, "", "", "", false));
    // The move is needed: naming a member of a local variable in a return would otherwise copy the
    // whole listing.
    return std::move(r.Files);
  }
  // The callback captures path by reference, so it must have run by the time this method returns.
  // The FileOp wrapper gives the lambda the function type for this result.
  return workspace.withWorkspaceFile<admincore::RemoteFileResult>(
      instance, FileOp([&](const admincore::Client& c) { return c.ListRemote(core.context(), path); }));
}

base::Result<admincore::RemoteFileResult> Owner::MakeRemoteDirectoryForDevice(std::string instance,
                                                                            std::string path) {
  // Same split as listing, and "mkdir" answers through Files too, so both modes give the page the
  // same result type.
  if (!ownerFileAlias(instance).empty()) {
    OwnerFileResult r =
        TRY(ownerFileOperationContext(core.context(), instance, "mkdir", path, "", "", "", false));
    return std::move(r.Files);
  }
  return workspace.withWorkspaceFile<admincore::RemoteFileResult>(
      instance,
      FileOp([&](const admincore::Client& c) { return c.MakeRemoteDirectory(core.context(), path); }));
}

base::Result<admincore::RemoteFileResult> Owner::RenameRemotePathForDevice(std::string instance,
                                                                         std::string path,
                                                                         std::string new_path,
                                                                         bool overwrite) {
  if (!ownerFileAlias(instance).empty()) {
    // new_path travels in the target slot, which in transfers names the local file; here both
    // paths are on the device. overwrite is passed on unchanged in both modes, so the caller's
    // choice about an existing new_path reaches whichever side does the rename.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(core.context(), instance, "rename", path, new_path, "", "", overwrite));
    return std::move(r.Files);
  }
  return workspace.withWorkspaceFile<admincore::RemoteFileResult>(
      instance, FileOp([&](const admincore::Client& c) {
        return c.RenameRemote(core.context(), path, new_path, overwrite);
      }));
}

base::Result<admincore::RemoteFileResult> Owner::RemoveRemotePathForDevice(std::string instance,
                                                                         std::string path) {
  if (!ownerFileAlias(instance).empty()) {
    // The last argument is the overwrite flag, which a removal does not use; false merely fills
    // the slot.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(core.context(), instance, "remove", path, "", "", "", false));
    return std::move(r.Files);
  }
  return workspace.withWorkspaceFile<admincore::RemoteFileResult>(
      instance, FileOp([&](const admincore::Client& c) { return c.RemoveRemote(core.context(), path); }));
}

base::Result<RemoteTextFile> Owner::OpenRemoteTextForDevice(std::string instance, std::string path) {
  if (!ownerFileAlias(instance).empty()) {
    // "read" answers in Text rather than Files, the field that matches this method's return type.
    OwnerFileResult r =
        TRY(ownerFileOperationContext(core.context(), instance, "read", path, "", "", "", false));
    return std::move(r.Text);
  }
  // The agent path goes through the workspace's text opener instead of calling the client
  // directly, because the page expects a RemoteTextFile and not a plain transfer.
  return workspace.withWorkspaceFile<RemoteTextFile>(instance, TextOp([&](const admincore::Client& c) {
                                             return workspace.openRemoteTextContext(core.context(), c, path);
                                           }));
}

base::Result<admincore::TransferResult> Owner::SaveRemoteTextForDevice(std::string instance,
                                                                     std::string path,
                                                                     std::string content,
                                                                     std::string expected_sha256,
                                                                     bool force) {
  if (!ownerFileAlias(instance).empty()) {
    // force takes the overwrite slot, and expected_sha256 the slot for the expected hash. The
    // target stays empty since the bytes come from content, not from a local file.
    OwnerFileResult r = TRY(ownerFileOperationContext(core.context(), instance, "write", path, "", content,
                                                      expected_sha256, force));
    return std::move(r.Transfer);
  }
  return workspace.withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // Here force comes before the hash, the reverse of the owner call above; keep the two
        // orders apart when editing either.
        return workspace.saveRemoteTextContext(core.context(), c, path, content, force, expected_sha256, instance);
      }));
}

// Takes a local path by name and opens nothing itself, unlike UploadLocalFileForDevice, so the
// file is looked up only once the transfer reaches it.
base::Result<admincore::TransferResult> Owner::UploadFileForDevice(std::string instance,
                                                                 std::string local_path,
                                                                 std::string remote_path,
                                                                 bool overwrite) {
  if (!ownerFileAlias(instance).empty()) {
    // The remote path comes first and the local one second, whichever way the bytes flow; swapping
    // them would still compile, as both are strings.
    OwnerFileResult r = TRY(ownerFileOperationContext(core.context(), instance, "upload", remote_path,
                                                      local_path, "", "", overwrite));
    return std::move(r.Transfer);
  }
  return workspace.withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        return c.Upload(core.context(), local_path, remote_path, overwrite,
                        workspace.transferProgress("upload", instance));
      }));
}

base::Result<admincore::TransferResult> Owner::DownloadFileForDevice(std::string instance,
                                                                   std::string remote_path,
                                                                   std::string local_path) {
  // Opened before the mode is chosen, so an unusable local path ends the call before either path
  // is asked for the file.
  const LocalDestination dest = TRY(Workspace::openLocalDestination(local_path));
  if (!ownerFileAlias(instance).empty()) {
    // This method replaces an existing regular file.
    OwnerLocalFile local{{}, &dest};
    // local_path still fills the target slot, but the writing goes through local. That struct only
    // points at dest, which must therefore stay alive until the operation returns.
    OwnerFileResult r = TRY(ownerFileOperationContext(
        core.context(), instance, "download", remote_path, local_path, "", "", true, &local));
    return std::move(r.Transfer);
  }
  return workspace.withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // The fixed true matches the owner call above, so replacing does not depend on the
        // device's mode.
        return workspace.downloadToLocal(core.context(), c, remote_path, dest, true, instance);
      }));
}

base::Result<admincore::TransferResult> Owner::UploadLocalFileForDevice(std::string instance,
                                                                      std::string relative,
                                                                      std::string remote_path,
                                                                      bool overwrite) {
  // Opened once, before the device's file lock is waited for: the file
  // sent is the one checked, whatever the name points at meanwhile.
  base::UniqueFd source = TRY(workspace.openSelectedLocalSource(relative));
  if (!ownerFileAlias(instance).empty()) {
    // Ownership of the descriptor passes to local. This branch returns on success and on failure,
    // so the move at the end of the method never meets an emptied source.
    OwnerLocalFile local{std::move(source), nullptr};
    OwnerFileResult r = TRY(ownerFileOperationContext(
        core.context(), instance, "upload", remote_path, relative, "", "", overwrite, &local));
    return std::move(r.Transfer);
  }
  return workspace.withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // The callback may run only once: the move takes the descriptor out of the captured
        // source, and a second run would have no open file to send. If it never runs, source
        // closes the file when this method returns.
        return c.UploadOpened(core.context(), std::move(source), remote_path, overwrite,
                              workspace.transferProgress("upload", instance));
      }));
}

base::Result<admincore::TransferResult> Owner::DownloadRemoteToLocalForDevice(std::string instance,
                                                                            std::string remote_path,
                                                                            std::string relative,
                                                                            bool overwrite) {
  // Opened before the device's file lock is waited for: both roads write
  // through this folder's descriptor, whatever its path points at meanwhile.
  const LocalDestination dest = TRY(workspace.openSelectedLocalDestination(relative));
  // Runs before the mode is chosen, so a refused destination costs no contact with the device in
  // either mode.
  TRY(checkLocalDestination(dest, overwrite));
  // The check above only fails early: without overwrite both roads commit
  // without replacing, so a file created meanwhile stays.
  if (!ownerFileAlias(instance).empty()) {
    OwnerLocalFile local{{}, &dest};
    // The target is dest.path, the path the opened destination carries, and not relative, which
    // has meaning only to the workspace's selected folder.
    OwnerFileResult r = TRY(ownerFileOperationContext(
        core.context(), instance, "download", remote_path, dest.path, "", "", overwrite, &local));
    return std::move(r.Transfer);
  }
  return workspace.withWorkspaceFile<admincore::TransferResult>(
      instance, TransferOp([&](const admincore::Client& c) {
        // Unlike DownloadFileForDevice, the caller's overwrite reaches the final step here, and it
        // must be the same value the early check was given.
        return workspace.downloadToLocal(core.context(), c, remote_path, dest, overwrite, instance);
      }));
}

}  // namespace quarrix::desktop
