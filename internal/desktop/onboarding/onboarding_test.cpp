#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/desktop/access.h"
#include "internal/desktop/app.h"
#include "internal/desktop/methods.h"
#include "internal/desktop/onboarding/internal.h"
#include "internal/desktop/test_support.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "testing/eventually.h"

namespace quarrix::desktop {

namespace {

namespace fs = std::filesystem;
using ::quarrix::testing::Eventually;

// The installer script as the tests play it: it records how it was run,
// sends the lines of its plan (script path + ".plan.json") to the core one
// by one, keeps each answer, then acts as the plan says.
constexpr std::string_view kFakeScript = R"PY(
import json, os, subprocess, sys, time
plan = json.load(open(os.path.abspath(__file__) + ".plan.json"))
fds = sorted(int(x) for x in os.listdir("/proc/self/fd"))
env = {k: v for k, v in os.environ.items() if k.startswith("SORVENET_INSTALL_CORE_")}
with open(plan["record"], "w") as f:
    json.dump({"argv": sys.argv[1:], "env": env, "fds": fds}, f)
w = os.fdopen(3, "wb", buffering=0)
r = os.fdopen(4, "rb")
answers = []
for line in plan.get("lines", []):
    try:
        w.write(line.encode() + b"\n")
    except OSError:
        pass
    answers.append(r.readline().decode())
with open(plan["record"] + ".answers", "w") as f:
    json.dump(answers, f)
if "add_connection" in plan:
    path = plan["config"]
    cfg = json.load(open(path))
    cfg.setdefault("connections", []).append(plan["add_connection"])
    tmp = path + ".script"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, json.dumps(cfg, indent=2).encode())
    os.close(fd)
    os.replace(tmp, path)
if "signal" in plan:
    open(plan["signal"], "w").close()
if "wait_for" in plan:
    while not os.path.exists(plan["wait_for"]):
        time.sleep(0.01)
if plan.get("grandchild"):
    child = subprocess.Popen(["sleep", "1000"])
    open(plan["grandchild"], "w").write(str(child.pid))
    time.sleep(1000)
sys.stdout.write(plan.get("stdout", ""))
sys.stdout.write("x" * plan.get("flood", 0))
sys.exit(plan.get("exit", 0))
)PY";

// Two ids of the accepted form, 32 lowercase hexadecimal digits. kID is usually the invitation a
// step works on and kOtherID a second folder beside it.
const std::string kID = "0123456789abcdef0123456789abcdef";
const std::string kOtherID = "fedcba9876543210fedcba9876543210";
// The app's clock stands still at this second, so an invitation that expires exactly now, or one
// second later, can be tested without a race.
constexpr int64_t kNow = 1800000000;

// What the script recorded of how it was run.
struct Recorded {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  // The descriptors open in the script when it started, sorted by number. The listing of
  // /proc/self/fd needs a descriptor itself, so one extra number can appear.
  std::vector<int64_t> fds;
  static constexpr auto Fields() {
    using base::J;
    using R = Recorded;
    return base::FieldList(J("argv", &R::argv), J("env", &R::env), J("fds", &R::fds));
  }
};

// A request as the core expects it, a JSON array of words. The line feed that ends a request is
// added by the script, not here.
std::string Line(const std::vector<std::string>& words) { return base::ToJSON(words); }

// Gives the hexadecimal SHA-256 digest of data, not data itself in hexadecimal: 32 bytes make 64
// digits, the length ApproveInstallation asks of a fingerprint.
std::string Hex(std::string_view data) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(data));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

}  // namespace

struct OnboardingTestPeer {
  static base::Result<std::string> run(App& a, const std::vector<std::string>& args,
                                       const onboardingTools& tools) {
    return a.onboarding().runOnboarding(args, tools);
  }
};

namespace {

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the app is used, as the checks on ids and subjects match against these
    // patterns.
    ASSERT_TRUE(CompilePatterns());
    // Marks that need escaping reach the answers through paths in messages.
    config_dir = dir / "desk<&>top";
    config_path = config_dir + "/config.json";
    root = config_dir + "/invitations";
    DesktopConfig c = ValidConfig();
    c.StatePath = dir / "adm<in>&/state.json";
    c.KeyDir = dir / "adm<in>&/keys";
    c.KeyStore = "file";
    ASSERT_TRUE(writeConfig(config_path, c));
    script = dir / "fake.py";
    WriteMode(script, std::string(kFakeScript), 0700);
    // Only Python and Script have to exist, because they are really run. The other paths and
    // addresses are merely handed to the script as arguments, so made-up values do.
    tools = {.Python = "/usr/bin/python3", .Script = script, .Package = "/pkg/linux",
             .Verifier = "/usr/bin/verify", .CLI = "/usr/bin/quarrix-cli",
             .RelaySSH = "enroll@relay.example", .BaseURL = "https://relay.example/enroll",
             .RelayURL = "wss://relay.example/v1/connect", .Sequence = "7"};
    WriteTools();
    // The clock reads the fixture's member at each call. The time limit is passed by value, so a
    // changed stepTimeout has an effect only if it is set before this line.
    auto made = App::NewAppWith({.configPath = config_path,
                                 .now = [this] { return base::FromUnix(now); },
                                 .onboardingStepTimeout = stepTimeout});
    ASSERT_TRUE(made) << made.error().Message();
    app = std::move(*made);
  }

  // Writes the current tools; a test that changes them calls this again, as the console reads the
  // file rather than this struct.
  void WriteTools() { WriteMode(config_dir + "/onboarding.json", base::ToJSON(tools)); }

  // The plan of the script's next run.
  void Plan(base::JsonValue plan) {
    // The record path is added to each plan here, so tests never name it. The script opens it
    // first of all, which makes an absent record the sign that no script ran.
    plan.Members().push_back({"record", base::JsonValue::String(record())});
    WriteMode(script + ".plan.json", base::EncodeJSON(plan));
  }
  std::string record() const { return dir / "record.json"; }
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    // The script writes this file only after its last line was answered or its read met the end of
    // the answers. A line without an answer appears as an empty string.
    EXPECT_TRUE(base::FromJSON(ReadAll(record() + ".answers"), out));
    return out;
  }

  // An invitation folder as the script leaves it.
  void Invitation(const std::string& id, const std::string& subject, int64_t expires) {
    // The modes are set after creation because the folder's initial mode depends on the umask, and
    // the console insists on private folders for artifacts.
    const std::string folder = root + "/" + id;
    fs::create_directories(folder);
    ::chmod(root.c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    // The subject goes into the JSON unescaped, so it must hold no quotes or backslashes. The
    // "sequence" key is one the console's reader does not declare, which keeps its tolerance of
    // further keys under test.
    WriteMode(folder + "/local.json",
              "{\"platform\":\"linux\",\"goarch\":\"amd64\",\"subject\":\"" + subject +
                  "\",\"relay_url\":\"wss://relay.example/v1/connect\",\"expires_at\":" +
                  std::to_string(expires) + ",\"sequence\":\"7\"}");
    // Quotes, angle brackets and an ampersand in the command show whether it passes through
    // reading and JSON encoding unchanged in meaning.
    WriteMode(folder + "/install-command.txt", "curl -fsS 'https://relay.example/enroll/" + id +
                                                   "/install.sh' | sh -s -- <&'x'>\n");
  }

  TempDir dir;
  std::string config_dir, config_path, root, script;
  onboardingTools tools;
  int64_t now = kNow;
  // Long enough that ordinary tests never meet it; OnboardingHangTest lowers it.
  base::Duration stepTimeout = std::chrono::seconds(60);
  // Declared last and so destroyed first, while the clock it reads and the folder that holds its
  // files still exist.
  std::unique_ptr<App> app;
};

