// Frames from an untrusted stream: every payload returned is within bounds,
// and reading never runs past the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/io.h"
#include "internal/protocol/frame.h"

namespace {

struct Message {
  uint32_t seq = 0;
  std::string body;
  quarrix::base::Bytes data;
  static constexpr auto Fields() {
    return quarrix::base::FieldList(quarrix::base::F(1, "seq", &Message::seq),
                           quarrix::base::F(2, "body", &Message::body),
                           quarrix::base::F(3, "data", &Message::data));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const quarrix::base::ByteView in(data, size);
  {
    quarrix::base::BufferReader r(in);
    // Each frame consumes at least five bytes, so this ends.
    for (;;) {
      auto p = quarrix::protocol::ReadPayload(r);
      if (!p) break;
      if (p->empty() || p->size() > quarrix::codec::kMaxDocumentSize) abort();
    }
  }
  {
    quarrix::base::BufferReader r(in);
    for (;;) {
      Message m;
      if (!quarrix::protocol::Read(r, m)) break;
    }
  }
  return 0;
}
