// The assistant's file tools: small UTF-8 text files read and written over
// the device's file protocol, the verified write, the preview diff, and the
// guard that keeps AI file tools off identity, password and SSH key files.
#include <cerrno>
#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/json_utf8.h"
#include "internal/base/scope.h"
#include "internal/desktop/assistant/internal.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::desktop {
namespace {

using base::J;

// Two MiB, counted in bytes. Reads apply it to the remote size, the download and the local copy;
// aiWriteFile applies it to the content before anything is sent.
constexpr int64_t kAIFileLimit = 2097152;
constexpr size_t kAIDiffLimit = 262144;

// The read tool's JSON answer. Its sha256 is the digest reported by the transfer, and
// writeAIFileVerified takes it back out through readBack, so the JSON name must stay the same in
// both types.
struct fileReadResult {
  int64_t Bytes = 0;
  std::string Content;
  std::string Path;
  std::string SHA256;
  static constexpr auto Fields() {
    using R = fileReadResult;
    return base::FieldList(J("bytes", &R::Bytes), J("content", &R::Content), J("path", &R::Path),
                           J("sha256", &R::SHA256));
  }
};

// Also returned beside an error: with only BackupPath filled when the write failed, and with
// Verified false when the file was published but the second read did not confirm it.
struct verifiedWrite {
  std::string BackupPath;
  std::string Path;
  std::string Publication;
  std::string SHA256;
  bool Verified = false;
  static constexpr auto Fields() {
    using R = verifiedWrite;
    return base::FieldList(J("backup_path", &R::BackupPath), J("path", &R::Path),
                           J("publication", &R::Publication), J("sha256", &R::SHA256),
                           J("verified", &R::Verified));
  }
};

// The call's arguments read leniently: the strict check ran before approval.
struct writeCall {
  static constexpr bool kJSONAllowUnknown = true;
  static constexpr bool kJSONFoldCase = true;
  std::string DeviceInstance;
  std::string Path;
  std::string Content;
  std::string ExpectedSHA256;
  static constexpr auto Fields() {
    using A = writeCall;
    return base::FieldList(J("device_instance", &A::DeviceInstance), J("path", &A::Path),
                           J("content", &A::Content), J("expected_sha256", &A::ExpectedSHA256));
  }
};

// Picks the digest out of the JSON made from fileReadResult. That JSON also holds bytes, content
// and path, so members without a field here must be tolerated.
struct readBack {
  static constexpr bool kJSONAllowUnknown = true;
  std::string SHA256;
  static constexpr auto Fields() { return base::FieldList(J("sha256", &readBack::SHA256)); }
};

bool plainText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && base::ValidUTF8(text);
}

// Splits without copying, so the views are valid only as long as the text behind them. A final
// newline yields a last empty element: "a\n" gives "a" and "", while "a" gives only "a". This is
// how textChange shows an added or removed final newline.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Lexical cleaning of a slash path, lower-cased, without what Windows drops
// from a name when it opens it (a ":stream" suffix such as "::$DATA", then
// trailing dots and blanks): the form the guard judges. A drive ("c:")
// keeps its colon; a name that would become empty or dots only stays, so
// the cleaning resolves ".." as a POSIX device does.
std::string normalizedAIPath(std::string_view path) {
  std::string p(path);
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // For example, "C:\Work\.SSH\id_rsa::$DATA" is folded to "c:/work/.ssh/id_rsa::$data" above and
  // leaves the loop as "c:/work/.ssh/id_rsa".
  std::string out;
  bool first = true;  // the first name, which may start with a drive
  for (size_t start = 0; start <= p.size();) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view name = std::string_view(p).substr(start, end - start);
    std::string_view e = name;
    if (!e.empty()) {
      // The empty name before a leading slash does not use up first, so "/c:/x" keeps its drive
      // just as "c:/x" does. Testing lower-case letters is enough after the folding above.
      const bool drive = first && e.size() >= 2 && e[1] == ':' && e[0] >= 'a' && e[0] <= 'z';
      first = false;
      // For a drive the search starts behind its own colon: "c:notes:s" becomes "c:notes", while
      // "notes:s" becomes "notes".
      e = e.substr(0, e.find(':', drive ? 2 : 0));
      while (!e.empty() && (e.back() == '.' || e.back() == ' ')) e.remove_suffix(1);
      // The loop above strips ".." down to nothing. The original name is put back so that
      // CleanPath can resolve it; an empty name here would make the guard judge a different path.
      if (e.find_first_not_of('.') == std::string_view::npos) e = name;
    }
    if (start > 0) out += '/';
    out += e;
    start = end + 1;
  }
  return base::CleanPath(out);
}

