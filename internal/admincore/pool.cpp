// The reuse pool: one multiplexed parent per device binding, logical streams
// over it, and the watcher that retires parents no longer fit for use.
#include "internal/admincore/pool.h"

#include <algorithm>
#include <random>

#include "internal/admincore/pool_internal.h"
#include "internal/admincore/steps.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/node/store.h"
#include "internal/protocol/stream_types.h"
#include "internal/session/dual_identity.h"
#include "internal/tls/cryptoutil/cryptoutil.h"

namespace quarrix::admincore {

constinit const base::Error ErrPoolFull{base::Sentinel{}, "secure connection pool is full"};
constinit const base::Error ErrStreamLimit{base::Sentinel{},
                                           "active logical stream limit reached"};

namespace {
struct logicalSessionFailure {
  base::Error cause;
};
}  // namespace

base::Error logicalSessionOpenError(const base::Error& cause) {
  return base::Errorf("logical dual-identity session failed closed: %w", cause)
      .WithDetail(logicalSessionFailure{cause});
}

std::optional<base::Error> LogicalSessionFailureCause(const base::Error& err) {
  // The pointer form of any_cast gives null on another type instead of throwing, so errors not
  // made by logicalSessionOpenError yield nullopt, whatever their message says.
  const auto* failure = std::any_cast<logicalSessionFailure>(err.Detail());
  if (failure == nullptr) return std::nullopt;
  return failure->cause;
}

namespace {

constexpr size_t kMaxCAFileSize = 1 << 20;
constexpr uint32_t kShellStreamWindow = 256 * 1024;

bool HasLabel(const std::vector<std::string>& labels, std::string_view want) {
  return std::find(labels.begin(), labels.end(), want) != labels.end();
}

// "1h2m3s" with the zero units left in, one fixed form per duration.
std::string DurationText(base::Duration d) {
  // 90 minutes is 5400 seconds: 5400 / 3600 is 1, 5400 / 60 % 60 is 30 and 5400 % 60 is 0, so the
  // text is "1h30m0s". Fractions of a second are dropped.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" +
         std::to_string(s % 60) + "s";
}

// A null owner and a setting of 0 minutes both mean the default. The result is also part of the
// reuse key.
base::Duration IdleInterval(const Client* owner) {
  if (owner == nullptr) return kDefaultConnectionIdle;
  const int minutes = owner->Config().ConnectionIdleMinutes;
  return minutes == 0 ? kDefaultConnectionIdle : std::chrono::minutes(minutes);
}

}  // namespace

// Wraps a logical stream so that its slot on the parent is given back once, whether by Close, by
// the end of the armed context or by destruction.
releasedConn::releasedConn(std::shared_ptr<base::Conn> conn, session::Connection* secure,
                           std::function<void()> release)
    : ForwardingConnection(std::move(conn), secure), release_(std::move(release)) {}

releasedConn::~releasedConn() {
  watcher_.Stop();
  base::IgnoreError(Below().Close());
  ReleaseOnce();
}

// From here on the end of ctx closes the stream and frees the slot, even if the holder never calls
// Close. The callback holds a bare this pointer, which is why the destructor stops the watcher
// first.
void releasedConn::Arm(const base::Context& ctx) {
  watcher_ = ctx.AfterFunc([this] {
    base::IgnoreError(Below().Close());
    ReleaseOnce();
  });
}

base::Status releasedConn::Close() {
  base::Status st = Below().Close();
  if (!released_.load()) {
    watcher_.Stop();
    ReleaseOnce();
  }
  return st;
}

void releasedConn::ReleaseOnce() {
  // The atomic exchange lets one caller through even when Close and the watcher run at the same
  // time; a second release_ would push the parent's active count too low.
  if (!released_.exchange(true)) release_();
}

base::Result<SecureSession> PoolOpener::OpenFresh(const base::Context& ctx, const Client& client,
                                                  std::string_view type) const {
  return openFreshOn(client, ctx, type, "", "");
}

base::Result<RelayParent> PoolOpener::OpenRelayParent(const base::Context& ctx,
                                                      const Client& client) const {
  return reusableRelay(client, ctx);
}

base::Result<DirectPath> PoolOpener::PrepareDirect(const base::Context& ctx, const Client& client,
                                                   const session::DiagnosticResponse& offer) const {
  return prepareDirect(client, ctx, offer);
}

base::Result<session::Info> PoolOpener::AuthenticateLogical(const base::Context& ctx,
                                                            const node::Local& local,
                                                            const state::PairingRecord& pairing,
                                                            session::Connection& conn,
                                                            std::string_view type) const {
  auto info = session::OpenAuthenticatedClient(ctx, conn, type, local.Data.Local, local.Secrets,
                                               pairing.Peer);
  if (!info) return logicalSessionOpenError(info.error());
  return info;
}

PoolSeams DefaultPoolSeams() {
  PoolSeams s;
  s.networkBinding = [](const base::Conn& c) { return carrierNetworkBinding(c); };
  // A constant sample means that observeLocked sees no wake with the default seams.
  s.resumeSample = [] { return uint64_t{0}; };
  s.now = base::SystemNow();
  s.jitter = [](base::Duration n) -> base::Duration {
    // An n of zero would give the distribution the range 0 to -1, which it does not allow.
    // Otherwise the result is at least 0 and less than n.
    if (n <= base::Duration::zero()) return base::Duration::zero();
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<base::Duration::rep> dist(0, n.count() - 1);
    return base::Duration(dist(gen));
  };
  return s;
}

// The reuse key: nine fields, each as text followed by a zero byte.
base::Result<std::string> reuseBinding(const Client& c) {
  node::Local local = TRY(load(c));
  return reuseBinding(c, local);
}

// Builds the digest under which pool entries are shared. A setting that must not be shared across
// parents has to be in here, or clients that differ in it would get the same entry. The zero byte
// after each field keeps "ab" then "c" different from "a" then "bc".
base::Result<std::string> reuseBinding(const Client& c, const node::Local& local) {
  const admincore::Config& config = configOf(c);
  std::string text = TRY(c.OperationBinding(local));
  text += '\0';
  text += config.TransportMode;
  text += '\0';
  text += config.RelayInterface;
  text += '\0';
  bool first = true;
  for (const auto& [host, addr] : config.RelayAddressOverrides) {  // ascending host order
    if (!first) text += ',';
    first = false;
    text += host + ":" + addr;
  }
  text += '\0';
  for (size_t i = 0; i < config.P2PSTUN.size(); i++) {
    if (i > 0) text += '|';
    text += config.P2PSTUN[i];
  }
  text += '\0';
  text += config.P2PPortPrediction ? "true" : "false";
  text += '\0';
  text += DurationText(IdleInterval(&c));
  text += '\0';
  // The token goes into the digest straight from its wiping buffer.
  const base::SecretBytes token = TRY(node::ReadSecretFile(config.TokenFile));
  tls::cryptoutil::Sha256Hasher digest;
  // The contents of the token and CA files are hashed rather than their paths, so replacing a file
  // in place changes the key, and watch then closes the entry made under the old one.
  digest.Update(text).Update(token.View()).UpdateByte(0);
  if (!config.RelayCA.empty()) {
    base::Bytes pem = TRY(base::ReadFileLimited(
        config.RelayCA,
        {.limit = kMaxCAFileSize, .allow_symlink = true, .require_private = false}));
    digest.Update(pem);
  }
  digest.UpdateByte(0);
  return base::HexEncode(digest.Final());
}

bool reusableParent::expiredWithActivity(base::WallTime now, bool activity) const {
  // A creation time in the future means the wall clock went back; the age cannot be known, so the
  // parent counts as expired.
  if (now < created) return true;
  // The age limit holds even with active streams; activity only spares a parent from the idle
  // test.
  if (now - created >= kMaxParentAge) return true;
  return !activity && now - last >= IdleInterval(owner ? &*owner : nullptr);
}

// Leans towards replacement: a missing connection, an empty stored binding or a failed lookup all
// count as a change.
bool reusableParent::networkChanged(const PoolSeams& seams) const {
  if (parent.Secure == nullptr || networkBinding.empty()) return true;
  auto now = seams.networkBinding(*parent.Secure);
  return !now || *now != networkBinding;
}

// --- the entry ---

void poolEntry::wgAdd() {
  // The count is raised before a task is spawned; raised inside the task, a wgWait in between
  // could see zero too early.
  std::lock_guard lk(wgMu);
  wg++;
}

void poolEntry::wgDone() {
  std::lock_guard lk(wgMu);
  if (--wg == 0) wgCv.notify_all();
}

void poolEntry::wgWait() {
  std::unique_lock lk(wgMu);
  wgCv.wait(lk, [&] { return wg == 0; });
}

// Needs mu held. Draining parents count as well, so an entry is not idle while an old parent still
// carries a stream.
bool poolEntry::anyActiveLocked() const {
  if (current && current->active > 0) return true;
  return std::any_of(draining.begin(), draining.end(),
                     [](const auto& p) { return p->active > 0; });
}

bool poolEntry::observeLocked(SessionPool& pool, base::WallTime now) {
  const uint64_t generation = pool.seams_.resumeSample();
  // The first look has nothing to compare with and never counts as a wake. After that a changed
  // sample does: 3 then 4 gives true, 4 then 4 gives false.
  const bool wake = lastObserved != base::WallTime{} && generation != resumeGeneration;
  lastObserved = now;
  resumeGeneration = generation;
  return wake;
}

// Gives back the slot that open took. A draining parent is closed by its last stream, and an entry
// marked releaseWhenIdle closes with the last stream of all its parents.
void poolEntry::release(SessionPool& pool, const std::shared_ptr<reusableParent>& parent) {
  std::shared_ptr<yamux::Session> drained;
  bool closeNow = false;
  {
    std::lock_guard lk(mu);
    parent->active--;
    parent->last = pool.seams_.now();
    if (parent->active == 0) {
      auto it = std::find(draining.begin(), draining.end(), parent);
      if (it != draining.end()) {
        drained = parent->mux;
        draining.erase(it);
      }
    }
    if (releaseWhenIdle && !anyActiveLocked() && !closed) {
      // Set under the lock, so an open that arrives before close has run already finds the entry
      // closed and makes a new one.
      closed = true;
      closeNow = true;
    }
  }
  if (drained) base::IgnoreError(drained->Close());
  if (closeNow) close();
}

// Ends the entry for good. A second call finds no parents left to close. Callers must not hold mu,
// which is taken here.
void poolEntry::close(const std::optional<base::Error>& err) {
  if (err) {
    std::lock_guard lk(mu);
    fatal = base::Errorf("optional path authentication/protocol failed closed: %w", *err);
    pathState = "blocked";
  }
  // Cancelled before the lock below is taken: buildParentLocked holds mu during the whole relay
  // open, and its build context is tied to this one, so the cancel is what makes it let go.
  cancel();
  std::vector<std::shared_ptr<reusableParent>> parents;
  {
    std::lock_guard lk(mu);
    closed = true;
    dead = true;
    if (current) parents.push_back(std::move(current));
    current.reset();
    for (auto& p : draining) parents.push_back(std::move(p));
    draining.clear();
  }
  for (const auto& p : parents) {
    if (p->mux) base::IgnoreError(p->mux->Close());
  }
}

// --- tasks ---

taskGroup::~taskGroup() {
  // Joining under mu_ would deadlock, as a running task needs it to report its end. Tasks take no
  // stop token, so this waits until they return by themselves.
  std::map<uint64_t, std::jthread> all;
  {
    std::lock_guard lk(mu_);
    all.swap(threads_);
  }
  all.clear();  // joins
}

void taskGroup::Spawn(std::function<void()> fn) {
  Reap();
  // Held across emplace, so even a task that ends at once cannot report its ID before its handle
  // is in the map, where Reap looks for it.
  std::lock_guard lk(mu_);
  const uint64_t id = next_++;
  live_++;
  threads_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard done(mu_);
                     finished_.push_back(id);
                     live_--;
                     cv_.notify_all();
                   }));
}

