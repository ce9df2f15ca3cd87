// Test programs hold one device client package for their whole run, as the
// program's entry does, so that New finds it.
#include <gtest/gtest.h>

#include "internal/admincore/startup.h"

namespace quarrix::admincore {
namespace {

class PackageEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = Start();
    ASSERT_TRUE(started) << started.error().Message();
    package_ = std::move(*started);
  }
  void TearDown() override { package_.reset(); }

 private:
  std::unique_ptr<Package> package_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PackageEnvironment);

}  // namespace
}  // namespace quarrix::admincore
