#include "unified-tracing/sdk/client/client.h"

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"
#include "unified-tracing/sdk/client/httpx/collector_testing.h"
#include "unified-tracing/sdk/client/otlp/otlp_testing.h"
#include "unified-tracing/sdk/log/log_testing.h"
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

constexpr std::string_view kClientTestIV = "ponmlkjihgfedcba";

// exportFixture is a client tracer exporting to a fake collector with the test's RSA key.
struct exportFixture {
  testsupport::TempDir spill;
  httpx::testing::FakeCollector collector;
  std::shared_ptr<log::testing::RecordingHandler> sink = std::make_shared<log::testing::RecordingHandler>();
  base::FakeClock clock{base::Time{} + std::chrono::seconds(1700000000) +
                        std::chrono::nanoseconds(123456789)};
  config::ClientConfig cfg;
  ClientTracerPtr ct;

  exportFixture() {
    cfg.Endpoint = collector.Endpoint();
    cfg.ServiceName = "  quillo  ";
    cfg.ServiceVersion = "9.1";
    cfg.OSType = "linux";
    cfg.OSVersion = "12";
    cfg.AppChannel = "beta";
    cfg.EnvelopePublicKeyPEM = envelope::testing::TestRSAKey().PublicPEM;
    cfg.EnvelopeIV = std::string(kClientTestIV);
    cfg.SpillDir = spill.path();
    cfg.SizeTriggerBytes = int64_t{1} << 40;
    cfg.Logger = log::NewSlogLogger({log::WithHandler(sink)});
    cfg.Clock = &clock;
  }
  ~exportFixture() {
    if (ct) (void)ct->Shutdown(base::Context::Background());
  }
  void Build(std::vector<ClientOption> extra = {}) {
    std::vector<ClientOption> opts = {WithConfig(cfg)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto made = NewClientTracer(base::Context::Background(), std::move(opts));
    ASSERT_TRUE(made) << made.error().Text();
    ct = *made;
  }
  // Uploaded opens and decodes every request the collector got.
  std::vector<otlp::testing::DecodedResourceSpans> Uploaded() const {
    std::vector<otlp::testing::DecodedResourceSpans> out;
    for (const auto& req : collector.Requests()) {
      auto plain =
          envelope::testing::Open(envelope::testing::TestRSAKey().PrivatePEM, kClientTestIV, req.Body);
      EXPECT_TRUE(plain);
      if (!plain) continue;
      auto decoded = otlp::testing::Decode(*plain);
      EXPECT_TRUE(decoded);
      if (decoded) out.insert(out.end(), decoded->begin(), decoded->end());
    }
    return out;
  }
};

std::string hexOf(const std::string& raw) { return rer_over::pkg::encrypt::HexEncode(raw); }

// A chat span's content is encoded off the thread that ends it, on the content queue: the span is
// cached once its content is, and the final flush waits for that, so the upload holds the span
// with its content.
TEST(ClientTracerExport, ContentEncodedOnTheQueueReachesTheFinalFlush) {
  exportFixture f;
  f.Build();
  const base::Context ctx = base::Context::Background();
  const std::string big(300 << 10, 'x');  // a value of the slow lane
  auto [cctx, chat] = f.ct->StartChat(
      ctx, {.Model = "m1",
            .InputMessages = {{.Role = "user",
                               .Parts = std::vector<conventions::Part>{conventions::TextPart{.Content = big}}}}});
  ASSERT_TRUE(chat);
  chat->Complete({.ResponseModel = "m1"});
  EXPECT_OK(f.ct->FlushFinalBlocking(ctx));
  auto up = f.Uploaded();
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(up[0].Spans.size(), 1u);
  EXPECT_EQ(up[0].Spans[0].Name, "chat m1");
  // Sanitized and compressed: the value under the key's compressed name.
  EXPECT_TRUE(up[0].Spans[0].Attributes.contains("gen_ai.input.messages.z")) << "the content came with the span";
}

TEST(ClientTracerExport, EndedSpansReachTheCollectorWithCorrectedTimesAndTheirParent) {
  exportFixture f;
  f.Build({WithClockOffsetMs([] { return int64_t{1500}; })});
  const base::Context ctx = base::Context::Background();
  auto [aCtx, a] = f.ct->Start(ctx, "a");
  ASSERT_TRUE(a && a->Span);
  f.clock.Advance(std::chrono::microseconds(2400));
  auto [bCtx, b] = a->Span->StartChat(aCtx, {.Model = "m1"});
  ASSERT_TRUE(b);
  f.clock.Advance(std::chrono::milliseconds(10));
  b->Complete({.ResponseModel = "m1"});
  a->End();
  EXPECT_EQ(f.ct->Provider()->Cache().Len(), 2u);
  EXPECT_OK(f.ct->ForceFlush(ctx));  // reaches only the processor: nothing is uploaded
  EXPECT_TRUE(f.collector.Requests().empty());
  EXPECT_OK(f.ct->FlushFinalBlocking(ctx));

  auto reqs = f.collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].TracingSource, "client");
  auto up = f.Uploaded();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Resource, (std::map<std::string, std::string>{{"app.channel.id", "beta"},
                                                                {"os.type", "linux"},
                                                                {"os.version", "12"},
                                                                {"service.name", "quillo"},
                                                                {"service.version", "9.1"},
                                                                {"telemetry.sdk.language", "cpp"},
                                                                {"telemetry.sdk.version", "1.1.0"}}));
  EXPECT_EQ(up[0].ScopeName, "unified-tracing.tracer");
  ASSERT_EQ(up[0].Spans.size(), 2u);
  const auto& chat = up[0].Spans[0];
  const auto& root = up[0].Spans[1];
  EXPECT_EQ(root.Name, "a");
  EXPECT_EQ(chat.Name, "chat m1");
  const uint64_t startMs = 1700000000123;
  EXPECT_EQ(root.StartUnixNano, (startMs + 1500) * 1000000);
  EXPECT_EQ(chat.StartUnixNano, (startMs + 2 + 1500) * 1000000);
  EXPECT_EQ(chat.EndUnixNano, (startMs + 12 + 1500) * 1000000);
  EXPECT_EQ(chat.ParentSpanID, root.SpanID);
  EXPECT_EQ(hexOf(root.SpanID), a->Span->SpanContext().spanID.String());
  EXPECT_EQ(root.ParentSpanID, "");
  EXPECT_EQ(root.StatusCode, 0);

  const std::string trace = a->Span->SpanContext().traceID.String();
  const std::string want =
      base::Sprintf("[TRACELOG] report_batch request_id=%s spans=2 trace_ids=[%s/%s,%s/%s]",
                    reqs[0].Header("x-request-id"), trace, hexOf(chat.SpanID), trace, hexOf(root.SpanID));
  auto msgs = f.sink->Messages();
  auto batch = std::find(msgs.begin(), msgs.end(), want);
  ASSERT_NE(batch, msgs.end()) << want;
  ASSERT_NE(batch + 1, msgs.end());
  EXPECT_TRUE((batch + 1)->starts_with("[TRACELOG] report_sent request_id=" + reqs[0].Header("x-request-id") +
                                       " attempt=1 status=200"))
      << *(batch + 1);
  EXPECT_EQ(
      std::count(msgs.begin(), msgs.end(),
                 "[TRACELOG] span_start trace_id=" + trace + " span_id=" + hexOf(root.SpanID) + " name=a"),
      1);
  EXPECT_EQ(
      std::count(msgs.begin(), msgs.end(),
                 "[TRACELOG] span_end trace_id=" + trace + " span_id=" + hexOf(root.SpanID) + " name=a"),
      1);
}

