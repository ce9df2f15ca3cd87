/*
 * Builds device clients and sends their stream openings down one of three roads: an outside
 * broker, the reuse pool or a fresh session. New validates the configuration and ties the client
 * to the current Package, which must be started first and must outlive the client, since only a
 * pointer is kept. The audit helpers need a node that load has returned, because its key store and
 * keyset identifier select the log's key.
 */
#include "internal/admincore/client.h"

#include "internal/admincore/pool.h"
#include "internal/admincore/startup.h"
#include "internal/admincore/steps.h"
#include "internal/base/files.h"
#include "internal/node/store.h"

namespace quarrix::admincore {

constinit const base::Error ErrRelayDial{base::Sentinel{}, "relay dial failed"};
constinit const base::Error ErrDirectDial{base::Sentinel{}, "direct dial failed"};

base::Status SecureSession::Close() {
  if (!Secure) return base::Ok();
  return Secure->Close();
}

const Config& configOf(const Client& c) { return c.config_; }

Package& packageOf(const Client& c) { return *c.package_; }

const base::NowFunc& clockOf(const Client& c) { return c.now_; }

base::Result<Client> New(Config c, base::NowFunc now) {
  Package* package = CurrentPackage();
  if (package == nullptr) return base::Error("device client package not started");
  return Client(TRY(ValidateConfig(std::move(c))), *package, std::move(now));
}

base::Result<node::Local> load(const Client& c) {
  const admincore::Config& config = configOf(c);
  auto keys = TRY(node::KeyStore(config.KeyStore, config.KeyDir));
  return node::Load(config.StatePath, std::move(keys), &packageOf(c).Keys());
}

std::string auditLogPath(const Client& c) {
  const admincore::Config& config = configOf(c);
  return base::JoinPath(base::DirName(config.StatePath), kAuditLogName);
}

base::Result<std::unique_ptr<audit::Logger>> auditLogger(const Client& c,
                                                         const node::Local& local) {
  // Passes a plain pointer to the key store; local keeps ownership.
  return audit::OpenWithStore(auditLogPath(c), local.Keys.get(),
                              std::string(kAuditKeyPrefix) + local.Data.Local.KeysetID);
}

base::Result<std::shared_ptr<audit::Writer>> auditWriter(const Client& c,
                                                         const node::Local& local) {
  return audit::OpenWriterWithStore(auditLogPath(c), local.Keys.get(),
                                    std::string(kAuditKeyPrefix) + local.Data.Local.KeysetID);
}

base::Result<SecureSession> Client::Open(const base::Context& ctx,
                                         std::string_view stream_type) const {
  // The order decides: a configured broker wins even when Reuse is set, and the pool is then not
  // touched.
  if (!config_.BrokerSocket.empty()) return openBroker(*this, ctx, stream_type);
  if (config_.Reuse) return package_->Pool().open(ctx, *this, stream_type);
  return openFreshOn(*this, ctx, stream_type, "", "");
}

}  // namespace quarrix::admincore
