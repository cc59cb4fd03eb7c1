#include <gtest/gtest.h>

#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "testsupport/ok.h"

namespace adk::extagent::desktopcommon {
namespace {

// countingPages answers ListPages with its listing (or its error) and counts every call.
class countingPages final : public common::WikiPageStore {
 public:
  base::Result<common::PageListing> listing = common::PageListing{};
  int calls = 0;

  base::Result<common::PageListing> ListPages(const base::Context&) override {
    ++calls;
    return listing;
  }
  base::Error AddPage(const base::Context&, const std::string&, const std::string&) override {
    return touched();
  }
  base::Error PatchPage(const base::Context&, const std::string&, const std::string&, const std::string&,
                        const std::vector<bool>&) override {
    return touched();
  }
  base::Result<common::PageContent> ReadPage(const base::Context&, const std::string&,
                                             const std::vector<bool>&) override {
    return std::unexpected(touched());
  }
  base::Result<common::PageContent> RemovePage(const base::Context&, const std::string&) override {
    return std::unexpected(touched());
  }
  base::Result<std::vector<common::PageMeta>> SearchPages(const base::Context&, const std::string&,
                                                          int64_t) override {
    return std::unexpected(touched());
  }

 private:
  base::Error touched() {
    ++calls;
    return base::New("not for the page list");
  }
};

TEST(ResolveWikiPages, ASnapshotCallsNothing) {
  countingPages store;
  const common::WikiSnapshot snapshot{
      .Pages = {{.Path = "a.md", .Title = "A"}}, .HasMore = true, .CoreMemory = "m"};
  auto got = ResolveWikiPages(base::Context::Background(), &store, &snapshot);
  ASSERT_OK(got);
  ASSERT_EQ(got->Pages.size(), 1u);
  EXPECT_EQ(got->Pages[0].Path, "a.md");
  EXPECT_TRUE(got->More);
  EXPECT_EQ(store.calls, 0);
  // An empty snapshot is still a snapshot.
  const common::WikiSnapshot none;
  auto empty = ResolveWikiPages(base::Context::Background(), &store, &none);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Pages.empty());
  EXPECT_EQ(store.calls, 0);
}

TEST(ResolveWikiPages, WithoutASnapshotTheServiceAnswers) {
  countingPages store;
  store.listing = common::PageListing{.Pages = {{.Path = "b.md"}, {.Path = "c.md"}}, .More = true};
  auto got = ResolveWikiPages(base::Context::Background(), &store, nullptr);
  ASSERT_OK(got);
  EXPECT_EQ(got->Pages.size(), 2u);
  EXPECT_TRUE(got->More);
  store.listing = std::unexpected(base::New("wiki unavailable"));
  auto failed = ResolveWikiPages(base::Context::Background(), &store, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "wiki unavailable");
  EXPECT_EQ(store.calls, 2);
  auto nothing = ResolveWikiPages(base::Context::Background(), nullptr, nullptr);
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->Pages.empty());
}

}  // namespace
}  // namespace adk::extagent::desktopcommon
