// Shared by the owner SSH tests: a throw-away folder holding a desktop
// configuration and an admin state with one device paired for owner SSH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/adminconfig/adminconfig.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/identity/types.h"
#include "internal/state/state.h"

namespace quarrix::ownerssh::testing {

// Creates the folder when constructed and removes it with all its contents when destroyed. If
// creation fails, the path stays empty and nothing is removed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "/tmp/ownerssh-test-") {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of our own.
    std::string tmpl = std::string(prefix) + "XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Valid from an hour ago for 365 days; the expiry tests pick their times around this window. A
// failure is recorded and an empty bundle returned, so the test runs on.
inline identity::Bundle NewBundle(std::string_view subject, std::string_view role) {
  auto made = identity::Generate(subject, role, "fleet", std::chrono::hours(24 * 365),
                                 base::WallClock::now() - std::chrono::hours(1));
  EXPECT_TRUE(made) << made.error().Message();
  return made ? made->first : identity::Bundle{};
}

// A device "web" paired directly, with owner access on and 127.0.0.1:22
// granted; tests bend Config and State before Write.
struct Device {
  identity::Bundle Peer = NewBundle("web", identity::kRoleAgent);
  state::PairingRecord Pairing;

  // Leaves AuthorizationKind unset, so BindingAt does not look at the pairing's own validity
  // window.
  Device() {
    Pairing.Peer = Peer;
    auto digest = Peer.Digest();
    EXPECT_TRUE(digest);
    if (digest) Pairing.PeerBundleDigest = base::Bytes(digest->begin(), digest->end());
    Pairing.Status = std::string(state::kPairingPaired);
    Pairing.Permissions.Shell = true;
    Pairing.Permissions.TCPTargets = {"127.0.0.1:22"};
    Pairing.MinimumProfile = std::string(state::kDirectMinimumProfile);
    Pairing.PairingID = "0123456789abcdef0123456789abcdef";
    Pairing.UpdatedAtUnix = 1700000000;
  }
  const std::string& Instance() const { return Peer.DeviceInstanceID; }
  // Leaves the owner user and host alias unset, so tests see the defaults unless they set them.
  adminconfig::DeviceConnection Connection(
      std::string_view relay = "wss://relay.example/v1") const {
    return adminconfig::DeviceConnection{.Subject = Peer.SubjectID,
                                         .Instance = Peer.DeviceInstanceID,
                                         .RelayURL = std::string(relay),
                                         .Route = "r1",
                                         .TokenFile = "/t/token",
                                         .OwnerEnabled = true};
  }
};

// Holds the configuration and state in memory; the files exist only once Write is called.
class Fixture {
 public:
  explicit Fixture(size_t devices = 1, std::string_view prefix = "/tmp/ownerssh-test-")
      : dir_(prefix), Devices(devices) {
    StatePath = base::JoinPath(dir_.Path(), "state.json");
    ConfigPath = base::JoinPath(dir_.Path(), "config.json");
    State.SchemaVersion = state::kSchemaVersion;
    State.Local = NewBundle("owner", identity::kRoleAdmin);
    State.SecretRef = "keychain:test";
    Config.StatePath = StatePath;
    Config.KeyDir = base::JoinPath(dir_.Path(), "keys");
    Config.KeyStore = "file";
    for (auto& d : Devices) {
      State.Pairings[state::PeerKey(d.Peer)] = d.Pairing;
      Config.Connections.push_back(d.Connection());
    }
  }
  const std::string& Dir() const { return dir_.Path(); }
  // Looks the record up by the device's key. Indexing adds an empty record if the key is gone, for
  // example after a test has cleared the pairings.
  state::PairingRecord& PairingOf(size_t i) {
    return State.Pairings[state::PeerKey(Devices[i].Peer)];
  }

  // Returns void because the ASSERT macros can be used only in functions that do.
  void Write() const {
    ASSERT_TRUE(WriteConfig());
    auto st = state::Store{StatePath}.Save(State);
    ASSERT_TRUE(st) << st.error().Message();
  }
  base::Status WriteConfig() const {
    return base::WriteFileAtomic(ConfigPath, base::AsBytes(base::ToJSON(Config)));
  }

 private:
  // Declared first so that the folder exists before the other members are set up and goes last.
  TempDir dir_;

 public:
  std::vector<Device> Devices;
  std::string StatePath, ConfigPath;
  adminconfig::Config Config;
  state::Data State;
};

}  // namespace quarrix::ownerssh::testing
