// The head of one HTTP request as the stand-in services read it: the request
// line and the headers, in order and as sent. Each service reads its body
// and judges the rest itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/error.h"

namespace quarrix::testing {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" from a well-behaved client
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads up to the blank line that ends a head; pending keeps what was read
// past it (the body's first bytes, or the next request). A head longer than
// max_head, a malformed line and the peer's end before a whole head are
// errors.
base::Result<RequestHead> ReadRequestHead(base::Conn& conn, std::string& pending, size_t max_head);

// s without its leading and trailing blanks and tabs.
std::string_view TrimBlanks(std::string_view s);
// s with ASCII letters in lower case.
std::string LowerASCII(std::string_view s);

}  // namespace quarrix::testing
