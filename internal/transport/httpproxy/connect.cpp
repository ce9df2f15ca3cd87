/*
 * Opens a tunnel through an HTTP proxy on a connection that is already made. Connect checks the
 * target, then runs one exchange under the context's deadline: RunConnect writes the CONNECT
 * request, ReadHeader takes the reply up to its blank line and ParseStatusLine extracts the
 * status. On success the stream stands at the first tunnelled byte, and the caller goes on using
 * the same connection.
 */
#include <string>

#include "internal/base/encoding.h"
#include "internal/transport/httpproxy/httpproxy.h"

namespace quarrix::transport::httpproxy {
namespace {

// Reads the response header one byte at a time, so that nothing after it
// (the first tunnelled bytes) is taken from the stream.
base::Result<std::string> ReadHeader(base::Conn& conn) {
  std::string head;
  uint8_t b = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // Checked after the loop's own test, so a header of exactly kMaxResponseHeader bytes still
    // passes.
    if (head.size() >= kMaxResponseHeader) {
      return base::Errorf("response header exceeds %d bytes", kMaxResponseHeader);
    }
    TRY(base::ReadFull(conn, base::MutableByteView(&b, 1)));
    head.push_back(static_cast<char>(b));
  }
  return head;
}

// "HTTP/1.1 407 Proxy Authentication Required" gives 407 and
// "407 Proxy Authentication Required".
base::Result<std::pair<int, std::string>> ParseStatusLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  auto bad = [&] { return base::Errorf("malformed response status line %q", line); };
  // "HTTP/1.1 " takes 9 characters and the code 3, so 12 is the shortest line for which the three
  // digits below can be read.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return bad();
  std::string_view status = line.substr(9);
  int code = 0;
  for (size_t i = 0; i < 3; i++) {
    char c = status[i];
    if (c < '0' || c > '9') return bad();
    code = code * 10 + (c - '0');
  }
  // "HTTP/1.1 204" passes without a reason, while a fourth digit, as in "2000", is refused.
  if (status.size() > 3 && status[3] != ' ') return bad();
  return std::pair(code, std::string(status));
}

// Sends the request and returns the proxy's status.
base::Result<std::pair<int, std::string>> RunConnect(base::Conn& conn, const Proxy& proxy,
                                                     std::string_view target) {
  std::string req = "CONNECT ";
  req.append(target).append(" HTTP/1.1\r\nHost: ").append(target).append("\r\n");
  if (proxy.has_user) {
    std::string cred = proxy.user + ":" + proxy.password;
    req.append("Proxy-Authorization: Basic ")
        .append(base::Base64Encode(base::AsBytes(cred)))
        .append("\r\n");
    base::Cleanse(cred.data(), cred.size());
  }
  req.append("\r\n");
  // The result is kept and not passed to TRY at once, so that req, which holds the encoded
  // password, is wiped when the write fails too.
  base::Status sent = base::WriteAll(conn, base::AsBytes(req));
  base::Cleanse(req.data(), req.size());
  TRY(sent);
  std::string head = TRY(ReadHeader(conn));
  return ParseStatusLine(head);
}

}  // namespace

base::Status Connect(const base::Context& ctx, base::Conn& conn, const Proxy& proxy,
                     std::string_view target) {
  // The target goes into the request line and the Host field unescaped, where a space or line
  // break would change the request.
  if (target.find_first_of(" \r\n") != std::string_view::npos) {
    return base::Errorf("proxy CONNECT: invalid target %q", target);
  }
  base::Result<std::pair<int, std::string>> status;
  {
    // The inner scope ends the guard before the result is judged, so it does not reach into the
    // tunnel's later use.
    base::DeadlineGuard guard(conn, ctx);
    status = RunConnect(conn, proxy, target);
  }
  if (!status) {
    if (auto e = ctx.Err()) return base::Errorf("proxy CONNECT to %s: %w", target, *e);
    return base::Errorf("proxy CONNECT to %s: %w", target, status.error());
  }
  // Other 2xx answers count as refusals too, a 204 for example.
  if (status->first != 200) {
    return base::Errorf("proxy refused CONNECT to %s: %s", target, status->second);
  }
  return base::Ok();
}

}  // namespace quarrix::transport::httpproxy