// Starts a plan with the requests to send, in order. An empty list gives a script that asks the
// core nothing.
base::JsonValue Lines(const std::vector<std::string>& lines) {
  base::JsonValue list = base::JsonValue::Array();
  for (const std::string& l : lines) list.Items().push_back(base::JsonValue::String(l));
  base::JsonValue plan = base::JsonValue::Object();
  plan.Members().push_back({"lines", std::move(list)});
  return plan;
}

// Takes the plan by value and returns it extended, so calls can be nested. The member is appended
// without a look for an earlier one of the same key.
base::JsonValue With(base::JsonValue plan, std::string key, base::JsonValue value) {
  plan.Members().push_back({std::move(key), std::move(value)});
  return plan;
}

TEST_F(OnboardingTest, PrepareRunsTheScriptAsSpecified) {
  // The fake script creates no invitation, so the folder that the step will read back has to be in
  // place beforehand.
  Invitation(kID, "web-01", kNow + 3600);
  tools.SSHPublicKey = "/keys/id_ed25519.pub";
  WriteTools();
  // Two invitation lines, the first with a folder that is not the console's. The expected result
  // is kID: the first line counts, and of its path only the last element, which is then looked up
  // in the console's own folder.
  Plan(With(Lines({}), "stdout",
            base::JsonValue::String("Working\nInvitation: /elsewhere/" + kID +
                                    "\nInvitation: " + root + "/" + kOtherID + "\n")));
  auto inv = app->onboarding().CreateInstallationInvitation("web-01");
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->ID, kID);
  EXPECT_EQ(inv->Command, ReadAll(root + "/" + kID + "/install-command.txt"));
  EXPECT_EQ(inv->Platform, "linux");
  EXPECT_EQ(inv->Architecture, "amd64");
  EXPECT_EQ(inv->ExpiresAt, kNow + 3600);

  Recorded rec;
  ASSERT_TRUE(base::FromJSON(ReadAll(record()), rec));
  // The order matters as well as the words, since the whole vector is compared. Without a platform
  // argument the step asks for linux and amd64, and the optional key comes last.
  const std::vector<std::string> want = {
      script, "prepare", "--platform", "linux", "--goarch", "amd64", "--package", "/pkg/linux",
      "--verifier", "/usr/bin/verify", "--cli", "/usr/bin/quarrix-cli", "--config", config_path,
      "--output", root, "--relay-ssh", "enroll@relay.example", "--base-url",
      "https://relay.example/enroll", "--relay-url", "wss://relay.example/v1/connect",
      "--subject", "web-01", "--sequence", "7", "--validity-hours", "4", "--ssh-public-key",
      "/keys/id_ed25519.pub"};
  // argv[0] of a Python script is the script itself.
  std::vector<std::string> got = {script};
  got.insert(got.end(), rec.argv.begin(), rec.argv.end());
  EXPECT_EQ(got, want);
  // The script keeps just the variables with this prefix, so equality shows that the console sets
  // these three and no fourth. The numbers match the descriptors the script opens.
  EXPECT_EQ(rec.env, (std::map<std::string, std::string>{
                         {"SORVENET_INSTALL_CORE_WRITE_FD", "3"},
                         {"SORVENET_INSTALL_CORE_READ_FD", "4"},
                         {"SORVENET_INSTALL_CORE_CLI", "/usr/bin/quarrix-cli"}}));
  // 0 to 4, and the one the listing itself opened: nothing else leaked.
  ASSERT_GE(rec.fds.size(), 5u);
  EXPECT_EQ(std::vector<int64_t>(rec.fds.begin(), rec.fds.begin() + 5),
            (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Five expected descriptors and at most one more for the listing; a seventh would be one
  // inherited from the console.
  EXPECT_LE(rec.fds.size(), 6u);
}

TEST_F(OnboardingTest, PrepareOutcomes) {
  Invitation(kID, "web-01", kNow + 3600);
  struct Case {
    std::string name;
    base::JsonValue plan;
    // For the last case the text is 12 characters of "Invitation: ", the root, a slash, 32 digits
    // and a line feed, which makes 46 plus the root's length. The flood fills the rest, so the
    // output comes to exactly the limit and is accepted.
    std::string error;  // empty: the invitation
  } cases[] = {
      {"no invitation line", With(Lines({}), "stdout", base::JsonValue::String("done\n")),
       "installer did not return an invitation"},
      {"last element not an id",
       With(Lines({}), "stdout", base::JsonValue::String("Invitation: " + root + "/ABC\n")),
       "installer did not return an invitation"},
      {"line not at the start",
       With(Lines({}), "stdout", base::JsonValue::String(" Invitation: " + root + "/" + kID)),
       "installer did not return an invitation"},
      {"no line feed at the end",
       With(Lines({}), "stdout", base::JsonValue::String("Invitation: " + root + "/" + kID)), ""},
      {"failing script",
       With(With(Lines({}), "stdout", base::JsonValue::String("Invitation: " + root + "/" + kID)),
            "exit", base::JsonValue::Number("3")),
       kStepFailed},
      {"output past its bound",
       With(Lines({}), "flood", base::JsonValue::Number(std::to_string(kOnboardingOutputLimit + 1))),
       kStepFailed},
      {"output at its bound",
       With(With(Lines({}), "stdout", base::JsonValue::String("Invitation: " + root + "/" + kID + "\n")),
            "flood",
            base::JsonValue::Number(std::to_string(kOnboardingOutputLimit - 46 - root.size()))),
       ""},
  };
  // Each round overwrites the plan, while the invitation folder stays the same. The failing script
  // also prints a good invitation line, so its case shows that the exit status outweighs the
  // output.
  for (Case& c : cases) {
    Plan(c.plan);
    auto inv = app->onboarding().CreateInstallationInvitationForPlatform("web-01", "linux-amd64");
    if (c.error.empty()) {
      EXPECT_TRUE(inv) << c.name << ": " << inv.error().Message();
    } else {
      ASSERT_FALSE(inv) << c.name;
      EXPECT_EQ(inv.error().Message(), c.error) << c.name;
    }
  }
}

TEST_F(OnboardingTest, RefusalsBeforeAnyScript) {
  // Clears the way for the last check, which takes a missing record as proof that no script was
  // started.
  fs::remove(record());
  struct Case {
    // The lengths lie just outside the allowed 3 to 64: "ab" has two characters and the long name
    // 65. The platform name is matched exactly, so a capital letter makes it unknown, while darwin
    // and windows are known but have no package entry here.
    std::string subject, platform, error;
  } cases[] = {
      {"ab", "linux-amd64", "use a 3–64 character device name: letters, digits, dot, underscore or hyphen"},
      {".web", "linux-amd64", "use a 3–64 character device name: letters, digits, dot, underscore or hyphen"},
      {std::string(65, 'a'), "linux-amd64", "use a 3–64 character device name: letters, digits, dot, underscore or hyphen"},
      {"web", "Linux-amd64", "unsupported installation platform"},
      {"web", "darwin-arm64", "signed darwin endpoint package is not configured"},
      {"web", "windows-amd64", "signed windows endpoint package is not configured"},
  };
  for (const Case& c : cases) {
    auto inv = app->onboarding().CreateInstallationInvitationForPlatform(c.subject, c.platform);
    ASSERT_FALSE(inv) << c.subject;
    EXPECT_EQ(inv.error().Message(), c.error) << c.subject << " " << c.platform;
  }
  struct Approve {
    // One digit short, an id with capitals, and 64 characters that are not hexadecimal. A bad id
    // gets the same message as a bad fingerprint.
    std::string id, fingerprint, error;
  } approvals[] = {
      {kID, std::string(63, 'a'), "enter the full SHA-256 fingerprint displayed by the device installer"},
      {"0123456789ABCDEF0123456789abcdef", std::string(64, 'a'), "enter the full SHA-256 fingerprint displayed by the device installer"},
      {kID, std::string(64, 'g'), "enter the full SHA-256 fingerprint displayed by the device installer"},
  };
  for (const Approve& a : approvals) {
    base::Status st = app->onboarding().ApproveInstallation(a.id, a.fingerprint);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), a.error);
  }
  // Holds for the refused invitations and the refused approvals together, as nothing removes the
  // record in between.
  EXPECT_FALSE(fs::exists(record()));  // no script ran
}

