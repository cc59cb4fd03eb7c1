// The Anthropic Messages form of a conversation: merged roles, tool results, images (bitmaps
// converted to PNG within their limits), documents, reasoning, tools and the refusals.
#include "rer-over/ollmagent/llm/anthropic/convert.h"

#include <gtest/gtest.h>

#include <random>

#include "rer-over/ollmagent/llm/request_bytes_testing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::anthropic {
namespace {

ContentPtr antText(std::string t) { return MakeContent<TextContent>(std::move(t)); }
ContentPtr antImage(std::string url) { return MakeContent<ImageContent>(std::move(url)); }
ContentPtr antParts(std::vector<ContentPtr> parts) {
  return MakeContent<MultimodalContent>(std::move(parts));
}

Message antMsg(Role role, ContentPtr content, std::string callID = "") {
  Message m;
  m.Role = role;
  m.Content = std::move(content);
  m.ToolCallID = std::move(callID);
  return m;
}

std::string antWire(const base::Result<Conversation>& c) {
  if (!c) return "error: " + c.error().Text();
  std::string out = base::record::Marshal(c->Messages).value_or("?");
  if (!c->System.empty()) out = base::record::Marshal(c->System).value_or("?") + " " + out;
  return out;
}

// antBMP is an 8-bit bitmap of random palette colours: small as a file, big as a PNG.
std::string antBMP(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  const int row = (w + 3) / 4 * 4;
  const uint32_t offset = 14 + 40 + 256 * 4;
  const uint32_t size = offset + uint32_t(row) * uint32_t(h);
  std::string b;
  auto u16 = [&b](uint32_t v) { b += char(v & 0xFF), b += char((v >> 8) & 0xFF); };
  auto u32 = [&u16](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  b += "BM";
  u32(size), u32(0), u32(offset);
  u32(40), u32(uint32_t(w)), u32(uint32_t(h)), u16(1), u16(8), u32(0), u32(uint32_t(row) * uint32_t(h)),
      u32(2835), u32(2835), u32(256), u32(0);
  for (int i = 0; i < 256; ++i) u32(rng() & 0xFFFFFF);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < row; ++x) b += char(x < w ? rng() & 0xFF : 0);
  }
  return b;
}

TEST(AnthropicConvertTest, RolesMergeAndToolResultsJoinTheUserTurn) {
  Message call = antMsg(Role::Assistant, antText(""));
  call.ToolCalls = {
      ToolCall{
          .Type = "function", .ID = "c1", .Index = 0, .Function = {"a", "{\"x\":1}"}, .ThoughtSignature = ""},
      ToolCall{
          .Type = "function", .ID = "c2", .Index = 1, .Function = {"b", "not json"}, .ThoughtSignature = ""},
      ToolCall{.Type = "function", .ID = "c3", .Index = 2, .Function = {"c", ""}, .ThoughtSignature = ""}};
  const std::vector<Message> ms = {antMsg(Role::System, antText("  be brief  ")),
                                   antMsg(Role::User, antText("one")),
                                   antMsg(Role::User, antText("two")),
                                   call,
                                   antMsg(Role::Tool, antText("r1"), "c1"),
                                   antMsg(Role::Tool, nullptr, "c2"),
                                   antMsg(Role::System, antText("late rule")),
                                   antMsg(Role::User, antText("three"))};
  EXPECT_EQ(
      antWire(ConvertMessages(ms, false, false)),
      R"([{"type":"text","text":"be brief"},{"type":"text","text":"late rule"}] )"
      R"([{"role":"user","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"a","input":{"x":1}},)"
      R"({"type":"tool_use","id":"c2","name":"b","input":{}},{"type":"tool_use","id":"c3","name":"c","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"r1"}]},)"
      R"j({"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"(empty tool result)"}]},)j"
      R"({"type":"text","text":"three"}]}])");
}

