// The presentation task's instructions and the first memory import's.
#include "adk/quillo-harness/agents/quilloperch/myquillo/instructions.h"

#include <gtest/gtest.h>

#include "adk/quillo-harness/agents/quilloperch/myquillo/output.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {
namespace {

TEST(PresentationInstructionsTest, NotesFollowTheModulesInOrder) {
  auto text = BuildTaskInstructions({"attention", "snapshot"});
  ASSERT_OK(text);
  const size_t attention = text->find("【attention：值得留意】");
  const size_t snapshot = text->find("【snapshot：今日快照】");
  EXPECT_TRUE(attention != std::string::npos && snapshot != std::string::npos && attention < snapshot) << *text;
  EXPECT_EQ(text->find("【diary"), std::string::npos);
  EXPECT_NE(text->find("SELECT summary,payload FROM memory_publish_revisions WHERE revision=? AND status='published'"),
            std::string::npos);
  EXPECT_TRUE(text->starts_with("这是用户个人空间的内部后台展示任务")) << text->substr(0, 60);
  EXPECT_NE(text->find("\n收尾规则："), std::string::npos) << "the closing rules come last, on a line of their own";

  auto bad = BuildTaskInstructions({"snapshot", "weather"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrInvalidInput);
}

TEST(MemoryImportInstructionsTest, TheSelectedSourcesShapeTheBlock) {
  EXPECT_EQ(RenderMemoryImportInstructions(false, false), "<first_memory_import>\n\n</first_memory_import>");
  const std::string cloud = RenderMemoryImportInstructions(true, false);
  EXPECT_TRUE(cloud.starts_with("<first_memory_import>\n") && cloud.ends_with("\n</first_memory_import>")) << cloud;
  EXPECT_NE(cloud.find("云文档"), std::string::npos);
  EXPECT_EQ(cloud.find("桌面文件夹"), std::string::npos);
  EXPECT_EQ(cloud.find("\n\n\n"), std::string::npos) << cloud;
  const std::string both = RenderMemoryImportInstructions(true, true);
  EXPECT_NE(both.find("桌面文件夹"), std::string::npos);
  EXPECT_NE(both.find("最近文档"), std::string::npos);
}

TEST(MemoryImportInstructionsTest, TheSkippedImportEndsWithTheRunContext) {
  auto agent = NewSkippedMemoryImportAgent();
  rer_over::ollmagent::agents::testing::TestChannel live;
  EXPECT_OK(agent->Run(live));
  EXPECT_EQ(live.SentCount(), 0u);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  rer_over::ollmagent::agents::testing::TestChannel ended(ctx);
  EXPECT_EQ(agent->Run(ended).Text(), "context canceled");
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::myquillo
