/*
 * Speaks just enough HTTP/1.1 over a Unix socket to call the local service and take its reply
 * apart. ReadEndpoint vets the endpoint record and yields the socket path; Call then wraps code
 * and request in an envelope, PostBytes adds the head, and Exchange sends it and reads until the
 * server closes. KeptAlive sends the same envelope over a lasting connection and must find the end
 * of each reply itself, keeping surplus bytes in in_. Both ways end in Parse.
 */
#include "testing/services/aicli/aicli.h"

#include <sys/stat.h>

#include <charconv>

#include "internal/base/files.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/unix_conn.h"

namespace quarrix::testing::aicli {

namespace {

// Our own copy of the endpoint record: what a client reads.
struct EndpointFile {
  std::string network;
  std::string address;
  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    return base::FieldList(base::J("network", &EndpointFile::network),
                           base::J("address", &EndpointFile::address));
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Result<Reply> Parse(const std::string& raw) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) {
    return base::Error("malformed HTTP reply");
  }
  Reply r;
  // The three status digits sit at offsets 9 to 11, right after "HTTP/1.1 ". The blank line found
  // above guarantees those bytes exist; without digits there, status stays 0.
  std::from_chars(raw.data() + 9, raw.data() + 12, r.status);
  // npos stands for no usable Content-Length, in which case the body is whatever came before the
  // close.
  size_t length = std::string::npos;
  size_t at = raw.find("\r\n") + 2;
  // The last header's line break is the one at end, so the search for eol succeeds on each pass.
  // With no headers at all, at starts beyond end and the loop is skipped.
  while (at < end) {
    const size_t eol = raw.find("\r\n", at);
    std::string_view line(raw.data() + at, eol - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string name = Lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-type") r.content_type = value;
      if (name == "content-length") std::from_chars(value.data(), value.data() + value.size(), length);
    }
    at = eol + 2;
  }
  r.body = raw.substr(end + 4);
  if (length != std::string::npos) {
    // A short body is an error, a long one is trimmed: with a length of 5, "hell" fails and
    // "hello!" becomes "hello".
    if (r.body.size() < length) return base::Error("HTTP reply shorter than its length");
    r.body.resize(length);
  }
  return r;
}

}  // namespace

base::Result<std::string> ReadEndpoint(const std::string& endpoint_path) {
  base::Bytes data = TRY(base::ReadFileLimited(endpoint_path, {.limit = 4096}));
  EndpointFile e;
  TRY(base::FromJSON(base::AsString(data), e));
  if (e.network != "unix") return base::Error("endpoint is not a Unix socket");
  // Only the sibling socket is accepted: /h/x/endpoint.json must name /h/x/access.sock, compared
  // as text.
  if (e.address != base::JoinPath(base::DirName(endpoint_path), "access.sock")) {
    return base::Error("endpoint names another socket");
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket is refused. The mask 077 rejects
  // any group or other permission: 0600 passes, 0660 does not.
  if (::lstat(e.address.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) {
    return base::Error("endpoint socket is not private");
  }
  return e.address;
}

base::Result<Reply> Exchange(const base::Context& ctx, const std::string& socket_path,
                             std::string_view raw_request) {
  auto conn = TRY(base::DialUnix(ctx, socket_path));
  if (auto d = ctx.Deadline()) {
    TRY(conn->SetDeadline(*d));
  }
  // A server may answer and hang up before taking the whole body (a refused
  // size): its reply is still read.
  base::Status wrote = base::WriteAll(*conn, base::AsBytes(raw_request));
  std::string raw;
  char buf[65536];
  // Only end of stream or an error ends this loop, so the request must make the server close;
  // PostBytes asks for that by default.
  for (;;) {
    auto n = conn->Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      // A reset after a complete reply still counts.
      if (raw.find("\r\n\r\n") != std::string::npos) break;
      return n.error();
    }
    raw.append(buf, *n);
  }
  base::IgnoreError(conn->Close());
  // A failed write counts only if nothing came back. Otherwise Parse decides, and it still refuses
  // a body cut below its announced length.
  if (!wrote && raw.empty()) return wrote.error();
  return Parse(raw);
}

namespace {

// code is escaped, but request_json is spliced in as it stands and must already be a complete JSON
// value.
std::string Envelope(std::string_view code, std::string_view request_json) {
  std::string body = "{\"code\":";
  base::AppendJSONString(body, code);
  body += ",\"request\":";
  body += request_json;
  body += "}";
  return body;
}

}  // namespace

base::Result<KeptAlive> KeptAlive::Dial(const base::Context& ctx, const std::string& socket_path) {
  KeptAlive k;
  k.conn_ = TRY(base::DialUnix(ctx, socket_path));
  // The deadline is set once and Call does not renew it, so all exchanges on this connection share
  // it.
  if (auto d = ctx.Deadline()) {
    TRY(k.conn_->SetDeadline(*d));
  }
  return k;
}

// The buffer is examined before each read, because the previous read may already have brought in
// this reply. A close before the reply is complete is an error here, unlike in Exchange.
base::Result<Reply> KeptAlive::Call(std::string_view code, std::string_view request_json) {
  TRY(base::WriteAll(*conn_, base::AsBytes(PostBytes(Envelope(code, request_json), true))));
  char buf[65536];
  for (;;) {
    const size_t end = in_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = Lower(in_.substr(0, end));
      // The leading line break keeps a header that merely ends in "content-length" from matching;
      // the 17 skipped below is the length of this whole pattern.
      const size_t at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return base::Error("kept-alive reply without a length");
      std::string_view value = std::string_view(head).substr(at + 17);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      size_t length = 0;
      std::from_chars(value.data(), value.data() + value.size(), length);
      // With the blank line at offset 60 and a length of 10, the reply is complete at 74 bytes.
      // Only those are erased; what follows belongs to the next reply.
      if (in_.size() >= end + 4 + length) {
        const std::string raw = in_.substr(0, end + 4 + length);
        in_.erase(0, raw.size());
        return Parse(raw);
      }
    }
    auto n = TRY(conn_->Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf)));
    in_.append(buf, n);
  }
}

std::string PostBytes(std::string_view body, bool keep_alive) {
  std::string out = "POST /v1/call HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // HTTP/1.1 connections stay open unless told otherwise, so only the one-shot form needs the
  // extra header.
  out += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  out += body;
  return out;
}

base::Result<Reply> Call(const base::Context& ctx, const std::string& socket_path,
                         std::string_view code, std::string_view request_json) {
  return Exchange(ctx, socket_path, PostBytes(Envelope(code, request_json)));
}

}  // namespace quarrix::testing::aicli
