// The operations outside AI tools run on devices: each under the device's
// AI task scope, recorded before and after, through the assistant's own
// tools where one exists; uploads and downloads through a private work
// folder that goes with the call.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/io.h"
#include "internal/desktop/externalai/internal.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

using base::J;

// Carries out one request and returns an Outcome, which may hold a result and an error together.
// executeExternalAI compares the device's binding with the one in the request's device, writes the
// "started" record, picks the operation by name and closes with "completed" or "failed". Commands
// and transfers go straight to the device client, while inspection and plain file access go
// through executeAITool. Failures before the "started" record leave no record at all, since
// nothing has run by then.
constexpr std::string_view kTransferPrefix = "sorvenet-ai-transfer-";

// The keys are written even when empty or zero. Truncated covers both streams, so it does not tell
// which of them was cut.
struct externalExecResult {
  std::string SessionID;
  int32_t ExitCode = 0;
  int32_t Signal = 0;
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;
  static constexpr auto Fields() {
    using R = externalExecResult;
    return base::FieldList(J("session_id", &R::SessionID), J("exit_code", &R::ExitCode),
                           J("signal", &R::Signal), J("stdout", &R::Stdout),
                           J("stderr", &R::Stderr), J("truncated", &R::Truncated));
  }
};

// Bytes and SHA256 describe the raw file, not its Base64 text: three bytes of content give four
// characters in Data and 3 in Bytes.
struct externalDownload {
  std::string Data;  // standard Base64, padded
  int64_t Bytes = 0;
  std::string SHA256;
  static constexpr auto Fields() {
    using R = externalDownload;
    return base::FieldList(J("data", &R::Data), J("bytes", &R::Bytes), J("sha256", &R::SHA256));
  }
};

aiauth::Outcome externalFailed(base::Error err) {
  return {.Result = std::nullopt, .Err = std::move(err)};
}

// Goes through JSON text to turn a record into a value. If that text cannot be parsed, a default
// value comes back instead of an error.
template <class T>
base::JsonValue externalJSON(const T& record) {
  auto v = base::ParseJSON(base::ToJSON(record));
  return v ? std::move(*v) : base::JsonValue();
}

// A tool's text as the call's result: its JSON, and no result when empty.
std::optional<base::JsonValue> externalToolResult(std::string_view text) {
  // Text that is not JSON is kept as a JSON string: {"a":1} becomes an object, 42 a number, and
  // hello the string "hello".
  if (text.empty()) return std::nullopt;
  auto v = base::ParseJSON(text);
  if (v) return std::move(*v);
  return base::JsonValue::String(std::string(text));
}

base::JsonValue jsonText(std::string_view s) { return base::JsonValue::String(std::string(s)); }

}  // namespace

// A file of exactly limit bytes passes and one byte more is refused.
base::Result<base::Bytes> readBoundedExternalFile(std::string_view path, int64_t limit) {
  const base::Error over("transfer exceeds 32 MiB");
  const std::string p(path);
  struct stat st {};
  // Never through a link: the work folder holds only what the call wrote.
  if (::lstat(p.c_str(), &st) != 0) return base::PathError("lstat", p, errno);
  // lstat describes a link itself and not its target, so a link is not a regular file here and is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_size > limit) return over;
  // The limit and the ban on links are applied again, because the file could change between the
  // check above and this read. Both refusals are then turned into the same error as above.
  auto read = base::ReadFileLimited(
      p, {.limit = static_cast<size_t>(limit), .allow_symlink = false, .require_private = false});
  if (!read &&
      (base::Is(read.error(), base::ErrTooLarge) || base::Is(read.error(), base::ErrNotRegular))) {
    return over;
  }
  return read;
}