void taskGroup::Reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lk(mu_);
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  done.clear();  // joins outside the lock
}

size_t taskGroup::Live() const {
  std::lock_guard lk(mu_);
  return live_;
}

bool taskGroup::WaitIdle(base::Duration timeout) {
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return live_ == 0; })) return false;
  }
  Reap();
  return true;
}

// --- the pool ---

SessionPool::SessionPool(std::shared_ptr<const PoolOpener> opener, PoolSeams seams)
    : opener_(std::move(opener)), seams_(std::move(seams)), tasks_(std::make_unique<taskGroup>()) {}

SessionPool::~SessionPool() { Close(); }

size_t SessionPool::LiveTasks() const { return tasks_->Live(); }

bool SessionPool::WaitTasks(base::Duration timeout) { return tasks_->WaitIdle(timeout); }

size_t SessionPool::Entries() const {
  std::lock_guard lk(mu);
  return entries.size();
}

std::vector<std::shared_ptr<poolEntry>> SessionPool::snapshot() const {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<poolEntry>> out;
  out.reserve(entries.size());
  for (const auto& [key, e] : entries) out.push_back(e);
  return out;
}

int SessionPool::ActiveStreams() {
  int n = 0;
  for (const auto& e : snapshot()) {
    // An entry whose lock is busy, perhaps for a whole relay open, is skipped rather than waited
    // for, so the count can be too low for a moment.
    std::unique_lock lk(e->mu, std::try_to_lock);
    if (!lk.owns_lock()) continue;
    if (e->current) n += e->current->active;
    for (const auto& p : e->draining) n += p->active;
  }
  return n;
}