TEST_F(OnboardingTest, ToolsAndPlatforms) {
  const std::string path = config_dir + "/onboarding.json";
  // The accepted text, from which the cases build their variants. Trailing spaces leave the JSON
  // valid, so padding it to 16384 and 16385 bytes tests the size bound and nothing else.
  const std::string good = ReadAll(path);
  struct Case {
    std::function<void()> arrange;
    std::string error;  // empty: accepted
  } cases[] = {
      {[&] { fs::remove(path); }, "local installation service is not configured (onboarding.json)"},
      {[&] {
         WriteMode(dir / "tools.json", good);
         fs::remove(path);
         // The target is a private regular file with good content, so the link alone is the reason
         // for the refusal.
         fs::create_symlink(dir / "tools.json", path);
       },
       "unsafe onboarding configuration"},
      {[&] { WriteMode(path, good, 0644); }, "unsafe onboarding configuration"},
      {[&] { WriteMode(path, good + std::string(16385 - good.size(), ' ')); },
       "unsafe onboarding configuration"},
      {[&] { WriteMode(path, good + std::string(16384 - good.size(), ' ')); }, ""},
      {[&] {
         onboardingTools t = tools;
         t.Script = "fake.py";
         WriteMode(path, base::ToJSON(t));
       },
       "onboarding tooling requires absolute local paths"},
      {[&] {
         onboardingTools t = tools;
         t.SSHPublicKey = "id.pub";
         WriteMode(path, base::ToJSON(t));
       },
       "optional SSH public key requires an absolute local path"},
      {[&] { WriteMode(path, "{\"relay_url\":\"wss://r.example\",\"future\":1," + good.substr(1)); }, ""},
  };
  // The file is removed before it is rewritten because a case may have left a link or a wider mode
  // at this path. GetInstallationRelay serves as the probe: with no hosted service configured it
  // reads the tools and passes their error on.
  for (const Case& c : cases) {
    fs::remove(path);
    WriteMode(path, good);
    c.arrange();
    auto relay = app->onboarding().GetInstallationRelay();
    if (c.error.empty()) {
      EXPECT_TRUE(relay) << relay.error().Message();
    } else {
      ASSERT_FALSE(relay) << c.error;
      EXPECT_EQ(relay.error().Message(), c.error);
    }
  }

  onboardingTools t = tools;
  // Three situations in one table: darwin has a complete entry, windows has a relative path, and
  // linux has no entry and so keeps the general package. A bad entry does no harm to the other
  // platforms, since only the one asked for is looked at.
  t.Packages["darwin-arm64"] = {"/pkg/darwin", "9"};
  t.Packages["windows-amd64"] = {"pkg/windows", "9"};
  auto linux_target = installationTarget("linux-amd64", t);
  ASSERT_TRUE(linux_target);
  EXPECT_EQ(linux_target->tools.Package, "/pkg/linux");
  auto darwin = installationTarget("darwin-arm64", t);
  ASSERT_TRUE(darwin);
  EXPECT_EQ(darwin->goarch, "arm64");
  EXPECT_EQ(darwin->tools.Package, "/pkg/darwin");
  EXPECT_EQ(darwin->tools.Sequence, "9");
  auto windows = installationTarget("windows-amd64", t);
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().Message(), "invalid endpoint package configuration");
}

