// Any delegation grant or revocation file: strict decoding, then the
// delegate's checks on a grant. Nothing may crash or trip a sanitizer, and
// what decodes must re-encode stably.
#include <cstdint>
#include <cstdlib>

#include "internal/authorization/authorization.h"
#include "internal/codec/codec.h"

namespace {

using namespace quarrix;

template <class T>
void CheckRoundTrip(const T& v) {
  auto encoded = codec::Marshal(v);
  if (!encoded) return;  // filled-in defaults may push it past the size limit
  T again;
  if (!codec::Unmarshal(*encoded, again) || !(again == v)) abort();
}

state::Data DelegateState() {
  auto made =
      identity::Generate("console-b", identity::kRoleAdmin, "fleet", {}, identity::kZeroTime);
  if (!made) abort();
  state::Data d;
  d.SchemaVersion = state::kSchemaVersion;
  d.Local = made->first;
  d.SecretRef = "identity-" + made->first.KeysetID;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const state::Data local = DelegateState();
  const base::ByteView in(data, size);

  state::SignedDelegation grant;
  if (codec::Unmarshal(in, grant)) {
    CheckRoundTrip(grant);
    base::IgnoreError(authorization::GrantDigest(grant));
    base::IgnoreError(
        authorization::VerifyDelegation(base::FromUnix(grant.Grant.NotBeforeUnix), grant));
    base::IgnoreError(authorization::InstallForDelegate(base::WallClock::now(), local, grant));
  }
  state::SignedDelegationRevocation revocation;
  if (codec::Unmarshal(in, revocation)) CheckRoundTrip(revocation);
  return 0;
}
