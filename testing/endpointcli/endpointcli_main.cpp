// quarrix-test-endpointcli: the endpoint agent program's command line as the
// device-side installer calls it, on the project's identity code and the test
// device's half of pairing, with its state in a folder on disk.
//   init --subject S --namespace NS
//   identity show
//   identity export --out FILE [--quiet]
//   relay-credential ensure --ref NAME --hash-out FILE [--quiet]
//   pairing accept --expected-admin-sha256 HEX --request FILE --out FILE
//       [--allow-owner-account A] [--allow-shell] [--allow-file-root P]...
//       [--allow-tcp-target T]...
//   pairing finalize --request FILE --response FILE --confirmation FILE --out FILE
//   serve [--relay-ca FILE] [--owner-account A] [anything else, ignored]
// Every command also takes --state FILE --key-dir DIR --key-store file.
// "serve" runs the test agent for the paired console on the relay route of
// QUARRIX_RELAY_URL and QUARRIX_ROUTE_ID until SIGINT or SIGTERM; with an
// owner account it runs owner commands as this process's user. A failure
// is one line on standard error and exit status 1.
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/identity/types.h"
#include "internal/node/node.h"
#include "internal/node/store.h"
#include "internal/pairing/files.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"
#include "testing/device/owner_executor.h"
#include "testing/device/pairing.h"
#include "testing/device/shell.h"

namespace q = quarrix;

namespace {

// Parse puts each flag into one of these maps, keyed with its leading dashes.
struct Args {
  std::map<std::string, std::string> one;               // flags with one value
  std::map<std::string, std::vector<std::string>> many;  // repeatable flags
  std::map<std::string, bool> set;                       // flags without value
};

// A flag in neither list takes exactly one value, so a new valueless flag must be added here or it
// would swallow the word after it.
const std::vector<std::string> kNoValue = {"--quiet", "--allow-shell"};
const std::vector<std::string> kRepeated = {"--allow-file-root", "--allow-tcp-target"};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Flags are sorted by shape only; a flag the command does not use is stored and not reported.
q::base::Result<Args> Parse(const std::vector<std::string>& words) {
  Args a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& flag = words[i];
    if (!flag.starts_with("--")) return q::base::Error("unexpected argument " + flag);
    if (Contains(kNoValue, flag)) {
      a.set[flag] = true;
      continue;
    }
    if (i + 1 >= words.size()) return q::base::Error("flag " + flag + " needs a value");
    // The next word is taken as the value whatever it looks like, and the loop moves past it.
    const std::string& value = words[++i];
    if (Contains(kRepeated, flag)) {
      a.many[flag].push_back(value);
    } else if (!a.one.emplace(flag, value).second) {
      return q::base::Error("flag " + flag + " given twice");
    }
  }
  return a;
}

// A missing flag and one given an empty value both read as empty, so Need refuses both.
std::string Get(const Args& a, const std::string& flag) {
  auto it = a.one.find(flag);
  return it == a.one.end() ? "" : it->second;
}

q::base::Result<std::string> Need(const Args& a, const std::string& flag) {
  std::string v = Get(a, flag);
  if (v.empty()) return q::base::Error("missing " + flag);
  return v;
}

std::string DirOf(const std::string& path) { return q::base::DirName(path); }

std::string HexDigest(q::base::ByteView data) {
  const auto d = q::tls::cryptoutil::Sha256(data);
  return q::base::HexEncode(q::base::ByteView(d.data(), d.size()));
}

q::base::Result<std::unique_ptr<q::keystore::Store>> Keys(const Args& a) {
  const std::string store = TRY(Need(a, "--key-store"));
  // Checked before --key-dir is asked for, so another store kind is reported first.
  if (store != "file") return q::base::Error("only the file key store is kept here");
  return q::node::KeyStore(store, TRY(Need(a, "--key-dir")));
}

q::base::Result<q::node::Local> Load(const Args& a) {
  return q::node::Load(TRY(Need(a, "--state")), TRY(Keys(a)));
}

// The caller picks the mode: 0600 for the relay token and the paired admin, 0644 for the exported
// identity and the token's hash.
q::base::Status Write(const std::string& path, q::base::ByteView data, uint32_t mode) {
  return q::base::WriteFileAtomic(path, data, {.mode = mode});
}

q::base::Result<q::base::Bytes> ReadMessage(const Args& a, const std::string& flag) {
  return q::pairing::ReadMessageBytes(TRY(Need(a, flag)));
}

// The token the agent presents to the relay, kept beside the state.
std::string CredentialPath(const Args& a, const std::string& ref) {
  // With --state /d/state and ref relay-token-v1 this gives /d/relay-credential-relay-token-v1.
  // Get does not report a missing --state, so callers run Load first, which does.
  return q::base::JoinPath(DirOf(Get(a, "--state")), "relay-credential-" + ref);
}

