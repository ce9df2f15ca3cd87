// The signed checkpoint of verified prefixes, P + ".verified.json": it lets
// a new Logger, also in a later process, hash what was verified before
// instead of checking every signature again. It never causes an error.
#include <errno.h>

#include <algorithm>

#include "internal/audit/audit_files.h"
#include "internal/audit/entry.h"
#include "internal/audit/log.h"
#include "internal/audit/signing.h"
#include "internal/base/encoding.h"

namespace quarrix::audit {

namespace {

// The explicit length of 35 keeps the closing zero byte, which a string_view made from the bare
// literal would drop. It separates the domain text from the JSON after it.
constexpr std::string_view kCheckpointDomain{"Quarrix audit verified prefixes v1\0", 35};
constexpr int64_t kMaxCheckpointSize = 256 * 1024;

// Signing and verifying both build their bytes here, with the signature field left out.
// Verification encodes the decoded struct again, so the signature covers the values that will be
// used, not the layout of the file.
base::Bytes checkpointPayload(const PrefixCheckpointFile& cp) {
  base::Bytes msg(kCheckpointDomain.begin(), kCheckpointDomain.end());
  const std::string json =
      base::ToJSON(base::Projection<PrefixCheckpointFile, &PrefixCheckpointFile::signature>{cp});
  msg.insert(msg.end(), json.begin(), json.end());
  return msg;
}

std::vector<uint16_t> ToNumbers(const Digest& d) { return {d.begin(), d.end()}; }

// Fails on a wrong count or a number over 255, which the cast would wrap (256 to 0). On failure
// out may be partly filled, so callers must drop it.
bool FromNumbers(const std::vector<uint16_t>& v, Digest& out) {
  if (v.size() != out.size()) return false;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] > 255) return false;
    out[i] = static_cast<uint8_t>(v[i]);
  }
  return true;
}

}  // namespace

void Logger::restorePrefixCheckpoint() {
  // Set ahead of the early returns, so an absent or rejected checkpoint counts as loaded too.
  prefix_checkpoint_loaded_ = true;
  const std::string cp_path = prefixCheckpointPath();
  auto info = auditInfo(cp_path);
  if (!info || info->size > kMaxCheckpointSize) return;
  base::ReadOptions opts;
  // One byte over the maximum, so a file that grew since auditInfo is not mistaken for one that
  // just fits.
  opts.limit = kMaxCheckpointSize + 1;
  auto data = base::ReadFileLimited(cp_path, opts);
  if (!data || static_cast<int64_t>(data->size()) > kMaxCheckpointSize) return;
  PrefixCheckpointFile cp;
  bool trailing = false;
  if (!decodeLeading(base::AsString(*data), cp, trailing) || trailing) return;

  auto canonical = canonicalAuditTarget(path_);
  if (!canonical) return;
  auto sig = base::Base64RawDecode(cp.signature);
  // The signed log path ties the checkpoint to this log: one copied from another log with the same
  // key is refused.
  if (!sig || cp.version != 1 || cp.log != *canonical || cp.prefixes.size() > kMaxCachedPrefixes ||
      !key_->Verify(checkpointPayload(cp), *sig)) {
    return;
  }
  const std::string base = base::BaseName(path_);
  const std::string segment_prefix = base + ".segment-";
  for (const PrefixEvidence& ev : cp.prefixes) {
    if (ev.name.empty() || ev.name.find('/') != std::string::npos || ev.size < 1 ||
        ev.size > kMaxFileSize || ev.start_sequence >= ev.end_sequence) {
      continue;
    }
    // Only the live log itself or a name of the form of one of its segments.
    std::string path;
    if (ev.name == base) {
      path = path_;
    } else if (ev.name.size() == segment_prefix.size() + 20 &&
               ev.name.starts_with(segment_prefix)) {
      // Keys keep the spelling of path_: for "/v/audit.jsonl" the 11 characters of the base name
      // are cut and ".segment-..." is appended.
      path = path_ + ev.name.substr(base.size());
    } else {
      continue;
    }
    VerifiedPrefix vp;
    vp.size = ev.size;
    vp.start_sequence = ev.start_sequence;
    vp.end_sequence = ev.end_sequence;
    // A prefix already in memory wins over the one from disk.
    if (!FromNumbers(ev.digest, vp.digest) || !FromNumbers(ev.start_previous, vp.start_previous) ||
        !FromNumbers(ev.end_previous, vp.end_previous) || verified_prefixes_.contains(path)) {
      continue;
    }
    rememberPrefix(path, vp);
  }
}

void Logger::persistPrefixCheckpoint() {
  auto canonical = canonicalAuditTarget(path_);
  if (!canonical) return;
  PrefixCheckpointFile cp;
  cp.version = 1;
  cp.log = *canonical;
  for (const auto& [path, vp] : verified_prefixes_) {
    if (vp.size <= 0) continue;
    cp.prefixes.push_back(PrefixEvidence{base::BaseName(path), vp.size, ToNumbers(vp.digest),
                                         vp.start_sequence, vp.end_sequence,
                                         ToNumbers(vp.start_previous), ToNumbers(vp.end_previous)});
  }
  if (cp.prefixes.empty()) return;
  // Sorted before signing, because the signature covers the order. Equal prefixes thus give equal
  // bytes, which the comparison further down relies on.
  std::sort(cp.prefixes.begin(), cp.prefixes.end(),
            [](const PrefixEvidence& a, const PrefixEvidence& b) { return a.name < b.name; });
  auto sig = key_->Sign(checkpointPayload(cp));
  if (!sig) return;
  cp.signature = base::Base64RawEncode(*sig);
  const std::string json = base::ToJSON(cp);
  // Restoring refuses anything larger, so the older file is left in place.
  if (static_cast<int64_t>(json.size()) > kMaxCheckpointSize) return;

  const std::string cp_path = prefixCheckpointPath();
  auto info = auditInfo(cp_path);
  if (!info) {
    // A link or broad permissions there: leave it alone.
    if (!base::Is(info.error(), base::ErrNotExist)) return;
  } else if (info->size == static_cast<int64_t>(json.size())) {
    base::ReadOptions opts;
    opts.limit = kMaxCheckpointSize;
    auto current = base::ReadFileLimited(cp_path, opts);
    // Nothing changed, so the rewrite is spared.
    if (current && base::AsString(*current) == json) return;
  }
  // A failed write only costs later signature checks, so the audit call goes on.
  base::IgnoreError(writeAuditHead(cp_path, base::AsBytes(json)));
}

}  // namespace quarrix::audit
