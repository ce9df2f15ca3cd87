// The reply decoder on any bytes: it never reads past its input, and what it
// accepts keeps the promises the session relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/sftp/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarrix;
  using sftp::wire::Expect;
  if (size < 5) return 0;
  const auto expect = static_cast<Expect>(data[0] % 6);
  const uint32_t max_data = (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  const base::ByteView body(data + 4, size - 4);
  quarrix::base::IgnoreError(sftp::wire::PacketLength(body));
  quarrix::base::IgnoreError(sftp::wire::DecodeVersion(body));
  auto r = sftp::wire::DecodeReply(body, expect, max_data);
  if (!r) {
    if (!base::Is(r.error(), sftp::ErrProtocol)) std::abort();
    return 0;
  }
  if (r->Data.size() > max_data) std::abort();
  if (expect == Expect::kRealpath && r->Type == sftp::wire::kName && r->Names.size() != 1) {
    std::abort();
  }
  if (expect == Expect::kNames) {
    for (const auto& e : r->Names) {
      if (e.Name.empty() || e.Name == "." || e.Name == ".." ||
          e.Name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