// Finalize writes this file and Serve reads it, so both must be given a --state in the same
// folder.
std::string PairedAdminPath(const Args& a) {
  return q::base::JoinPath(DirOf(Get(a, "--state")), "paired-admin.cbor");
}

q::base::Status Init(const Args& a) {
  TRY(q::node::Init(TRY(Need(a, "--state")), TRY(Keys(a)), TRY(Need(a, "--subject")), "agent",
                    TRY(Need(a, "--namespace")), q::base::Duration::zero(),
                    q::identity::kZeroTime));
  return {};
}

q::base::Status Show(const Args& a) {
  q::node::Local local = TRY(Load(a));
  const auto& b = local.Data.Local;
  std::printf("subject=%s instance=%s namespace=%s\n", b.SubjectID.c_str(),
              b.DeviceInstanceID.c_str(), b.Namespace.c_str());
  return {};
}

q::base::Status Export(const Args& a) {
  q::node::Local local = TRY(Load(a));
  // Only the identity bundle is encoded; the secrets loaded beside it are not part of the output.
  const q::base::Bytes bundle = TRY(q::codec::Marshal(local.Data.Local));
  return Write(TRY(Need(a, "--out")), bundle, 0644);
}

// Can be run again: a token already on disk is kept, so the same ref yields the same hash each
// time.
q::base::Status EnsureCredential(const Args& a) {
  const std::string ref = TRY(Need(a, "--ref"));
  const std::string out = TRY(Need(a, "--hash-out"));
  TRY(Load(a));  // only an installed endpoint has a credential
  const std::string path = CredentialPath(a, ref);
  auto token = q::base::ReadFileLimited(path, {.limit = 1024});
  // A failed read counts as having no token, and a new one is written.
  if (!token) {
    const q::base::Bytes raw = TRY(q::base::RandomBytes(32));
    // 32 random bytes become 43 characters without padding, well within the 1024-byte read limit.
    std::string text = q::base::Base64RawURLEncode(raw);
    // Saved before its hash is written, so no hash is published for a token that could not be
    // stored.
    TRY(Write(path, q::base::AsBytes(text), 0600));
    token = q::base::Bytes(text.begin(), text.end());
  }
  // The hash covers the token's text, not the 32 raw bytes, whether it was just made or read back.
  // The newline follows the digest and is not hashed.
  return Write(out, q::base::AsBytes(HexDigest(*token) + "\n"), 0644);
}

// Each command is its own process, so the pairing device is rebuilt from the state on disk every
// time. Diagnostic is always granted; the other rights come from this command's flags alone.
q::base::Result<q::testing::PairingDevice> Device(const Args& a) {
  q::node::Local local = TRY(Load(a));
  q::testing::PairingDeviceOptions opts;
  opts.grant = {};
  opts.grant.Diagnostic = true;
  opts.grant.OwnerAccount = Get(a, "--allow-owner-account");
  opts.grant.Shell = a.set.contains("--allow-shell");
  if (auto it = a.many.find("--allow-file-root"); it != a.many.end()) {
    opts.grant.FileRoots = it->second;
  }
  if (auto it = a.many.find("--allow-tcp-target"); it != a.many.end()) {
    opts.grant.TCPTargets = it->second;
  }
  return q::testing::PairingDevice(local.Data.Local, std::move(local.Secrets), std::move(opts));
}

q::base::Status Accept(const Args& a) {
  const std::string expected = TRY(Need(a, "--expected-admin-sha256"));
  // The bytes are kept as read, because Respond works on the raw message and not on the decoded
  // one.
  const q::base::Bytes raw = TRY(ReadMessage(a, "--request"));
  const q::pairing::Request request = TRY(q::pairing::DecodeMessage<q::pairing::Request>(raw));
  // The expected digest covers the admin bundle encoded by itself, not the whole request file.
  const q::base::Bytes admin = TRY(q::codec::Marshal(request.Admin));
  // Compared as text, so the expected value must use the same letter case as HexEncode. A mismatch
  // ends here, before the device's keys are loaded or a response is written.
  if (HexDigest(admin) != expected) return q::base::Error("request comes from another console");
  q::testing::PairingDevice device = TRY(Device(a));
  const q::base::Bytes response = TRY(device.Respond(raw, q::base::WallClock::now()));
  return q::pairing::WriteMessageBytes(TRY(Need(a, "--out")), response);
}

q::base::Status Finalize(const Args& a) {
  q::testing::PairingDevice device = TRY(Device(a));
  // This process has no memory of the accept step, so the earlier request and response are
  // replayed before the confirmation can be acknowledged.
  TRY(device.Resume(TRY(ReadMessage(a, "--request")), TRY(ReadMessage(a, "--response"))));
  const q::base::Bytes receipt = TRY(device.Acknowledge(TRY(ReadMessage(a, "--confirmation"))));
  TRY(q::pairing::WriteMessageBytes(TRY(Need(a, "--out")), receipt));
  // The admin is stored last, once the receipt is on disk; if an earlier step fails, this run
  // leaves no new admin for serve to use.
  const q::base::Bytes admin = TRY(q::codec::Marshal(*device.PairedAdmin()));
  return Write(PairedAdminPath(a), admin, 0600);
}

