#include "quillo/core/agent/local_stores.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

namespace common = adk::extagent::common;
const base::Context bg = base::Context::Background();

class LocalWikiPageStoreTest : public ::testing::Test {
 protected:
  base::FakeClock clock{base::Time{} + std::chrono::seconds(1700000000)};
  LocalWikiPageStore store{&clock};
};

TEST_F(LocalWikiPageStoreTest, AddReadRemove) {
  ASSERT_OK(store.AddPage(bg, "notes/a", "first"));
  EXPECT_EQ(store.AddPage(bg, "notes/a", "second"), common::ErrWikiPageConflict);
  auto page = store.ReadPage(bg, "notes/a");
  ASSERT_OK(page);
  EXPECT_EQ(page->Content, "first");
  EXPECT_EQ(page->Updated, 1700000000);
  auto removed = store.RemovePage(bg, "notes/a");
  ASSERT_OK(removed);
  EXPECT_EQ(removed->Content, "first");
  EXPECT_EQ(store.ReadPage(bg, "notes/a").error(), common::ErrWikiPageNotFound);
  EXPECT_EQ(store.RemovePage(bg, "notes/a").error(), common::ErrWikiPageNotFound);
}

TEST_F(LocalWikiPageStoreTest, Patch) {
  struct tc {
    std::string content, oldText, newText;
    base::Error want;
    std::string after;
  };
  const std::vector<tc> cases = {
      {"a-b-c", "b", "B", {}, "a-B-c"},
      {"x x", "x", "y", common::ErrWikiPatchAmbiguous, "x x"},
      {"abc", "zz", "y", common::ErrWikiPatchNotFound, "abc"},
      {"abc", "", "y", common::ErrWikiPatchAmbiguous, "abc"},
      {"", "", "new", {}, "new"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = "p" + std::to_string(i);
    ASSERT_OK(store.AddPage(bg, path, c.content));
    EXPECT_EQ(store.PatchPage(bg, path, c.oldText, c.newText), c.want) << i;
    EXPECT_EQ(store.ReadPage(bg, path)->Content, c.after) << i;
  }
  EXPECT_EQ(store.PatchPage(bg, "none", "a", "b"), common::ErrWikiPageNotFound);
}

TEST_F(LocalWikiPageStoreTest, SearchAndList) {
  ASSERT_OK(store.AddPage(bg, "Travel/Plans", "nothing here"));
  ASSERT_OK(store.AddPage(bg, "food", "Best PLANS for dinner"));
  ASSERT_OK(store.AddPage(bg, "misc", "other"));
  auto found = store.SearchPages(bg, "pLaNs", 0);
  ASSERT_OK(found);
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(store.SearchPages(bg, "plans", 1)->size(), 1u);
  EXPECT_EQ(store.SearchPages(bg, "", -1)->size(), 3u);
  auto listed = store.ListPages(bg);
  ASSERT_OK(listed);
  EXPECT_EQ(listed->Pages.size(), 3u);
  EXPECT_FALSE(listed->More);
  EXPECT_EQ(listed->Pages[0].Title, "Travel/Plans");
}

// A summary never ends inside a character.
TEST(LocalWikiSummaryTest, CutsAtCharacterStart) {
  EXPECT_EQ(SummaryOf(std::string(200, 'a')).size(), 123u);
  EXPECT_EQ(SummaryOf(std::string(120, 'a')), std::string(120, 'a'));
  const std::string straddling = std::string(119, 'a') + "中" + std::string(10, 'b');  // 中 is bytes 119..121
  EXPECT_EQ(SummaryOf(straddling), std::string(119, 'a') + "...");
  const std::string ending = std::string(117, 'a') + "中" + std::string(10, 'b');  // ends at byte 120
  EXPECT_EQ(SummaryOf(ending), std::string(117, 'a') + "中...");
}

TEST(LocalProjectInsightStoreTest, ReadAndUpdate) {
  base::FakeClock clock{base::Time{} + std::chrono::seconds(100)};
  LocalProjectInsightStore store(&clock);
  EXPECT_EQ(store.ReadProjectInsight(bg, "p").error(), common::ErrProjectInsightNotFound);
  auto made = store.UpdateProjectInsight(bg, "p", "v1");
  ASSERT_OK(made);
  clock.Advance(std::chrono::seconds(5));
  ASSERT_OK(store.UpdateProjectInsight(bg, "p", "v2"));
  auto got = store.ReadProjectInsight(bg, "p");
  ASSERT_OK(got);
  EXPECT_EQ(got->InsightContent, "v2");
  EXPECT_EQ(got->UpdatedAt, 105);
  EXPECT_EQ(made->InsightContent, "v1");
}

TEST(LocalParentIDProviderTest, NextIDCounts) {
  LocalParentIDProvider p("run-7");
  EXPECT_EQ(p.NextID(), "parent-1");
  EXPECT_EQ(p.NextID(), "parent-2");
  EXPECT_EQ(p.GetParentID(), "run-7");
  p.SetParentID("c-9");
  EXPECT_EQ(p.GetParentID(), "c-9");
}

}  // namespace
}  // namespace quillo::core::agent
