// Loopback seams and an ICE-connection packet path shared by this package's
// tests and the namespace end-to-end test.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/ipaddr.h"
#include "internal/base/netif.h"
#include "internal/transport/icequic/agent.h"
#include "internal/transport/icequic/peer.h"
#include "internal/transport/icequic/quic.h"
#include "internal/transport/icequic/sockets.h"

namespace quarrix::transport::icequic::testsupport {

// Loopback only: the machine's other interfaces stay out of the test.
inline socketSeams LoopbackSeams() {
  socketSeams s;
  s.network = []() -> base::Result<std::shared_ptr<interfaceNetwork>> {
    base::NetInterface lo{.name = "lo", .index = 1, .up = true, .loopback = true};
    lo.addrs.push_back({*base::ParseIP("127.0.0.1"), 8});
    interfaceNetwork::Platform p;
    p.listen = ListenPlainUDP;
    p.bind_interface = [](UDPSocket&, unsigned) { return base::Ok(); };
    p.route = [](const base::IPPort&) -> base::Result<base::IP> { return base::Error("no route"); };
    return std::make_shared<interfaceNetwork>(std::vector<base::NetInterface>{lo}, std::move(p));
  };
  return s;
}

// One ICE connection as QUIC's packet path.
class PairPath final : public packetPath {
 public:
  explicit PairPath(iceConnection c) : c_(std::move(c)) {}
  void SetReceiver(Receiver r) override { c_->SetReceiver(std::move(r)); }
  base::Status WriteBatch(base::ByteView b, size_t segment, const base::IPPort&) override {
    return c_->WriteBatch(b, segment);
  }
  base::IPPort LocalAddr() const override { return c_->LocalAddr(); }
  base::IPPort RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  iceConnection c_;
};

}  // namespace quarrix::transport::icequic::testsupport