// The core's answers over the real pipes, to the lines a hostile script
// might send, in prepare mode and in approve mode.
TEST_F(OnboardingTest, CoreAnswersHostileLines) {
  // The last line of the prepare list really exports the controller's identity, so there has to be
  // one.
  ASSERT_TRUE(app->core().currentClient()->InitIdentity("console", ""));
  const DesktopConfig cfg = app->core().GetConfig();
  Invitation(kID, "web-01", kNow + 3600);
  const std::string folder = root + "/" + kID;
  // The exact state, key folder and key store of the console's configuration. Requests that name
  // another state file, or leave these flags out, are refused.
  const std::vector<std::string> id_flags = {"--state", cfg.StatePath, "--key-dir", cfg.KeyDir,
                                             "--key-store", "file"};
  auto exportLine = [&](std::vector<std::string> extra) {
    std::vector<std::string> words = {"identity", "export"};
    words.insert(words.end(), id_flags.begin(), id_flags.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return Line(words);
  };
  // One word above the accepted count, refused as a malformed request before its words are looked
  // at.
  std::vector<std::string> words33(33, "x");
  std::vector<std::string> words32 = {"identity", "export"};
  // Exactly 32 words passes the count. The flags are then read in pairs, "--out" with the value
  // "--out", and the second pair is the duplicate that the expected error names.
  words32.resize(32, "--out");
  struct Case {
    std::string line, stdout_text, error;
  } prepare[] = {
      {"[]", "", "invalid installation Core request"},
      {"[\"identity\"]", "", "invalid installation Core request"},
      {"{\"identity\":\"export\"}", "", "invalid installation Core request"},
      {"[\"identity\",\"export\",3]", "", "invalid installation Core request"},
      {"not json", "", "invalid installation Core request"},
      {Line(words33), "", "invalid installation Core request"},
      {Line(words32), "", "unexpected or duplicate installation argument"},
      {exportLine({"--out", root + "/notanid/admin-bundle.cbor"}), "", "installation artifact outside the approved invitation"},
      {exportLine({"--out", folder + "/other.cbor"}), "", "installation artifact outside the approved invitation"},
      {exportLine({"--out", folder + "/../../" + kID + "/admin-bundle.cbor"}), "", "installation artifact outside the approved invitation"},
      {exportLine({"--out", folder + "/admin-bundle.cbor", "--out", folder + "/admin-bundle.cbor"}), "", "unexpected or duplicate installation argument"},
      {exportLine({"--out"}), "", "missing installation argument"},
      {exportLine({"--out", ""}), "", "missing installation argument"},
      {Line({"identity", "export", "--state", dir / "other/state.json", "--key-dir", cfg.KeyDir,
             "--key-store", "file", "--out", folder + "/admin-bundle.cbor"}),
       "", "installation cannot select a different controller identity"},
      {Line({"identity", "export", "--out", folder + "/admin-bundle.cbor"}), "",
       "installation cannot select a different controller identity"},
      {Line({"pairing", "request", "--out", folder + "/request.cbor"}), "",
       "installation operation requires its completed device identity"},
      {Line({"inspect", "i1", "--config", config_path, "--json"}), "",
       "installation operation requires its completed device identity"},
      {exportLine({"--out", folder + "//admin-bundle.cbor"}), "", ""},
  };
  // The lines go through a single run of the script in the order of the table, which also shows
  // that a refused request does not end the service.
  std::vector<std::string> lines;
  for (const Case& c : prepare) lines.push_back(c.line);
  Plan(With(Lines(lines), "stdout", base::JsonValue::String("Invitation: " + folder + "\n")));
  auto inv = app->onboarding().CreateInstallationInvitation("web-01");
  ASSERT_TRUE(inv) << inv.error().Message();
  std::vector<std::string> answers = Answers();
  ASSERT_EQ(answers.size(), std::size(prepare));
  for (size_t i = 0; i < answers.size(); i++) {
    // The answers are compared as bytes, line feed included. An accepted export gives an empty
    // stdout and no error, so the error key is left out of its answer.
    onboardingCoreResponse want{.Stdout = prepare[i].stdout_text, .Error = prepare[i].error};
    EXPECT_EQ(answers[i], base::ToJSON(want) + "\n") << prepare[i].line;
  }
  // The line with the doubled slash is the only accepted one, so this file comes from it: the path
  // was cleaned before it was compared.
  const std::string bundle = ReadAll(folder + "/admin-bundle.cbor");
  ASSERT_FALSE(bundle.empty());

  // Approve: the device's bundle is any bytes of the approved digest here.
  WriteMode(folder + "/agent-bundle.cbor", "device bundle");
  // The digest of the bytes just written, which makes the approval match this bundle. The refusals
  // below therefore have other causes than the fingerprint.
  const std::string fp = Hex("device bundle");
  const std::string bundle_path = folder + "/agent-bundle.cbor";
  auto pairingLine = [&](std::string second, std::vector<std::string> extra) {
    std::vector<std::string> words = {"pairing", std::move(second)};
    words.insert(words.end(), id_flags.begin(), id_flags.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return Line(words);
  };
  // The second folder exists and is private, so a request to write there can be refused only
  // because another invitation was approved. In prepare mode a sibling folder is allowed, as the
  // "dot-dot inside" case of ArtifactTricks shows.
  fs::create_directories(root + "/" + kOtherID);
  ::chmod((root + "/" + kOtherID).c_str(), 0700);
  // The first line was acceptable in prepare mode, word for word but for the path's spelling; in
  // approve mode the same operation is refused.
  Case approve[] = {
      {exportLine({"--out", folder + "/admin-bundle.cbor"}), "", "installation operation requires its completed device identity"},
      {pairingLine("request", {"--agent-bundle", folder + "//agent-bundle.cbor", "--out", folder + "/request.cbor"}), "",
       "installation selected another public identity"},
      {pairingLine("request", {"--agent-bundle", bundle_path, "--out", root + "/" + kOtherID + "/request.cbor"}), "",
       "installation artifact outside the approved invitation"},
      {pairingLine("confirm", {"--request", folder + "/request.cbor", "--response", folder + "/response.cbor",
                               "--out", folder + "/confirmation.cbor"}), "",
       "pairing request targets a different approved identity"},
      {pairingLine("bogus", {}), "", "installation operation requires its completed device identity"},
      {Line({"exec", "i1", "--config", config_path, "--json", "--owner", "--", "/usr/bin/id", "-un"}), "",
       "installation operation requires its completed device identity"},
  };
  lines.clear();
  for (const Case& c : approve) lines.push_back(c.line);
  Plan(Lines(lines));
  ASSERT_TRUE(app->onboarding().ApproveInstallation(kID, fp)) << "fake script exits 0";
  answers = Answers();
  ASSERT_EQ(answers.size(), std::size(approve));
  for (size_t i = 0; i < answers.size(); i++) {
    onboardingCoreResponse want{.Stdout = approve[i].stdout_text, .Error = approve[i].error};
    EXPECT_EQ(answers[i], base::ToJSON(want) + "\n") << approve[i].line;
  }
  // The script's requests were all refused, yet it exits with 0, and this record follows the
  // step's success.
  EXPECT_TRUE(fs::exists(folder + "/completed.json"));
  EXPECT_FALSE(fs::exists(root + "/" + kOtherID + "/request.cbor"));

  // Another fingerprint than the bundle's: refused before anything is signed.
  Plan(Lines({pairingLine("request", {"--agent-bundle", bundle_path, "--out", folder + "/request.cbor"})}));
  // Capitals pass the entry check, so the step starts and the refusal comes from the core, which
  // compares the approved fingerprint with the bundle's digest.
  ASSERT_TRUE(app->onboarding().ApproveInstallation(kID, std::string(64, 'A')));
  answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "{\"stdout\":\"\",\"error\":\"installation fingerprint differs from Desktop approval\"}\n");
  // The digest is compared before any output is made, so no request file may be left.
  EXPECT_FALSE(fs::exists(folder + "/request.cbor"));

  // A device-client error passes as its message; the configuration
  // folder's name holds "<&>", and no answer carries those raw.
  fs::rename(cfg.StatePath, cfg.StatePath + ".away");
  // With the state file moved away the export has to fail inside the device client. The invitation
  // line carries a bare id here, which is enough because only the last path element is used.
  Plan(With(Lines({exportLine({"--out", folder + "/admin-bundle.cbor"})}), "stdout",
            base::JsonValue::String("Invitation: " + kID + "\n")));
  ASSERT_TRUE(app->onboarding().CreateInstallationInvitation("web-01"));
  answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  // The marks must arrive as JSON escapes. Decoding the answer afterwards makes sure that it is
  // still well formed and does hold a message.
  EXPECT_EQ(answers[0].find_first_of("<>&"), std::string::npos) << answers[0];
  onboardingCoreResponse decoded;
  ASSERT_TRUE(base::FromJSON(answers[0], decoded));
  EXPECT_FALSE(decoded.Error.empty());
  fs::rename(cfg.StatePath + ".away", cfg.StatePath);
}

// The artifact's folder and name, played against the core's checks with
// the folder looked at afterwards for anything written where it must not.
TEST_F(OnboardingTest, ArtifactTricks) {
  ASSERT_TRUE(app->core().currentClient()->InitIdentity("console", ""));
  const DesktopConfig cfg = app->core().GetConfig();
  Invitation(kID, "web-01", kNow + 3600);
  // A private folder outside the invitations with one known file. Its content and its number of
  // entries tell whether a write followed a link.
  const std::string elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  WriteMode(elsewhere + "/target", "keep");
  struct Case {
    std::string name;
    // Builds the situation on disk and returns the path to request. Each starts without the second
    // folder, because the loop removes it first.
    std::function<std::string()> arrange;  // the --out path
    std::string error;
  } cases[] = {
      {"open folder", [&] {
         const std::string f = root + "/" + kOtherID;
         fs::create_directories(f);
         ::chmod(f.c_str(), 0755);
         return f + "/admin-bundle.cbor";
       }, "unsafe installation artifact directory"},
      {"linked folder", [&] {
         // The link leads to a folder that is private itself, so the refusal is due to the link
         // and not to the mode of its target.
         fs::create_directory_symlink(elsewhere, root + "/" + kOtherID);
         return root + "/" + kOtherID + "/admin-bundle.cbor";
       }, "unsafe installation artifact directory"},
      {"missing folder", [&] { return root + "/" + kOtherID + "/admin-bundle.cbor"; },
       "unsafe installation artifact directory"},
      {"linked output", [&] {
         const std::string f = root + "/" + kOtherID;
         fs::create_directories(f);
         ::chmod(f.c_str(), 0700);
         // Here the folder is acceptable and only the last element is a link. Writing through it
         // would replace "keep" in the target.
         fs::create_symlink(elsewhere + "/target", f + "/admin-bundle.cbor");
         return f + "/admin-bundle.cbor";
       }, "unsafe installation artifact"},
      {"folder as output", [&] {
         const std::string f = root + "/" + kOtherID;
         fs::create_directories(f + "/admin-bundle.cbor");
         ::chmod(f.c_str(), 0700);
         return f + "/admin-bundle.cbor";
       }, "unsafe installation artifact"},
      {"dot-dot inside", [&] {
         const std::string f = root + "/" + kOtherID;
         fs::create_directories(f);
         ::chmod(f.c_str(), 0700);
         // Goes up from one invitation and down into another, which cleans to a path directly in
         // the second folder. Prepare mode accepts it, as the cleaned path still has the form
         // root, id, artifact name.
         return root + "/" + kID + "/../" + kOtherID + "/admin-bundle.cbor";
       }, ""},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link without following it, so clearing up after the "linked folder"
    // case leaves the outside folder alone.
    fs::remove_all(root + "/" + kOtherID);
    const std::string out = c.arrange();
    std::vector<std::string> words = {"identity", "export", "--state", cfg.StatePath, "--key-dir",
                                      cfg.KeyDir, "--key-store", "file", "--out", out};
    Plan(With(Lines({Line(words)}), "stdout", base::JsonValue::String("Invitation: " + kID + "\n")));
    // The step itself succeeds in each case, since the script ignores a refusal and prints the
    // prepared invitation. The verdict on the path is only in the answer.
    ASSERT_TRUE(app->onboarding().CreateInstallationInvitation("web-01")) << c.name;
    std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    onboardingCoreResponse want{.Error = c.error};
    EXPECT_EQ(answers[0], base::ToJSON(want) + "\n") << c.name;
    EXPECT_EQ(ReadAll(elsewhere + "/target"), "keep") << c.name;
    // One entry is the target itself; a second would be something written through the linked
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_regular_file(root + "/" + kOtherID + "/admin-bundle.cbor"));
    }
    // is_directory follows links, so the link is ruled out separately. In a real folder only the
    // name set up by the case may remain, which would expose a temporary file left by a refused
    // write.
    if (!c.error.empty() && fs::is_directory(root + "/" + kOtherID) &&
        !fs::is_symlink(root + "/" + kOtherID)) {
      for (const auto& e : fs::directory_iterator(root + "/" + kOtherID)) {
        EXPECT_EQ(e.path().filename(), "admin-bundle.cbor") << c.name;
      }
    }
  }
}

