#include "adk/unifiedtracing/unifiedtracing.h"

#include <gtest/gtest.h>

#include "adk/unifiedtracing/unifiedtracing_testing.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "testsupport/ok.h"

namespace adk::unifiedtracing {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;
using testing::KeepingChannel;
using testing::SpanFixture;

// probeAgent notes that it ran and the span context its channel carried, and says one thing.
struct probeAgent final : agents::Agent {
  base::Error Run(agents::Channel& ch) override {
    ++runs;
    seen = otel::SpanContextFromContext(ch.Context());
    auto ev = std::make_shared<v3::ComponentStart>();
    ch.Send(agents::UIEvent(std::move(ev)));
    return result;
  }
  int runs = 0;
  otel::SpanContext seen;
  base::Error result;
};

const std::string kForced = "0af7651916cd43dd8448eb211c80319c";

TEST(InvokeOpts, ValidateAndNames) {
  EXPECT_EQ((InvokeOpts{.SandboxType = "Cloud"}).Validate().Text(),
            "unifiedtracing: sandbox type must be cloud or local");
  EXPECT_FALSE((InvokeOpts{.SandboxType = "local"}).Validate());
  InvokeOpts capture;
  capture.Capture = std::make_shared<SpanCaptureOptions>(SpanCaptureOptions{.EncryptEnabled = true});
  auto err = capture.Validate();
  EXPECT_EQ(err.Text(), "unifiedtracing: capture: contentcapture: EncryptEnabled requires an Encryptor");
  EXPECT_EQ(CompactAgentName(""), "react-agent/compact");
  EXPECT_EQ(CompactAgentName("writer"), "writer/compact");
  EXPECT_EQ((InvokeOpts{}).ResolvedAgentName(), "react-agent");

  InvokeOpts withUser{.UserID = "u1"};
  withUser.Capture = std::make_shared<SpanCaptureOptions>();
  EXPECT_EQ(withUser.captureOptions(base::Context::Background())->UserID, "u1");
  InvokeOpts fromCtx;
  fromCtx.Capture = withUser.Capture;
  auto ctx = tracer::ContextWithSpanContext(base::Context::Background(), {.UserID = "u2"});
  EXPECT_EQ(fromCtx.captureOptions(ctx)->UserID, "u2");
  EXPECT_EQ(withUser.Capture->UserID, "") << "the shared record stays as it was";
  EXPECT_FALSE((InvokeOpts{}).captureOptions(ctx));
}

TEST(TracedInvocation, TheRunIsOneInvocationSpanAnnouncedFirst) {
  SpanFixture f;
  for (bool onClient : {false, true}) {
    SCOPED_TRACE(onClient ? "client" : "server");
    f.rec = std::make_shared<testing::sdktrace::SpanRecorder>();
    f.provider = testing::sdktrace::NewTracerProvider({.Processors = {f.rec}});
    auto inner = std::make_shared<probeAgent>();
    inner->result = base::New("agent broke");
    InvokeOpts opts{.SandboxType = "local", .UserID = "u1", .ConversationID = "conv"};
    auto agent = onClient ? WrapAgentClient(inner, f.Client(), opts) : WrapAgent(inner, f.Server(), opts);
    KeepingChannel ch(base::Context::Background());
    EXPECT_EQ(agent->Run(ch).Text(), "agent broke");

    auto spans = f.Named("invoke_agent react-agent");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(testing::Text(spans[0], "gen_ai.sandbox.type"), "local");
    EXPECT_EQ(spans[0].Status.Code, otel::StatusCode::Error);
    EXPECT_EQ(inner->seen.spanID, spans[0].SpanContext.spanID) << "the agent runs below the span";
    auto events = ch.Events();
    ASSERT_EQ(events.size(), 2u);
    auto* init = v3::As<v3::TraceInit>(events[0].get());
    ASSERT_TRUE(init) << events[0]->EventType();
    EXPECT_EQ(init->EventType(), "trace.init");
    EXPECT_EQ(init->TraceID, spans[0].SpanContext.traceID.String());
    EXPECT_EQ(init->SpanID, spans[0].SpanContext.spanID.String());
    EXPECT_EQ(*init->MarshalJSON(),
              R"({"trace_id":")" + init->TraceID + R"(","span_id":")" + init->SpanID +
                  R"(","conversation_id":"conv","user_id":"u1","agent_name":"react-agent"})");
    EXPECT_EQ(init->TraceLink(), "00-" + init->TraceID + "-" + init->SpanID + "-01");
  }
  v3::TraceInit noSpan;
  noSpan.TraceID = kForced;
  EXPECT_EQ(noSpan.TraceLink(), "");
}

TEST(TracedInvocation, ABadTraceIDFailsBeforeTheAgentRuns) {
  SpanFixture f;
  for (const std::string& id : {kForced.substr(1), std::string(32, '0')}) {
    auto inner = std::make_shared<probeAgent>();
    auto agent = WrapAgent(inner, f.Server(), {.TraceID = id});
    KeepingChannel ch(base::Context::Background());
    auto err = agent->Run(ch);
    EXPECT_TRUE(err.Text().starts_with("unifiedtracing: trace ID: ")) << err.Text();
    EXPECT_EQ(inner->runs, 0);
    EXPECT_TRUE(ch.Events().empty());
  }
  auto inner = std::make_shared<probeAgent>();
  KeepingChannel ch(base::Context::Background());
  EXPECT_EQ(WrapAgentClient(inner, f.Client(), {.SandboxType = "Cloud"})->Run(ch).Text(),
            "unifiedtracing: sandbox type must be cloud or local");
  EXPECT_TRUE(f.Ended().empty());
}

