// The operations account through the page's own calls against the account
// service's stand-in: sign-in round trips, what the page may see, the
// settings file's refusals, and the service's failures.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/test_support.h"
#include "internal/keystore/store.h"
#include "internal/opsaccount/opsaccount.h"
#include "testing/opsservice/opsservice.h"

namespace quarrix::desktop {
namespace {

namespace fs = std::filesystem;
using testing::OpsAnswer;
using testing::OpsService;

constexpr std::string_view kUnreachable = "账户服务连接失败，请检查网络和服务地址";

// The platform store's stand-in, shared by every store opened on it.
struct memoryKeys {
  std::mutex mu;
  std::map<std::string, std::string> items;
};
// The console opens a store anew for each operation, so the handles keep nothing of their own; a
// token put through one is found through the next.
class memoryStore : public keystore::Store {
 public:
  explicit memoryStore(std::shared_ptr<memoryKeys> k) : keys_(std::move(k)) {}
  base::Status Delete(std::string_view ref) override {
    std::lock_guard l(keys_->mu);
    if (keys_->items.erase(std::string(ref)) == 0) return keystore::ErrSecretNotFound;
    return base::Ok();
  }
  base::Result<base::SecretBytes> Get(std::string_view ref) override {
    std::lock_guard l(keys_->mu);
    auto it = keys_->items.find(std::string(ref));
    if (it == keys_->items.end()) return keystore::ErrSecretNotFound;
    return base::SecretBytes(base::AsBytes(it->second));
  }
  base::Status Put(std::string_view ref, base::ByteView value) override {
    std::lock_guard l(keys_->mu);
    // emplace refuses a reference that already exists, so a login that reused its old reference
    // would fail here instead of silently replacing the token.
    if (!keys_->items.emplace(std::string(ref), std::string(value.begin(), value.end())).second) {
      return base::Errorf("secret %q already exists", ref);
    }
    return base::Ok();
  }

 private:
  std::shared_ptr<memoryKeys> keys_;
};

std::string Msg(const base::Result<std::string>& r) { return r ? "ok" : r.error().Message(); }

class OpsAccountTest : public ::testing::Test {
 protected:
  // One service runs for the whole suite, and the users added to it stay, which is why each test
  // signs in under names of its own. The second channel is disabled so that selecting such a
  // channel can be tested.
  static void SetUpTestSuite() {
    auto s = OpsService::Start({.channels = {{.id = "ch-1", .name = "node-1", .relay_url = "wss://r1.example.test/relay"},
                                             {.id = "ch-2", .name = "node-2", .relay_url = "wss://r2.example.test/relay", .enabled = false}}});
    ASSERT_TRUE(s) << s.error().Message();
    ops_ = s->release();
    // The console is given the service's own CA as its root, so the https endpoint passes
    // certificate checks.
    auto roots = tls::tlsclient::RootPool::FromPEM(ops_->CAPEM());
    ASSERT_TRUE(roots);
    roots_ = new std::shared_ptr<const tls::tlsclient::RootPool>(*roots);
  }
  static void TearDownTestSuite() {
    delete ops_;
    delete roots_;
  }

  void SetUp() override {
    // Knobs live in the shared service, so they are cleared before and after each test; a failing
    // test would otherwise pass its faults on to the next.
    ops_->SetKnobs({});
    DesktopConfig cfg = ValidConfig();
    cfg.StatePath = dir / "admin/state.json";
    cfg.KeyDir = dir / "admin/keys";
    cfg.KeyStore = "file";  // the identity; the account token goes to keys below
    WriteMode(dir / "desktop/config.json", base::ToJSONIndent(cfg, "", "  "));
    ::chmod((dir / "desktop").c_str(), 0700);
    // The opener ignores the configured store kind and directory and always hands out a store over
    // keys, which lets the tests look at and move the account token directly.
    AppOptions opts{.configPath = dir / "desktop/config.json",
                    .keyStore = [k = keys](std::string_view, std::string_view)
                        -> base::Result<std::unique_ptr<keystore::Store>> {
                      return std::unique_ptr<keystore::Store>(std::make_unique<memoryStore>(k));
                    }};
    opts.account.roots = *roots_;
    auto made = App::NewAppWith(std::move(opts));
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
    access = std::make_unique<Access>(app.get(), [] { return base::Ok(); });
    ASSERT_TRUE(access->Unlock());
  }
  void TearDown() override { ops_->SetKnobs({}); }

