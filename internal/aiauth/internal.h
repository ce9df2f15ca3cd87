// Steps shared by the package's files and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aiauth/manager.h"
#include "internal/aiauth/types.h"
#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace quarrix::aiauth {

// Every grant code begins with this.
inline constexpr std::string_view kCodePrefix = "qxai1_";
inline constexpr size_t kMaxCodeBytes = 160;
inline constexpr int64_t kMaxGrantHours = 8760;
inline constexpr int64_t kDefaultGrantHours = 3;
inline constexpr size_t kMaxGrants = 1024;
inline constexpr size_t kMaxStoreBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxApprovals = 64;
inline constexpr size_t kPreviewBytes = 8192;
inline constexpr std::string_view kDefaultGrantName = "AI authorization";

// The grant file.
struct GrantFile {
  int64_t Version = 0;
  std::optional<std::vector<StoredGrant>> Grants;

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using F = GrantFile;
    using base::J;
    return base::FieldList(J("version", &F::Version), J("grants", &F::Grants));
  }
};

// Private files: every file of the package is read and written with these.
base::Status privateDir(std::string_view dir);
base::Result<base::Bytes> readPrivate(std::string_view path, size_t limit);
base::Status writePrivateBytes(std::string_view path, std::string_view data);
template <class T>
base::Status writePrivate(std::string_view path, const T& record) {
  return writePrivateBytes(path, base::ToJSON(record));
}

// n random bytes as unpadded Base64url.
base::Result<std::string> randomCode(size_t n);
// SHA-256 of the whole code as 64 lowercase hex digits.
std::string hashCode(std::string_view code);
// Equal lengths and equal bytes, compared over the full length.
bool digestsEqual(std::string_view a, std::string_view b);
base::Status validateDevices(const std::vector<Device>& devices);

// Times as the records hold them.
std::string utcText(base::WallTime t);
// RFC 3339 in the local time zone with its offset ("Z" when it is UTC).
std::string localText(base::WallTime t, bool nanos);
base::Result<base::WallTime> parseTime(std::string_view text);

// The local endpoint.
struct Endpoint {
  std::string Network;
  std::string Address;

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using E = Endpoint;
    using base::J;
    return base::FieldList(J("network", &E::Network), J("address", &E::Address));
  }
  bool operator==(const Endpoint&) const = default;
};

// The request body of a call.
struct Envelope {
  std::string Code;
  aiauth::Request Request;

  static constexpr bool kJSONFoldCase = true;
  static constexpr auto Fields() {
    using E = Envelope;
    using base::J;
    return base::FieldList(J("code", &E::Code), J("request", &E::Request));
  }
};

base::Result<Endpoint> localEndpoint(std::string_view endpoint_path);
base::Result<Endpoint> readEndpoint(std::string_view endpoint_path);
// A listening socket; the caller owns the socket file.
base::Result<base::UniqueFd> listenEndpoint(const Endpoint& e);
base::Result<std::unique_ptr<base::Conn>> dialEndpoint(const base::Context& ctx,
                                                       const Endpoint& e);

// The policy file's place.
base::Result<std::string> policyAccountHome();
// The home named by the "dir:" lines of an account lookup's output.
base::Result<std::string> parseAccountHome(std::string_view output);
base::Result<std::vector<std::string>> systemPolicyConfigPaths();

}  // namespace quarrix::aiauth