TEST(AnthropicConvertTest, RefusedConversations) {
  struct Case {
    const char* name;
    std::vector<Message> ms;
    const char* err;
  } cases[] = {
      {"system only",
       {antMsg(Role::System, antText("rules"))},
       "anthropic protocol requires at least one non-empty message"},
      {"blank user",
       {antMsg(Role::User, antText("  "))},
       "anthropic protocol requires at least one non-empty message"},
      {"dropped first",
       {antMsg(Role::User, antImage("data:image/svg+xml;base64,PHN2Zz4=")),
        antMsg(Role::Assistant, antText("hi"))},
       "anthropic protocol requires the first message to be a user message"},
      {"tool without id",
       {antMsg(Role::User, antText("q")), antMsg(Role::Tool, antText("r"))},
       "anthropic protocol requires tool_call_id on tool messages"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(antWire(ConvertMessages(c.ms, false, false)), std::string("error: ") + c.err) << c.name;
}

TEST(AnthropicConvertTest, ImageSources) {
  struct Case {
    const char* image;
    const char* want;  // the source's JSON, "" for none
  } cases[] = {
      {"data:IMAGE/PNG;base64,QUJD", R"({"type":"base64","media_type":"image/png","data":"QUJD"})"},
      {"data:image/webp;base64,QU\nJD", R"({"type":"base64","media_type":"image/webp","data":"QU\nJD"})"},
      {"data:image/jpg;base64,QUJD", ""},
      {"data:image/png;charset=x;base64,QUJD", ""},
      {"HTTPS://img.test/a.png", R"({"type":"url","url":"HTTPS://img.test/a.png"})"},
      {"ftp://img.test/a.png", ""},
      {"plain words", ""},
  };
  for (const auto& c : cases) {
    auto src = ImageSourceBlock(c.image);
    ASSERT_OK(src) << c.image;
    EXPECT_EQ(*src ? base::record::Marshal(**src).value_or("?") : std::string(), c.want) << c.image;
  }
}

TEST(AnthropicConvertTest, BitmapsAreSentAsPNGWithinTheirLimits) {
  const std::string small = pkg::encrypt::StdEncode(antBMP(3, 2, 1));
  auto png = BMPSourceBlock(small);
  ASSERT_OK(png);
  EXPECT_EQ(png->MediaType, "image/png");
  auto bytes = pkg::encrypt::StdDecode(png->Data);
  ASSERT_OK(bytes);
  EXPECT_TRUE(bytes->starts_with("\x89PNG")) << "a PNG file";

  struct Case {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"too long", std::string(6990509, 'A'), "bmp request copy exceeds 5242880 bytes before decode"},
      {"not base64", "!!!!", "decode bmp for request copy: illegal base64 data at input byte 0"},
      {"not a bmp",
       pkg::encrypt::StdEncode(std::string("GIF89a\x02\x00\x02\x00", 10) + std::string(20, '\0')),
       "request copy expected bmp, got \"gif\""},
      {"no pixels", pkg::encrypt::StdEncode(antBMP(0, 2, 1)), "bmp dimensions 0x2 exceed decode limit"},
  };
  for (const auto& c : cases) {
    auto got = BMPSourceBlock(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }
}

TEST(AnthropicConvertTest, ABitmapTooBigAsPNGFailsInAToolResultAndIsDroppedFromUserContent) {
  const std::string bmp = antBMP(2048, 2000, 7);
  ASSERT_LE(int64_t(bmp.size()), MaxBitmapBytes);
  const std::string url = "data:image/bmp;base64," + pkg::encrypt::StdEncode(bmp);
  auto inTool = ConvertMessages({antMsg(Role::User, antText("q")), antMsg(Role::Tool, antImage(url), "c1")},
                                false, false);
  ASSERT_FALSE(inTool.has_value());
  EXPECT_TRUE(inTool.error().Text().starts_with("bmp converted to png exceeds 5242880 bytes ("))
      << inTool.error().Text();
  EXPECT_EQ(
      antWire(ConvertMessages({antMsg(Role::User, antParts({antText("see"), antImage(url)}))}, false, false)),
      R"([{"role":"user","content":[{"type":"text","text":"see"}]}])");
}

TEST(AnthropicConvertTest, ToolResultImagesAndDocuments) {
  auto only = ToolResultBlock(antMsg(Role::Tool, antImage("https://i.test/a.png"), "c1"));
  ASSERT_OK(only);
  EXPECT_EQ(
      base::record::Marshal(*only).value_or("?"),
      R"({"type":"tool_result","tool_use_id":"c1","content":[{"type":"image","source":{"type":"url","url":"https://i.test/a.png"}}]})");
  auto none = ToolResultBlock(antMsg(Role::Tool, antImage("not an image"), "c1"));
  ASSERT_OK(none);
  EXPECT_EQ(
      base::record::Marshal(*none).value_or("?"),
      R"j({"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"(empty tool result)"}]})j");
  const std::vector<ContentBlock> user =
      UserContentBlocks(antMsg(Role::User, antParts({antText("t"), antImage("https://i.test/b.png"),
                                                     MakeContent<DocumentContent>("s1", "d1"),
                                                     MakeContent<DocumentContent>("s2", "d2")})));
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(user[0].Text,
            "<documents>\n<document "
            "index=\"1\">\n\t<source>s1</source>\n\t<document_content>\nd1\n\t</document_content>\n"
            "</document>\n<document "
            "index=\"2\">\n\t<source>s2</source>\n\t<document_content>\nd2\n\t</document_content>\n"
            "</document>\n\n</documents>\n");
  EXPECT_EQ(user[1].Text, "t");
  EXPECT_EQ(user[2].Type, "image");
}

TEST(AnthropicConvertTest, ReasoningIsHandedBackOnlyWithThinking) {
  Message a = antMsg(Role::Assistant, antText("answer"));
  a.EncryptedContent = "opaque";
  const std::vector<Message> ms = {antMsg(Role::User, antText("q")), a};
  EXPECT_EQ(antWire(ConvertMessages(ms, true, false)),
            R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[)"
            R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"answer"}]}])");
  EXPECT_EQ(
      antWire(ConvertMessages(ms, true, true)),
      R"([{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":[{"type":"text","text":"answer"}]}])");
  EXPECT_EQ(antWire(ConvertMessages(ms, false, false)), antWire(ConvertMessages(ms, true, true)));
  a.ReasoningContent = "because";
  EXPECT_EQ(
      base::record::Marshal(AssistantContentBlocks(true, true, a)).value_or("?"),
      R"([{"type":"thinking","thinking":"because","signature":"opaque"},{"type":"text","text":"answer"}])");
  EXPECT_TRUE(SuppressRedactedThinking("DeepSeek-R1", ""));
  EXPECT_TRUE(SuppressRedactedThinking("m", "https://api.DEEPSEEK.test"));
  EXPECT_FALSE(SuppressRedactedThinking("claude", "https://api.test"));
}

