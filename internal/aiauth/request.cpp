/*
 * Judges a request by its own fields, without touching a device or file. Validation ties each
 * field to the operations that may carry it and refuses a misplaced one instead of ignoring it.
 * The first failed check decides the message, so reordering the checks changes what a caller sees.
 * The same request can also be classed as changing or not, and reduced to a digest that leaves out
 * its approval. The settings here treat zero hours as a request for the default.
 */
#include <algorithm>

#include "internal/aiauth/internal.h"
#include "internal/aiauth/types.h"
#include "internal/base/encoding.h"
#include "internal/base/json_utf8.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::aiauth {

namespace {

constexpr size_t kMaxStdin = 2 * 1024 * 1024;
constexpr size_t kMaxContent = 2 * 1024 * 1024;
constexpr size_t kMaxData = 32 * 1024 * 1024;
constexpr int64_t kMaxTimeoutSeconds = 1800;
constexpr size_t kMaxInstance = 256;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxArgs = 64;
constexpr size_t kMaxArg = 16384;

bool HasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool TargetedOperation(std::string_view op) {
  constexpr std::string_view kOps[] = {"exec",      "inspect",    "file.list",    "file.read",
                                       "file.write", "file.upload", "file.download"};
  return std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

}  // namespace

base::Status Request::Validate() const {
  using base::Error;
  if (Stdin.size() > kMaxStdin || (!Stdin.empty() && Operation != "exec")) {
    return Error("stdin is limited to 2 MiB and only applies to exec");
  }
  // Zero passes as well as 1 to 1800; negative values and 1801 upwards are refused.
  if (TimeoutSeconds < 0 || TimeoutSeconds > kMaxTimeoutSeconds) {
    return Error("timeout must be 1–1800 seconds");
  }
  // A NUL would end the path early in any C interface, so the path used could differ from the one
  // checked.
  if (Instance.size() > kMaxInstance || Path.size() > kMaxPath || HasNUL(Path) ||
      !base::ValidUTF8(Path)) {
    return Error("invalid device or path");
  }
  // Both branches settle the target, and the last one refuses unknown names, so the checks below
  // deal with known operations only.
  if (Operation == "devices") {
    if (!Instance.empty()) return Error("devices does not accept a target");
  } else if (TargetedOperation(Operation)) {
    if (Instance.empty()) return Error("exact device instance required");
  } else {
    return Error("operation is not available through AI authorization");
  }
  if (Operation == "exec") {
    if (Argv.empty() || Argv.size() > kMaxArgs) return Error("exec requires 1–64 arguments");
    for (const std::string& a : Argv) {
      if (a.size() > kMaxArg || HasNUL(a)) return Error("invalid command argument");
    }
    // Later arguments may be empty, but the first one names the command. The emptiness test above
    // makes front() valid here.
    if (Argv.front().empty()) return Error("invalid command argument");
  } else if (!Argv.empty()) {
    return Error("arguments only apply to exec");
  }
  if (Operation.starts_with("file.")) {
    if (Path.empty()) return Error("file path required");
  } else if (!Path.empty()) {
    return Error("path only applies to file operations");
  }
  if (Data.size() > kMaxData || Content.size() > kMaxContent) {
    return Error("file exceeds transfer limit");
  }
  // Runs for every operation; content outside file.write is turned away further down.
  if (!base::ValidUTF8(Content) || HasNUL(Content)) {
    return Error("file write requires UTF-8 text without NUL bytes");
  }
  if (!Data.empty() && Operation != "file.upload") {
    return Error("binary data only applies to upload");
  }
  if ((!Content.empty() || !ExpectedSHA256.empty()) && Operation != "file.write") {
    return Error("content and expected hash only apply to write");
  }
  if (!ExpectedSHA256.empty()) {
    auto digest = base::HexDecode(ExpectedSHA256);
    // Counts decoded bytes: 64 hex digits give 32, while 62 decode well but give 31 and are
    // refused.
    if (!digest || digest->size() != 32) return Error("expected hash must be SHA-256");
  }
  if (Overwrite && Operation != "file.upload") return Error("overwrite only applies to upload");
  return base::Ok();
}

bool Request::Mutation() const {
  return Operation == "exec" || Operation == "file.write" || Operation == "file.upload";
}

// Hashes the JSON text, so renaming or reordering the serialized fields changes the digest of an
// otherwise equal request.
std::string Request::Digest() const {
  // The projection never writes approval_id, so two requests that differ only
  // there share the digest.
  const std::string text = base::ToJSON(base::Projection<Request, &Request::ApprovalID>{*this});
  return base::HexEncode(tls::cryptoutil::Sha256(base::AsBytes(text)));
}

// Works on a copy and replaces only 0, which becomes 3; a negative value is kept, and Validate
// refuses it.
Settings Settings::Normalized() const {
  Settings s = *this;
  if (s.DefaultHours == 0) s.DefaultHours = kDefaultGrantHours;
  return s;
}

base::Status Settings::Validate() const {
  // Zero is accepted because Normalized gives it a meaning; 8760 is the last value that passes.
  if (DefaultHours < 0 || DefaultHours > kMaxGrantHours) {
    return base::Error("default authorization duration must be 1–8760 hours");
  }
  return base::Ok();
}

}  // namespace quarrix::aiauth