std::vector<SessionPool::EntryView> SessionPool::View() {
  std::vector<EntryView> out;
  for (const auto& e : snapshot()) {
    std::unique_lock lk(e->mu, std::try_to_lock);
    if (!lk.owns_lock()) continue;
    out.push_back({e->owner.Config().AgentInstance, e->pathState, e->reason,
                   e->fatal ? e->fatal->Message() : std::string(), e->closed});
  }
  return out;
}

void SessionPool::remove(const std::string& key, const std::shared_ptr<poolEntry>& entry) {
  std::lock_guard lk(mu);
  // Compares the entry as well as the key, since another caller may already have put a new entry
  // under the same key.
  auto it = entries.find(key);
  if (it != entries.end() && it->second == entry) entries.erase(it);
}

// Takes the lock by polling, because std::mutex cannot wait on a context: a caller whose context
// ends during another's slow relay open returns with its error. On failure the lock is not held.
base::Status lockOperationPool(const base::Context& ctx, std::unique_lock<std::mutex>& lock) {
  if (auto err = ctx.Err()) return *err;
  while (!lock.try_lock()) {
    if (ctx.WaitFor(kPoolLockPoll)) return *ctx.Err();
  }
  if (auto err = ctx.Err()) {
    lock.unlock();
    return *err;
  }
  return base::Ok();
}

