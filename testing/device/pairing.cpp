/*
 * Plays the device in a pairing of four records: request in, response out, confirmation in,
 * receipt out. Respond checks the request, signs the response and keeps the requester's bundle and
 * the digests of both records. Acknowledge needs that state: it checks the confirmation against
 * it, signs the receipt and ends the exchange. Resume rebuilds the state from saved bytes, so
 * Acknowledge can also run on an object that never called Respond. The proofs after the request's
 * own are made over a transcript hash that joins two steps of the exchange, under a different
 * label for each record.
 */
#include "testing/device/pairing.h"

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/codec/codec.h"
#include "internal/identity/proof.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::testing {

namespace {

// The wire records, keyed as the device's side of the exchange reads them.
// The peer's own copy of the pairing records: shared code would hide the console's mistakes.
struct wireRequestBody {
  uint16_t version = 0;
  std::string pairing_id;
  int64_t created = 0;
  int64_t expires = 0;
  identity::Bundle admin;
  base::Bytes expected_agent;
  base::Bytes nonce;

  // Numbers 1 to 7 match wireRequest, so this encodes a request without its proof, the bytes that
  // proof is verified over. A field added to one record belongs in the other too, and Respond
  // fills this one by position, so member order counts as well.
  static constexpr auto Fields() {
    using base::F;
    using R = wireRequestBody;
    return base::FieldList(
        F(1, "", &R::version, base::kNoJSON), F(2, "", &R::pairing_id, base::kNoJSON),
        F(3, "", &R::created, base::kNoJSON), F(4, "", &R::expires, base::kNoJSON),
        F(5, "", &R::admin, base::kNoJSON), F(6, "", &R::expected_agent, base::kNoJSON),
        F(7, "", &R::nonce, base::kNoJSON));
  }
};

struct wireRequest {
  uint16_t version = 0;
  std::string pairing_id;
  int64_t created = 0;
  int64_t expires = 0;
  identity::Bundle admin;
  base::Bytes expected_agent;
  base::Bytes nonce;
  // A proof cannot cover itself, hence the separate body record without this field.
  identity::ProofSet proof;

  static constexpr auto Fields() {
    using base::F;
    using R = wireRequest;
    return base::FieldList(
        F(1, "", &R::version, base::kNoJSON), F(2, "", &R::pairing_id, base::kNoJSON),
        F(3, "", &R::created, base::kNoJSON), F(4, "", &R::expires, base::kNoJSON),
        F(5, "", &R::admin, base::kNoJSON), F(6, "", &R::expected_agent, base::kNoJSON),
        F(7, "", &R::nonce, base::kNoJSON), F(8, "", &R::proof, base::kNoJSON));
  }
};

struct wireResponseBody {
  uint16_t version = 0;
  // Ties the answer to one request: the hash of that whole request, proof included.
  base::Bytes request_digest;
  identity::Bundle agent;
  state::Permission permissions;
  std::string profile;
  base::Bytes agent_nonce;

  static constexpr auto Fields() {
    using base::F;
    using R = wireResponseBody;
    return base::FieldList(
        F(1, "", &R::version, base::kNoJSON), F(2, "", &R::request_digest, base::kNoJSON),
        F(3, "", &R::agent, base::kNoJSON), F(4, "", &R::permissions, base::kNoJSON),
        F(5, "", &R::profile, base::kNoJSON), F(6, "", &R::agent_nonce, base::kNoJSON));
  }
};

// Respond initializes this by position from a wireResponseBody, so the first six members must keep
// the same order in both.
struct wireResponse {
  uint16_t version = 0;
  base::Bytes request_digest;
  identity::Bundle agent;
  state::Permission permissions;
  std::string profile;
  base::Bytes agent_nonce;
  identity::ProofSet proof;

  static constexpr auto Fields() {
    using base::F;
    using R = wireResponse;
    return base::FieldList(
        F(1, "", &R::version, base::kNoJSON), F(2, "", &R::request_digest, base::kNoJSON),
        F(3, "", &R::agent, base::kNoJSON), F(4, "", &R::permissions, base::kNoJSON),
        F(5, "", &R::profile, base::kNoJSON), F(6, "", &R::agent_nonce, base::kNoJSON),
        F(7, "", &R::proof, base::kNoJSON));
  }
};

// Confirmation and receipt share one shape: version, digest, proof.
struct wireDigestProof {
  uint16_t version = 0;
  // In a confirmation this is the hash of the response, in a receipt the hash of the confirmation.
  base::Bytes digest;
  identity::ProofSet proof;

