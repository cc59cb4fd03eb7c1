#include "tests/e2e/scripted_extagent.h"

#include <atomic>
#include <optional>

#include "adk/extagent/reactagent/reactagent.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/overloaded.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/oteltracing/oteltracing.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "unified-tracing/sdk/client/client.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"
#include "unified-tracing/sdk/pipeline/processor.h"
#include "unified-tracing/sdk/sanitize/sanitize.h"

namespace tests::e2e {

namespace {

namespace agents = rer_over::ollmagent::agents;
namespace at = rer_over::ollmagent::agents::testing;
namespace em = adk::extagent::extensionmanager;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;

class emitChannel final : public agents::Channel {
 public:
  emitChannel(base::Context ctx, const EmitFunc& emit) : ctx_(std::move(ctx)), emit_(emit) {}
  base::Context Context() const override { return ctx_; }
  void Send(agents::Message msg) override {
    auto ev = std::get_if<rer_over::ollmagent::agents::UIEvent>(&msg);
    if (!ev || !*ev) return;
    auto body = (*ev)->MarshalJSON();
    if (body) emit_((*ev)->EventType(), std::move(*body));
  }

 private:
  base::Context ctx_;
  const EmitFunc& emit_;
};

struct counterIDs : em::Identifier {
  std::atomic<int> n{100};
  std::string ID() override { return std::to_string(++n); }
};

// maskSecret is a redactor that writes "[X]" for every "secret".
struct maskSecret : llm::Redactor {
  std::string Redact(const base::Context&, std::string_view t) const override {
    std::string s(t);
    for (size_t at; (at = s.find("secret")) != std::string::npos;) s.replace(at, 6, "[X]");
    return s;
  }
};

// scriptedExtras are what a variant adds: a redacting extension, a stored history.
struct scriptedExtras {
  bool Redact = false;
  adk::extagent::common::EventList History;
  std::shared_ptr<const adk::extagent::unifiedtracing::UnifiedTracingConfig> Tracing;
};

// runScripted assembles the agent over the model (with the compaction settings when given) and
// the "lookup" tool answering toolText, and runs it once.
base::Error runScripted(const base::Context& ctx, const EmitFunc& emit,
                        std::shared_ptr<at::ScriptedModel> model,
                        std::optional<em::CompactionConfig> compaction, std::string toolText,
                        std::string inputContext, scriptedExtras extras = {}) {
  em::Factory modelExt = [model, compaction]() -> base::Result<std::vector<em::Extension>> {
    em::Extension e;
    e.Name = "Model";
    e.Model.ChatModel = model;
    e.CompactionConfig = compaction;
    return std::vector<em::Extension>{e};
  };
  em::Factory toolExt = [toolText]() -> base::Result<std::vector<em::Extension>> {
    em::Extension e;
    e.Name = "lookup";
    e.ToolFactories.push_back(
        [toolText](const em::AgentContext&) { return at::TextTool("lookup", toolText, true); });
    return std::vector<em::Extension>{e};
  };
  std::vector<em::Factory> factories{modelExt, toolExt};
  if (extras.Redact) {
    factories.push_back([]() -> base::Result<std::vector<em::Extension>> {
      em::Extension e;
      e.Name = "redaction";
      e.Redactor = std::make_shared<maskSecret>();
      return std::vector<em::Extension>{e};
    });
  }
  adk::extagent::reactagent::ReactAgentOptions opts{.HistoryEvents = std::move(extras.History),
                                                    .Identifier = std::make_shared<counterIDs>(),
                                                    .InputContext = std::move(inputContext),
                                                    .Tracing = std::move(extras.Tracing)};
  auto agent = adk::extagent::reactagent::NewReactAgentWithExtensions(ctx, &opts, factories);
  if (!agent) return agent.error();
  emitChannel ch(ctx, emit);
  base::Error err = (*agent)->Run(ch);
  return base::Join(err, (*agent)->Close(ctx));
}

// conversationModel answers every call with the conversation it was sent, one message a line
// ("role:text", a tool result as "tool(call id):text").
class conversationModel final : public at::ScriptedModel {
 public:
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    std::string lines;
    for (const auto& m : messages) lines += at::Roles({m}) + "\n";
    Push(at::Answer(lines));
    return ScriptedModel::Generate(ctx, messages, params);
  }
};

// stored decodes one stored event as a session's history is read back.
std::shared_ptr<const v3::Event> stored(const std::string& type, const std::string& body) {
  if (type == "user.input") return std::make_shared<v3::UserInput>(body);
  auto ev = v3::DecodeEvent(type, body);
  return ev ? *ev : nullptr;
}

// twoLookups is the model of the plain run: it reasons, answers, asks for two lookups at once, then
// answers "done".
std::shared_ptr<at::ScriptedModel> twoLookups() {
  return std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {at::ReasoningPiece("thinking"), at::TextPiece("looking"),
       at::ToolPiece({at::Fragment(0, "call-1", "lookup", R"({"q":"a"})"),
                      at::Fragment(1, "call-2", "lookup", R"({"q":"b"})")}),
       at::ErrPiece(at::Finish("tool_calls"))},
      at::Answer("done")});
}

