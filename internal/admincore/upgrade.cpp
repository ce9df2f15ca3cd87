// Path upgrade: while a device is in use, prepare and authenticate a direct
// path in the background and move the entry onto it; a passing hiccup keeps
// the relay and backs off, an authentication or protocol failure of the
// optional path blocks the entry.
#include <algorithm>

#include "internal/admincore/pool.h"
#include "internal/admincore/pool_internal.h"
#include "internal/admincore/steps.h"
#include "internal/base/scope.h"
#include "internal/session/dual_identity.h"
#include "internal/transport/directtcp/direct.h"
#include "internal/transport/icequic/icequic.h"
#include "internal/transport/wss/wss.h"

namespace quarrix::admincore {

constinit const base::Error errOfferInvalid{base::Sentinel{}, "direct TCP offer invalid"};

namespace {

// startProbeLocked reads 0 as no usable version, and preparePath gives version 3 a time budget of
// its own.
uint16_t ICEVersion(const session::DiagnosticResponse& r) {
  return transport::icequic::VersionForCapabilities(r.Capabilities);
}

// Failures that prove the optional path itself wrong, whatever else ended.
bool PathFailure(const base::Error& err) {
  return base::Is(err, ErrPathChanged) || base::Is(err, ErrQUICNoMultiplex) ||
         base::Is(err, errOfferInvalid) || base::Is(err, session::ErrDualIdentityRequired);
}

}  // namespace

// Tells a passing interruption from a failure that may block the entry. A joined error passes only
// if each of its parts does: a cancelled read joined with a protocol failure is not an
// interruption.
bool optionalPathInterrupted(const base::Error& err) {
  const auto& joined = err.Joined();
  if (!joined.empty()) {
    return std::all_of(joined.begin(), joined.end(),
                       [](const base::Error& j) { return optionalPathInterrupted(j); });
  }
  for (const base::Error* e :
       {&base::ErrCanceled, &base::ErrContextDeadline, &base::ErrDeadlineExceeded,
        &transport::directtcp::ErrDirectOfferExpired, &ErrRelayDial, &ErrDirectDial,
        // A carrier that ended under the probe, the probe's own included.
        &base::ErrClosed, &base::ErrEOF, &base::ErrUnexpectedEOF, &base::ErrConnReset,
        &base::ErrBrokenPipe}) {
    if (base::Is(err, *e)) return true;
  }
  // A server error or a 429 may clear up with time, so 503 counts as passing and 403 does not.
  if (auto status = transport::wss::AsHTTPStatusError(err)) {
    if (status->StatusCode >= 500 || status->StatusCode == 429) return true;
  }
  return false;
}

// Starts a probe if none is running; the caller holds mu. Each early return leaves the entry as it
// was, so a later call can try again.
void poolEntry::startProbeLocked(SessionPool& pool, bool refresh) {
  if (closed || releaseWhenIdle || ctx.Done() || probing) return;
  if (owner.Config().TransportMode == "relay-only") return;
  if (!current || current->parent.Info.Transport != "relay-wss") return;
  if (!offer.Direct && ICEVersion(offer) == 0) return;
  // While an older parent is still draining, preparePath would not swap in a new path, so probing
  // now would be wasted.
  if (!draining.empty()) return;
  const base::WallTime now = pool.seams_.now();
  if (now < nextProbe) return;
  // An entry with no active stream still counts as in use until kProbeRecentUse has passed since
  // its last use.
  if (current->active == 0 && now - current->last > kProbeRecentUse) return;
  probing = true;
  pathState = "probing";
  reason = "direct-probing";
  // Counted before the task is spawned, so that a waiter cannot miss it; preparePath takes the
  // count back on return. The task keeps the entry alive through self and works on its own copy of
  // offer.
  wgAdd();
  pool.tasks_->Spawn([&pool, self = shared_from_this(), refresh, response = offer] {
    pool.preparePath(self, refresh, response);
  });
}

// Puts the entry back on the relay and sets the time of the next probe; the caller holds mu. The
// wait doubles up to kProbeMaxBackoff: if the first were 10 seconds, 20 and 40 would follow.
// Jitter goes into nextProbe but not into retryDelay, so it does not build up from one failure to
// the next.
void poolEntry::retryLocked(SessionPool& pool, const session::DiagnosticResponse& response,
                            std::string_view why) {
  if (closed || ctx.Done()) return;
  offer = response;
  probing = false;
  reason = std::string(why);
  pathState = "relay";
  retryDelay = retryDelay == base::Duration::zero()
                   ? base::Duration(kProbeFirstBackoff)
                   : std::min<base::Duration>(retryDelay * 2, kProbeMaxBackoff);
  const base::Duration jitter = pool.seams_.jitter(retryDelay / 5);
  nextProbe = pool.seams_.now() + std::min<base::Duration>(kProbeMaxBackoff, retryDelay + jitter);
}

void poolEntry::retry(SessionPool& pool, const session::DiagnosticResponse& response,
                      std::string_view why) {
  std::lock_guard lk(mu);
  retryLocked(pool, response, why);
}

// Chooses between keeping the relay and closing the entry with err. An entry whose context has
// already ended is left alone, since there is nothing more to schedule.
void poolEntry::pathProbeFailed(SessionPool& pool, const session::DiagnosticResponse& response,
                                std::string_view why, const base::Error& err, bool probe_ended) {
  if (ctx.Done()) return;
  // Once the probe's own budget is spent, whatever broke is the probe's
  // doing, unless the path itself was proven wrong.
  if (optionalPathInterrupted(err) || (probe_ended && !PathFailure(err))) {
    retry(pool, response,
          base::Is(err, transport::directtcp::ErrDirectOfferExpired) ? "direct-offer-expired"
                                                                     : why);
    return;
  }
  close(err);
}

// Makes one attempt to replace the relay parent with a direct one. mu is not held during the
// network steps, so the entry may be released or changed meanwhile; that is why its state is
// checked again under the lock before the swap.
void SessionPool::preparePath(std::shared_ptr<poolEntry> entry, bool refresh,
                              session::DiagnosticResponse response) {
  base::ScopeExit done([&] { entry->wgDone(); });
  const base::Duration budget = ICEVersion(response) == 3 ? seams_.probeBudgetV3 : seams_.probeBudget;
  auto [pctx, pcancel] = base::WithTimeout(entry->ctx, budget);
  base::ScopeExit cancel_on_return([&] { pcancel(); });

  if (refresh) {
    auto fresh = opener_->OpenRelayParent(pctx, entry->owner);
    if (!fresh) {
      entry->pathProbeFailed(*this, response, "relay-discovery-unreachable", fresh.error(),
                             pctx.Done());
      return;
    }
    // Only the response was wanted from this relay session, so it is closed at once.
    base::IgnoreError(fresh->session.Close());
    // This probe is running on the budget for other versions. retry stores the fresh response as
    // the offer, so the next probe starts with the version 3 budget.
    if (budget == seams_.probeBudget && ICEVersion(fresh->response) == 3) {
      entry->retry(*this, fresh->response, "direct-discovery-updated");
      return;
    }
    response = std::move(fresh->response);
  }

  auto direct = opener_->PrepareDirect(pctx, entry->owner, response);
  if (!direct) {
    entry->pathProbeFailed(*this, response, "direct-discovery-unreachable", direct.error(),
                           pctx.Done());
    return;
  }
  if (!direct->session) {
    entry->retry(*this, response, direct->reason);
    return;
  }
  SecureSession s = std::move(*direct->session);
  // The key is worked out again after the slow steps. If that fails or it no longer equals the
  // entry's key, the entry is closed and removed instead of going back to the relay.
  auto key = reuseBinding(entry->owner);
  if (!key || *key != entry->key) {
    base::IgnoreError(s.Close());
    if (!entry->ctx.Done()) {
      entry->close();
      remove(entry->key, entry);
    }
    return;
  }
  if (pctx.Done()) {
    // The budget ran out after the path was made: the relay parent is
    // still sound, so it stays.
    base::IgnoreError(s.Close());
    entry->retry(*this, response, "direct-discovery-unreachable");
    return;
  }
  auto mux = yamux::Session::ClientSharing(s.Secure, session::MultiplexAdminConfig());
  if (!mux) {
    base::IgnoreError(s.Close());
    if (!entry->ctx.Done()) entry->close(mux.error());
    return;
  }
  std::shared_ptr<yamux::Session> shared = std::move(*mux);
  auto binding = seams_.networkBinding(*s.Secure);
  if (!binding) {
    base::IgnoreError(shared->Close());
    entry->retry(*this, response, "direct-network-changed");
    return;
  }

  std::shared_ptr<reusableParent> idle_old;
  bool adopted = false;
  {
    std::lock_guard lk(entry->mu);
    if (!entry->closed && !entry->releaseWhenIdle && !entry->ctx.Done() && entry->current &&
        entry->draining.empty()) {
      auto parent = std::make_shared<reusableParent>();
      parent->owner = entry->owner;
      parent->created = parent->last = seams_.now();
      parent->networkBinding = std::move(*binding);
      parent->mux = shared;
      parent->parent = std::move(s);
      std::shared_ptr<reusableParent> old = std::move(entry->current);
      entry->current = std::move(parent);
      entry->reason = direct->reason;
      entry->pathState = "direct";
      entry->probing = false;
      // Earlier failures are forgotten, so the next backoff starts again from kProbeFirstBackoff.
      entry->retryDelay = base::Duration::zero();
      entry->offer = response;
      // Streams still running on the old parent keep it in draining; an idle one is closed below,
      // after the lock is released.
      if (old->active > 0) {
        entry->draining.push_back(std::move(old));
      } else {
        idle_old = std::move(old);
      }
      adopted = true;
    } else {
      // Released or changed meanwhile: the probe ends and the entry stays
      // able to probe again.
      entry->retryLocked(*this, response, "direct-discovery-unreachable");
    }
  }
  if (idle_old) base::IgnoreError(idle_old->mux->Close());
  if (!adopted) base::IgnoreError(shared->Close());
}

}  // namespace quarrix::admincore
