// Any pairing message file: strict decoding, then the console's checks with
// the decoded message in place of its part of one valid exchange. Nothing
// may crash or trip a sanitizer, and what decodes must re-encode stably.
#include <cstdint>
#include <cstdlib>

#include "internal/codec/codec.h"
#include "internal/pairing/files.h"
#include "internal/pairing/pairing.h"
#include "testing/pairingdevice.h"

namespace {

using namespace quarrix;

struct Exchange {
  base::WallTime now;
  pairing::Request request;
  pairing::Response response;
  pairing::Confirmation confirmation;
  pairing::Receipt receipt;
};

Exchange MakeExchange() {
  Exchange ex;
  ex.now = base::WallClock::now();
  auto admin = identity::Generate("console", identity::kRoleAdmin, "fleet", {}, ex.now);
  auto device = testing::PairingDevice::Generate("edge", "fleet", ex.now);
  if (!admin || !device) abort();
  ex.request = pairing::NewRequest(ex.now, admin->first, admin->second, device->Agent()).value();
  auto response = device->Respond(codec::Marshal(ex.request).value(), ex.now).value();
  ex.response = pairing::DecodeMessage<pairing::Response>(response).value();
  auto confirmed = pairing::Confirm(ex.now, ex.request, ex.response, admin->second).value();
  ex.confirmation = confirmed.confirmation;
  auto receipt = device->Acknowledge(codec::Marshal(ex.confirmation).value()).value();
  ex.receipt = pairing::DecodeMessage<pairing::Receipt>(receipt).value();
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
