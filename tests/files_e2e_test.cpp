// File transfers end to end on loopback, and the private OpenSSH server the
// benchmarks compare them with.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/state/test_util.h"
#include "testing/sshd.h"

namespace quarrix {
namespace {

TEST(SshdTest, ScpCopiesBothWaysWithOnlyItsOwnKeys) {
  auto sshd = testing::Sshd::Start();
  if (!sshd && base::Is(sshd.error(), testing::ErrNoSshd)) GTEST_SKIP() << "no sshd";
  ASSERT_TRUE(sshd) << sshd.error().Message();
  state::testing::TempDir dir;
  const base::Bytes data = base::RandomBytes(300000).value();
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() + "/a", data));
  ASSERT_TRUE((*sshd)->ScpUpload(dir.Path() + "/a", dir.Path() + "/b"));
  ASSERT_TRUE((*sshd)->ScpDownload(dir.Path() + "/b", dir.Path() + "/c"));
  auto back = base::ReadFileLimited(dir.Path() + "/c", {.limit = 1 << 20, .require_private = false});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, data);
  // A path that does not exist fails, with the reason in the error.
  EXPECT_FALSE((*sshd)->ScpDownload(dir.Path() + "/missing", dir.Path() + "/d"));
}

}  // namespace
}  // namespace quarrix
