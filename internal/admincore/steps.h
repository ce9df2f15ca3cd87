// Steps the client's own files share.
#pragma once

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

}  // namespace quarrix::admincore
