#include <gtest/gtest.h>

#include <set>

#include "adk/unifiedtracing/unifiedtracing.h"
#include "adk/unifiedtracing/unifiedtracing_testing.h"
#include "base/json.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::unifiedtracing {
namespace {

namespace iat = rer_over::ollmagent::agents::testing;
using testing::SpanFixture;

const base::Context kHookCtx = base::Context::Background();

llm::ToolCall hookCall(std::string id, std::string args = R"({"q":"a"})") {
  return {
      .Type = "function", .ID = std::move(id), .Function = {.Name = "lookup", .Arguments = std::move(args)}};
}

TEST(TracingInterceptors, ARealRunGivesTheClientSpanTree) {
  SpanFixture f;
  auto ct = f.Client();
  InvokeOpts opts{.SandboxType = "local", .UserID = "u1", .ConversationID = "conv"};
  opts.Capture =
      std::make_shared<SpanCaptureOptions>(SpanCaptureOptions{.CaptureInput = true, .CaptureOutput = true});
  auto model = std::make_shared<iat::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      iat::Calls({{"call-1", "lookup", R"({"q":"a"})"}, {"call-2", "lookup", R"({"q":"b"})"}}),
      iat::Answer("done")});
  auto loop = agents::NewFunctionCallAgent();
  loop->WithModel(model).WithTools({iat::TextTool("lookup", "found", true)});
  loop->WithInterceptors({NewClientInterceptor(ct, opts)});
  loop->WithMessages({llm::UserMessage("look it up")});
  auto traced = WrapAgentClient(loop, ct, opts);
  iat::TestChannel ch;
  ASSERT_OK(traced->Run(ch));

  auto invoke = f.Named("invoke_agent react-agent");
  auto turn1 = f.Named("agent_turn 1"), turn2 = f.Named("agent_turn 2");
  auto chats = f.Named("chat fake-model"), tools = f.Named("execute_tool lookup");
  ASSERT_EQ(invoke.size(), 1u);
  ASSERT_EQ(turn1.size(), 1u);
  ASSERT_EQ(turn2.size(), 1u);
  ASSERT_EQ(chats.size(), 2u);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(turn1[0].Parent.spanID, invoke[0].SpanContext.spanID);
  EXPECT_EQ(turn2[0].Parent.spanID, invoke[0].SpanContext.spanID);
  EXPECT_EQ(testing::Text(turn1[0], "gen_ai.agent.name"), "react-agent");
  EXPECT_EQ(testing::Text(turn1[0], "metadata.user_id"), "u1");
  EXPECT_EQ(testing::Text(turn1[0], "gen_ai.conversation.id"), "conv");
  EXPECT_EQ(testing::Text(turn1[0], "gen_ai.sandbox.type"), "local");
  EXPECT_EQ(chats[0].Parent.spanID, turn1[0].SpanContext.spanID);
  EXPECT_EQ(chats[1].Parent.spanID, turn2[0].SpanContext.spanID);
  EXPECT_EQ(testing::Text(chats[1], "gen_ai.output.messages"),
            R"([{"finish_reason":"","parts":[{"content":"done","type":"text"}],"role":"assistant"}])");
  std::set<std::string> inputs;
  for (const auto& t : tools) {
    EXPECT_EQ(t.Parent.spanID, turn1[0].SpanContext.spanID);
    EXPECT_EQ(testing::Text(t, "gen_ai.tool.output"), R"("found")");
    EXPECT_EQ(t.Status.Code, otel::StatusCode::Ok);
    inputs.insert(testing::Text(t, "gen_ai.tool.input"));
  }
  EXPECT_EQ(inputs, (std::set<std::string>{R"({"q":"a"})", R"({"q":"b"})"}));
  // The model saw the same conversation it sees untraced.
  EXPECT_EQ(iat::Roles(model->Sent(1)), "user:look it up assistant: tool(call-1):found tool(call-2):found");
}

