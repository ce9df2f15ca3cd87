// The host snapshot cache: the last good metrics record of each paired
// device, served to the dashboard only while the identity, pairing, subject
// and profile it was collected under still hold. Every failure reads as an
// empty cache and nothing is ever reported.
#include <algorithm>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/desktop/telemetry/metrics.h"
#include "internal/desktop/steps.h"
#include "internal/desktop/telemetry/telemetry.h"
#include "internal/node/store.h"

namespace quarrix::desktop {
namespace {

// Keeps one JSON file of metrics records, one entry per device instance, bound to a hash of the
// identity in use. Serving and storing both begin with readHostSnapshots, which falls back to the
// blank store made here, and both judge entries with snapshotMatches, so a record is stored under
// the same test that later serves it. Serving prunes what it could not use; storing also adds the
// new record and evicts old ones. The Telemetry methods hold snapshotMu over the whole read,
// change and write, and take core.mu inside it to work out the path.
hostSnapshotStore freshStore(std::string_view identity) {
  hostSnapshotStore s;
  s.Version = 1;
  s.Identity = std::string(identity);
  return s;
}

// Written only within the file bound; failures are the cache's own affair.
void writeStore(std::string_view path, const std::string& text) {
  // The path is empty when the configuration or state path is unset. An oversized text is dropped
  // and the earlier file stays, because readHostSnapshots would refuse it anyway.
  if (path.empty() || text.size() > kSnapshotFileLimit) return;
  base::IgnoreError(node::WritePublicFile(path, base::AsBytes(text)));
}

}  // namespace

std::string hostSnapshotPathFor(std::string_view config_path, std::string_view state_path) {
  if (config_path.empty() || state_path.empty()) return "";
  // Cleaning the path first lets two spellings of one state path share a file, while different
  // state paths under one configuration directory get separate files.
  const std::string digest = hexSha256(base::CleanPath(state_path));
  return base::JoinPath(base::DirName(config_path),
                        "host-snapshots-" + digest.substr(0, 16) + ".json");
}

// JSON quoting keeps the field borders in the hash: "a" then "b,c" differs from "a,b" then "c".
// The field order counts too, since another order would disown the files already stored.
std::string snapshotIdentity(const admincore::IdentityView& identity) {
  std::string text = "[";
  base::AppendJSONString(text, identity.Namespace);
  text += ",";
  base::AppendJSONString(text, identity.Subject);
  text += ",";
  base::AppendJSONString(text, identity.Instance);
  text += ",";
  base::AppendJSONString(text, identity.BundleSHA256);
  text += "]";
  return hexSha256(text);
}

hostSnapshotStore readHostSnapshots(std::string_view path, std::string_view identity) {
  // No link followed, the checks made on the opened file, a FIFO never
  // waited on, and one byte more than the bound read to refuse growth.
  auto data = base::ReadFileLimited(
      path, {.limit = kSnapshotFileLimit, .allow_symlink = false, .require_private = true});
  if (!data) return freshStore(identity);
  hostSnapshotStore s;
  if (!base::FromJSON(base::AsString(*data), s)) return freshStore(identity);
  // A store of another identity reads as empty but stays on disk until the next successful store
  // replaces it.
  if (s.Version != 1 || s.Identity != identity || s.Entries.size() > kSnapshotEntryLimit) {
    return freshStore(identity);
  }
  return s;
}

bool snapshotMatches(const hostSnapshot& entry, const admincore::DeviceView& row,
                     base::WallTime now) {
  if (row.Status != "paired" || row.PairingID.empty()) return false;
  const DeviceMetrics& m = entry.Metrics;
  if (entry.Subject != row.Subject || entry.PairingID != row.PairingID ||
      entry.Profile != row.Profile || m.Instance != row.Instance) {
    return false;
  }
  if (!m.Error.empty()) return false;
  auto checked = base::ParseRFC3339(m.CheckedAt);
  // Five seconds of clock difference are allowed: at 12:00:00 a record of 12:00:04 passes and one
  // of 12:00:06 does not. Age alone refuses nothing.
  if (!checked || *checked > now + std::chrono::seconds(5)) return false;
  if (m.Platform != "linux" && m.Platform != "darwin" && m.Platform != "windows") return false;
  // Encoding the record again checks its size and lets the parser validate what came from disk.
  // Records of all three platforms go through this parser, despite its name.
  const std::string encoded = base::ToJSON(m);
  if (encoded.size() > kSnapshotMetricsLimit) return false;
  return parseWindowsMetrics(row.Instance, encoded).has_value();
}

std::vector<DeviceMetrics> serveHostSnapshots(std::string_view path, std::string_view identity,
                                              const std::vector<admincore::DeviceView>& rows,
                                              base::WallTime now) {
  hostSnapshotStore store = path.empty() ? freshStore(identity) : readHostSnapshots(path, identity);
  std::vector<DeviceMetrics> out;
  std::set<std::string> served;
  for (const admincore::DeviceView& row : rows) {
    auto it = store.Entries.find(row.Instance);
    // A repeated instance is served once; if its first row does not match, a later one may still.
    if (it == store.Entries.end() || served.contains(row.Instance)) continue;
    if (!snapshotMatches(it->second, row, now)) continue;
    DeviceMetrics m = it->second.Metrics;
    m.Cached = true;
    out.push_back(std::move(m));
    served.insert(row.Instance);
  }
  const size_t before = store.Entries.size();
  // Whatever no row matched is removed for good, so an empty row list clears the cache. The file
  // is rewritten only when something went.
  std::erase_if(store.Entries, [&](const auto& e) { return !served.contains(e.first); });
  if (store.Entries.size() != before) writeStore(path, base::ToJSON(store));
  return out;
}

void storeHostSnapshot(std::string_view path, std::string_view identity,
                       const std::vector<admincore::DeviceView>& rows,
                       const admincore::DeviceView& device, const DeviceMetrics& metrics,
                       base::WallTime now) {
  if (!metrics.Error.empty() || metrics.CheckedAt.empty() || path.empty()) return;
  hostSnapshotStore store = readHostSnapshots(path, identity);
  bool current = false;
  std::set<std::string> listed;
  for (const admincore::DeviceView& row : rows) {
    listed.insert(row.Instance);
    auto it = store.Entries.find(row.Instance);
    if (it != store.Entries.end() && !snapshotMatches(it->second, row, now)) {
      store.Entries.erase(it);
    }
    // The device may have been paired anew or removed during collection, so its metrics count only
    // if a row still carries the same pairing, subject and profile.
    if (row.Instance == device.Instance && row.Status == "paired" &&
        row.PairingID == device.PairingID && row.Subject == device.Subject &&
        row.Profile == device.Profile) {
      current = true;
    }
  }
  std::erase_if(store.Entries, [&](const auto& e) { return !listed.contains(e.first); });

  hostSnapshot entry{.Subject = device.Subject,
                     .PairingID = device.PairingID,
                     .Profile = device.Profile,
                     .Metrics = metrics};
  entry.Metrics.Cached = false;
  // Returning here also discards the pruning above, as nothing has been written yet.
  if (!current || !snapshotMatches(entry, device, now)) return;
  auto existing = store.Entries.find(device.Instance);
  // A slow collection that finishes late cannot replace a newer record; at equal times the later
  // call wins.
  if (existing == store.Entries.end() ||
      existing->second.Metrics.CheckedAt <= entry.Metrics.CheckedAt) {
    store.Entries[device.Instance] = std::move(entry);
  }

  // Oldest first; the times are whole-second UTC texts, so text order is
  // time order.
  std::vector<std::string> byAge;
  for (const auto& [instance, e] : store.Entries) byAge.push_back(instance);
  std::stable_sort(byAge.begin(), byAge.end(), [&](const std::string& a, const std::string& b) {
    return store.Entries.at(a).Metrics.CheckedAt < store.Entries.at(b).Metrics.CheckedAt;
  });
  // Entries leave one at a time until both bounds hold: of records from 10:00, 10:05 and 10:10,
  // the 10:00 one goes first. The index stays in step with byAge because each pass erases exactly
  // one entry. If none fits, nothing is written.
  for (size_t oldest = 0; !store.Entries.empty(); oldest++) {
    std::string text = base::ToJSON(store);
    if (text.size() <= kSnapshotFileLimit && store.Entries.size() <= kSnapshotEntryLimit) {
      writeStore(path, text);
      return;
    }
    store.Entries.erase(byAge[oldest]);
  }
}

std::string Telemetry::hostSnapshotPath() {
  std::lock_guard lock(core.mu);
  return hostSnapshotPathFor(core.ConfigPath(), core.config.StatePath);
}

std::vector<DeviceMetrics> Telemetry::cachedHostSnapshots(const std::vector<admincore::DeviceView>& rows,
                                                    const admincore::IdentityView& identity) {
  std::lock_guard lock(snapshotMu);
  return serveHostSnapshots(hostSnapshotPath(), snapshotIdentity(identity), rows, core.now());
}

void Telemetry::rememberHostSnapshot(const admincore::DeviceView& device, const DeviceMetrics& metrics) {
  // storeHostSnapshot checks this again; testing here spares fetching the identity and rows.
  if (!metrics.Error.empty() || metrics.CheckedAt.empty()) return;
  // The rows as they are now, not as they were when the collection began.
  std::shared_ptr<const admincore::Client> c = core.currentClient();
  auto identity = c->Identity();
  if (!identity) return;
  auto rows = core.devices();
  if (!rows) return;
  std::lock_guard lock(snapshotMu);
  storeHostSnapshot(hostSnapshotPath(), snapshotIdentity(*identity), *rows, device, metrics, core.now());
}

}  // namespace quarrix::desktop
