#include "unified-tracing/sdk/client/client.h"

#include <gtest/gtest.h>

#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

namespace unified_tracing::sdk::client {
namespace {

namespace csdk = ::unified_tracing::sdk::otel::sdktrace;
namespace cotel = ::unified_tracing::sdk::otel;

std::string clientText(const csdk::ReadOnlySpan& s, std::string_view key) {
  const auto* v = s.Find(key);
  const auto* t = v ? std::get_if<std::string>(v) : nullptr;
  return t ? *t : std::string();
}

TEST(ClientTracer, StartsForwardToTheSDKTracerAndWrapItsSpans) {
  auto rec = std::make_shared<csdk::SpanRecorder>();
  auto ct = std::make_shared<ClientTracer>(tracer::NewTracer(csdk::NewTracerProvider({.Processors = {rec}})));
  const base::Context ctx = base::Context::Background();

  auto [turnCtx, turn] = ct->Start(ctx, "agent_turn 1");
  ASSERT_TRUE(turn && turn->Span);
  EXPECT_EQ(turn->Tracer, ct);
  auto [chatCtx, chat] = ct->StartChat(turnCtx, {.Model = "m1"});
  ASSERT_TRUE(chat && chat->Span);
  chat->Complete({.ResponseModel = "m1"});
  auto [toolCtx, tool] = ct->StartExecuteTool(turnCtx, {.Name = "lookup", .CallID = "c1"});
  ASSERT_TRUE(tool && tool->Span);
  tool->Complete({}, {WithToolStatus("timeout", {})});
  auto [invokeCtx, invoke] = ct->StartInvokeAgent(ctx, {.Name = "react-agent"});
  ASSERT_TRUE(invoke && invoke->Span);
  invoke->Complete();
  turn->End();

  auto ended = rec->Ended();
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended[0].Name, "chat m1");
  EXPECT_EQ(ended[0].Parent.spanID, ended[3].SpanContext.spanID);
  EXPECT_EQ(ended[1].Name, "execute_tool lookup");
  EXPECT_EQ(clientText(ended[1], "error.type"), "timeout");
  EXPECT_EQ(ended[1].Status, (cotel::Status{cotel::StatusCode::Error, "timeout"}));
  EXPECT_EQ(ended[2].Name, "invoke_agent react-agent");
  EXPECT_EQ(ended[3].Name, "agent_turn 1");
}

TEST(ClientTracer, WithoutAnSDKTracerStartsNothing) {
  auto ct = std::make_shared<ClientTracer>();
  const base::Context ctx = base::Context::Background();
  auto [c1, s1] = ct->Start(ctx, "x");
  auto [c2, s2] = ct->StartChat(ctx, {});
  auto [c3, s3] = ct->StartExecuteTool(ctx, {});
  auto [c4, s4] = ct->StartInvokeAgent(ctx, {});
  EXPECT_FALSE(s1 || s2 || s3 || s4);
  // Wrappers without an SDK span do nothing.
  ClientChatSpan{}.Complete({});
  ClientExecuteToolSpan{}.Complete({});
  ClientInvokeAgentSpan{}.Complete();
  ClientSpan{}.End();
}

TEST(ClientTracer, ToolStatusKeepsTheToolsErrorAndNamesTheStatus) {
  EXPECT_FALSE(WithToolStatus("", base::New("boom")));
  auto rec = std::make_shared<csdk::SpanRecorder>();
  auto ct = std::make_shared<ClientTracer>(tracer::NewTracer(csdk::NewTracerProvider({.Processors = {rec}})));
  auto [ctx, tool] = ct->StartExecuteTool(base::Context::Background(), {.Name = "t"});
  tool->Complete({}, {WithToolStatus("approval_denied", base::New("user said no"))});
  auto ended = rec->Ended();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(clientText(ended[0], "error.type"), "approval_denied");
  EXPECT_EQ(ended[0].Status.Description, "user said no");
}

}  // namespace
}  // namespace unified_tracing::sdk::client
