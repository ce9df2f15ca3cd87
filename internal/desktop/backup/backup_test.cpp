// The backup file and its page operations against a console of the test's
// own: the table of damage, gathering, restore, activation, and SIGKILL in
// the middle of an export's write and of a restore.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/backup/internal.h"
#include "internal/desktop/onboarding/credential.h"
#include "internal/desktop/test_support.h"
#include "internal/identity/types.h"
#include "internal/keystore/store.h"
#include "internal/node/node.h"
#include "internal/node/store.h"

namespace quarrix::desktop {
namespace {

using tls::cryptoutil::AES256GCM;

const std::string kPassword = "correct horse battery";
// Instances are 32 hex digits, the form gathering insists on; "edge" is refused further down.
const std::string kInstA = "0123456789abcdef0123456789abcdef";
const std::string kInstB = "fedcba9876543210fedcba9876543210";
const std::string kTokenA = "token-a-0123456789abcdef0123456789abcdef";
const std::string kTokenB = "token-b-0123456789abcdef0123456789abcdef";
const std::string kCA = "-----BEGIN CERTIFICATE-----\nnot parsed here\n-----END CERTIFICATE-----\n";
// Expected messages are spelled out here and not shared with the sources, so a change of wording
// there fails a test.
const std::string kExists = "安装编号与已有凭据冲突，已保留原凭据，未覆盖现有连接";
const std::string kIntegrity = "备份密码不正确或文件完整性校验失败";
const std::string kFormat = "invalid controller backup format or size";
const std::string kPayload = "invalid controller backup payload";

// Success reads as "ok", so a single comparison checks both that a call succeeded and, where it
// should not, the exact refusal.
std::string Msg(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <class T>
std::string Msg(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The platform store's stand-in: one map shared by every store opened on
// it, with deletions that can be made to fail.
struct memoryKeys {
  std::mutex mu;
  std::map<std::string, base::Bytes> items;
  // Counts successful Put calls only. Tests that place an entry in items directly leave it at 0.
  int puts = 0;
};
// Each store object is short-lived, but the map behind it is shared, so a test can look into it
// after the App has closed its store, or open another store on the same entries.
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
    return base::SecretBytes(it->second);
  }
  base::Status Put(std::string_view ref, base::ByteView value) override {
    std::lock_guard l(keys_->mu);
    // emplace leaves an existing entry alone, so Put fails even for an equal value. Activation
    // therefore has to look before it writes.
    if (!keys_->items.emplace(std::string(ref), base::Bytes(value.begin(), value.end())).second) {
      return base::Errorf("secret %q already exists", ref);
    }
    keys_->puts++;
    return base::Ok();
  }

 private:
  std::shared_ptr<memoryKeys> keys_;
};

// A file store whose deletions fail while failDeletes is set.
class refusingDeletes : public keystore::Store {
 public:
  // The flag is held by pointer and read at each Delete, so a test can set it after the App is
  // built. The flag must outlive the store.
  refusingDeletes(std::unique_ptr<keystore::Store> inner, const bool* fail)
      : inner_(std::move(inner)), fail_(fail) {}
  base::Status Delete(std::string_view ref) override {
    if (*fail_) return base::Error("delete refused");
    return inner_->Delete(ref);
  }
  base::Result<base::SecretBytes> Get(std::string_view ref) override { return inner_->Get(ref); }
  base::Status Put(std::string_view ref, base::ByteView value) override {
    return inner_->Put(ref, value);
  }

 private:
  std::unique_ptr<keystore::Store> inner_;
  const bool* fail_;
};

// A console of its own under a folder: an admin identity in the file store,
// two devices with token files (one with a relay CA), and the App over it.
struct console {
  // Must be set before Make, because every path of the console is built from it.
  std::string dir;
  std::shared_ptr<memoryKeys> platform = std::make_shared<memoryKeys>();
  bool failDeletes = false;
  std::unique_ptr<App> app;

  std::string Path(std::string_view name) const { return dir + "/" + std::string(name); }

  // The store factory captures this, so the console must stay at its address while the App lives.
  // Mode "file" opens a real store on disk behind refusingDeletes; any other mode opens the shared
  // map in memory.
  AppOptions Options() {
    return {.configPath = Path("desktop/config.json"),
            .keyStore = [this](std::string_view mode, std::string_view key_dir)
                -> base::Result<std::unique_ptr<keystore::Store>> {
              if (mode == "file") {
                return std::unique_ptr<keystore::Store>(std::make_unique<refusingDeletes>(
                    TRY(node::KeyStore(mode, key_dir)), &failDeletes));
              }
              return std::unique_ptr<keystore::Store>(std::make_unique<memoryStore>(platform));
            }};
  }

