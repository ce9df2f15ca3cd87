// The operations account on the console's side: its settings file, the
// records the service answers with, and the one request function through
// which every call to the account service (and to its installation API)
// goes. The desktop feature keeps the lock, the secret store and the page
// operations; nothing here holds state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/tls/tlsclient/tlsclient.h"

namespace quarrix::opsaccount {

// The hosted operations service; a self-hosted one is any other endpoint.
inline constexpr std::string_view kDefaultEndpoint = "https://ops.sorvenet.app/ops";
inline constexpr std::string_view kSettingsFile = "ops-account.json";
inline constexpr size_t kSettingsLimit = 16384;
inline constexpr std::string_view kSessionRefPrefix = "ops-account-session-";
// The answer limit of accountRequest, and the bounds of accountRequestMax.
inline constexpr size_t kAnswerLimit = 163840;
inline constexpr size_t kMaxAnswerLimit = 64 << 20;
// Service refusals longer than this are reported as "request rejected".
inline constexpr size_t kMaxServiceMessage = 240;

// ops-account.json. It holds no secret: the session token lies in the
// secret store under sessionRef().
struct OpsAccountSettings {
  std::string Endpoint{kDefaultEndpoint};
  std::string Username;
  std::string UserID;
  std::string ChannelID;
  std::string SessionRef;

  // The stored reference, or the one derived from the endpoint for files
  // written without it.
  std::string sessionRef() const;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using S = OpsAccountSettings;
    return base::FieldList(J("endpoint", &S::Endpoint), J("username", &S::Username),
                           J("user_id", &S::UserID), J("channel_id", &S::ChannelID),
                           J("session_ref", &S::SessionRef, base::kJSONOmitEmpty));
  }
  bool operator==(const OpsAccountSettings&) const = default;
};

// "ops-account-session-" and the first 24 digits of the endpoint's hash.
std::string accountSessionRef(std::string_view endpoint);
// A fresh reference for a new login.
std::string newSessionRef();

// Decodes the file's bytes onto settings (which start as the defaults) and
// checks the reference and the endpoint. On an error, settings holds what
// was read so far.
base::Status DecodeAccountSettings(std::string_view bytes, OpsAccountSettings& settings);
// The compact JSON the file holds.
std::string EncodeAccountSettings(const OpsAccountSettings& settings);

// The account as the service describes it. Its password hash is never
// read, so it can never reach the page.
struct User {
  std::string ID;
  std::string Username;
  std::string DisplayName;
  std::string Contact;
  std::string Notes;
  std::string DefaultChannelID;
  std::string Status;
  bool Admin = false;
  std::vector<std::string> Channels;
  std::string CreatedAt;
  std::string DeletedAt;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using U = User;
    return base::FieldList(
        J("id", &U::ID), J("username", &U::Username), J("display_name", &U::DisplayName),
        J("contact", &U::Contact, base::kJSONOmitEmpty), J("notes", &U::Notes, base::kJSONOmitEmpty),
        J("default_channel_id", &U::DefaultChannelID, base::kJSONOmitEmpty),
        J("status", &U::Status), J("admin", &U::Admin), J("channels", &U::Channels),
        J("created_at", &U::CreatedAt), J("deleted_at", &U::DeletedAt, base::kJSONOmitEmpty));
  }
  bool operator==(const User&) const = default;
};

// A hosted channel: the relay its devices use.
struct Channel {
  std::string ID;
  std::string Name;
  std::string RelayURL;
  bool Enabled = false;
  std::string DeletedAt;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using C = Channel;
    return base::FieldList(J("id", &C::ID), J("name", &C::Name), J("relay_url", &C::RelayURL),
                           J("enabled", &C::Enabled),
                           J("deleted_at", &C::DeletedAt, base::kJSONOmitEmpty));
  }
  bool operator==(const Channel&) const = default;
};

// What the page sees of the account. The session reference never leaves
// the console.
struct OpsAccountView {
  std::string Endpoint;
  std::string Username;
  std::string UserID;
  std::string ChannelID;
  std::string SessionRef;  // always empty here
  std::string DefaultChannelID;
  bool SignedIn = false;
  std::optional<User> UserRecord;
  std::optional<std::vector<Channel>> Channels{std::in_place};  // [] when unknown
  std::string Error;

  static constexpr auto Fields() {
    using base::J;
    using V = OpsAccountView;
    return base::FieldList(J("endpoint", &V::Endpoint), J("username", &V::Username),
                           J("user_id", &V::UserID), J("channel_id", &V::ChannelID),
                           J("session_ref", &V::SessionRef, base::kJSONOmitEmpty),
                           J("default_channel_id", &V::DefaultChannelID, base::kJSONOmitEmpty),
                           J("signed_in", &V::SignedIn),
                           J("user", &V::UserRecord, base::kJSONOmitEmpty),
                           J("channels", &V::Channels), J("error", &V::Error, base::kJSONOmitEmpty));
  }
  bool operator==(const OpsAccountView&) const = default;
};

// The view of stored settings before the service is asked.
OpsAccountView ViewOf(const OpsAccountSettings& settings);
// The first channel of the view with the view's channel id; nullptr when none.
const Channel* SelectedChannel(const OpsAccountView& view);

// The part of GET /api/v1/me the console takes over.
struct MeAnswer {
  std::optional<User> UserRecord;
  std::vector<Channel> Channels;
  std::string DefaultChannelID;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using M = MeAnswer;
    return base::FieldList(J("user", &M::UserRecord), J("channels", &M::Channels),
                           J("default_channel_id", &M::DefaultChannelID));
  }
};

// The answer to POST /api/v1/login.
struct LoginAnswer {
  std::optional<User> UserRecord;
  std::string Token;

  static constexpr bool kJSONAllowUnknown = true;
  static constexpr auto Fields() {
    using base::J;
    using L = LoginAnswer;
    return base::FieldList(J("user", &L::UserRecord), J("token", &L::Token));
  }
};
// The session token of a login answer is exactly this long.
inline constexpr size_t kSessionTokenSize = 64;
// Decodes a login answer and refuses one without a user id or with a token
// of another length ("invalid account login response").
base::Result<LoginAnswer> DecodeLoginAnswer(std::string_view body);

// How account requests reach the service (accountHTTPClient). The defaults
// are the product's: the system's dialing and roots, the environment's
// proxy. Every request makes its own connection.
struct HTTPOptions {
  base::DialFunc Dial;
  std::shared_ptr<const tls::tlsclient::RootPool> Roots;
};

// The typed detail of an "account-http-%d: %s" error.
struct AccountHTTPError {
  int Status = 0;
  std::string Text;  // after the length cut and translation
};

// One request to the service: method and path under endpoint, an optional
// JSON body, the session token as a bearer when not empty, at most limit
// bytes of answer, and 100 seconds when ctx sets no deadline. Returns the
// body of a 2xx answer; every failure carries the account messages, so
// callers pass them on as they are.
base::Result<std::string> accountRequestMax(const base::Context& ctx, const HTTPOptions& http,
                                            std::string_view endpoint, std::string_view token,
                                            std::string_view method, std::string_view path,
                                            std::optional<std::string_view> body, size_t limit);
// accountRequestMax with the 160 KiB answer limit.
base::Result<std::string> accountRequest(const base::Context& ctx, const HTTPOptions& http,
                                         std::string_view endpoint, std::string_view token,
                                         std::string_view method, std::string_view path,
                                         std::optional<std::string_view> body);

// The owner-facing text of a service refusal: translated when it is one
// of the service's known messages, "request rejected" when too long.
std::string ServiceMessage(std::string_view text);

}  // namespace quarrix::opsaccount
