// Pieces of the test agent shared by its sources.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/conn.h"
#include "internal/tls/tlsconn/tlsconn.h"
#include "testing/device/agent.h"
#include "testing/device/agent_wire.h"

namespace quarrix::testing::agentdetail {

// The server side of the pinned profile on a connection that reads and
// writes at once, since a multiplexer may run over it.
base::Result<std::unique_ptr<tls::tlsconn::TLSConn>> AcceptTLS(const base::Context& ctx,
                                                               std::unique_ptr<base::Conn> carrier,
                                                               const AgentOptions& opts);

// The agent's side of the hello and the proofs on one stream. scope is set
// for logical streams. Faults strike here; a stall returns once the peer or
// the agent ends the stream.
base::Result<AgentSession> Authenticate(base::Conn& conn, const agentwire::Exporter& exporter,
                                        const std::optional<std::string>& scope,
                                        const std::string& group, const AgentOptions& opts,
                                        const AgentFaults& faults);

// Reads until the stream ends: a peer that waits for an answer gets none.
void Stall(base::Conn& conn);

}  // namespace quarrix::testing::agentdetail