TEST(ClientTracerExport, ViewsShareTheProviderUnderTheirOwnServiceName) {
  exportFixture f;
  f.Build();
  auto bad = f.ct->NewViews({" a ", "", "b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "client: NewViews: service name at index 1 is empty");
  auto none = f.ct->NewViews({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto views = f.ct->NewViews({" helper "});
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  const auto& view = (*views)[0];
  EXPECT_EQ(view->Provider(), f.ct->Provider());
  auto [vctx, vs] = view->Start(base::Context::Background(), "in view");
  vs->End();
  EXPECT_OK(view->Shutdown(base::Context::Background()));
  // The view's shutdown leaves the provider working for the owner.
  auto [octx, os] = f.ct->Start(base::Context::Background(), "in owner");
  os->End();
  auto [lctx, late] = view->Start(base::Context::Background(), "after view shutdown");
  if (late) late->End();
  EXPECT_OK(f.ct->Flush(base::Context::Background()));
  auto up = f.Uploaded();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].Resource.at("service.name"), "helper");
  EXPECT_EQ(up[0].Resource.at("service.version"), "9.1");
  EXPECT_EQ(up[0].Resource.at("app.channel.id"), "beta");
  ASSERT_EQ(up[0].Spans.size(), 1u);
  EXPECT_EQ(up[0].Spans[0].Name, "in view");
  EXPECT_EQ(up[1].Resource.at("service.name"), "quillo");
  ASSERT_EQ(up[1].Spans.size(), 1u);
  EXPECT_EQ(up[1].Spans[0].Name, "in owner");
  auto uninit = std::make_shared<ClientTracer>()->NewViews({"x"});
  EXPECT_EQ(uninit.error().Text(), "client: NewViews on an uninitialized ClientTracer");
}

TEST(ClientTracerExport, SpansEndingAfterShutdownLeaveNothing) {
  exportFixture f;
  f.Build();
  auto [ctx, span] = f.ct->Start(base::Context::Background(), "late");
  EXPECT_OK(f.ct->Shutdown(base::Context::Background()));
  span->End();
  auto [ctx2, after] = f.ct->Start(base::Context::Background(), "after");
  ASSERT_TRUE(after);
  after->End();
  for (const auto& m : f.sink->Messages()) {
    EXPECT_EQ(m.find("span_end"), std::string::npos) << m;
    EXPECT_EQ(m.find("name=after"), std::string::npos) << m;
  }
  EXPECT_EQ(f.ct->Provider()->Cache().Len(), 0u);
  f.ct.reset();
}

TEST(ClientTracerExport, TheEnvironmentsResourceFillsWhatTheClientLeavesOut) {
  testsupport::ScopedEnv attrs("OTEL_RESOURCE_ATTRIBUTES",
                               "deployment.environment=prod,service.version=env,x=a%20b");
  testsupport::ScopedEnv name("OTEL_SERVICE_NAME", "from-env");
  auto res = internal::clientResource({.serviceName = "   ", .serviceVersion = "own"});
  std::map<std::string, std::string> got;
  for (const auto& a : res->Attributes()) got[a.Key] = internal::attributeText(a.Value);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"deployment.environment", "prod"},
                                                     {"service.name", "from-env"},
                                                     {"service.version", "own"},
                                                     {"telemetry.sdk.language", "cpp"},
                                                     {"telemetry.sdk.version", "1.1.0"},
                                                     {"x", "a b"}}));
}

