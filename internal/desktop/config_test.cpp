/*
 * Tests the desktop configuration from text on disk to validated record and back, plus the
 * validators for desktop IDs, scheduled checks and AI profiles. The ConfigFile tests share one
 * fixture path: a case writes JSON or a record there, reads it back, and compares the result or
 * the exact error text. In several tables an empty error string means the input must be accepted.
 * The tables also fix the order of the rules, by giving inputs that break two of them and naming
 * the message that must come first. The last three tests call their validators directly and touch
 * no file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/admincore/client.h"
#include "internal/base/files.h"
#include "internal/desktop/config.h"
#include "internal/desktop/steps.h"
#include "internal/desktop/test_support.h"

namespace quarrix::desktop {
namespace {

// GoogleTest builds a new fixture for each test, so no file carries over from one test to the
// next. Inside one test the path is shared, and each Load replaces what the previous one wrote.
class ConfigFile : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no case runs against patterns
  // that did not compile.
  void SetUp() override { ASSERT_TRUE(CompilePatterns()); }
  // Writes the text to the fixture path and reads it back over the defaults from ValidConfig, so a
  // member missing from the text keeps its default. Mode 0600 is one the reader accepts; the
  // permission cases pass wider modes.
  base::Result<DesktopConfig> Load(const std::string& text, mode_t mode = 0600) {
    WriteMode(path, text, mode);
    return readConfigFile(path, ValidConfig());
  }
  // Must stay declared before path. Members are initialised in declaration order, and the
  // initialiser of path reads dir.
  TempDir dir;
  std::string path = dir / "quarrix/desktop/config.json";
};

// Builds one connection object as JSON text. The extra members go after the fixed ones, so a case
// can replace a default by naming it again: an extra "route" leaves two routes in the object and
// the later one counts. Nothing is escaped, so arguments must already be valid inside JSON.
std::string Conn(std::string_view instance, std::string_view extra = "") {
  std::string s = R"({"subject":"web","instance":")" + std::string(instance) +
                  R"(","relay_url":"wss://relay.example/v1","route":"r1","token_file":"/t/tok")";
  // The comma is added only with extra members, since a trailing comma would make the object
  // invalid JSON.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// Joins n generated items with commas, without brackets, so it serves both arrays and objects. The
// index lets the caller make keys distinct; n = 3 gives item(0),item(1),item(2), and n = 0 gives
// an empty string.
std::string Many(size_t n, const std::function<std::string(size_t)>& item) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += (i ? "," : "") + item(i);
  return s;
}

// Every rule of the file in its order, each with the message it gives; one
// member per case on top of a valid record.
TEST_F(ConfigFile, RulesRefuseWithTheirMessages) {
  struct Case {
    std::string name;
    std::string members;  // added to a valid record (later members win)
    std::string err;      // empty: loads
  };
  // The longest relay server name accepted: the table loads these 253 characters and refuses the
  // same string with one more.
  const std::string k253(253, 'a');
  // 32 hexadecimal digits, the form the identity rules ask for, so cases that use it fail for some
  // other reason or not at all.
  const std::string kHex = "0123456789abcdef0123456789abcdef";
  // Left without its closing brace on purpose. A case either closes it as it is or first appends
  // another member, such as a second interval_minutes of 14 that overrides the valid 15.
  const std::string policy = R"({"id":")" + kHex + R"(","instance":")" + kHex +
                             R"(","name":"disk","interval_minutes":15,"cpu_threshold":50,)"
                             R"("memory_threshold":99,"disk_threshold":70)";
  // Limits are tested from both sides where it matters: 8760 and 8761 hours, a host label of 63
  // and 64 characters. Some rows break two rules to fix the order: "check before ai" has a bad
  // check and a bad provider, and the check is reported; "label category before name" puts a
  // newline in both and expects the category message. "duplicate instance" changes the subject of
  // the second profile and is still refused, so the instance alone must be unique.
  const Case cases[] = {
      {"defaults", "", ""},
      {"hours 8760", R"("ai_authorization":{"enabled":true,"default_hours":8760})", ""},
      {"hours 8761", R"("ai_authorization":{"default_hours":8761})", "default authorization duration must be 1–8760 hours"},
      {"hours negative", R"("ai_authorization":{"default_hours":-1})", "default authorization duration must be 1–8760 hours"},
      {"33 overrides", R"("relay_address_overrides":{)" + Many(33, [](size_t i) { return "\"h" + std::to_string(i) + ".example\":\"10.0.0.1\""; }) + "}", "too many relay DNS overrides"},
      {"override upper case", R"("relay_address_overrides":{"Relay.example":"10.0.0.1"})", "relay DNS overrides require lowercase hostname=IP entries"},
      {"override not ip", R"("relay_address_overrides":{"relay.example":"relay2"})", "relay DNS overrides require lowercase hostname=IP entries"},
      {"interface", R"("relay_interface":"eth 0")", "invalid relay network interface name"},
      {"transport", R"("transport_mode":"direct")", "transport mode must be auto or relay-only"},
      {"session idle 0 and 120", R"("session_idle_minutes":0,"connection_idle_minutes":120)", ""},
      {"session idle 121", R"("session_idle_minutes":121)", "session idle timeout must be 1–120 minutes (zero selects 60)"},
      {"session idle -1", R"("session_idle_minutes":-1)", "session idle timeout must be 1–120 minutes (zero selects 60)"},
      {"connection idle 121", R"("connection_idle_minutes":121)", "connection idle retention must be 1–120 minutes (zero selects 5)"},
      {"check valid", R"("checks":[)" + policy + "}]", ""},
      {"check interval", R"("checks":[)" + policy + R"(,"interval_minutes":14}])", "check interval must be 15 minutes to 7 days"},
      {"check before ai", R"("checks":[{"id":"x"}],"ai_providers":[{"id":"y"}])", "invalid check identity"},
      {"ai profile id", R"("ai_providers":[{"id":"y","name":"n"}])", "invalid or duplicate AI provider ID"},
      {"ai selection", R"("ai_selections":{")" + kHex + R"(":")" + kHex + "\"}", "invalid AI provider selection"},
      {"ssh name", R"("native_ssh_aliases":{"i1":{"current":"Bad Name"}})", "SSH name must start with a lowercase letter and contain at most 48 letters, digits, hyphens or underscores"},
      {"language fr", R"("language":"fr")", "desktop language must be system, en-US, or zh-CN"},
      {"language empty loads", R"("language":"")", ""},
      {"key store", R"("key_store":"keychain")", "state path, key directory, and a valid key store are required"},
      {"state path empty", R"("state_path":"")", "state path, key directory, and a valid key store are required"},
      {"key dir relative", R"("key_dir":"keys")", "state path and key directory must be absolute"},
      {"ai settings checked when set", R"("ai":{"model":"m"})", "AI provider mode must be local, private, or cloud"},
      {"single device empty passes", R"("relay_url":"","route":"","token_file":"")", ""},
      {"single device url only", R"("relay_url":"wss://r.example")", "relay URL, route, and token file must be configured together"},
      {"129 profiles", R"("connections":[)" + Many(129, [](size_t i) { return Conn("i" + std::to_string(i)); }) + "]", "too many device connection profiles"},
      {"257 labels", R"("device_labels":{)" + Many(257, [](size_t i) { return "\"i" + std::to_string(i) + "\":{\"name\":\"n\"}"; }) + "}", "too many local device labels"},
      {"label key empty", R"("device_labels":{"":{"name":"n"}})", "invalid local device label instance"},
      {"label region", R"("device_labels":{"i1":{"region":")" + std::string(81, 'r') + "\"}}", "invalid device region"},
      {"label category before name", R"("device_labels":{"i1":{"category":"a\nb","name":"a\nb"}})", "invalid device category"},
      {"owner user", R"("connections":[)" + Conn("i1", R"("owner_ssh_user":"9root")") + "]", "device connection contains an invalid Owner SSH user"},
      {"subject empty", R"("connections":[{"subject":"","instance":"i1"}])", "device connection requires a bounded subject and instance"},
      {"duplicate instance", R"("connections":[)" + Conn("i1") + "," + Conn("i1", R"("subject":"other")") + "]", "duplicate device connection instance"},
      {"profile empty", R"("connections":[{"subject":"web","instance":"i1"}])", "device connection profile is empty"},
      {"profile url only", R"("connections":[{"subject":"web","instance":"i1","relay_url":"wss://r.example"}])", "relay URL, route, and token file must be configured together"},
      {"token relative", R"("connections":[)" + Conn("i1", R"("token_file":"tok")") + "]", "relay token file must be an absolute path"},
      {"ca relative", R"("connections":[)" + Conn("i1", R"("relay_ca":"ca.pem")") + "]", "relay CA file must be an absolute path"},
      {"scheme capitals", R"("connections":[)" + Conn("i1", R"("relay_url":"WSS://relay.example/x")") + "]", ""},
      {"https", R"("connections":[)" + Conn("i1", R"("relay_url":"https://relay.example")") + "]", "relay URL must be a wss:// endpoint without user info, query, or fragment"},
      {"user info", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://u@relay.example")") + "]", "relay URL must be a wss:// endpoint without user info, query, or fragment"},
      {"query", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://relay.example/?a=1")") + "]", "relay URL must be a wss:// endpoint without user info, query, or fragment"},
      {"fragment", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://relay.example/#f")") + "]", "relay URL must be a wss:// endpoint without user info, query, or fragment"},
      {"relay host with curly quotes", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://relay’$(calc.exe)’.example/ws")") + "]", "relay URL host must be an ASCII DNS name or an IP address"},
      {"relay host with a Cyrillic letter", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://relаy.example/ws")") + "]", "relay URL host must be an ASCII DNS name or an IP address"},
      {"relay host with an escape", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://relay%27.example/ws")") + "]", "relay URL host must be an ASCII DNS name or an IP address"},
      {"relay host label with a leading hyphen", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://-relay.example/ws")") + "]", "relay URL host must be an ASCII DNS name or an IP address"},
      {"relay host label of 64", R"("connections":[)" + Conn("i1", "\"relay_url\":\"wss://" + std::string(64, 'a') + ".example/ws\"") + "]", "relay URL host must be an ASCII DNS name or an IP address"},
      {"single device relay host", R"("relay_url":"wss://a_b.example","route":"r","token_file":"/t")", "relay URL host must be an ASCII DNS name or an IP address"},
      {"relay host label of 63", R"("connections":[)" + Conn("i1", "\"relay_url\":\"wss://" + std::string(63, 'a') + ".Example-1/ws\"") + "]", ""},
      {"relay host IPv4", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://192.0.2.1:8443/ws")") + "]", ""},
      {"relay host IPv6", R"("connections":[)" + Conn("i1", R"("relay_url":"wss://[2001:db8::1]:8443/ws")") + "]", ""},
      {"route with CR LF", R"("connections":[)" + Conn("i1", R"("route":"device\r\nX-Injected-By-Route: yes")") + "]", "relay route must not contain control characters"},
      {"single device route with NUL", R"("relay_url":"wss://r.example","route":"a\u0000","token_file":"/t")", "relay route must not contain control characters"},
      {"server name 253", R"("connections":[)" + Conn("i1", "\"relay_server_name\":\"" + k253 + "\"") + "]", ""},
      {"server name 254", R"("connections":[)" + Conn("i1", "\"relay_server_name\":\"" + k253 + "a\"") + "]", "desktop configuration value exceeds limit"},
      {"owner alias", R"("connections":[)" + Conn("i1", R"("owner_host_alias":"-bad")") + "]", "device connection contains an invalid Owner SSH host alias"},
      {"decode", R"("session_idle_minutes":"5")", "json: cannot unmarshal string into Go struct field .session_idle_minutes of type int64"},
  };
  for (const Case& c : cases) {
    // The smallest record the cases build on. A row may name state_path, key_dir or key_store
    // again, and its later value replaces the one given here.
    std::string text = R"({"state_path":"/s/state.json","key_dir":"/s/keys","key_store":"file")";
    if (!c.members.empty()) text += "," + c.members;
    text += "}";
    auto got = Load(text);
    if (c.err.empty()) {
      // Calling error() here is fine for a loaded config: GoogleTest evaluates the streamed
      // message only when the expectation fails.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else if (c.name == "decode") {
      EXPECT_FALSE(got.has_value()) << c.name;  // the decoder's own words
    } else {
      // Fatal, because the next line reads the error, which exists only when loading failed. It
      // ends the whole test, so later rows do not run after such a failure.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

// The desktop, the device configuration reader and the device client
// apply one relay URL rule: a file the desktop accepts also loads in the
// reader and builds a client, and maps to the same client configuration.
TEST_F(ConfigFile, ReadersAgreeOnRelayURLsAndTheClientConfig) {
  // A bare "?" or "#" with nothing after it is refused like a full query or fragment. A parser
  // that reports both simply as empty would miss them.
  const struct {
    std::string url;
    bool valid;
  } cases[] = {
      {"wss://relay.example/v1/connect", true},
      {"WSS://relay.example:8443/other", true},
      {"wss://relay.example/v1/connect?", false},
      {"wss://relay.example/v1/connect#", false},
      {"wss://:443/v1/connect", false},
      {"wss://relay.example/v1/connect?a=1", false},
      {"ws://relay.example/v1/connect", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    DesktopConfig cfg = ValidConfig();
    cfg.TransportMode = "relay-only";
    cfg.SessionIdleMinutes = 30;
    // The first profile stays valid and the URL under test goes into the second, which is also the
    // selected one. A reader that took the first profile instead would show up in the comparisons
    // below.
    cfg.Connections = {Profile("i1"), Profile("i2", "db")};
    cfg.Connections[1].RelayURL = c.url;
    cfg.Connections[1].P2PPortPrediction = true;
    cfg.SelectedInstance = "i2";
    auto desktop = validateDesktopConfig(cfg);
    // Built even when the desktop validation has failed, so the two verdicts are reached
    // independently and can be compared with the expected one.
    auto client = admincore::New(cfg.adminConfig());
    EXPECT_EQ(desktop.has_value(), c.valid);
    EXPECT_EQ(client.has_value(), c.valid);
    // A refused URL leaves no client configuration to compare, so the rest of the loop is for
    // accepted URLs.
    if (!c.valid) continue;
    ASSERT_TRUE(writeConfig(path, cfg));
    auto reader = adminconfig::Load(path);
    ASSERT_TRUE(reader) << reader.error().Message();
    auto resolved = reader->Resolve("i2");
    ASSERT_TRUE(resolved) << resolved.error().Message();
    // The client configuration from the reader is expected to differ from the desktop's in Reuse
    // alone. It is set here before the comparison, so a difference in any other compared field
    // fails the test.
    admincore::Config want = resolved->Client;
    want.Reuse = true;
    EXPECT_EQ(cfg.adminConfig(), want);
    EXPECT_EQ(resolved->Connection, cfg.Connections[1]);
  }
  // A URL the reader refuses is refused by the desktop too.
  DesktopConfig cfg = ValidConfig();
  cfg.Connections = {Profile("i1")};
  cfg.Connections[0].RelayURL = "wss://relay.example/v1/connect#";
  // Encodes and writes the file directly instead of calling writeConfig, which refuses invalid
  // records and would leave the reader nothing to judge.
  WriteMode(path, encodeConfig(cfg));
  EXPECT_FALSE(adminconfig::Load(path));
  EXPECT_FALSE(validateDesktopConfig(cfg));
}

TEST_F(ConfigFile, LoadingFillsDefaultsAndSelection) {
  // Three repairs in one load: the empty language becomes "system", the unknown member is ignored,
  // and the selection "gone", which matches no profile, moves to the first one, i1.
  auto cfg = Load(R"({"language":"","unknown":{"x":[1]},"selected_instance":"gone","connections":[)" +
                  Conn("i1") + "," + Conn("i2") + "]}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Language, "system");
  EXPECT_EQ(cfg->SelectedInstance, "i1");
  EXPECT_EQ(cfg->StatePath, "/s/state.json");  // kept from the defaults
  EXPECT_FALSE(cfg->emptyListsGiven.Connections);
  // With no profiles to fall back on, the stale selection is cleared. The record also tells an
  // explicit empty list from null: p2p_stun given as [] sets its flag, connections given as null
  // does not.
  cfg = Load(R"({"selected_instance":"gone","check_states":{},"p2p_stun":[],"connections":null})");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->emptyListsGiven.P2PSTUN);
  EXPECT_FALSE(cfg->emptyListsGiven.Connections);
  EXPECT_EQ(cfg->SelectedInstance, "");
  EXPECT_TRUE(cfg->CheckStates.empty());
}

// Members that other features own are not validated here, but their types
// are checked when the file is read, as for every other member; a stored
// check status that does not decode is the exception: it reads as not run
// (the checks' own tests), so the list of statuses never keeps the file out.
TEST_F(ConfigFile, FeatureOwnedMembersAreTypeChecked) {
  const std::string note =
      R"({"addresses":[{"interface":"Owner note · 2025-01-01T00:00:00Z","address":"10.0.0.1",)"
      R"("scope":"private"}],"recorded_at":"2025-01-01T00:00:00Z"})";
  const std::string status =
      R"({"policy_id":"p","instance":"i","state":"not_run","resource":"unknown","security":"unknown"})";
  // Notes are refused for a wrong type at any depth tried here, down to a numeric scope inside an
  // address. Check states load even as an array or with a numeric state.
  const struct {
    std::string members;
    bool loads;
  } cases[] = {
      {R"("relay_network_notes":{"wss://r.example":)" + note + "}", true},
      {R"("check_states":{"p":)" + status + "}", true},
      {R"("relay_network_notes":{},"check_states":null)", true},
      {R"("relay_network_notes":5)", false},
      {R"("relay_network_notes":{"wss://r.example":{"addresses":"10.0.0.1"}})", false},
      {R"("relay_network_notes":{"wss://r.example":{"addresses":[{"scope":1}]}})", false},
      {R"("check_states":[])", true},
      {R"("check_states":{"p":{"state":1}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    auto got = Load(R"({"state_path":"/s/state.json","key_dir":"/s/keys","key_store":"file",)" +
                    c.members + "}");
    EXPECT_EQ(got.has_value(), c.loads);
  }
  auto kept = Load(R"({"relay_network_notes":{"wss://r.example":)" + note + R"(},"check_states":{"p":)" +
                   status + "}}");
  ASSERT_TRUE(kept) << kept.error().Message();
  const RelayNetworkNote& n = kept->RelayNetworkNotes.at("wss://r.example");
  // Fatal, because the next line indexes the first address and would read past the end of an empty
  // list.
  ASSERT_EQ(n.Addresses.size(), 1u);
  EXPECT_EQ(n.Addresses[0].Address, "10.0.0.1");
  EXPECT_EQ(kept->CheckStates.at("p").State, "not_run");
  // Written back unchanged.
  ASSERT_TRUE(writeConfig(path, *kept));
  // Compares the whole record, so a note or status member lost in encoding or decoding fails here
  // even if no line above names it.
  EXPECT_EQ(readConfigFile(path, ValidConfig()).value(), *kept);
}

TEST_F(ConfigFile, SelectionMustNameAProfile) {
  DesktopConfig c = ValidConfig();
  // Validation is stricter than loading: a selection without a profile is refused here, while
  // reading a file replaces or clears it. The message is the same with no profiles at all and with
  // profiles that do not match.
  c.SelectedInstance = "nope";
  auto r = validateDesktopConfig(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "selected device has no connection profile");
  c.Connections = {Profile("i1")};
  r = validateDesktopConfig(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "selected device has no connection profile");
  c.SelectedInstance = "i1";
  EXPECT_TRUE(validateDesktopConfig(c));
}

TEST_F(ConfigFile, UnsafeFilesAreRefusedWithoutReadingThem) {
  const std::string kUnsafe = "desktop configuration has unsafe permissions or size";
  // One mode adds read access for the group, the other for everyone else, so either bit alone must
  // be enough for a refusal. The text "{}" is acceptable in itself.
  for (mode_t mode : {0640, 0604}) {
    auto got = Load("{}", mode);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), kUnsafe) << std::oct << mode;
  }
  // Two braces and kMaxConfigBytes - 2 spaces come to exactly the limit, and trailing spaces are
  // valid JSON. This loads, and one more space is refused.
  std::string exact = "{}" + std::string(kMaxConfigBytes - 2, ' ');
  EXPECT_TRUE(Load(exact).has_value());
  auto big = Load(exact + " ");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), kUnsafe);

  // A FIFO in the file's place must not block start-up.
  std::filesystem::remove(path);
  // Mode 0600 keeps the permissions acceptable, so the refusal has to come from the file type. A
  // plain blocking open for reading would wait here until a writer opened the other end, and no
  // writer ever does.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = readConfigFile(path, ValidConfig());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), kUnsafe);

  // A missing file must be recognisable as ErrNotExist and not share the unsafe-file message, so a
  // caller can tell the two apart. Removing the FIFO also frees the path for the link created
  // below.
  std::filesystem::remove(path);
  auto missing = readConfigFile(path, ValidConfig());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // A link is followed to a private file.
  WriteMode(dir / "real.json", R"({"language":"zh-CN"})");
  std::filesystem::create_symlink(dir / "real.json", path);
  auto linked = readConfigFile(path, ValidConfig());
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(linked->Language, "zh-CN");
}

TEST_F(ConfigFile, WriterLaysOutTheRecordAndReadsBack) {
  DesktopConfig c = ValidConfig();
  c.Connections = {Profile("i1")};
  // False is the interesting value: the expected text contains "owner_enabled": false, so an
  // explicit false has to be written and not dropped as if it were unset.
  c.Connections[0].OwnerEnabled = false;
  c.SelectedInstance = "i1";
  c.DeviceLabels["i1"] = {.Name = "db", .UseCount = 2};
  ASSERT_TRUE(writeConfig(path, c));
  // Compared byte for byte, so it fixes the member order, the two-space indent and the absence of
  // a final newline. It also shows what is kept when empty: relay_url, route, token_file, ai and
  // capabilities are written, while an unset label remark is left out.
  const std::string want = R"({
  "ai_authorization": {
    "enabled": false,
    "default_hours": 0
  },
  "language": "system",
  "state_path": "/s/state.json",
  "key_dir": "/s/keys",
  "key_store": "file",
  "relay_url": "",
  "route": "",
  "token_file": "",
  "selected_instance": "i1",
  "connections": [
    {
      "subject": "web",
      "instance": "i1",
      "relay_url": "wss://relay.example/v1/connect",
      "route": "r1",
      "token_file": "/t/token",
      "owner_enabled": false
    }
  ],
  "device_labels": {
    "i1": {
      "name": "db",
      "use_count": 2
    }
  },
  "ai": {},
  "capabilities": {}
})";
  EXPECT_EQ(ReadAll(path), want);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions. The file must be
  // private to its owner, as the reader demands, and so must the directory around it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = readConfigFile(path, ValidConfig());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigFile, WriterRefusesWhatTheNextStartWouldRefuse) {
  DesktopConfig good = ValidConfig();
  ASSERT_TRUE(writeConfig(path, good));
  // Snapshot of the good file, compared after both refused writes to prove that neither changed
  // it.
  const std::string before = ReadAll(path);

  DesktopConfig labels = good;
  for (int i = 0; i < 257; i++) labels.DeviceLabels["i" + std::to_string(i)] = {.Name = "n"};
  auto refused = writeConfig(path, labels);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "too many local device labels");

  DesktopConfig big = good;  // valid, but over 64 KiB once encoded
  // 70 remarks of 1000 bytes make 70,000 bytes, above the 65,536 of the limit before any JSON
  // around them is counted. 70 labels are well below the 257 refused above, so the size is what
  // fails.
  for (int i = 0; i < 70; i++) big.DeviceLabels["i" + std::to_string(i)] = {.Remark = std::string(1000, 'x')};
  refused = writeConfig(path, big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "desktop configuration exceeds 64 KiB limit");

  EXPECT_EQ(ReadAll(path), before);
  // A refused write must not leave a temporary file next to the configuration either.
  for (const auto& e : std::filesystem::directory_iterator(base::DirName(path))) {
    EXPECT_EQ(e.path().filename(), "config.json") << "left behind: " << e.path();
  }
}

TEST(DesktopID, ValidatesAndGenerates) {
  // An ID is exactly 32 hexadecimal digits in either case. The rows miss that by one character in
  // length, by a final "g", or by being empty.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"0123456789ABCDEF0123456789abcdef", true},
               {std::string(31, 'a'), false},
               {std::string(33, 'a'), false},
               {"0123456789abcdef0123456789abcdeg", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(validDesktopID(c.id), c.ok) << c.id;
  auto a = desktopID();
  auto b = secureDesktopID();
  // Both results are dereferenced below, so a failed generator has to stop the test here. The
  // generators are held to a narrower form than the validator: lowercase digits only.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RE2::FullMatch(*a, R"([0-9a-f]{32})")) << *a;
  EXPECT_TRUE(RE2::FullMatch(*b, R"([0-9a-f]{32})")) << *b;
  EXPECT_NE(*a, *b);
}

TEST(CheckPolicies, RulesInOrder) {
  const std::string kHex = "0123456789abcdef0123456789abcdef";
  // Returns a new valid policy on each call, with values on the edge of their ranges: 10080
  // minutes is 7 days of 24 hours, and the thresholds include 99 and 50. The tab in the name is
  // deliberate, as a tab is allowed there.
  auto P = [&] {
    return CheckPolicy{.ID = kHex, .Instance = kHex, .Name = "disk\tcheck", .IntervalMinutes = 10080,
                       .CPUThreshold = 99, .MemoryThreshold = 50, .DiskThreshold = 70};
  };
  struct Case {
    std::string name;
    std::function<void(CheckPolicy&)> change;
    std::string err;
  };
  // Each row spoils one valid policy. "five sections" also repeats host-logs, yet expects the
  // message about the list and not the one for repeats, so the count is checked first. The NUL row
  // passes the length 3 explicitly, because a string built from the bare literal would end at "a".
  const Case cases[] = {
      {"valid", [](CheckPolicy&) {}, ""},
      {"bad instance", [](CheckPolicy& p) { p.Instance = "x"; }, "invalid check identity"},
      {"blank name", [](CheckPolicy& p) { p.Name = "  "; }, "invalid check name or instruction"},
      {"name 121", [](CheckPolicy& p) { p.Name = std::string(121, 'n'); }, "invalid check name or instruction"},
      {"instruction nul", [](CheckPolicy& p) { p.Instruction = std::string("a\0b", 3); }, "invalid check name or instruction"},
      {"interval 10081", [](CheckPolicy& p) { p.IntervalMinutes = 10081; }, "check interval must be 15 minutes to 7 days"},
      {"five sections", [](CheckPolicy& p) { p.Sections = {"host-logs", "host-network", "host-firewall", "host-services", "host-logs"}; }, "invalid check sections"},
      {"repeated section", [](CheckPolicy& p) { p.Sections = {"host-logs", "host-logs"}; }, "only fixed read-only sections can be scheduled"},
      {"unknown section", [](CheckPolicy& p) { p.Sections = {"resources"}; }, "only fixed read-only sections can be scheduled"},
      {"disk 100", [](CheckPolicy& p) { p.DiskThreshold = 100; }, "resource thresholds must be 50 to 99 percent"},
      {"memory 49", [](CheckPolicy& p) { p.MemoryThreshold = 49; }, "resource thresholds must be 50 to 99 percent"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so one row's change cannot leak into the next.
    CheckPolicy p = P();
    c.change(p);
    auto got = validateCheckPolicies({p});
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
  // Two identical policies are valid one by one; the repeated ID is reported as an invalid
  // identity, with no message of its own.
  auto dup = validateCheckPolicies({P(), P()});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "invalid check identity");
  // All 33 copies share one ID, so the expected message also shows that the count is checked
  // before duplicates.
  std::vector<CheckPolicy> many(33, P());
  auto too_many = validateCheckPolicies(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "maximum 32 checks");
}

TEST(AIProfiles, RulesInOrder) {
  const std::string kA = "0123456789abcdef0123456789abcdef";
  const std::string kB = "fedcba9876543210fedcba9876543210";
  // Builds a local profile with valid settings, so a row that uses it varies just the ID and the
  // name.
  auto Prof = [](std::string id, std::string name) {
    return AIProviderProfile{.ID = id, .Name = name, .Mode = "local",
                             .Endpoint = "http://127.0.0.1:11434", .Model = "m"};
  };
  struct Case {
    std::string name;
    std::vector<AIProviderProfile> profiles;
    std::map<std::string, std::string> selections;
    std::string err;
  };
  // The 17 profiles share an ID, yet the count is reported, so that rule comes before the
  // duplicate check. Names are measured in bytes, with 120 accepted and 121 refused, and a lone
  // 0xff byte fails as invalid UTF-8. A selection needs both sides right: "dev" is refused as a
  // key although its value names a profile, and a value that names no profile is refused although
  // the key is well formed.
  const Case cases[] = {
      {"valid", {Prof(kA, std::string(120, 'n')), Prof(kB, "b")}, {{kB, kA}}, ""},
      {"17 profiles", std::vector<AIProviderProfile>(17, Prof(kA, "a")), {}, "too many AI providers or selections"},
      {"duplicate id", {Prof(kA, "a"), Prof(kA, "b")}, {}, "invalid or duplicate AI provider ID"},
      {"name 121", {Prof(kA, std::string(121, 'n'))}, {}, "AI provider name must be a single line up to 120 bytes"},
      {"blank name", {Prof(kA, " \t")}, {}, "AI provider name must be a single line up to 120 bytes"},
      {"bad utf8", {Prof(kA, "\xff")}, {}, "AI provider name must be a single line up to 120 bytes"},
      {"settings", {AIProviderProfile{.ID = kA, .Name = "a", .Mode = "cloud", .Endpoint = "https://a.example", .Model = "m"}}, {}, "cloud AI requires explicit consent to send prompts and approved tool results"},
      {"selection names nothing", {Prof(kA, "a")}, {{kB, kB}}, "invalid AI provider selection"},
      {"selection key", {Prof(kA, "a")}, {{"dev", kA}}, "invalid AI provider selection"},
  };
  for (const Case& c : cases) {
    // Starts from a valid configuration for each row, so the profiles and selections set below are
    // the only difference between rows.
    DesktopConfig cfg = ValidConfig();
    cfg.AIProviders = c.profiles;
    cfg.AISelections = c.selections;
    auto got = validateAIProfiles(cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace quarrix::desktop