// True for /proc/<process>/root and /proc/<process>/cwd (and a thread's,
// /proc/<process>/task/<thread>/...) and everything under them: each
// reaches the whole file system again, or another process's view of it.
bool throughProcessLink(const std::string& normalized) {
  // Six parts suffice for the longest form tested: "/proc/1/task/2/cwd" splits into an empty part,
  // proc, 1, task, 2 and cwd. The empty first part shows that the path is absolute.
  std::vector<std::string_view> parts;
  for (std::string_view rest = normalized; parts.size() < 6;) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto link = [](std::string_view e) { return e == "root" || e == "cwd"; };
  if (parts.size() < 4 || !parts[0].empty() || parts[1] != "proc") return false;
  return link(parts[3]) || (parts.size() >= 6 && parts[3] == "task" && link(parts[5]));
}

std::string baseNameOf(const std::string& normalized) {
  if (normalized == "/") return "/";
  size_t slash = normalized.rfind('/');
  return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

}  // namespace

base::Result<std::string> aiReadAgentFile(const base::Context& ctx, const admincore::Client& c,
                                          std::string_view path, base::Duration timeout) {
  // One deadline covers both the stat and the download, and the scope guard cancels it on each way
  // out, including the early returns of TRY.
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  base::ScopeExit end([&] { cancel(); });
  admincore::RemoteFileResult stat = TRY(c.StatRemote(limited, path, true));
  // Checked first so that a file bound to be refused is not transferred. The limit is applied
  // again below because the remote file can grow after this stat.
  if (!stat.Entry || stat.Entry->Kind != "file" || stat.Entry->Size > kAIFileLimit) {
    return base::Error("remote path is not a supported text file up to 2 MiB");
  }
  privateWorkFolder folder = TRY(privateWorkFolder::Make("quarrix-ai-read-"));
  const std::string local = folder.File("content");
  admincore::TransferResult got = TRY(c.DownloadBounded(limited, path, local, kAIFileLimit, {}));
  base::Bytes bytes = TRY(base::ReadFileLimited(local, {.limit = kAIFileLimit}));
  std::string content(base::AsString(bytes));
  if (!plainText(content)) return base::Error("remote file is not UTF-8 text");
  return marshalAIToolResult(fileReadResult{.Bytes = got.Bytes,
                                            .Content = std::move(content),
                                            .Path = std::string(path),
                                            .SHA256 = got.Hash});
}

base::Result<std::string> aiWriteAgentFile(const base::Context& ctx, const admincore::Client& c,
                                           std::string_view path, std::string_view content,
                                           std::string_view expected_sha256,
                                           base::Duration timeout) {
  privateWorkFolder folder = TRY(privateWorkFolder::Make("quarrix-ai-write-"));
  const std::string local = folder.File("content");
  TRY(base::WriteFileOnce(local, base::AsBytes(content), 0600));
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  base::ScopeExit end([&] { cancel(); });
  admincore::TransferResult sent;
  // A digest selects the conditional upload, an empty one the plain upload. The length is tested
  // besides the decoding because shorter hex text decodes too; 64 digits make the 32 bytes of a
  // SHA-256.
  if (!expected_sha256.empty()) {
    auto digest = base::HexDecode(expected_sha256);
    if (expected_sha256.size() != 64 || !digest) {
      return base::Error("expected_sha256 must be a 64-character digest");
    }
    sent = TRY(c.UploadIfUnchanged(limited, local, path, *digest, {}));
  } else {
    sent = TRY(c.Upload(limited, local, path, false, {}));
  }
  return marshalAIToolResult(sent);
}

