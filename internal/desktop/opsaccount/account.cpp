/*
 * Signs the console in to an operations account and keeps two things in step: the settings file,
 * which names endpoint, user, channel and session reference, and the secret store, which holds the
 * token under that reference. Login obtains a token, stores it, then writes the settings; the view
 * reads both back and asks the service whom the token belongs to. Login, logout and the view run
 * under accountMu, while helpers such as accountSettings and saveAccount leave locking to their
 * callers. GetOpsAccount takes the mutex itself, so code that already holds it must call
 * getOpsAccount.
 */
#include "internal/desktop/opsaccount/account.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/desktop/private_file.h"
#include "internal/opsaccount/opsaccount.h"

namespace quarrix::desktop {
namespace {

using opsaccount::OpsAccountSettings;
using opsaccount::OpsAccountView;

constexpr auto kMeTimeout = std::chrono::seconds(15);
constexpr auto kLoginTimeout = std::chrono::seconds(20);
constexpr auto kLogoutTimeout = std::chrono::seconds(10);

constexpr std::string_view kSignInFirst = "请先在设置 → 账户与中转中登录";

// The view points into the secret's own bytes, so it must not outlive s.
std::string_view textOf(const base::SecretBytes& s) {
  return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string trimEndpoint(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The compact JSON of a request body, keys in the order given.
std::string bodyOf(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // While out holds just the opening brace its size is 1, so the first member gets no comma.
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, name);
    out += ':';
    base::AppendJSONString(out, value);
  }
  return out + "}";
}

// The context hangs off the background one, so it ends by the timeout or by cancel, which the
// caller runs once the request is done.
base::Context withTimeout(base::Duration d, base::CancelFunc& cancel) {
  base::Context ctx;
  std::tie(ctx, cancel) = base::WithTimeout(base::Context::Background(), d);
  return ctx;
}

}  // namespace

OpsAccount::OpsAccount(Core& c, const AppOptions& opts)
    : core(c), http{.Dial = opts.account.dial, .Roots = opts.account.roots} {}

std::string OpsAccount::settingsPath() const {
  return base::JoinPath(base::DirName(core.ConfigPath()), opsaccount::kSettingsFile);
}

// A missing file counts as a first start: default settings and a good status. Other failures are
// reported in status.
OpsAccount::Settings OpsAccount::accountSettings() {
  Settings out;
  const std::string path = settingsPath();
  auto data = readPrivateInvitationFile(path, opsaccount::kSettingsLimit);
  if (!data) {
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present and stays an error instead
    // of reading as a missing file.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return out;
    out.status = data.error();
    return out;
  }
  out.status = opsaccount::DecodeAccountSettings(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), out.value);
  return out;
}

base::Status OpsAccount::saveAccount(const OpsAccountSettings& settings) {
  return opsaccount::SecretWrite(settingsPath(),
                                 base::AsBytes(opsaccount::EncodeAccountSettings(settings)));
}

base::Result<std::unique_ptr<keystore::Store>> OpsAccount::accountStore() {
  const DesktopConfig cfg = core.GetConfig();
  return core.keyStoreOpener()(cfg.KeyStore, cfg.KeyDir);
}

// The token is not looked at: logout leaves user and channel in the file, so this can still be
// true afterwards.
bool OpsAccount::hostedConfigured() {
  Settings s = accountSettings();
  return s.status && !s.value.UserID.empty() && !s.value.ChannelID.empty();
}

base::Result<OpsAccount::Signed> OpsAccount::signedAccount() {
  Settings s = accountSettings();
  TRY(std::move(s.status));
  std::unique_ptr<keystore::Store> store = TRY(accountStore());
  auto token = store->Get(s.value.sessionRef());
  // Any failure to get the token becomes the request to sign in; getOpsAccount, by contrast, tells
  // a missing token from a failing store.
  if (!token) return base::Error(std::string(kSignInFirst));
  return Signed{.settings = std::move(s.value), .token = std::move(*token)};
}

