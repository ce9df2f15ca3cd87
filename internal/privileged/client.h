// The console's half of a "privileged-action" stream.
#pragma once

#include "internal/base/conn.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/privileged/protocol.h"

namespace quarrix::privileged {

// Sends req on conn and reads its response, under ctx's deadline. A
// response with OK false comes back as an error carrying RemoteError; a
// response that breaks the protocol is not returned at all.
base::Result<Response> Call(const base::Context& ctx, base::Conn& conn, const Request& req);

}  // namespace quarrix::privileged
