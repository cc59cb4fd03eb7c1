#include "rer-over/ollmagent/llm/message.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace rer_over::ollmagent::llm {
namespace {

TEST(LLMRole, TextsAndReading) {
  EXPECT_EQ(String(Role::Assistant), "assistant");
  EXPECT_EQ(String(static_cast<Role>(7)), "unknown");
  EXPECT_EQ(String(static_cast<Role>(-1)), "unknown");
  Message m;
  m.Role = static_cast<Role>(7);
  EXPECT_TRUE(m.MarshalJSON().starts_with(R"({"role":"unknown",)"));

  EXPECT_EQ(UnmarshalRoleJSON(R"("tool")").value_or(Role::User), Role::Tool);
  auto upper = UnmarshalRoleJSON(R"("User")");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), R"(llm: unknown role "User")");
  EXPECT_FALSE(UnmarshalRoleJSON("1"));
  EXPECT_FALSE(UnmarshalRoleJSON("\"user"));
}

TEST(LLMMessage, JSONAlwaysCarriesFinishReasonAndNeverUsage) {
  Message m = UserMessage("hi");
  m.Usage.TotalTokens = 9;
  EXPECT_EQ(m.MarshalJSON(), R"({"role":"user","content":"hi","FinishReason":""})");

  Message a;
  a.Role = Role::Assistant;
  a.ReasoningContent = "think";
  a.ToolCalls = {ToolCall{.Type = "function", .ID = "c1", .Index = 0, .Function = {"f", "{}"}}};
  a.FinishReason = "tool_calls";
  a.Name = "bot";
  EXPECT_EQ(
      a.MarshalJSON(),
      R"({"role":"assistant","content":null,"reasoning_content":"think","tool_calls":[{"type":"function",)"
      R"("id":"c1","index":0,"function":{"name":"f","arguments":"{}"}}],"FinishReason":"tool_calls","name":"bot"})");
}

TEST(LLMMessage, ContentVariantsInsideAMessage) {
  struct contentCase {
    ContentPtr content;
    const char* json;
  };
  const contentCase cases[] = {
      {std::make_shared<ImageContent>("u"), R"("u")"},
      {std::make_shared<ImageDetailContent>("u", "high"), R"({"ImageContent":"u","detail":"high"})"},
      {std::make_shared<ImageRefContent>("u", "k"), R"({"ImageContent":"u","Key":"k"})"},
      {std::make_shared<DocumentContent>("s", "d"), R"({"Source":"s","DocumentContent":"d"})"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendContentJSON(out, c.content);
    EXPECT_EQ(out, c.json);
  }
}

TEST(LLMMultimodal, PartTable) {
  MultimodalContent m({
      std::make_shared<TextContent>("t"),
      std::make_shared<ImageContent>("u1"),
      std::make_shared<ImageDetailContent>("u2", "low"),
      std::make_shared<ImageRefContent>("u3", "k3"),
      std::make_shared<DocumentContent>("src", "body"),
      nullptr,
      std::make_shared<MultimodalContent>(),
  });
  EXPECT_EQ(
      m.MarshalJSON(),
      R"([{"type":"text","text":"t"},{"type":"image_url","text":"u1"},)"
      R"({"type":"image_url","image_url":{"url":"u2"}},{"type":"image_url","text":"u3","key":"k3"},)"
      R"({"type":"text","text":"\u003cdocument\u003e\n\t\u003csource\u003esrc\u003c/source\u003e\n\t)"
      R"(\u003cdocument_content\u003e\nbody\n\t\u003c/document_content\u003e\n\u003c/document\u003e"}])");
}

TEST(LLMMultimodal, TextNumbersDocumentsBeforeTheText) {
  MultimodalContent m({
      std::make_shared<TextContent>("Q"),
      std::make_shared<DocumentContent>("a.txt", "A"),
      std::make_shared<ImageContent>("u"),
      std::make_shared<DocumentContent>("b.txt", "B"),
  });
  EXPECT_EQ(
      m.Text(),
      "<documents>\n"
      "<document "
      "index=\"1\">\n\t<source>a.txt</source>\n\t<document_content>\nA\n\t</document_content>\n</document>\n"
      "<document "
      "index=\"2\">\n\t<source>b.txt</source>\n\t<document_content>\nB\n\t</document_content>\n</document>\n"
      "\n</documents>\nQ");
  EXPECT_EQ(
      MultimodalContent({std::make_shared<TextContent>("a"), std::make_shared<TextContent>("b")}).Text(),
      "ab");
}

