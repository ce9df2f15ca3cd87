// File transfers and remote file operations on the configured device: one
// "file" stream each, framed by the operation's two audit records.
#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/base/encoding.h"
#include "internal/base/scope.h"
#include "internal/filetransfer/filetransfer.h"
#include "internal/protocol/stream_types.h"

namespace quarrix::admincore {

namespace {

// Carries the limit of DownloadBounded through the context to the download branch of
// fileOperation, so Download needs no extra parameter.
const base::ContextKey<int64_t> downloadLimitKey;

constexpr std::string_view kSystemAccount = "NT AUTHORITY\\SYSTEM";

// What fileOperation runs.
struct FileRequest {
  // The Client methods fill this struct by position, so a field inserted before progress would
  // shift their values. source and destination come last and are assigned by name.
  std::string local_path;
  std::string remote_path;
  std::string transfer_id;
  bool overwrite = false;
  // Left empty by Upload and UploadOpened; UploadIfUnchanged sets it.
  base::Bytes expected_hash;
  filetransfer::Progress progress;
  base::UniqueFd source;  // an upload's opened file, when the caller opened it
  const filetransfer::Destination* destination = nullptr;  // a download's, likewise
};

// What remoteFileOperation runs.
struct RemoteRequest {
  // Also filled by position: ListRemote, MakeRemoteDirectory and RemoveRemote give only the path
  // and rely on the defaults for the rest.
  std::string path;
  std::string destination;
  bool overwrite = false;
  bool include_hash = false;
};

// The hash becomes hex text; an entry without one gets an empty string.
RemoteFileEntry remoteEntry(const filetransfer::Entry& e) {
  return RemoteFileEntry{e.Name,
                         e.Kind,
                         e.Size,
                         e.Mode,
                         e.ModifiedUnixNano,
                         e.Hash.empty() ? std::string() : base::HexEncode(e.Hash)};
}

// The operation's own error, or the context's when the context's end is what
// broke the stream.
base::Error OperationError(const base::Context& ctx, base::Error err) {
  if (auto e = ctx.Err()) return *e;
  return err;
}

// The op's value together with the two identifiers that fileOperation and remoteFileOperation copy
// into their public results.
template <class T>
struct Ran {
  std::string session_id;
  std::string request_id;
  T value;
};

// Opens the stream, records "started", runs op over the stream's secure
// connection, records the final result and closes the stream. The stream
// closes as soon as ctx ends, whatever op is waiting for, so a silent
// device cannot hold the operation (or its own lock) past its time.
template <class T, class Op, class Bytes>
base::Result<Ran<T>> RunFileOperation(const Client& client, const base::Context& parent,
                                      std::string_view operation, std::string_view success_result,
                                      std::string_view failure_reason, Op op, Bytes bytes) {
  // The time limit covers opening the stream as well as the operation. The parent's values stay
  // readable through the derived context, which the download limit depends on.
  auto timed = base::WithTimeout(parent, kFileOperationTimeout);
  const base::Context ctx = timed.first;
  base::ScopeExit end_ctx([&] { timed.second(); });
  SecureSession s = TRY(openOperation(client, ctx, protocol::kStreamFile));
  // Declared after end_ctx, so it runs first on return: the stream is closed before the timed
  // context is released.
  base::ScopeExit closer([&] { base::IgnoreError(s.Close()); });
  // One identifier serves both the audit records and the request sent to the device, so the two
  // can be matched.
  std::string request_id = TRY(randomID());
  // If the "started" record cannot be written, TRY returns here and op never runs, so no operation
  // reaches the device unrecorded.
  OperationAudit audit =
      TRY(OperationAudit::Start(client, s, "file-" + std::string(operation), request_id));

  base::Result<T> out = [&]() -> base::Result<T> {
    // The callback holds its own shared pointer to the connection. wake lives only inside this
    // lambda, so its scope ends before the final audit record is written.
    auto wake = ctx.AfterFunc([secure = s.Secure] { base::IgnoreError(secure->Close()); });
    return op(ctx, *s.Secure, request_id);
  }();
  if (!out) {
    // When the time limit closes the stream, op sees only a broken connection; OperationError puts
    // the context's error in its place. The audit gets the general failure reason and zero bytes,
    // while the caller gets the detailed error, joined with the audit's own if that write fails
    // too.
    base::Error err = OperationError(ctx, out.error());
    if (auto st = audit.Finish("failed", failure_reason, 0); !st)
      return base::Join(err, st.error());
    return err;
  }
  // A final record that cannot be written turns the result into an error although op has already
  // taken effect on the device, so an error from here does not prove that nothing was changed.
  TRY(audit.Finish(success_result, "", bytes(*out)));
  return Ran<T>{s.Info.SessionID, std::move(request_id), std::move(*out)};
}

// Runs "upload", "download" and, for any other name, a cancellation. The request is taken by value
// because its opened source file is moved out of it.
base::Result<TransferResult> fileOperation(const Client& client, const base::Context& ctx,
                                           std::string_view operation, FileRequest req) {
  req.remote_path = nativeOwnerFilePath(ctx, req.remote_path);
  // The request carries the whole file's hash: that pass over the file runs
  // while the stream opens instead of after.
  std::optional<filetransfer::PreparingUpload> source;
  // An already opened file takes precedence over local_path and is moved into the preparation,
  // which leaves req.source empty.
  if (operation == "upload" && req.source.Valid()) {
    source.emplace(std::move(req.source));
  } else if (operation == "upload") {
    source.emplace(req.local_path);
  }
  // Capturing by reference is sound because RunFileOperation calls op before it returns, while req
  // and source are still in scope.
  auto op = [&](const base::Context& op_ctx, base::Conn& stream,
                const std::string& request_id) -> base::Result<filetransfer::Result> {
    if (operation == "upload") {
      // Take yields the prepared file, or the error that preparing it met. Because TRY sits inside
      // op, that error is also audited as a failed transfer.
      return filetransfer::UploadFile(op_ctx, stream, TRY(source->Take()), request_id, "",
                                      req.remote_path, req.overwrite, req.expected_hash,
                                      req.progress);
    }
    if (operation == "download") {
      // Without the key the limit passed on is 0. With DownloadBounded and a limit of 4096, the
      // context carries 4096 and that value is passed instead.
      const int64_t* limit = op_ctx.Value(downloadLimitKey);
      if (req.destination != nullptr) {
        return filetransfer::DownloadFileAt(op_ctx, stream, limit == nullptr ? 0 : *limit,
                                            request_id, "", req.remote_path, *req.destination,
                                            req.progress);
      }
      return filetransfer::DownloadFile(op_ctx, stream, limit == nullptr ? 0 : *limit, request_id,
                                        "", req.remote_path, req.local_path, req.progress);
    }
    // The cancellation has a fresh request ID of its own; TransferID names the earlier transfer to
    // be stopped.
    filetransfer::Request cancel;
    cancel.RequestID = request_id;
    cancel.TransferID = req.transfer_id;
    cancel.Path = req.remote_path;
    TRY(filetransfer::CancelTransfer(stream, std::move(cancel)));
    return filetransfer::Result{};
  };
  // Only the success word differs: a cancellation is recorded as "canceled", a transfer as
  // "completed". Failures of either kind are recorded as "transfer-failed".
  const bool canceling = operation == "cancel";
  auto ran = TRY(RunFileOperation<filetransfer::Result>(
      client, ctx, operation, canceling ? "canceled" : "completed", "transfer-failed", op,
      [](const filetransfer::Result& r) { return r.Size; }));
  return TransferResult{std::move(ran.session_id), std::move(ran.request_id), ran.value.Size,
                        ran.value.Hash.empty() ? std::string() : base::HexEncode(ran.value.Hash)};
}

// Runs the five directory and path operations through one op. Any name other than the four tested
// falls through to rename, so a new operation needs its own branch before that last else.
base::Result<RemoteFileResult> remoteFileOperation(const Client& client, const base::Context& ctx,
                                                   std::string_view operation, RemoteRequest req) {
  req.path = nativeOwnerFilePath(ctx, req.path);
  // Only RenameRemote supplies a destination; it gets the same drive root treatment as the path.
  if (!req.destination.empty()) req.destination = nativeOwnerFilePath(ctx, req.destination);
  using Entries = std::pair<std::vector<RemoteFileEntry>, std::optional<RemoteFileEntry>>;
  auto op = [&](const base::Context&, base::Conn& stream,
                const std::string& request_id) -> base::Result<Entries> {
    // A listing fills the first member and a stat the second. The other operations leave both
    // empty, so their result carries only the session and request IDs.
    Entries out;
    if (operation == "list") {
      auto entries =
          TRY(filetransfer::ListDirectory(stream, request_id, req.path, "", false, false));
      for (const auto& e : entries) out.first.push_back(remoteEntry(e));
    } else if (operation == "stat") {
      auto e =
          TRY(filetransfer::StatPath(stream, request_id, req.path, "", false, req.include_hash));
      out.second = remoteEntry(e);
    } else if (operation == "mkdir") {
      TRY(filetransfer::MakeDirectory(stream, request_id, req.path, "", false, false));
    } else if (operation == "remove") {
      TRY(filetransfer::RemovePath(stream, request_id, req.path, "", false, false));
    } else {
      TRY(filetransfer::RenamePath(stream, request_id, req.path, req.destination, req.overwrite,
                                   false));
    }
    return out;
  };
  // These operations move no file content, so their audit records report zero bytes.
  auto ran = TRY(RunFileOperation<Entries>(client, ctx, operation, "completed", "operation-failed",
                                           op, [](const Entries&) { return int64_t{0}; }));
  return RemoteFileResult{std::move(ran.session_id), std::move(ran.request_id),
                          std::move(ran.value.first), std::move(ran.value.second)};
}

}  // namespace

// Drops the final slash of a bare drive root, and only when the owner account is the system
// account: "/C:/" has four characters and becomes "/C:". "/C:/Users" is longer and is returned
// unchanged, as is "/C:/" for any other account.
std::string nativeOwnerFilePath(const base::Context& ctx, std::string_view path) {
  const bool drive_root =
      path.size() == 4 && path[0] == '/' &&
      ((path[1] >= 'A' && path[1] <= 'Z') || (path[1] >= 'a' && path[1] <= 'z')) &&
      path[2] == ':' && path[3] == '/';
  if (drive_root && ownerAccount(ctx) == kSystemAccount) return std::string(path.substr(0, 3));
  return std::string(path);
}

}  // namespace quarrix::admincore