base::Status OpsAccount::getOpsAccount(OpsAccountView& view) {
  Settings s = accountSettings();
  // Filled before the status is checked, so the caller's view holds the stored values even when
  // this returns an error.
  view = opsaccount::ViewOf(s.value);
  TRY(std::move(s.status));
  std::unique_ptr<keystore::Store> store = TRY(accountStore());
  auto token = store->Get(s.value.sessionRef());
  if (!token) {
    // No token simply means signed out: the view goes back without an error and no request is
    // made.
    if (base::Is(token.error(), keystore::ErrSecretNotFound)) return base::Ok();
    return token.error();
  }
  base::CancelFunc cancel;
  const base::Context ctx = withTimeout(kMeTimeout, cancel);
  auto answer = opsaccount::accountRequest(ctx, http, s.value.Endpoint, textOf(*token), "GET",
                                           "/api/v1/me", std::nullopt);
  cancel();
  if (!answer) {
    // A failed request is reported inside the view with an Ok status, so the page can still show
    // the stored account; SignedIn stays false.
    view.Error = answer.error().Message();
    return base::Ok();
  }
  // Only the account's own members are taken over: the service cannot set
  // the endpoint, the session or the state of the view.
  opsaccount::MeAnswer me;
  TRY(base::FromJSON(*answer, me));
  view.UserRecord = std::move(me.UserRecord);
  view.Channels = std::move(me.Channels);
  view.DefaultChannelID = std::move(me.DefaultChannelID);
  if (!view.UserRecord || view.UserRecord->ID != s.value.UserID) {
    return base::Error("account session belongs to another user");
  }
  view.SignedIn = true;
  // A default channel assigned by the service overrides the stored one: with ch-2 stored and ch-1
  // assigned and listed, the file is rewritten to ch-1. An empty default leaves the stored choice
  // alone.
  if (!view.DefaultChannelID.empty() && view.DefaultChannelID != s.value.ChannelID) {
    bool listed = false;
    for (const opsaccount::Channel& c : *view.Channels) listed = listed || c.ID == view.DefaultChannelID;
    if (!listed) return base::Error("assigned default channel is unavailable");
    OpsAccountSettings next = s.value;
    next.ChannelID = view.DefaultChannelID;
    // Saved first, so the view never names a channel the file failed to take.
    TRY(saveAccount(next));
    view.ChannelID = next.ChannelID;
  }
  return base::Ok();
}

base::Result<OpsAccountView> OpsAccount::GetOpsAccount() {
  std::lock_guard lk(accountMu);
  OpsAccountView view;
  TRY(getOpsAccount(view));
  return view;
}

base::Result<OpsAccountView> OpsAccount::RegisterOpsAccount(std::string endpoint,
                                                            std::string username,
                                                            std::string display_name,
                                                            std::string password) {
  if (!opsaccount::ValidEndpoint(endpoint, "https")) {
    return base::Error("填写完整 HTTPS 服务地址");
  }
  base::CancelFunc cancel;
  const base::Context ctx = withTimeout(kLoginTimeout, cancel);
  const std::string body = bodyOf(
      {{"display_name", display_name}, {"password", password}, {"username", username}});
  TRY(opsaccount::accountRequest(ctx, http, endpoint, "", "POST", "/api/v1/register", body));
  cancel();
  // No lock is held here because LoginOpsAccount takes accountMu itself. Its error can come back
  // although the registration has already gone through.
  return LoginOpsAccount(std::move(endpoint), std::move(username), std::move(password));
}

base::Result<OpsAccountView> OpsAccount::LoginOpsAccount(std::string endpoint_text,
                                                         std::string username,
                                                         std::string password) {
  {
    std::lock_guard lk(accountMu);
    const std::string endpoint = trimEndpoint(endpoint_text);
    base::CancelFunc cancel;
    const base::Context ctx = withTimeout(kLoginTimeout, cancel);
    const std::string body = bodyOf({{"password", password}, {"username", username}});
    // The service is asked before anything local changes, so a refused login leaves the store and
    // the settings as they were.
    const std::string answer =
        TRY(opsaccount::accountRequest(ctx, http, endpoint, "", "POST", "/api/v1/login", body));
    cancel();
    opsaccount::LoginAnswer login = TRY(opsaccount::DecodeLoginAnswer(answer));
    // The token is held as a secret from here on.
    const base::SecretBytes token(base::AsBytes(login.Token));
    std::fill(login.Token.begin(), login.Token.end(), '\0');

    const OpsAccountSettings previous = accountSettings().value;
    OpsAccountSettings next;
    next.Endpoint = endpoint;
    next.Username = login.UserRecord->Username;
    next.UserID = login.UserRecord->ID;
    next.SessionRef = opsaccount::newSessionRef();
    // The chosen channel carries over only for the same user at the same endpoint; another
    // account's channel could be one this user was never assigned.
    if (previous.UserID == next.UserID && previous.Endpoint == next.Endpoint) {
      next.ChannelID = previous.ChannelID;
    }
    auto store = accountStore();
    if (!store) return store.error();
    // The token goes in before the settings that refer to it, so the file does not point at a
    // token that was never stored. If either step fails, the new token is taken out again.
    base::Status stored = (*store)->Put(next.SessionRef, base::ByteView(token.data(), token.size()));
    if (stored) stored = saveAccount(next);
    if (!stored) {
      base::IgnoreError((*store)->Delete(next.SessionRef));
      return stored.error();
    }
    // The old token goes only once the new settings are saved, so a failure up to then leaves the
    // earlier session usable. The user check skips a console that had no account.
    if (!previous.UserID.empty() && previous.sessionRef() != next.SessionRef) {
      base::IgnoreError((*store)->Delete(previous.sessionRef()));
    }
  }
  {
    // The block above has released accountMu by now, as the two mutexes must not be held together;
    // this one is released before GetOpsAccount locks accountMu again.
    std::lock_guard lk(core.onboardingMu);
    TRY(ensureInstallationIdentity());
  }
  return GetOpsAccount();
}