base::Result<std::string> Assistant::aiReadFile(const base::Context& op, std::string_view instance,
                                          std::string_view path) {
  const base::Context native = aiNativeContext(op, instance);
  return workspace.withWorkspaceFile<std::string>(instance, [&](const admincore::Client& c) {
    return aiReadAgentFile(native, c, path, aiFileReadTimeout);
  });
}

base::Result<std::string> Assistant::aiWriteFile(const base::Context& op, std::string_view instance,
                                           std::string_view path, std::string_view content,
                                           std::string_view expected_sha256) {
  if (static_cast<int64_t>(content.size()) > kAIFileLimit || !plainText(content)) {
    return base::Error("AI file write accepts at most 2 MiB of UTF-8 text");
  }
  const base::Context native = aiNativeContext(op, instance);
  return workspace.withWorkspaceFile<std::string>(instance, [&](const admincore::Client& c) {
    return aiWriteAgentFile(native, c, path, content, expected_sha256, aiFileWriteTimeout);
  });
}

// Runs in a fixed order: find the prepared preview, confirm that the file still has the expected
// digest, make sure a backup exists, write, then read again and compare. A preview without a
// backup path skips the second and third steps.
aiToolOutput Assistant::writeAIFileVerified(const base::Context& op,
                                      const std::shared_ptr<aiConversation>& conversation,
                                      std::string_view call_id, std::string_view name,
                                      std::string_view arguments) {
  writeCall call;
  if (!base::FromJSON(arguments, call)) call = {};
  std::optional<aiFilePreview> preview;
  {
    // The preview is copied out so that aiMu is not held during the device traffic below. Its key
    // is derived from call ID, tool name and arguments together, so a call with other arguments
    // finds no entry.
    std::lock_guard lock(aiMu);
    auto it = conversation->prepared.find(callDigest(call_id, name, arguments));
    if (it != conversation->prepared.end()) preview = it->second;
  }
  if (!preview) return {"", base::Error("file write was not prepared for approval")};

  if (!preview->Backup.empty()) {
    auto current = aiReadFile(op, call.DeviceInstance, call.Path);
    if (!current) return {"", current.error()};
    readBack found;
    if (!base::FromJSON(*current, found) || found.SHA256 != call.ExpectedSHA256) {
      return {"", outcomeError("conflict", base::Error("file-conflict: stale edit refused"))};
    }
    // A backup already there was written by this task's first write and
    // holds the file as it was before the task: keep it.
    auto held = workspace.withWorkspaceFile<bool>(
        call.DeviceInstance, [&](const admincore::Client& c) -> base::Result<bool> {
          auto [limited, cancel] =
              base::WithTimeout(aiNativeContext(op, call.DeviceInstance), aiFileReadTimeout);
          auto stat = c.StatRemote(limited, preview->Backup, false);
          cancel();
          return stat && stat->Entry && stat->Entry->Kind == "file";
        });
    // A failed stat counts as a missing backup. The target is touched only after this write has
    // succeeded, and what is stored is the text kept with the preview.
    if (!held || !*held) {
      auto backed = aiWriteFile(op, call.DeviceInstance, preview->Backup, preview->Base, "");
      if (!backed) return {"", backed.error()};
    }
  }

  // The expected digest goes along again because the file can change between the comparison above
  // and this write.
  auto published =
      aiWriteFile(op, call.DeviceInstance, call.Path, call.Content, call.ExpectedSHA256);
  if (!published) {
    return {base::ToJSON(verifiedWrite{.BackupPath = preview->Backup}), published.error()};
  }
  emitAIState(conversation, "verifying", nullptr);
  auto reread = aiReadFile(op, call.DeviceInstance, call.Path);
  // SHA256 is computed from the content that was meant to be written, not taken from the upload's
  // answer, so the second read is compared with the intended text.
  verifiedWrite shown{.BackupPath = preview->Backup,
                      .Path = call.Path,
                      .Publication = *published,
                      .SHA256 = hexSha256(call.Content)};
  readBack back;
  // A failed read, unreadable JSON and a different digest all count as unverified. The result is
  // tested first because it may be dereferenced only when it holds a value.
  shown.Verified = reread && base::FromJSON(*reread, back) && back.SHA256 == shown.SHA256;
  auto out = marshalAIToolResult(shown);
  if (!out) return {"", out.error()};
  if (!shown.Verified) {
    return {*out, outcomeError("verification_failed",
                               base::Error("file published but post-write hash verification "
                                           "failed; inspect before retrying"))};
  }
  return {*out, base::Ok()};
}

