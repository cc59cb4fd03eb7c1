// The chat-completions form of a conversation: where tool images go, which messages are parts and
// which text, and how tool calls, reasoning and documents are written.
#include "rer-over/ollmagent/llm/openai/convert.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::openai {
namespace {

ContentPtr openaiText(std::string t) { return MakeContent<TextContent>(std::move(t)); }
ContentPtr openaiImage(std::string url) { return MakeContent<ImageContent>(std::move(url)); }
ContentPtr openaiParts(std::vector<ContentPtr> parts) {
  return MakeContent<MultimodalContent>(std::move(parts));
}

Message openaiMsg(Role role, ContentPtr content) {
  Message m;
  m.Role = role;
  m.Content = std::move(content);
  return m;
}

Message openaiTool(std::string name, std::string callID, ContentPtr content) {
  Message m = openaiMsg(Role::Tool, std::move(content));
  m.Name = std::move(name);
  m.ToolCallID = std::move(callID);
  return m;
}

std::string openaiWire(const std::vector<Message>& ms, bool images, bool force = false) {
  auto out = base::record::Marshal(ConvertMessages(ms, images, force));
  EXPECT_OK(out);
  return out.value_or("");
}

TEST(OpenAIConvertTest, ToolImagesFollowTheRunOfToolResultsUnderTheirLabels) {
  Message call = openaiMsg(Role::Assistant, nullptr);
  call.ToolCalls = {
      ToolCall{
          .Type = "function", .ID = "c1", .Index = 0, .Function = {"shot", "{}"}, .ThoughtSignature = ""},
      ToolCall{
          .Type = "function", .ID = "c2", .Index = 1, .Function = {"shot", "{}"}, .ThoughtSignature = ""}};
  const std::vector<Message> ms = {
      openaiMsg(Role::User, openaiText("look")),
      call,
      openaiTool("shot", "c1", openaiParts({openaiText("first"), openaiImage("https://img.test/1.png")})),
      openaiTool("shot", "c2", openaiParts({openaiText(" "), openaiImage("https://img.test/2.png")})),
      openaiMsg(Role::Assistant, openaiText("seen")),
  };
  EXPECT_EQ(
      openaiWire(ms, true),
      R"([{"role":"user","content":[{"type":"text","text":"look"}]},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"shot","arguments":"{}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"shot","arguments":"{}"}}]},)"
      R"({"role":"tool","name":"shot","content":"first","tool_call_id":"c1"},)"
      R"({"role":"tool","name":"shot","content":"Tool images are attached after the tool results.","tool_call_id":"c2"},)"
      R"({"role":"user","content":[{"type":"text","text":"Images returned by tool shot (call c1):"},)"
      R"({"type":"image_url","image_url":{"url":"https://img.test/1.png"}},)"
      R"({"type":"text","text":"Images returned by tool shot (call c2):"},)"
      R"({"type":"image_url","image_url":{"url":"https://img.test/2.png"}}]},)"
      R"({"role":"assistant","content":"seen"}])");
}

TEST(OpenAIConvertTest, WithoutAnyImageUserMessagesArePlainText) {
  const std::vector<Message> ms = {openaiMsg(Role::System, openaiText("be brief")),
                                   openaiMsg(Role::User, openaiParts({openaiText("a"), openaiText("b")}))};
  EXPECT_EQ(openaiWire(ms, true),
            R"([{"role":"system","content":"be brief"},{"role":"user","content":"ab"}])");
  EXPECT_EQ(openaiWire({}, true), "[]");
}

TEST(OpenAIConvertTest, ASingleToolImageKeepsItsReferenceAsText) {
  const std::vector<Message> ms = {openaiTool("cam", "c9", openaiImage("data:image/png;base64,AAAA"))};
  EXPECT_EQ(openaiWire(ms, true),
            R"([{"role":"tool","name":"cam","content":"data:image/png;base64,AAAA","tool_call_id":"c9"},)"
            R"({"role":"user","content":[{"type":"text","text":"Images returned by tool cam (call c9):"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])");
  // A model without images gets the references as text and nothing else.
  EXPECT_EQ(openaiWire(ms, false),
            R"([{"role":"tool","name":"cam","content":"data:image/png;base64,AAAA","tool_call_id":"c9"}])");
}

TEST(OpenAIConvertTest, DocumentsComeFirstAndBlankTextsAreDropped) {
  const std::vector<Message> ms = {openaiMsg(
      Role::User, openaiParts({openaiText("  "),
                               MakeContent<ImageDetailContent>("https://i.test/a.png", "low"),
                               MakeContent<DocumentContent>("a.txt", "alpha")}))};
  EXPECT_EQ(
      openaiWire(ms, true),
      R"([{"role":"user","content":[{"type":"text","text":"\u003cdocuments\u003e\n\u003cdocument index=\"1\"\u003e\n\t)"
      R"(\u003csource\u003ea.txt\u003c/source\u003e\n\t\u003cdocument_content\u003e\nalpha\n\t\u003c/document_content\u003e\n)"
      R"(\u003c/document\u003e\n\n\u003c/documents\u003e\n"},)"
      R"({"type":"image_url","image_url":{"url":"https://i.test/a.png","detail":"low"}}]}])");
  // A single document is its body, as text.
  EXPECT_EQ(openaiWire({openaiMsg(Role::User, MakeContent<DocumentContent>("b", "body"))}, true),
            R"([{"role":"user","content":"body"}])");
}

