#include "adk/quillo-harness/agents/quilloperch/messages/history/policies.h"

#include <functional>
#include <map>

#include "adk/extagent/payloads/preview_payloads.h"
#include "adk/extagent/prompt/command_texts.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

using outcomeResolver = std::function<void(ToolExchange*, Content)>;
using outcomeCompactor = std::function<void(ToolExchange*)>;

struct toolHistoryPolicy {
  outcomeResolver resolveOutcome;
  outcomeCompactor compact;
};

void completeToolOutcome(ToolExchange* ex, Content c) { ex->SetOutcome(ToolOutcomeCompleted, std::move(c)); }

void resolveAuthPendingOutcome(ToolExchange* ex, Content c) {
  if (c.Text() != AuthPendingMarker) return completeToolOutcome(ex, std::move(c));
  ex->SetOutcome(ToolOutcomeAwaitingApproval, OneTextContent(adk::extagent::prompt::BashAuthUserSkippedResp()));
  ex->OpenApproval();
}

// evidencePayload is the payload of the exchange's first evidence of the type, or null.
const v3::Value* evidencePayload(const ToolExchange& ex, std::string_view type) {
  for (const auto& e : ex.Evidence)
    if (e.Type == type) return &e.Payload;
  return nullptr;
}

template <class Payload>
outcomeCompactor compactOutcomeWithPersistedPath(std::string evidenceType) {
  return [evidenceType](ToolExchange* ex) {
    std::string path;
    if (const v3::Value* v = evidencePayload(*ex, evidenceType)) {
      Payload p;
      if (decodePayload(*v, p)) path = p.PersistedFilePath;
    }
    ex->Outcome.Content = base::TrimSpace(path).empty() ? OneTextContent(std::string(ClearedNotice))
                                                        : OneTextContent(compactedFileReference(path));
  };
}

void keepTextParts(ToolExchange* ex) {
  Content kept;
  for (const auto& p : ex->Outcome.Content.Parts)
    if (p.Kind == ContentPartText) kept.Parts.push_back(p);
  if (kept.Parts.empty()) kept = OneTextContent(std::string(ClearedNotice));
  ex->Outcome.Content = std::move(kept);
}

void clearedNotice(ToolExchange* ex) { ex->Outcome.Content = OneTextContent(std::string(ClearedNotice)); }

void defaultCompactor(ToolExchange* ex) { ex->Outcome.Content = OneTextContent("success"); }

class toolHistoryPolicyRegistry {
 public:
  toolHistoryPolicyRegistry() {
    policies_["bash"] = {resolveAuthPendingOutcome,
                         compactOutcomeWithPersistedPath<adk::extagent::toolpack::bash::BashExecEndPayload>("c_bash")};
    policies_["python_cell_exec"] = {nullptr,
                                     compactOutcomeWithPersistedPath<ec::ExecuteCodeEndPayload>("c_execute_code")};
    policies_["generate_image"] = {nullptr, keepTextParts};
    policies_["view_image"] = {nullptr, [](ToolExchange*) {}};
    policies_["file"] = {resolveAuthPendingOutcome, clearedNotice};
    for (const char* name : {"write_file", "search", "image_search", "pip_install"})
      policies_[name] = {nullptr, clearedNotice};
    policies_["connector_exec"] = {resolveAuthPendingOutcome, nullptr};
  }

  void resolve(ToolExchange* ex, Content c) const {
    if (!ex) return;
    auto it = policies_.find(ex->Call.Name);
    if (it != policies_.end() && it->second.resolveOutcome) return it->second.resolveOutcome(ex, std::move(c));
    completeToolOutcome(ex, std::move(c));
  }
  void compact(ToolExchange* ex) const {
    if (!ex) return;
    auto it = policies_.find(ex->Call.Name);
    if (it != policies_.end() && it->second.compact) return it->second.compact(ex);
    defaultCompactor(ex);
  }

 private:
  std::map<std::string, toolHistoryPolicy, std::less<>> policies_;
};

const toolHistoryPolicyRegistry& newDefaultToolHistoryPolicies() {
  static const toolHistoryPolicyRegistry registry;
  return registry;
}

}  // namespace

void ResolveToolOutcome(ToolExchange* ex, Content decoded) { newDefaultToolHistoryPolicies().resolve(ex, std::move(decoded)); }

void CompactToolOutcome(ToolExchange* ex) { newDefaultToolHistoryPolicies().compact(ex); }

std::string compactedFileReference(std::string_view path) {
  std::string escaped;
  for (char c : path) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  std::string out(ClearedNotice);
  out += "\n\n<system_reminder>\n- 完整输出已保存到文件: ";
  out += path;
  out += "\n- 如需查看完整内容，请使用 file(action=\"read\", path=\"";
  out += escaped;
  out += "\") 工具读取该文件。\n</system_reminder>";
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