// A request line past its bound ends the service: the script's next read
// sees the end of the answers.
TEST_F(OnboardingTest, OverlongLineEndsTheService) {
  Invitation(kID, "web-01", kNow + 3600);
  // Two characters before the word and two after it add 4 to 65531, giving 65535 bytes. With the
  // line feed the line is exactly 65536 long, the largest accepted.
  const std::string at_bound = "[\"" + std::string(kCoreLineMax - 5, 'a') + "\"]";
  ASSERT_EQ(at_bound.size() + 1, kCoreLineMax);
  // The added space changes nothing in the JSON but takes the second line to 65537 bytes. The
  // third is short and shows that nothing is served after the overlong one.
  Plan(With(Lines({at_bound, at_bound + " ", "[]"}), "stdout",
            base::JsonValue::String("Invitation: " + kID + "\n")));
  ASSERT_TRUE(app->onboarding().CreateInstallationInvitation("web-01"));
  // The line at the bound is read whole and refused only for its content, a single word. The two
  // empty strings are reads at the end of the answers; the script survives its own failed writes
  // because it catches them.
  EXPECT_EQ(Answers(), (std::vector<std::string>{
                           "{\"stdout\":\"\",\"error\":\"invalid installation Core request\"}\n", "",
                           ""}));
}

// A request met after the step's deadline is refused as expired.
TEST(OnboardingCore, ExpiredRequests) {
  // Three pipes: requests in, answers out, and the stop signal, which is never used here. The
  // service ends because the write end of the requests is closed.
  int req[2], ans[2], stop[2];
  ASSERT_EQ(::pipe(req), 0);
  ASSERT_EQ(::pipe(ans), 0);
  ASSERT_EQ(::pipe(stop), 0);
  // The context has ended before the first line is read, so the outcome does not depend on timing.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The app pointer stays null, as neither line should get far enough to need the console.
  onboardingCoreScope scope;
  scope.mode = "prepare";
  // A well-formed request and one that is not an array. The second is still reported as invalid
  // rather than expired, so the form of a line is judged before the deadline.
  const std::string line = "[\"identity\",\"export\"]\n{}\n";
  ASSERT_EQ(::write(req[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(req[1]);
  serveOnboardingCore(ctx, scope, req[0], ans[1], stop[0]);
  ::close(ans[1]);
  char buf[512];
  // One read is enough: the service has returned, and both short answers already lie in the pipe.
  const ssize_t n = ::read(ans[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
            "{\"stdout\":\"\",\"error\":\"installation action expired\"}\n"
            "{\"stdout\":\"\",\"error\":\"invalid installation Core request\"}\n");
  for (int fd : {req[0], ans[0], stop[0], stop[1]}) ::close(fd);
}

class OnboardingHangTest : public OnboardingTest {
 protected:
  void SetUp() override {
    // Has to precede the base SetUp, which builds the app with this value.
    stepTimeout = std::chrono::seconds(2);
    OnboardingTest::SetUp();
  }
};

// A script that hangs with a grandchild holding its output ends at the
// deadline with its whole group; meanwhile settings and other steps are
// refused (the update seal included), and afterwards everything is free
// again.
TEST_F(OnboardingHangTest, DeadlineEndsTheGroup) {
  const std::string started = dir / "started";
  const std::string pid_file = dir / "grandchild";
  base::JsonValue plan = Lines({});
  plan = With(std::move(plan), "signal", base::JsonValue::String(started));
  // Makes the script start a sleeping child, write down its process id and then sleep itself, both
  // for far longer than the two seconds allowed. The child inherits the script's output, so
  // waiting for the end of that output would not end the step.
  plan = With(std::move(plan), "grandchild", base::JsonValue::String(pid_file));
  Plan(plan);
  // Through the page's object: the step is a running activity.
  Access access(app.get(), [] { return base::Ok(); });
  ASSERT_TRUE(access.Unlock());
  // The step blocks until its deadline, so it runs on another thread while this one tries the
  // refusals.
  auto step = std::async(std::launch::async, [&] {
    return CallMethod(access, "CreateInstallationInvitation", "[\"web-01\"]");
  });
  // The file exists a moment before its content does, so the wait also asks for text; otherwise
  // the conversion to a number below could meet an empty string.
  ASSERT_TRUE(Eventually([&] { return fs::exists(pid_file) && !ReadAll(pid_file).empty(); }));
  // The seal must be refused while an activity runs, and the step counts as one because it was
  // called through Access.
  EXPECT_FALSE(app->core().sealForUpdate());
  const pid_t grandchild = std::stoi(ReadAll(pid_file));

  // These calls return at once with an error instead of waiting for the running step. Their
  // arguments are well formed, so the refusal can only come from the step in progress.
  auto second = app->onboarding().CreateInstallationInvitation("web-02");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "an installation step is already running");
  base::Status approve = app->onboarding().ApproveInstallation(kID, std::string(64, 'a'));
  ASSERT_FALSE(approve);
  EXPECT_EQ(approve.error().Message(), "an installation step is already running");
  auto resume = app->onboarding().ResumeInstallation(kID);
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().Message(), "an installation step is already running");
  // Saves the configuration unchanged, which leaves the running step as the only ground for
  // refusal.
  base::Status save = app->core().SaveConfig(app->core().GetConfig());
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().Message(), "finish device installation before changing settings");

  // Waits for the deadline. The caller gets the same general message as for a failing script.
  auto inv = step.get();
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().Message(), kStepFailed);
  EXPECT_EQ(app->core().activityCount(), 0);
  // The grandchild went with the group (gone, or dead and left to whoever
  // reaps orphans here).
  EXPECT_TRUE(Eventually([&] {
    const std::string stat = ReadAll("/proc/" + std::to_string(grandchild) + "/stat");
    // The command name in this file stands in parentheses and may contain some itself, so the
    // search runs from the end. The state letter follows after ") ", hence the offset of 2; "Z" is
    // a process that is dead but not yet reaped.
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
  }));
  // With WNOHANG a living child would give 0 and a dead one its id; -1 means that this process has
  // no children left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours left unreaped
  std::unique_lock free(AppTestPeer::onboarding(*app), std::try_to_lock);
  EXPECT_TRUE(free.owns_lock());
  // Given back before the save, which was refused while a step was running and has to succeed now.
  free.unlock();
  EXPECT_TRUE(app->core().SaveConfig(app->core().GetConfig()));
}

