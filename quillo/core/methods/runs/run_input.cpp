// The run input helpers of run/start: request ids, params errors, the deprecated group and the
// compaction turn.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/methods/runs/handlers.h"

namespace quillo::core::methods::runs {

using adk::extagent::common::DecodeTurn;
using adk::extagent::common::Turn;

std::string requestIDText(std::string_view rawID) {
  if (auto j = base::json::Parse(rawID); j && j->is_string()) return j->get<std::string>();
  return std::string(rawID);
}

base::Error paramsError(const base::Error& err) {
  if (!err) return {};
  if (base::As<base::json::SyntaxError>(err)) return base::New("invalid params: malformed JSON");
  const auto* m = base::As<base::record::TypeMismatch>(err);
  if (!m || m->Path().empty()) return base::New("invalid params: must be a JSON object");
  // The model's members are named by their key alone, its reasoning flag by its path.
  std::string name = m->Path();
  if (name != "model.reasoning" && name.find('.') != std::string::npos) name = name.substr(name.rfind('.') + 1);
  const std::string& want = m->Want();
  const std::string kind = want == "bool" ? "a boolean" : want == "object" ? "an object" : "a " + want;
  return base::Errorf("invalid params: %s must be %s", name, kind);
}

base::Result<std::string> deprecatedGroupIDOf(const Turn& turn) {
  if (const auto* m = turn.MismatchAt("deprecated_group_id")) {
    return std::unexpected(base::Errorf("decode deprecated_group_id: %w",
                                        base::Errorf("cannot decode %s into a string", m->Value())));
  }
  return std::string(base::TrimSpace(turn.Input.DeprecatedGroupID));
}

base::Result<std::string> parseDeprecatedGroupID(std::string_view agentInput) {
  auto turn = DecodeTurn(agentInput);
  if (!turn) return std::unexpected(base::Errorf("decode deprecated_group_id: %w", turn.error()));
  if (base::TrimSpace(agentInput).empty() || base::TrimSpace(agentInput) == "null")
    return std::unexpected(base::New("decode deprecated_group_id: agent_input must be a JSON object"));
  return deprecatedGroupIDOf(**turn);
}

TurnPtr compactionTurn(const TurnPtr& turn) {
  // The stored form keeps every member of the client's document, the flag set, keys ascending.
  nlohmann::json doc = base::json::Parse(turn->JSON.empty() ? "{}" : turn->JSON).value_or(nlohmann::json::object());
  if (!doc.is_object()) doc = nlohmann::json::object();
  doc["compact"] = true;
  adk::extagent::common::UserInput in = turn->Input;
  in.Compact = true;
  return std::make_shared<Turn>(
      Turn{.Input = std::move(in), .JSON = base::json::Marshal(doc), .Mismatches = turn->Mismatches});
}

bool compactionRun(bool param, std::string_view agentInput) {
  if (param) return true;
  auto turn = DecodeTurn(agentInput);
  return turn && (*turn)->Input.Compact;
}

base::Result<std::string> rewriteCompactionInput(std::string_view agentInput) {
  auto turn = DecodeTurn(agentInput);
  if (!turn || base::TrimSpace(agentInput).empty() || base::TrimSpace(agentInput) == "null")
    return std::unexpected(base::New("rewrite compaction input: agent_input must be a JSON object"));
  return compactionTurn(*turn)->JSON;
}

}  // namespace quillo::core::methods::runs
