// A secret store on the user's keyring: one password item per secret, under
// one fixed service and the reference as account, holding the secret as
// unpadded standard Base64 text.
#pragma once

#include <memory>
#include <string_view>

#include "internal/keystore/store.h"
#include "internal/platform/secretservice/keyring.h"

namespace quarrix::keystore {

// The service shared by every item of the system.
inline constexpr std::string_view kPlatformService = "com.sorvane.quarrix";

class PlatformStore final : public Store {
 public:
  // The user's keyring (the Secret Service).
  PlatformStore();
  explicit PlatformStore(std::shared_ptr<platform::secretservice::Keyring> keyring)
      : keyring_(std::move(keyring)) {}

  base::Status Delete(std::string_view ref) override;
  base::Result<base::SecretBytes> Get(std::string_view ref) override;
  base::Status Put(std::string_view ref, base::ByteView value) override;

 private:
  std::shared_ptr<platform::secretservice::Keyring> keyring_;
};

}  // namespace quarrix::keystore
