/*
 * Plays a device that pairs with a console through named files kept by an OpsInstallations.
 * Install creates the agent's identity and subscribes to the console's files; Heard then answers a
 * request with a response and a confirmation with a receipt. On activation, if the options ask for
 * serving, Activate registers the route's token hashes for the relay and starts an Agent that
 * dials it. A step that fails leaves its message in refusal_, which shares mu_ with the rest of
 * the pairing state.
 */
#include "testing/opsservice/hosted_device.h"

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/tls/tlsclient/tlsclient.h"
#include "internal/transport/wss/wss.h"

namespace quarrix::testing {

namespace {

std::string Sha(std::string_view s) {
  const auto d = tls::cryptoutil::Sha256(base::AsBytes(s));
  return base::HexEncode(base::ByteView(d.data(), d.size()));
}

}  // namespace

// secrets_ must be initialised before device_, because the clone has to be taken before the move
// empties secrets. The order of the member declarations in the class decides this, not the order
// of this list.
HostedDevice::HostedDevice(std::shared_ptr<OpsInstallations> installations, std::string id,
                           HostedDeviceOptions opts, identity::Bundle agent,
                           identity::Secrets secrets)
    : installations_(std::move(installations)),
      id_(std::move(id)),
      opts_(std::move(opts)),
      secrets_(secrets.Clone()),
      device_(std::move(agent), std::move(secrets), PairingDeviceOptions{.grant = opts_.grant}) {}

base::Result<std::unique_ptr<HostedDevice>> HostedDevice::Install(
    std::shared_ptr<OpsInstallations> installations, const std::string& id,
    HostedDeviceOptions opts) {
  const std::optional<OpsInstallation> inst = installations->Installation(id);
  if (!inst) return base::Error("no such installation");
  auto [agent, secrets] = TRY(NewAgentIdentity(inst->subject, "fleet"));
  std::unique_ptr<HostedDevice> d(
      new HostedDevice(installations, id, std::move(opts), std::move(agent), std::move(secrets)));
  d->bundle_ = std::string(base::AsString(TRY(codec::Marshal(d->device_.Agent()))));
  d->fingerprint_ = Sha(d->bundle_);
  // Subscribed before the bundle is put, so a console that reacts to the bundle already finds the
  // device listening. The callback holds a raw pointer, which the destructor has to clear.
  installations->OnConsolePut(id,
                              [dev = d.get()](const std::string& name, const std::string& body) {
                                dev->Heard(name, body);
                              });
  if (d->opts_.put_bundle) d->PutBundle();
  return d;
}

// The callback is cleared first, as it points at this object. The agent is taken out under mu_ but
// stopped after its release, so stopping it does not hold up others that need the lock.
HostedDevice::~HostedDevice() {
  installations_->OnConsolePut(id_, nullptr);
  std::unique_ptr<Agent> agent;
  {
    std::lock_guard lk(mu_);
    agent = std::move(agent_);
  }
  if (agent) agent->Stop();
}

void HostedDevice::PutBundle() { installations_->DevicePut(id_, "agent-bundle.cbor", bundle_); }

std::string HostedDevice::Refusal() const {
  std::lock_guard lk(mu_);
  return refusal_;
}

// mu_ is held until the answer is put, so files are handled one at a time. A body is remembered
// only once it has been answered; a refused one is tried again if it comes again.
void HostedDevice::Heard(const std::string& name, const std::string& body) {
  std::lock_guard lk(mu_);
  if (name == "request.cbor") {
    // The same request again keeps the response already put.
    if (body == last_request_) return;
    base::Result<base::Bytes> response =
        device_.Respond(base::AsBytes(body), base::WallClock::now());
    if (!response) {
      refusal_ = response.error().Message();
      return;
    }
    last_request_ = body;
    responses_++;
    installations_->DevicePut(id_, "response.cbor", std::string(base::AsString(*response)));
  } else if (name == "confirmation.cbor") {
    if (body == last_confirmation_) return;
    base::Result<base::Bytes> receipt = device_.Acknowledge(base::AsBytes(body));
    if (!receipt) {
      refusal_ = receipt.error().Message();
      return;
    }
    last_confirmation_ = body;
    receipts_++;
    installations_->DevicePut(id_, "receipt.cbor", std::string(base::AsString(*receipt)));
  } else if (name == "activate.json") {
    if (body != "{\"activate\":true}") {
      refusal_ = "unexpected activation: " + body;
      return;
    }
    // The first valid activation sets the flag even when serving is off. Repeats end here, also
    // after an Activate that failed.
    if (activated_.exchange(true) || !opts_.serve) return;
    if (base::Status st = Activate(); !st) refusal_ = st.error().Message();
  }
}

// Runs with mu_ held by Heard, as it sets agent_. The paired admin is needed below as the peer the
// agent is given.
base::Status HostedDevice::Activate() {
  if (!device_.PairedAdmin()) return base::Error("activated before pairing");
  const OpsInstallation inst = *installations_->Installation(id_);
  // Derived from the id, so the same installation gets the same token each time. The route file
  // holds only its hash; the agent dials with the token itself.
  const std::string token = Sha("agent token of " + id_);
  const std::string record = "{\"admin_token_sha256\":\"" + inst.admin_hash +
                             "\",\"agent_token_sha256\":\"" + Sha(token) + "\"}";
  // Written before the agent dials, because the relay looks up the route's token hashes in this
  // file.
  TRY(base::WriteFileAtomic(opts_.routes_dir + "/" + inst.route + ".json", base::AsBytes(record),
                            {.mode = 0644}));
  AgentOptions o;
  o.identity = device_.Agent();
  o.secrets = secrets_.Clone();
  o.admin = *device_.PairedAdmin();
  // The agent gets the same grant that device_ was given for pairing, copied field by field into
  // its own type.
  o.faults.grant = AgentGrant{.owner_account = opts_.grant.OwnerAccount,
                              .diagnostic = opts_.grant.Diagnostic,
                              .shell = opts_.grant.Shell,
                              .file_roots = opts_.grant.FileRoots,
                              .tcp_targets = opts_.grant.TCPTargets};
  agent_ = std::make_unique<Agent>(std::move(o));
  transport::wss::DialOptions d;
  d.URL = opts_.relay_url;
  d.Route = inst.route;
  d.Role = "agent";
  d.Token = token;
  d.TLS =
      tls::tlsclient::Options{.roots = TRY(tls::tlsclient::RootPool::FromPEM(opts_.relay_ca_pem))};
  // d is captured by value because it is a local, and the agent may dial after this method has
  // returned.
  agent_->ServeDialed([d](const base::Context& ctx) { return transport::wss::Dial(ctx, d); });
  serving_ = true;
  return base::Ok();
}

}  // namespace quarrix::testing
