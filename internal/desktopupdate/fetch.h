// Update traffic: GET requests to the allowed update hosts over HTTPS, with
// every redirect checked against the same list, and the feed's fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "internal/transport/httpclient/httpclient.h"

namespace quarrix::desktopupdate {

inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kUserAgent = "Sorvenet-Updater/1";

// How update requests reach the hosts. The defaults are the product's: the
// system's dialing and roots, the proxy from the environment, and one limit
// of 600 seconds on a whole exchange (connection, redirects and body).
struct HTTPClient {
  base::DialFunc Dial;
  std::shared_ptr<const tls::tlsclient::RootPool> Roots;
  base::Duration Timeout = std::chrono::seconds(600);
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer whose body is still to come. It holds its connection and the
// exchange's time limit until it goes.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status() const;
  // The announced body length; nullopt when none was announced.
  std::optional<int64_t> ContentLength() const;
  // The next bytes of the body; 0 at its end.
  base::Result<size_t> Read(base::MutableByteView buf);

 private:
  friend base::Result<std::unique_ptr<Response>> Get(const base::Context&, const HTTPClient&,
                                                     std::string_view, const Headers&);
  Response() = default;

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::Conn> conn_;
  std::unique_ptr<transport::httpclient::Exchange> exchange_;
};

// Sends GET url, after AllowedURL, bound to ctx and the client's limit, and
// follows up to five redirects, each target checked by AllowedURL first;
// the sixth is refused with "too many update redirects".
base::Result<std::unique_ptr<Response>> Get(const base::Context& ctx, const HTTPClient& client,
                                            std::string_view url, const Headers& headers = {});

// The body of url (200 only: else "update server HTTP %d"), at most limit
// bytes ("update response too large").
base::Result<std::string> Fetch(const base::Context& ctx, std::string_view url, size_t limit,
                                const HTTPClient& client = {});

}  // namespace quarrix::desktopupdate
