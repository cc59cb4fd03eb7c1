#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testsupport/ok.h"

namespace base {
namespace {

TEST(SharedLibraryTest, TheFirstCandidateThatLoadsIsOpenedAndItsSymbolsFound) {
  auto lib = SharedLibrary::Open("strings", {"/no/such/dir/libc.so.6", "libc.so.6"});
  ASSERT_OK(lib);
  EXPECT_EQ(lib->Path(), "libc.so.6") << "a path whose file is missing is passed over";
  auto len = lib->Function<size_t (*)(const char*)>("strlen");
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("four"), 4u);
  EXPECT_EQ(lib->Symbol("no_such_symbol_in_libc"), nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryNamesTheFeatureAndEveryReason) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string wantPrefix;
    std::vector<std::string> reasons;  // each named in the text
  } cases[] = {
      {"no file at the path", {"/no/such/dir/libtext.so.6"}, "text drawing: libtext.so.6 not found", {}},
      {"not on the search path",
       {"/no/such/dir/libtext.so.6", "libquillo-no-such-lib.so.9"},
       "text drawing: libtext.so.6 not found (",
       {"libquillo-no-such-lib.so.9"}},
      {"a file that is no library", {"/etc/hostname"}, "text drawing: hostname not found (", {"/etc/hostname"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lib = SharedLibrary::Open("text drawing", c.candidates);
    ASSERT_FALSE(lib.has_value());
    const std::string text = lib.error().Text();
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
    if (c.reasons.empty()) {
      EXPECT_EQ(text, c.wantPrefix);
    }
    for (const auto& r : c.reasons) EXPECT_NE(text.find(r), std::string::npos) << text;
  }
}

TEST(SharedLibraryTest, ALibraryOfThisBuildIsLookedForBesideTheProgramFirst) {
  auto candidates = SharedLibrary::OfThisBuild("libquillo_x.so");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(candidates[0].ends_with("/lib/libquillo_x.so")) << candidates[0];
  EXPECT_EQ(candidates[1], "libquillo_x.so");
}

}  // namespace
}  // namespace base