// Checks the stream against the pairing, finds or makes the entry for the reuse key, builds its
// parent if there is none, then opens a logical stream on it. Pairings that cannot be pooled get a
// fresh session.
base::Result<SecureSession> SessionPool::open(const base::Context& ctx, const Client& client,
                                              std::string_view stream_type) {
  const admincore::Config cfg = client.Config();
  // One load serves the reuse key and the logical stream's authentication.
  node::Local local = TRY(load(client));
  state::PairingRecord record =
      TRY(local.PairedPeerIdentity("agent", cfg.AgentSubject, cfg.AgentInstance));
  TRY(authorizeStream(stream_type, record, nowOf(client)));
  if (!poolEligible(record)) return opener_->OpenFresh(ctx, client, stream_type);
  const std::string key = TRY(reuseBinding(client, local));

  // A pass that finds a closed or outdated entry removes it and goes round again. A stored fatal
  // error is returned only if met on a later pass; on the first, the entry is dropped and the path
  // tried anew.
  for (bool first = true;; first = false) {
    if (auto err = ctx.Err()) return *err;
    std::shared_ptr<poolEntry> entry;
    {
      std::lock_guard lk(mu);
      auto it = entries.find(key);
      if (it != entries.end()) {
        entry = it->second;
      } else {
        if (entries.size() >= kMaxPoolEntries) {
          // Closed and blocked entries whose key never returns give way,
          // oldest first, so they cannot fill the pool for good.
          auto oldest = entries.end();
          for (auto e = entries.begin(); e != entries.end(); ++e) {
            if (!e->second->dead.load()) continue;
            if (oldest == entries.end() || e->second->createdAt < oldest->second->createdAt) {
              oldest = e;
            }
          }
          if (oldest == entries.end()) return ErrPoolFull;
          entries.erase(oldest);
        }
        entry = std::make_shared<poolEntry>(client, key);
        auto [ectx, cancel] = base::WithCancel(base::Context::Background());
        entry->ctx = ectx;
        entry->cancel = cancel;
        entry->createdAt = seams_.now();
        // Withdrawn interest is remembered in closedViews, so an entry made for that device later
        // also closes after its last stream.
        entry->releaseWhenIdle = closedViews.contains(cfg.AgentInstance);
        entries.emplace(key, entry);
      }
    }

    std::unique_lock lock(entry->mu, std::defer_lock);
    TRY(lockOperationPool(ctx, lock));
    if (entry->fatal) {
      const base::Error fatal = *entry->fatal;
      lock.unlock();
      if (!first) return fatal;
      remove(key, entry);
      continue;
    }
    if (entry->closed || entry->ctx.Done()) {
      lock.unlock();
      remove(key, entry);
      continue;
    }
    // Set when the agent lacks multiplexing; opens go fresh until the retry task removes the
    // entry, after which the capability is asked for again.
    if (entry->legacy) {
      lock.unlock();
      return opener_->OpenFresh(ctx, client, stream_type);
    }
    const base::WallTime now = seams_.now();
    const bool wake = entry->observeLocked(*this, now);
    if (entry->current) {
      const auto& cur = entry->current;
      if (wake || cur->muxClosed() || cur->networkChanged(seams_) ||
          cur->expiredWithActivity(now, entry->anyActiveLocked())) {
        lock.unlock();
        entry->close();
        remove(key, entry);
        continue;
      }
    }
    bool built = false;
    if (!entry->current) {
      if (auto done = buildParentLocked(ctx, client, entry, lock, stream_type)) {
        return std::move(*done);
      }
      built = true;
    }
    int active = entry->current->active;
    for (const auto& p : entry->draining) active += p->active;
    if (active >= kMaxLogicalStreams) {
      lock.unlock();
      return ErrStreamLimit;
    }
    std::shared_ptr<reusableParent> parent = entry->current;
    // Counted before the lock goes, so neither the idle test nor another open can overlook this
    // stream while it is still being set up.
    parent->active++;
    parent->last = seams_.now();
    entry->startProbeLocked(*this, !built);
    session::Info info = parent->parent.Info;
    info.PathState = entry->pathState;
    info.PathReason = entry->reason;
    lock.unlock();

    auto release = [this, entry, parent] { entry->release(*this, parent); };
    // local and record are moved from here, which works only because no path below goes round the
    // loop again.
    auto s = openLogical(ctx, std::move(local), std::move(record), stream_type, parent, release,
                         std::move(info));
    if (!s) return s;
    std::unique_lock verified(entry->mu, std::defer_lock);
    // If ctx ends while waiting for the lock, only the time stamp is lost; the session is still
    // returned.
    if (lockOperationPool(ctx, verified)) parent->lastVerified = seams_.now();
    return s;
  }
}

