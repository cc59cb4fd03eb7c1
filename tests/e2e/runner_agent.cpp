// The runner agent answers each run with two texts: "echo: <text of the input>" and
// "skills: <name>|<source>,..." listing the run's skills in order.
#include "tests/e2e/runner_agent.h"

#include <cstdlib>
#include <string>

#include "base/json.h"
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

class runnerAgent final : public agents::Agent {
 public:
  explicit runnerAgent(std::string input) : input_(std::move(input)) {}
  base::Error Run(agents::Channel& ch) override {
    std::string text;
    if (auto members = base::json::Members(input_)) {
      for (const auto& m : *members) {
        if (m.key == "text") text = base::json::Unquote(base::TrimSpace(m.value)).value_or("");
      }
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
  std::string input_;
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
      [](const base::Context&, std::shared_ptr<runs::SessionContextManager>, const std::string& input,
         const std::vector<runs::AgentOption>&) -> base::Result<std::shared_ptr<agents::Agent>> {
        return std::make_shared<runnerAgent>(input);
      });
}

base::Error InstallRunnerTestCatalog(quillo::core::processor::MessageProcessor& p) {
  p.SetLocalConnectorCatalog(std::make_shared<testCatalog>());
  return {};
}

}  // namespace tests::e2e
