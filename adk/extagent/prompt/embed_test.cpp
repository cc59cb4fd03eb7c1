// The embedded file tree the build makes from a folder (cmake/quillo_embed.cmake), read through
// base::embed::Tree.
#include "base/embed.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::extagent::prompt::testdata {
const base::embed::Tree& EmbeddedSample();
}

namespace adk::extagent::prompt {
namespace {

TEST(EmbeddedTree, HoldsEveryFileOfTheFolderSortedByName) {
  std::vector<std::string> names;
  for (const auto& f : testdata::EmbeddedSample().Files()) names.emplace_back(f.Name);
  // Byte order: upper case before lower case, "sub.txt" before "sub/..." ('.' < '/').
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a.txt", "empty.txt", "sub.txt", "sub/dir/b.bin"}));
}

TEST(EmbeddedTree, ReadsBytesExactly) {
  const auto& tree = testdata::EmbeddedSample();
  struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"a.txt", "alpha\n"},
      {"B.txt", "upper"},
      {"empty.txt", ""},
      {"sub.txt", "dot"},
      {"sub/dir/b.bin", std::string("\x00\xff\x01\"\\\n", 6)},
  };
  for (const auto& c : cases) {
    auto got = tree.ReadFile(c.name);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(std::string(*got), c.want) << c.name;
  }
}

TEST(EmbeddedTree, MissingNamesAreNotExist) {
  const auto& tree = testdata::EmbeddedSample();
  for (std::string name : {"nope.txt", "sub", "sub/dir", "A.txt", "/a.txt", ""}) {
    auto got = tree.ReadFile(name);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(base::Is(got.error(), base::ErrNotExist)) << name << ": " << got.error().Text();
  }
  EXPECT_EQ(base::embed::Tree().Find("a.txt"), nullptr);
}

}  // namespace
}  // namespace adk::extagent::prompt
