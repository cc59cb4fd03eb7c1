#include "quillo/core/history/decode.h"

#include "adk/quillo-harness/agents/quilloperch/sessionstore/decode.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/history/records.h"

namespace quillo::core::history {

namespace {

namespace agui = rer_over::ollmagent::agui::v3;
using decoded = base::Result<std::shared_ptr<const agui::Event>>;

// storedUserInput is a stored user input that wraps the turn: the turn under agent_input, or under
// AgentInput in older records.
struct storedUserInput {
  std::string Snake;
  std::string Camel;
  static constexpr std::string_view kRecordName = "storedUserInput";
  static constexpr std::string_view kRecordPackage = "history";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("agent_input", s.Snake, base::record::Raw);
    v("AgentInput", s.Camel, base::record::Raw);
  }
};

decoded userInput(std::string_view data) {
  if (auto err = base::json::Valid(data))
    return std::unexpected(base::Errorf("unmarshal event user.input: %w", err));
  if (LegacyHostEnvironmentMarker("user.input", data).Marker) {
    return std::unexpected(
        base::New("unmarshal event user.input: legacy host environment record requires history adaptation"));
  }
  const std::string_view trimmed = base::TrimSpace(data);
  // The event keeps the turn it wraps as a text of its own size: a session's history holds one for
  // every turn, and the record around the turn is most of its bytes.
  std::string value;
  if (base::json::KindName(trimmed) == "object") {
    auto stored = base::record::Decode<storedUserInput>(trimmed);
    if (!stored) return std::unexpected(base::Errorf("unmarshal event user.input: %w", stored.error()));
    std::string& pick = !stored->Snake.empty() ? stored->Snake : stored->Camel;
    if (!pick.empty() && pick != "null") value = std::move(pick);
  }
  if (value.empty()) value.assign(trimmed);
  return std::shared_ptr<const agui::Event>(std::make_shared<agui::UserInput>(std::move(value)));
}

}  // namespace

decoded DecodeEvent(std::string_view eventType, std::string_view data) {
  if (eventType == "user.input") return userInput(data);
  if (agui::IsSteerEvent(eventType)) return agui::DecodeEvent(eventType, data);
  return adk::quillo_harness::agents::quilloperch::sessionstore::DecodeEvent(eventType, data);
}

}  // namespace quillo::core::history
