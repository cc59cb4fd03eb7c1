#include <gtest/gtest.h>

#include "adk/unifiedtracing/unifiedtracing.h"
#include "rer-over/ollmagent/agents/errors.h"

namespace adk::unifiedtracing {
namespace {

llm::Message convertMessage(llm::Role role, llm::ContentPtr content) {
  llm::Message m;
  m.Role = role;
  m.Content = std::move(content);
  return m;
}

llm::ContentPtr mixed(std::vector<llm::ContentPtr> parts) {
  return llm::MakeContent<llm::MultimodalContent>(std::move(parts));
}

std::string inputJSON(const std::vector<llm::Message>& msgs) {
  return *conventions::Marshal(ToInputMessages(msgs));
}

TEST(TraceMessages, InputMessagesKeepTheLoopsMessagesInTraceForm) {
  llm::Message assistant =
      convertMessage(llm::Role::Assistant, llm::MakeContent<llm::TextContent>("calling"));
  assistant.ReasoningContent = "think";
  assistant.ToolCalls = {{.ID = "c1", .Function = {.Name = "a", .Arguments = R"({"x":1})"}},
                         {.ID = "c2", .Function = {.Name = "b", .Arguments = "not json"}},
                         {.ID = "c3", .Function = {.Name = "c", .Arguments = ""}}};
  llm::Message tool = convertMessage(
      llm::Role::Tool,
      mixed({llm::MakeContent<llm::TextContent>("seen"),
             llm::MakeContent<llm::ImageDetailContent>("data:image/png;base64,AAAA", "high")}));
  tool.ToolCallID = "c1";
  struct row {
    std::string name;
    std::vector<llm::Message> msgs;
    std::string want;
  };
  for (
      const auto& c : std::vector<row>{
          {"empty system",
           {convertMessage(llm::Role::System, nullptr)},
           R"([{"role":"system","parts":[{"type":"text","content":""}]}])"},
          {"assistant in order",
           {assistant},
           R"([{"role":"assistant","parts":[{"type":"reasoning","content":"think"},{"type":"text","content":"calling"},)"
           R"({"type":"tool_call","id":"c1","name":"a","arguments":{"x":1}},)"
           R"({"type":"tool_call","id":"c2","name":"b","arguments":"not json"},)"
           R"({"type":"tool_call","id":"c3","name":"c"}]}])"},
          {"tool text and image",
           {tool},
           R"([{"role":"tool","parts":[{"type":"tool_call_response","id":"c1","response":[)"
           R"({"type":"text","content":"seen"},)"
           R"({"type":"blob","modality":"image","content":"\u003comitted\u003e","detail":"high"}]}]}])"},
          {"images",
           {convertMessage(
               llm::Role::User,
               mixed({llm::MakeContent<llm::ImageContent>(" DATA:image/png;base64,AAAA"),
                      llm::MakeContent<llm::ImageContent>("https://u:p@img.example/a.png#frag"),
                      llm::MakeContent<llm::ImageRefContent>("https://img.example/b.png", "store/b.png")}))},
           R"([{"role":"user","parts":[{"type":"blob","modality":"image","content":"\u003comitted\u003e"},)"
           R"({"type":"uri","modality":"image","uri":"https://u:p@img.example/a.png#frag"},)"
           R"({"type":"uri","modality":"image","uri":"store/b.png"}]}])"},
      }) {
    EXPECT_EQ(inputJSON(c.msgs), c.want) << c.name;
  }
}

TEST(TraceMessages, ToolImagesLoseCredentialsAndInlineData) {
  struct row {
    std::string ref, key, detail, want;
  };
  for (const auto& c : std::vector<row>{
           {"https://u:p@img.example/a.png?x=1#frag", "", "",
            R"({"type":"uri","modality":"image","uri":"https://img.example/a.png?x=1"})"},
           {"data:image/png;base64,AAAA", "k/a.png", "",
            R"({"type":"blob","modality":"image",)"
            R"("content":"\u003comitted\u003e","relative_key":"k/a.png"})"},
           {"http://[::1", "", "low",
            R"({"type":"uri","modality":"image","content":"\u003cinvalid image URI\u003e","detail":"low"})"},
       }) {
    EXPECT_EQ(*conventions::Marshal(internal::traceToolImage(c.ref, c.key, c.detail)), c.want) << c.ref;
  }
}

TEST(TraceMessages, OutputToolJSONAndChatResult) {
  auto answer = convertMessage(llm::Role::Assistant, llm::MakeContent<llm::TextContent>("hi"));
  auto out = internal::toOutputMessages({answer, convertMessage(llm::Role::Tool, nullptr)});
  EXPECT_EQ(*conventions::Marshal(out),
            R"([{"role":"assistant","parts":[{"type":"text","content":"hi"}],"finish_reason":""}])");
  EXPECT_TRUE(internal::toOutputMessages({convertMessage(llm::Role::User, nullptr)}).empty());

  EXPECT_EQ(internal::contentJSON(llm::MakeContent<llm::TextContent>("ok")), "\"ok\"");
  EXPECT_EQ(internal::contentJSON(nullptr), "");
  EXPECT_EQ(internal::contentJSON(llm::MakeContent<llm::ImageContent>("https://img.example/a.png")),
            R"([{"type":"uri","modality":"image","uri":"https://img.example/a.png"}])");

  agents::CurrentTurnInfo turn{
      .ResponseModel = " m-2 ", .FinishReason = llm::FinishReason::Context, .ResponseID = "r1"};
  turn.Usage.PromptTokens = 10;
  turn.Usage.CompletionTokens = 3;
  turn.Usage.CacheTokens = llm::CacheTokens{.CreateCacheTokens = 2, .CachedTokens = 5};
  auto r = internal::buildChatResult("m", {answer}, {}, 1.5, turn);
  EXPECT_EQ(r.ResponseModel, "m-2");
  EXPECT_EQ(r.ResponseID, "r1");
  EXPECT_EQ(r.FinishReasons, std::vector<std::string>{"length"});
  EXPECT_EQ(r.InputTokens, 10);
  EXPECT_EQ(r.CacheCreationInputTokens, 2);
  EXPECT_EQ(r.CacheReadInputTokens, 5);
  EXPECT_EQ(r.OutputMessages.size(), 1u);
  EXPECT_EQ(internal::buildChatResult("m", {}, base::New("x"), 0, turn).FinishReasons,
            std::vector<std::string>{"error"});
  EXPECT_EQ(internal::buildChatResult("m", {}, {}, 0, {}).ResponseModel, "m");

  struct reason {
    std::string in;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<reason>{{"stop", {"stop"}},
                                           {"stop_sequence", {"stop"}},
                                           {"length", {"length"}},
                                           {"tool_calls", {"tool_call"}},
                                           {"sensitive", {"content_filter"}},
                                           {"content_filter", {"content_filter"}},
                                           {"Stop", {}},
                                           {"", {}}}) {
    EXPECT_EQ(internal::mapFinishReasons(c.in), c.want) << c.in;
  }
}

TEST(TraceMessages, CaptureMovesContentOutOfTheRecords) {
  const base::Context ctx = base::Context::Background();
  tracer::StartChatOpts chat{.InputMessages = ToInputMessages({llm::UserMessage("hi")})};
  EXPECT_TRUE(internal::captureChatInput(ctx, chat, std::nullopt).empty());
  EXPECT_EQ(chat.InputMessages.size(), 1u) << "without capture the SDK records them";
  auto attrs = internal::captureChatInput(ctx, chat, SpanCaptureOptions{.CaptureInput = true});
  EXPECT_TRUE(chat.InputMessages.empty());
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].Key, "gen_ai.input.messages");

  tracer::ExecuteToolResult result{.OutputJSON = "\"found it\""};
  auto out = internal::captureToolOutput(ctx, {}, "lookup", result, SpanCaptureOptions{});
  EXPECT_TRUE(out.empty()) << "output capture off";
  EXPECT_TRUE(result.OutputJSON.empty());
  EXPECT_TRUE(result.OutputEstimateTokensSet);
  EXPECT_GT(result.OutputEstimateTokens, 0);
}

}  // namespace
}  // namespace adk::unifiedtracing
