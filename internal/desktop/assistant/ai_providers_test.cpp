/*
 * These tests drive the saving, deleting, selecting, snapshotting and checking of AI providers
 * through a real App whose key store and device list are supplied by the fixture. A test puts
 * settings and keys in place, calls the assistant, then compares the config file, the in-memory
 * config, the stored credential and the state of live conversations. The fixture's hooks count
 * store openings, pause them or refuse writes, so failures and overlapping calls can be staged.
 * The store table runs against private files here and again against a keyring in a child process.
 * Table tests call SetUp for each case to start from a fresh App.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "internal/desktop/test_support.h"
#include "internal/desktopai/config.h"
#include "internal/keystore/file.h"
#include "internal/node/store.h"
#include "testing/services/keyring.h"
#include "testing/services/modelserver.h"

namespace quarrix::desktop {
namespace {

// The two cloud settings differ in endpoint alone, so going from one to the other is purely a
// change of destination and keeps the mode, the model and the consent.
const AISettings kCloudA{"cloud", "https://a.example/v1", "m", true, false};
const AISettings kCloudB{"cloud", "https://b.example/v1", "m", true, false};
const AISettings kLocal{"local", "http://127.0.0.1:11434/v1", "m", false, false};
const AISettings kPrivate{"private", "http://10.0.0.2/v1", "m", false, true};
// Provider and device IDs have 32 lower-case hex characters. Short ones such as "x" or "d1" are
// refused by the calls below, so these repeat one hex digit.
const std::string kProfile(32, 'a');
const std::string kDevice1(32, '1'), kDevice2(32, '2');

// Builds the text the store should hold for a key sealed to the endpoint of s. It uses EXPECT
// because ASSERT cannot return from a function with a value. If the encoding fails it returns "",
// and the test goes on with the failure recorded.
std::string Envelope(const AISettings& s, std::string_view key) {
  auto e = encodeAIProviderCredential(s, key);
  EXPECT_TRUE(e) << e.error().Message();
  return e ? *e : std::string();
}

// A store whose next failPuts writes are refused by refuse.
class flakyStore final : public keystore::Store {
 public:
  using Refusal = std::function<base::Status(keystore::Store&, std::string_view, base::ByteView)>;
  // The counter belongs to the caller and must outlive the store. The App may open the store more
  // than once in one operation, and a counter held outside lets a refusal count span those
  // openings.
  flakyStore(std::unique_ptr<keystore::Store> inner, int* fail_puts, Refusal refuse)
      : inner_(std::move(inner)), failPuts_(fail_puts), refuse_(std::move(refuse)) {}
  // Deletes and reads are passed through even while writes are refused, so a test sees what an
  // operation removed before its write failed.
  base::Status Delete(std::string_view ref) override { return inner_->Delete(ref); }
  base::Result<base::SecretBytes> Get(std::string_view ref) override { return inner_->Get(ref); }
  base::Status Put(std::string_view ref, base::ByteView value) override {
    // The count drops before the refusal runs. With failPuts at 1 the new key is refused and the
    // write that puts the old key back succeeds; with 2 both fail.
    if (*failPuts_ > 0) {
      --*failPuts_;
      return refuse_(*inner_, ref, value);
    }
    return inner_->Put(ref, value);
  }

 private:
  std::unique_ptr<keystore::Store> inner_;
  int* failPuts_;
  Refusal refuse_;
};

// The stores the console may keep keys in: private files, or the Secret
// Service (run inside a keyring session of the test's own).
enum class StoreKind { kFile, kKeyring };
// googletest finds this overload by argument lookup, so it must stay in the namespace of
// StoreKind. Its words become the instance names of the store table, and the keyring test searches
// the child's output for "/keyring".
void PrintTo(StoreKind kind, std::ostream* os) {
  *os << (kind == StoreKind::kFile ? "file" : "keyring");
}

// Holds one App with a cloud default, one cloud profile without a stored key, and two devices, the
// first paired and the second pending. The test's own helpers open the store directly, past the
// counting and refusing wrapper given to the App.
class AIProvidersTest : public ::testing::Test {
 protected:
  // Tests also call this by hand between table cases, so it must undo everything a case may have
  // left. The old App goes first, before its key directory is removed beneath it. An ASSERT that
  // fails in here returns from SetUp alone, not from the test that called it.
  void SetUp() override {
    app.reset();
    std::filesystem::remove_all(dir / "keys");
    // Removing the key directory does not empty a keyring, so the two entries the tests use are
    // deleted by name. The result is ignored because the entry may not exist yet.
    if (kind == StoreKind::kKeyring) {
      for (std::string_view entry : {std::string(kAIDefaultKeyEntry), ProfileEntry()}) {
        (void)store()->Delete(entry);
      }
    }
    // The opened counter is not reset here; a test that checks it sets it to zero itself, just
    // before the call it measures.
    invalidated.clear();
    failPuts = 0;
    onOpen = nullptr;
    DesktopConfig cfg = ValidConfig();
    cfg.KeyDir = dir / "keys";
    cfg.KeyStore = storeMode();
    cfg.AI = kCloudA;
    // The profile shares the endpoint of the default setting, so tests can move it to the other
    // cloud endpoint and see a destination change.
    cfg.AIProviders = {{.ID = kProfile, .Name = "p", .Mode = "cloud",
                        .Endpoint = kCloudA.Endpoint, .Model = "m", .CloudDataConsent = true}};
    ASSERT_TRUE(writeConfig(path(), cfg));
    Hooks hooks;
    // Records the instance passed to each invalidation: a device ID when one device's selection
    // changes, "" when the default or a profile is saved.
    hooks.invalidateChecks = [this](App&, const std::string& instance) {
      invalidated.push_back(instance);
    };
    auto made = App::NewAppWith(
        {.configPath = path(),
         .listDevices =
             [](App&) {
               return base::Result<std::vector<admincore::DeviceView>>(
                   std::vector{Device(kDevice1), Device(kDevice2, "pending")});
             },
         .keyStore =
             [this](std::string_view mode, std::string_view key_dir)
             -> base::Result<std::unique_ptr<keystore::Store>> {
           // Counting and the hook come before the real store is opened, so a test can hold an
           // opening here the way a locked keyring would, or look at which locks are held at that
           // moment.
           opened++;
           if (onOpen) onOpen();
           EXPECT_EQ(mode, storeMode());
           std::unique_ptr<keystore::Store> inner = TRY(node::KeyStore(mode, key_dir));
           return std::unique_ptr<keystore::Store>(
               std::make_unique<flakyStore>(std::move(inner), &failPuts, refusal()));
         },
         .hooks = std::move(hooks)});
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
  }
  std::string path() const { return dir / "desktop/config.json"; }
  static std::string ProfileEntry() { return std::string(kAIProfileKeyPrefix) + kProfile; }
  // The keyring is reached through the "platform" mode. The config, the App's store hook and the
  // helpers must agree on this string, or the tests would inspect a different store from the one
  // the App writes.
  std::string storeMode() const { return kind == StoreKind::kFile ? "file" : "platform"; }
  std::unique_ptr<keystore::Store> store() const {
    return std::move(*node::KeyStore(storeMode(), dir / "keys"));
  }
  // A refused write: the file store's stand-in, or the keyring daemon itself
  // refusing to create an item in its locked collection.
  flakyStore::Refusal refusal() const {
    // For files the refusal never reaches the inner store, so the fixed text "put refused" is what
    // the caller must get back.
    if (kind == StoreKind::kFile) {
      return [](keystore::Store&, std::string_view, base::ByteView) {
        return base::Status(base::Error("put refused"));
      };
    }
    // The collection is locked just around this one write and unlocked before returning, whatever
    // the write answered. Otherwise the App's attempt to put the old key back, and the test's own
    // reads, would meet a locked keyring too. The write's status is kept in put so that the
    // unlocking does not hide it.
    return [](keystore::Store& inner, std::string_view ref, base::ByteView value) {
      if (auto locked = testing::LockDefaultKeyring(); !locked) return locked;
      base::Status put = inner.Put(ref, value);
      if (auto unlocked = testing::UnlockDefaultKeyring(); !unlocked) return unlocked;
      return put;
    };
  }
  // The stored value of entry, or "" when there is none.
  std::string Stored(std::string_view entry) {
    auto got = store()->Get(entry);
    return got ? std::string(base::AsString(*got)) : std::string();
  }
  // The ASSERT leaves this helper and not the calling test, which then runs on with the failure
  // recorded.
  void Put(std::string_view entry, std::string_view value) {
    ASSERT_TRUE(store()->Put(entry, base::AsBytes(value)));
  }
  // A conversation that any provider change must cancel.
  std::shared_ptr<aiConversation> Live(std::string id, std::string device) {
    auto c = std::make_shared<aiConversation>();
    c->id = std::move(id);
    c->device = std::move(device);
    std::tie(c->ctx, c->cancel) = base::WithCancel(base::Context::Background());
    AppTestPeer::addConversation(*app, c);
    return c;
  }

  // Tests that use this fixture directly get the file store; the parameterized fixture below
  // overrides it.
  StoreKind kind = StoreKind::kFile;
  // Declared before app, so the App is destroyed while the directory object still exists.
  TempDir dir;
  std::unique_ptr<App> app;
  std::vector<std::string> invalidated;
  int failPuts = 0;
  int opened = 0;
  std::function<void()> onOpen;
};

class AIProviderStoresTest : public AIProvidersTest,
                             public ::testing::WithParamInterface<StoreKind> {
 protected:
  // The kind has to be set in the constructor, because googletest calls SetUp right after it and
  // SetUp already chooses the store mode from it.
  AIProviderStoresTest() { kind = GetParam(); }
};

// The keyring exists only inside the session the test below starts.
std::vector<StoreKind> StoresHere() {
  if (std::getenv(testing::kKeyringSessionEnv) != nullptr) return {StoreKind::kKeyring};
  return {StoreKind::kFile};
}

// Each saving operation against each state of the store: what the file, the
// store and the answer hold afterwards.
TEST_P(AIProviderStoresTest, SavingOperationsRollBack) {
  const std::string profileEntry = ProfileEntry();
  // What the store answers when it refuses the new key.
  const std::string refused =
      kind == StoreKind::kFile ? "put refused"
                               : "store secret in macOS Keychain: create keyring item: Cannot "
                                 "create an item in a locked collection";
  struct Op {
    std::string name;
    std::string entry;
    std::function<base::Status(App&)> run;
    AISettings stored;  // the settings the new key is sealed for
    bool writesFile;
  };
  // The first and third operations move to the second cloud endpoint and so rewrite the config
  // file. The second replaces the key alone, so its credential is sealed for the endpoint already
  // in force and the file is left as it was.
  const std::vector<Op> ops = {
      {"default", std::string(kAIDefaultKeyEntry),
       [](App& a) { return a.assistant().SaveAISettingsWithKey(kCloudB, "k2"); }, kCloudB, true},
      {"default key", std::string(kAIDefaultKeyEntry),
       [](App& a) { return a.assistant().SetAIAPIKey("k2"); }, kCloudA, false},
      {"profile", profileEntry,
       [](App& a) {
         return a.assistant().SaveAIProvider({.ID = kProfile, .Name = "p", .Mode = "cloud",
                                  .Endpoint = kCloudB.Endpoint, .Model = "m",
                                  .CloudDataConsent = true},
                                 "k2");
       },
       kCloudB, true},
  };
  // The two failing states also begin with an old entry in the store, since there must be
  // something to restore; each then breaks one step of the save.
  enum State { kNoEntry, kEntry, kFailingPut, kFailingWrite };
  for (const Op& op : ops) {
    for (State state : {kNoEntry, kEntry, kFailingPut, kFailingWrite}) {
      SCOPED_TRACE(op.name + " state " + std::to_string(state));
      // Twelve combinations run in one test, three operations by four states, and each needs its
      // own fresh config, store and App.
      SetUp();
      const std::string old = Envelope(kCloudA, "k1");
      if (state != kNoEntry) Put(op.entry, old);
      const std::string fileBefore = ReadAll(path());
      const DesktopConfig memoryBefore = app->core().GetConfig();
      auto conversation = Live(std::string(32, 'c'), "");
      if (state == kFailingPut) failPuts = 1;
      const std::string keep = path() + ".keep";
      // An empty directory at the config path makes the file write fail, because a file cannot
      // replace a directory. The real file waits under another name.
      if (state == kFailingWrite) {
        std::filesystem::rename(path(), keep);
        std::filesystem::create_directory(path());
      }
      base::Status got = op.run(*app);
      // The original file comes back before any check, so an early return from the ASSERT below
      // cannot leave the directory in place, and ReadAll can compare the contents. The remove
      // works because the directory is still empty.
      if (state == kFailingWrite) {
        std::filesystem::remove(path());
        std::filesystem::rename(keep, path());
      }

      // Replacing just the default key succeeds even with the config path blocked, since that
      // operation writes no file. A refused store write fails all three operations.
      const bool fails = state == kFailingPut || (state == kFailingWrite && op.writesFile);
      ASSERT_EQ(static_cast<bool>(got), !fails) << (got ? "" : got.error().Message());
      if (fails) {
        if (state == kFailingPut) {
          EXPECT_EQ(got.error().Message(), refused);
        }
        // A failed save must leave no trace: the old credential is back in the store, file and
        // memory are unchanged, and the running conversation is not cancelled. Cancelling before
        // the save is certain would break the last of these.
        EXPECT_EQ(Stored(op.entry), old);
        EXPECT_EQ(ReadAll(path()), fileBefore);
        EXPECT_EQ(app->core().GetConfig(), memoryBefore);
        EXPECT_FALSE(conversation->ctx.Done());
        continue;
      }
      // The credential is bound to the endpoint it was saved for, so the comparison checks the
      // destination as well as the key. With the key-only operation that is the first cloud
      // endpoint, with the others the second.
      EXPECT_EQ(Stored(op.entry), Envelope(op.stored, "k2"));
      EXPECT_TRUE(conversation->ctx.Done());
      // One invalidation with an empty instance is expected, even when the save touched both the
      // store and the file.
      EXPECT_EQ(invalidated, std::vector<std::string>{""});
      if (op.writesFile) {
        EXPECT_NE(ReadAll(path()), fileBefore);
        // Reading the file back must give the same config the App holds in memory, or a restart
        // would bring up different settings.
        EXPECT_EQ(*readConfigFile(path(), ValidConfig()), app->core().GetConfig());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AIProviderStoresTest,
                         ::testing::ValuesIn(StoresHere()),
                         [](const auto& instance) {
                           return ::testing::PrintToString(instance.param);
                         });

// The keyring instances of the table above, run in a session bus whose
// keyring daemon is the test's own.
TEST(AIProviderStoresKeyringTest, InAKeyringSession) {
  if (std::getenv(testing::kKeyringSessionEnv) != nullptr) GTEST_SKIP() << "already inside";
  auto out = testing::RunInKeyringSession(std::filesystem::read_symlink("/proc/self/exe"),
                                          "--gtest_filter='Stores/AIProviderStoresTest.*'");
  // The exit status alone is not enough, because a filter that matches nothing also exits with 0.
  // The count shows that one test ran, and the name shows that it was the keyring instance and not
  // the file one.
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.output;
  EXPECT_NE(out.output.find("[  PASSED  ] 1 test"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("/keyring"), std::string::npos) << out.output;
}

TEST_F(AIProvidersTest, RestoringFailuresAreJoined) {
  Put(kAIDefaultKeyEntry, Envelope(kCloudA, "k1"));
  failPuts = 2;  // the new key and the old one's return both fail
  auto got = app->assistant().SaveAISettingsWithKey(kCloudB, "k2");
  ASSERT_FALSE(got);
  // Both errors are reported, joined by a line feed, so the failure to restore is not hidden
  // behind the first one.
  EXPECT_EQ(got.error().Message(), "put refused\nput refused");
  // When the old key cannot be put back, the entry ends up empty. The settings stay usable only
  // after a key is entered again.
  EXPECT_EQ(Stored(kAIDefaultKeyEntry), "");
}

TEST_F(AIProvidersTest, DefaultDestinationRules) {
  Put(kAIDefaultKeyEntry, Envelope(kCloudA, "k1"));
  AISettings model = kCloudA;
  model.Model = "other";
  ASSERT_TRUE(app->assistant().SaveAISettings(model));  // model only: the key stays valid
  // The credential is sealed to the endpoint and not to the model, so changing "m" to "other"
  // leaves "k1" readable.
  auto snap = app->assistant().aiProviderSnapshot(kDevice1);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(base::AsString(snap->apiKey), "k1");

  EXPECT_EQ(app->assistant().SaveAISettings(kCloudB).error().Message(),
            "AI endpoint changed: re-enter the API key or delete the saved key before saving");
  ASSERT_TRUE(app->assistant().SaveAISettings(kLocal));  // no key needed; the stored one stays
  EXPECT_EQ(Stored(kAIDefaultKeyEntry), Envelope(kCloudA, "k1"));
  // Back from local to a remote mode is a destination change even to the
  // same endpoint.
  EXPECT_EQ(app->assistant().SaveAISettings(kCloudA).error().Message(),
            "AI endpoint changed: re-enter the API key or delete the saved key before saving");
  // Once no key is stored, there is nothing that could be sent to the wrong endpoint, so the move
  // to the second cloud endpoint that was refused above is accepted.
  ASSERT_TRUE(app->assistant().DeleteAIAPIKey());
  ASSERT_TRUE(app->assistant().DeleteAIAPIKey());  // missing counts as success
  ASSERT_TRUE(app->assistant().SaveAISettings(kCloudB));

  EXPECT_EQ(app->assistant().SaveAISettingsWithKey(kCloudB, "a\nb").error().Message(), "invalid AI API key");
  EXPECT_EQ(app->assistant().SetAIAPIKey("").error().Message(),
            "AI API key must be a non-empty single-line secret up to 16 KiB");
  // The limit is 16 * 1024 = 16384 bytes: one more is refused, and exactly that many are accepted
  // below.
  EXPECT_EQ(app->assistant().SetAIAPIKey(std::string(16385, 'k')).error().Message(),
            "AI API key must be a non-empty single-line secret up to 16 KiB");
  ASSERT_TRUE(app->assistant().SetAIAPIKey(std::string(16384, 'k')));
  auto view = app->assistant().GetAISettings();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->HasAPIKey);
  EXPECT_EQ(view->Endpoint, kCloudB.Endpoint);
}

TEST_F(AIProvidersTest, EmptyDefault) {
  EXPECT_FALSE(app->assistant().SaveAISettings({}));  // refused: the default stays as it is
  // The save refuses empty settings, so the config is changed through the test peer to reach that
  // state. Both calls then have to report the missing mode themselves.
  AppTestPeer::change(*app, [](DesktopConfig& c) { c.AI = {}; });
  EXPECT_EQ(app->assistant().SetAIAPIKey("k").error().Message(),
            "AI provider mode must be local, private, or cloud");
  EXPECT_EQ(app->assistant().aiProviderSnapshot(kDevice1).error().Message(),
            "AI provider mode must be local, private, or cloud");
}

TEST_F(AIProvidersTest, Snapshots) {
  struct Case {
    std::string name;
    AISettings settings;
    std::string stored;  // "" for no entry
    std::string key;
    std::string err;
  };
  // A credential that starts with the version line is parsed strictly: another endpoint, an
  // unknown member, trailing text or a line feed in the key all give the same error. A value
  // without that line is taken as a plain key and is not tied to an endpoint.
  const std::vector<Case> cases = {
      {"envelope", kCloudA, Envelope(kCloudA, "k1"), "k1", ""},
      {"bare key serves any endpoint", kCloudB, "bare", "bare", ""},
      {"another endpoint", kCloudB, Envelope(kCloudA, "k1"), "",
       "AI endpoint changed or saved credential is invalid: re-enter the API key"},
      {"extra member", kCloudA,
       "quarrix-ai-credential/v1\n{\"Endpoint\":\"https://a.example/v1/chat/completions\","
       "\"Key\":\"k\",\"X\":1}",
       "", "AI endpoint changed or saved credential is invalid: re-enter the API key"},
      {"trailing data", kCloudA, Envelope(kCloudA, "k1") + "{}", "",
       "AI endpoint changed or saved credential is invalid: re-enter the API key"},
      {"key with a line feed", kCloudA,
       "quarrix-ai-credential/v1\n{\"Endpoint\":\"https://a.example/v1/chat/completions\","
       "\"Key\":\"a\\nb\"}",
       "", "AI endpoint changed or saved credential is invalid: re-enter the API key"},
      {"cloud without a key", kCloudA, "", "",
       "AI provider API key is not configured in the local Key Store"},
      {"private without a key", kPrivate, "", "", ""},
      {"local opens no store", kLocal, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    AppTestPeer::change(*app, [&](DesktopConfig& cfg) { cfg.AI = c.settings; });
    if (!c.stored.empty()) Put(kAIDefaultKeyEntry, c.stored);
    // Storing the credential above goes past the App's hook, but creating the App may not, so the
    // count starts here and covers the snapshot alone.
    opened = 0;
    auto got = app->assistant().aiProviderSnapshot(kDevice1);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(base::AsString(got->apiKey), c.key);
    EXPECT_EQ(got->settings, c.settings);
    // The binding covers the settings, the entry name and the key. A private provider without a
    // key is bound with the empty key, not left unbound.
    EXPECT_EQ(got->binding,
              aiCredentialProviderBinding(c.settings, kAIDefaultKeyEntry, base::AsBytes(c.key)));
    // The private provider still opens the store once, because a key is optional there; the local
    // mode does not look for one at all.
    EXPECT_EQ(opened, c.settings.Mode == "local" ? 0 : 1);
  }
}

// A keyring may wait for the owner to unlock it: the snapshot reads it
// without the main lock, so page calls go on meanwhile.
TEST_F(AIProvidersTest, SnapshotReadsTheStoreWithoutTheMainLock) {
  Put(kAIDefaultKeyEntry, Envelope(kCloudA, "k1"));
  // It starts as false, so a snapshot that never opened the store would fail the test as well.
  bool free = false;
  onOpen = [&] {
    std::unique_lock held(AppTestPeer::main(*app), std::try_to_lock);
    free = held.owns_lock();
  };
  ASSERT_TRUE(app->assistant().aiProviderSnapshot(kDevice1));
  EXPECT_TRUE(free);
}

// The start of an approval checks its task against the provider's key. A
// keyring waiting for its owner holds up that approval alone, not every AI
// call; a provider change while it waits ends the approval.
TEST_F(AIProvidersTest, ApprovalReadsTheStoreWithoutTheConversationsLock) {
  // The binding taken here stays valid after each SetUp below, because the settings, the entry
  // name and the key are the same every time.
  Put(kAIDefaultKeyEntry, Envelope(kCloudA, "k1"));
  auto snapshot = app->assistant().aiProviderSnapshot(kDevice1);
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  const std::string approval(32, 'a');
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // while the store is read
    std::string error;
  };
  const std::vector<Case> cases = {
      // The provider check passes; the device check after it fails here,
      // where no device answers.
      {"undisturbed", [] {}, "device"},
      // The change cancels the task before the store answers.
      {"provider changed", [&] { ASSERT_TRUE(app->assistant().SaveAISettings(kLocal)); },
       "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Put(kAIDefaultKeyEntry, Envelope(kCloudA, "k1"));
    auto conversation = Live(std::string(32, 'c'), kDevice1);
    {
      // The conversation is already registered with the App, so its fields are set under the AI
      // lock. The block ends before the calls below, which need that lock themselves.
      std::lock_guard l(AppTestPeer::ai(*app));
      conversation->providerBinding = snapshot->binding;
      conversation->scope = std::make_shared<const AITaskScope>(AITaskScope{.Device = kDevice1});
      // The pending call names the device the conversation is bound to and expires in an hour, far
      // beyond the 30 seconds the test may wait, so neither can be the reason the approval ends.
      conversation->pending = std::make_shared<aiPendingTool>(aiPendingTool{
          .approvalID = approval,
          .call = {.ID = "call", .Name = "exec",
                   .Arguments = "{\"device_instance\":\"" + kDevice1 + "\"}"},
          .expiresAt = base::WallClock::now() + std::chrono::hours(1)});
    }
    // The first read of the store waits until the test lets it go.
    std::promise<void> reading, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first = true;
    onOpen = [&] {
      // A promise can be set once, and a second set_value throws. Later openings of the store,
      // such as any made by the calls running meanwhile, must also pass without waiting.
      if (!first.exchange(false)) return;
      reading.set_value();
      released.wait();
    };
    auto rejected = std::async(std::launch::async,
                               [&] { return app->assistant().RejectAITool(conversation->id, approval); });
    // From here the approval is known to be inside the store read, so what follows really overlaps
    // with it.
    reading.get_future().wait();
    auto other = std::async(std::launch::async, [&] {
      c.meanwhile();
      // Stopping the AI for the other device needs the AI lock but leaves this conversation alone,
      // so the undisturbed case still ends with the device error and not with a cancellation.
      return app->assistant().StopAIForDevice(kDevice2);
    });
    // The result is kept in a variable and checked after the release. A failure that left the test
    // here would destroy the futures of std::async, which wait for their threads, while the
    // approval was still blocked.
    const bool answered = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered) << "an AI call waited for the store read of an approval";
    EXPECT_TRUE(other.get());
    auto got = rejected.get();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    // The hook refers to promises that end with this pass of the loop, so it must not be left
    // behind.
    onOpen = nullptr;
  }
}

TEST_F(AIProvidersTest, ProfilesAndSelections) {
  AIProviderProfile fresh{.Name = "second", .Mode = "local", .Endpoint = kLocal.Endpoint,
                          .Model = "m"};
  // An empty ID asks for a new profile: it is added at the end of the list under a generated ID of
  // 32 hex digits.
  ASSERT_TRUE(app->assistant().SaveAIProvider(fresh, ""));
  auto view = app->assistant().GetAIProviders();
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(view->Providers->size(), 2u);
  const std::string id = view->Providers->back().ID;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(view->Providers->back().HasAPIKey);

  ASSERT_TRUE(app->assistant().SaveAIProvider(
      {.ID = kProfile, .Name = "p", .Mode = "cloud", .Endpoint = kCloudA.Endpoint, .Model = "m",
       .CloudDataConsent = true},
      "k1"));
  // The stored "k1" belongs to the first endpoint, so the profile cannot move to the second
  // without a new key. An empty key argument means that none was given.
  EXPECT_EQ(app->assistant().SaveAIProvider({.ID = kProfile, .Name = "p", .Mode = "cloud",
                                 .Endpoint = kCloudB.Endpoint, .Model = "m",
                                 .CloudDataConsent = true},
                                "")
                .error()
                .Message(),
            "Endpoint changed: re-enter the API key for this provider");
  EXPECT_EQ(app->assistant().SaveAIProvider({.ID = "x", .Name = "p", .Mode = "local",
                                 .Endpoint = kLocal.Endpoint, .Model = "m"},
                                "")
                .error()
                .Message(),
            "invalid or duplicate AI provider ID");

  // Two devices on one profile share its binding; a new key changes both.
  invalidated.clear();
  auto other = Live(std::string(32, 'c'), kDevice2), mine = Live(std::string(32, 'd'), kDevice1);
  // The selection cancels the conversation of the chosen device and leaves the other device's
  // running, and the invalidation names that device instead of "".
  ASSERT_TRUE(app->assistant().SelectAIProviderForDevice(kDevice1, kProfile));
  EXPECT_TRUE(mine->ctx.Done());
  EXPECT_FALSE(other->ctx.Done());
  EXPECT_EQ(invalidated, std::vector<std::string>{kDevice1});
  // The second device is pending, so the normal call refuses it, as checked further down. The
  // selection is written through the test peer to get two devices on one profile.
  AppTestPeer::change(*app, [&](DesktopConfig& c) { c.AISelections[kDevice2] = kProfile; });
  auto one = app->assistant().aiProviderSnapshot(kDevice1), two = app->assistant().aiProviderSnapshot(kDevice2);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->binding, two->binding);
  ASSERT_TRUE(app->assistant().SaveAIProvider({.ID = kProfile, .Name = "p", .Mode = "cloud",
                                   .Endpoint = kCloudA.Endpoint, .Model = "m",
                                   .CloudDataConsent = true},
                                  "k2"));
  // The settings are identical and only the key went from "k1" to "k2", which is enough to change
  // the binding. A task bound to the old key therefore no longer matches.
  EXPECT_NE(app->assistant().aiProviderSnapshot(kDevice1)->binding, one->binding);
  EXPECT_EQ(app->assistant().aiProviderSnapshot(kDevice1)->binding, app->assistant().aiProviderSnapshot(kDevice2)->binding);

  EXPECT_EQ(app->assistant().SelectAIProviderForDevice(kDevice2, kProfile).error().Message(),
            "AI provider selection requires a paired device");
  EXPECT_EQ(app->assistant().SelectAIProviderForDevice("d1", kProfile).error().Message(),
            "invalid device instance");
  EXPECT_EQ(app->assistant().SelectAIProviderForDevice(kDevice1, std::string(32, 'f')).error().Message(),
            "AI provider not found");

  // Deleting the profile drops both selections: the default applies again.
  EXPECT_EQ(app->assistant().DeleteAIProvider("x").error().Message(), "invalid AI provider ID");
  EXPECT_EQ(app->assistant().DeleteAIProvider(std::string(32, 'f')).error().Message(), "AI provider not found");
  ASSERT_TRUE(app->assistant().DeleteAIProvider(kProfile));
  EXPECT_TRUE(app->core().GetConfig().AISelections.empty());
  EXPECT_EQ(Stored(std::string(kAIProfileKeyPrefix) + kProfile), "");
  // This is the default setting's error, as the default has no key in this test. A selection left
  // behind would have given the error for an unavailable provider.
  EXPECT_EQ(app->assistant().aiProviderSnapshot(kDevice1).error().Message(),
            "AI provider API key is not configured in the local Key Store");
  EXPECT_EQ(app->assistant().DeleteAIProviderKey(kProfile).error().Message(), "AI provider not found");

  ASSERT_TRUE(app->assistant().SelectAIProviderForDevice(kDevice1, id));
  // An empty provider ID returns the device to the default. The entry is removed from the saved
  // config, not stored as an empty string.
  ASSERT_TRUE(app->assistant().SelectAIProviderForDevice(kDevice1, ""));
  EXPECT_TRUE(readConfigFile(path(), ValidConfig())->AISelections.empty());
}

// A selection that points to no profile is an error and does not fall back to the default, whose
// missing key would give a different message.
TEST_F(AIProvidersTest, SelectionOfAMissingProfile) {
  AppTestPeer::change(*app, [](DesktopConfig& c) { c.AISelections[kDevice1] = std::string(32, 'f'); });
  EXPECT_EQ(app->assistant().aiProviderSnapshot(kDevice1).error().Message(),
            "selected AI provider is unavailable; choose another provider");
}

// The provider check against a scripted model: the default, a profile, and
// the newest check or a provider change ending a running one.
TEST_F(AIProvidersTest, ProviderCheck) {
  auto started = testing::ModelServer::Start({});
  ASSERT_TRUE(started) << started.error().Message();
  testing::ModelServer& server = **started;
  const AISettings local{"local", server.URL(), "m", false, false};
  AppTestPeer::change(*app, [&](DesktopConfig& c) { c.AI = local; });
  using desktopai::ProbeResult;
  const std::string marker = "quarrix-model-check-v1";
  // Answers are queued before the check that uses them. The right marker in a tool call proves
  // that the model can call tools, while the plain text below counts as lacking tool support.
  server.Push(testing::MarkerAnswer("quarrix_probe", marker, testing::MarkerForm::kRight));
  auto got = app->assistant().TestAIProvider();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (ProbeResult{true, true, true, "ok"}));

  server.Push(testing::TextAnswer("no tools here"));
  got = app->assistant().TestAIProviderProfile("");  // the default setting
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Code, "tools_unsupported");
  // The profile is a cloud provider without a key: an error, no result.
  EXPECT_EQ(app->assistant().TestAIProviderProfile(kProfile).error().Message(),
            "AI provider API key is not configured in the local Key Store");
  EXPECT_EQ(app->assistant().TestAIProviderProfile(std::string(32, 'f')).error().Message(),
            "selected AI provider is unavailable; choose another provider");
  // The profile becomes a local provider at the scripted server, so it can be checked without a
  // key.
  ASSERT_TRUE(app->assistant().SaveAIProvider({.ID = kProfile, .Name = "p", .Mode = "local",
                                   .Endpoint = server.URL(), .Model = "m"},
                                  ""));
  // A tool call with an extra member in its arguments is a result with its own code, not an error
  // of the call.
  server.Push(testing::MarkerAnswer("quarrix_probe", marker, testing::MarkerForm::kExtraMember));
  got = app->assistant().TestAIProviderProfile(kProfile);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Code, "invalid_tool_call");

  for (bool byChange : {false, true}) {
    SCOPED_TRACE(byChange ? "provider change" : "newer check");
    // The server keeps counting requests over the whole test, so the wait below is relative to the
    // number seen so far.
    const size_t before = server.Requests().size();
    server.Push(testing::NoAnswer());
    auto first = std::async(std::launch::async, [&] { return app->assistant().TestAIProvider(); });
    // The first check must have reached the server before anything else starts. Otherwise the
    // second check could come first and be the one that is ended.
    ASSERT_TRUE(server.WaitRequests(before + 1, std::chrono::seconds(30)));
    if (byChange) {
      // The saved settings equal the current ones. Saving them is still enough to end the running
      // check.
      ASSERT_TRUE(app->assistant().SaveAISettings(local));
    } else {
      server.Push(testing::MarkerAnswer("quarrix_probe", marker, testing::MarkerForm::kRight));
      EXPECT_EQ(app->assistant().TestAIProvider()->Code, "ok");
    }
    auto ended = first.get();
    ASSERT_TRUE(ended);
    // An ended check returns a result with the code "canceled" and all three flags false, not an
    // error, so the caller can tell it from a configuration problem.
    EXPECT_EQ(*ended, (ProbeResult{false, false, false, "canceled"}));
  }
}

using AIPromptTest = AIProvidersTest;

TEST_F(AIPromptTest, DeviceContextAndParagraphs) {
  // Owner access is on by default and turned off for the second device alone, so the two objects
  // below show both forms. The second device is also the selected one.
  AppTestPeer::change(*app, [](DesktopConfig& c) {
    c.SelectedInstance = kDevice2;
    c.Capabilities.OwnerDefault = true;
    DeviceConnection off = Profile(kDevice2);
    off.OwnerEnabled = false;
    c.Connections = {off};
  });
  // Without a device the prompt lists both devices and asks for approval of all tools; a bound
  // prompt lists its one device and states the task budget instead.
  const std::string unbound = app->assistant().aiSystemPromptForDevice("");
  EXPECT_NE(unbound.find("All tools require explicit Owner approval. "), std::string::npos);
  EXPECT_EQ(unbound.find("Task execution budget"), std::string::npos);
  // Bindings fail here (no device is reachable), so neither object has
  // account, execution_mode or platform; owner_user only where owner
  // access is on.
  const std::string d1 =
      "{\"diagnostic\":false,\"exact_tcp_targets\":null,\"file_roots\":null,\"instance\":\"" +
      kDevice1 +
      "\",\"owner_enabled\":true,\"owner_user\":\"root\",\"privileged_actions\":null,"
      "\"selected\":false,\"shell\":false,\"status\":\"paired\",\"subject\":\"web\"}";
  const std::string d2 =
      "{\"diagnostic\":false,\"exact_tcp_targets\":null,\"file_roots\":null,\"instance\":\"" +
      kDevice2 +
      "\",\"owner_enabled\":false,\"privileged_actions\":null,\"selected\":true,"
      "\"shell\":false,\"status\":\"pending\",\"subject\":\"web\"}";
  EXPECT_TRUE(unbound.ends_with("Paired devices: [" + d1 + "," + d2 + "]")) << unbound;

  const std::string bound = app->assistant().aiSystemPromptForDevice(kDevice1);
  EXPECT_EQ(bound.find("All tools require explicit Owner approval. "), std::string::npos);
  EXPECT_NE(bound.find("Task execution budget: 32 tools and 15 minutes of active execution."),
            std::string::npos);
  std::string d1Selected = d1;
  // The 16 characters are the length of "selected":false with its quotes. In a bound prompt the
  // device counts as selected even though the config selects the other one.
  d1Selected.replace(d1Selected.find("\"selected\":false"), 16, "\"selected\":true");
  EXPECT_TRUE(bound.ends_with("Paired devices: [" + d1Selected + "]")) << bound;
}

TEST(AIPrompt, FailedListingGivesAnEmptyContext) {
  TempDir dir;
  ASSERT_TRUE(writeConfig(dir / "config.json", ValidConfig()));
  auto app = App::NewAppWith(
      {.configPath = dir / "config.json",
       .listDevices = [](App&) -> base::Result<std::vector<admincore::DeviceView>> {
         return base::Error("no trust store");
       }});
  ASSERT_TRUE(app);
  // A listing error does not stop the prompt from being built; the model is told of no devices,
  // with the same text an empty list gives.
  EXPECT_TRUE((*app)->assistant().aiSystemPromptForDevice("").ends_with("Paired devices: []"));
  EXPECT_EQ(aiDeviceContext({}, ""), "[]");
}

TEST(AIProviderEnvelope, ViewsAndBindings) {
  AIProvidersView empty;
  empty.Providers.emplace();
  EXPECT_EQ(base::ToJSON(empty),
            "{\"default\":{\"has_api_key\":false},\"providers\":[],\"selections\":{}}");

  // The binding's document: Settings with its omissions, HTML-safe text.
  EXPECT_EQ(aiConfigProviderBinding(kLocal, "<&>"),
            hexSha256("{\"Settings\":{\"mode\":\"local\",\"endpoint\":\"http://127.0.0.1:11434/"
                      "v1\",\"model\":\"m\"},\"Ref\":\"\\u003c\\u0026\\u003e\"}"));
  // A credential binding is the config binding with a hash of the key added to the entry name, so
  // the key itself is not part of the document. An empty key is hashed like any other.
  EXPECT_EQ(aiCredentialProviderBinding(kLocal, "e", {}),
            aiConfigProviderBinding(kLocal, "e:" + hexSha256("")));
  EXPECT_EQ(Envelope(kCloudA, "k<"),
            "quarrix-ai-credential/v1\n{\"Endpoint\":\"https://a.example/v1/chat/completions\","
            "\"Key\":\"k\\u003c\"}");

  struct Change {
    AISettings from, to;
    bool changed;
  };
  AISettings consent = kCloudA;
  consent.CloudDataConsent = false;  // invalid: endpoints compared as typed
  AISettings slash = kCloudA;
  slash.Endpoint = "https://a.example/v1/";
  AISettings localOther = kLocal;
  localOther.Endpoint = "http://localhost:11434/v1";
  // With two valid settings the normalized URLs are compared, so a final slash makes no
  // difference. With consent missing the raw text counts: the same text is unchanged, but "/v1"
  // against "/v1/" is a change. Two spellings of the local host are different destinations, since
  // names are not resolved.
  for (const Change& c : std::vector<Change>{
           {kCloudA, kCloudA, false},
           {kCloudA, slash, false},  // the same normalized URL
           {kCloudA, kCloudB, true},
           {kLocal, kCloudA, true},
           {kLocal, localOther, true},
           {consent, kCloudA, false},
           {consent, slash, true},
       }) {
    EXPECT_EQ(aiCredentialDestinationChanged(c.from, c.to), c.changed)
        << c.from.Endpoint << " -> " << c.to.Endpoint;
  }
}

}  // namespace
}  // namespace quarrix::desktop