  // Goes the way the page does: arguments as a JSON array, the result as JSON text. Tests that
  // compare this text therefore also check member names and what is left out.
  base::Result<std::string> Call(std::string_view method, const std::string& args = "[]") {
    return CallMethod(*access, method, args);
  }
  std::string Quoted(std::string_view s) {
    std::string out;
    base::AppendJSONString(out, s);
    return out;
  }
  base::Result<std::string> Login(const std::string& user, const std::string& password = "pw") {
    return Call("LoginOpsAccount",
                "[" + Quoted(ops_->Endpoint()) + "," + Quoted(user) + "," + Quoted(password) + "]");
  }
  // Asks the account object directly, so a test can compare Error, SignedIn and Channels as typed
  // fields.
  base::Result<opsaccount::OpsAccountView> View() { return app->opsAccount().GetOpsAccount(); }
  std::string SettingsFile() { return dir / "desktop/ops-account.json"; }
  // Decodes what lies on disk at this moment, so it shows what was really saved, not what a view
  // claims.
  opsaccount::OpsAccountSettings Settings() {
    opsaccount::OpsAccountSettings s;
    EXPECT_TRUE(opsaccount::DecodeAccountSettings(ReadAll(SettingsFile()), s));
    return s;
  }
  size_t Stored() {
    std::lock_guard l(keys->mu);
    return keys->items.size();
  }
  bool StoreHas(const std::string& ref) {
    std::lock_guard l(keys->mu);
    return keys->items.contains(ref);
  }

