// The fixture of the device client's end-to-end tests: a console of the
// test's own, in a fresh folder, that a test starts in its SetUp.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/config.h"
#include "internal/audit/types.h"
#include "internal/base/error.h"
#include "internal/state/test_util.h"
#include "testing/network/relay.h"
#include "tests/rig/console_rig.h"

namespace quarrix::testing {

class ConsoleTest : public ::testing::Test {
 protected:
  // The relay for routes (route among them) and the client for route.
  void StartConsole(const std::vector<std::string>& routes, const std::string& route,
                    const std::string& token,
                    const std::function<void(admincore::Config&)>& adjust = {}) {
    auto c = testing::StartConsole(dir_.Path(), routes, route, token, adjust);
    ASSERT_TRUE(c) << c.error().Message();
    relay_ = std::move(c->relay);
    config_ = std::move(c->config);
    client_ = std::move(c->client);
  }

  std::string Path(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }

  // How many console connections the relay upgraded.
  size_t AdminUpgrades() const {
    size_t n = 0;
    for (const auto& u : relay_->Upgrades()) n += u.role == "admin";
    return n;
  }

  // The console's audit records; none before its log exists.
  std::vector<audit::Record> AuditRecords() const {
    auto entries = client_->Audit(1000);
    if (!entries && base::Is(entries.error(), base::ErrNotExist)) return {};
    EXPECT_TRUE(entries) << entries.error().Message();
    return entries.value_or(std::vector<audit::Record>{});
  }

  // The relay outlives whatever a test adds, its folder everything.
  state::testing::TempDir dir_;
  admincore::Config config_;
  std::optional<admincore::Client> client_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace quarrix::testing
