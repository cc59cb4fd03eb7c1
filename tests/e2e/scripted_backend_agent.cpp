#include "tests/e2e/scripted_backend_agent.h"

#include "quillo/core/agent/backend_chat_model.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/internal/entry_point/entry_point.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace tests::e2e {

namespace {

namespace agents = ::rer_over::ollmagent::agents;
namespace llm = ::rer_over::ollmagent::llm;
namespace credentials = ::rer_over::qvoclients::credentials;

// echoTool answers "echo: <text>".
class echoTool final : public agents::Tool {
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

// quietChannel gives the run its context and drops what the agent streams: the answer is read
// from the agent's messages at the end.
class quietChannel final : public agents::Channel {
 public:
  explicit quietChannel(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  void Send(agents::Message) override {}

 private:
  base::Context ctx_;
};

}  // namespace

base::Error RunBackendAgent(const base::Context& ctx, std::shared_ptr<quillo::core::auth::AuthManager> auth,
                            const std::string& url, const std::string& text,
                            const std::function<void(const std::string& answer)>& answer) {
  auto model = quillo::core::agent::NewBackendChatModel(url, "", "pro");
  model->SetClientType(quillo::internal::entry_point::DefaultClientType);
  model->SetCredentialProvider([auth]() -> credentials::TokenPtr {
    auto sid = auth ? auth->Token() : std::nullopt;
    if (!sid || sid->empty()) return nullptr;
    return std::make_shared<credentials::VeloSid>(*sid);
  });
  auto agent = std::make_shared<agents::FunctionCallAgent>();
  agent->WithModel(model).WithTools({std::make_shared<echoTool>()}).WithUserMessage(text).WithGenerateTimes(4);
  quietChannel ch(ctx);
  if (auto err = agent->Run(ch)) return err;
  std::string last;
  for (const auto& m : agent->AppendedMessages())
    if (m.Role == llm::Role::Assistant && !m.Text().empty()) last = m.Text();
  answer(last);
  return {};
}

}  // namespace tests::e2e
