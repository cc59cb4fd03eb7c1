// Expert input: checking the expert id a user turn names, before any run is created for it.
#include "quillo/core/processor/expert_input.h"

#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/protocol/codec.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::processor {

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

base::Result<std::string> parseExpertID(std::string_view agentInput) {
  if (base::TrimSpace(agentInput) == "null") return std::string();
  auto members = base::json::Members(agentInput);
  if (!members) {
    // Not one object: let the decoder name what it found.
    std::optional<std::string> unused;
    base::Error err = protocol::UnmarshalValue(agentInput, unused);
    if (!err) err = members.error();
    return std::unexpected(base::Errorf("decode expert_id: %w", err));
  }
  std::optional<std::string_view> raw;
  for (const auto& m : *members) {
    if (m.key == "expert_id") raw = m.value;  // the last of duplicate keys counts
  }
  if (!raw) return std::string();
  if (*raw == "null") return std::unexpected(base::New("expert_id must be a string"));
  std::string id;
  if (base::Error err = protocol::UnmarshalValue(*raw, id)) {
    return std::unexpected(base::Errorf("decode expert_id: %w", err));
  }
  std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return std::string();
  if (!safeIdentifier(trimmed)) {
    return std::unexpected(base::New("expert_id must be a safe identifier of at most 128 characters"));
  }
  return trimmed;
}

std::optional<std::string> lastExpertRoleFromHistory(const EventHistory& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const auto* input = dynamic_cast<const rer_over::ollmagent::agui::v3::UserInput*>(it->get());
    if (!input || input->JSON.empty()) continue;
    auto id = parseExpertID(input->JSON);
    if (!id) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

bool isSameExpertInteractionReply(std::string_view agentInput, std::string_view expertID,
                                  const EventHistory& history) {
  auto doc = base::json::Parse(agentInput);
  if (!doc || !doc->is_object()) return false;
  const nlohmann::json& in = *doc;
  std::string text;
  if (auto t = in.find("text"); t != in.end() && !t->is_null()) {
    if (!t->is_string()) return false;
    text = t->get<std::string>();
  }
  bool asks = false;
  if (auto q = in.find("ask_question"); q != in.end() && !q->is_null()) {
    if (!q->is_object()) return false;
    if (auto qs = q->find("questions"); qs != q->end() && !qs->is_null()) {
      if (!qs->is_array()) return false;
      asks = !qs->empty();
    }
  }
  bool approval = false;
  if (auto b = in.find("bash_approval"); b != in.end() && !b->is_null()) {
    if (!b->is_object()) return false;
    if (auto g = b->find("granted"); g != b->end() && !g->is_null() && !g->is_boolean()) return false;
    approval = true;
  }
  if (!asks && !(approval && base::TrimSpace(text).empty())) return false;
  auto last = lastExpertRoleFromHistory(history);
  return last && *last == expertID;
}

// ---- fault injection

namespace {

std::mutex faultMu;
bool faultGate = false;
std::optional<faultInjectionSettings> faultSettings;

}  // namespace

std::optional<faultInjectionSettings> normalizeFaultInjectionConfig(const core::FaultInjectionConfig* cfg) {
  if (!cfg) return std::nullopt;
  std::string code(base::TrimSpace(cfg->ErrorCode));
  if (code.empty() || cfg->InterceptLimit <= 0) return std::nullopt;
  return faultInjectionSettings{std::move(code), cfg->InterceptLimit};
}

void ApplyFaultInjectionGate(const core::Config* cfg) {
  std::lock_guard g(faultMu);
  faultSettings.reset();
  faultGate = cfg && cfg->Debug.FaultInjection.Enabled;
  if (faultGate) faultSettings = normalizeFaultInjectionConfig(&cfg->Debug.FaultInjection);
}

bool LocalFaultInjectionGate() {
  std::lock_guard g(faultMu);
  return faultGate;
}

AgentOption faultInjectionAgentOption(const base::Context&) {
  std::lock_guard g(faultMu);
  if (!faultGate || !faultSettings) return nullptr;
  faultInjectionSettings s = *faultSettings;
  return [s](AgentFaultOptions& o) {
    o.FaultErrorCode = std::string(base::TrimSpace(s.ErrorCode));
    o.FaultMaxIntercepts = s.InterceptLimit;
  };
}

}  // namespace quillo::core::processor
