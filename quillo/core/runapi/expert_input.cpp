// Expert input: checking the expert id a user turn names, before any run is created for it.
#include "quillo/core/runapi/expert_input.h"

#include "adk/runtime/desktop/glue.h"

#include <mutex>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/json_record.h"
#include "quillo/core/config.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::runapi {

namespace {

bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// safeIdentifier: a letter or digit, then at most 127 letters, digits, dots, underscores or
// hyphens, as the expert package loader names its packages.
bool safeIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 128 || !asciiAlnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!asciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> expertIDOf(const adk::extagent::common::Turn& turn) {
  const auto& sent = turn.Input.ExpertIDSent;
  if (!sent.Present) return std::string();
  if (sent.Null) return std::unexpected(base::New("expert_id must be a string"));
  if (const auto* m = turn.MismatchAt("expert_id")) {
    return std::unexpected(base::Errorf("decode expert_id: %w", base::Error(std::make_shared<base::record::TypeMismatch>(
                                                                    m->Value(), "string"))));
  }
  std::string trimmed(base::TrimSpace(sent.Text));
  if (trimmed.empty()) return std::string();
  if (!safeIdentifier(trimmed)) {
    return std::unexpected(base::New("expert_id must be a safe identifier of at most 128 characters"));
  }
  return trimmed;
}

base::Result<std::string> parseExpertID(std::string_view agentInput) {
  if (base::TrimSpace(agentInput) == "null") return std::string();
  auto turn = adk::extagent::common::DecodeTurn(agentInput);
  if (!turn) return std::unexpected(base::Errorf("decode expert_id: %w", turn.error()));
  return expertIDOf(**turn);
}

std::optional<std::string> lastExpertRoleFromHistory(const EventHistory& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const auto* input = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::UserInput>(it->get());
    if (!input || input->JSON.empty()) continue;
    auto id = parseExpertID(input->JSON);
    if (!id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

bool isSameExpertInteractionReply(const adk::extagent::common::Turn& turn, std::string_view expertID,
                                  const EventHistory& history) {
  // A member of the wrong kind where the reply is recognised means it is not one.
  for (std::string_view path : {"text", "ask_question", "ask_question.questions", "bash_approval",
                                "bash_approval.granted"}) {
    if (turn.MismatchAt(path)) return false;
  }
  const auto& in = turn.Input;
  const bool asks = in.AskQuestion && !in.AskQuestion->Questions.empty();
  const bool approval = in.BashApproval.has_value();
  if (!asks && !(approval && base::TrimSpace(in.Text).empty())) return false;
  auto last = lastExpertRoleFromHistory(history);
  return last && *last == expertID;
}

bool isSameExpertInteractionReply(std::string_view agentInput, std::string_view expertID,
                                  const EventHistory& history) {
  auto turn = adk::extagent::common::DecodeTurn(agentInput);
  if (!turn || base::json::KindName(agentInput) != "object") return false;
  return isSameExpertInteractionReply(**turn, expertID, history);
}

// ---- fault injection

namespace {

std::mutex faultMu;
std::optional<faultInjectionSettings> faultSettings;

}  // namespace

std::optional<faultInjectionSettings> normalizeFaultInjectionConfig(const core::FaultInjectionConfig* cfg) {
  if (!cfg) return std::nullopt;
  std::string code(base::TrimSpace(cfg->ErrorCode));
  if (code.empty() || cfg->InterceptLimit <= 0) return std::nullopt;
  return faultInjectionSettings{std::move(code), cfg->InterceptLimit};
}

void ApplyFaultInjectionGate(const core::Config* cfg) {
  const bool enabled = cfg && cfg->Debug.FaultInjection.Enabled;
  {
    std::lock_guard g(faultMu);
    faultSettings.reset();
    if (enabled) faultSettings = normalizeFaultInjectionConfig(&cfg->Debug.FaultInjection);
  }
  adk::runtime::desktop::SetLocalFaultInjectionGate(enabled);
}

bool LocalFaultInjectionGate() { return adk::runtime::desktop::FaultInjectionGateEnabled(); }

AgentOption faultInjectionAgentOption(const base::Context&) {
  std::lock_guard g(faultMu);
  if (!faultSettings) return nullptr;
  faultInjectionSettings s = *faultSettings;
  return [s](AgentFaultOptions& o) {
    o.FaultErrorCode = std::string(base::TrimSpace(s.ErrorCode));
    o.FaultMaxIntercepts = s.InterceptLimit;
  };
}

}  // namespace quillo::core::runapi
