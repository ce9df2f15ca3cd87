#include "internal/desktopai/config.h"

#include <algorithm>

#include "internal/base/ipaddr.h"
#include "internal/base/strings.h"
#include "internal/transport/httpproxy/url.h"

namespace quarrix::desktopai {
namespace {

constexpr size_t kMaxModel = 128;

}  // namespace

base::Result<std::string> Config::Validate() const {
  if (Mode != "local" && Mode != "private" && Mode != "cloud") {
    return base::Error("AI provider mode must be local, private, or cloud");
  }
  if (Model.empty() || Model.size() > kMaxModel || base::HasLineBreakOrNul(Model)) {
    return base::Error("AI model is required and must be a single bounded value");
  }
  auto url = transport::httpproxy::ParseURL(Endpoint);
  size_t hash = Endpoint.find('#');
  bool fragment = hash != std::string::npos && hash + 1 < Endpoint.size();
  if (!url || url->host.empty() || url->has_user || fragment || !url->raw_query.empty()) {
    return base::Error("AI endpoint must be an absolute URL without credentials or fragment");
  }
  std::string path = url->path;
  std::string_view trimmed = path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == "/v1") path = "/v1/chat/completions";

  auto ip = base::ParseIP(url->hostname);
  const bool literal = ip.has_value();
  const bool loopback =
      base::EqualFoldASCII(url->hostname, "localhost") || (literal && ip->IsLoopback());
  if (Mode == "local" && !loopback) {
    return base::Error("local AI mode requires a loopback endpoint");
  }
  if (url->scheme != "https") {
    const bool private_literal = literal && (ip->IsPrivate() || ip->IsLoopback());
    const bool allowed =
        url->scheme == "http" &&
        (Mode == "local" || (Mode == "private" && PrivateHTTPConsent && private_literal));
    if (!allowed) {
      return base::Error(
          "AI endpoint requires HTTPS; private LAN HTTP needs explicit consent and a literal "
          "private IP address");
    }
  }
  if (Mode == "cloud" && !CloudDataConsent) {
    return base::Error(
        "cloud AI requires explicit consent to send prompts and approved tool results");
  }
  return url->scheme + "://" + url->host + path;
}

}  // namespace quarrix::desktopai