TEST(AnthropicConvertTest, ToolsAndToolChoice) {
  FunctionTool t;
  t.Function.Name = "f";
  t.Function.Parameters.Type = "";
  FunctionTool d;
  d.Function.Name = "g";
  d.Function.Description = "does g";
  d.Function.Parameters.Required = std::vector<std::string>{"x"};
  EXPECT_EQ(
      base::record::Marshal(ConvertTools({t, d})).value_or("?"),
      R"([{"name":"f","input_schema":{"type":"object","properties":null,"required":null}},)"
      R"({"name":"g","description":"does g","input_schema":{"type":"object","properties":null,"required":["x"]}}])");
  struct Case {
    const char* choice;
    const char* type;  // "" for no record
    bool off;
  } cases[] = {{" Required ", "any", false},
               {"AUTO", "auto", false},
               {"none", "", true},
               {"", "", false},
               {"tool:f", "", false}};
  for (const auto& c : cases) {
    ToolChoice got = MapToolChoice(c.choice);
    EXPECT_EQ(got.Param ? got.Param->Type : std::string(), c.type) << c.choice;
    EXPECT_EQ(got.ToolsOff, c.off) << c.choice;
  }
}

TEST(AnthropicConvertTest, ADeclaredToolSchemaIsSentExactly) {
  const std::string_view sent = testing::kSentTool;
  const std::string_view key = R"("parameters":)";
  const size_t from = sent.find(key) + key.size();
  const std::string_view schema = sent.substr(from, sent.size() - from - 2);  // without "}}"
  EXPECT_EQ(base::record::Marshal(ConvertTools({testing::declaredTool()})).value_or("?"),
            R"([{"name":"pick","description":"Pick \u003cone\u003e \u0026 \"go\"\u2028é中😀","input_schema":)" +
                std::string(schema) + "}]");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::anthropic
