#include "tests/e2e/scripted_direct_agent.h"

#include "base/json_record.h"
#include "quillo/core/agent/model_configer.h"
#include "quillo/core/models/models.h"
#include "quillo/core/processor/processor.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace tests::e2e {

namespace {

namespace agents = ::rer_over::ollmagent::agents;
namespace llm = ::rer_over::ollmagent::llm;

// directEchoTool answers "echo: <text>".
class directEchoTool final : public agents::Tool {
 public:
  agents::ToolOutput Call(agents::Channel&, const agents::ToolArguments& args) override {
    const std::string text = args.String("text").value_or("");
    return {llm::MakeContent<llm::TextContent>("echo: " + text), {}};
  }
  llm::Function Signature() const override {
    llm::Function f;
    f.Name = "echo";
    f.Description = "Repeats the text.";
    return f;
  }
};

// directChannel gives the run its context; the answer is read from the agent's messages.
class directChannel final : public agents::Channel {
 public:
  explicit directChannel(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  void Send(agents::Message) override {}

 private:
  base::Context ctx_;
};

struct directComponent {
  std::string ID;
  std::string Type;
  std::string FullContent;
  static constexpr std::string_view kRecordName = "component";
  static constexpr std::string_view kRecordPackage = "e2e";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("full_content", s.FullContent, base::record::OmitEmpty);
  }
};

void directSay(const DirectEmit& emit, int& n, const std::string& type, const std::string& content) {
  directComponent c{.ID = "d" + std::to_string(++n), .Type = type, .FullContent = {}};
  emit("component.start", base::record::Marshal(c).value_or("{}"));
  c.FullContent = content;
  emit("component.end", base::record::Marshal(c).value_or("{}"));
}

}  // namespace

base::Error RunDirectAgent(const std::shared_ptr<quillo::core::models::ModelCatalog>& catalog, const base::Context& ctx,
                           const quillo::protocol::ModelRef& model, const std::string& text,
                           const DirectEmit& emit) {
  if (!catalog) return base::New("no model catalog");
  auto resolved = catalog->Resolve(ctx, model);
  if (!resolved) return resolved.error();
  auto configer = quillo::core::agent::NewLocalModelConfiger(*resolved->Configer);
  auto settings = configer->GetModelConfig(ctx, "", "");
  if (!settings) return settings.error();
  auto chat = configer->GetChatModel();
  if (!chat) return chat.error();
  // The model's own thinking setting, so that the turn's reasoning stays in its messages.
  llm::Parameters params;
  params.Thinking = settings->Thinking;
  auto agent = std::make_shared<agents::FunctionCallAgent>();
  agent->WithModel(*chat)
      .WithParameters(params)
      .WithTools({std::make_shared<directEchoTool>()})
      .WithUserMessage(text)
      .WithGenerateTimes(4);
  directChannel ch(ctx);
  if (auto err = agent->Run(ch)) return err;
  int n = 0;
  for (const auto& m : agent->AppendedMessages()) {
    if (m.Role != llm::Role::Assistant) continue;
    if (!m.ReasoningContent.empty()) directSay(emit, n, "c_reasoning", m.ReasoningContent);
    for (const auto& call : m.ToolCalls)
      directSay(emit, n, "c_tool_call", call.Function.Name + " " + call.Function.Arguments);
    if (!m.Text().empty()) directSay(emit, n, "c_text", m.Text());
  }
  return {};
}

}  // namespace tests::e2e