TEST(ClientSpanRecords, AttributeValuesAreWrittenInTheirTextForm) {
  const double nan = std::nan("");
  const struct {
    cotel::AttributeValue v;
    std::string want;
  } cases[] = {
      {int64_t{42}, "42"},
      {int64_t{-7}, "-7"},
      {1e6, "1e+06"},
      {0.00000015, "1.5e-07"},
      {0.5, "0.5"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {nan, "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {true, "true"},
      {std::string("text"), "text"},
      {std::vector<bool>{true, false}, "[true false]"},
      {std::vector<std::string>{"a", "b<"}, R"(["a","b\u003c"])"},
      {std::vector<int64_t>{1, -2}, "[1,-2]"},
      {std::vector<double>{1.5, 1e21}, "[1.5,1e+21]"},
      {std::vector<double>{1, nan}, "invalid: [1 NaN]"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::attributeText(c.v), c.want) << c.want;
}

TEST(ClientSpanRecords, ARecordCarriesTheSpanAndItsCutTimes) {
  csdk::ReadOnlySpan s;
  s.Name = "ab";
  s.SpanContext.traceID.bytes[15] = 1;
  s.SpanContext.spanID.bytes[7] = 2;
  s.Parent.traceID = s.SpanContext.traceID;
  s.Parent.spanID.bytes[7] = 3;
  s.Parent.remote = true;
  s.Kind = cotel::SpanKind::Client;
  s.StartTime = base::Time{} + std::chrono::seconds(5) + std::chrono::nanoseconds(123456789);
  s.EndTime = s.StartTime + std::chrono::microseconds(400);
  s.Status = {cotel::StatusCode::Error, "bad"};
  s.Resource = csdk::NewResource({cotel::StringAttribute("service.name", "svc")});
  s.Scope = {"scope", "2"};
  auto r = internal::recordFromReadOnly(s, 0);
  EXPECT_EQ(r.TraceIDHex, "00000000000000000000000000000001");
  EXPECT_EQ(r.SpanIDHex, "0000000000000002");
  EXPECT_EQ(r.ParentIDHex, "0000000000000003");
  EXPECT_EQ(r.Kind, 3);
  EXPECT_EQ(r.StartUnixNano, 5123000000);
  EXPECT_EQ(r.EndUnixNano, 5123000000);
  EXPECT_EQ(r.StatusCode, 1);
  EXPECT_EQ(r.StatusMessage, "bad");
  EXPECT_EQ(r.ScopeName, "scope");
  EXPECT_EQ(r.ScopeVersion, "2");
  EXPECT_EQ(r.BytesCompressed, 194 + 3 + 12 + 3);
  EXPECT_EQ(internal::recordFromReadOnly(s, 1500).StartUnixNano, 6623000000);
  s.Parent = {};
  EXPECT_EQ(internal::recordFromReadOnly(s, 0).ParentIDHex, "");
}

TEST(ClientTracer, ToolStatusShorthandsAndMissingSpansAreSafe) {
  auto rec = std::make_shared<csdk::SpanRecorder>();
  auto ct = std::make_shared<ClientTracer>(tracer::NewTracer(csdk::NewTracerProvider({.Processors = {rec}})));
  auto [c1, t1] = ct->StartExecuteTool(base::Context::Background(), {.Name = "slow"});
  t1->Complete({}, {WithTimeout({})});
  auto [c2, t2] = ct->StartExecuteTool(base::Context::Background(), {.Name = "asked"});
  t2->Complete({}, {WithApprovalDenied(base::New("no"))});
  auto [c3, r] = ct->StartRetrieval(base::Context::Background(), {.DataSourceID = "kb"});
  ASSERT_TRUE(r && r->Span);
  r->CompleteWithResult({});
  auto [c4, e] = ct->StartEmbeddings(base::Context::Background(), {.Model = "emb"});
  ASSERT_TRUE(e && e->Span);
  e->Complete({});
  auto [c5, cr] = ct->StartCreateAgent(base::Context::Background(), {.Name = "maker"});
  ASSERT_TRUE(cr && cr->Span);
  cr->Complete();
  auto ended = rec->Ended();
  ASSERT_EQ(ended.size(), 5u);
  EXPECT_EQ(clientText(ended[0], "error.type"), "timeout");
  EXPECT_EQ(ended[0].Status, (cotel::Status{cotel::StatusCode::Error, "timeout"}));
  EXPECT_EQ(clientText(ended[1], "error.type"), "approval_denied");
  EXPECT_EQ(ended[1].Status.Description, "no");
  ClientRetrievalSpan{}.Complete();
  ClientRetrievalSpan{}.CompleteWithResult({});
  ClientCreateAgentSpan{}.Complete();
  ClientEmbeddingsSpan{}.Complete({});
  ClientChatSpan{}.End();
  ClientTracer none;
  EXPECT_OK(none.Flush(base::Context::Background()));
  EXPECT_OK(none.FlushFinal(base::Context::Background()));
  EXPECT_OK(none.FlushFinalBlocking(base::Context::Background()));
  EXPECT_OK(none.ForceFlush(base::Context::Background()));
  EXPECT_OK(none.Shutdown(base::Context::Background()));
  auto [same, nothing] = none.StartRetrieval(c1, {});
  EXPECT_FALSE(nothing);
}

}  // namespace
}  // namespace unified_tracing::sdk::client
