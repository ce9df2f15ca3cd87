// The installation routes of the operations service's stand-in: requests
// for new installations (counted), each installation's kit (invite.json
// filled in beside the script files a test gives), its package in byte
// ranges, and its mailbox: files the device puts for the console and files
// the console puts for the device, 404 until put. A device on the
// mailbox's far side (HostedDevice) hears of every file the console puts.
// Written from the service's API alone.
//
//   auto ops = TRY(OpsService::Start({}));
//   auto inst = OpsInstallations::Attach(*ops, {.kit_files = ..., .package = ...});
//   ... the console asks for an installation, fetches its kit and package ...
//   inst->DevicePut(id, "agent-bundle.cbor", bundle);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/opsservice/opsservice.h"

namespace quarrix::testing {

// A plain ustar archive of regular files with mode, gzip-compressed.
std::string OpsTarGz(const std::vector<std::pair<std::string, std::string>>& files,
                     unsigned mode = 0644);

// What the service keeps of one installation.
struct OpsInstallation {
  std::string id;
  std::string user_id;
  std::string subject;
  std::string platform;  // as asked: "linux-amd64"
  std::string channel_id;
  std::string admin_bundle;  // decoded
  std::string admin_hash;    // the SHA-256 of the relay credential, as sent
  std::string route;
  std::string relay_url;
  int64_t expires_at = 0;
};

struct OpsInstallationsOptions {
  // The relay and route given to new installations; an empty route gives
  // each its own "route-" + id.
  std::string relay_url = "wss://relay.example.test/ws";
  std::string route = "route-0123456789abcdef";
  int64_t expires_at = 4000000000;
  // Kit members besides invite.json, by name, and the trust root and
  // sequence invite.json names.
  std::map<std::string, std::string> kit_files;
  std::string release_key_sha256;
  int64_t sequence = 70;
  // The package every installation serves.
  std::string package;
};

// Changes to the answers from now on.
struct OpsInstallationKnobs {
  // Answers installation requests instead of making one; each request is
  // still counted and its body kept.
  std::function<OpsAnswer(const OpsRequest&)> installation_answer;
  // The next kit requests answer these statuses, one each.
  std::vector<int> kit_failures;
  // Kit answers are held until the service's Release.
  bool kit_stall = false;
  // Packages serve these bytes instead of the options' package.
  std::optional<std::string> package;
  // The next package requests get these answers, one each, in turn.
  std::vector<std::function<OpsAnswer(const OpsRequest&)>> package_answers;
  // Changes the kit's members (invite.json included) before packing.
  std::function<void(std::map<std::string, std::string>&)> tamper_kit;
  // Mailbox requests of the console for these names answer this status.
  std::map<std::string, int> mailbox_status;
};

class OpsInstallations {
 public:
  // Called with the name and body of each file the console puts for the
  // installation; runs on the request's thread before the answer.
  using ConsolePut = std::function<void(const std::string& name, const std::string& body)>;

  // Adds the routes to ops; they keep the returned object alive.
  static std::shared_ptr<OpsInstallations> Attach(OpsService& ops, OpsInstallationsOptions opts);

  void SetKnobs(OpsInstallationKnobs knobs);
  std::vector<OpsInstallation> Installations() const;
  std::optional<OpsInstallation> Installation(const std::string& id) const;
  int Requests() const;
  // The bodies of the installation requests, in order.
  std::vector<std::string> RequestBodies() const;
  int Kits() const;
  int Packages() const;
  // Console requests for the mailbox file name, any installation.
  int MailboxAsked(const std::string& method, const std::string& name) const;

  // The device's side of the mailbox.
  void DevicePut(const std::string& id, const std::string& name, std::string body);
  std::optional<std::string> ConsoleFile(const std::string& id, const std::string& name) const;
  void OnConsolePut(const std::string& id, ConsolePut hook);

 private:
  explicit OpsInstallations(OpsService& ops, OpsInstallationsOptions opts)
      : ops_(ops), opts_(std::move(opts)) {}
  OpsAnswer Create(const OpsRequest& r);
  OpsAnswer Serve(const OpsRequest& r);
  OpsAnswer Kit(const OpsInstallation& inst);
  OpsAnswer Package(const OpsRequest& r);
  OpsAnswer Mailbox(const OpsRequest& r, const OpsInstallation& inst, const std::string& name);

  OpsService& ops_;
  const OpsInstallationsOptions opts_;
  mutable std::mutex mu_;
  OpsInstallationKnobs knobs_;
  std::map<std::string, OpsInstallation> installations_;
  int requests_ = 0, kits_ = 0, packages_ = 0;
  std::vector<std::string> bodies_;
  std::map<std::pair<std::string, std::string>, int> asked_;  // (method, name)
  // (id, name) -> body, for each side.
  std::map<std::pair<std::string, std::string>, std::string> device_files_, console_files_;
  std::map<std::string, ConsolePut> hooks_;
};

}  // namespace quarrix::testing