q::base::Status Serve(const Args& a) {
  q::node::Local local = TRY(Load(a));
  // Fails unless pairing finalize has stored the admin.
  const q::base::Bytes raw = TRY(q::base::ReadFileLimited(PairedAdminPath(a), {.limit = 1 << 20}));
  const q::identity::Bundle admin = TRY(q::identity::DecodeBundle(raw, q::base::WallClock::now()));
  const char* url = std::getenv("QUARRIX_RELAY_URL");
  const char* route = std::getenv("QUARRIX_ROUTE_ID");
  if (url == nullptr || route == nullptr) {
    return q::base::Error("QUARRIX_RELAY_URL and QUARRIX_ROUTE_ID are required");
  }
  const q::base::Bytes token = TRY(
      q::base::ReadFileLimited(CredentialPath(a, "relay-token-v1"), {.limit = 1024}));
  q::transport::wss::DialOptions dial;
  dial.URL = url;
  dial.Route = route;
  dial.Role = "agent";
  // The file's content is used whole and untrimmed, which works because EnsureCredential writes no
  // newline after the token.
  dial.Token = std::string(q::base::AsString(token));
  // TLS options are set even without --relay-ca; that flag only supplies the roots.
  dial.TLS.emplace();
  if (const std::string ca = Get(a, "--relay-ca"); !ca.empty()) {
    // A CA certificate is public, so a symlink and a file readable by others are both accepted.
    const q::base::Bytes pem = TRY(q::base::ReadFileLimited(
        ca, {.limit = 1 << 20, .allow_symlink = true, .require_private = false}));
    dial.TLS->roots = TRY(q::tls::tlsclient::RootPool::FromPEM(q::base::AsString(pem)));
  }

  // New threads inherit the blocked mask, so a stop signal stays pending for sigwait below and
  // does not kill the process from some thread. One that arrives during startup is kept too.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  q::testing::AgentOptions opts;
  opts.identity = local.Data.Local;
  opts.secrets = std::move(local.Secrets);
  opts.admin = admin;
  // Without an account no owner-native handler is registered.
  if (const std::string account = Get(a, "--owner-account"); !account.empty()) {
    opts.handlers["owner-native"] = q::testing::OwnerExecutor(
        {.account = account, .next = q::testing::DeviceShell::Make()->Handler()},
        std::make_shared<q::testing::OwnerExecutorLog>());
  }
  q::testing::Agent agent(std::move(opts));
  agent.ServeDialed(
      [dial](const q::base::Context& ctx) { return q::transport::wss::Dial(ctx, dial); },
      std::chrono::seconds(1));
  std::printf("serving\n");
  // Output to a pipe is buffered and the process now blocks, so without the flush a waiting parent
  // would not see the line.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  agent.Stop();
  return {};
}

q::base::Status Run(const std::vector<std::string>& words) {
  // Matches the leading words only: "identity show --state f" matches the two-word head, and
  // flags(2) parses the rest. The size check keeps short command lines from being read past their
  // end.
  auto is = [&](std::initializer_list<const char*> head) {
    if (words.size() < head.size()) return false;
    size_t i = 0;
    for (const char* w : head) {
      if (words[i++] != w) return false;
    }
    return true;
  };
  auto flags = [&](size_t skip) {
    return Parse(std::vector<std::string>(words.begin() + static_cast<long>(skip), words.end()));
  };
  if (is({"init"})) return Init(TRY(flags(1)));
  if (is({"identity", "show"})) return Show(TRY(flags(2)));
  if (is({"identity", "export"})) return Export(TRY(flags(2)));
  if (is({"relay-credential", "ensure"})) return EnsureCredential(TRY(flags(2)));
  if (is({"pairing", "accept"})) return Accept(TRY(flags(2)));
  if (is({"pairing", "finalize"})) return Finalize(TRY(flags(2)));
  if (is({"serve"})) {
    // The unit's own options (owner runner and the like) are not ours.
    Args a;
    // Parse would stop at a stray word or a repeated flag, so this scan picks out known flags
    // wherever they stand. In "serve --extra --state s", --extra is passed over and --state gets
    // s. A later value replaces an earlier one, and a known flag at the very end has no value and
    // is ignored.
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "--state" || words[i] == "--key-dir" || words[i] == "--key-store" ||
          words[i] == "--relay-ca" || words[i] == "--owner-account") {
        a.one[words[i]] = words[i + 1];
      }
    }
    return Serve(a);
  }
  return q::base::Error("unknown command");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  // Commands return their errors up to here and print none themselves, which keeps a failure to
  // one line.
  if (auto st = Run(words); !st) {
    std::fprintf(stderr, "quarrix-agent: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