  static OpsService* ops_;
  static std::shared_ptr<const tls::tlsclient::RootPool>* roots_;
  // Members are destroyed in reverse order: access goes before the app it points to, and the app
  // before the directory that holds its files.
  TempDir dir;
  std::shared_ptr<memoryKeys> keys = std::make_shared<memoryKeys>();
  std::unique_ptr<App> app;
  std::unique_ptr<Access> access;
};
OpsService* OpsAccountTest::ops_ = nullptr;
std::shared_ptr<const tls::tlsclient::RootPool>* OpsAccountTest::roots_ = nullptr;

TEST_F(OpsAccountTest, WithoutSettingsNothingIsAsked) {
  // The service is shared by the suite, so the test compares request counts before and after
  // instead of expecting zero.
  const size_t before = ops_->Requests().size();
  auto view = Call("GetOpsAccount");
  ASSERT_TRUE(view) << view.error().Message();
  // With no settings file the default endpoint is still filled in, and channels is an empty array,
  // not null.
  EXPECT_EQ(*view,
            "{\"endpoint\":\"https://ops.sorvenet.app/ops\",\"username\":\"\",\"user_id\":\"\","
            "\"channel_id\":\"\",\"signed_in\":false,\"channels\":[]}");
  auto summary = Call("GetOpsSupportSummary");
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("\"schema\":\"sorvenet.ops-support/v1\""), std::string::npos);
  EXPECT_NE(summary->find("\"service_mode\":\"hosted\",\"account_state\":\"signed-out\","
                          "\"paired_devices\":0}"),
            std::string::npos)
      << *summary;
  EXPECT_EQ(Msg(Call("GetInstallationServiceLabel")), "ok");
  // No user and no channel are stored, so hostedConfigured is false and the self-run label comes
  // back without a request.
  EXPECT_EQ(*Call("GetInstallationServiceLabel"), "\"自建服务\"");
  EXPECT_EQ(ops_->Requests().size(), before);
  // Reading defaults must not write them out.
  EXPECT_FALSE(fs::exists(SettingsFile()));
}

// Register, the default channel, selection, the summary and the label, and
// logout; the page never sees the session or the password hash, and the
// token lies nowhere in the console's files.
TEST_F(OpsAccountTest, RoundTrip) {
  // Plain http is turned down by the endpoint check, before the password is sent anywhere.
  auto bad = Call("RegisterOpsAccount", "[\"http://127.0.0.1/ops\",\"a\",\"A\",\"pw\"]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "填写完整 HTTPS 服务地址");

  // The angle brackets and the ampersand run through JSON escaping on the way; the display name is
  // checked in its escaped form below.
  auto view = Call("RegisterOpsAccount",
                   "[" + Quoted(ops_->Endpoint()) + ",\"round\",\"Round <Trip>\",\"pw&1\"]");
  ASSERT_TRUE(view) << view.error().Message();
  // The search covers the raw answer text, so a hit counts under whatever member it turns up.
  for (std::string_view hidden : {"session_ref", "password_hash", "evil", "c2VjcmV0"}) {
    EXPECT_EQ(view->find(hidden), std::string::npos) << hidden << " in " << *view;
  }
  EXPECT_NE(view->find("\"signed_in\":true"), std::string::npos) << *view;
  // Login itself saves no channel for a new user; the view fetched at its end adopts the service's
  // default, which is how ch-1 gets here and into the file.
  EXPECT_NE(view->find("\"channel_id\":\"ch-1\""), std::string::npos) << *view;
  EXPECT_NE(view->find("\"display_name\":\"Round \\u003cTrip\\u003e\""), std::string::npos);

  // The file: no secret, private, with a fresh reference whose token is in
  // the store.
  struct stat st {};
  ASSERT_EQ(::stat(SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const opsaccount::OpsAccountSettings s = Settings();
  EXPECT_EQ(s.Endpoint, ops_->Endpoint());
  EXPECT_EQ(s.Username, "round");
  EXPECT_EQ(s.ChannelID, "ch-1");
  EXPECT_TRUE(s.SessionRef.starts_with("ops-account-session-"));
  EXPECT_TRUE(StoreHas(s.SessionRef));
  EXPECT_TRUE(fs::exists(dir / "admin/state.json")) << "login makes the console's identity";
  // Takes every session the service reports and looks for its token in the view and in each
  // regular file below the test directory, the settings file and the identity included.
  for (const std::string& token : ops_->Sessions()) {
    EXPECT_EQ(view->find(token), std::string::npos);
    for (const auto& f : fs::recursive_directory_iterator(dir.path())) {
      if (f.is_regular_file()) EXPECT_EQ(ReadAll(f.path()).find(token), std::string::npos) << f.path();
    }
  }
  EXPECT_TRUE(app->opsAccount().hostedConfigured());

  auto summary = Call("GetOpsSupportSummary");
  ASSERT_TRUE(summary);
  // The test service's endpoint differs from the default, hence self-hosted. The closing brace
  // right after paired_devices shows that error_code is left out when empty.
  EXPECT_NE(summary->find("\"service_mode\":\"self-hosted\",\"account_state\":\"active\","
                          "\"node_name\":\"node-1\",\"paired_devices\":0}"),
            std::string::npos)
      << *summary;
  EXPECT_EQ(*Call("GetInstallationServiceLabel"), "\"node-1\"");

  // ch-9 is not among the channels assigned to the user, so the choice is refused before anything
  // is saved.
  auto unlisted = Call("SelectOpsChannel", "[\"ch-9\"]");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().Message(), "此通道未分配给当前账户");
  // A disabled channel that is listed is taken.
  ASSERT_TRUE(Call("SelectOpsChannel", "[\"ch-2\"]"));
  EXPECT_EQ(Settings().ChannelID, "ch-2");

  ASSERT_TRUE(Call("LogoutOpsAccount"));
  // Logout removes the token but leaves the settings, so the same user can sign in again later and
  // keep the channel.
  EXPECT_FALSE(StoreHas(s.SessionRef));
  EXPECT_EQ(Settings().UserID, s.UserID) << "logout keeps the settings";
  auto after = View();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->SignedIn);
  // Being signed out is a state and not a failure, so the view carries no error text.
  EXPECT_EQ(after->Error, "");
  auto again = Call("LogoutOpsAccount");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "请先在设置 → 账户与中转中登录");
  // ch-1 would be a valid choice for this user; the refusal comes from the sign-in check, which
  // runs before the channel list is looked at.
  auto select = Call("SelectOpsChannel", "[\"ch-1\"]");
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().Message(), "请先登录");
}

TEST_F(OpsAccountTest, LoginAgainAndAsAnother) {
  // Neither user has a default channel, so the views fetched after each login do not override the
  // channel picked here.
  ops_->AddUser({.username = "same", .password = "pw", .channels = {"ch-1", "ch-2"}});
  ops_->AddUser({.username = "other", .password = "pw", .channels = {"ch-1"}});
  ASSERT_TRUE(Login("same"));
  ASSERT_TRUE(Call("SelectOpsChannel", "[\"ch-2\"]"));
  const opsaccount::OpsAccountSettings first = Settings();

  ASSERT_TRUE(Login("same"));
  const opsaccount::OpsAccountSettings second = Settings();
  // Same user and same endpoint: ch-2 carries over, while the session reference is new and the old
  // token is gone from the store.
  EXPECT_EQ(second.ChannelID, "ch-2");
  EXPECT_NE(second.SessionRef, first.SessionRef);
  EXPECT_FALSE(StoreHas(first.SessionRef));
  EXPECT_TRUE(StoreHas(second.SessionRef));

  ASSERT_TRUE(Login("other"));
  // A different user ID drops the carried channel, so the console no longer counts as configured
  // for hosted use although it is signed in.
  EXPECT_EQ(Settings().ChannelID, "");
  EXPECT_FALSE(app->opsAccount().hostedConfigured());
  EXPECT_EQ(*Call("GetInstallationServiceLabel"), "\"自建服务\"");
  // Three logins leave one token, because each login deletes the one before it.
  EXPECT_EQ(Stored(), 1u);

  auto wrong = Login("other", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "account-http-401: 账号或密码不正确，或账户已停用");
  EXPECT_EQ(Settings().Username, "other") << "a failed login leaves the settings";
}

