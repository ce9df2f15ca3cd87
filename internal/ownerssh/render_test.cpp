/*
 * Checks the binding digest, the quoting helpers and the rendered ssh configuration against
 * expected values spelt out by hand. Most tests follow one path: build a Fixture, bend its Config
 * or State in memory, call Write, then call the function under test with the paths of the written
 * files. A change made after Write has no effect until it is written again. The expected Host
 * blocks are rebuilt here rather than taken from the renderer, so a deliberate change to the
 * rendered text must be made in both places.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/ownerssh/internal.h"
#include "internal/ownerssh/ownerssh.h"
#include "internal/ownerssh/test_support.h"

namespace quarrix::ownerssh {
namespace {

using testing::Fixture;

// Every member's order and omission checked by hand against the file
// formats: overrides given out of order come out sorted; <, >, & and
// U+2028 are escaped; each omittable member appears once present and once
// absent; Bytes are padded base64; the never-written members stay out.
TEST(BindingTest, GoldenVector) {
  BindingRecord r;
  // Given with z first; the expected text has a first.
  r.Core.RelayAddressOverrides = {{"z.example", "10.0.0.2:443"}, {"a.example", "10.0.0.1:443"}};
  r.Core.P2PSTUN = {"stun:stun.example:3478"};
  r.Core.P2PPortPrediction = true;
  r.Core.TransportMode = "auto";
  r.Core.ConnectionIdleMinutes = 5;
  // Reuse, BrokerSocket and ConnectTimeout are set here but appear nowhere in the expected text:
  // they are the never-written members.
  r.Core.Reuse = true;
  r.Core.BrokerSocket = "/run/b.sock";
  r.Core.ConnectTimeout = std::chrono::seconds(5);
  r.Core.StatePath = "/s/state.json";
  r.Core.KeyDir = "/s/keys";
  r.Core.KeyStore = "file";
  r.Core.RelayURL = "wss://relay.example/a?b<c>&d";
  r.Core.Route = "r\u2028x";
  r.Core.TokenFile = "/s/token";
  r.Core.RelayServerName = "relay.example";
  r.Core.AgentSubject = "web";
  r.Core.AgentInstance = "0123456789abcdef0123456789abcdef";
  // TunnelEnabled is set to false on purpose: an explicit false is written, while a member left
  // unset, such as OwnerSSHUser, is left out.
  r.Device = adminconfig::DeviceConnection{.TransportMode = "relay-only",
                                           .Subject = "web",
                                           .Instance = "0123456789abcdef0123456789abcdef",
                                           .RelayURL = "wss://relay.example/a",
                                           .Route = "r1",
                                           .TokenFile = "/s/token",
                                           .OwnerEnabled = true,
                                           .OwnerHostAlias = "web-host",
                                           .TunnelEnabled = false};
  // DeviceInstanceID is left empty and still has to appear, as an empty string: the members of a
  // bundle are not omitted.
  r.Local = identity::Bundle{.Version = 1,
                             .SubjectID = "owner",
                             .Role = "admin",
                             .Namespace = "fleet",
                             .KeysetID = "ks1",
                             .KeysetEpoch = 2,
                             .NotBeforeUnix = 1700000000,
                             .NotAfterUnix = 1900000000,
                             .Keys = {{.Family = "classical",
                                       .Algorithm = "ed25519",
                                       .Purpose = "identity-signing",
                                       .KeyID = "k1",
                                       .Bytes = {1, 2, 3}}},
                             .CertificateDER = {4, 5}};
  // KeysetEpoch, Keys and CertificateDER stay unset here and come out as 0, null and null, the
  // counterpart to the filled-in Local bundle above.
  r.Pairing.Peer = identity::Bundle{.Version = 1,
                                    .SubjectID = "web",
                                    .Role = "agent",
                                    .Namespace = "fleet",
                                    .DeviceInstanceID = "0123456789abcdef0123456789abcdef",
                                    .KeysetID = "ks2",
                                    .NotBeforeUnix = 1700000000,
                                    .NotAfterUnix = 1900000000};
  // These two bytes exercise the slash of the standard base64 alphabet and the padding: the bits
  // split into 63, 63 and 56, which gives "//4=".
  r.Pairing.PeerBundleDigest = {0xff, 0xfe};
  r.Pairing.Status = "paired";
  r.Pairing.Permissions.Shell = true;
  r.Pairing.Permissions.FileRoots = {"/C:/"};
  r.Pairing.Permissions.TCPTargets = {"127.0.0.1:22"};
  // BindingJSON only writes the record and runs none of BindingAt's checks, so the profile is
  // plain text in this test.
  r.Pairing.MinimumProfile = "quarrix-v1-x25519mlkem768-ed25519";
  r.Pairing.PairingID = "delegation:g1";
  r.Pairing.UpdatedAtUnix = 1700000000;
  r.Pairing.AuthorizationKind = "delegation";
  r.Pairing.AuthorizationID = "g1";
  // The matching NotAfterUnix is left unset and is missing from the end of the expected text.
  r.Pairing.NotBeforeUnix = 1700000000;

  const std::string want =
      R"({"Core":{"relay_address_overrides":{"a.example":"10.0.0.1:443","z.example":"10.0.0.2:443"},)"
      R"("p2p_stun":["stun:stun.example:3478"],"p2p_port_prediction":true,"transport_mode":"auto",)"
      R"("connection_idle_minutes":5,"state_path":"/s/state.json","key_dir":"/s/keys",)"
      R"("key_store":"file","relay_url":"wss://relay.example/a?b\u003cc\u003e\u0026d",)"
      R"("route":"r\u2028x","token_file":"/s/token","relay_server_name":"relay.example",)"
      R"("agent_subject":"web","agent_instance":"0123456789abcdef0123456789abcdef"},)"
      R"("Device":{"transport_mode":"relay-only","subject":"web",)"
      R"("instance":"0123456789abcdef0123456789abcdef","relay_url":"wss://relay.example/a",)"
      R"("route":"r1","token_file":"/s/token","owner_enabled":true,"owner_host_alias":"web-host",)"
      R"("tunnel_enabled":false},)"
      R"("Local":{"version":1,"subject_id":"owner","role":"admin","namespace":"fleet",)"
      R"("device_instance_id":"","keyset_id":"ks1","keyset_epoch":2,"not_before_unix":1700000000,)"
      R"("not_after_unix":1900000000,"keys":[{"family":"classical","algorithm":"ed25519",)"
      R"("purpose":"identity-signing","key_id":"k1","bytes":"AQID"}],"certificate_der":"BAU="},)"
      R"("Pairing":{"peer":{"version":1,"subject_id":"web","role":"agent","namespace":"fleet",)"
      R"("device_instance_id":"0123456789abcdef0123456789abcdef","keyset_id":"ks2",)"
      R"("keyset_epoch":0,"not_before_unix":1700000000,"not_after_unix":1900000000,"keys":null,)"
      R"("certificate_der":null},"peer_bundle_digest":"//4=","status":"paired",)"
      R"("permissions":{"diagnostic":false,"shell":true,"file_roots":["/C:/"],)"
      R"("tcp_targets":["127.0.0.1:22"]},"minimum_profile":"quarrix-v1-x25519mlkem768-ed25519",)"
      R"("pairing_id":"delegation:g1","updated_at_unix":1700000000,)"
      R"("authorization_kind":"delegation","authorization_id":"g1",)"
      R"("not_before_unix":1700000000}})";
  EXPECT_EQ(BindingJSON(r), want);
  // SHA-256 of the text above, computed apart from the code under test.
  EXPECT_EQ(BindingDigest(r), "104c5018ff91740d04c4634e8c32afc2b9246254013c21dc9c504ca3963b95cb");
}

// Each case starts from a fixture that would bind and bends it just enough to trip one check.
// BindingAt reports the first failure, so a bend that also trips an earlier check would show that
// check's message instead.
TEST(BindingTest, Failures) {
  const auto now = base::WallClock::now();
  struct Case {
    std::string name;
    std::function<void(Fixture&)> bend;
    std::string want;
    // Passed to BindingAt in place of the clock, so the expiry cases need no altered identities.
    base::WallTime at;
    std::string instance;  // the device's own when empty
  };
  // One day longer than the 365 days for which the fixture's identities are made, so now + year is
  // past their end. The opposite case goes back two hours, before their start one hour ago.
  const auto year = std::chrono::hours(24 * 366);
  const Case cases[] = {
      {"owner access off for the device",
       [](Fixture& f) { f.Config.Connections[0].OwnerEnabled = false; },
       "owner_disabled: Owner access for Vibecoding is disabled", now, ""},
      {"owner access off by the fleet default",
       [](Fixture& f) { f.Config.Connections[0].OwnerEnabled.reset(); },
       "owner_disabled: Owner access for Vibecoding is disabled", now, ""},
      {"vibecoding owner capability off",
       [](Fixture& f) { f.Config.Capabilities.VibecodingOwner = false; },
       "owner_disabled: Owner access for Vibecoding is disabled", now, ""},
      {"instance not exact lowercase hex",
       [](Fixture& f) { f.Config.Connections[0].Instance = "web-1"; },
       "invalid exact device instance", now, "web-1"},
      {"no pairing", [](Fixture& f) { f.State.Pairings.clear(); }, "device_not_paired", now, ""},
      {"pending pairing", [](Fixture& f) { f.PairingOf(0).Status = "pending"; },
       "device_not_paired", now, ""},
      {"unsupported profile", [](Fixture& f) { f.PairingOf(0).MinimumProfile = "quarrix-v0"; },
       "unsupported pairing profile", now, ""},
      {"port 22 not granted",
       [](Fixture& f) { f.PairingOf(0).Permissions.TCPTargets = {"127.0.0.1:2222"}; },
       "target-not-authorized: Agent pairing does not authorize 127.0.0.1:22", now, ""},
      {"Windows roots as root",
       [](Fixture& f) {
         f.PairingOf(0).Permissions.FileRoots = {"/C:/Users"};
         // An explicit "root" is refused just as a missing user is.
         f.Config.Connections[0].OwnerSSHUser = "root";
       },
       "Windows Owner SSH requires an explicit administrator account", now, ""},
      {"Windows roots without a user",
       [](Fixture& f) {
         // One drive root among other roots is enough. The user stays empty, which is the other
         // half of the condition.
         f.PairingOf(0).Permissions.FileRoots = {"/D:/data", "/srv"};
       },
       "Windows Owner SSH requires an explicit administrator account", now, ""},
      {"identities expired", [](Fixture&) {},
       "identity_expired: endpoint identity is outside its validity interval", now + year, ""},
      {"identities not yet valid", [](Fixture&) {},
       "identity_expired: endpoint identity is outside its validity interval",
       now - std::chrono::hours(2), ""},
      {"delegation window over",
       [&](Fixture& f) {
         // Turns the direct pairing into a delegated one, because BindingAt looks at the pairing's
         // own window only for that kind.
         auto& p = f.PairingOf(0);
         p.AuthorizationKind = "delegation";
         p.AuthorizationID = "g1";
         p.PairingID = "delegation:g1";
         p.IssuerSubject = "boss";
         p.IssuerInstance = "i";
         p.NotBeforeUnix = base::UnixSeconds(now) - 100;
         // The window ran from 100 seconds ago to one second ago. The identities themselves are
         // still valid, so the identity check passes and the delegation check is reached.
         p.NotAfterUnix = base::UnixSeconds(now) - 1;
       },
       "authorization_expired", now, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one bend from leaking into the next.
    Fixture f;
    c.bend(f);
    f.Write();
    // The case that renames the configured instance to "web-1" has to ask for it by that name, or
    // Resolve would be given an instance that the configuration no longer holds.
    const std::string instance = c.instance.empty() ? f.Devices[0].Instance() : c.instance;
    auto got = BindingAt(f.ConfigPath, instance, c.at);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Errors of the files themselves come back unchanged; a good device binds,
// and the binding moves with each of its inputs.
TEST(BindingTest, InputsMoveTheBinding) {
  Fixture f;
  f.Write();
  const std::string instance = f.Devices[0].Instance();
  auto first = Binding(f.ConfigPath, instance);
  ASSERT_TRUE(first) << first.error().Message();
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(first->size(), 64u);
  // Unchanged files give the same digest on a second call, although the clock has moved on.
  EXPECT_EQ(*Binding(f.ConfigPath, instance), *first);

  // Between them the changes touch the device's connection, the general settings, the pairing and
  // the local identity.
  const std::function<void(Fixture&)> changes[] = {
      [](Fixture& g) { g.Config.Connections[0].Route = "r2"; },
      [](Fixture& g) { g.Config.RelayInterface = "eth1"; },
      [](Fixture& g) { g.PairingOf(0).Permissions.Diagnostic = true; },
      [](Fixture& g) { g.State.Local = testing::NewBundle("owner", identity::kRoleAdmin); },
  };
  for (const auto& change : changes) {
    Fixture g;
    // Takes over f's devices and state in place of the newly generated ones, so the instance read
    // from f can be found in g as well.
    g.Devices = f.Devices;
    g.State = f.State;
    g.Config = f.Config;
    // The copied configuration still names f's state file; it has to name the one that g.Write is
    // about to save.
    g.Config.StatePath = g.StatePath;
    change(g);
    g.Write();
    auto other = Binding(g.ConfigPath, instance);
    ASSERT_TRUE(other) << other.error().Message();
    EXPECT_NE(*other, *first);
  }
  // The session idle minutes are not part of it.
  f.Config.SessionIdleMinutes = 30;
  // Rewrites the configuration alone; the state file stays as first written.
  ASSERT_TRUE(f.WriteConfig());
  EXPECT_EQ(*Binding(f.ConfigPath, instance), *first);

  // With the state file gone, the load error must come through in a form that base::Is still
  // recognises, not replaced by a message of BindingAt's own.
  std::filesystem::remove(f.StatePath);
  auto missing = Binding(f.ConfigPath, instance);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
}

// Runs the same inputs through both quoters, since each treats a different character as special:
// the apostrophe matters only to the shell form, the double quote and backslash only to the
// configuration form.
TEST(QuoteTest, Table) {
  struct Case {
    std::string in, shell, config;
  };
  const Case cases[] = {
      {"plain", "'plain'", "\"plain\""},
      {"it's", "'it'\"'\"'s'", "\"it's\""},
      {"a\"b\\c", "'a\"b\\c'", "\"a\\\"b\\\\c\""},
      {"", "''", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuote(c.in), c.shell);
    EXPECT_EQ(*ConfigQuote(c.in), c.config);
  }
  // The length 3 on the last string keeps the NUL and the b after it; without it the value would
  // be just "a" and would be accepted.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto q = ConfigQuote(bad);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), "SSH configuration value contains a control character");
  }
  // Shows both layers: [, * and ? each gain a backslash that is then doubled, and the backslash
  // already in the path becomes two, then four. The space needs only the surrounding quotes.
  EXPECT_EQ(*IncludeQuote("/home/a[1]/x*?\\y z"), "\"/home/a\\\\[1]/x\\\\*\\\\?\\\\\\\\y z\"");
}

// The Host block of one managed name, as the file holds it.
std::string HostBlock(std::string_view name, std::string_view instance, std::string_view user,
                      std::string_view host_alias, std::string_view proxy,
                      std::string_view control) {
  // The order of the lines is part of the expectation, as the whole text is compared. The caller
  // passes proxy with its percent signs already doubled and control already quoted.
  std::string s = "\nHost " + std::string(name) + "\n";
  auto line = [&](std::string_view d, std::string_view v) {
    s += "  " + std::string(d) + " " + std::string(v) + "\n";
  };
  // The domain is spelt out instead of calling PseudoDomain, so a change to it shows up as a
  // failure.
  line("HostName", std::string(instance) + ".quarrix-endpoint.invalid");
  line("User", user);
  line("Port", "22");
  line("HostKeyAlias", host_alias);
  line("ProxyCommand", proxy);
  line("ProxyJump", "none");
  line("StrictHostKeyChecking", "yes");
  line("BatchMode", "yes");
  line("PreferredAuthentications", "publickey");
  line("PasswordAuthentication", "no");
  line("KbdInteractiveAuthentication", "no");
  line("IdentityFile", "none");
  line("IdentityAgent", "SSH_AUTH_SOCK");
  line("ForwardAgent", "no");
  line("PermitLocalCommand", "no");
  line("ControlMaster", "auto");
  line("ControlPersist", "60");
  line("ControlPath", control);
  line("ServerAliveInterval", "15");
  line("ServerAliveCountMax", "2");
  return s + "\n";
}

// Writes proxy as given and doubles no percent signs, which suits the stub cases here: their
// program path and names contain none.
std::string StubBlock(std::string_view name, std::string_view proxy) {
  return "\nHost " + std::string(name) +
         "\n  HostName removed.quarrix-endpoint.invalid\n  ProxyCommand " + std::string(proxy) +
         "\n  ProxyJump none\n  ControlMaster no\n  ControlPath none\n  StrictHostKeyChecking "
         "yes\n\n";
}

// A separate copy of the renderer's header, so a change to the real one fails the golden cases.
constexpr std::string_view kHeader =
    "# Managed by Quarrix. Private keys are supplied by the local SSH agent.\n";

// Compares the complete text, so block order, blank lines and directive order all count, as well
// as the entry of each device.
TEST(RenderTest, GoldenFiles) {
  struct Case {
    std::string name;
    std::string program;
    std::string managed;
    std::function<void(Fixture&)> bend;
    // Builds the expected text from the fixture and the first device's
    // binding.
    std::function<std::string(const Fixture&, const std::string&, const std::string&)> want;
    std::vector<std::string> reasons;  // per device; empty: available
  };
  const std::string kProg = "/usr/local/bin/quarrix";
  // Builds the expected command for the first device. ShellQuote is the real function, which
  // QuoteTest covers on its own; the percent doubling is repeated by hand.
  auto proxy = [](const std::string& prog, const Fixture& f, const std::string& b,
                  std::string_view name) {
    std::string s = ShellQuote(prog) + " ssh-proxy " + ShellQuote(f.Devices[0].Instance()) +
                    " --config " + ShellQuote(f.ConfigPath) + " --binding " + ShellQuote(b) +
                    " --ssh-alias " + ShellQuote(name);
    std::string out;
    for (char c : s) {
      out += c;
      if (c == '%') out += '%';
    }
    return out;
  };
  auto stub = [](const std::string& prog, std::string_view name) {
    return StubBlock(name, ShellQuote(prog) + " ssh-name-removed " + ShellQuote(name));
  };
  const Case cases[] = {
      {"current name and two earlier ones",
       kProg,
       "/m",
       [](Fixture& f) {
         // The history is given in the order in which its blocks must follow the current name.
         f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.Current = "web",
                                                               .History = {"old1", "old2"}};
       },
       [&](const Fixture& f, const std::string& b, const std::string& inst) {
         // One control path serves all three names, since it depends on the binding and not on the
         // name.
         const std::string cp = "\"/m/cm/" + b.substr(0, 32) + "\"";
         std::string s(kHeader);
         // The fixture sets neither a user nor a host alias, so the blocks show the defaults: root
         // and the instance itself.
         for (const char* n : {"web", "old1", "old2"}) {
           s += HostBlock(n, inst, "root", inst, proxy(kProg, f, b, n), cp);
         }
         return s;
       },
       {""}},
      {"host alias, user and a percent and quote in the paths",
       "/opt/100%/q'x",
       "/m",
       [](Fixture& f) {
         // The host alias replaces the instance in HostKeyAlias only; HostName still carries the
         // instance. The program path /opt/100%/q'x must come out as '/opt/100%%/q'"'"'x'.
         f.Config.Connections[0].OwnerHostAlias = "web.pin";
         f.Config.Connections[0].OwnerSSHUser = "admin";
         f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.Current = "web"};
       },
       [&](const Fixture& f, const std::string& b, const std::string& inst) {
         const std::string cp = "\"/m/cm/" + b.substr(0, 32) + "\"";
         return std::string(kHeader) +
                HostBlock("web", inst, "admin", "web.pin", proxy("/opt/100%/q'x", f, b, "web"), cp);
       },
       {""}},
      {"retired name keeps stubs for its history",
       kProg,
       "/m",
       [](Fixture& f) {
         // The device itself still binds; only its current name is empty. The stub for old1 comes
         // from the loop over devices and the one for gone from the later loop over aliases, which
         // fixes their order.
         f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.History = {"old1"},
                                                               .Deleted = {"gone"}};
       },
       [&](const Fixture&, const std::string&, const std::string&) {
         return std::string(kHeader) + stub(kProg, "old1") + stub(kProg, "gone");
       },
       {"SSH name is retired; choose a current name"}},
      {"Windows roots without an explicit account",
       kProg,
       "/m",
       [](Fixture& f) {
         // No user is set, so the binding fails and both names, current and earlier, turn into
         // stubs.
         f.PairingOf(0).Permissions.FileRoots = {"/C:/Users"};
         f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.Current = "win", .History = {"w0"}};
       },
       [&](const Fixture&, const std::string&, const std::string&) {
         return std::string(kHeader) + stub(kProg, "win") + stub(kProg, "w0");
       },
       {"Windows Owner SSH requires an explicit administrator account"}},
      {"names of a device no longer configured",
       kProg,
       "/m",
       [](Fixture& f) {
         f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.Current = "web"};
         // This instance has names but no connection, so it adds stubs to the text and no entry to
         // the result.
         f.Config.NativeSSHAliases["ffffffffffffffffffffffffffffffff"] = {
             .Current = "left", .History = {"left0"}, .Deleted = {"leftx"}};
         f.Config.Connections[0].OwnerEnabled = false;
       },
       [&](const Fixture&, const std::string&, const std::string&) {
         // The configured device comes first; then the unconfigured one gives its deleted, current
         // and earlier names, in that order.
         return std::string(kHeader) + stub(kProg, "web") + stub(kProg, "leftx") +
                stub(kProg, "left") + stub(kProg, "left0");
       },
       {"owner_disabled: Owner access for Vibecoding is disabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.bend(f);
    f.Write();
    const std::string inst = f.Devices[0].Instance();
    // Worked out from the same written files that Render reads. In the cases where binding fails,
    // the expected text has only stubs, and the empty string passed instead goes unused.
    auto b = Binding(f.ConfigPath, inst);
    auto r = Render(f.ConfigPath, c.program, c.managed);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ConfigPath, "/m/config");
    EXPECT_EQ(r->Text, c.want(f, b.value_or(""), inst));
    // One entry per configured device, whether it is available or not.
    ASSERT_EQ(r->Entries.size(), c.reasons.size());
    for (size_t i = 0; i < c.reasons.size(); i++) {
      EXPECT_EQ(r->Entries[i].Reason, c.reasons[i]);
      // A device is available exactly when it carries no reason.
      EXPECT_EQ(r->Entries[i].Available, c.reasons[i].empty());
    }
  }
}

// The drive root in the pairing selects "powershell", and the explicit account lets the device
// bind in spite of it. The empty reason is absent from the JSON.
TEST(RenderTest, EntryRecord) {
  Fixture f;
  f.PairingOf(0).Permissions.FileRoots = {"/C:/Users"};
  f.Config.Connections[0].OwnerSSHUser = "Administrator";
  f.Config.NativeSSHAliases[f.Devices[0].Instance()] = {.Current = "win", .History = {"w0"}};
  f.Write();
  auto r = Render(f.ConfigPath, "/q", "/m");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Entries.size(), 1u);
  EXPECT_EQ(base::ToJSON(r->Entries[0]),
            R"({"subject":"web","instance":")" + f.Devices[0].Instance() +
                R"(","alias":"win","user":"Administrator","remote_shell":"powershell",)"
                R"("history":["w0"],"available":true})");
}

// These errors must fail the call as a whole, not end up as the reason of a single device.
TEST(RenderTest, WholeRenderingFailures) {
  struct Case {
    std::string name;
    std::string program, managed;
    std::function<void(Fixture&)> bend;
    std::string want;
  };
  // The two bad paths are refused before the configuration is read. In the last case the directory
  // has 46 characters, and "/cm/" and the 32 binding characters bring the path to 82, over the
  // limit of 80.
  const Case cases[] = {
      {"line feed in the program path", "/q\n", "/m", [](Fixture&) {}, "invalid SSH adapter path"},
      {"NUL in the managed directory", "/q", std::string("/m\0x", 4), [](Fixture&) {},
       "invalid SSH adapter path"},
      {"control path over 80 characters", "/q", "/" + std::string(45, 'm'), [](Fixture&) {},
       "SSH control socket path is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2);
    c.bend(f);
    f.Write();
    auto r = Render(f.ConfigPath, c.program, c.managed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace quarrix::ownerssh
