// What the pages read of the pool: the connection state of a device and the
// cached evidence of verified connections. Both only try entry locks, so a
// page refresh never waits behind an opening or a path change.
#include "internal/admincore/pool.h"
#include "internal/admincore/pool_internal.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"

namespace quarrix::admincore {

namespace {

// Usable means the secure connection exists, its mux is open, it has not expired, and its session
// carries an ID plus the expected profile and curve. The state read here belongs to the pool
// entry, so observeConnectionState calls this with that entry's mu held.
bool Qualifies(const reusableParent& p, base::WallTime now) {
  const session::Info& info = p.parent.Info;
  return p.parent.Secure != nullptr && !p.muxClosed() &&
         !p.expiredWithActivity(now, p.active > 0) && !info.SessionID.empty() &&
         info.Profile == kSessionProofProfile && info.Curve == kSessionCurve;
}

}  // namespace

// Both configs arrive by value, so the blanking and rewriting below touch copies only. The relay
// allowance works one way: a "relay-only" entry matches an "auto" observer, but an "auto" entry
// does not match a "relay-only" observer.
bool sameConnectionDisplayBinding(admincore::Config entry, admincore::Config observer) {
  for (admincore::Config* c : {&entry, &observer}) {
    c->ConnectTimeout = {};
    c->Reuse = false;
    c->BrokerSocket.clear();
  }
  // An entry forced onto the relay still stands for the device as
  // configured.
  if ((observer.TransportMode == "auto" || observer.TransportMode.empty()) &&
      entry.TransportMode == "relay-only") {
    entry.TransportMode = observer.TransportMode;
  }
  return entry == observer;
}

ConnectionState SessionPool::observeConnectionState(base::WallTime now,
                                                    const admincore::Config& config) {
  ConnectionState out;
  out.Instance = config.AgentInstance;
  out.State = "idle";
  out.ObservedAt = base::FormatRFC3339Nano(now);
  std::vector<std::shared_ptr<poolEntry>> matching;
  {
    // The pool lock covers only the copying of shared pointers. The entries stay alive after it is
    // released, and no entry lock is taken under it.
    std::lock_guard lk(mu);
    for (const auto& [key, e] : entries) {
      if (sameConnectionDisplayBinding(e->owner.Config(), config)) matching.push_back(e);
    }
  }
  bool busy = false;
  const reusableParent* best = nullptr;
  std::shared_ptr<reusableParent> keep;
  for (const auto& e : matching) {
    std::unique_lock lk(e->mu, std::try_to_lock);
    if (!lk.owns_lock()) {
      // A locked entry may hold a usable parent, so it is remembered, but it counts only if no
      // other entry yields one.
      busy = true;
      continue;
    }
    if (e->closed || e->ctx.Done() || e->fatal) continue;
    std::vector<std::shared_ptr<reusableParent>> parents;
    if (e->current) parents.push_back(e->current);
    parents.insert(parents.end(), e->draining.begin(), e->draining.end());
    for (const auto& p : parents) {
      if (!Qualifies(*p, now)) continue;
      // On equal creation times the later visited parent wins. The current parent is visited
      // before the draining ones.
      if (best == nullptr || p->created >= best->created) {
        best = p.get();
        // best is a raw pointer still read while later entries are scanned, after this entry's
        // lock is gone; keep holds the parent alive until then.
        keep = p;
        out.SessionID = p->parent.Info.SessionID;
        out.Transport = p->parent.Info.Transport;
        out.Profile = p->parent.Info.Profile;
        out.Curve = p->parent.Info.Curve;
      }
    }
  }
  if (best != nullptr) {
    out.State = "connected";
  } else if (busy) {
    out.State = "checking";
  }
  return out;
}

// An instance absent from the map had no entry that was readable, open and live. If several
// entries share an instance, the last one visited overwrites the others.
std::map<std::string, Verification> SessionPool::cachedEvidence(base::WallTime now) {
  std::map<std::string, Verification> out;
  for (const auto& e : snapshot()) {
    std::unique_lock lk(e->mu, std::try_to_lock);
    if (!lk.owns_lock()) continue;
    const std::string instance = e->owner.Config().AgentInstance;
    // Checked before closed, so an entry that failed for good reports its error even when it is
    // also closed.
    if (e->fatal) {
      Verification v;
      v.Error = e->fatal->Message();
      v.CheckedAt = base::FormatRFC3339(now);
      out[instance] = std::move(v);
      continue;
    }
    if (e->closed || !e->current || e->current->parent.Secure == nullptr ||
        e->current->muxClosed()) {
      continue;
    }
    const reusableParent& p = *e->current;
    Verification v;
    v.Online = true;
    v.Verified = true;
    v.SessionID = p.parent.Info.SessionID;
    v.Curve = p.parent.Info.Curve;
    v.Profile = p.parent.Info.Profile;
    v.Transport = p.parent.Info.Transport;
    v.PathState = e->pathState;
    v.PathReason = e->reason;
    // A parent with no later verification falls back to its creation time.
    v.CheckedAt = base::FormatRFC3339(p.lastVerified != base::WallTime{} ? p.lastVerified
                                                                         : p.created);
    out[instance] = std::move(v);
  }
  return out;
}

ConnectionState Client::ObserveConnectionState() const {
  return package_->Pool().observeConnectionState(now_(), config_);
}

}  // namespace quarrix::admincore
