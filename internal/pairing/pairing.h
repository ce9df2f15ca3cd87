// The console's half of pairing: it makes the request, checks the agent's
// response and confirms it, then checks the receipt and completes. The
// functions keep no state; the "pending" record stored after Confirm is the
// console's only memory of a pairing in progress.
#pragma once

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/types.h"
#include "internal/pairing/types.h"
#include "internal/state/types.h"

namespace quarrix::pairing {

// A zero time (identity::kZeroTime) means the current time in all three.

// A request for the agent, valid for 15 minutes from now.
base::Result<Request> NewRequest(base::WallTime now, const identity::Bundle& admin,
                                 const identity::Secrets& admin_secrets,
                                 const identity::Bundle& agent);

struct Confirmed {
  Confirmation confirmation;    // for the agent
  state::PairingRecord record;  // status "pending", for PutPairing
};
// Checks request and response and signs the confirmation.
base::Result<Confirmed> Confirm(base::WallTime now, const Request& request,
                                const Response& response, const identity::Secrets& admin_secrets);

// Checks all four messages from scratch and returns the "paired" record.
base::Result<state::PairingRecord> Complete(base::WallTime now, const Request& request,
                                            const Response& response,
                                            const Confirmation& confirmation,
                                            const Receipt& receipt);

}  // namespace quarrix::pairing
