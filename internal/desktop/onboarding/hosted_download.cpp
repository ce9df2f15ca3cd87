/*
 * Fetches an installation package over TLS 1.3 in ranges, resuming from a partial file on disk and
 * accepting the result only if its SHA-256 matches the expected digest. Each pass of the main loop
 * opens a fresh connection, asks for the bytes after those held, checks the answer's bounds, reads
 * the body and rewrites the partial file before it finishes, continues or pauses. The held bytes,
 * the package total and the attempt counter carry over between passes. On success the bytes are
 * returned and the partial file stays for the caller to remove.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/desktop/onboarding/hosted.h"
#include "internal/desktop/private_file.h"
#include "internal/opsaccount/opsaccount.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/httpclient/httpclient.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktop {
namespace {

namespace httpclient = transport::httpclient;

// Limits attempts in a row that gain nothing, not requests in total: a pass that adds bytes sets
// the count back to zero.
constexpr int kMaxAttempts = 3;

std::string sha256Hex(std::string_view data) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(data));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A decimal without sign or blanks that fits in 63 bits.
bool readNumber(std::string_view& s, int64_t& out) {
  // Scanning for digits first keeps from_chars from taking a minus sign: for "-1-9/10" n stays 0
  // and the read fails.
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  if (n == 0) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
  // A run of twenty nines overflows int64_t, so it is refused here rather than wrapped.
  if (ec != std::errc() || ptr != s.data() + n) return false;
  s.remove_prefix(n);
  return true;
}

bool eat(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

base::Error paused(size_t held) {
  return base::Errorf("account-package-download-paused: 已保存 %d 字节，请继续原申请", held);
}

}  // namespace

// Each step consumes the front of text, so a trailing blank or a "*" as total gives nullopt.
// Whether first, last and total fit together is left to the caller.
std::optional<contentRange> parseContentRange(std::string_view text) {
  contentRange r;
  if (!eat(text, "bytes ") || !readNumber(text, r.first) || !eat(text, "-") ||
      !readNumber(text, r.last) || !eat(text, "/") || !readNumber(text, r.total) || !text.empty())
    return std::nullopt;
  return r;
}

base::Result<std::string> downloadHostedPackage(
    const base::Context& ctx, const opsaccount::HTTPOptions& http, std::string_view endpoint,
    std::string_view accountToken, std::string_view requestPath, std::string_view expectedDigest,
    std::string_view partialPath, base::Duration requestTimeout) {
  if (!opsaccount::ValidEndpoint(endpoint, "https") ||
      !requestPath.starts_with("/api/v1/installations/") ||
      !requestPath.ends_with("/package.tar.gz") || !lowerHex64(expectedDigest))
    return base::Error("invalid authenticated package download");
  std::string_view base = endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto url = TRY(transport::httpproxy::ParseURL(std::string(base) + std::string(requestPath)));
  const std::string partial(partialPath);

  std::string held;
  struct stat st;
  // lstat looks at the entry itself, so a symlink here counts as present. Only a missing entry
  // means starting from zero; other errors end the call.
  if (::lstat(partial.c_str(), &st) == 0) {
    const base::Bytes raw = TRY(readPrivateInvitationFile(partial, kMaxHostedPackage));
    held.assign(raw.begin(), raw.end());
  } else if (errno != ENOENT) {
    return base::PathError("lstat", partial, errno);
  }
  const bool complete = !held.empty() && sha256Hex(held) == expectedDigest;

  std::optional<int64_t> total;
  int attempts = 0;
  std::vector<uint8_t> chunk(256 * 1024);
  while (true) {
    if (auto err = ctx.Err())
      return base::Errorf("安装包下载已暂停（已保存 %d 字节）：%w", held.size(), *err);
    if (static_cast<int64_t>(held.size()) >= kMaxHostedPackage && !complete)
      return base::Error("endpoint package exceeds limit");
    const int64_t start = static_cast<int64_t>(held.size());
    // Both ends are inclusive. With 1 MiB ranges and 1000 bytes held this asks for 1000-1049575,
    // and the second bound keeps the last index inside the size limit.
    const int64_t end = std::min(start + kHostedPackageRange - 1, kMaxHostedPackage - 1);
    // A complete package still costs a one-byte request, so the service can refuse the account
    // before the held bytes are returned.
    const std::string range =
        complete ? "bytes=0-0" : base::Sprintf("bytes=%d-%d", start, end);

    // The request, read through its body here so its deadline covers it.
    auto [rctx, cancel] = base::WithTimeout(ctx, requestTimeout);
    struct CancelOnExit {
      base::CancelFunc& f;
      ~CancelOnExit() { f(); }
    } cancelOnExit{cancel};
    const httpclient::ConnectOptions opts{
        .Dial = http.Dial,
        .TLS = tls::tlsclient::Options{.server_name = url.hostname,
                                       .min_version = tls::tlsclient::Version::kTLS13,
                                       .roots = http.Roots}};
    auto conn = httpclient::Connect(
        rctx, "https", base::JoinHostPort(url.hostname, url.port.empty() ? "443" : url.port), opts);
    std::unique_ptr<httpclient::Exchange> exchange;
    bool answered = false;
    if (conn) {
      httpclient::Request req{.Method = "GET", .Target = url.path, .Host = url.host};
      req.Headers = {{"Authorization", "Bearer " + std::string(accountToken)},
                     {"User-Agent", "Sorvenet-Updater/1"},
                     {"Accept-Encoding", "identity"},
                     {"Range", range}};
      exchange = std::make_unique<httpclient::Exchange>(**conn);
      answered = static_cast<bool>(exchange->Start(rctx, req));
      // A redirect is refused before its target is contacted, as the
      // account's client refuses it: this attempt had no answer.
      if (answered && exchange->Status() >= 300 && exchange->Status() <= 399 &&
          !exchange->Header("Location").empty())
        answered = false;
    }
    // Declared after exchange, so it is destroyed first and closes the connection whichever way
    // the pass ends.
    struct CloseOnExit {
      base::Result<std::unique_ptr<base::Conn>>& c;
      ~CloseOnExit() {
        if (c) base::IgnoreError((*c)->Close());
      }
    } closeOnExit{conn};
    if (!answered) {
      if (++attempts >= kMaxAttempts) return paused(held.size());
      continue;
    }
    const int status = exchange->Status();
    if (status != 200 && status != 206)
      return base::Errorf("account-http-%d: 安装包下载被拒绝，已保存原申请", status);
    if (complete) return held;

    size_t mayCarry = 0;
    std::optional<int64_t> newTotal = total;
    std::optional<int64_t> declared;
    if (const std::string len = exchange->Header("Content-Length"); !len.empty()) {
      std::string_view v = len;
      int64_t n = 0;
      if (readNumber(v, n) && v.empty()) declared = n;
    }
    if (status == 206) {
      const auto r = parseContentRange(exchange->Header("Content-Range"));
      // The answer may stop short of the asked end but must begin exactly at start, and its total
      // may not change between passes. Otherwise bytes of different packages could be joined.
      if (!r || r->first != start || r->last < r->first || r->last > end || r->total <= r->last ||
          r->total > kMaxHostedPackage || (total && *total != r->total))
        return base::Error("invalid package range; no bytes appended");
      mayCarry = static_cast<size_t>(r->last - r->first + 1);
      newTotal = r->total;
    } else {
      if (declared && *declared > kMaxHostedPackage)
        return base::Error("endpoint package exceeds limit");
      // A 200 carries the whole package from its first byte, so the held prefix must go or it
      // would appear twice.
      held.clear();
      mayCarry = kMaxHostedPackage;
      newTotal = declared;
    }

    std::string body;
    bool readOK = true;
    while (body.size() <= mayCarry) {
      // Asks for one byte more than allowed so that an overlong body shows: with a range of 10
      // bytes, an 11th ends the loop and is refused below.
      const size_t room = std::min(chunk.size(), mayCarry + 1 - body.size());
      auto n = exchange->ReadBodySome(rctx, base::MutableByteView(chunk.data(), room));
      if (!n) {
        readOK = false;
        break;
      }
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    cancel();
    if (body.size() > mayCarry) return base::Error("package range exceeds declared bound");

    // Bytes that came before a failed read are kept and saved too, so the next pass or the next
    // call resumes after them.
    held += body;
    if (static_cast<int64_t>(held.size()) > kMaxHostedPackage)
      return base::Error("endpoint package exceeds limit");
    if (!held.empty()) TRY(opsaccount::SecretWrite(partial, base::AsBytes(held)));

    // Without a declared length, a 200 is finished when its body ends without a read error.
    const bool finished =
        readOK && ((newTotal && *newTotal == static_cast<int64_t>(held.size())) ||
                   (status == 200 && !declared));
    if (finished) {
      if (sha256Hex(held) == expectedDigest) return held;
      ::unlink(partial.c_str());
      return base::Error("endpoint package differs from the invitation digest");
    }
    // After a 200 restarted the package, bytes count as progress only if they reach beyond the old
    // start.
    if (!body.empty() && static_cast<int64_t>(held.size()) > start) {
      attempts = 0;
    } else if (++attempts >= kMaxAttempts) {
      return paused(held.size());
    }
    total = newTotal;
  }
}

}  // namespace quarrix::desktop
