// A small absolute-URL parser for the HTTP client layer: scheme, user
// information, host and port, path, query. Percent escapes stay as written
// except in the user information, which is decoded.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarrix::transport::httpproxy {

struct URL {
  std::string scheme;  // lowercased
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;      // as written: "example.com:8443", "[::1]:443"
  std::string hostname;  // without brackets or port: "example.com", "::1"
  std::string port;      // "" when not written
  std::string path;      // as written, "" when absent
  std::string raw_query;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]"
// and the schemeless or opaque forms (then host is empty). Control
// characters and blanks are refused anywhere; a port must be decimal.
base::Result<URL> ParseURL(std::string_view s);

// s without its user information ("https://user:pw@proxy:3128/" gives
// "https://proxy:3128/", a bare "user:pw@proxy:3128" gives "proxy:3128"),
// for quoting a URL that may hold a password in a message.
std::string Redacted(std::string_view s);

}  // namespace quarrix::transport::httpproxy
