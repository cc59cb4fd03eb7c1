#include "base/shared_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using List = std::vector<std::shared_ptr<const std::string>>;

// Holders of one list keep that list, not copies; each reads only its own first elements, and a
// list made after (a longer one of the same start) leaves what the earlier holders read as it was.
TEST(SharedPrefixTest, HoldersShareOneListAndReadTheirOwnPrefix) {
  auto a = std::make_shared<const std::string>("a"), b = std::make_shared<const std::string>("b");
  auto list = std::make_shared<const List>(List{a, b});
  SharedPrefix<std::shared_ptr<const std::string>> whole(list), first(list, 1);
  EXPECT_EQ(whole.SharedList().get(), list.get());
  EXPECT_EQ(first.SharedList().get(), list.get());
  EXPECT_EQ(list.use_count(), 3);
  EXPECT_EQ(a.use_count(), 2) << "the elements are not copied";
  EXPECT_EQ(List(whole.begin(), whole.end()), (List{a, b}));
  EXPECT_EQ(List(first.begin(), first.end()), (List{a}));
  EXPECT_EQ(first.back(), a);
  EXPECT_EQ(whole.back(), b);

  auto c = std::make_shared<const std::string>("c");
  auto longer = std::make_shared<const List>(List{a, b, c});
  whole = SharedPrefix<std::shared_ptr<const std::string>>(longer);
  EXPECT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[2], c);
  EXPECT_EQ(*list, (List{a, b}));
  EXPECT_EQ(List(first.begin(), first.end()), (List{a}));
}

TEST(SharedPrefixTest, AnEmptyPrefixHoldsNoList) {
  auto list = std::make_shared<const List>(List{std::make_shared<const std::string>("a")});
  SharedPrefix<std::shared_ptr<const std::string>> none(list, 0), unset, null(nullptr);
  for (const auto* p : {&none, &unset, &null}) {
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(p->begin(), p->end());
    EXPECT_EQ(p->SharedList(), nullptr);
  }
  EXPECT_EQ(list.use_count(), 1);
}

}  // namespace
}  // namespace base