// While an approve step runs, configuration writes keep the connection the
// script added to the file; the step's end takes the file's list over even
// when the script failed.
TEST_F(OnboardingTest, ApproveKeepsTheScriptsConnection) {
  Invitation(kID, "web-01", kNow + 3600);
  const std::string signal = dir / "added";
  const std::string go = dir / "go";
  DeviceConnection added = Profile("new-device", "web-01");
  base::JsonValue plan = Lines({});
  plan = With(std::move(plan), "config", base::JsonValue::String(config_path));
  plan = With(std::move(plan), "add_connection", *base::ParseJSON(base::ToJSON(added)));
  plan = With(std::move(plan), "signal", base::JsonValue::String(signal));
  plan = With(std::move(plan), "wait_for", base::JsonValue::String(go));
  // The script fails on purpose after adding its connection, to show that the connection outlives
  // a failed step.
  plan = With(std::move(plan), "exit", base::JsonValue::Number("1"));
  Plan(plan);
  auto step = std::async(std::launch::async, [&] {
    // The fingerprint matches no bundle, which does not matter here: the script sends no requests,
    // so it is never compared.
    return app->onboarding().ApproveInstallation(kID, std::string(64, 'a'));
  });
  // The script goes on whatever the checks below find.
  struct Release {
    std::string go;
    // Lets the script finish even when an assertion leaves the test early. The object is declared
    // after the future and so destroyed before it; the future of std::async waits for its task on
    // destruction, and without this file that would last until the step's time limit.
    ~Release() { WriteMode(go, ""); }
  } release{go};
  // The script creates this file after it has replaced the configuration, so from here on the new
  // connection is surely on disk while the console has not yet read it.
  ASSERT_TRUE(Eventually([&] { return fs::exists(signal); }));
  // A feature's own write under the main lock: an AI setting.
  base::Status ai = app->assistant().SaveAISettings(
      AISettings{"local", "http://127.0.0.1:11434/v1", "m", false, false});
  ASSERT_TRUE(ai) << ai.error().Message();
  {
    auto file = readConfigFile(config_path, DesktopConfig{});
    ASSERT_TRUE(file) << file.error().Message();
    // The console's write started from a configuration without the connection. One entry in the
    // file, together with the new AI mode, shows that the file's list was taken over before
    // writing, and the check on GetConfig shows the same for memory.
    ASSERT_EQ(file->Connections.size(), 1u);
    EXPECT_EQ(file->AI.Mode, "local");
    EXPECT_EQ(app->core().GetConfig().Connections.size(), 1u);
  }
  // A write through the spine's helper, as a check result makes it.
  base::Status wrote = app->core().updateConfig([](DesktopConfig& c) {
    c.Language = "en-US";
    return base::Ok();
  });
  ASSERT_TRUE(wrote) << wrote.error().Message();
  auto file = readConfigFile(config_path, DesktopConfig{});
  ASSERT_TRUE(file) << file.error().Message();
  // A second write must neither drop the connection nor add it twice.
  ASSERT_EQ(file->Connections.size(), 1u);
  EXPECT_EQ(file->Connections[0].Instance, "new-device");
  EXPECT_EQ(file->Language, "en-US");
  WriteMode(go, "");
  base::Status st = step.get();
  // The failure is reported as such and leaves no completed.json, but the connection stays in
  // memory.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kStepFailed);
  EXPECT_FALSE(fs::exists(root + "/" + kID + "/completed.json"));
  DesktopConfig mem = app->core().GetConfig();
  ASSERT_EQ(mem.Connections.size(), 1u);
  EXPECT_EQ(mem.Connections[0].Instance, "new-device");
  // Once the step is over, writes no longer look at the file.
  ASSERT_TRUE(app->core().updateConfig([](DesktopConfig& c) {
    c.Connections.clear();
    c.SelectedInstance.clear();
    return base::Ok();
  }));
  // During the step this write would have brought the connection back from the file. An empty list
  // shows that the takeover ended with the step.
  EXPECT_TRUE(readConfigFile(config_path, DesktopConfig{})->Connections.empty());
}