// What the service answers that the console refuses or reports.
TEST_F(OpsAccountTest, ServiceFailures) {
  // The default channel is saved during this first login, so later views under normal answers have
  // nothing to rewrite and the snapshot below stays comparable.
  ops_->AddUser({.username = "fail", .password = "pw", .default_channel_id = "ch-1"});
  ASSERT_TRUE(Login("fail"));
  const std::string before = ReadAll(SettingsFile());
  OpsAnswer drop;
  drop.drop = true;

  // An empty want_error means the call must succeed and report the trouble inside the view;
  // otherwise the call itself must fail with that text.
  struct Case {
    std::string name;
    testing::OpsKnobs knobs;
    std::string want_error;       // of GetOpsAccount
    std::string want_view_error;  // in the view when it comes back
    bool signed_in;
  } cases[] = {
      {"sign-in lapsed", {.answer = testing::OpsError(401, "sign in required")}, "",
       "account-http-401: 登录已失效，请重新登录", false},
      {"unreachable", {.answer = drop}, "", std::string(kUnreachable), false},
      {"another user", {.me_user_id = "u-other"}, "account session belongs to another user", "",
       false},
      {"default channel not listed", {.me_default_channel = "ch-gone"},
       "assigned default channel is unavailable", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops_->SetKnobs(c.knobs);
    auto view = View();
    // Answers that contradict the stored account fail the call, while an HTTP error or a lost
    // connection still gives a view.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error().Message(), c.want_error);
      auto summary = app->opsAccount().GetOpsSupportSummary();
      EXPECT_EQ(summary.AccountState, "unavailable");
      EXPECT_EQ(summary.ErrorCode, "account-unavailable");
      // The login above left a user and a channel, so the label asks for the view and passes its
      // error on.
      EXPECT_FALSE(app->opsAccount().GetInstallationServiceLabel());
    } else {
      ASSERT_TRUE(view) << view.error().Message();
      EXPECT_EQ(view->Error, c.want_view_error);
      EXPECT_EQ(view->SignedIn, c.signed_in);
      // The channel list stays empty because the account answer was never taken over, and so the
      // label below falls back to waiting for a node.
      EXPECT_EQ(view->Channels->size(), 0u);
      auto summary = app->opsAccount().GetOpsSupportSummary();
      EXPECT_EQ(summary.AccountState, "unavailable");
      EXPECT_EQ(summary.NodeName, "");
      EXPECT_EQ(*app->opsAccount().GetInstallationServiceLabel(), "等待管理员分配节点");
    }
    // No failure may touch the file; in particular the unlisted default ch-gone must not be saved.
    EXPECT_EQ(ReadAll(SettingsFile()), before);
  }

  // Logout while the service is away: the account stays signed in.
  ops_->SetKnobs({.answer = drop});
  // The request fails before the token is deleted, so once the service answers again the same
  // session still works.
  auto out = Call("LogoutOpsAccount");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), kUnreachable);
  ops_->SetKnobs({});
  ASSERT_TRUE(View());
  EXPECT_TRUE(View()->SignedIn);

  // Bad login answers store nothing.
  const size_t stored = Stored();
  // One answer has a token of 63 characters, the other lacks the user ID. Both are refused while
  // decoding, before a new token or new settings are stored.
  for (testing::OpsKnobs k : {testing::OpsKnobs{.login_token = std::string(63, 'a')},
                              testing::OpsKnobs{.login_without_user_id = true}}) {
    ops_->SetKnobs(k);
    auto got = Login("fail");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "invalid account login response");
    EXPECT_EQ(ReadAll(SettingsFile()), before);
    EXPECT_EQ(Stored(), stored);
  }
}

