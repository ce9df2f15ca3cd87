// Signalling records from the device: strict decoding, then the checks the
// console runs on them.
#include <cstddef>
#include <cstdint>

#include "internal/codec/codec.h"
#include "internal/transport/icequic/icequic.h"
#include "internal/transport/icequic/steps.h"

using namespace quarrix;
using namespace quarrix::transport::icequic;

// Decodes arbitrary bytes as each signalling record in turn and runs an offer, when there is one,
// through validation, candidate prediction and the mapping history.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView in(data, size);
  offerReply reply;
  if (codec::Unmarshal(in, reply) && reply.Offer) {
    // The expected binding and the round come from the offer itself, as a random input would
    // hardly ever match fixed ones and would stop before its candidates are parsed.
    const Binding binding = reply.Offer->Binding;
    for (uint16_t v : {1, 2, 3}) {
      Options opts{.Version = v, .round = reply.Offer->Round};
      auto cands =
          reply.Offer->Validate(binding, "agent", opts, base::FromUnix(reply.Offer->Expires - 1));
      if (cands) (void)predictedRemoteCandidatesWithHints(*cands, {});
    }
    // The history takes the candidates whether or not Validate accepted them.
    mappingHistory h;
    (void)h.observeAndMerge(reply.Offer->Candidates, base::FromUnix(0));
    (void)candidateTrace(reply.Offer->Candidates);
  }
  status st;
  (void)codec::Unmarshal(in, st);
  discoveryAck ack;
  (void)codec::Unmarshal(in, ack);
  // Candidate texts reach the parser whole.
  (void)ParseCandidate(base::AsString(in));
  return 0;
}