TEST(TracingInterceptors, HooksHandBackTheirInputs) {
  SpanFixture f;
  const std::vector<llm::Message> msgs{llm::UserMessage("hi")};
  const auto content = llm::MakeContent<llm::TextContent>("out");
  const base::Error err = base::New("model failed");
  agents::RunningAgent none(nullptr, nullptr);
  for (auto ic : {NewInterceptorWithOptions(f.Server(), {}), NewClientInterceptor(f.Client(), {})}) {
    ic->OnTurnStart(kHookCtx, none, 1);
    auto before = ic->BeforeChatModel(kHookCtx, none, msgs);
    EXPECT_EQ(iat::Roles(before.Messages), "user:hi");
    EXPECT_FALSE(before.Err);
    auto provider = ic->BeforeProviderRequest(kHookCtx, none, msgs);
    EXPECT_EQ(iat::Roles(provider.Messages), "user:hi");
    EXPECT_FALSE(provider.Err);
    auto after = ic->AfterChatModel(kHookCtx, none, msgs, err);
    EXPECT_EQ(iat::Roles(after.Messages), "user:hi");
    EXPECT_EQ(after.Err, err);
    auto call = ic->BeforeToolCall(kHookCtx, none, hookCall("c1"));
    EXPECT_EQ(call.Call.ID, "c1");
    EXPECT_EQ(call.Call.Function.Arguments, R"({"q":"a"})");
    EXPECT_FALSE(call.Err);
    auto out = ic->AfterToolCall(kHookCtx, none, hookCall("c1"), content, err);
    EXPECT_EQ(out.Content, content);
    EXPECT_EQ(out.Err, err);
    ic->OnTurnEnd(kHookCtx, none, 1, {});
    // Closing hooks without their opening ones record nothing.
    EXPECT_EQ(ic->AfterChatModel(kHookCtx, none, msgs, {}).Messages.size(), 1u);
    ic->OnToolExecutionEnd(kHookCtx, none, hookCall("c9"), content, {});
  }
  EXPECT_EQ(f.Named("chat").size(), 2u);
  EXPECT_EQ(f.Named("execute_tool lookup").size(), 2u);
  EXPECT_EQ(f.Named("agent_turn 1").size(), 1u);
  EXPECT_EQ(f.Ended().size(), 5u);
}

TEST(TracingInterceptors, ClientToolStatus) {
  struct outputRow {
    std::string output, want;
  };
  for (const auto& c : std::vector<outputRow>{{R"({"granted":false})", "approval_denied"},
                                              {R"({"status":"TIMEOUT"})", "timeout"},
                                              {R"({"granted":true,"status":"ok"})", ""},
                                              {R"("the command was Not Approved")", "approval_denied"},
                                              {"approval_denied", "approval_denied"},
                                              {R"({"granted":"false"})", ""},
                                              {"", ""}}) {
    EXPECT_EQ(internal::classifyClientToolStatusFromOutput(c.output), c.want) << c.output;
  }

  // Through the hooks: the tool error after the turn-finish sentinel, else the output.
  const base::Error deadline = base::Errorf("fetch: %w", base::DeadlineExceeded);
  struct row {
    std::string name;
    llm::ContentPtr content;
    base::Error err;
    std::string status;  // "" none
    bool failed;
  };
  auto text = [](std::string t) { return llm::MakeContent<llm::TextContent>(std::move(t)); };
  for (const auto& c : std::vector<row>{
           {"not approved", text("the command was not approved"), {}, "approval_denied", true},
           {"wrapped deadline", text("x"), deadline, "timeout", true},
           {"deadline text", text("x"), base::New("Deadline passed"), "timeout", true},
           {"denied error", text("x"), base::New("Approval Denied by user"), "approval_denied", true},
           {"other error", text("x"), base::New("boom"), "error", true},
           {"turn finish, clean result", text("fine"), agents::ErrAgentTurnFinish, "", false},
           {"clean", text("fine"), {}, "", false},
       }) {
    SpanFixture f;
    auto ic = NewClientInterceptor(f.Client(), {});
    agents::RunningAgent none(nullptr, nullptr);
    (void)ic->BeforeToolCall(kHookCtx, none, hookCall("c1"));
    (void)ic->AfterToolCall(kHookCtx, none, hookCall("c1"), c.content, c.err);
    ic->OnToolExecutionEnd(kHookCtx, none, hookCall("c1"), c.content, c.err);
    auto ended = f.Ended();
    ASSERT_EQ(ended.size(), 1u) << c.name << ": completed once";
    EXPECT_EQ(testing::Text(ended[0], "error.type"), c.status) << c.name;
    EXPECT_EQ(ended[0].Status.Code == otel::StatusCode::Error, c.failed) << c.name;
  }
}