TEST_F(OnboardingTest, ListingAndResume) {
  // Ids that differ only in the last digit, so a row in the wrong place comes from the sorting by
  // expiry and not from the names.
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", b = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2",
                    c = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3", d = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa4",
                    e = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa5", f = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa6",
                    g = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa7", h = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa8";
  {
    // No invitation has been written yet, and that gives an empty list, not an error.
    auto empty = app->onboarding().ListSavedInstallations();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  Invitation(a, "web-a", kNow + 3600);   // awaiting
  Invitation(b, "web-b", kNow - 10);     // expired
  Invitation(c, "web-c", kNow - 20);     // expired, completed
  WriteMode(root + "/" + c + "/completed.json", "{\"completed_at\":\"x\",\"version\":1}");
  Invitation(d, "web-d", kNow);          // expiring exactly now
  Invitation(e, "web-e", kNow + 100);
  // Leaves a folder with a valid name but no metadata. It is passed over in the listing, as is the
  // next one, whose subject is one character too short.
  fs::remove(root + "/" + e + "/local.json");
  Invitation(f, "ab", kNow + 100);       // two-character subject
  Invitation(g, "web-g", kNow + 1);      // one second left
  Invitation(h, "web-h", kNow + 100);
  WriteMode(root + "/" + h + "/hosted.json", "{}");
  // Entries that are no invitation: a folder whose name is not an id, and a plain file whose name
  // is one. Neither gives a row or an error.
  fs::create_directories(root + "/_package-cache");
  WriteMode(root + "/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "a file");
  auto rows = app->onboarding().ListSavedInstallations();
  ASSERT_TRUE(rows) << rows.error().Message();
  // Six rows, the latest expiry first. An expiry equal to the clock already counts as expired, one
  // second more does not, and a completed installation stays "completed" although its time has
  // passed. The platform is joined from the two fields of local.json.
  const std::vector<SavedInstallation> want = {
      {a, "web-a", "linux-amd64", kNow + 3600, "awaiting_verification"},
      {h, "web-h", "linux-amd64", kNow + 100, "awaiting_verification"},
      {g, "web-g", "linux-amd64", kNow + 1, "awaiting_verification"},
      {d, "web-d", "linux-amd64", kNow, "expired"},
      {b, "web-b", "linux-amd64", kNow - 10, "expired"},
      {c, "web-c", "linux-amd64", kNow - 20, "completed"},
  };
  // Compared as JSON, which checks the order of the rows and their fields in one step.
  EXPECT_EQ(base::ToJSON(*rows), base::ToJSON(want));

  struct Case {
    std::string id, error;  // empty: the invitation
  } resumes[] = {
      {a, ""},
      {g, ""},
      {d, "installation invitation expired; prepare a new invitation explicitly"},
      {b, "installation invitation expired; prepare a new invitation explicitly"},
      {e, "installation is expired or unavailable; no new request was created"},
      {"cccccccccccccccccccccccccccccccc", "installation is expired or unavailable; no new request was created"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1", "invalid installation identity"},
      {h, "请先在设置 → 账户与中转中登录"},  // hosted: only for the account that made it
  };
  // Resuming follows the same limit as the list: one second left is enough, exactly now is not. A
  // folder without metadata and an id that never existed give the same message, while an id of the
  // wrong form is refused as such.
  for (const Case& r : resumes) {
    auto inv = app->onboarding().ResumeInstallation(r.id);
    if (r.error.empty()) {
      ASSERT_TRUE(inv) << r.id << ": " << inv.error().Message();
      EXPECT_EQ(inv->ID, r.id);
      EXPECT_EQ(inv->Command, ReadAll(root + "/" + r.id + "/install-command.txt"));
    } else {
      ASSERT_FALSE(inv) << r.id;
      EXPECT_EQ(inv.error().Message(), r.error) << r.id;
    }
  }

}

// A hosted request the service accepted, as its checkpoint keeps it.
void Checkpoint(const std::string& dir, const std::string& name, const std::string& id,
                const std::string& subject, int64_t expires, int version = 1,
                const std::string& route = "route-0123456789abcdef") {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // Platform, relay and account are the same in each checkpoint. The platform differs from the one
  // Invitation writes, so a row tells which of the two sources it was taken from.
  WriteMode(dir + "/" + name,
            "{\"version\":" + std::to_string(version) +
                ",\"endpoint\":\"https://ops.example\",\"user_id\":\"u-1\",\"channel_id\":"
                "\"ch-1\",\"admin_sha256\":\"" + std::string(64, 'a') +
                "\",\"credential_hash\":\"" + std::string(64, 'b') + "\",\"result\":{\"id\":\"" +
                id + "\",\"subject\":\"" + subject +
                "\",\"platform\":\"darwin-arm64\",\"relay_url\":\"wss://relay.example/ws\","
                "\"route\":\"" + route + "\",\"expires_at\":" + std::to_string(expires) + "}}");
}

TEST_F(OnboardingTest, HostedCheckpointsJoinTheList) {
  const std::string prep = config_dir + "/onboarding-preparations";
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", b = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2",
                    c = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3", d = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa4";
  // The folder and its checkpoint disagree on the expiry, 50 against 60 seconds, to show which one
  // the list uses.
  Invitation(a, "web-a", kNow + 50);
  Checkpoint(prep, "1.json", a, "web-a", kNow + 60);  // its folder is written: listed once
  Checkpoint(prep, "2.json", b, "web-b", kNow + 70);
  Checkpoint(prep, "3.json", c, "web-c", kNow);
  Checkpoint(prep, "4.json", d, "web-d", kNow + 80);
  // A folder cut short before its invitation files lists from its checkpoint.
  fs::create_directories(root + "/" + d);
  ::chmod((root + "/" + d).c_str(), 0700);
  // Only the hosted mark is there, without local.json. The folder gives no row itself and must not
  // hide the one from the checkpoint.
  WriteMode(root + "/" + d + "/hosted.json", "{}");
  // The name does not end in .json; reading it as a checkpoint would fail the listing.
  WriteMode(prep + "/notes.txt", "not a checkpoint");
  auto rows = app->onboarding().ListSavedInstallations();
  ASSERT_TRUE(rows) << rows.error().Message();
  // The first installation appears once, with the folder's 50 seconds and linux platform. Those
  // known only from a checkpoint are "preparing" until they expire, and both sources are sorted
  // together.
  const std::vector<SavedInstallation> want = {
      {d, "web-d", "darwin-arm64", kNow + 80, "preparing"},
      {b, "web-b", "darwin-arm64", kNow + 70, "preparing"},
      {a, "web-a", "linux-amd64", kNow + 50, "awaiting_verification"},
      {c, "web-c", "darwin-arm64", kNow, "expired"},
  };
  EXPECT_EQ(base::ToJSON(*rows), base::ToJSON(want));

  struct Case {
    std::string name;
    int version;
    std::string route, want;
  } cases[] = {
      {"version 2", 2, "route-0123456789abcdef", "invalid installation checkpoint"},
      {"a short route", 1, "route-012345678", "invalid saved installation"},
  };
  // Both rounds write the same file, so just one bad checkpoint exists at a time. Unlike a damaged
  // invitation folder, which is skipped, it fails the whole listing.
  for (const Case& k : cases) {
    Checkpoint(prep, "5.json", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa5", "web-e", kNow + 1, k.version,
               k.route);
    auto bad = app->onboarding().ListSavedInstallations();
    ASSERT_FALSE(bad) << k.name;
    EXPECT_EQ(bad.error().Message(), k.want) << k.name;
  }
}

TEST_F(OnboardingTest, AtMost256Rows) {
  // Room for 32 digits and the closing zero byte.
  char name[33];
  for (int i = 0; i < 256; i++) {
    // Pads the number with zeros to 32 lowercase hexadecimal digits, so each name is a valid id:
    // 255 ends in "ff".
    std::snprintf(name, sizeof name, "%032x", i);
    Invitation(name, "web-" + std::to_string(i), kNow + i);
  }
  auto rows = app->onboarding().ListSavedInstallations();
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->size(), 256u);
  // The expiries run from the clock's second to 255 seconds later, so the first row is the
  // invitation written last.
  EXPECT_EQ(rows->front().ExpiresAt, kNow + 255);  // latest first
  // A 257th matching name fails the listing, even one that would be skipped.
  WriteMode(root + "/ffffffffffffffffffffffffffffffff", "");
  // The new entry is an empty file that would give no row, so the limit applies to matching names
  // and is checked apart from the rows that come out.
  auto too_many = app->onboarding().ListSavedInstallations();
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "too many installation records");
}

TEST_F(OnboardingTest, InvitationReads) {
  Invitation(kID, "web-01", kNow + 3600);
  auto inv = app->onboarding().GetInstallationInvitation(kID);
  ASSERT_TRUE(inv) << inv.error().Message();
  // Fixes the exact text the page receives: the key names, their order, and the escapes for the
  // marks in the command. The trailing line feed of the command file is kept.
  EXPECT_EQ(base::ToJSON(*inv),
            "{\"id\":\"" + kID +
                "\",\"platform\":\"linux\",\"architecture\":\"amd64\",\"command\":\"curl -fsS "
                "'https://relay.example/enroll/" + kID +
                "/install.sh' | sh -s -- \\u003c\\u0026'x'\\u003e\\n\",\"subject\":\"web-01\","
                "\"relay_url\":\"wss://relay.example/v1/connect\",\"expires_at\":" +
                std::to_string(kNow + 3600) + "}");
  struct Case {
    // The bad ids have capitals or 31 digits. In the metadata a zero expiry, a short subject and
    // an expiry given as text are refused. An expiry of 5 is long past but accepted, as reading
    // does not look at the clock, and the missing platform and relay are no error either.
    std::string id, local, error;
  } cases[] = {
      {"0123456789ABCDEF0123456789abcdef", "", "invalid installation invitation"},
      {kID.substr(1), "", "invalid installation invitation"},
      {kID, "{\"subject\":\"web-01\",\"expires_at\":0}", "invalid installation invitation metadata"},
      {kID, "{\"subject\":\"ab\",\"expires_at\":5}", "invalid installation invitation metadata"},
      {kID, "{\"subject\":\"web-01\",\"expires_at\":\"5\"}", "invalid installation invitation metadata"},
      {kID, "{\"subject\":\"web-01\",\"expires_at\":5}", ""},
  };
  for (const Case& c : cases) {
    // The cases with a bad id leave the file alone, since they are refused before it is read.
    if (!c.local.empty()) WriteMode(root + "/" + kID + "/local.json", c.local);
    auto got = app->onboarding().GetInstallationInvitation(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.local;
    } else {
      ASSERT_FALSE(got) << c.id << c.local;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  ::chmod((root + "/" + kID + "/install-command.txt").c_str(), 0640);
  // The last case left good metadata behind, so the group read bit on the command file is what
  // fails this read.
  auto unsafe = app->onboarding().GetInstallationInvitation(kID);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Message(), "unsafe installation invitation file");
}

}  // namespace
}  // namespace quarrix::desktop
