#include "adk/internal/messagehistory/toolresponse/toolresponse.h"

#include <gtest/gtest.h>

namespace adk::internal::messagehistory::toolresponse {
namespace {

llm::Message result(llm::ContentPtr content, std::string name = "bash") {
  llm::Message m;
  m.Role = llm::Role::Tool;
  m.Name = std::move(name);
  m.ToolCallID = "call-1";
  m.ReasoningContent = "kept nowhere";
  m.Content = std::move(content);
  return m;
}
llm::Message textResult(std::string t, std::string name = "bash") {
  return result(llm::MakeContent<llm::TextContent>(std::move(t)), std::move(name));
}

std::string keptFile(const std::string& path, const std::string& quoted) {
  return "Old tool result content cleared\n\n<system_reminder>\n- 完整输出已保存到文件: " + path +
         "\n- 如需查看完整内容，请使用 file(action=\"read\", path=\"" + quoted + "\") 工具读取该文件。\n</system_reminder>";
}

TEST(ToolResponseReducers, PersistedFileRule) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"the note names the file", "out\n（共 120 字节）已保存至 /p。更多", keptFile("/p", "/p")},
      {"the last note wins", "（1 字节）已保存至 /a。\n（2 字节）已保存至：/b。", keptFile("/b", "/b")},
      {"a note without its full stop falls through", "（1 字节）已保存至 /p", std::string(ClearedText)},
      {"a reduced result keeps its file", keptFile("/p", "/p"), keptFile("/p", "/p")},
      {"a quote in the path is escaped in the call only", "（1 字节）已保存至 /a\"b。", keptFile("/a\"b", "/a\\\"b")},
      {"no note", "plain", std::string(ClearedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BashReducer().ReduceHistory({}, textResult(c.text));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text(), c.want);
    EXPECT_EQ(got->Name, "bash");
    EXPECT_EQ(got->ToolCallID, "call-1");
    EXPECT_TRUE(got->ReasoningContent.empty());
  }
  auto twice = BashReducer().ReduceHistory({}, *BashReducer().ReduceHistory({}, textResult("（1 字节）已保存至 /p。")));
  EXPECT_EQ(twice->Text(), keptFile("/p", "/p"));
}

TEST(ToolResponseReducers, FamilyRules) {
  auto image = llm::MakeContent<llm::ImageContent>("https://i.test/a.png");
  auto captioned = llm::MakeContent<llm::MultimodalContent>(
      std::vector<llm::ContentPtr>{image, llm::MakeContent<llm::TextContent>("a cat")});
  auto onlyImage = llm::MakeContent<llm::MultimodalContent>(std::vector<llm::ContentPtr>{image});
  EXPECT_EQ(SearchReducer().ReduceHistory({}, textResult("pages", "web"))->Text(), ClearedText);
  EXPECT_EQ(FileToolReducer().ReduceHistory({}, textResult("body", "file"))->Text(), ClearedText);
  EXPECT_EQ(GenerateImageReducer().ReduceHistory({}, result(captioned, "generate_image"))->Text(), "a cat");
  EXPECT_EQ(GenerateImageReducer().ReduceHistory({}, result(onlyImage, "generate_image"))->Text(), ClearedText);
  auto viewed = ViewImageReducer().ReduceHistory({}, result(captioned, "view_image"));
  EXPECT_EQ(viewed->Content, captioned) << "unchanged, images included";
  EXPECT_EQ(viewed->ReasoningContent, "kept nowhere");
  EXPECT_EQ(DefaultReducer().ReduceHistory({}, textResult("long", "unknown"))->Text(), "success");
  EXPECT_TRUE(DefaultReducer().ToolNames().empty());
}

}  // namespace
}  // namespace adk::internal::messagehistory::toolresponse