base::Status OpsAccount::ensureInstallationIdentity() {
  const DesktopConfig cfg = core.GetConfig();
  struct stat st {};
  if (::stat(cfg.StatePath.c_str(), &st) == 0) {
    TRY(core.currentClient()->Identity());
    return base::Ok();
  }
  // Only a state file that is truly absent leads to a new identity; another stat failure is
  // returned, so an existing identity is not replaced.
  if (errno != ENOENT) return base::PathError("stat", cfg.StatePath, errno);
  TRY(core.currentClient()->InitIdentity("owner-" + opsaccount::RandomToken().substr(0, 8),
                                         "default"));
  return base::Ok();
}

base::Status OpsAccount::LogoutOpsAccount() {
  std::lock_guard lk(accountMu);
  Signed s = TRY(signedAccount());
  base::CancelFunc cancel;
  const base::Context ctx = withTimeout(kLogoutTimeout, cancel);
  // The service ends the session first. If that fails, the token stays in the store and logout can
  // be tried again.
  TRY(opsaccount::accountRequest(ctx, http, s.settings.Endpoint, textOf(s.token), "POST",
                                 "/api/v1/logout", "{}"));
  cancel();
  std::unique_ptr<keystore::Store> store = TRY(accountStore());
  return store->Delete(s.settings.sessionRef());
}

base::Status OpsAccount::SelectOpsChannel(std::string channel_id) {
  const OpsAccountView view = TRY(GetOpsAccount());
  if (!view.SignedIn) return base::Error("请先登录");
  bool listed = false;
  for (const opsaccount::Channel& c : *view.Channels) listed = listed || c.ID == channel_id;
  if (!listed) return base::Error("此通道未分配给当前账户");
  std::lock_guard lk(accountMu);
  Settings s = accountSettings();
  TRY(std::move(s.status));
  // The lock was free between fetching the view and taking it here, so another login may have come
  // in; the channel was checked against the earlier account's list.
  if (s.value.UserID != view.UserID || s.value.Endpoint != view.Endpoint) {
    return base::Error("账户已变化，请刷新");
  }
  s.value.ChannelID = std::move(channel_id);
  return saveAccount(s.value);
}

OpsSupportSummary OpsAccount::GetOpsSupportSummary() {
  OpsSupportSummary out;
  out.Time = base::FormatRFC3339(core.now());
  out.Version = std::string(buildinfo::Version());
  Settings s = accountSettings();
  if (s.status && trimEndpoint(s.value.Endpoint) != opsaccount::kDefaultEndpoint) {
    out.ServiceMode = "self-hosted";
  }
  if (auto devices = core.devices()) out.PairedDevices = static_cast<int64_t>(devices->size());
  auto view = GetOpsAccount();
  // Covers both kinds of failure: no view at all, and a view that carries the request's error. A
  // signed-out view matches neither branch and keeps the default state.
  if (!view || !view->Error.empty()) {
    out.AccountState = "unavailable";
    out.ErrorCode = "account-unavailable";
  } else if (view->SignedIn && view->UserRecord) {
    out.AccountState = view->UserRecord->Status;
    if (const opsaccount::Channel* c = opsaccount::SelectedChannel(*view)) out.NodeName = c->Name;
  }
  return out;
}

base::Result<std::string> OpsAccount::GetInstallationServiceLabel() {
  if (!hostedConfigured()) return std::string("自建服务");
  const OpsAccountView view = TRY(GetOpsAccount());
  // A view without a usable channel, for instance when the service cannot be reached, gives the
  // waiting label instead of an error.
  if (const opsaccount::Channel* c = opsaccount::SelectedChannel(view)) return c->Name;
  return std::string("等待管理员分配节点");
}

}  // namespace quarrix::desktop
