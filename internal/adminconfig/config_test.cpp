/*
 * Pins down which configurations are accepted, the exact error texts, and the client settings
 * built from a connection. Doc and Conn produce valid JSON, and a case appends a member to vary or
 * spoil it. The Parse tests use that text directly, the LoadFile tests write it to a temporary
 * directory to exercise the file checks, and the Resolve tests build a Config in code, which skips
 * validation. Table cases run under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/adminconfig/adminconfig.h"
#include "internal/adminconfig/internal.h"
#include "internal/base/files.h"

namespace quarrix::adminconfig {
namespace {

// Spelled out again here instead of shared with Load, so a change of wording there shows up as a
// failure.
const std::string kUnsafe =
    "local Quarrix device configuration has unsafe permissions, type, or size";
// Only the start of the message, because the rest comes from the JSON decoder.
const std::string kDecode = "decode local Quarrix device configuration: ";

// One connection entry; members in extra come later and so replace the
// defaults (the last of repeated members wins).
std::string Conn(std::string_view extra = "", std::string_view instance = "i1") {
  // The instance is placed between the quotes without escaping, so pass plain text only. As an
  // example of replacing a default, Conn(R"("route":"")") holds "route":"r1" and later "route":"",
  // and the empty one counts.
  std::string s = R"({"subject":"web","instance":")" + std::string(instance) +
                  R"(","relay_url":"wss://relay.example/v1/connect","route":"r1",)"
                  R"("token_file":"/t/token")";
  // The comma is added only when a member follows, as JSON allows none before the closing brace.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// A valid file with one connection; extra members replace the defaults.
std::string Doc(std::string_view extra = "", std::string_view connections = "") {
  // The connections argument is the text between the brackets, so several entries are joined with
  // commas by the caller. Empty text means one default entry, which is why the case without
  // connections writes its JSON by hand.
  std::string s = R"({"state_path":"/s/state.json","key_dir":"/s/keys","key_store":"file",)"
                  R"("connections":[)" +
                  (connections.empty() ? Conn() : std::string(connections)) + "]";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Host names are distinct and lowercase and the addresses well formed, so the number of entries is
// the only thing that can be refused.
std::string ManyOverrides(size_t n) {
  std::string s = R"("relay_address_overrides":{)";
  for (size_t i = 0; i < n; i++) {
    if (i) s += ",";
    // The remainder keeps the last part of the address between 1 and 250: entry 249 gets 250, and
    // entry 250 starts again at 1.
    s += "\"h" + std::to_string(i) + ".example\":\"10.0.0." + std::to_string(i % 250 + 1) + "\"";
  }
  return s + "}";
}

std::string ManyConnections(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ",";
    // Each entry needs its own instance; with equal ones the list of 128 would fail as a duplicate
    // identity instead of being accepted.
    s += Conn("", "i" + std::to_string(i));
  }
  return s;
}

// Covers both sides of the limits, such as 32 and 33 overrides or 128 and 129 connections, and the
// order of the checks. The case "SSH names before paths" also has a relative state path, so it
// passes only if the alias check runs first.
TEST(Parse, ChecksInOrderWithTheirMessages) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // empty: accepted
    bool prefix = false;  // message is only the start of the error
  };
  // Lengths count the leading character as well: "_" plus 63 letters is a user of 64 and accepted,
  // "a" plus 64 is 65 and refused. In the same way "9" plus 252 letters is an alias of 253. The
  // case without a key store is written by hand because Doc puts that member in, and an absent
  // member is a different input from an empty one.
  const Case cases[] = {
      {"valid", Doc(), ""},
      {"other keys of the file are ignored",
       Doc(R"("language":"de","checks":[{"x":1}],"relay_url":"ws://x","zzz":{"a":[null]})"), ""},
      {"unknown keys inside records are ignored",
       Doc(R"("capabilities":{"future":true})", Conn(R"("label":"x")")), ""},
      {"data after the value", Doc() + " {}", kDecode, true},
      {"not JSON", "{\"state_path\":", kDecode, true},
      {"fraction in an integer", Doc(R"("session_idle_minutes":1.5)"), kDecode, true},
      {"string where a list belongs", Doc(R"("p2p_stun":"stun:1.2.3.4:3478")"), kDecode, true},
      {"override host not lowercase",
       Doc(R"("relay_address_overrides":{"Relay.example":"10.0.0.1"})"),
       "relay DNS overrides require lowercase hostname=IP entries"},
      {"override value not an address", Doc(R"("relay_address_overrides":{"relay.example":"x"})"),
       "relay DNS overrides require lowercase hostname=IP entries"},
      {"32 overrides", Doc(ManyOverrides(32)), ""},
      {"33 overrides", Doc(ManyOverrides(33)), "too many relay DNS overrides"},
      {"interface name", Doc(R"("relay_interface":"eth 0")"),
       "invalid relay network interface name"},
      {"transport mode", Doc(R"("transport_mode":"direct")"),
       "transport mode must be auto or relay-only"},
      {"transport mode relay-only", Doc(R"("transport_mode":"relay-only")"), ""},
      {"session idle -1", Doc(R"("session_idle_minutes":-1)"),
       "session idle timeout must be 1–120 minutes (zero selects 60)"},
      {"session idle 121", Doc(R"("session_idle_minutes":121)"),
       "session idle timeout must be 1–120 minutes (zero selects 60)"},
      {"session idle 0 and 120", Doc(R"("session_idle_minutes":0,"connection_idle_minutes":120)"),
       ""},
      {"session idle 120", Doc(R"("session_idle_minutes":120)"), ""},
      {"connection idle -1", Doc(R"("connection_idle_minutes":-1)"),
       "connection idle retention must be 1–120 minutes (zero selects 5)"},
      {"connection idle 121", Doc(R"("connection_idle_minutes":121)"),
       "connection idle retention must be 1–120 minutes (zero selects 5)"},
      {"SSH names before paths",
       Doc(R"("native_ssh_aliases":{"i1":{"current":"Web"}},"state_path":"rel")"),
       "SSH name must start with a lowercase letter and contain at most 48 letters, digits, "
       "hyphens or underscores"},
      {"relative state path before key store", Doc(R"("state_path":"s.json","key_store":"")"),
       "local Quarrix configuration requires absolute state and key paths"},
      {"missing key dir", Doc(R"("key_dir":"")"),
       "local Quarrix configuration requires absolute state and key paths"},
      {"key store absent",
       R"({"state_path":"/s/state.json","key_dir":"/s/keys","connections":[)" + Conn() + "]}",
       "local Quarrix configuration contains an unsupported key store"},
      {"key store unknown", Doc(R"("key_store":"keychain")"),
       "local Quarrix configuration contains an unsupported key store"},
      {"key store platform", Doc(R"("key_store":"platform")"), ""},
      {"no connections", R"({"state_path":"/s","key_dir":"/k","key_store":"file"})", ""},
      {"128 connections", Doc("", ManyConnections(128)), ""},
      {"129 connections", Doc("", ManyConnections(129)),
       "local Quarrix configuration contains too many device profiles"},
      {"connection transport mode", Doc("", Conn(R"("transport_mode":"Auto")")),
       "transport mode must be auto or relay-only"},
      {"owner user absent is root", Doc("", Conn()), ""},
      {"owner user with leading digit", Doc("", Conn(R"("owner_ssh_user":"1admin")")),
       "device profile contains an invalid Owner SSH user"},
      {"owner user of 65", Doc("", Conn(R"("owner_ssh_user":"a)" + Repeat('b', 64) + "\"")),
       "device profile contains an invalid Owner SSH user"},
      {"owner user of 64", Doc("", Conn(R"("owner_ssh_user":"_)" + Repeat('b', 63) + "\"")), ""},
      {"empty subject", Doc("", Conn(R"("subject":"")")),
       "device profile requires a bounded paired identity"},
      {"subject of 257", Doc("", Conn(R"("subject":")" + Repeat('s', 257) + "\"")),
       "device profile requires a bounded paired identity"},
      {"subject of 256", Doc("", Conn(R"("subject":")" + Repeat('s', 256) + "\"")), ""},
      {"same identity twice", Doc("", Conn() + "," + Conn()),
       "local Quarrix configuration contains a duplicate device identity"},
      {"same subject, other instance", Doc("", Conn() + "," + Conn("", "i2")), ""},
      {"relay scheme ws", Doc("", Conn(R"("relay_url":"ws://relay.example/v1/connect")")),
       "device profile relay must be a strict wss:// URL"},
      {"relay query", Doc("", Conn(R"("relay_url":"wss://relay.example/v1/connect?a=1")")),
       "device profile relay must be a strict wss:// URL"},
      {"relay fragment", Doc("", Conn(R"("relay_url":"wss://relay.example/v1/connect#f")")),
       "device profile relay must be a strict wss:// URL"},
      {"relay user info", Doc("", Conn(R"("relay_url":"wss://u@relay.example/v1/connect")")),
       "device profile relay must be a strict wss:// URL"},
      {"relay without host", Doc("", Conn(R"("relay_url":"wss:///v1/connect")")),
       "device profile relay must be a strict wss:// URL"},
      {"relay missing", Doc("", Conn(R"("relay_url":"")")),
       "device profile relay must be a strict wss:// URL"},
      {"relay scheme in capitals, other path",
       Doc("", Conn(R"("relay_url":"WSS://relay.example:8443/other")")), ""},
      {"empty route", Doc("", Conn(R"("route":"")")),
       "device profile requires a bounded route and absolute token file"},
      {"route with CR LF",
       Doc("", Conn(R"("route":"device\r\nX-Injected-By-Route: yes")")),
       "relay route must not contain control characters"},
      {"route with a tab", Doc("", Conn(R"("route":"a\tb")")),
       "relay route must not contain control characters"},
      {"route of 257", Doc("", Conn(R"("route":")" + Repeat('r', 257) + "\"")),
       "device profile requires a bounded route and absolute token file"},
      {"relative token file", Doc("", Conn(R"("token_file":"token")")),
       "device profile requires a bounded route and absolute token file"},
      {"relative relay CA", Doc("", Conn(R"("relay_ca":"ca.pem")")),
       "device profile relay CA path must be absolute"},
      {"server name of 254", Doc("", Conn(R"("relay_server_name":")" + Repeat('n', 254) + "\"")),
       "device profile relay server name exceeds limit"},
      {"server name of 253", Doc("", Conn(R"("relay_server_name":")" + Repeat('n', 253) + "\"")),
       ""},
      {"host alias with leading dash", Doc("", Conn(R"("owner_host_alias":"-web")")),
       "device profile contains an invalid Owner SSH host alias"},
      {"host alias with a slash", Doc("", Conn(R"("owner_host_alias":"web/1")")),
       "device profile contains an invalid Owner SSH host alias"},
      {"host alias of 253", Doc("", Conn(R"("owner_host_alias":"9)" + Repeat('a', 252) + "\"")),
       ""},
      {"host alias of 254", Doc("", Conn(R"("owner_host_alias":"9)" + Repeat('a', 253) + "\"")),
       "device profile contains an invalid Owner SSH host alias"},
      {"host alias characters", Doc("", Conn(R"("owner_host_alias":"Web1.lan:22_a-b")")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.content);
    if (c.message.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(got) << got.error().Message();
    } else if (got) {
      ADD_FAILURE() << "accepted";
    } else if (c.prefix) {
      EXPECT_TRUE(got.error().Message().starts_with(c.message)) << got.error().Message();
      // The message must go on after the prefix, which shows that the decoder's own reason was
      // kept.
      EXPECT_GT(got.error().Message().size(), c.message.size());
    } else {
      // Compares the full text, so added or reworded parts fail as well.
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

// Compares the whole Config, so a member that is dropped or stored in the wrong field is noticed
// without a check of its own.
TEST(Parse, ReadsEveryMember) {
  // The values are chosen to show mix-ups: 7 and 9 minutes reveal swapped idle times, and the
  // explicit false for owner_enabled must stay distinct from an absent value.
  auto got = Parse(Doc(
      R"("relay_address_overrides":{"relay.example":"10.0.0.1"},"p2p_stun":["stun:1.2.3.4:3478"],)"
      R"("relay_interface":"eth0","transport_mode":"auto","session_idle_minutes":7,)"
      R"("connection_idle_minutes":9,"selected_instance":"i1",)"
      R"("native_ssh_aliases":{"i1":{"current":"web","history":["old"],"deleted":["gone"]}},)"
      R"("capabilities":{"owner_default":true,"vibecoding_owner":false,"tunnel_disabled":true})",
      Conn(R"("transport_mode":"relay-only","relay_ca":"/ca.pem","relay_server_name":"r.example",)"
           R"("owner_enabled":false,"owner_host_alias":"web","owner_ssh_user":"admin",)"
           R"("tunnel_enabled":true,"p2p_port_prediction":true)")));
  // Stops here on an error, because the last line dereferences the result.
  ASSERT_TRUE(got) << got.error().Message();
  Config want;
  want.RelayAddressOverrides = {{"relay.example", "10.0.0.1"}};
  want.P2PSTUN = {"stun:1.2.3.4:3478"};
  want.RelayInterface = "eth0";
  want.TransportMode = "auto";
  want.SessionIdleMinutes = 7;
  want.ConnectionIdleMinutes = 9;
  // The names are given by position: current, then history, then deleted.
  want.NativeSSHAliases = {{"i1", SSHNames{"web", {"old"}, {"gone"}}}};
  want.StatePath = "/s/state.json";
  want.KeyDir = "/s/keys";
  want.KeyStore = "file";
  want.SelectedInstance = "i1";
  // Designated initializers must follow the order in which the struct declares its members, so
  // keep that order when adding one.
  want.Connections = {DeviceConnection{
      .TransportMode = "relay-only",
      .P2PPortPrediction = true,
      .Subject = "web",
      .Instance = "i1",
      .RelayURL = "wss://relay.example/v1/connect",
      .Route = "r1",
      .TokenFile = "/t/token",
      .RelayCA = "/ca.pem",
      .RelayServerName = "r.example",
      .OwnerEnabled = false,
      .OwnerHostAlias = "web",
      .OwnerSSHUser = "admin",
      .TunnelEnabled = true,
  }};
  want.Capabilities = {.OwnerDefault = true, .VibecodingOwner = false, .TunnelDisabled = true};
  EXPECT_EQ(*got, want);
}

// GoogleTest creates a new fixture object for each test, so every test gets its own directory and
// may reuse file names.
class LoadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array, and dir_
    // can be set only after the call.
    char tmpl[] = "/tmp/adminconfig-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Symbolic links are removed themselves and not followed; the FIFO and the socket entry go with
  // the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path. The name may contain directories, but they must exist already, because
  // opening a stream does not create them.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0600) {
    std::string path = dir_ + "/" + std::string(name);
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the mode changes and before a test loads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Set explicitly because the mode of a new file depends on the umask. Doing it after writing
    // also lets a case ask for a read-only file such as 0400.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // A valid file padded with trailing blanks to exactly size bytes.
  std::string WriteSized(std::string_view name, size_t size) {
    std::string content = Doc();
    // JSON allows blanks after the value, so the padded file still parses. The size must be at
    // least the length of Doc(), or resize would cut the text short.
    content.resize(size, ' ');
    return Write(name, content);
  }

  std::string dir_;
};

// Each refused path must give the same message, whether the reader reports the reason or Load
// finds it through stat.
TEST_F(LoadFile, SizeTypeAndMode) {
  struct Case {
    std::string name;
    std::string path;
    bool ok;
  };
  const std::string private_file = Write("private.json", Doc());
  // Links are followed, and the mode that counts is the target's: this one leads to a 0600 file
  // and loads, while the next leads to a 0640 file and is refused.
  const std::string link = dir_ + "/link.json";
  ASSERT_EQ(::symlink(private_file.c_str(), link.c_str()), 0);
  const std::string open_link = dir_ + "/open-link.json";
  const std::string group_readable = Write("g.json", Doc(), 0640);
  ASSERT_EQ(::symlink(group_readable.c_str(), open_link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo.json";
  // Mode 0600 leaves the type as the only fault. A plain blocking open for reading would wait for
  // a writer, so a mistake here shows as a hanging test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir_ + "/dir.json";
  // Mode 0700 has no group or other bits, so the directory is refused for its type alone.
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  const std::string sock = dir_ + "/sock.json";
  // A socket file cannot be opened with open(), so this case reaches the stat fallback in Load.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed first, because the copy below writes no terminating NUL and relies on the zeros after
  // the path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less leaves room for that final zero byte.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  // Binding creates the file system entry; the descriptor stays open until the cases have run.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(sock.c_str(), 0600);

  // Mode 0604 sets only the read bit for others, which is enough to be refused. Mode 0400 passes,
  // as the owner needs no write permission for loading.
  const Case cases[] = {
      {"private file", private_file, true},
      {"exactly 65,536 bytes", WriteSized("max.json", kMaxFileSize), true},
      {"65,537 bytes", WriteSized("big.json", kMaxFileSize + 1), false},
      {"mode 0640", group_readable, false},
      {"mode 0604", Write("o.json", Doc(), 0604), false},
      {"mode 0400", Write("ro.json", Doc(), 0400), true},
      {"link to a private file", link, true},
      {"link to a group-readable file", open_link, false},
      {"directory", subdir, false},
      {"FIFO (must not block)", fifo, false},
      {"socket", sock, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Load(c.path);
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      // Full equality also shows that no "load" prefix was put in front.
      EXPECT_EQ(got.error().Message(), kUnsafe);
    }
  }
  ::close(fd);
}

// With no file there, stat fails as well, so Load must return the reader's error and not the
// message about permissions.
TEST_F(LoadFile, MissingFileKeepsNotFoundTestable) {
  const std::string path = dir_ + "/absent.json";
  auto got = Load(path);
  ASSERT_FALSE(got);
  // Holds only while Load wraps the cause; putting its text into a new error would break callers
  // that test for a missing file.
  EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist));
  EXPECT_TRUE(got.error().Message().starts_with("load local Quarrix device configuration: "))
      << got.error().Message();
  // The prefix does not name the file, so the path has to come from the wrapped cause.
  EXPECT_NE(got.error().Message().find(path), std::string::npos);
}

// The file passes the checks on type, mode and size, so the error is the one from Validate,
// without a prefix from Load.
TEST_F(LoadFile, ContentErrorsComeFromTheChecks) {
  auto got = Load(Write("bad.json", Doc(R"("key_store":"x")")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "local Quarrix configuration contains an unsupported key store");
}

// Points the user configuration directory at the temporary one, so the test does not depend on the
// files of whoever runs it.
TEST_F(LoadFile, EmptyPathIsTheDefaultPath) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv. An unset variable is kept apart
  // from an empty one, so that it can be unset again below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  // Both this call and Load("") must run while the variable is changed.
  auto path = DefaultPath();
  // Write does not create directories, so the path below the configuration directory has to exist
  // first.
  ASSERT_TRUE(base::MkdirAllPrivate(dir_ + "/quarrix/desktop"));
  // The selected instance serves as a marker that this very file was read.
  Write("quarrix/desktop/config.json", Doc(R"("selected_instance":"i1")"));
  auto got = Load("");
  // The old value is restored before the results are checked, because a failed ASSERT returns at
  // once and would leave the changed value to later tests.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, dir_ + "/quarrix/desktop/config.json");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->SelectedInstance, "i1");
}

// Two devices share the subject "web"; a third's instance is "web".
Config ResolveFixture() {
  Config cfg;
  cfg.RelayAddressOverrides = {{"relay.example", "10.0.0.1"}};
  cfg.P2PSTUN = {"stun:1.2.3.4:3478"};
  cfg.RelayInterface = "eth0";
  // Differs from the "auto" of the second connection, so a test can tell a connection's own mode
  // from the fallback.
  cfg.TransportMode = "relay-only";
  cfg.SessionIdleMinutes = 30;
  cfg.ConnectionIdleMinutes = 10;
  cfg.StatePath = "/s/state.json";
  cfg.KeyDir = "/s/keys";
  cfg.KeyStore = "file";
  // Routes, relay URLs and token files differ between the entries, so settings taken from the
  // wrong one are noticed.
  cfg.Connections = {
      {.Subject = "web",
       .Instance = "a",
       .RelayURL = "wss://r1/v1/connect",
       .Route = "ra",
       .TokenFile = "/ta"},
      {.TransportMode = "auto",
       .P2PPortPrediction = true,
       .Subject = "web",
       .Instance = "b",
       .RelayURL = "wss://r2/v1/connect",
       .Route = "rb",
       .TokenFile = "/tb",
       .RelayCA = "/ca",
       .RelayServerName = "r2.example"},
      {.Subject = "db",
       .Instance = "web",
       .RelayURL = "wss://r3/v1/connect",
       .Route = "rc",
       .TokenFile = "/tc"},
      {.Subject = "solo",
       .Instance = "c",
       .RelayURL = "wss://r4/v1/connect",
       .Route = "rd",
       .TokenFile = "/td"},
  };
  return cfg;
}

// An identity matches by subject, by instance or by both joined with "@", ignoring blanks around
// the selector but not upper and lower case.
TEST(Resolve, SelectorRules) {
  const Config cfg = ResolveFixture();
  struct Case {
    std::string selector;
    std::string instance;  // of the match; empty when an error is expected
    std::string message;
  };
  // "web" matches three entries, two by subject and one by instance, and is refused, while "web@b"
  // matches one. In the last case the blanks are trimmed before the selector is quoted, so the
  // message shows the quote and the control byte escaped but no spaces.
  const Case cases[] = {
      {"", "", "device selector is required"},
      {" \t\n", "", "device selector is required"},
      {"web", "", R"(device selector "web" is ambiguous; use subject@instance)"},
      {"b", "b", ""},
      {"web@b", "b", ""},
      {"  web@a \n", "a", ""},
      {"db", "web", ""},
      {"solo", "c", ""},
      {"c", "c", ""},
      {"SOLO", "", R"(device "SOLO" has no local connection profile)"},
      {" nope\"\x01 ", "", R"(device "nope\"\x01" has no local connection profile)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto got = cfg.Resolve(c.selector);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The connection and the client settings are filled separately, so both are checked to
      // belong to the same device.
      EXPECT_EQ(got->Connection.Instance, c.instance);
      EXPECT_EQ(got->Client.AgentInstance, c.instance);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

// The selector equals both the subject and the instance of the only entry. Counting each
// comparison would give two matches and a wrong report of ambiguity.
TEST(Resolve, OneConnectionMatchingTwoWaysCountsOnce) {
  Config cfg;
  cfg.Connections = {{.Subject = "x", .Instance = "x"}};
  auto got = cfg.Resolve("x");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Connection.Subject, "x");
}

// Compares the whole structure, including members that ClientFor does not set, such as Reuse and
// ConnectTimeout, which must keep their defaults.
TEST(Resolve, BuildsTheClientConfig) {
  const Config cfg = ResolveFixture();
  auto got = cfg.Resolve("web@b");
  ASSERT_TRUE(got) << got.error().Message();
  const ClientConfig want{
      .RelayAddressOverrides = cfg.RelayAddressOverrides,
      .P2PSTUN = cfg.P2PSTUN,
      .P2PPortPrediction = true,
      .RelayInterface = "eth0",
      .TransportMode = "auto",
      .SessionIdleMinutes = 30,
      .ConnectionIdleMinutes = 10,
      .Reuse = false,
      .BrokerSocket = "",
      .StatePath = "/s/state.json",
      .KeyDir = "/s/keys",
      .KeyStore = "file",
      .RelayURL = "wss://r2/v1/connect",
      .Route = "rb",
      .TokenFile = "/tb",
      .RelayCA = "/ca",
      .RelayServerName = "r2.example",
      .AgentSubject = "web",
      .AgentInstance = "b",
      .ConnectTimeout = std::chrono::nanoseconds(0),
  };
  EXPECT_EQ(got->Client, want);
  // The result also carries the full connection, the second entry of the fixture.
  EXPECT_EQ(got->Connection, cfg.Connections[1]);

  // A connection without its own mode takes the file's.
  auto first = cfg.Resolve("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Client.TransportMode, "relay-only");
  EXPECT_FALSE(first->Client.P2PPortPrediction);
}

TEST(Helpers, OwnerAndCapabilityRules) {
  struct Case {
    std::optional<bool> owner_enabled;
    bool owner_default;
    bool want;
  };
  // The first two rows leave the connection's value absent, so the default decides; in the last
  // two the explicit value wins against an opposite default.
  const Case cases[] = {
      {std::nullopt, false, false},
      {std::nullopt, true, true},
      {true, false, true},
      {false, true, false},
  };
  for (const Case& c : cases) {
    // A new Config for each case keeps one default from leaking into the next.
    Config cfg;
    cfg.Capabilities.OwnerDefault = c.owner_default;
    EXPECT_EQ(cfg.OwnerEnabled({.OwnerEnabled = c.owner_enabled}), c.want);
  }
  Config cfg;
  // An absent value counts as enabled here; only an explicit false turns it off.
  EXPECT_TRUE(cfg.VibecodingOwnerEnabled());
  cfg.Capabilities.VibecodingOwner = false;
  EXPECT_FALSE(cfg.VibecodingOwnerEnabled());
  cfg.Capabilities.VibecodingOwner = true;
  EXPECT_TRUE(cfg.VibecodingOwnerEnabled());

  EXPECT_EQ(DeviceConnection{}.EffectiveTransportMode("relay-only"), "relay-only");
  EXPECT_EQ(DeviceConnection{.TransportMode = "auto"}.EffectiveTransportMode("relay-only"), "auto");
  EXPECT_EQ(DeviceConnection{}.OwnerUser(), "root");
  EXPECT_EQ(DeviceConnection{.OwnerSSHUser = "admin"}.OwnerUser(), "admin");
}

// The lengths meet the limit from both sides: one letter plus 63 makes 64 and passes, plus 64
// makes 65 and fails. "admin\n" shows that the last character is checked too.
TEST(Helpers, ValidOwnerUser) {
  const std::pair<std::string, bool> cases[] = {
      {"root", true},
      {"_svc", true},
      {"a.b-c_9", true},
      {"A", true},
      {"a" + Repeat('b', 63), true},
      {"", false},
      {"9admin", false},
      {"-admin", false},
      {".admin", false},
      {"a" + Repeat('b', 64), false},
      {"ad min", false},
      {"ad$min", false},
      {"admin\n", false},
  };
  for (const auto& [user, want] : cases) EXPECT_EQ(ValidOwnerUser(user), want) << user;
}

// Each refused root breaks one part of the form: "/C:" is too short, "C:/" lacks the leading
// slash, "/1:/" has no letter, and "/CC:/" has its colon one place too late. One matching root
// among others is enough, in either case of letter.
TEST(Helpers, WindowsFileRoots) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},        {{"/C:/"}, true},       {{"/home", "/d:/Users"}, true},
      {{"/C:"}, false},   {{"C:/"}, false},       {{"/1:/"}, false},
      {{"/CC:/"}, false}, {{"/", "/tmp"}, false},
  };
  for (const auto& [roots, want] : cases) {
    // An empty list has no first element to print, so it gets a label of its own.
    EXPECT_EQ(WindowsFileRoots(roots), want) << (roots.empty() ? "(none)" : roots[0]);
  }
}

}  // namespace
}  // namespace quarrix::adminconfig