namespace quarrix::admincore {

// Passes an empty expected hash, so overwrite alone states what may happen to an existing remote
// file.
base::Result<TransferResult> Client::Upload(const base::Context& ctx, std::string_view local_path,
                                            std::string_view remote_path, bool overwrite,
                                            const filetransfer::Progress& progress) const {
  return fileOperation(
      *this, ctx, "upload",
      {std::string(local_path), std::string(remote_path), "", overwrite, {}, progress});
}

base::Result<TransferResult> Client::UploadOpened(const base::Context& ctx,
                                                  base::UniqueFd source,
                                                  std::string_view remote_path, bool overwrite,
                                                  const filetransfer::Progress& progress) const {
  // Refused before fileOperation, which would otherwise take an invalid descriptor as a request to
  // open local_path, empty here.
  if (!source.Valid()) return base::Error("upload source is not open");
  FileRequest req{"", std::string(remote_path), "", overwrite, {}, progress};
  // The descriptor's ownership moves into the request, so the caller no longer has it whether the
  // upload succeeds or fails.
  req.source = std::move(source);
  return fileOperation(*this, ctx, "upload", std::move(req));
}

base::Result<TransferResult> Client::UploadIfUnchanged(
    const base::Context& ctx, std::string_view local_path, std::string_view remote_path,
    base::ByteView expected_sha256, const filetransfer::Progress& progress) const {
  // An empty hash is what a plain Upload sends. With overwrite fixed to true below, letting it
  // through would turn the conditional replacement into an unconditional one.
  if (expected_sha256.empty()) return base::Error("expected remote hash is required");
  return fileOperation(*this, ctx, "upload",
                       {std::string(local_path), std::string(remote_path), "", true,
                        base::Bytes(expected_sha256.begin(), expected_sha256.end()), progress});
}

base::Result<TransferResult> Client::Download(const base::Context& ctx,
                                              std::string_view remote_path,
                                              std::string_view local_path,
                                              const filetransfer::Progress& progress) const {
  return fileOperation(
      *this, ctx, "download",
      {std::string(local_path), std::string(remote_path), "", false, {}, progress});
}

base::Result<TransferResult> Client::DownloadTo(const base::Context& ctx,
                                                std::string_view remote_path,
                                                const filetransfer::Destination& dest,
                                                const filetransfer::Progress& progress) const {
  FileRequest req{dest.path, std::string(remote_path), "", false, {}, progress};
  // Only a pointer is stored, so dest must stay valid for the whole call. It does, because
  // fileOperation finishes the transfer before it returns.
  req.destination = &dest;
  return fileOperation(*this, ctx, "download", std::move(req));
}

base::Result<TransferResult> Client::DownloadBounded(const base::Context& ctx,
                                                     std::string_view remote_path,
                                                     std::string_view local_path, int64_t limit,
                                                     const filetransfer::Progress& progress) const {
  // Zero is the value an unlimited Download passes on, so it cannot also stand for a bound;
  // negative limits are refused with it.
  if (limit <= 0) return base::Error("positive download limit required");
  // The limit is attached to a derived context, so it applies to this download alone and not to
  // others made with the caller's ctx.
  return Download(ctx.WithValue(downloadLimitKey, limit), remote_path, local_path, progress);
}

// transfer_id names the transfer to stop, and remote_path is sent along with it. This runs on a
// "file" stream of its own, with its own audit records.
base::Result<TransferResult> Client::CancelTransfer(const base::Context& ctx,
                                                    std::string_view remote_path,
                                                    std::string_view transfer_id) const {
  return fileOperation(*this, ctx, "cancel",
                       {"", std::string(remote_path), std::string(transfer_id), false, {}, {}});
}

base::Result<RemoteFileResult> Client::ListRemote(const base::Context& ctx,
                                                  std::string_view dir) const {
  // The directory goes through DirectoryPath first and nativeOwnerFilePath afterwards; the other
  // remote operations apply only the second step.
  return remoteFileOperation(*this, ctx, "list", {filetransfer::DirectoryPath(dir)});
}

base::Result<RemoteFileResult> Client::StatRemote(const base::Context& ctx, std::string_view path,
                                                  bool include_hash) const {
  // include_hash is the fourth field, so the empty destination and false overwrite before it are
  // placeholders that a stat does not read.
  return remoteFileOperation(*this, ctx, "stat", {std::string(path), "", false, include_hash});
}

base::Result<RemoteFileResult> Client::MakeRemoteDirectory(const base::Context& ctx,
                                                           std::string_view path) const {
  return remoteFileOperation(*this, ctx, "mkdir", {std::string(path)});
}

base::Result<RemoteFileResult> Client::RenameRemote(const base::Context& ctx,
                                                    std::string_view source,
                                                    std::string_view destination,
                                                    bool overwrite) const {
  // Both paths are adjusted separately in remoteFileOperation, and overwrite is passed on to
  // RenamePath.
  return remoteFileOperation(*this, ctx, "rename",
                             {std::string(source), std::string(destination), overwrite});
}

base::Result<RemoteFileResult> Client::RemoveRemote(const base::Context& ctx,
                                                    std::string_view path) const {
  return remoteFileOperation(*this, ctx, "remove", {std::string(path)});
}

}  // namespace quarrix::admincore