// modelTracedBy wraps the scripted model in the chat middleware, keeping what the tests script on it.
class modelTracedBy final : public at::ScriptedModel {
 public:
  explicit modelTracedBy(std::shared_ptr<at::ScriptedModel> inner)
      : inner_(std::move(inner)), traced_(rer_over::ollmagent::oteltracing::NewChatModelMiddleware()(inner_)) {}
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    return traced_->Generate(ctx, messages, params);
  }

 private:
  std::shared_ptr<at::ScriptedModel> inner_;
  llm::ChatModelPtr traced_;
};

namespace sdktrace = ::unified_tracing::sdk::otel::sdktrace;

void writeValue(base::json::Writer& w, const ::unified_tracing::sdk::otel::AttributeValue& v) {
  std::visit(base::Overloaded{[&](bool b) { w.Bool(b); }, [&](int64_t i) { w.Int(i); }, [&](double d) { w.Double(d); },
                              [&](const std::string& t) { w.String(t); },
                              [&](const auto& list) {
                                w.BeginArray();
                                for (const auto& e : list) writeValue(w, e);
                                w.EndArray();
                              }},
             v);
}

std::string spanLine(const sdktrace::ReadOnlySpan& s) {
  auto nanos = [](base::Time t) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  };
  base::json::Writer w;
  w.BeginObject();
  w.Key("name").String(s.Name);
  w.Key("trace_id").String(s.SpanContext.traceID.String());
  w.Key("span_id").String(s.SpanContext.spanID.String());
  w.Key("parent_span_id").String(s.Parent.spanID.IsValid() ? s.Parent.spanID.String() : "");
  w.Key("start_unix_nano").Int(nanos(s.StartTime));
  w.Key("end_unix_nano").Int(nanos(s.EndTime));
  w.Key("attributes").BeginObject();
  for (const auto& a : s.Attributes) {
    w.Key(a.Key);
    writeValue(w, a.Value);
  }
  w.EndObject().EndObject();
  return w.Take() + "\n";
}

}  // namespace

base::Error RunScriptedExtensionAgent(const base::Context& ctx, const EmitFunc& emit) {
  return runScripted(ctx, emit, twoLookups(), std::nullopt, "found", "");
}

base::Error RunScriptedTracedAgent(const base::Context& ctx, const EmitFunc& emit, const std::string& spansFile) {
  namespace sdk = rer_over::ollmagent::sdktracer::sdk;
  namespace pipeline = ::unified_tracing::sdk::pipeline;
  auto rec = std::make_shared<sdktrace::SpanRecorder>();
  auto provider = sdktrace::NewTracerProvider({.Processors = {rec}});
  // The spans' content is encoded on the content queue, as the export client has it encoded; the
  // queue's end ends the spans it still holds.
  auto processor = pipeline::NewProcessorFromEnv();
  auto queue = pipeline::NewAsyncQueue(processor, pipeline::DefaultAsyncSanitizeConfig());
  rer_over::ollmagent::sdktracer::SetTracer(sdk::NewTracer(provider, {sdk::WithPipeline(processor, 3), sdk::WithAsyncQueue(queue)}));
  base::Error err = runScripted(ctx, emit, std::make_shared<modelTracedBy>(twoLookups()), std::nullopt,
                                "tel +86 138-1234-5678", "");
  rer_over::ollmagent::sdktracer::SetTracer({});
  err = base::Join(err, queue->Shutdown(ctx));
  std::string lines;
  for (const auto& s : rec->Ended()) lines += spanLine(s);
  return base::Join(err, base::fs::WriteFile(spansFile, lines, 0600));
}

