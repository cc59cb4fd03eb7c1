#include "tallylite/common/klibrary/klibrary.h"

#include <gtest/gtest.h>

#include <string>

namespace emberframeworkspace {
namespace {

const std::string kLibDir = std::string(QUILLO_TEST_BUILD_DIR) + "/lib";

TEST(KLibrary, LoadsByFolderAndResolvesExports) {
  KLibrary library("libgatelite.so");
  EXPECT_EQ(library.resolve("getDeviceInfo"), nullptr);  // nothing open yet
  ASSERT_TRUE(library.load(kLibDir));
  EXPECT_NE(library.resolve("getDeviceInfo"), nullptr);
  EXPECT_NE(library.resolve("deletePtr"), nullptr);
  EXPECT_EQ(library.resolve("noSuchFunction"), nullptr);
  EXPECT_EQ(library.resolve(""), nullptr);
  EXPECT_EQ(library.resolve(nullptr), nullptr);
  // Loading again replaces the handle; the library still answers.
  ASSERT_TRUE(library.load(kLibDir));
  EXPECT_NE(library.resolve("getDeviceHeader"), nullptr);
}

TEST(KLibrary, RefusesWhatCannotBeOpened) {
  EXPECT_FALSE(KLibrary("").load(kLibDir));
  KLibrary missing("libgatelite.so");
  EXPECT_FALSE(missing.load(kLibDir + "/no-such-folder"));
  EXPECT_EQ(missing.resolve("getDeviceInfo"), nullptr);
  // The path is the folder, a slash and the name: an empty folder is the root.
  EXPECT_FALSE(KLibrary("libgatelite.so").load(""));
}

}  // namespace
}  // namespace emberframeworkspace
