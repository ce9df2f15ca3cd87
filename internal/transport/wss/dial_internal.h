// Dial's steps after the connection is made, for tests and fuzzing that
// supply their own carrier.
#pragma once

#include <memory>

#include "internal/base/conn.h"
#include "internal/transport/wss/wss.h"

namespace quarrix::transport::wss::detail {

// Upgrades over carrier (already secured) to host (the URL's host and port)
// and target, then waits for the marker: Dial's steps 6 to 17. opts has its
// defaults filled in; ctx is the caller's context and upgrade_ctx the one
// that bounds the upgrade.
base::Result<std::unique_ptr<base::Conn>> UpgradeAndRendezvous(
    const base::Context& ctx, const base::Context& upgrade_ctx, std::unique_ptr<base::Conn> carrier,
    const DialOptions& opts, std::string_view host, std::string_view target);

}  // namespace quarrix::transport::wss::detail