base::Error RunScriptedClientTracedAgent(const base::Context& ctx, const EmitFunc& emit,
                                         const std::string& spansFile) {
  namespace sdk = ::unified_tracing::sdk;
  auto rec = std::make_shared<sdktrace::SpanRecorder>();
  auto provider = sdktrace::NewTracerProvider({.Processors = {rec}});
  auto tracer =
      sdk::tracer::NewTracer(provider, {sdk::tracer::WithPipeline(sdk::pipeline::NewProcessorFromEnv(), 3),
                                        sdk::tracer::WithoutAsyncSanitize()});
  auto cfg = std::make_shared<adk::extagent::unifiedtracing::UnifiedTracingConfig>();
  cfg->ClientTracer = std::make_shared<sdk::client::ClientTracer>(tracer);
  cfg->Opts.Capture = std::make_shared<adk::unifiedtracing::contentcapture::SpanCaptureOptions>(
      adk::unifiedtracing::contentcapture::SpanCaptureOptions{
          .CaptureInput = true,
          .CaptureOutput = true,
          .Sanitizer =
              adk::unifiedtracing::contentcapture::FromTextSanitizer(sdk::sanitize::NewPIISanitizer())});
  base::Error err = runScripted(ctx, emit, twoLookups(), std::nullopt, "tel +86 138-1234-5678", "",
                                {.Tracing = std::move(cfg)});
  std::string lines;
  for (const auto& s : rec->Ended()) lines += spanLine(s);
  return base::Join(err, base::fs::WriteFile(spansFile, lines, 0600));
}

base::Error RunScriptedCompactingAgent(const base::Context& ctx, const EmitFunc& emit) {
  // The answer counts 650 tokens (one a digit); the tool's 60 take the conversation past 700.
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {at::TextPiece(std::string(650, '7')), at::ToolPiece({at::Fragment(0, "call-1", "lookup", R"({"q":"a"})")}),
       at::ErrPiece(at::Finish("tool_calls"))},
      at::Answer("the summary"),
      at::Answer("done")});
  return runScripted(ctx, emit, model, em::CompactionConfig{100}, std::string(60, '5'), "compact me");
}

base::Error RunScriptedRedactingAgent(const base::Context& ctx, const EmitFunc& emit) {
  auto model = std::make_shared<at::ScriptedModel>(std::vector<std::vector<llm::Piece>>{
      {at::TextPiece("the secret plan"),
       at::ToolPiece({at::Fragment(0, "call-1", "lookup", R"({"q":"secret"})")}),
       at::ErrPiece(at::Finish("tool_calls"))},
      at::Answer("done with the secret")});
  // A stored component far above the host's ids and any time-ordered id.
  v3::Component stored("9000000000000000000", "", "c_text");
  scriptedExtras extras{.Redact = true,
                        .History = {stored.Start(std::monostate{}), stored.End(std::string("before"))}};
  return runScripted(ctx, emit, model, std::nullopt, "a secret result", "", std::move(extras));
}

base::Error RunScriptedApprovalAgent(const base::Context& ctx, const EmitFunc& emit) {
  // An earlier turn: the user asked, the model's command waited for approval and the user refused
  // it while a file was attached.
  scriptedExtras extras{
      .History = {
          stored("user.input", R"({"text":"list the files"})"),
          stored("component.start",
                 R"({"type":"c_tool_call","id":"c1","parent_id":"","group_id":"","payload":{"type":"function",)"
                 R"("id":"call-1","index":0,"function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}}})"),
          stored("component.end", R"({"type":"c_tool_call","id":"c1","parent_id":"","group_id":"",)"
                                  R"("full_content":"操作未执行，等待用户授权中"})"),
          stored("user.input", R"({"text":" ","refs":["/w/notes.txt"],"file_ids":["f-1"],)"
                               R"("bash_approval":{"skipped":false,"granted":false}})"),
      }};
  return runScripted(ctx, emit, std::make_shared<conversationModel>(), std::nullopt, "unused", "", std::move(extras));
}

}  // namespace tests::e2e
