// The transcript hash that binds each later message to the earlier ones.
#include "internal/base/encoding.h"
#include "internal/pairing/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::pairing {

namespace {
// 29 characters and the terminating zero byte.
constexpr std::string_view kTranscriptLabel{"Quarrix pairing transcript v1\0", 30};
}  // namespace

identity::Digest transcript(const std::vector<base::ByteView>& parts) {
  tls::cryptoutil::Sha256Hasher h;
  h.Update(kTranscriptLabel);
  for (base::ByteView part : parts) {
    uint8_t len[8];
    const uint64_t n = part.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
    h.Update(base::ByteView(len, sizeof len));
    h.Update(part);
  }
  return h.Final();
}

base::Result<std::string> randomHex(size_t n) { return base::HexEncode(TRY(base::RandomBytes(n))); }

}  // namespace quarrix::pairing
