#include "adk/extagent/toolpack/mode/mode.h"

#include "adk/extagent/payloads/card_payloads.h"
#include "adk/extagent/prompt/mode_texts.h"
#include "rer-over/ollmagent/agents/kept_signature.h"

namespace adk::extagent::toolpack::mode {

namespace {
namespace llm = rer_over::ollmagent::llm;
namespace prompt = adk::extagent::prompt;
}  // namespace

llm::Function SwitchModeTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "switch_mode";
    f.Description = prompt::SwitchModeToolDesc();
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("target_mode", llm::ObjectProperty{.Type = "string",
                                                  .Description = prompt::SwitchModeTargetModeArgDesc(),
                                                  .Enum = {"plan", "agent"}});
    props->Set("reason", llm::ObjectProperty{.Type = "string", .Description = prompt::SwitchModeReasonArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"target_mode", "reason"};
    return f;
  });
}

agents::ToolOutput SwitchModeTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto decoded = cards::DecodeArguments<SwitchModeArguments>(args);
  if (!decoded) return cards::Text(prompt::SwitchModeParseArgsFailedResp(decoded.error().Text()));
  const SwitchModeArguments& a = *decoded;
  if (a.TargetMode != "plan" && a.TargetMode != "agent")
    return cards::Text(prompt::SwitchModeInvalidTargetModeResp(a.TargetMode));
  const std::string current = CurrentMode == "plan" ? "plan" : "agent";
  if (a.TargetMode == current)
    return cards::Text(current == "plan" ? prompt::SwitchModeAlreadyInPlanResp() : prompt::SwitchModeAlreadyInAgentResp());

  const base::Context ctx = ch.Context();
  if (auto err = ctx.Err()) return {nullptr, err};
  if (OnSwitch) {
    if (auto err = OnSwitch(ctx, a)) return {nullptr, err};
  }
  if (auto err = ctx.Err()) return {nullptr, err};
  if (!ProviderOwnsEvents) {
    const std::string id = cards::CardID(ctx, CtxMgr.get());
    cards::SendComplete(ch, id, cards::ParentOf(ctx, State), "c_switch_mode",
                        cards::Payload(common::SwitchModePayload{.TargetMode = a.TargetMode, .Reason = a.Reason}));
  }
  return {llm::MakeContent<llm::TextContent>(a.TargetMode == "plan" ? prompt::SwitchModeRespPlanPending()
                                                                   : prompt::SwitchModeRespAgentPending()),
          agents::ErrAgentTurnFinish};
}

}  // namespace adk::extagent::toolpack::mode
