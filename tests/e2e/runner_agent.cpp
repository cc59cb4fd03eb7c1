// The runner agent answers each run with two texts: "echo: <text of the input>" and
// "skills: <name>|<source>,..." listing the run's skills in order. An input text
// "host <operation> <arguments JSON>" instead runs that host operation on the session runtime the
// runner built and answers "host: <the operation's answer as JSON>".
#include "tests/e2e/runner_agent.h"

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "adk/extagent/common/exec_context.h"
#include "base/json.h"
#include "quillo/core/agent/local_runtime.h"
#include "base/strings.h"
#include "quillo/core/processor/local_connector_check.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runs/run_task.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace tests::e2e {

namespace {

namespace agui = rer_over::ollmagent::agui::v3;
namespace agents = rer_over::ollmagent::agents;
namespace runs = quillo::core::runs;

// hostOperation runs "<operation> <arguments JSON>" on the runtime and gives its answer as JSON.
std::string hostOperation(const base::Context& ctx, runs::SessionContextManager* runtime, std::string_view spec) {
  auto* local = dynamic_cast<quillo::core::agent::LocalSessionRuntime*>(runtime);
  if (!local) return "no local runtime";
  const size_t space = spec.find(' ');
  const std::string operation(spec.substr(0, space));
  auto args = base::json::Parse(space == std::string_view::npos ? "null" : spec.substr(space + 1));
  if (!args) return "arguments: " + args.error().Text();
  auto op = local->Manager()->Session()->NewOperation(ctx, operation);
  if (!op) return "operation: " + op.error().Text();
  if (auto err = (*op)->Start(adk::extagent::common::OpValue(std::move(*args)))) return "start: " + err.Text();
  auto fut = (*op)->End(adk::extagent::common::OpValue());
  if (!fut) return "end: " + fut.error().Text();
  auto answer = (*fut)->Result();
  if (!answer) return "answer: " + answer.error().Text();
  return base::json::Marshal(answer->ToJSON());
}

class runnerAgent final : public agents::Agent {
 public:
  runnerAgent(std::string text, std::shared_ptr<runs::SessionContextManager> runtime)
      : text_(std::move(text)), runtime_(std::move(runtime)) {}
  base::Error Run(agents::Channel& ch) override {
    const std::string& text = text_;
    if (text.starts_with("host ")) {
      say(ch, "c1", "host: " + hostOperation(ch.Context(), runtime_.get(), std::string_view(text).substr(5)));
      return {};
    }
    say(ch, "c1", "echo: " + text);
    std::string skills;
    if (auto exec = runs::RunExecutionConfigFromContext(ch.Context())) {
      for (const auto& s : exec->Session.Skills.List) {
        if (!skills.empty()) skills += ",";
        skills += s.Name + "|" + s.Source;
      }
    }
    say(ch, "c2", "skills: " + skills);
    return {};
  }

 private:
  static void say(agents::Channel& ch, const std::string& id, const std::string& text) {
    agui::Component c(id, "", "c_text");
    ch.Send(c.Start(agui::Value()));
    ch.Send(c.End(text));
  }
  std::string text_;
  std::shared_ptr<runs::SessionContextManager> runtime_;
};

class testCatalog final : public quillo::core::processor::LocalConnectorCatalog {
 public:
  base::Error LoadError() const override { return {}; }
  bool Contains(std::string_view name) const override { return name == "calendar"; }
};

}  // namespace

bool RunnerAgentRequested() {
  const char* v = std::getenv("QUILLO_TEST_RUNNER_AGENT");
  return v && *v;
}

void RegisterRunnerAgent() {
  runs::RegisterAgentFactory(
      "quilloperch",
      [](const base::Context&, std::shared_ptr<runs::SessionContextManager> runtime, const runs::TurnPtr& turn,
         const std::vector<runs::AgentOption>&) -> base::Result<std::shared_ptr<agents::Agent>> {
        return std::make_shared<runnerAgent>(turn ? turn->Input.Text : std::string(), std::move(runtime));
      });
}

base::Error InstallRunnerTestCatalog(quillo::core::processor::MessageProcessor& p) {
  p.SetLocalConnectorCatalog(std::make_shared<testCatalog>());
  return {};
}

}  // namespace tests::e2e
