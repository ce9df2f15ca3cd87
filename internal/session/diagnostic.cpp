/*
 * Sends a 32-byte challenge over a session's connection and accepts an answer only if it echoes
 * the same bytes. The public queries share this one exchange and differ in the marker that opens
 * the challenge and in how much of the answer they hand back.
 */
#include "internal/session/diagnostic.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/protocol/frame.h"
#include "internal/session/steps.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::session {

static_assert(kMultiplexMarker.size() == 15 && kPathMarker.size() == 16);

base::Result<DiagnosticResponse> diagnosticQuery(base::Conn& conn, std::string_view marker) {
  base::Bytes challenge = TRY(base::RandomBytes(kChallengeSize));
  // The marker overwrites the front of the random bytes: 15 marker bytes leave 17 random ones, 16
  // leave 16, and an empty marker leaves all 32.
  std::copy_n(marker.begin(), std::min(marker.size(), challenge.size()), challenge.begin());
  TRY(protocol::Write(conn, DiagnosticRequest{challenge}));
  DiagnosticResponse resp;
  TRY(protocol::Read(conn, resp));
  // The comparison covers length as well as content, so a shortened echo fails too.
  if (resp.Challenge != challenge) return base::Error("diagnostic response challenge mismatch");
  return resp;
}

base::Result<std::vector<std::string>> diagnosticChallenge(base::Conn& conn, bool multiplex) {
  DiagnosticResponse resp =
      TRY(diagnosticQuery(conn, multiplex ? kMultiplexMarker : std::string_view()));
  return std::move(resp.Capabilities);
}

base::Result<std::vector<std::string>> DiagnosticCapabilities(base::Conn& conn) {
  return diagnosticChallenge(conn, true);
}

base::Result<DiagnosticResponse> DiagnosticTransport(base::Conn& conn) {
  return diagnosticQuery(conn, kPathMarker);
}

base::Status RunDiagnosticStreamClient(base::Conn& conn) {
  TRY(diagnosticChallenge(conn, false));
  return base::Ok();
}

}  // namespace quarrix::session