// Builds the entry's first parent with the entry lock held: nothing when it
// is current and the lock still held, else what open returns, the lock
// released (a failure, or a fresh session for a legacy agent).
std::optional<base::Result<SecureSession>> SessionPool::buildParentLocked(
    const base::Context& ctx, const Client& client, const std::shared_ptr<poolEntry>& entry,
    std::unique_lock<std::mutex>& lock, std::string_view stream_type) {
  auto fail = [&](base::Error err) -> std::optional<base::Result<SecureSession>> {
    lock.unlock();
    entry->close();
    remove(entry->key, entry);
    return err;
  };
  auto [build_ctx, build_cancel] = base::WithCancel(ctx);
  // The build ends with the caller's context or with the entry's, so closing the pool or the
  // device interrupts it although the entry lock is held.
  auto link = entry->ctx.AfterFunc([c = build_cancel] { c(); });
  auto built = opener_->OpenRelayParent(build_ctx, client);
  link.Stop();
  build_cancel();
  if (!built) return fail(built.error());
  if (!HasLabel(built->response.Capabilities, session::kCapabilityMultiplex)) {
    base::IgnoreError(built->session.Close());
    entry->legacy = true;
    lock.unlock();
    entry->wgAdd();
    tasks_->Spawn([this, entry] {
      entry->ctx.WaitFor(seams_.legacyRetryAfter);
      entry->close();
      remove(entry->key, entry);
      entry->wgDone();
    });
    return opener_->OpenFresh(ctx, client, stream_type);
  }
  auto mux = yamux::Session::ClientSharing(built->session.Secure,
                                                      session::MultiplexAdminConfig());
  if (!mux) {
    base::IgnoreError(built->session.Close());
    return fail(mux.error());
  }
  std::shared_ptr<yamux::Session> shared = std::move(*mux);
  auto binding = seams_.networkBinding(*built->session.Secure);
  if (!binding) {
    base::IgnoreError(shared->Close());
    return fail(binding.error());
  }
  const base::WallTime now = seams_.now();
  (void)entry->observeLocked(*this, now);
  auto parent = std::make_shared<reusableParent>();
  parent->owner = client;
  parent->created = parent->last = now;
  parent->networkBinding = std::move(*binding);
  parent->mux = std::move(shared);
  parent->parent = std::move(built->session);
  entry->reason = parent->parent.Info.PathReason;
  entry->pathState = "relay";
  entry->offer = std::move(built->response);
  entry->current = std::move(parent);
  entry->wgAdd();
  tasks_->Spawn([this, entry] { watch(entry); });
  return std::nullopt;
}