  static constexpr auto Fields() {
    using base::F;
    using R = wireDigestProof;
    return base::FieldList(F(1, "", &R::version, base::kNoJSON),
                           F(2, "", &R::digest, base::kNoJSON), F(3, "", &R::proof, base::kNoJSON));
  }
};

base::Bytes sha256(base::ByteView data) {
  const tls::cryptoutil::Digest256 d = tls::cryptoutil::Sha256(data);
  return base::Bytes(d.begin(), d.end());
}

// Hashes the label, a zero byte, then both parts, each behind its length. The lengths keep the
// boundary between the parts: without them "ab" and "c" would hash the same as "a" and "bc".
base::Bytes pairingTranscript(base::ByteView a, base::ByteView b) {
  base::Bytes input = base::ToBytes("Quarrix pairing transcript v1");
  input.push_back(0);
  for (base::ByteView part : {a, b}) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      // Eight bytes, highest first: a size of 300 becomes six zero bytes, then 0x01 and 0x2C. The
      // cast to 64 bits keeps the shift by 56 defined where size_t is narrower.
      input.push_back(static_cast<uint8_t>(static_cast<uint64_t>(part.size()) >> shift));
    }
    input.insert(input.end(), part.begin(), part.end());
  }
  return sha256(input);
}

}  // namespace

PairingDevice::PairingDevice(identity::Bundle agent, identity::Secrets secrets,
                             PairingDeviceOptions opts)
    : agent_(std::move(agent)), secrets_(std::move(secrets)), opts_(std::move(opts)) {}

base::Result<PairingDevice> PairingDevice::Generate(std::string_view subject, std::string_view ns,
                                                    base::WallTime at, base::Duration validity) {
  auto [bundle, secrets] = TRY(identity::Generate(subject, identity::kRoleAgent, ns, validity, at));
  return PairingDevice(std::move(bundle), std::move(secrets));
}

base::Result<base::Bytes> PairingDevice::Respond(base::ByteView data, base::WallTime now) {
  wireRequest req;
  if (auto st = codec::Unmarshal(data, req); !st) {
    return base::Errorf("device: decode request: %w", st.error());
  }
  if (req.version != 1 || req.nonce.size() != 32 || req.pairing_id.empty() ||
      req.admin.Role != "admin") {
    return base::Error("device: malformed request");
  }
  // The peer chooses created and expires, and their difference or created - 60 can overflow
  // int64_t; 128 bits hold every result.
  const __int128 t = base::UnixSeconds(now), created = req.created, expires = req.expires;
  // Allows a clock 60 seconds behind and a lifetime of at most 900. With created 1000 and expires
  // 1900, t passes from 940 to 1899; with expires 1901 the request is refused at any time.
  if (t < created - 60 || t >= expires || expires - created > 900) {
    return base::Error("device: request outside its window");
  }
  if (req.admin.Namespace != agent_.Namespace) return base::Error("device: foreign namespace");
  const base::Bytes own = sha256(TRY(codec::Marshal(agent_)));
  if (req.expected_agent != own) return base::Error("device: request names another agent");
  // The signed bytes are rebuilt from the decoded fields, not cut out of the input, so the proof
  // holds only if this encoding equals the one the peer signed.
  const base::Bytes body =
      TRY(codec::Marshal(wireRequestBody{req.version, req.pairing_id, req.created, req.expires,
                                         req.admin, req.expected_agent, req.nonce}));
  if (auto st = identity::VerifyProof(req.admin, "quarrix/pairing/request/v1", body, req.proof);
      !st) {
    return base::Errorf("device: request proof: %w", st.error());
  }
  // Taken over the decoded request encoded again, proof included. Resume computes it the same way,
  // and the two must stay in step.
  const base::Bytes request_digest = sha256(TRY(codec::Marshal(req)));

  wireResponseBody rb;
  rb.version = 1;
  rb.request_digest = request_digest;
  rb.agent = agent_;
  rb.permissions = opts_.grant;
  rb.profile = opts_.profile;
  rb.agent_nonce = TRY(base::RandomBytes(32));
  const base::Bytes signed_part = pairingTranscript(request_digest, TRY(codec::Marshal(rb)));
  // The proof starts empty and is filled below, since signing needs the encoded body first.
  wireResponse resp{rb.version,     rb.request_digest,   rb.agent, rb.permissions, rb.profile,
                    rb.agent_nonce, identity::ProofSet{}};
  resp.proof =
      TRY(identity::SignProof(agent_, secrets_, "quarrix/pairing/response/v1", signed_part));
  base::Bytes encoded = TRY(codec::Marshal(resp));

  // Set after the last step that can return an error, so a refused request leaves an earlier
  // outstanding response in place. A second accepted request replaces the first.
  admin_ = req.admin;
  request_digest_ = request_digest;
  response_digest_ = sha256(encoded);
  return encoded;
}

