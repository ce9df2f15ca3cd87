// The owner's notes of the addresses under which a relay is known, kept in
// the desktop configuration and shown on the relay's node of the network view.
#include <mutex>

#include "internal/base/ipaddr.h"
#include "internal/base/json.h"
#include "internal/desktop/telemetry/telemetry.h"
#include "internal/desktop/host/host_metrics.h"
#include "internal/desktop/telemetry/network.h"
#include "internal/node/store.h"

namespace quarrix::desktop {
namespace {

// Commas, blanks and line feeds separate; tabs and carriage returns stay
// inside a field.
std::vector<std::string_view> noteFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == ',' || text[i] == ' ' || text[i] == '\n') {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

base::Result<RelayNetworkNote> parseRelayNetworkNote(std::string_view address_text,
                                                     base::WallTime now) {
  const std::vector<std::string_view> fields = noteFields(address_text);
  if (fields.size() > kMaxRelayNoteAddresses) {
    return base::Error("maximum 16 relay address notes");
  }
  RelayNetworkNote note;
  note.RecordedAt = base::FormatRFC3339(now);
  for (std::string_view f : fields) {
    auto ip = base::ParseIP(f);
    if (!ip || ip->IsLoopback() || ip->IsUnspecified()) {
      return base::Error("invalid relay address note");
    }
    note.Addresses.push_back({.Interface = "Owner note \u00b7 " + note.RecordedAt,
                              .Address = ip->String(),
                              .Scope = networkScope(*ip)});
  }
  return note;
}

base::Status Telemetry::SetRelayNetworkAddresses(std::string relay, std::string address_text) {
  if (relayAddressURL(relay).empty()) return base::Error("invalid relay URL");
  RelayNetworkNote note = TRY(parseRelayNetworkNote(address_text, core.now()));

  // Held from the relay check through the write, so no other change of the
  // configuration slips in between.
  std::lock_guard lock(core.mu);
  bool configured = core.config.RelayURL == relay;
  for (const DeviceConnection& c : core.config.Connections)
    configured = configured || c.RelayURL == relay;
  if (!configured) return base::Error("relay not configured on this control");

  DesktopConfig next = core.config;
  next.RelayNetworkNotes[relay] = std::move(note);
  TRY(validateDesktopConfig(next));
  std::string doc = encodeConfig(next);
  doc.push_back('\n');
  if (doc.size() > kMaxConfigBytes) {
    return base::Error("desktop configuration exceeds 64 KiB limit");
  }
  TRY(node::WritePublicFile(core.ConfigPath(), base::AsBytes(doc)));
  core.config = std::move(next);
  return base::Ok();
}

}  // namespace quarrix::desktop
