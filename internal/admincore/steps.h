// Steps the client's own files share.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/admincore/client.h"

namespace quarrix::admincore {

// What a record without a stream needs: the node, the configured device's
// pairing and the shared writer of the log.
struct StreamlessAudit {
  node::Local local;
  state::PairingRecord record;
  std::shared_ptr<audit::Writer> writer;
};

// An event of the type with the actor from the local node and the agent
// from the pairing's peer.
audit::Event baseAuditEvent(const node::Local& local, const state::PairingRecord& record,
                            std::string_view type);

// The fields of a device view that come from the pairing record alone.
DeviceView pairedDeviceView(const state::PairingRecord& record);

// RFC 3339 in UTC with whole seconds and "Z".
std::string timeText(int64_t unix_seconds);

// Tunnels (tunnels.cpp): accepts on listener under ctx until accepting
// fails, forwarding each connection in one of four slots (one that finds
// them all taken is closed at once), then waits for the workers. No error
// when ctx ended or the listener was closed. ctx is cancelled on return, so
// nothing goes on watching a tunnel that has stopped serving.
base::Status serveTunnel(const base::Context& ctx, const base::CancelFunc& cancel,
                         base::Listener& listener,
                         const std::function<void(const base::Context&, base::Conn&)>& forward);

}  // namespace quarrix::admincore