aiauth::Outcome ExternalAI::executeExternalAI(const base::Context& op, const aiauth::Request& request,
                                       const aiauth::Device& device) {
  // The binding is worked out again at the moment of running. If access settings changed since the
  // device was bound, the two differ and the request is refused before anything is recorded or
  // sent.
  auto scope = assistant.aiTaskBinding(device.Instance);
  if (!scope || scope->Binding != device.Binding) {
    return externalFailed(
        aiauth::Refusal("authorization_changed", "Device access settings changed").AsError());
  }
  const base::Context scoped = aiNativeContext(op.WithValue(aiScopeKey, *scope), device.Instance);
  // A call already cancelled stops here, before a "started" record that nothing would follow.
  if (auto err = scoped.Err()) return externalFailed(*err);
  auto audit_client = core.clientForDevice(device.Instance);
  if (!audit_client) return externalFailed(audit_client.error());
  const aiauth::ExecutionInfo* info = aiauth::ExecutionFrom(scoped);
  // Without execution details both ids are empty, and the records are still written.
  const std::string grant_id = info ? info->GrantID : "";
  const std::string request_id = info ? info->RequestID : "";
  // The operation runs only once this record is accepted, so none reaches the device without a
  // trace.
  if (auto started =
          (*audit_client)
              ->RecordExternalAIOperation(grant_id, request_id, request.Operation, "started");
      !started) {
    return externalFailed(started.error());
  }

  aiauth::Outcome out;
  // Output and error are taken over separately, so a failing tool can still hand back what it
  // wrote.
  auto tool = [&](std::string_view name, base::JsonValue args) {
    aiToolOutput ran = assistant.executeAITool(scoped, "", name, base::EncodeJSON(args));
    out.Result = externalToolResult(ran.output);
    if (!ran.err) out.Err = ran.err.error();
  };
  base::JsonValue args = base::JsonValue::Object({{"device_instance", jsonText(device.Instance)}});
  // Left out when empty, so the tool sees a missing argument and not an empty path.
  if (!request.Path.empty()) args.Members().push_back({"path", jsonText(request.Path)});

  if (request.Operation == "exec") {
    auto second = core.clientForDevice(device.Instance);
    if (!second) {
      out.Err = second.error();
    } else {
      base::BufferReader input(request.Stdin);
      boundedCapture stdout_capture, stderr_capture;
      admincore::ShellOutcome o =
          (*second)->Exec(scoped, request.Argv, &input, &stdout_capture, &stderr_capture);
      // Built before the error is looked at, so the caller gets the output of a failed command
      // too. Exit code 2 gives the captured streams along with "remote command exited 2".
      out.Result = externalJSON(externalExecResult{
          .SessionID = o.Info.SessionID,
          .ExitCode = o.Exit.Code,
          .Signal = o.Exit.Signal,
          .Stdout = stdout_capture.bytes(),
          .Stderr = stderr_capture.bytes(),
          .Truncated = stdout_capture.truncated() || stderr_capture.truncated()});
      if (!o.Err) {
        // An error of the call itself comes first; otherwise a non-zero code or a signal alone
        // makes the operation a failure.
        out.Err = o.Err.error();
      } else if (o.Exit.Code != 0 || o.Exit.Signal != 0) {
        out.Err = base::Errorf("remote command exited %d", o.Exit.Code);
      }
    }
  } else if (request.Operation == "file.upload" || request.Operation == "file.download") {
    out = externalAITransfer(scoped, request, device, *scope);
  } else if (request.Operation == "inspect") {
    // Gets its own arguments with just the device, so a path in the request is not passed on.
    tool("inspect_device",
         base::JsonValue::Object({{"device_instance", jsonText(device.Instance)}}));
  } else if (request.Operation == "file.list") {
    tool("file_list", std::move(args));
  } else if (request.Operation == "file.read") {
    tool("file_read", std::move(args));
  } else if (request.Operation == "file.write") {
    // The overwrite flag stays here: the plain write takes none.
    args.Members().push_back({"content", jsonText(request.Content)});
    // Passed on even when empty, unlike the path.
    args.Members().push_back({"expected_sha256", jsonText(request.ExpectedSHA256)});
    tool("file_write", std::move(args));
  } else {
    out.Err = base::Error("unsupported operation");
  }

  // If this record fails, the call reports an error even though the operation may have worked, and
  // the result stays in place. An error of the operation goes first in the joined one, so its
  // cause is not lost.
  if (auto final_record = (*audit_client)
                              ->RecordExternalAIOperation(grant_id, request_id, request.Operation,
                                                          out.Err ? "failed" : "completed");
      !final_record) {
    base::Error audit("operation may have completed but final audit failed");
    if (out.Err) audit = base::Join(*out.Err, audit);
    out.Err = base::Join(audit, final_record.error());
  }
  return out;
}

aiauth::Outcome ExternalAI::externalAITransfer(const base::Context& op, const aiauth::Request& request,
                                        const aiauth::Device& device, const AITaskScope&) {
  // A private folder with fixed names inside; the download's partial file
  // lies beside its target, and the folder goes whole on every way out.
  auto folder = privateWorkFolder::Make(kTransferPrefix);
  // From here the folder object removes the folder when it goes out of scope, so the early returns
  // below need no cleanup of their own.
  if (!folder) return externalFailed(folder.error());
  const std::string local = folder->File("transfer");
  auto c = core.clientForDevice(device.Instance);
  if (!c) return externalFailed(c.error());

  if (request.Operation == "file.upload") {
    // Readable and writable by the owner alone, as the upload's content lies here in plain form.
    if (auto written = base::WriteFileOnce(local, request.Data, 0600); !written) {
      return externalFailed(written.error());
    }
    // Writing a large file takes time; a call cancelled meanwhile ends before anything is sent.
    if (auto err = op.Err()) return externalFailed(*err);
    auto sent = (*c)->Upload(op, local, request.Path, request.Overwrite, {});
    if (!sent) return externalFailed(sent.error());
    return {.Result = externalJSON(*sent), .Err = std::nullopt};
  }

  auto entry = (*c)->StatRemote(op, request.Path, false);
  if (!entry) return externalFailed(entry.error());
  // Refuses missing entries, folders and oversized files before any content is fetched. The remote
  // file can still grow afterwards, so DownloadBounded gets the same limit, and so does the read
  // of the local copy.
  if (!entry->Entry || entry->Entry->Kind != "file" ||
      entry->Entry->Size > externalAIDownloadLimit) {
    return externalFailed(base::Error("download requires a regular file up to 32 MiB"));
  }
  auto got = (*c)->DownloadBounded(op, request.Path, local, externalAIDownloadLimit, {});
  if (!got) return externalFailed(got.error());
  auto data = readBoundedExternalFile(local, externalAIDownloadLimit);
  if (!data) return externalFailed(data.error());
  // Taken over the raw bytes read back from the local copy, the same ones that are encoded below,
  // so a receiver can decode Data and compare.
  const auto digest = tls::cryptoutil::Sha256(*data);
  return {.Result = externalJSON(externalDownload{.Data = base::Base64Encode(*data),
                                                  .Bytes = static_cast<int64_t>(data->size()),
                                                  .SHA256 = base::HexEncode(digest)}),
          .Err = std::nullopt};
}

}  // namespace quarrix::desktop