TEST(TracingInterceptors, StreamStatusAndFirstToken) {
  const base::Error cancelled = base::Errorf("stream: %w", base::Canceled);
  const base::Error saysCancel = base::New("Cancelled by the user");
  struct row {
    bool onClient;
    base::Error err;
    std::string want;
  };
  for (const auto& c : std::vector<row>{{false, cancelled, "cancelled"},
                                        {false, saysCancel, "error"},
                                        {true, saysCancel, "cancelled"},
                                        {true, base::New("boom"), "error"},
                                        {true, {}, "completed"}}) {
    SpanFixture f;
    auto ic = c.onClient ? NewClientInterceptor(f.Client(), {}) : NewInterceptorWithOptions(f.Server(), {});
    agents::RunningAgent none(nullptr, nullptr);
    (void)ic->BeforeChatModel(kHookCtx, none, {});
    ic->OnFirstToken(kHookCtx, none, {.TTFTSeconds = 0});
    (void)ic->AfterChatModel(kHookCtx, none, {}, c.err);
    auto ended = f.Ended();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(testing::Text(ended[0], "gen_ai.stream.status"), c.want) << c.err.Text();
    // No time in the event, no agent: the seconds since the chat began.
    const auto* ttft = ended[0].Find("gen_ai.client.time_to_first_token");
    ASSERT_TRUE(ttft);
    EXPECT_GT(std::get<double>(*ttft), 0);
  }
  SpanFixture f;
  auto ic = NewInterceptorWithOptions(f.Server(), {});
  agents::RunningAgent none(nullptr, nullptr);
  (void)ic->BeforeChatModel(kHookCtx, none, {});
  ic->OnFirstToken(kHookCtx, none, {.TTFTSeconds = 0.25});
  (void)ic->AfterChatModel(kHookCtx, none, {}, {});
  EXPECT_EQ(std::get<double>(*f.Ended()[0].Find("gen_ai.client.time_to_first_token")), 0.25);
}

TEST(TracingInterceptors, ASpanDisplacedFromItsSlotEndsFailed) {
  SpanFixture f;
  agents::RunningAgent none(nullptr, nullptr);
  for (auto ic : {NewInterceptorWithOptions(f.Server(), {}), NewClientInterceptor(f.Client(), {})}) {
    (void)ic->BeforeChatModel(kHookCtx, none, {});
    (void)ic->BeforeChatModel(kHookCtx, none, {});
    (void)ic->AfterChatModel(kHookCtx, none, {}, {});
    (void)ic->BeforeToolCall(kHookCtx, none, hookCall("c1"));
    (void)ic->BeforeToolCall(kHookCtx, none, hookCall("c1"));
    ic->OnToolExecutionEnd(kHookCtx, none, hookCall("c1"), nullptr, {});
  }
  auto ended = f.Ended();
  ASSERT_EQ(ended.size(), 8u);
  int displaced = 0;
  for (const auto& s : ended) {
    if (s.Status.Description == "unifiedtracing: span displaced by a later start before it ended")
      ++displaced;
  }
  EXPECT_EQ(displaced, 4);
}