  // with_identity: the admin identity and its two devices; otherwise a
  // fresh console with neither.
  void Make(bool with_identity) {
    // Order matters: the identity and token files come first, then the configuration that names
    // them, then the App, which is given only the configuration's path.
    DesktopConfig cfg = ValidConfig();
    cfg.StatePath = Path("admin/state.json");
    cfg.KeyDir = Path("admin/keys");
    cfg.Language = "zh-CN";
    if (with_identity) {
      auto made = node::Init(cfg.StatePath, *node::KeyStore("file", cfg.KeyDir), "console",
                             "admin", "fleet", {}, {});
      ASSERT_TRUE(made) << made.error().Message();
      // One token ends in a line feed and the other does not, so gathering must give the bare
      // token for both.
      WriteMode(Path("tokens/a"), kTokenA + "\n");
      WriteMode(Path("tokens/b"), kTokenB);
      // The CA is readable by others on purpose: gathering must accept that for a CA, though it
      // refuses a token file with the same mode.
      WriteMode(Path("tokens/ca.pem"), kCA, 0644);
      DeviceConnection a = Profile(kInstA, "edge-a");
      a.TokenFile = Path("tokens/a");
      a.RelayCA = Path("tokens/ca.pem");
      DeviceConnection b = Profile(kInstB, "edge-b");
      b.TokenFile = Path("tokens/b");
      // An explicit false differs from an unset value, and the backup has to keep that difference.
      b.OwnerEnabled = false;
      cfg.Connections = {a, b};
      cfg.SelectedInstance = kInstB;
      cfg.DeviceLabels[kInstA] = {.Name = "north"};
      // Set only so that GathersThePortableConfiguration can see it left out of the backup.
      cfg.AI = {"local", "http://127.0.0.1:1/v1", "m", false, false};
    }
    ASSERT_TRUE(writeConfig(Path("desktop/config.json"), cfg));
    auto app_made = App::NewAppWith(Options());
    ASSERT_TRUE(app_made) << app_made.error().Message();
    // A repeated Make replaces the App only after the new one is open. The platform map is not
    // reset and stays shared.
    app = std::move(*app_made);
  }
  Backup& backup() { return app->backup(); }
};

// One export of a console, sealed once for the whole program: the file,
// its cipher (derived once more from the file's salt) and its payload.
struct sealedFixture {
  TempDir dir;
  console c;
  base::Bytes file;
  std::optional<AES256GCM> aead;
  std::string payload;

  // Exports through the page call, then derives the key again from the file's salt. Keeping the
  // cipher lets the payload cases skip scrypt, which takes 128 MiB per run.
  sealedFixture() {
    c.dir = dir.path();
    c.Make(true);
    auto info = c.backup().ExportControllerBackup(dir / "export.backup", kPassword);
    EXPECT_TRUE(info) << Msg(info);
    file = base::ToBytes(ReadAll(dir / "export.backup"));
    auto cipher = backupAEAD(kPassword, base::ByteView(file).subspan(kBackupMagic.size(), 32));
    EXPECT_TRUE(cipher);
    aead.emplace(std::move(*cipher));
    auto opened = openSealedBackup(*aead, file);
    EXPECT_TRUE(opened) << Msg(opened);
    // The payload is encoded again from the decoded backup and not cut from the file. The damage
    // table relies on its member order, such as the leading version.
    payload = base::ToJSON(*opened);
  }