base::Result<SecureSession> SessionPool::openLogical(const base::Context& ctx, node::Local local,
                                                     state::PairingRecord pairing,
                                                     std::string_view stream_type,
                                                     std::shared_ptr<reusableParent> parent,
                                                     std::function<void()> release,
                                                     session::Info info) {
  // The slot was taken by open, so each failure path here must call release; on success that duty
  // passes to releasedConn.
  if (auto err = ctx.Err()) {
    release();
    return *err;
  }
  // The open is bounded by ctx itself, so an ending context returns at once.
  // A shell's output holds a smaller window than bulk streams: under a flood
  // the owner's next key then waits behind at most that much output.
  auto stream = parent->mux->Open(
      ctx, stream_type == protocol::kStreamShell ? kShellStreamWindow : 0);
  if (!stream) {
    release();
    return stream.error();
  }
  if (auto err = ctx.Err()) {
    base::IgnoreError((*stream)->Close());
    release();
    return *err;
  }
  std::shared_ptr<session::Connection> logical = session::LogicalConnection(
      std::move(*stream), parent->parent.Secure, parent->parent.Info);
  // Authentication may block on the stream, and closing it ends the wait when ctx ends. This
  // watcher serves the handshake only; releasedConn arms its own.
  auto watcher = ctx.AfterFunc([logical] { base::IgnoreError(logical->Close()); });
  const base::MonoTime began = base::MonoClock::now();
  auto auth = opener_->AuthenticateLogical(ctx, local, pairing, *logical, stream_type);
  traceConnection(ctx, "logical-auth", began);
  watcher.Stop();
  if (!auth) {
    base::IgnoreError(logical->Close());
    release();
    return auth.error();
  }
  session::Info out = std::move(*auth);
  out.ParentSessionID = parent->parent.Info.SessionID;
  out.Transport = parent->parent.Info.Transport;
  out.PathGeneration = parent->parent.Info.PathGeneration;
  out.PathState = info.PathState;
  out.PathReason = info.PathReason;
  // Taken before logical is moved, because the order in which the arguments of the next call are
  // evaluated is not fixed.
  session::Connection* view = logical.get();
  auto conn = std::make_shared<releasedConn>(std::move(logical), view, std::move(release));
  conn->Arm(ctx);
  return SecureSession{std::move(local), std::move(pairing), std::move(conn), std::move(out)};
}

