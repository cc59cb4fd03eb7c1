#include "quillo/business/business.h"

#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "adk/runtime/desktop/glue.h"
#include "base/strings.h"
#include "quillo/business/tob/tob.h"
#include "quillo/core/agent/local_runtime.h"
#include "quillo/protocol/message.h"
#include "quillo/protocol/methods.h"

namespace quillo::business {

namespace {

namespace qp = adk::quillo_harness::agents::quilloperch;
namespace common = adk::extagent::common;

// The tool extensions of the main agent, in load order.
constexpr std::string_view kAssembly =
    "tools:\n"
    "  - id: tool-bash\n"
    "  - id: tool-python_cell_exec\n"
    "  - id: tool-pip_install\n"
    "  - id: tool-await\n"
    "  - id: tool-file\n"
    "  - id: tool-connector_manage\n"
    "  - id: tool-connector_exec\n"
    "  - id: tool-share_file\n"
    "  - id: tool-ask_user_question\n"
    "  - id: tool-creative\n"
    "  - id: tool-generate_image\n"
    "  - id: tool-view_image\n"
    "  - id: tool-image_search\n"
    "  - id: tool-get_memory\n"
    "  - id: tool-edit_memory\n"
    "  - id: tool-write_memory\n"
    "  - id: tool-memory\n"
    "  - id: tool-switch_mode\n"
    "  - id: tool-create_plan\n"
    "  - id: tool-todo_write\n"
    "  - id: tool-project_insight\n"
    "  - id: tool-members\n"
    "  - id: tool-web\n"
    "  - id: tool-search\n"
    "  - id: tool-url_fetch\n"
    "  - id: tool-skill\n"
    "  - id: tool-manage_skills\n"
    "  - id: tool-timer_task\n"
    "  - id: tool-render_widget\n";

}  // namespace

std::string_view AssemblyDocument() { return kAssembly; }

core::runs::AgentFactory LocalizedPerchAgentFactoryWithAssembly(PerchAgentConstructor construct,
                                                                std::string assembly) {
  return [construct = std::move(construct), assembly = std::move(assembly)](
             const base::Context& ctx, std::shared_ptr<core::runs::SessionContextManager> session,
             const core::runs::TurnPtr& turn, const std::vector<core::runs::AgentOption>& given)
             -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
    auto* agentHost = session ? session->AgentHost() : nullptr;
    // The host is a part of the session's runtime: it shares the runtime's ownership.
    auto host = agentHost ? std::shared_ptr<common::LocalExecutionContextManager>(session, agentHost) : nullptr;
    if (!host) return std::unexpected(base::New("quilloperch: context does not implement LocalPerchContextManager"));
    // 2-3
    static const core::sessions::SessionRunConfig noSession;
    auto exec = core::runs::RunExecutionConfigFromContext(ctx);
    std::vector<ConnectorSource> sources;
    if (auto runtime = std::dynamic_pointer_cast<core::agent::LocalSessionRuntime>(session)) {
      sources.push_back([runtime] {
        std::vector<ConnectorInfo> out;
        for (const auto& c : runtime->Manager()->Session()->ConnectorInfos())
          out.push_back({.ID = c.ID, .Name = c.Name, .Type = c.Type, .Kind = c.Kind, .Description = c.Description});
        return out;
      });
    }
    auto params = BuildLocalPerchAgentParamsWithExpertTransition(
        exec ? exec->Expert.get() : nullptr, exec && exec->ExpertTransition ? &*exec->ExpertTransition : nullptr,
        sources, exec ? exec->Session : noSession);
    if (!params) return std::unexpected(base::Errorf("build local quilloperch agent params: %w", params.error()));
    // 4
    const std::string input = turn ? turn->JSON : std::string();
    if (auto err = AppendIABContextSystemInject(*params, input))
      return std::unexpected(base::Errorf("build IAB context system injection: %w", err));
    // 5-6
    // A turn without an input (empty JSON) names no canvas files.
    auto canvas = base::TrimSpace(input).empty() ? std::vector<protocol::EditedCanvasFile>{}
                                                 : protocol::ParseEditedCanvasFiles(input);
    if (!canvas) return std::unexpected(base::Errorf("parse edited canvas input: %w", canvas.error()));
    if (!canvas->empty()) {
      std::vector<std::string> refs;
      for (const auto& f : *canvas) refs.push_back(f.FileRef);
      auto msg = qp::common::NewEditedCanvasSystemInjectMessage(refs);
      if (!msg) return std::unexpected(base::Errorf("build edited canvas system injection: %w", msg.error()));
      params->SystemInjectMessages.push_back(std::move(*msg));
    }
    // 7-8
    std::vector<core::runs::AgentOption> opts = given;
    opts.push_back(adk::runtime::desktop::WithAssembly(assembly));
    return construct(ctx, std::move(host), std::move(*params), input, opts);
  };
}

base::Result<Built> Factory::Build(std::string_view tobBaseURL, std::string_view businessType) const {
  auto normalized = protocol::NormalizeBusinessType(businessType);
  if (!normalized) return std::unexpected(normalized.error());
  // The enterprise runtime wraps the same main agent; the consumer one calls it directly.
  PerchAgentConstructor construct = Construct ? Construct : qp::NewLocalPerchAgentWith(Deps);
  if (*normalized == protocol::BusinessTypeEnterprise) construct = tob::NewConstructor(std::string(tobBaseURL), std::move(construct));
  Built out;
  out.Registry["lite"] = [](const base::Context&, std::shared_ptr<core::runs::SessionContextManager>,
                            const core::runs::TurnPtr&, const std::vector<core::runs::AgentOption>&)
      -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
    return std::unexpected(base::New("lite mode is not implemented"));
  };
  out.Registry["quilloperch"] =
      LocalizedPerchAgentFactoryWithAssembly(std::move(construct), std::string(AssemblyDocument()));
  out.Resolver = [](const std::string&) { return std::string("quilloperch"); };
  return out;
}

}  // namespace quillo::business
