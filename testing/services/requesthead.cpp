/*
 * Splits the next HTTP request head off a connection and parses it into method, target, version
 * and header pairs. ReadRequestHead fills the caller's pending buffer until it holds a blank line,
 * cuts the head out of it, then walks the header lines with TrimBlanks. Since pending carries
 * over, one connection's calls should share the same string.
 */
#include "testing/services/requesthead.h"

#include <cctype>
#include <cstdint>

namespace quarrix::testing {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Result<RequestHead> ReadRequestHead(base::Conn& conn, std::string& pending, size_t max_head) {
  size_t end;
  uint8_t chunk[16384];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > max_head) return base::Error("request head too large");
    size_t n = TRY(conn.Read(chunk));
    if (n == 0) return base::ErrEOF;
    pending.append(reinterpret_cast<const char*>(chunk), n);
  }
  const std::string head = pending.substr(0, end);
  // The 4 covers the blank line's own bytes; what stays is the start of the body or of the next
  // request.
  pending.erase(0, end + 4);
  RequestHead req;
  const size_t line_end = head.find("\r\n");
  const std::string_view line = std::string_view(head).substr(0, line_end);
  // "GET /a HTTP/1.1" gives 3 and 6. With a single space both searches meet at the same place, and
  // the line is refused.
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return base::Error("malformed request line");
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  std::string_view rest =
      line_end == std::string::npos ? "" : std::string_view(head).substr(line_end + 2);
  // The last header has no line end of its own, as the head was cut before it, so a failed find
  // marks the last round.
  while (!rest.empty()) {
    const size_t e = rest.find("\r\n");
    const std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) return base::Error("malformed header");
    req.headers.emplace_back(std::string(TrimBlanks(h.substr(0, colon))),
                             std::string(TrimBlanks(h.substr(colon + 1))));
  }
  return req;
}

}  // namespace quarrix::testing