TEST(TracingInterceptors, ActiveTurnContext) {
  SpanFixture f;
  agents::RunningAgent none(nullptr, nullptr);
  auto server = NewInterceptorWithOptions(f.Server(), {});
  auto clientIC = NewClientInterceptor(f.Client(), {});
  EXPECT_FALSE(otel::SpanContextFromContext(ContextWithActiveTurn(kHookCtx, server)).IsValid());
  EXPECT_FALSE(otel::SpanContextFromContext(ContextWithActiveTurn(kHookCtx, clientIC)).IsValid());
  clientIC->OnTurnStart(kHookCtx, none, 3);
  const otel::SpanContext active = otel::SpanContextFromContext(ContextWithActiveTurn(kHookCtx, clientIC));
  clientIC->OnTurnEnd(kHookCtx, none, 3, base::New("turn failed"));
  auto turn = f.Named("agent_turn 3");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(active.spanID, turn[0].SpanContext.spanID);
  EXPECT_EQ(turn[0].Status.Code, otel::StatusCode::Error);
  EXPECT_FALSE(otel::SpanContextFromContext(ContextWithActiveTurn(kHookCtx, clientIC)).IsValid());
}

TEST(TracingInterceptors, InputGoesThroughTheSDKOrTheCapture) {
  SpanFixture f;
  agents::RunningAgent none(nullptr, nullptr);
  const std::vector<llm::Message> msgs{llm::UserMessage("tel 13812345678")};
  auto server = f.Server({tracer::WithPipeline(::unified_tracing::sdk::pipeline::NewProcessor(), 0)});
  auto sdkIC = NewInterceptorWithOptions(server, {});
  (void)sdkIC->BeforeChatModel(kHookCtx, none, {});
  (void)sdkIC->BeforeProviderRequest(kHookCtx, none, msgs);
  (void)sdkIC->AfterChatModel(kHookCtx, none, {}, {});
  InvokeOpts capture;
  capture.Capture = std::make_shared<SpanCaptureOptions>(SpanCaptureOptions{
      .CaptureInput = true,
      .Sanitizer = contentcapture::FromTextSanitizer(::unified_tracing::sdk::sanitize::NewPIISanitizer())});
  auto captureIC = NewInterceptorWithOptions(server, capture);
  (void)captureIC->BeforeChatModel(kHookCtx, none, {});
  (void)captureIC->BeforeProviderRequest(kHookCtx, none, msgs);
  (void)captureIC->AfterChatModel(kHookCtx, none, {}, {});
  auto ended = f.Ended();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(testing::Text(ended[0], "gen_ai.input.messages"),
            R"([{"role":"user","parts":[{"type":"text","content":"tel 13812345678"}]}])");
  EXPECT_EQ(testing::Text(ended[1], "gen_ai.input.messages"),
            R"([{"parts":[{"content":"tel 138****5678","type":"text"}],"role":"user"}])");
}

TEST(TracingInterceptors, InputDiagnosticsLine) {
  SpanFixture f;
  auto ic = NewClientInterceptor(f.Client(), {});
  agents::RunningAgent none(nullptr, nullptr);
  llm::Message user = llm::UserMessage("look");
  user.AddImageURL("https://img.example/a.png");
  std::string chatIDs;
  const std::string log = testsupport::CaptureLog([&] {
    (void)ic->BeforeChatModel(kHookCtx, none, {user});
    (void)ic->BeforeProviderRequest(kHookCtx, none, {user});
    (void)ic->AfterChatModel(kHookCtx, none, {}, {});
  });
  auto chat = f.Ended();
  ASSERT_EQ(chat.size(), 1u);
  const std::string want =
      "[trace_input_diag] backend=client stage=provider_mapped trace_id=" +
      chat[0].SpanContext.traceID.String() + " chat_span_id=" + chat[0].SpanContext.spanID.String() +
      " chat_present=true message_count=1 content_types=map[ImageContent:1 MultimodalContent:1 "
      "TextContent:1] mapped_parts=map[text:1 uri:1] attribute_lengths=map[]";
  EXPECT_NE(log.find(base::json::Quote(want).substr(1, base::json::Quote(want).size() - 2)),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace adk::unifiedtracing