TEST(TracedInvocation, TheForcedTraceDecidesTheInvocationsParent) {
  SpanFixture f;
  auto server = f.Server();
  const std::string other = "11111111111111111111111111111111";
  auto run = [&](const base::Context& ctx, const std::string& optsID) {
    auto inner = std::make_shared<probeAgent>();
    KeepingChannel ch(ctx);
    EXPECT_OK(WrapAgent(inner, server, {.TraceID = optsID})->Run(ch));
    return f.Ended().back();
  };
  // A forced id in the context wins over the options'.
  auto [forcedCtx, err] = WithTraceID(base::Context::Background(), kForced);
  ASSERT_OK(err);
  EXPECT_EQ(run(forcedCtx, other).SpanContext.traceID.String(), kForced);

  // Under a span of another trace: the forced trace, no parent.
  auto [otherCtx, otherErr] = WithTraceID(base::Context::Background(), other);
  ASSERT_OK(otherErr);
  auto [spanCtx, foreign] = server.Start(otherCtx, "foreign");
  auto s = run(tracer::ContextWithSpan(base::Context::Background(), foreign), kForced);
  EXPECT_EQ(s.SpanContext.traceID.String(), kForced);
  EXPECT_FALSE(s.Parent.spanID.IsValid());
  // Under a span of the forced trace: that span is the parent.
  otel::SpanContext forcedOnly;
  forcedOnly.traceID = *otel::TraceIDFromHex(kForced);
  auto [ownCtx, own] =
      server.Start(otel::ContextWithSpanContext(base::Context::Background(), forcedOnly), "own");
  ASSERT_EQ(own->SpanContext().traceID.String(), kForced);
  auto child = run(tracer::ContextWithSpan(base::Context::Background(), own), kForced);
  EXPECT_EQ(child.Parent.spanID, own->SpanContext().spanID);
  foreign->End();
  own->End();
}

TEST(TracedInvocation, WithoutASpanNothingIsAnnounced) {
  auto inner = std::make_shared<probeAgent>();
  KeepingChannel ch(base::Context::Background());
  // A client tracer without an SDK tracer, and a tracer whose spans do not record.
  EXPECT_OK(WrapAgentClient(inner, std::make_shared<client::ClientTracer>(), {})->Run(ch));
  EXPECT_OK(WrapAgent(inner, tracer::NewTracer(nullptr), {})->Run(ch));
  EXPECT_EQ(inner->runs, 2);
  for (const auto& ev : ch.Events()) EXPECT_NE(ev->EventType(), "trace.init");
  EXPECT_EQ(WrapAgent(inner, {}, {}), inner);
  EXPECT_EQ(WrapAgentClient(inner, nullptr, {}), inner);
}

TEST(SummaryTracing, TheSummaryCallIsOneChatSpan) {
  SpanFixture f;
  const std::vector<llm::Message> input{llm::UserMessage("summarise this")};
  int calls = 0;
  auto gen = [&](SummaryOutput out) {
    return [&, out](const base::Context& c) -> base::Result<SummaryOutput> {
      ++calls;
      (void)c;
      return out;
    };
  };
  // No tracer: generate once, with the caller's context, nothing traced.
  const base::Context caller = base::Context::Background();
  auto none = ObserveSummaryGenerate(caller, {}, "a", "m", gen({"sum", {}}), input);
  ASSERT_OK(none);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(f.Ended().empty());

  // Without capture the messages go through the SDK; an empty summary gives no output message;
  // no usage gives no tokens.
  auto server = f.Server({tracer::WithPipeline(::unified_tracing::sdk::pipeline::NewProcessor(), 0)});
  ASSERT_OK(ObserveSummaryGenerate(caller, server, "", "m1", gen({"", {}}), input));
  auto chat = f.Named("chat m1");
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(testing::Text(chat[0], "gen_ai.agent.name"), "react-agent");
  EXPECT_NE(testing::Text(chat[0], "gen_ai.input.messages").find("summarise this"), std::string::npos);
  EXPECT_FALSE(testing::Has(chat[0], "gen_ai.output.messages"));
  EXPECT_FALSE(testing::Has(chat[0], "gen_ai.usage.input_tokens"));

  // With capture the captured attribute carries them; a failed call is recorded, its error returned.
  InvokeOpts opts{.SandboxType = "cloud"};
  opts.Capture =
      std::make_shared<SpanCaptureOptions>(SpanCaptureOptions{.CaptureInput = true, .CaptureOutput = true});
  auto failed = ObserveSummaryGenerate(
      caller, server, "w/compact", "m2",
      [](const base::Context&) -> base::Result<SummaryOutput> {
        return std::unexpected(base::New("overloaded"));
      },
      input, &opts);
  EXPECT_EQ(failed.error().Text(), "overloaded");
  auto captured = f.Named("chat m2");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(testing::Text(captured[0], "gen_ai.input.messages"),
            R"([{"parts":[{"content":"summarise this","type":"text"}],"role":"user"}])");
  EXPECT_EQ(testing::Text(captured[0], "gen_ai.stream.status"), "error");
  EXPECT_EQ(testing::Text(captured[0], "gen_ai.sandbox.type"), "cloud");
  EXPECT_EQ(captured[0].Status.Code, otel::StatusCode::Error);

  ASSERT_OK(ObserveSummaryGenerate(caller, server, "", "m3", gen({"the summary", {.CompletionTokens = 7}}),
                                   input, &opts));
  auto out = f.Named("chat m3");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(testing::Text(out[0], "gen_ai.output.messages"),
            R"([{"finish_reason":"","parts":[{"content":"the summary","type":"text"}],"role":"assistant"}])");
  EXPECT_EQ(std::get<int64_t>(*out[0].Find("gen_ai.usage.output_tokens")), 7);
}

}  // namespace
}  // namespace adk::unifiedtracing
