#include "quillo/internal/osdirs/osdirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quillo::internal::osdirs {
namespace {

// HomeEnv sets HOME for one test and puts the old value back.
class HomeEnv {
 public:
  explicit HomeEnv(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~HomeEnv() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(Documents, IsTheDocumentsFolderOfHome) {
  HomeEnv home("/home/someone");
  auto got = Documents();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "/home/someone/Documents");
}

TEST(Documents, FailsWithoutAHomeDirectory) {
  HomeEnv home(nullptr);
  auto got = Documents();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("resolve user home dir: ")) << got.error().Text();
}

}  // namespace
}  // namespace quillo::internal::osdirs