TEST(LLMMessage, AddingContent) {
  Message m = UserMessage("a");
  m.AddText("b");
  auto mm = std::dynamic_pointer_cast<const MultimodalContent>(m.Content);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->Parts.size(), 2u);
  EXPECT_EQ(m.Text(), "ab");

  Message empty;
  EXPECT_TRUE(empty.IsPlainTextMessage());
  EXPECT_FALSE(empty.IsMultimodalMessage());
  empty.AddText("only text");
  EXPECT_TRUE(empty.IsMultimodalMessage());
  EXPECT_TRUE(empty.IsPlainTextMessage());
  empty.AddImage("image/png", "abcd");
  EXPECT_FALSE(empty.IsPlainTextMessage());
  auto parts = std::dynamic_pointer_cast<const MultimodalContent>(empty.Content)->Parts;
  EXPECT_EQ(parts.back()->Text(), "data:image/png;base64,YWJjZA==");

  Message image;
  image.Content = std::make_shared<ImageContent>("u");
  auto before = image.Content;
  image.AddImageURL("v").AddText("dropped");
  EXPECT_EQ(image.Content, before);
}

TEST(LLMMessage, AddImageFileAcceptsFourExtensionsCaseSensitively) {
  testsupport::TempDir dir;
  auto write = [&](const std::string& name) {
    const std::string path = dir.Join(name);
    EXPECT_OK(base::fs::WriteFile(path, "img"));
    return path;
  };
  Message m;
  m.AddImageFile(write("a.PNG"));
  EXPECT_EQ(m.Content, nullptr);
  ASSERT_OK(base::fs::MkdirAll(dir.Join("d.png"), 0700));
  m.AddImageFile(dir.Join("d.png") + "/noext");
  EXPECT_EQ(m.Content, nullptr);
  m.AddImageFile(dir.Join("missing.gif"));
  EXPECT_EQ(m.Content, nullptr);
  m.AddImageFile(write("a.jpg"));
  EXPECT_EQ(m.Text(), "");
  auto parts = std::dynamic_pointer_cast<const MultimodalContent>(m.Content)->Parts;
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->Text(), "data:image/jpg;base64,aW1n");
}

TEST(LLMTool, FunctionToolJSONKeepsPropertyOrder) {
  FunctionTool t;
  t.Function.Name = "search";
  t.Function.Description = "find";
  EXPECT_EQ(t.String(), R"({"type":"function","function":{"name":"search","description":"find",)"
                        R"("parameters":{"type":"object","properties":null,"required":null}}})");

  auto props = std::make_shared<PropertyMap>();
  props->Set("z", ObjectProperty{.Type = "string", .Description = "last letter", .Enum = {"a", "b"}});
  props->Set("a", ObjectProperty{.Type = "array", .Description = "", .Required = true});
  t.Function.Parameters.Properties = props;
  t.Function.Parameters.Required = std::vector<std::string>{"z"};
  t.CacheEnabled = true;
  EXPECT_EQ(
      t.String(),
      R"({"type":"function","function":{"name":"search","description":"find","parameters":{"type":"object",)"
      R"("properties":{"z":{"type":"string","description":"last letter","enum":["a","b"]},)"
      R"("a":{"type":"array","description":""}},"required":["z"]}},"cache_enable":true})");

  PropertyMap back;
  ASSERT_OK(back.UnmarshalJSON(
      R"({"q":{"type":"object","properties":{"y":1,"x":2},"required":["x"]},"b":{"type":"string","enum":["1"]}})"));
  EXPECT_EQ(back.Keys(), (std::vector<std::string>{"q", "b"}));
  auto [q, found] = back.Get("q");
  ASSERT_TRUE(found);
  ASSERT_TRUE(q.Properties.is_object());
  EXPECT_EQ(base::json::Marshal(q.Properties), R"({"y":1,"x":2})");
  EXPECT_EQ(q.RequiredProps, (std::vector<std::string>{"x"}));
  EXPECT_EQ(back.Get("b").first.Enum, (std::vector<std::string>{"1"}));
}

TEST(LLMUsage, JSONForm) {
  Usage u{.CompletionTokens = 1, .PromptTokens = 2, .TotalTokens = 3};
  std::string out;
  u.AppendJSON(out);
  EXPECT_EQ(out, R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"cache_tokens":null})");
  u.ReasoningTokens = 4;
  u.Credits = 0.5;
  u.TaskID = "t";
  u.CacheTokens = CacheTokens{5, 6};
  out.clear();
  u.AppendJSON(out);
  EXPECT_EQ(out,
            R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"reasoning_tokens":4,"credits":0.5,)"
            R"("task_id":"t","cache_tokens":{"create_cache_tokens":5,"cached_tokens":6}})");
}

TEST(LLMParameters, ResourceTypeOnlyWhenText) {
  Parameters p;
  EXPECT_EQ(p.GetResourceType(), "");
  p.ExtendedArguments["resource_type"] = int64_t{3};
  EXPECT_EQ(p.GetResourceType(), "");
  p.ExtendedArguments["resource_type"] = "doc";
  EXPECT_EQ(p.GetResourceType(), "doc");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
