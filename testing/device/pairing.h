// The device's half of pairing, for tests: it checks the console's request,
// answers with a signed response, checks the confirmation and signs the
// receipt. Written from the message formats alone, so that it catches the
// console's own mistakes instead of repeating them. Knobs bend it off the
// protocol.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/types.h"
#include "internal/state/types.h"

namespace quarrix::testing {

struct PairingDeviceOptions {
  // What the response grants the console, sent as given (unsorted lists and
  // a false diagnostic flag included).
  state::Permission grant = [] {
    state::Permission p;
    p.Diagnostic = true;
    p.Shell = true;
    return p;
  }();
  std::string profile = "quarrix-v1-x25519mlkem768-ed25519";
  // Signs the receipt over (request digest, confirmation digest) instead of
  // (response digest, confirmation digest).
  bool receipt_over_request_digest = false;
};

class PairingDevice {
 public:
  PairingDevice(identity::Bundle agent, identity::Secrets secrets, PairingDeviceOptions opts = {});
  // A device with a new agent identity; zero time and validity as Generate.
  static base::Result<PairingDevice> Generate(std::string_view subject, std::string_view ns,
                                              base::WallTime at = identity::kZeroTime,
                                              base::Duration validity = base::Duration::zero());

  const identity::Bundle& Agent() const { return agent_; }
  PairingDeviceOptions& Options() { return opts_; }

  // Checks the request at time now and returns the encoded response. The
  // exchange is remembered for Acknowledge.
  base::Result<base::Bytes> Respond(base::ByteView request, base::WallTime now);
  // Checks the confirmation of the last response and returns the encoded
  // receipt; the device then counts the console as paired.
  base::Result<base::Bytes> Acknowledge(base::ByteView confirmation);

  // Takes up an exchange answered earlier (by another process): the request
  // and the response this device sent for it, as sent.
  base::Status Resume(base::ByteView request, base::ByteView response);

  // The same steps through message files.
  base::Status RespondFile(std::string_view request_path, std::string_view response_path,
                           base::WallTime now);
  base::Status AcknowledgeFile(std::string_view confirmation_path, std::string_view receipt_path);

  // The console this device paired with, once Acknowledge succeeded.
  const std::optional<identity::Bundle>& PairedAdmin() const { return paired_admin_; }

 private:
  identity::Bundle agent_;
  identity::Secrets secrets_;
  PairingDeviceOptions opts_;

  // The exchange in progress.
  std::optional<identity::Bundle> admin_;
  base::Bytes request_digest_;
  base::Bytes response_digest_;
  std::optional<identity::Bundle> paired_admin_;
};

}  // namespace quarrix::testing
