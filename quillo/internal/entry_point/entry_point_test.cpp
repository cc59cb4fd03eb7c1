#include "quillo/internal/entry_point/entry_point.h"

#include <gtest/gtest.h>

namespace quillo::internal::entry_point {
namespace {

TEST(ClientTypes, ExactlyTheThirteenKnownTypesAreValid) {
  const char* known[] = {"quillo_perch",         "pc_browser", "pc_morvik",      "pc_velo",
                         "velo_separate",        "web_morvik", "ios_morvik",     "android_morvik",
                         "harmony_morvik",       "quillo_ios", "quillo_android", "quillo_ios_remote",
                         "quillo_android_remote"};
  for (const char* t : known) EXPECT_TRUE(IsValid(t)) << t;
  EXPECT_TRUE(IsValid(DefaultClientType));
}

TEST(ClientTypes, ComparisonIsExact) {
  for (const char* t : {"", "QUILLO_PERCH", " quillo_perch", "quillo_perch ", "quillo", "pc_velo2"}) {
    EXPECT_FALSE(IsValid(t)) << '"' << t << '"';
  }
}

}  // namespace
}  // namespace quillo::internal::entry_point
