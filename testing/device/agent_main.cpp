// Runs the test agent by hand:
//   quarrix-test-agent --admin-bundle FILE [--listen ADDR] [--subject S]
//                      [--bundle-out FILE] [--capability LABEL]... [--offer-direct]
//                      [--relay-url URL --route R --token-file FILE [--relay-ca FILE]]
// makes a fresh agent identity in the admin's namespace, writes its bundle
// (canonical CBOR) to --bundle-out, prints the address it listens on and
// serves until SIGINT/SIGTERM. With --relay-url it also waits on the relay
// as "agent" (the token read from a file, kept off the command line; the
// relay's CA from --relay-ca, else the system's roots).
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/identity/types.h"
#include "internal/node/store.h"
#include "internal/transport/wss/wss.h"
#include "testing/device/agent.h"

namespace q = quarrix;

namespace {

// The agent's relay dial; Dial itself checks what it is given.
q::base::Result<q::transport::wss::DialOptions> RelayOptions(const std::string& url,
                                                             const std::string& route,
                                                             const std::string& token_file,
                                                             const std::string& ca_file) {
  q::transport::wss::DialOptions o;
  o.URL = url;
  o.Route = route;
  o.Role = "agent";
  if (token_file.empty()) return q::base::Error("--token-file is required with --relay-url");
  const q::base::SecretBytes token = TRY(q::node::ReadSecretFile(token_file));
  o.Token = std::string(q::base::AsString(token.View()));
  o.TLS.emplace();
  if (!ca_file.empty()) {
    q::base::Bytes pem = TRY(q::base::ReadFileLimited(
        ca_file, {.limit = 1 << 20, .allow_symlink = true, .require_private = false}));
    o.TLS->roots = TRY(q::tls::tlsclient::RootPool::FromPEM(q::base::AsString(pem)));
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string admin_path, listen = "127.0.0.1:0", subject = "test-device", bundle_out;
  std::string relay_url, route, token_file, relay_ca;
  std::vector<std::string> capabilities;
  bool offer_direct = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--offer-direct") {
      offer_direct = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag %s needs a value\n", flag.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--admin-bundle") {
      admin_path = value;
    } else if (flag == "--listen") {
      listen = value;
    } else if (flag == "--subject") {
      subject = value;
    } else if (flag == "--bundle-out") {
      bundle_out = value;
    } else if (flag == "--capability") {
      capabilities.push_back(value);
    } else if (flag == "--relay-url") {
      relay_url = value;
    } else if (flag == "--route") {
      route = value;
    } else if (flag == "--token-file") {
      token_file = value;
    } else if (flag == "--relay-ca") {
      relay_ca = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (admin_path.empty()) {
    std::fprintf(stderr,
                 "usage: %s --admin-bundle FILE [--listen ADDR] [--subject S] [--bundle-out FILE] "
                 "[--capability LABEL]... [--offer-direct] "
                 "[--relay-url URL --route R --token-file FILE [--relay-ca FILE]]\n",
                 argv[0]);
    return 2;
  }
  std::optional<q::transport::wss::DialOptions> relay;
  if (!relay_url.empty()) {
    auto dial = RelayOptions(relay_url, route, token_file, relay_ca);
    if (!dial) {
      std::fprintf(stderr, "relay: %s\n", dial.error().Message().c_str());
      return 2;
    }
    relay = std::move(*dial);
  }

  std::ifstream in(admin_path, std::ios::binary);
  q::base::Bytes raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto admin = q::identity::DecodeBundle(raw, q::base::WallClock::now());
  if (!admin) {
    std::fprintf(stderr, "admin bundle: %s\n", admin.error().Message().c_str());
    return 1;
  }
  auto id = q::testing::NewAgentIdentity(subject, admin->Namespace);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().Message().c_str());
    return 1;
  }
  if (!bundle_out.empty()) {
    auto encoded = q::codec::Marshal(id->first);
    if (!encoded) return 1;
    std::ofstream(bundle_out, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded->data()),
               static_cast<std::streamsize>(encoded->size()));
  }

  q::testing::AgentOptions opts;
  opts.identity = id->first;
  opts.secrets = std::move(id->second);
  opts.admin = *admin;
  if (!capabilities.empty()) opts.capabilities = capabilities;
  opts.offer_direct = offer_direct;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  q::testing::Agent agent(std::move(opts));
  auto addr = agent.ListenDirect(listen);
  if (!addr) {
    std::fprintf(stderr, "%s\n", addr.error().Message().c_str());
    return 1;
  }
  if (relay) {
    // A refusal by hand is seldom transient: retry slowly.
    agent.ServeDialed(
        [opts = *relay](const q::base::Context& ctx) {
          auto conn = q::transport::wss::Dial(ctx, opts);
          if (!conn) std::fprintf(stderr, "relay: %s\n", conn.error().Message().c_str());
          return conn;
        },
        std::chrono::seconds(1));
  }
  std::printf("%s\n", addr->c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  agent.Stop();
  return 0;
}
