// Any pairing message file: strict decoding, then the console's checks with
// the decoded message in place of its part of one valid exchange. Nothing
// may crash or trip a sanitizer, and what decodes must re-encode stably.
#include <cstdint>
#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/pairing/files.h"
#include "internal/pairing/pairing.h"
#include "internal/pairing/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace {

using namespace quarrix;

struct Exchange {
  base::WallTime now;
  pairing::Request request;
  pairing::Response response;
  pairing::Confirmation confirmation;
  pairing::Receipt receipt;
};

// The agent's half of one exchange, signed with the package's own steps: the
// fuzzer checks the console's decoding and checks, not the protocol.
Exchange MakeExchange() {
  Exchange ex;
  ex.now = base::WallClock::now();
  auto admin = identity::Generate("console", identity::kRoleAdmin, "fleet", {}, ex.now);
  auto agent = identity::Generate("edge", identity::kRoleAgent, "fleet", {}, ex.now);
  if (!admin || !agent) abort();
  const auto& [agent_bundle, agent_secrets] = *agent;
  ex.request = pairing::NewRequest(ex.now, admin->first, admin->second, agent_bundle).value();

  const identity::Digest request_digest =
      tls::cryptoutil::Sha256(codec::Marshal(ex.request).value());
  ex.response.Version = pairing::kVersion;
  ex.response.RequestDigest.assign(request_digest.begin(), request_digest.end());
  ex.response.Agent = agent_bundle;
  ex.response.Permissions.Diagnostic = true;
  ex.response.Permissions.Shell = true;
  ex.response.Profile = std::string(pairing::kProfile);
  ex.response.AgentNonce = base::RandomBytes(pairing::kNonceSize).value();
  const identity::Digest signed_response =
      pairing::transcript({request_digest, pairing::encodeResponseUnsigned(ex.response).value()});
  ex.response.Proof = identity::SignProof(agent_bundle, agent_secrets,
                                          identity::kContextPairingResponse, signed_response)
                          .value();

  const auto confirmed = pairing::Confirm(ex.now, ex.request, ex.response, admin->second).value();
  ex.confirmation = confirmed.confirmation;
  const identity::Digest response_digest =
      tls::cryptoutil::Sha256(codec::Marshal(ex.response).value());
  const identity::Digest confirmation_digest =
      tls::cryptoutil::Sha256(codec::Marshal(ex.confirmation).value());
  ex.receipt.Version = pairing::kVersion;
  ex.receipt.ConfirmationDigest.assign(confirmation_digest.begin(), confirmation_digest.end());
  ex.receipt.Proof =
      identity::SignProof(agent_bundle, agent_secrets, identity::kContextPairingReceipt,
                          pairing::transcript({response_digest, confirmation_digest}))
          .value();
  // The exchange must complete as it stands, or the fuzzer tests nothing.
  if (!pairing::Complete(ex.now, ex.request, ex.response, ex.confirmation, ex.receipt)) abort();
  return ex;
}

template <class M>
void CheckRoundTrip(const M& m) {
  auto encoded = codec::Marshal(m);
  if (!encoded) return;  // filled-in defaults may push it past the size limit
  auto again = pairing::DecodeMessage<M>(*encoded);
  if (!again || !(*again == m)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Exchange ex = MakeExchange();
  const base::ByteView in(data, size);

  if (auto m = pairing::DecodeMessage<pairing::Request>(in)) {
    CheckRoundTrip(*m);
    base::IgnoreError(pairing::Complete(base::FromUnix(m->CreatedAtUnix), *m, ex.response,
                                        ex.confirmation, ex.receipt));
  }
  if (auto m = pairing::DecodeMessage<pairing::Response>(in)) {
    CheckRoundTrip(*m);
    base::IgnoreError(pairing::Complete(ex.now, ex.request, *m, ex.confirmation, ex.receipt));
  }
  if (auto m = pairing::DecodeMessage<pairing::Confirmation>(in)) {
    CheckRoundTrip(*m);
    base::IgnoreError(pairing::Complete(ex.now, ex.request, ex.response, *m, ex.receipt));
  }
  if (auto m = pairing::DecodeMessage<pairing::Receipt>(in)) {
    CheckRoundTrip(*m);
    base::IgnoreError(pairing::Complete(ex.now, ex.request, ex.response, ex.confirmation, *m));
  }
  return 0;
}