// Trims equal lines from both ends and shows the rest as one block, so unchanged lines between two
// edits appear as removed and added. For "a\nb\nc" against "a\nx\nc", p is 1 and d and c are 2,
// giving "@@ -2,1 +2,1 @@", "-b" and "+x".
std::string textChange(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string_view> a = lines(old_text), b = lines(new_text);
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) p++;
  size_t d = a.size(), c = b.size();
  // Stopping at p keeps the suffix from claiming lines already counted in the prefix. For "a\na"
  // against "a", p and c are both 1, so no suffix is taken and one "a" shows as removed.
  while (d > p && c > p && a[d - 1] == b[c - 1]) {
    d--;
    c--;
  }
  std::string out = base::Sprintf("@@ -%d,%d +%d,%d @@\n", p + 1, d - p, p + 1, c - p);
  for (size_t i = p; i < d; i++) {
    out += "-";
    out += a[i];
    out += "\n";
  }
  for (size_t i = p; i < c; i++) {
    out += "+";
    out += b[i];
    out += "\n";
  }
  if (out.size() > kAIDiffLimit) {
    return "Diff exceeds preview budget; split this edit into smaller changes.";
  }
  return out;
}

base::Status validateAIFilePath(std::string_view path) {
  if (path.empty() || path.size() > 4096 || !plainText(path)) {
    return base::Error("invalid AI file path");
  }
  // The rules below judge this form and not the path as given, so "/etc/../etc/Shadow" is compared
  // as "/etc/shadow".
  const std::string p = normalizedAIPath(path);
  const std::string name = baseNameOf(p);
  if (throughProcessLink(p)) {
    return base::Error(
        "AI file tools cannot access paths through a process's root or working directory");
  }
  if (name.ends_with(".private.cbor") || p == "/etc/shadow" || p == "/private/etc/shadow" ||
      p == "/etc/gshadow" || p == "/etc/master.passwd" || p == "/private/etc/master.passwd" ||
      p == "/etc/shadow-" || p == "/etc/gshadow-") {
    return base::Error("AI file tools cannot access private identity or password files");
  }
  // The slash put in front lets a relative ".ssh/id_rsa" match as well. The .pub halves stay
  // accessible.
  if ((("/" + p).find("/.ssh/") != std::string::npos && name.starts_with("id_") &&
       !name.ends_with(".pub")) ||
      (name.starts_with("ssh_host_") && name.ends_with("_key"))) {
    return base::Error("AI file tools cannot access SSH private keys");
  }
  return base::Ok();
}

// Only classifies the path and refuses nothing itself, unlike validateAIFilePath. After
// normalizing, ".ENV" counts too; ".env.local" matches by its prefix, ".environment" does not.
bool aiSensitiveRead(std::string_view path) {
  const std::string p = normalizedAIPath(path);
  const std::string name = baseNameOf(p);
  return name == ".env" || name.starts_with(".env.") || p.ends_with("/.aws/credentials") ||
         p.ends_with("/.kube/config") || p.ends_with("/application_default_credentials.json") ||
         name.find("relay-token") != std::string::npos || name.ends_with(".pem") ||
         name.ends_with(".key") || name == ".netrc" || name == ".pgpass" ||
         p.ends_with("/.docker/config.json");
}

}  // namespace quarrix::desktop