// Works once per response: success clears admin_, so a repeated confirmation gets the "no response
// outstanding" error. One that fails a check leaves the state alone, and another can follow.
base::Result<base::Bytes> PairingDevice::Acknowledge(base::ByteView data) {
  if (!admin_) return base::Error("device: no response outstanding");
  wireDigestProof conf;
  if (auto st = codec::Unmarshal(data, conf); !st) {
    return base::Errorf("device: decode confirmation: %w", st.error());
  }
  if (conf.version != 1 || conf.digest != response_digest_) {
    return base::Error("device: confirmation names another response");
  }
  // Verified with the bundle from the request, so whoever confirms must hold the keys of whoever
  // asked.
  if (auto st =
          identity::VerifyProof(*admin_, "quarrix/pairing/confirmation/v1",
                                pairingTranscript(request_digest_, response_digest_), conf.proof);
      !st) {
    return base::Errorf("device: confirmation proof: %w", st.error());
  }
  const base::Bytes confirmation_digest = sha256(TRY(codec::Marshal(conf)));

  wireDigestProof receipt;
  receipt.version = 1;
  receipt.digest = confirmation_digest;
  // The receipt normally signs the response digest with the confirmation digest. The option puts
  // the request digest first instead, giving a receipt whose proof covers another transcript.
  const base::Bytes& first = opts_.receipt_over_request_digest ? request_digest_ : response_digest_;
  receipt.proof = TRY(identity::SignProof(agent_, secrets_, "quarrix/pairing/receipt/v1",
                                          pairingTranscript(first, confirmation_digest)));
  paired_admin_ = admin_;
  admin_.reset();
  return codec::Marshal(receipt);
}

// Accepts the pair only if the response quotes this request's digest and carries this device's own
// bundle. The request's time window is not consulted, so an exchange can be resumed after it has
// closed.
base::Status PairingDevice::Resume(base::ByteView request, base::ByteView response) {
  wireRequest req;
  if (auto st = codec::Unmarshal(request, req); !st) {
    return base::Errorf("device: decode request: %w", st.error());
  }
  wireResponse resp;
  if (auto st = codec::Unmarshal(response, resp); !st) {
    return base::Errorf("device: decode response: %w", st.error());
  }
  const base::Bytes request_digest = sha256(TRY(codec::Marshal(req)));
  if (resp.request_digest != request_digest || !(resp.agent == agent_)) {
    return base::Error("device: response is not this device's answer to the request");
  }
  admin_ = req.admin;
  request_digest_ = request_digest;
  // Hashes the bytes as given, just as Respond hashes the bytes it returns, so the response must
  // have been saved unchanged for a confirmation to match.
  response_digest_ = sha256(response);
  return {};
}

// Respond has already stored its state when the file is written, so after a failed write the
// response still counts as outstanding.
base::Status PairingDevice::RespondFile(std::string_view request_path,
                                        std::string_view response_path, base::WallTime now) {
  const base::Bytes request = TRY(base::ReadFileLimited(
      request_path, {.limit = codec::kMaxDocumentSize, .require_private = false}));
  const base::Bytes response = TRY(Respond(request, now));
  return base::WriteFileAtomic(response_path, response);
}

// The receipt is written after Acknowledge has succeeded; a refused confirmation returns early and
// leaves the receipt path untouched.
base::Status PairingDevice::AcknowledgeFile(std::string_view confirmation_path,
                                            std::string_view receipt_path) {
  const base::Bytes confirmation = TRY(base::ReadFileLimited(
      confirmation_path, {.limit = codec::kMaxDocumentSize, .require_private = false}));
  const base::Bytes receipt = TRY(Acknowledge(confirmation));
  return base::WriteFileAtomic(receipt_path, receipt);
}

}  // namespace quarrix::testing
