#include "quillo/business/business.h"

#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "adk/quillo-harness/agents/quilloperch/tools/table.h"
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

}  // namespace

// The tool extensions of the main agent, in load order: every row of the tool table, so that a
// tool added there is bound without a second list to keep.
std::string_view AssemblyDocument() {
  static const std::string doc = [] {
    std::string out = "tools:\n";
    for (const qp::tools::ToolRow& row : qp::tools::ToolTable) {
      out += "  - id: tool-";
      out += row.Name;
      out += '\n';
    }
    return out;
  }();
  return doc;
}

core::runs::AgentFactory LocalizedPerchAgentFactoryWithAssembly(PerchAgentConstructor construct,
                                                                std::string assembly) {
  return [construct = std::move(construct), assembly = std::move(assembly)](
             const base::Context& ctx, std::shared_ptr<core::runs::SessionContextManager> session,
             const core::runs::TurnPtr& turn, const std::vector<core::runs::AgentOption>& given)
             -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
    auto* agentHost = session ? session->AgentHost() : nullptr;
    // The main agent's tools act on the host through the session's confined helper: it is begun
    // now, off the run's path.
    if (agentHost) session->PrepareHostRoads();
    // The host is a part of the session's runtime: it shares the runtime's ownership.
    auto host = agentHost ? std::shared_ptr<common::LocalExecutionContextManager>(session, agentHost) : nullptr;
    if (!host) return std::unexpected(base::New("quilloperch: context does not implement LocalPerchContextManager"));
    static const core::sessions::SessionRunConfig noSession;
    auto exec = core::runs::RunExecutionConfigFromContext(ctx);
    std::vector<ConnectorSource> sources;
    if (auto runtime = std::dynamic_pointer_cast<core::agent::LocalSessionRuntime>(session)) {
      sources.push_back([runtime] {
        std::vector<ConnectorInfo> out;
        for (const auto& c : runtime->Session()->ConnectorInfos())
          out.push_back({.ID = c.ID, .Name = c.Name, .Type = c.Type, .Kind = c.Kind, .Description = c.Description});
        return out;
      });
    }
    auto params = BuildLocalPerchAgentParamsWithExpertTransition(
        exec ? exec->Expert.get() : nullptr, exec && exec->ExpertTransition ? &*exec->ExpertTransition : nullptr,
        sources, exec ? exec->Session : noSession);
    if (!params) return std::unexpected(base::Errorf("build local quilloperch agent params: %w", params.error()));
    const std::string input = turn ? turn->JSON : std::string();
    if (auto err = AppendIABContextSystemInject(*params, input))
      return std::unexpected(base::Errorf("build IAB context system injection: %w", err));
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
