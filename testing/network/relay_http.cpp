/*
 * Parses HTTP/1.1 request heads and builds the relay's replies. ReadRequest collects bytes up to
 * the blank line, splits them into a request whose headers keep their order and repeats, and hands
 * back what followed. Header and AllHeaders look names up in that list, HasToken searches a
 * comma-separated value, and WebSocketAccept computes the upgrade's answer to the client's key.
 */
#include <openssl/evp.h>

#include <cctype>

#include "internal/base/encoding.h"
#include "internal/base/format.h"
#include "testing/network/relay_internal.h"

namespace quarrix::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for most negative values, so a char above 0x7F has to pass through
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RelayHTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string RelayHTTPRequest::AllHeaders(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

namespace relaydetail {

base::Result<RelayHTTPRequest> ReadRequest(base::Conn& conn, std::string& leftover) {
  std::string buf;
  size_t end = std::string::npos;
  uint8_t chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by up to one chunk: at 16384
    // bytes it still reads, and may end at 20480.
    if (buf.size() > kMaxRequestHead) return base::Error("request head too large");
    size_t n = TRY(conn.Read(chunk));
    buf.append(reinterpret_cast<const char*>(chunk), n);
  }
  // A client may send more right behind its head; those bytes are already off the connection and
  // would be lost if not returned.
  leftover = buf.substr(end + 4);
  std::string_view head(buf.data(), end);
  RelayHTTPRequest req;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // With one space both searches find the same one, and with none both give npos. For "GET /a
  // HTTP/1.1" they give 3 and 6, which makes the target the 2 characters from 4.
  if (sp1 == std::string_view::npos || sp2 == sp1) return base::Error("malformed request line");
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return base::Error("malformed header");
    req.headers.emplace_back(std::string(Trim(h.substr(0, colon))),
                             std::string(Trim(h.substr(colon + 1))));
  }
  return req;
}

std::string StatusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // A status not listed still gets a reason phrase: 418 reads "418 Status".
    default:
      return "Status";
  }
}

static std::string Response(int status, std::string_view type, std::string_view body) {
  return base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      status, StatusText(status), type, body.size(), body);
}

std::string ErrorResponse(int status, std::string_view body) {
  return Response(status, "text/plain; charset=utf-8", body);
}

std::string JSONResponse(int status, std::string_view body) {
  return Response(status, "application/json", body);
}

// Whole elements are compared: in "keep-alive, Upgrade" the second matches "upgrade" once trimmed,
// while "upgraded" would not.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The key is hashed as the text received, without decoding it, followed by the fixed GUID of RFC
// 6455. The raw 20-byte SHA-1 digest is encoded, not its hex, giving 28 characters.
std::string WebSocketAccept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base::Base64Encode(base::ByteView(digest, len));
}

}  // namespace relaydetail
}  // namespace quarrix::testing
