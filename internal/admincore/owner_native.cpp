// Operations under the device owner's own account: an "owner-native" stream
// whose first exchange asks the owner executor to take the operation.
#include "internal/admincore/client.h"
#include "internal/admincore/steps.h"
#include "internal/base/scope.h"
#include "internal/ownerexec/protocol.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/stream_types.h"
#include "internal/streamlife/idle.h"

namespace quarrix::admincore {

namespace {

const base::ContextKey<std::string> kOwnerAccountKey;

constexpr base::Duration kReadyWait = std::chrono::seconds(15);

}  // namespace

base::Context WithOwnerAccount(const base::Context& ctx, std::string account) {
  return ctx.WithValue(kOwnerAccountKey, std::move(account));
}

// An unset account and an empty one look the same to the caller; openOperation takes both as a
// request for an ordinary stream.
std::string ownerAccount(const base::Context& ctx) {
  const std::string* account = ctx.Value(kOwnerAccountKey);
  return account == nullptr ? std::string() : *account;
}

// Opens an operation stream, with an extra round trip when the context names an Owner account: the
// stream is opened as owner-native, the real type travels inside Start, and Ready must echo the
// request before the session is handed on.
base::Result<SecureSession> openOperation(const Client& c, const base::Context& ctx,
                                          std::string_view stream_type) {
  const std::string account = ownerAccount(ctx);
  if (account.empty()) return c.Open(ctx, stream_type);
  SecureSession s = TRY(c.Open(ctx, protocol::kStreamOwnerNative));
  // The account must match the one in the pairing's permissions before anything is sent to the
  // executor.
  if (s.Pairing.Permissions.OwnerAccount != account) {
    (void)s.Close();
    return base::Error("native Owner account differs from signed pairing");
  }

  const base::MonoTime began = base::MonoClock::now();
  base::ScopeExit report([&] { traceConnection(ctx, "owner-ready", began); });

  const base::WallTime now = nowOf(c);
  base::WallTime expires = now + ownerexec::kStartLifetime;
  if (auto deadline = ctx.Deadline()) {
    // The context deadline is on the monotonic clock but ExpiresAt needs wall time, so the
    // remaining span is added to now. With 5 seconds left and a longer kStartLifetime, expires
    // becomes now plus 5 seconds, and the wait below is 5 seconds as well rather than 15.
    const base::WallTime at = now + std::chrono::duration_cast<base::WallClock::duration>(
                                        *deadline - base::MonoClock::now());
    if (at < expires) expires = at;
  }
  ownerexec::Start start;
  start.Version = ownerexec::kVersion;
  start.Account = account;
  start.Stream = std::string(stream_type);
  start.SessionID = s.Info.SessionID;
  start.ExpiresAt = base::UnixSeconds(expires);
  const base::Duration idle = streamlife::Idle(ctx);
  if (stream_type == protocol::kStreamShell && idle > base::Duration::zero()) {
    start.Version = ownerexec::kVersionIdle;
    start.IdleSeconds =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  }

  auto fail = [&](base::Error err) -> base::Result<SecureSession> {
    (void)s.Close();
    return err;
  };
  const base::MonoTime wait_until =
      base::MonoClock::now() + std::min<base::Duration>(expires - now, kReadyWait);
  if (auto st = s.Secure->SetDeadline(wait_until); !st) return fail(st.error());
  // The end of the operation's context ends the exchange.
  auto closer = ctx.AfterFunc([secure = s.Secure] { (void)secure->Close(); });
  if (auto st = protocol::Write(*s.Secure, start); !st) return fail(st.error());
  ownerexec::Ready ready;
  if (auto st = protocol::Read(*s.Secure, ready); !st) {
    return fail(base::Errorf("wait for native Owner executor readiness: %w", st.error()));
  }
  closer.Stop();
  // Tested before the general comparison, so that an executor answering with another version
  // yields this specific error instead of a plain mismatch.
  if (start.Version == ownerexec::kVersionIdle && ready.Version != start.Version) {
    return fail(
        base::Error("session-idle-unsupported: update the paired Agent and Owner executor"));
  }
  if (!ready.Error.empty()) return fail(base::Error(ready.Error));
  if (ready.Version != start.Version || ready.IdleSeconds != start.IdleSeconds ||
      ready.Account != start.Account || ready.SessionID != start.SessionID) {
    return fail(base::Error("native Owner acknowledgement mismatch"));
  }
  // The deadline was for the handshake alone; left in place it would cut off the operation itself.
  if (auto st = s.Secure->SetDeadline(std::nullopt); !st) return fail(st.error());
  // The stream was opened as owner-native; callers see the type they asked for.
  s.Info.StreamType = std::string(stream_type);
  return s;
}

}  // namespace quarrix::admincore
