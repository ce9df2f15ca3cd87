// STUN datagrams from the network: parsing and every check on them.
#include <cstddef>
#include <cstdint>

#include "internal/transport/icequic/stun.h"

using namespace quarrix::transport::icequic;

// Feeds arbitrary bytes to the STUN parser and, when they parse, to the attribute readers, the
// integrity and fingerprint checks and the encoder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quarrix::base::ByteView in(data, size);
  auto m = stun::Parse(in);
  if (!m) return 0;
  (void)m->MappedAddress();
  (void)m->Uint32(stun::kPriority);
  (void)m->Uint64(stun::kIceControlling);
  // One fixed key serves both the integrity check and the encoder.
  const uint8_t key[] = {'k', 'e', 'y'};
  (void)stun::CheckIntegrity(in, *m, key);
  (void)stun::CheckFingerprint(in, *m);
  (void)stun::Encode(*m, key, true);
  return 0;
}
