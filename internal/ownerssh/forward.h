// The forward start: a loopback port mapped to one target as seen from a
// device, made by the device client's own tunnel when the pairing grants
// the target, else by an owner forward.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/admincore/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ownerssh/exec.h"

namespace quarrix::ownerssh {

// Returns once the tunnel works.
base::Result<std::unique_ptr<admincore::ManagedTunnel>> StartTunnel(
    const base::Context& ctx, const admincore::Client& client, std::string_view listen,
    std::string_view target, base::Duration duration, const ForwardOptions& opts);

}  // namespace quarrix::ownerssh
