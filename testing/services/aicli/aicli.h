// A small outside-AI client for tests, written from the local service's
// exchange: it finds the socket through endpoint.json, POSTs {code, request}
// to /v1/call over HTTP/1.1 and hands back the reply.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/conn.h"

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarrix::testing::aicli {

// The socket path that endpoint.json names, checked as the service expects:
// a private file of at most 4 KiB, exactly {network, address}, network
// "unix", the address the folder's access.sock and a private socket there.
base::Result<std::string> ReadEndpoint(const std::string& endpoint_path);

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One HTTP/1.1 exchange on a fresh connection: raw request bytes out, the
// reply read until the server closes.
base::Result<Reply> Exchange(const base::Context& ctx, const std::string& socket_path,
                             std::string_view raw_request);

// POST /v1/call with {"code": code, "request": request_json}.
base::Result<Reply> Call(const base::Context& ctx, const std::string& socket_path,
                         std::string_view code, std::string_view request_json);

// One kept-alive connection: each exchange sends a request and reads its
// reply by its Content-Length, and the connection stays open.
class KeptAlive {
 public:
  static base::Result<KeptAlive> Dial(const base::Context& ctx, const std::string& socket_path);
  // POST /v1/call with {"code": code, "request": request_json}.
  base::Result<Reply> Call(std::string_view code, std::string_view request_json);

 private:
  std::unique_ptr<base::Conn> conn_;
  std::string in_;  // read past the last reply
};

// The raw bytes of a POST /v1/call with this body.
std::string PostBytes(std::string_view body, bool keep_alive = false);

}  // namespace quarrix::testing::aicli