void SessionPool::watch(std::shared_ptr<poolEntry> entry) {
  for (;;) {
    if (entry->ctx.WaitFor(seams_.watchInterval)) break;
    // Reads files, so it is done before the lock is taken. A failure, such as an unreadable token
    // file, also ends the entry below.
    auto key = reuseBinding(entry->owner);
    bool stale = false;
    bool wake = false;
    std::vector<std::shared_ptr<reusableParent>> dropped;
    {
      std::lock_guard lk(entry->mu);
      const base::WallTime now = seams_.now();
      wake = entry->observeLocked(*this, now);
      const auto& cur = entry->current;
      stale = !cur || cur->muxClosed() || cur->networkChanged(seams_) ||
              cur->expiredWithActivity(now, entry->anyActiveLocked());
      // Walks backwards so that an erase does not shift the elements still to be visited. Each
      // parent is judged by its own active count, not the entry's.
      for (size_t i = entry->draining.size(); i-- > 0;) {
        const auto& p = entry->draining[i];
        if (p->muxClosed() || p->networkChanged(seams_) ||
            p->expiredWithActivity(now, p->active > 0)) {
          dropped.push_back(p);
          entry->draining.erase(entry->draining.begin() + static_cast<ptrdiff_t>(i));
        }
      }
      if (!stale && key && *key == entry->key && !wake) entry->startProbeLocked(*this, true);
    }
    for (const auto& p : dropped) base::IgnoreError(p->mux->Close());
    if (stale || !key || *key != entry->key || wake) {
      entry->close();
      break;
    }
  }
  bool fatal;
  {
    std::lock_guard lk(entry->mu);
    fatal = entry->fatal.has_value();
  }
  // A fatal entry stays in the map, so View can show its message until an open, an eviction or a
  // close takes it out.
  if (!fatal) remove(entry->key, entry);
  entry->wgDone();
}

// Withdrawing interest does not cut running streams: an idle entry closes now, a busy one through
// release after its last stream.
void SessionPool::setDeviceInterest(std::string_view instance, bool wanted) {
  if (instance.empty()) return;
  std::vector<std::shared_ptr<poolEntry>> collected;
  {
    std::lock_guard lk(mu);
    if (wanted) {
      closedViews.erase(std::string(instance));
    } else {
      closedViews.insert(std::string(instance));
    }
    for (const auto& [key, e] : entries) {
      if (e->owner.Config().AgentInstance == instance) collected.push_back(e);
    }
  }
  for (const auto& e : collected) {
    bool closeNow = false;
    {
      std::lock_guard lk(e->mu);
      e->releaseWhenIdle = !wanted;
      if (!wanted && !e->anyActiveLocked()) {
        e->closed = true;
        closeNow = true;
      }
    }
    if (closeNow) e->close();
  }
}

// Entries are taken out first, so new opens cannot find them. All are closed before the first is
// waited for, so their tasks wind down side by side.
void SessionPool::Close() {
  std::map<std::string, std::shared_ptr<poolEntry>> taken;
  {
    std::lock_guard lk(mu);
    taken.swap(entries);
    closedViews.clear();
  }
  for (const auto& [key, e] : taken) e->close();
  for (const auto& [key, e] : taken) e->wgWait();
  // wgDone comes before a thread reports its end, so Reap may leave a few handles for a later
  // Spawn or the destructor.
  tasks_->Reap();
}

void SessionPool::CloseDevice(std::string_view instance) {
  if (instance.empty()) return;
  std::vector<std::shared_ptr<poolEntry>> taken;
  {
    std::lock_guard lk(mu);
    // Forgets withdrawn interest too, so an entry made later for this device does not start out
    // marked to close with its last stream.
    closedViews.erase(std::string(instance));
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second->owner.Config().AgentInstance == instance) {
        taken.push_back(it->second);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : taken) e->close();
  for (const auto& e : taken) e->wgWait();
  tasks_->Reap();
}

}  // namespace quarrix::admincore
