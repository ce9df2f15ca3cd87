/*
 * Keeps a small JSON cache of public endpoints in a file beside the admin state. Lookups and
 * updates go through the same filtered read, which also reports whether the file on disk may be
 * replaced. An update puts the new observation first, refills from what was read up to the limits,
 * and swaps the result in by rename. The caller's mutex guards the file: readLocked takes no lock
 * itself and relies on its caller to hold it.
 */
#include "internal/admincore/ice_hints.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/tls/cryptoutil/cryptoutil.h"
#include "internal/transport/icequic/icequic.h"

namespace quarrix::admincore {
namespace {

bool Hex32(std::string_view s) {
  if (s.size() != 64) return false;
  auto b = base::HexDecode(s);
  return b && b->size() == 32;
}

std::optional<base::IPPort> PublicEndpoint(std::string_view text) {
  auto ep = base::ParseIPPort(text);
  if (!ep || !transport::icequic::IsPublicPredictionEndpoint(ep->ip, ep->port)) return std::nullopt;
  return *ep;
}

bool Usable(const iceHintEntry& e, base::WallTime now) {
  if (!Hex32(e.Binding)) return false;
  if (!e.Observer.empty() && !Hex32(e.Observer)) return false;
  if (!PublicEndpoint(e.Endpoint)) return false;
  // An entry dated in the future counts as fresh.
  return base::UnixSeconds(now) - e.Seen < std::chrono::seconds(kICEHintMaxAge).count();
}

std::string DigestHex(const identity::Bundle& b) {
  auto d = b.Digest();
  return d ? base::HexEncode(*d) : std::string();
}

iceHints readLocked(std::string_view path, base::WallTime now) {
  // Opened without following a link and without blocking on a FIFO; what
  // is checked is the descriptor that is then read.
  auto f = base::OpenForRead(path, /*follow_symlink=*/false);
  // A missing file is the one open failure that leaves writable true. For the others, a refused
  // symbolic link included, rememberICEObservation gives up instead of replacing what is there.
  if (!f) return {{}, base::Is(f.error(), base::ErrNotExist)};
  // The mask 077 refuses any group or other permission bit: 0600 passes, 0644 does not. Returning
  // {} leaves writable false.
  if (!f->regular || (f->mode & 077) != 0 || f->size > kMaxICEHintFileSize) return {};
  auto data = base::ReadOpened(*f, kMaxICEHintFileSize);
  if (!data) return {};
  iceHintFile file;
  if (!base::FromJSON(base::AsString(data->View()), file)) return {{}, true};
  // Unlike text that fails to parse, a parsed file with another version or too many entries must
  // not be overwritten. Version defaults to 0, so "{}" ends here too.
  if (file.Version != 1 || file.Entries.size() > kMaxICEHintEntries) return {};
  iceHints out{{}, true};
  std::set<std::string> kept;
  for (auto& e : file.Entries) {
    // Usable runs first so that a rejected entry does not claim the key. Among duplicates the
    // first in file order wins, even when a later one has a newer Seen.
    if (!Usable(e, now) || !kept.insert(e.Binding + "/" + e.Endpoint).second) continue;
    out.entries.push_back(std::move(e));
  }
  // Stable, so entries with equal Seen keep file order, in which the writer puts its latest
  // observation first.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const iceHintEntry& a, const iceHintEntry& b) { return a.Seen > b.Seen; });
  return out;
}

}  // namespace

std::string iceHintsPath(std::string_view state_path) {
  return std::string(state_path) + std::string(kICEHintsSuffix);
}

std::string iceHintBinding(const SecureSession& s) {
  const std::string local = DigestHex(s.Local.Data.Local);
  const std::string peer = DigestHex(s.Pairing.Peer);
  if (local.empty() || peer.empty()) return {};
  return base::HexEncode(
      tls::cryptoutil::Sha256(base::AsBytes(local + "/" + peer + "/" + s.Pairing.PairingID)));
}

std::string iceHintObserver(const SecureSession& s) { return DigestHex(s.Local.Data.Local); }

iceHints readICEHints(std::mutex& lock, std::string_view path, base::WallTime now) {
  std::lock_guard held(lock);
  return readLocked(path, now);
}

std::vector<base::IPPort> loadICEHintsForIP(std::mutex& lock, std::string_view state_path,
                                            std::string_view binding, std::string_view observer,
                                            const base::IP& ip, base::WallTime now) {
  // Only the address is in question here; 1024 merely fills the port argument with a value the
  // check accepts.
  if (binding.empty() || !transport::icequic::IsPublicPredictionEndpoint(ip, 1024)) return {};
  const iceHints hints = readICEHints(lock, iceHintsPath(state_path), now);
  std::vector<base::IPPort> out;
  // Both passes append to the same out, which keeps the limit and the duplicate check common to
  // them.
  auto take = [&](auto&& match) {
    for (const auto& e : hints.entries) {
      if (out.size() >= kMaxICEHintsPerBinding) break;
      if (!match(e)) continue;
      auto ep = PublicEndpoint(e.Endpoint);
      if (!ep || !(ep->ip == ip)) continue;
      if (std::find(out.begin(), out.end(), *ep) == out.end()) out.push_back(*ep);
    }
  };
  take([&](const iceHintEntry& e) { return e.Binding == binding; });
  if (!out.empty() || observer.empty()) return out;
  // Other paired devices of this console behind the same public address.
  take([&](const iceHintEntry& e) { return e.Observer == observer && e.Binding != binding; });
  return out;
}

void rememberICEObservation(std::mutex& lock, std::string_view state_path, std::string_view binding,
                            std::string_view observer, base::WallTime now,
                            const base::IPPort& endpoint) {
  if (binding.empty() ||
      !transport::icequic::IsPublicPredictionEndpoint(endpoint.ip, endpoint.port)) {
    return;
  }
  const std::string path = iceHintsPath(state_path);
  // Held from the read to the rename, so two updates cannot lose each other's entry. Calling
  // readICEHints below would lock the same mutex twice.
  std::lock_guard held(lock);
  iceHints read = readLocked(path, now);
  if (!read.writable) return;
  iceHintFile file{1, {}};
  file.Entries.push_back(
      {std::string(binding), std::string(observer), endpoint.String(), base::UnixSeconds(now)});
  for (auto& e : read.entries) {
    if (file.Entries.size() >= kMaxICEHintEntries) break;
    // Drops the old copy of a re-observed endpoint, which would otherwise use up two of the
    // binding's four places.
    if (e.Binding == binding && e.Endpoint == file.Entries.front().Endpoint) continue;
    // Entries arrive newest first, so the oldest fall out: with four stored and a new fifth, the
    // new one and three old ones are kept, and the last finds same == 4.
    const auto same = std::count_if(file.Entries.begin(), file.Entries.end(),
                                    [&](const iceHintEntry& k) { return k.Binding == e.Binding; });
    if (static_cast<size_t>(same) >= kMaxICEHintsPerBinding) continue;
    file.Entries.push_back(std::move(e));
  }
  const std::string json = base::ToJSON(file);
  // readLocked refuses a file over this size and reports it as not writable, so writing one would
  // block every later update.
  if (json.size() > kMaxICEHintFileSize) return;
  auto tmp = base::TempFile::Create(base::DirName(path), ".p2p-endpoints-");
  if (!tmp) return;
  // The temporary name goes with tmp unless the rename commits it.
  if (!tmp->Write(base::AsBytes(json)) || !tmp->Sync() || !tmp->Close()) return;
  base::IgnoreError(tmp->RenameTo(path));
}

}  // namespace quarrix::admincore
