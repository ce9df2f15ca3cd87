// Page events: named one-payload messages from long operations to the page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace quarrix::desktop {

// Names the page events and fixes the JSON shape of their payloads. A payload record lists its
// keys in Fields(), and the text handed to an EventEmitter carries them in that order. The emitter
// itself travels inside a context: WithEventEmitter stores it under kEventEmitterKey, and the core
// picks it up from the context given to Startup. Keys marked kJSONOmitEmpty vanish when their
// member is empty or zero, so a reader of these events has to take a missing key as that empty
// value.
inline constexpr std::string_view kEventShellData = "shell:data";
inline constexpr std::string_view kEventShellExit = "shell:exit";
inline constexpr std::string_view kEventTransferProgress = "transfer:progress";
inline constexpr std::string_view kEventTunnelOpened = "tunnel:opened";
inline constexpr std::string_view kEventTunnelClosed = "tunnel:closed";
inline constexpr std::string_view kEventAIProgress = "ai:progress";
inline constexpr std::string_view kEventMetricsProgress = "metrics:progress";
// No record below belongs to this name: emitNetworkProgress sends the topology value itself as the
// payload.
inline constexpr std::string_view kEventNetworkProgress = "network:progress";

// Delivers one event, its payload as JSON text, to the page.
using EventEmitter = std::function<void(std::string_view name, const std::string& payload)>;

// The window shell puts its event delivery into the context it hands to
// Startup; emit finds it there.
inline const base::ContextKey<EventEmitter> kEventEmitterKey;
// The context passed in is left as it was. The emitter is found only through the returned context,
// so that is the one to hand to Startup.
inline base::Context WithEventEmitter(const base::Context& ctx, EventEmitter emitter) {
  return ctx.WithValue(kEventEmitterKey, std::move(emitter));
}

// Serves both shell:data and shell:exit. With nothing but ID "s1" set, the payload is {"id":"s1"},
// which is how a clean exit looks.
struct ShellEvent {
  std::string ID;
  std::string Instance;
  std::string Data;  // standard Base64 of the output bytes
  std::string Error;
  // Zero is left out of the JSON, while -1 is not zero and is written.
  int32_t Code = 0;
  int32_t Signal = 0;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using E = ShellEvent;
    return base::FieldList(J("id", &E::ID), J("instance", &E::Instance, kJSONOmitEmpty),
                           J("data", &E::Data, kJSONOmitEmpty), J("error", &E::Error, kJSONOmitEmpty),
                           J("code", &E::Code, kJSONOmitEmpty), J("signal", &E::Signal, kJSONOmitEmpty));
  }
  bool operator==(const ShellEvent&) const = default;
};

// Done and Total are written even when zero, so the page can show a transfer that has not moved
// yet. Instance drops out when empty.
struct TransferProgress {
  std::string Instance;
  std::string Kind;  // "upload" or "download"
  int64_t Done = 0;
  int64_t Total = 0;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using T = TransferProgress;
    return base::FieldList(J("instance", &T::Instance, kJSONOmitEmpty), J("kind", &T::Kind),
                           J("done", &T::Done), J("total", &T::Total));
  }
  bool operator==(const TransferProgress&) const = default;
};

// Mode and Instance drop out when empty; the id and both addresses are written even as empty
// strings.
struct TunnelOpened {
  std::string Mode;  // "agent", "owner-ssh" or "owner-native"
  std::string ID;
  std::string Instance;
  std::string Listen;
  std::string Target;
  static constexpr auto Fields() {
    using base::J;
    using base::kJSONOmitEmpty;
    using T = TunnelOpened;
    return base::FieldList(J("mode", &T::Mode, kJSONOmitEmpty), J("id", &T::ID),
                           J("instance", &T::Instance, kJSONOmitEmpty), J("listen", &T::Listen),
                           J("target", &T::Target));
  }
  bool operator==(const TunnelOpened&) const = default;
};

// All three members always present; error empty for a clean end.
struct TunnelClosed {
  std::string ID;
  std::string Instance;
  std::string Error;
  static constexpr auto Fields() {
    using base::J;
    using T = TunnelClosed;
    return base::FieldList(J("id", &T::ID), J("instance", &T::Instance), J("error", &T::Error));
  }
  bool operator==(const TunnelClosed&) const = default;
};

struct AIProgress {
  std::string Instance;
  // Nested as JSON rather than as quoted text: an empty object arrives as "response":{}.
  base::JsonValue Response;  // the assistant's answer record
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("instance", &AIProgress::Instance),
                           J("response", &AIProgress::Response));
  }
};

struct MetricsProgress {
  std::string Instance;
  std::string Stage;
  static constexpr auto Fields() {
    using base::J;
    return base::FieldList(J("instance", &MetricsProgress::Instance),
                           J("stage", &MetricsProgress::Stage));
  }
};

}  // namespace quarrix::desktop
