// The operations account of the console: sign-in, sign-out and the hosted
// channel for new installations, the settings file beside config.json, the
// session token in the secret store, and the support summary and service
// label the page shows. The hosted installations reach the service through
// signedAccount and the one request function.
//
// Page rows: GetOpsAccount, RegisterOpsAccount, LoginOpsAccount,
// LogoutOpsAccount, SelectOpsChannel, GetOpsSupportSummary,
// GetInstallationServiceLabel. accountMu ranks below the main lock and is
// never held together with onboardingMu.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/secret.h"
#include "internal/desktop/core.h"
#include "internal/keystore/store.h"
#include "internal/opsaccount/account.h"

namespace quarrix::desktop {

// A short status record the owner can hand to support: no path, key,
// token, user name or address.
struct OpsSupportSummary {
  std::string Schema = "sorvenet.ops-support/v1";
  std::string Time;
  std::string Version;
  std::string ServiceMode = "hosted";
  std::string AccountState = "signed-out";
  std::string NodeName;
  int64_t PairedDevices = 0;
  std::string ErrorCode;

  static constexpr auto Fields() {
    using base::J;
    using S = OpsSupportSummary;
    return base::FieldList(J("schema", &S::Schema), J("time", &S::Time), J("version", &S::Version),
                           J("service_mode", &S::ServiceMode),
                           J("account_state", &S::AccountState),
                           J("node_name", &S::NodeName, base::kJSONOmitEmpty),
                           J("paired_devices", &S::PairedDevices),
                           J("error_code", &S::ErrorCode, base::kJSONOmitEmpty));
  }
  bool operator==(const OpsSupportSummary&) const = default;
};

class OpsAccount {
 public:
  OpsAccount(Core& c, const AppOptions& opts);
  OpsAccount(const OpsAccount&) = delete;
  OpsAccount& operator=(const OpsAccount&) = delete;

  base::Result<opsaccount::OpsAccountView> GetOpsAccount();
  base::Result<opsaccount::OpsAccountView> RegisterOpsAccount(std::string endpoint,
                                                              std::string username,
                                                              std::string display_name,
                                                              std::string password);
  base::Result<opsaccount::OpsAccountView> LoginOpsAccount(std::string endpoint,
                                                           std::string username,
                                                           std::string password);
  base::Status LogoutOpsAccount();
  base::Status SelectOpsChannel(std::string channel_id);
  // Never fails: what cannot be asked reads as unavailable.
  OpsSupportSummary GetOpsSupportSummary();
  base::Result<std::string> GetInstallationServiceLabel();

  // What the hosted installations use; none takes accountMu.
  struct Settings {
    opsaccount::OpsAccountSettings value;  // what was read, over the defaults
    base::Status status = base::Ok();
  };
  Settings accountSettings();
  base::Status saveAccount(const opsaccount::OpsAccountSettings& settings);
  base::Result<std::unique_ptr<keystore::Store>> accountStore();
  // Settings read without error, with a user and a channel.
  bool hostedConfigured();
  struct Signed {
    opsaccount::OpsAccountSettings settings;
    base::SecretBytes token;
  };
  base::Result<Signed> signedAccount();
  const opsaccount::HTTPOptions& accountHTTPClient() const { return http; }
  // Makes sure the console has its admin identity.
  base::Status ensureInstallationIdentity();

  RankedMutex accountMu{LockRank::kAccount};

 private:
  // The account view; on an error, view holds what was known.
  base::Status getOpsAccount(opsaccount::OpsAccountView& view);
  std::string settingsPath() const;

  Core& core;
  opsaccount::HTTPOptions http;
};

}  // namespace quarrix::desktop
