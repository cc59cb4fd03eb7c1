#include "quillo/internal/osdirs/osdirs.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::internal::osdirs {
namespace {

TEST(Documents, IsTheDocumentsFolderOfHome) {
  testsupport::ScopedEnv home("HOME", "/home/someone");
  auto got = Documents();
  ASSERT_OK(got);
  EXPECT_EQ(*got, "/home/someone/Documents");
}

TEST(Documents, FailsWithoutAHomeDirectory) {
  testsupport::ScopedEnv home("HOME", nullptr);
  auto got = Documents();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("resolve user home dir: ")) << got.error().Text();
}

}  // namespace
}  // namespace quillo::internal::osdirs
