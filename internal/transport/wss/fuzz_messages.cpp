// Fuzzes what the relay sends after the upgrade: the rendezvous marker and
// the messages of the stream (split markers, huge frame lengths, control
// frames, fragments, closes). The first input byte picks whether a valid
// marker message comes first; the rest is sent raw. Nothing may crash,
// hang or allocate without bound.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/transport/wss/dial_internal.h"

namespace {

using namespace quarrix;

std::string Accept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_sha1(), nullptr);
  return base::Base64Encode(base::ByteView(d, n));
}

// The relay's side: answers the upgrade, sends the input, then drains.
void Relay(base::Conn& c, std::string_view input, bool marker) {
  // The client sends nothing more until it has the answer, so reading in
  // chunks takes the request head only.
  std::string head;
  uint8_t chunk[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    auto n = c.Read(chunk);
    if (!n) return;
    head.append(reinterpret_cast<const char*>(chunk), *n);
  }
  size_t k = head.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) return;
  std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
  std::thread drain([&c] {
    uint8_t buf[4096];
    while (c.Read(buf)) {
    }
  });
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Protocol: quarrix-relay-v1\r\nSec-WebSocket-Accept: " +
      Accept(key) + "\r\n\r\n";
  if (marker) out += std::string("\x82\x12", 2) + "Quarrix-Paired-v1\n";
  out += input;
  base::IgnoreError(base::WriteAll(c, base::AsBytes(out)));
  if (auto* hc = dynamic_cast<base::HalfCloser*>(&c)) base::IgnoreError(hc->CloseWrite());
  drain.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool marker = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  auto pipe = base::Pipe();
  if (!pipe) return 0;
  auto deadline = base::MonoClock::now() + std::chrono::seconds(10);
  base::IgnoreError(pipe->second->SetDeadline(deadline));
  std::thread relay([&] { Relay(*pipe->second, input, marker); });

  transport::wss::DialOptions opts;
  opts.Route = "route";
  opts.Role = "admin";
  opts.Token = std::string(32, 't');
  opts.HandshakeTimeout = std::chrono::seconds(10);
  opts.RendezvousTimeout = std::chrono::seconds(10);
  auto [uctx, release] = base::WithTimeout(base::Context::Background(), opts.HandshakeTimeout);
  base::Conn* client_end = pipe->first.get();
  base::IgnoreError(client_end->SetWriteDeadline(deadline));
  auto conn = transport::wss::detail::UpgradeAndRendezvous(
      base::Context::Background(), uctx, std::move(pipe->first), opts, "relay", "/v1/connect");
  release();
  if (conn) {
    base::IgnoreError((*conn)->SetDeadline(deadline));
    uint8_t buf[512];
    for (size_t i = 0; i < size + 16; i++) {
      if (!(*conn)->Read(buf)) break;
    }
    base::IgnoreError((*conn)->Write(base::AsBytes("reply")));
    conn->reset();
  }
  relay.join();
  return 0;
}