TEST_F(OpsAccountTest, SettingsFileRefusals) {
  const std::string path = SettingsFile();
  // Valid content, so in the two cases that use it only the file's mode or the link can be the
  // reason for the refusal.
  const std::string good = "{\"endpoint\":\"https://ops.example.test/ops\"}";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"too large", [&] { WriteMode(path, std::string(16385, ' ')); },
       "unsafe installation invitation file"},
      {"readable by others", [&] { WriteMode(path, good, 0644); },
       "unsafe installation invitation file"},
      {"a link",
       [&] {
         WriteMode(dir / "elsewhere.json", good);
         fs::create_symlink(dir / "elsewhere.json", path);
       },
       "unsafe installation invitation file"},
      {"foreign reference", [&] { WriteMode(path, "{\"session_ref\":\"other\"}"); },
       "invalid account session reference"},
      {"reference with a slash",
       [&] { WriteMode(path, "{\"session_ref\":\"ops-account-session-a/b\"}"); },
       "invalid account session reference"},
      {"plain http", [&] { WriteMode(path, "{\"endpoint\":\"http://ops.example.test/ops\"}"); },
       "invalid account service endpoint"},
      {"not JSON", [&] { WriteMode(path, "{"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself after the link case; otherwise the next case would write through it
    // into the other file.
    fs::remove(path);
    c.make();
    auto view = Call("GetOpsAccount");
    ASSERT_FALSE(view);
    // The text of the JSON parser's error is left open; that case only has to fail.
    if (!c.want.empty()) EXPECT_EQ(view.error().Message(), c.want);
    EXPECT_FALSE(app->opsAccount().hostedConfigured());
    // Settings that cannot be read count as not configured, so the label falls back without an
    // error even though the view fails.
    EXPECT_EQ(*Call("GetInstallationServiceLabel"), "\"自建服务\"");
    auto summary = app->opsAccount().GetOpsSupportSummary();
    // The endpoint is compared only when the settings were read without error, so the mode keeps
    // its default here.
    EXPECT_EQ(summary.ServiceMode, "hosted");
    EXPECT_EQ(summary.AccountState, "unavailable");
  }
}

// A file written without a reference: the token is looked up under the
// one derived from the endpoint.
TEST_F(OpsAccountTest, DerivedSessionReference) {
  ops_->AddUser({.username = "legacy", .password = "pw", .id = "u-legacy"});
  ASSERT_TRUE(Login("legacy"));
  opsaccount::OpsAccountSettings s = Settings();
  std::string token;
  {
    // Moves the token from the login's random reference to the one computed from the endpoint,
    // leaving the store as it would be with a file that has no reference.
    std::lock_guard l(keys->mu);
    token = keys->items.at(s.SessionRef);
    keys->items.erase(s.SessionRef);
    keys->items[opsaccount::accountSessionRef(ops_->Endpoint())] = token;
  }
  s.SessionRef.clear();
  ASSERT_TRUE(opsaccount::SecretWrite(SettingsFile(), base::AsBytes(opsaccount::EncodeAccountSettings(s))));
  auto view = View();
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_TRUE(view->SignedIn);
  // The view could only sign in with a token found under the derived reference; the last request's
  // bearer shows it was the moved one.
  EXPECT_EQ(ops_->Requests().back().Bearer(), token);
}

// Trailing slashes are trimmed before comparing, so /ops// still equals the default /ops. The
// /ops2 row shows that the whole endpoint has to match, not just its beginning.
TEST_F(OpsAccountTest, SummaryEndpointTable) {
  struct Case {
    std::string endpoint, mode;
  } cases[] = {
      {"https://ops.sorvenet.app/ops", "hosted"},
      {"https://ops.sorvenet.app/ops/", "hosted"},
      {"https://ops.sorvenet.app/ops//", "hosted"},
      {"https://ops.sorvenet.app/ops2", "self-hosted"},
      {"https://ops.example.test/ops", "self-hosted"},
  };
  for (const Case& c : cases) {
    opsaccount::OpsAccountSettings s;
    s.Endpoint = c.endpoint;
    // Each row is saved directly without a login. The store holds no token, so the summary is
    // built without asking the service.
    ASSERT_TRUE(app->opsAccount().saveAccount(s));
    EXPECT_EQ(app->opsAccount().GetOpsSupportSummary().ServiceMode, c.mode) << c.endpoint;
  }
}

}  // namespace
}  // namespace quarrix::desktop