  // payload sealed under the fixture's key with a header of its own.
  base::Bytes Seal(std::string_view text) const {
    // Reuses the export's header, and so its nonce, under the same key. A real export must not do
    // that; here it keeps every case under the one derived cipher.
    base::Bytes out(file.begin(), file.begin() + kBackupHeaderSize);
    out.insert(out.end(), text.begin(), text.end());
    // Makes room for the tag after the text. For a 1000-byte text the result is 65 + 1000 + 16 =
    // 1081 bytes, as in a real export.
    out.resize(out.size() + AES256GCM::kTagSize);
    base::MutableByteView all(out);
    EXPECT_TRUE(aead->SealInPlace(all.subspan(kBackupHeaderSize - 12, 12),
                                  all.subspan(kBackupHeaderSize, text.size()),
                                  all.first(kBackupHeaderSize), all.last(16)));
    return out;
  }
};

// Built on first use and never destroyed, so the tests share one export and its scrypt cost. They
// must copy the file before changing it.
sealedFixture& Sealed() {
  static sealedFixture* f = new sealedFixture();
  return *f;
}

// Replaces the first match only. With must set, a missing pattern fails the test; without that
// check a damage case could pass an undamaged payload unnoticed.
std::string Replace(std::string text, std::string_view from, std::string_view to,
                    bool must = true) {
  size_t at = text.find(from);
  if (must) {
    EXPECT_NE(at, std::string::npos) << from;
  }
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BackupPassword, CharactersAndBytes) {
  struct Case {
    std::string password;
    bool ok;
  };
  const std::string rule = "备份密码需为 12–1024 字节，至少 12 个字符";
  // Either side of both limits: 11 and 12 characters, 1024 and 1025 bytes. The Chinese case shows
  // that the minimum counts characters.
  const Case cases[] = {
      {std::string(11, 'a'), false},
      {"密码密码密码密码密码密码", true},  // 12 characters, 36 bytes
      {std::string(11, 'a') + "\xff", true},  // an invalid byte counts as one
      {std::string(1025, 'a'), false},
      {std::string(1024, 'a'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Msg(checkBackupPassword(c.password)), c.ok ? "ok" : rule) << c.password.size();
  }
  // The cipher refuses before it derives anything.
  EXPECT_EQ(Msg(backupAEAD(std::string(11, 'a'), base::Bytes(32, 1))), rule);
  // Blanks are part of the password, never trimmed.
  const base::Bytes& file = Sealed().file;
  // The padded password satisfies the rule and derives a key, but a different one, so the refusal
  // comes from the tag and not from the password check.
  auto padded = backupAEAD("  " + kPassword, base::ByteView(file).subspan(kBackupMagic.size(), 32));
  ASSERT_TRUE(padded);
  EXPECT_EQ(Msg(openSealedBackup(*padded, file)), kIntegrity);
}

// Every kind of damage, each with its exact message.
TEST(BackupFile, TableOfDamage) {
  sealedFixture& f = Sealed();
  // A failed export leaves the fixture empty, and the offsets below would then run past its end.
  ASSERT_FALSE(f.file.empty());
  TempDir dir;
  const std::string& p = f.payload;
  // Offsets into the file: magic 0 to 20, salt 21 to 52, nonce 53 to 64, ciphertext from 65, tag
  // in the last 16 bytes. One flipped bit in any part after the magic must give the integrity
  // message.
  auto flip = [&](size_t at) {
    base::Bytes b = f.file;
    b[at] ^= 0x01;
    return b;
  };
  // A complete and valid set of secrets, but for another identity, so that it decodes and only the
  // comparison with the bundle can refuse it.
  identity::Secrets other = std::move(identity::Generate("other", "admin", "fleet", {}, {})->second);
  // Builds a payload with n distinct devices; number 255 becomes thirty zeros and "ff". Tokens and
  // CAs keep the export's few entries, so only the connection count can pass the limit.
  auto with_devices = [&](size_t n) {
    controllerBackup b = *openSealedBackup(*f.aead, f.file);
    b.Config.Connections.clear();
    for (size_t i = 0; i < n; i++) {
      // 32 hex digits and the closing NUL.
      char instance[33];
      std::snprintf(instance, sizeof instance, "%032zx", i);
      DeviceConnection c = Profile(instance);
      c.TokenFile.clear();
      b.Config.Connections.push_back(std::move(c));
    }
    return base::ToJSON(b);
  };
  // How each case is opened: the whole reader with the password, or the
  // steps after the key (the payload cases, under the fixture's key).
  enum How { kRead, kAfterKey };
  struct Case {
    std::string name;
    How how;
    std::function<base::Bytes()> make;
    std::string password;
    std::string want;
  };
  // A file needs 65 header bytes and a 16-byte tag, so 80 bytes fail on format while 81 reach the
  // tag check. Cases opened after the key leave the password empty, as nothing reads it.
  const std::vector<Case> cases = {
      {"whole", kRead, [&] { return f.file; }, kPassword, "ok"},
      {"wrong password", kRead, [&] { return f.file; }, kPassword + "!", kIntegrity},
      {"salt bit", kRead, [&] { return flip(21 + 5); }, kPassword, kIntegrity},
      {"nonce bit", kRead, [&] { return flip(53 + 11); }, kPassword, kIntegrity},
      {"ciphertext bit", kRead, [&] { return flip(100); }, kPassword, kIntegrity},
      {"tag bit", kRead, [&] { return flip(f.file.size() - 1); }, kPassword, kIntegrity},
      {"magic", kRead, [&] {
         base::Bytes b = f.file;
         // Index 19 lies inside the 21-byte magic, so this file is refused for its format before
         // any key is derived.
         b[19] = '2';
         return b;
       }, kPassword, kFormat},
      {"80 bytes", kRead, [&] { return base::Bytes(f.file.begin(), f.file.begin() + 80); }, kPassword, kFormat},
      {"81 bytes", kRead, [&] { return base::Bytes(f.file.begin(), f.file.begin() + 81); }, kPassword, kIntegrity},
      {"one byte cut", kRead, [&] { return base::Bytes(f.file.begin(), f.file.end() - 1); }, kPassword, kIntegrity},
      {"top-level extra key", kAfterKey, [&] { return f.Seal(Replace(p, "{\"version\":1,", "{\"extra\":0,\"version\":1,")); }, "", kPayload},
      {"state extra key", kAfterKey, [&] { return f.Seal(Replace(p, "\"state\":{", "\"state\":{\"extra\":0,")); }, "", kPayload},
      {"identity extra key", kAfterKey, [&] { return f.Seal(Replace(p, "\"local\":{", "\"local\":{\"extra\":0,")); }, "", kPayload},
      {"config extra key", kAfterKey, [&] { return f.Seal(Replace(p, "\"config\":{", "\"config\":{\"extra\":0,")); }, "", kPayload},
      {"connection extra key", kAfterKey, [&] { return f.Seal(Replace(p, "\"connections\":[{", "\"connections\":[{\"extra\":0,")); }, "", kPayload},
      {"capabilities extra key", kAfterKey, [&] { return f.Seal(Replace(p, "\"capabilities\":{", "\"capabilities\":{\"extra\":0,")); }, "", kPayload},
      {"label extra key", kAfterKey, [&] { return f.Seal(Replace(p, "{\"name\":\"north\"", "{\"name\":\"north\",\"extra\":0")); }, "", kPayload},
      {"wrong type", kAfterKey, [&] { return f.Seal(Replace(p, "{\"version\":1,", "{\"version\":\"1\",")); }, "", kPayload},
      {"version 2", kAfterKey, [&] { return f.Seal(Replace(p, "{\"version\":1,", "{\"version\":2,")); }, "", kPayload},
      {"trailing blanks", kAfterKey, [&] { return f.Seal(p + " \n\t"); }, "", "ok"},
      {"trailing value", kAfterKey, [&] { return f.Seal(p + " {}"); }, "", "trailing backup data"},
      {"secret not identity", kAfterKey, [&] {
         controllerBackup b = *openSealedBackup(*f.aead, f.file);
         // A single byte is no encoded identity, so decoding fails before anything is compared
         // with the bundle.
         b.Secret = {0xa0};
         return f.Seal(base::ToJSON(b));
       }, "", "backup identity unavailable"},
      {"secret of another bundle", kAfterKey, [&] {
         controllerBackup b = *openSealedBackup(*f.aead, f.file);
         b.Secret = *identity::EncodeSecrets(other);
         return f.Seal(base::ToJSON(b));
       }, "", "backup dual identity mismatch"},
      {"secret reference", kAfterKey, [&] {
         controllerBackup b = *openSealedBackup(*f.aead, f.file);
         // The reference must be the fixed prefix followed by the bundle's KeysetID; one more
         // character breaks that although the secret itself still fits.
         b.State.SecretRef += "x";
         return f.Seal(base::ToJSON(b));
       }, "", "backup dual identity mismatch"},
      {"not an admin", kAfterKey, [&] { return f.Seal(Replace(p, "\"role\":\"admin\"", "\"role\":\"agent\"")); }, "", "backup dual identity mismatch"},
      {"256 connections", kAfterKey, [&] { return f.Seal(with_devices(256)); }, "", "ok"},
      {"257 connections", kAfterKey, [&] { return f.Seal(with_devices(257)); }, "", "backup connection limit exceeded"},
  };
  int n = 0;
  for (const Case& c : cases) {
    base::Bytes bytes = c.make();
    std::string got;
    if (c.how == kRead) {
      const std::string path = dir / ("case-" + std::to_string(n++));
      // Mode 0644 is deliberate: the reader sets no condition on permissions, since the contents
      // are sealed.
      WriteMode(path, std::string(base::AsString(bytes)), 0644);
      got = Msg(readControllerBackup(path, c.password));
    } else {
      got = Msg(openSealedBackup(*f.aead, bytes));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// What the reader refuses before reading: links, other file types, size.
TEST(BackupFile, ReaderRefusesBeforeReading) {
  sealedFixture& f = Sealed();
  TempDir dir;
  WriteMode(dir / "good", std::string(base::AsString(f.file)));
  std::filesystem::create_symlink(dir / "good", dir / "link");
  // Opening a FIFO that has no writer would normally wait, so this case also shows that the type
  // is checked before the open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    base::UniqueFd big(::open((dir / "big").c_str(), O_CREAT | O_WRONLY, 0600));
    // Extends the file without writing data, which gives it a size one byte over the limit at
    // almost no cost.
    ASSERT_EQ(::ftruncate(big.Get(), kBackupMaxFile + 1), 0);
  }
  const std::string unsafe = "unsafe backup file type or size";
  EXPECT_EQ(Msg(readControllerBackup(dir / "link", kPassword)), unsafe);
  EXPECT_EQ(Msg(readControllerBackup(dir / "fifo", kPassword)), unsafe);
  EXPECT_EQ(Msg(readControllerBackup(dir / "big", kPassword)), unsafe);
  EXPECT_EQ(Msg(readControllerBackup(dir.path(), kPassword)), unsafe);
  // A missing file keeps the system's reason and is not reported as unsafe, so callers can tell
  // the two apart.
  EXPECT_TRUE(base::Is(readControllerBackup(dir / "missing", kPassword).error(), base::ErrNotExist));
}

class BackupConsole : public ::testing::Test {
 protected:
  // Each call a console of its own, so a table can start afresh per case.
  void SetUp() override {
    c.dir = dir / ("console-" + std::to_string(rounds++));
    c.Make(true);
  }
  TempDir dir;
  console c;
  // Numbers the console folders. The framework's own SetUp takes console-0, and each further call
  // inside a test takes the next number, so cases do not share files.
  int rounds = 0;
};

// What gathering carries and what it leaves behind.
TEST_F(BackupConsole, GathersThePortableConfiguration) {
  auto made = c.backup().makeControllerBackup();
  ASSERT_TRUE(made) << Msg(made);
  const controllerBackup& b = *made;
  EXPECT_EQ(b.Version, 1);
  EXPECT_EQ(b.State.Local.Role, "admin");
  EXPECT_EQ(b.Tokens.at(kInstA), base::ToBytes(kTokenA));  // trimmed
  EXPECT_EQ(b.Tokens.at(kInstB), base::ToBytes(kTokenB));
  EXPECT_EQ(b.CAs.at(kInstA), base::ToBytes(kCA));
  EXPECT_FALSE(b.CAs.contains(kInstB));
  ASSERT_EQ(b.Config.Connections.size(), 2u);
  // Paths mean nothing on another computer; the contents travel in Tokens and CAs, keyed by
  // instance.
  for (const DeviceConnection& conn : b.Config.Connections) {
    EXPECT_EQ(conn.TokenFile, "");
    EXPECT_EQ(conn.RelayCA, "");
  }
  EXPECT_EQ(b.Config.Connections[1].OwnerEnabled, std::optional<bool>(false));
  EXPECT_EQ(b.Config.SelectedInstance, kInstB);
  EXPECT_EQ(b.Config.DeviceLabels.at(kInstA).Name, "north");
  EXPECT_EQ(b.Config.Language, "zh-CN");
  // Nothing that belongs to this computer travels.
  EXPECT_EQ(b.Config.StatePath, "");
  EXPECT_EQ(b.Config.KeyStore, "");
  EXPECT_FALSE(b.Config.AI.IsSet());
  // The live configuration is unchanged.
  EXPECT_EQ(c.app->core().GetConfig().Connections[0].TokenFile, c.Path("tokens/a"));
}

TEST_F(BackupConsole, GatheringRefusals) {
  struct Case {
    std::string name;
    // change edits the running configuration and files edits the disk. Either may be empty, which
    // the loop tests before calling it.
    std::function<void(DesktopConfig&)> change;
    std::function<void()> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"token 0644", {}, [&] { ::chmod(c.Path("tokens/b").c_str(), 0644); },
       "device " + kInstB + " admission credential unavailable; backup not created"},
      {"token missing", {}, [&] { std::filesystem::remove(c.Path("tokens/b")); },
       "device " + kInstB + " admission credential unavailable; backup not created"},
      {"duplicate device", [&](DesktopConfig& cfg) { cfg.Connections[1].Instance = kInstA; }, {},
       "invalid or duplicate backup device"},
      {"bad instance", [&](DesktopConfig& cfg) { cfg.Connections[0].Instance = "edge"; }, {},
       "invalid or duplicate backup device"},
      {"CA 65,537 bytes", {}, [&] { WriteMode(c.Path("tokens/ca.pem"), std::string(65537, 'c')); },
       "invalid backup CA size"},
      {"CA a FIFO", {}, [&] {
         // The old file has to go first, because mkfifo fails on a name that exists.
         std::filesystem::remove(c.Path("tokens/ca.pem"));
         ::mkfifo(c.Path("tokens/ca.pem").c_str(), 0600);
       }, "{console}/tokens/ca.pem is not a regular file"},
  };
  for (const Case& tc : cases) {
    SetUp();
    if (tc.change) AppTestPeer::change(*c.app, tc.change);
    if (tc.files) tc.files();
    // The console's path is known only once the case has run SetUp, so the expected text carries a
    // placeholder. Few cases have one, hence the lenient Replace.
    EXPECT_EQ(Msg(c.backup().makeControllerBackup()), Replace(tc.want, "{console}", c.dir, false))
        << tc.name;
  }
  SetUp();
  // Exactly the limit is still carried, in contrast to the 65,537 bytes refused in the table.
  WriteMode(c.Path("tokens/ca.pem"), std::string(65536, 'c'));
  auto carried = c.backup().makeControllerBackup();
  ASSERT_TRUE(carried) << Msg(carried);
  EXPECT_EQ(carried->CAs.at(kInstA).size(), 65536u);
}

// The older single-relay form: every paired agent behind the top-level relay.
TEST_F(BackupConsole, SingleRelayForm) {
  // The selection goes with the connections, as a selected device without a profile does not pass
  // the configuration check.
  AppTestPeer::change(*c.app, [&](DesktopConfig& cfg) {
    cfg.Connections.clear();
    cfg.SelectedInstance.clear();
  });
  auto none = c.backup().makeControllerBackup();
  ASSERT_TRUE(none) << Msg(none);
  EXPECT_TRUE(none->Config.Connections.empty());
  EXPECT_TRUE(none->Tokens.empty() && none->CAs.empty());
  // Empty maps must be written as {} and not dropped or written as null, so a backup without
  // devices has the same members as any other.
  EXPECT_NE(base::ToJSON(*none).find("\"tokens\":{},\"cas\":{}"), std::string::npos);
}

TEST_F(BackupConsole, ExportRefusals) {
  // An 11-character password fails after gathering, before any write.
  EXPECT_EQ(Msg(c.backup().ExportControllerBackup(dir / "out/new.backup", "elevenchars")),
            "备份密码需为 12–1024 字节，至少 12 个字符");
  // Not even the target's parent folder was made, which shows that the refusal came before the
  // writer ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  // An existing file is never replaced.
  WriteMode(dir / "taken.backup", "mine");
  EXPECT_EQ(Msg(c.backup().ExportControllerBackup(dir / "taken.backup", kPassword)), kExists);
  EXPECT_EQ(ReadAll(dir / "taken.backup"), "mine");
}

// The writer: new files only, nothing left beside them.
TEST(WriteNewCredential, NeverReplaces) {
  TempDir dir;
  // The parents a and b do not exist yet; the writer makes them, closed to everyone but the owner.
  ASSERT_TRUE(writeNewHostedCredential(dir / "a/b/c.token", base::AsBytes("first")));
  EXPECT_EQ(ReadAll(dir / "a/b/c.token"), "first");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/c.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Msg(writeNewHostedCredential(dir / "a/b/c.token", base::AsBytes("second"))), kExists);
  // A link to nothing still occupies the name. The writer must neither follow it nor create the
  // file it points to.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "a/b/link");
  EXPECT_EQ(Msg(writeNewHostedCredential(dir / "a/b/link", base::AsBytes("third"))), kExists);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_EQ(ReadAll(dir / "a/b/c.token"), "first");
  // Each entry adds one: c.token and link. A temporary file left by the refused writes would make
  // it three.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "a/b")) entries += !e.path().empty();
  EXPECT_EQ(entries, 2u);  // no temporary name left
}

class BackupRestore : public BackupConsole {
 protected:
  // Gathers the backup directly from the console without sealing it, so the restore tests spend no
  // time on scrypt.
  void SetUp() override {
    BackupConsole::SetUp();
    auto made = c.backup().makeControllerBackup();
    ASSERT_TRUE(made) << Msg(made);
    b = std::move(*made);
  }
  // Enters restore after the opening step, which lets a test change b in ways that decoding might
  // refuse earlier.
  base::Result<ControllerBackupInfo> Unpack(const std::string& to) {
    return c.backup().unpackControllerBackup(b, to);
  }
  controllerBackup b;
};

TEST_F(BackupRestore, FolderRules) {
  std::filesystem::create_directory(dir / "parent");
  std::filesystem::create_directory_symlink(dir / "parent", dir / "linked");
  std::filesystem::create_directory(dir / "parent/taken");
  WriteMode(dir / "parent/taken/mine", "mine");
  WriteMode(dir / "file", "x");
  const std::string fresh = "choose a new absolute recovery directory";
  struct Case {
    std::string dir, want;
  };
  // The path must be absolute and already in its plain form: a trailing slash, a dot part or a
  // doubled slash is refused, not tidied. The parent must be a real folder and the last part must
  // be new.
  const Case cases[] = {
      {"", fresh},
      {"relative/r", fresh},
      {dir / "parent/r/", fresh},
      {dir / "parent/./r", fresh},
      {dir / "parent/../parent/r", fresh},
      {dir / "parent//r", fresh},
      {dir / "linked/r", "invalid recovery parent"},
      {dir / "missing/r", "invalid recovery parent"},
      {dir / "file/r", "invalid recovery parent"},
      {dir / "parent/taken", "恢复目录已存在或不可创建；原有文件未修改"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Msg(Unpack(tc.dir)), tc.want) << tc.dir;
  EXPECT_EQ(ReadAll(dir / "parent/taken/mine"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir / "parent/linked"));
}

TEST_F(BackupRestore, UnpacksAWholeFolder) {
  const std::string to = dir / "recovery";
  auto info = Unpack(to);
  ASSERT_TRUE(info) << Msg(info);
  EXPECT_EQ(info->ConfigPath, to + "/config.json");
  EXPECT_TRUE(info->RequiresFreshVerification);
  EXPECT_EQ(info->Devices, 2);
  EXPECT_EQ(info->Subject, "console");
  EXPECT_EQ(base::ToJSON(*info).find("config_path") != std::string::npos, true);

  auto restored = readConfigFile(to + "/config.json", {});
  ASSERT_TRUE(restored) << Msg(restored);
  // Paths that were empty in the backup now point into the recovery folder, and the key store is
  // "file" whatever the console used before.
  EXPECT_EQ(restored->StatePath, to + "/state.json");
  EXPECT_EQ(restored->KeyDir, to + "/keys");
  EXPECT_EQ(restored->KeyStore, "file");
  EXPECT_EQ(restored->Connections[0].TokenFile, to + "/credentials/" + kInstA + ".token");
  EXPECT_EQ(restored->Connections[0].RelayCA, to + "/credentials/" + kInstA + "-ca.pem");
  // The second device had no relay CA, so it gets neither a path nor an empty file.
  EXPECT_EQ(restored->Connections[1].RelayCA, "");
  EXPECT_FALSE(std::filesystem::exists(to + "/credentials/" + kInstB + "-ca.pem"));
  EXPECT_EQ(ReadAll(to + "/credentials/" + kInstA + ".token"), kTokenA);
  EXPECT_EQ(ReadAll(to + "/credentials/" + kInstA + "-ca.pem"), kCA);
  // The file must be byte for byte what the encoder writes for the configuration read back from
  // it.
  EXPECT_EQ(ReadAll(to + "/config.json"), encodeConfig(*restored));
  // The empty name stands for the recovery folder itself. The mask 077 covers group and others, so
  // no right for either may be set.
  for (const char* name : {"", "/config.json", "/state.json", "/credentials"}) {
    struct stat st {};
    ASSERT_EQ(::stat((to + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 077, 0u) << name;
  }
  // Loading needs the state file and the key folder to agree, so this shows that both were written
  // and belong together.
  auto loaded = node::Load(to + "/state.json", *node::KeyStore("file", to + "/keys"));
  EXPECT_TRUE(loaded) << Msg(loaded);
  // The console's own configuration is untouched.
  EXPECT_EQ(c.app->core().GetConfig().StatePath, c.Path("admin/state.json"));
}

// A bad device record fails the restore and takes the folder with it.
TEST_F(BackupRestore, BadRecordsLeaveNoFolder) {
  struct Case {
    std::string name;
    std::function<void(controllerBackup&)> change;
    std::string want;
  };
  const std::string bad_token = "invalid restored admission credential";
  // Every case but the last damages the second device and leaves the first one valid. The line
  // feed case has 16 good bytes before it and the NUL case has 20 bytes, so neither can fail for
  // being short.
  const std::vector<Case> cases = {
      {"names a token file", [](controllerBackup& x) { x.Config.Connections[1].TokenFile = "/t"; },
       "invalid portable device record"},
      {"names a CA", [](controllerBackup& x) { x.Config.Connections[1].RelayCA = "/ca"; },
       "invalid portable device record"},
      {"repeated device", [](controllerBackup& x) { x.Config.Connections[1].Instance = kInstA; },
       "invalid portable device record"},
      {"15-byte token", [](controllerBackup& x) { x.Tokens[kInstB] = base::Bytes(15, 'x'); }, bad_token},
      {"token ends in a line feed", [](controllerBackup& x) { x.Tokens[kInstB] = base::ToBytes("0123456789abcdef\n"); }, bad_token},
      {"token with NUL", [](controllerBackup& x) { x.Tokens[kInstB] = base::Bytes(20, 0); }, bad_token},
      {"no token", [](controllerBackup& x) { x.Tokens.erase(kInstB); }, bad_token},
      {"CA too large", [](controllerBackup& x) { x.CAs[kInstB] = base::Bytes(65537, 'c'); }, "invalid restored CA"},
      {"config check", [](controllerBackup& x) { x.Config.SelectedInstance = "ffffffffffffffffffffffffffffffff"; },
       "selected device has no connection profile"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    // Gathers b again, because the previous case changed it.
    SetUp();
    tc.change(b);
    const std::string to = dir / ("r" + std::to_string(n++));
    EXPECT_EQ(Msg(Unpack(to)), tc.want) << tc.name;
    EXPECT_FALSE(std::filesystem::exists(to)) << tc.name;
  }
  // 16 bytes and an empty CA are accepted.
  SetUp();
  // 16 bytes is the shortest token accepted; the table refuses 15.
  b.Tokens[kInstB] = base::ToBytes("0123456789abcdef");
  // An empty CA counts as none: the restored profile must not name a file for it.
  b.CAs[kInstB] = {};
  auto ok = Unpack(dir / "fine");
  ASSERT_TRUE(ok) << Msg(ok);
  EXPECT_EQ(readConfigFile(ok->ConfigPath, {})->Connections[1].RelayCA, "");
}

class BackupActivate : public BackupRestore {
 protected:
  void SetUp() override {
    BackupRestore::SetUp();
    // The receiving console has a configuration but no identity and no devices, as activation
    // requires. It has a platform map of its own, separate from that of c.
    fresh.dir = dir / "fresh";
    fresh.Make(false);
    auto info = Unpack(dir / "recovery");
    ASSERT_TRUE(info) << Msg(info);
    restored = info->ConfigPath;
  }
  // The identity secret has the same reference in the recovery folder's store and in the platform
  // store.
  std::string Ref() const { return b.State.SecretRef; }
  console fresh;
  std::string restored;
};

TEST_F(BackupActivate, MovesTheIdentityIntoThePlatformStore) {
  ASSERT_TRUE(fresh.backup().ActivateRestoredController(restored));
  DesktopConfig now = fresh.app->core().GetConfig();
  EXPECT_EQ(now.KeyStore, "platform");
  EXPECT_EQ(now.StatePath, dir / "recovery/state.json");
  EXPECT_EQ(now.Connections.size(), 2u);
  // Reads the file as well as the running configuration, since an activation kept only in memory
  // would be lost at the next start.
  EXPECT_EQ(readConfigFile(fresh.Path("desktop/config.json"), {})->KeyStore, "platform");
  EXPECT_EQ(fresh.platform->items.at(Ref()), b.Secret);
  // The plain copy in the recovery folder is gone; the platform store loads.
  EXPECT_TRUE(base::Is((*node::KeyStore("file", dir / "recovery/keys"))->Get(Ref()).error(),
                       keystore::ErrSecretNotFound));
  // The state file stays in the recovery folder, so that folder is still needed after activation
  // even though the secret has left it.
  EXPECT_TRUE(node::Load(now.StatePath, std::make_unique<memoryStore>(fresh.platform)));
  // Once is all: the state file now exists.
  EXPECT_EQ(Msg(fresh.backup().ActivateRestoredController(restored)),
            "当前控制端已有身份；请在全新控制端接管，不能覆盖已有身份");
}

TEST_F(BackupActivate, Refusals) {
  const std::string before = ReadAll(fresh.Path("desktop/config.json"));
  // A console with an identity is refused even when it also has connections.
  EXPECT_EQ(Msg(c.backup().ActivateRestoredController(restored)),
            "当前控制端已有身份；请在全新控制端接管，不能覆盖已有身份");
  // Connections without an identity reach the second check, which has its own message.
  AppTestPeer::change(*fresh.app, [](DesktopConfig& cfg) { cfg.Connections = {Profile(kInstA)}; });
  EXPECT_EQ(Msg(fresh.backup().ActivateRestoredController(restored)),
            "当前控制端已有连接，不能切换恢复身份");
  // Removes the connection again, so that each refusal below has a single cause.
  AppTestPeer::change(*fresh.app, [](DesktopConfig& cfg) { cfg.Connections.clear(); });

  ::chmod(restored.c_str(), 0644);
  EXPECT_EQ(Msg(fresh.backup().ActivateRestoredController(restored)), "unsafe installation invitation file");
  // The default file mode is accepted, as bad.json shows by getting as far as the decoder, so this
  // file is refused for its size alone.
  WriteMode(dir / "big.json", std::string(65537, ' '));
  EXPECT_EQ(Msg(fresh.backup().ActivateRestoredController(dir / "big.json")), "unsafe installation invitation file");
  WriteMode(dir / "bad.json", "{\"state_path\":1}");
  EXPECT_EQ(Msg(fresh.backup().ActivateRestoredController(dir / "bad.json")), "invalid restored config");
  ::chmod(restored.c_str(), 0600);

  // Another value under the reference is never replaced.
  fresh.platform->items[Ref()] = base::ToBytes("someone else");
  EXPECT_EQ(Msg(fresh.backup().ActivateRestoredController(restored)),
            "existing Keychain identity differs; refusing replacement");
  EXPECT_EQ(fresh.platform->items.at(Ref()), base::ToBytes("someone else"));
  // A refusal at the key store must come before any save: neither the file nor the running
  // configuration has moved to the platform store.
  EXPECT_EQ(ReadAll(fresh.Path("desktop/config.json")), before);
  EXPECT_EQ(fresh.app->core().GetConfig().KeyStore, "file");
}

TEST_F(BackupActivate, SameSecretAlreadyHeldIsNotWrittenAgain) {
  // Placed directly in the map, so puts starts at 0. A Put for this reference would be refused, so
  // activation has to compare the held value and go on.
  fresh.platform->items[Ref()] = b.Secret;
  ASSERT_TRUE(fresh.backup().ActivateRestoredController(restored));
  EXPECT_EQ(fresh.platform->puts, 0);
  EXPECT_EQ(fresh.app->core().GetConfig().KeyStore, "platform");
}

// A refused save takes back the entry activation added, and nothing else.
TEST_F(BackupActivate, FailedSaveRemovesTheAddedEntry) {
  const std::string before = ReadAll(fresh.Path("desktop/config.json"));
  {
    // Holding this lock stands for a device installation in progress, during which settings cannot
    // be saved. Activation has added its key store entry by then and must take it back.
    std::lock_guard installing(AppTestPeer::onboarding(*fresh.app));
    EXPECT_EQ(Msg(fresh.backup().ActivateRestoredController(restored)),
              "finish device installation before changing settings");
  }
  EXPECT_TRUE(fresh.platform->items.empty());
  EXPECT_EQ(ReadAll(fresh.Path("desktop/config.json")), before);
  // The plain copy is deleted only after a successful save, so the restored identity is still in
  // the recovery folder after this failure.
  EXPECT_TRUE((*node::KeyStore("file", dir / "recovery/keys"))->Get(Ref()));
}

// A failed removal of the plain copy leaves the activation in place and says so.
TEST_F(BackupActivate, FailedRemovalIsReported) {
  fresh.failDeletes = true;
  auto st = fresh.backup().ActivateRestoredController(restored);
  // The call reports an error although the switch has happened, so a caller must not read this
  // failure as a console left unchanged.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restored controller is active, but removing its private key from " +
                                      dir / "recovery/keys" + " failed: delete refused");
  EXPECT_EQ(fresh.app->core().GetConfig().KeyStore, "platform");
  EXPECT_EQ(fresh.platform->items.at(Ref()), b.Secret);
}

// Every file under root with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Folders are recorded under a fixed text, so an added or removed empty folder shows up too.
  // Modes and times are not compared.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? ReadAll(e.path().string()) : "<dir>";
  }
  return out;
}

// Runs op in a child process and kills it with SIGKILL once delay has
// passed; true when the child had finished first.
bool RunKilledAfter(const std::function<void()>& op, std::chrono::nanoseconds delay) {
  // The child works on a copy of the test's memory, so only what it writes to disk is visible to
  // the parent. Its _exit skips destructors that would remove the test's folders.
  pid_t pid = ::fork();
  if (pid == 0) {
    op();
    ::_exit(0);
  }
  // The kill point, spread over the child's run: nothing is waited for here.
  const auto until = std::chrono::steady_clock::now() + delay;
  // Spins instead of sleeping, because the step between two kill points can be shorter than the
  // delay of waking up.
  while (std::chrono::steady_clock::now() < until) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that ended by itself before the signal still reports a normal exit, while one stopped
  // by SIGKILL does not.
  return WIFEXITED(status);
}

// Trials with kill points spread evenly over one whole run of op(i), at
// most 200 of them and no more than 12 seconds; check(i, finished) after each.
void KillTrials(const std::function<void(int)>& op, const std::function<void(int, bool)>& check) {
  // One run to its end measures the span to spread the kills over.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Index -1 marks the measuring run; the callers map it to a name that no trial uses.
    op(-1);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto span = std::chrono::steady_clock::now() - start;
  const int trials = 200;
  int ran = 0, killed = 0;
  for (int i = 0; i < trials; i++) {
    // The time is counted from before the measuring run, so a slow machine makes fewer trials
    // instead of a longer test.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(12)) break;
    // The delays reach a fifth beyond the measured span, so late trials can finish. For a span of
    // 20 ms, trial 100 is killed after 12 ms and trial 199 after 23.88 ms.
    const bool finished = RunKilledAfter([&] { op(i); }, span * 6 / 5 * i / trials);
    check(i, finished);
    // Stops at the first failure, before further trials bury the state that caused it. The failing
    // trial is not counted.
    if (::testing::Test::HasFailure()) break;
    ran++;
    killed += !finished;
  }
  ::testing::Test::RecordProperty("trials", ran);
  ::testing::Test::RecordProperty("killed", killed);
}

TEST_F(BackupConsole, KilledExportNeverLeavesATornFile) {
  // Uses a file that is already sealed, so the kills fall within the write and not within the key
  // derivation.
  const base::Bytes& whole = Sealed().file;
  ASSERT_FALSE(whole.empty());
  const auto own = Snapshot(c.dir);
  std::filesystem::create_directory(dir / "out");
  // The measuring run writes to b999, clear of the trials' 0 to 199.
  auto target = [&](int i) { return dir / ("out/b" + std::to_string(i < 0 ? 999 : i)); };
  // Every fourth name is taken beforehand. In those trials the writer must leave the old contents
  // alone wherever the kill falls.
  for (int i = 0; i < 200; i += 4) WriteMode(target(i), "mine");
  KillTrials([&](int i) { (void)writeNewHostedCredential(target(i), whole); },
             [&](int i, bool finished) {
               const std::string t = target(i);
               if (i % 4 == 0) {
                 EXPECT_EQ(ReadAll(t), "mine") << i;
                 return;
               }
               if (!std::filesystem::exists(t)) {
                 // Absence is allowed only for a killed child; one that finished must have left
                 // its file.
                 EXPECT_FALSE(finished) << i;
                 return;
               }
               // Once the name exists its contents must be complete, even if the child was killed
               // right after. A writer that filled the file under its final name would fail here.
               EXPECT_EQ(ReadAll(t), std::string(base::AsString(whole))) << i;
             });
  EXPECT_EQ(Snapshot(c.dir), own);
  EXPECT_EQ(ReadAll(target(-1)), std::string(base::AsString(whole)));
}

TEST_F(BackupRestore, KilledRestoreNeverActivatesATornFolder) {
  // A receiving console for the activation attempts. It is local to the test because this fixture
  // has none.
  console fresh;
  fresh.dir = dir / "fresh";
  fresh.Make(false);
  const auto own = Snapshot(c.dir);
  const auto fresh_own = Snapshot(fresh.dir);
  auto folder = [&](int i) { return dir / ("r" + std::to_string(i < 0 ? 999 : i)); };
  KillTrials([&](int i) { (void)Unpack(folder(i)); },
             [&](int i, bool finished) {
               const std::string to = folder(i);
               const std::string cfg = to + "/config.json";
               // Without config.json the folder counts as unfinished: the child must have been
               // killed, and activation must refuse whatever else it left there.
               if (!std::filesystem::exists(cfg)) {
                 EXPECT_FALSE(finished) << i;
                 EXPECT_FALSE(fresh.backup().ActivateRestoredController(cfg)) << i;
                 return;
               }
               // A config.json is there only once everything it names is.
               auto restored = readConfigFile(cfg, {});
               ASSERT_TRUE(restored) << i << ": " << Msg(restored);
               EXPECT_EQ(restored->StatePath, to + "/state.json");
               for (const DeviceConnection& conn : restored->Connections) {
                 // Compares each token through the path in the restored configuration, so a wrong
                 // path fails as much as a short file.
                 EXPECT_EQ(ReadAll(conn.TokenFile), std::string(base::AsString(b.Tokens.at(conn.Instance))));
               }
               EXPECT_TRUE(node::Load(restored->StatePath, *node::KeyStore("file", restored->KeyDir))) << i;
             });
  EXPECT_EQ(Snapshot(c.dir), own);
  // None of the refused activations may have changed the receiving console's files.
  EXPECT_EQ(Snapshot(fresh.dir), fresh_own);
  // The measuring run ended normally, so its folder must be complete; otherwise the trials could
  // have passed without a single restore succeeding.
  EXPECT_TRUE(std::filesystem::exists(folder(-1) + "/config.json"));
}

}  // namespace
}  // namespace quarrix::desktop