// A call that took no arguments is sent back with an empty object: the member is required.
TEST(OpenAIConvertTest, ReasoningIsWrittenOnAssistantsAndForcedWhenAsked) {
  Message a = openaiMsg(Role::Assistant, openaiText(" "));
  a.ToolCalls = {
      ToolCall{.Type = "function", .ID = "c1", .Index = 3, .Function = {"f", ""}, .ThoughtSignature = "sig"}};
  a.EncryptedContent = "enc";
  Message u = openaiMsg(Role::User, openaiText("q"));
  u.ReasoningContent = "never on a user";
  EXPECT_EQ(
      openaiWire({u, a}, false),
      R"([{"role":"user","content":"q"},{"role":"assistant","content":null,"encrypted_content":"enc",)"
      R"("tool_calls":[{"id":"c1","type":"function","thought_signature":"sig","function":{"name":"f","arguments":"{}"}}]}])");
  EXPECT_EQ(
      openaiWire({a}, false, true),
      R"([{"role":"assistant","content":null,"reasoning_content":"","encrypted_content":"enc",)"
      R"("tool_calls":[{"id":"c1","type":"function","thought_signature":"sig","function":{"name":"f","arguments":"{}"}}]}])");
}

TEST(OpenAIConvertTest, EveryCallCarriesItsArguments) {
  Message a = openaiMsg(Role::Assistant, openaiText("calling"));
  a.ToolCalls = {ToolCall{.Type = "function", .ID = "c1", .Index = 0, .Function = {"none", ""}, .ThoughtSignature = ""},
                 ToolCall{.Type = "function", .ID = "c2", .Index = 1, .Function = {"some", R"({"q": 1.50})"}, .ThoughtSignature = ""},
                 ToolCall{.Type = "", .ID = "", .Index = 2, .Function = {"", ""}, .ThoughtSignature = ""}};
  for (bool images : {false, true}) {
    EXPECT_EQ(openaiWire({a}, images),
              R"([{"role":"assistant","content":"calling","tool_calls":[)"
              R"({"id":"c1","type":"function","function":{"name":"none","arguments":"{}"}},)"
              R"({"id":"c2","type":"function","function":{"name":"some","arguments":"{\"q\": 1.50}"}},)"
              R"({"id":"call_0_2","type":"function","function":{"arguments":"{}"}}]}])");
  }
}

// A call kept without an id or a type (from an answer that streamed its calls by index alone) goes
// back as a function under an id made for it, and its result under the same id; calls and results
// that carry their ids keep them.
TEST(OpenAIConvertTest, CallsWithoutIDsGoBackUnderIDsTheirResultsShare) {
  Message first = openaiMsg(Role::Assistant, nullptr);
  first.ToolCalls = {ToolCall{.Type = "", .ID = "", .Index = 0, .Function = {"a", "{}"}, .ThoughtSignature = ""},
                     ToolCall{.Type = "function", .ID = "own", .Index = 1, .Function = {"b", "{}"}, .ThoughtSignature = ""},
                     ToolCall{.Type = "", .ID = "", .Index = 2, .Function = {"c", "{}"}, .ThoughtSignature = ""}};
  Message later = openaiMsg(Role::Assistant, nullptr);
  later.ToolCalls = {ToolCall{.Type = "", .ID = "", .Index = 0, .Function = {"d", "{}"}, .ThoughtSignature = ""}};
  const std::vector<Message> ms = {openaiMsg(Role::User, openaiText("go")), first,
                                   openaiTool("a", "", openaiText("A")), openaiTool("b", "own", openaiText("B")),
                                   openaiTool("c", "", openaiText("C")), later, openaiTool("d", "", openaiText("D"))};
  EXPECT_EQ(openaiWire(ms, false),
            R"([{"role":"user","content":"go"},)"
            R"({"role":"assistant","content":null,"tool_calls":[)"
            R"({"id":"call_1_0","type":"function","function":{"name":"a","arguments":"{}"}},)"
            R"({"id":"own","type":"function","function":{"name":"b","arguments":"{}"}},)"
            R"({"id":"call_1_2","type":"function","function":{"name":"c","arguments":"{}"}}]},)"
            R"({"role":"tool","name":"a","content":"A","tool_call_id":"call_1_0"},)"
            R"({"role":"tool","name":"b","content":"B","tool_call_id":"own"},)"
            R"({"role":"tool","name":"c","content":"C","tool_call_id":"call_1_2"},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_5_0","type":"function","function":{"name":"d","arguments":"{}"}}]},)"
            R"({"role":"tool","name":"d","content":"D","tool_call_id":"call_5_0"}])");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::openai
