// The console's identity and its three steps of the pairing exchange, on
// message files that travel between the console and the device by hand.
#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/codec/codec.h"
#include "internal/node/store.h"
#include "internal/pairing/pairing.h"

namespace quarrix::admincore {

namespace {

// Shared by the pairing message types. A read error is returned before message is touched; after a
// decoding error the caller must not use message.
template <class M>
base::Status decodePairingArtifact(std::string_view path, M& message) {
  const base::Bytes data = TRY(node::ReadArtifact(path));
  return codec::Unmarshal(data, message);
}

}  // namespace

// Creates the identity with the admin role, a validity of 365 days and the namespace "default"
// when ns is empty. The key store is opened first, because Init takes ownership of it.
base::Result<IdentityView> Client::InitIdentity(std::string_view subject,
                                                std::string_view ns) const {
  if (subject.empty()) return base::Error("identity subject is required");
  auto keys = TRY(node::KeyStore(config_.KeyStore, config_.KeyDir));
  TRY(node::Init(config_.StatePath, std::move(keys), subject, "admin",
                 ns.empty() ? std::string_view("default") : ns, std::chrono::hours(24 * 365),
                 identity::kZeroTime));
  // Reads the identity back from the store, so the view shows what was saved and not what was
  // asked for.
  return Identity();
}

// Only the identity bundle is written; local.Secrets stays out of the file.
base::Status Client::ExportIdentity(std::string_view output_path) const {
  node::Local local = TRY(load(*this));
  return writeArtifact(output_path, local.Data.Local);
}

base::Status Client::PairingRequest(std::string_view agent_bundle_path,
                                    std::string_view output_path) const {
  node::Local local = TRY(load(*this));
  const base::Bytes raw = TRY(node::ReadArtifact(agent_bundle_path));
  // One clock reading serves both the bundle check and the request, so the two cannot fall on
  // different sides of an expiry.
  const base::WallTime now = now_();
  const identity::Bundle agent = TRY(identity::DecodeBundle(raw, now));
  const pairing::Request request =
      TRY(pairing::NewRequest(now, local.Data.Local, local.Secrets, agent));
  // The request is not recorded in local state, so the later steps need this same file again.
  return writeArtifact(output_path, request);
}

// Needs the original request next to the device's response. If the final write fails, the error is
// returned but the pairing record is already stored.
base::Status Client::PairingConfirm(std::string_view request_path, std::string_view response_path,
                                    std::string_view output_path) const {
  node::Local local = TRY(load(*this));
  pairing::Request request;
  TRY(decodePairingArtifact(request_path, request));
  pairing::Response response;
  TRY(decodePairingArtifact(response_path, response));
  const pairing::Confirmed confirmed =
      TRY(pairing::Confirm(now_(), request, response, local.Secrets));
  // Stored first: a confirmation the device acts on always has its record.
  TRY(local.PutPairing(confirmed.record));
  return writeArtifact(output_path, confirmed.confirmation);
}

// Closes the exchange from all four messages. Local state changes only in CompletePairing, after
// every file has been decoded and pairing::Complete has accepted the set, so an earlier error
// leaves the stored record as it was.
base::Result<DeviceView> Client::PairingComplete(std::string_view request_path,
                                                 std::string_view response_path,
                                                 std::string_view confirmation_path,
                                                 std::string_view receipt_path) const {
  // Checked before anything is loaded, so a forgotten argument gives one clear error and not a
  // failed read of an empty path.
  if (request_path.empty() || response_path.empty() || confirmation_path.empty() ||
      receipt_path.empty()) {
    return base::Error("all pairing artifact paths are required");
  }
  node::Local local = TRY(load(*this));
  pairing::Request request;
  TRY(decodePairingArtifact(request_path, request));
  pairing::Response response;
  TRY(decodePairingArtifact(response_path, response));
  pairing::Confirmation confirmation;
  TRY(decodePairingArtifact(confirmation_path, confirmation));
  pairing::Receipt receipt;
  TRY(decodePairingArtifact(receipt_path, receipt));
  const state::PairingRecord record =
      TRY(pairing::Complete(now_(), request, response, confirmation, receipt));
  return pairedDeviceView(TRY(local.CompletePairing(record)));
}

}  // namespace quarrix::admincore
