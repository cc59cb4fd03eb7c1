// ContextCompactor keeps the main agent's history inside its token budget. It stands last in the
// agent's reducer chain: when the context is over the budget (or a manual compaction asks and the
// context is large enough) the compaction agent writes a summary, the history becomes the system
// messages, the summary and the preserved hidden contexts, and the client sees a "c_compact"
// component. A group chat's compaction also writes the old messages to a history file and keeps
// the current chat task (group_chat.cpp).
//
//   auto c = std::make_shared<desktop::ContextCompactor>(ids, state, 150000, tokenizer, compactFn);
//   c->WithTokenUsage(collector).WithContextLimit(model->MaxContextTokens());
//
// Failures never stop a model call: the history stays as it was, the client sees reason "failed"
// and the shared state's CompactErr gets the error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/extagent/hostops/files.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/extensionmanager/services.h"
#include "adk/internal/messagehistory/compact/compact.h"
#include "adk/internal/messagehistory/desktop/mode.h"
#include "adk/internal/messagehistory/reducer.h"
#include "adk/internal/tokenusage/collector.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace adk::internal::messagehistory::desktop {

namespace compactor_llm = rer_over::ollmagent::llm;
namespace compactor_agents = rer_over::ollmagent::agents;

inline constexpr std::string_view CompactComponentType =
    rer_over::ollmagent::agui::v3::ComponentTypeText(rer_over::ollmagent::agui::v3::ComponentKind::Compact);
inline constexpr std::string_view ManualCompactSource = "manual";

// CompressingStartPayload is the payload of a "c_compact" start.
struct CompressingStartPayload {
  std::string Source;  // "manual" for a manual compaction
  std::string Brief;
  int64_t TokenCount = 0;
  int64_t TokenBudget = 0;
  static constexpr std::string_view kRecordName = "CompressingStartPayload";
  static constexpr std::string_view kRecordPackage = "desktop";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source", s.Source, base::record::OmitEmpty);
    v("brief", s.Brief);
    v("token_count", s.TokenCount);
    v("token_budget", s.TokenBudget);
  }
};

// CompressingEndPayload is the full content of a "c_compact" end.
struct CompressingEndPayload {
  bool Executed = false;  // the history was replaced
  std::string Reason;     // "below_threshold", "failed" or "compacted"
  bool KeepRecent = false;
  std::string FirstKeptHashID;
  std::string Err;
  int64_t OriginalTokens = 0;
  int64_t CompactedTokens = 0;
  std::string Summary;
  std::string Source;
  std::string EnvironmentContext;
  std::vector<adk::extagent::common::SystemInjectMessage> SystemInjectMessages;
  static constexpr std::string_view kRecordName = "CompressingEndPayload";
  static constexpr std::string_view kRecordPackage = "desktop";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("executed", s.Executed);
    v("reason", s.Reason, OmitEmpty);
    v("keep_recent", s.KeepRecent, OmitEmpty);
    v("first_kept_hash_id", s.FirstKeptHashID, OmitEmpty);
    v("err", s.Err, OmitEmpty);
    v("original_tokens", s.OriginalTokens);
    v("compacted_tokens", s.CompactedTokens);
    v("summary", s.Summary, OmitEmpty);
    v("source", s.Source, OmitEmpty);
    v("environment_context", s.EnvironmentContext, OmitEmpty);
    v("system_inject_messages", s.SystemInjectMessages, OmitEmpty);
  }
};

using Compactor = compact::CompactFunc;
// HistoryWriter writes a workspace file (the host's file write).
using HistoryWriter = std::function<base::Result<adk::extagent::common::WriteFileResult>(
    const base::Context&, const adk::extagent::common::WriteFileParams&)>;
// PlanPathProvider gives the active plan path.
using PlanPathProvider = std::function<std::string(const base::Context&)>;
using InjectionList = std::vector<adk::extagent::common::SystemInjectMessage>;

// CompactSnapshot: hooks that change what a compaction keeps and reports; each may be absent.
// The payload hooks give the payload to send instead (any JSON value, as its bytes).
struct CompactSnapshot {
  std::function<InjectionList(const base::Context&, std::string_view mode, std::string_view planPath,
                              const InjectionList&)>
      Prepare;
  std::function<rer_over::ollmagent::agui::v3::Value(const CompressingEndPayload&, std::string_view mode,
                                                     std::string_view planPath,
                                                     const std::vector<compactor_llm::Message>&)>
      EndPayload;
  std::function<rer_over::ollmagent::agui::v3::Value(const CompressingStartPayload&)> StartPayload;
  std::function<std::vector<std::string>(const InjectionList&, std::string_view environmentContext)>
      InjectionContexts;
  std::function<InjectionList(const InjectionList&, std::string_view environmentContext)> InjectionSnapshot;
};

class ContextCompactor final : public MessageReducer {
 public:
  // identifier and state may be null: no component events, no shared state.
  ContextCompactor(adk::extagent::extensionmanager::IdentifierPtr identifier,
                   std::shared_ptr<adk::extagent::common::SharedState> state, int64_t tokenBudget,
                   compactor_llm::TokenizerPtr tokenizer, Compactor compactor);

  ContextCompactor& WithCompactSnapshot(CompactSnapshot snapshot);
  ContextCompactor& WithTokenizer(compactor_llm::TokenizerPtr tokenizer);
  ContextCompactor& WithGroupChat(HistoryWriter writer);
  ContextCompactor& WithCompactWorkflow(std::string workspace, PlanPathProvider provider,
                                        std::shared_ptr<adk::extagent::common::FileExecutor> reader);
  ContextCompactor& WithTokenUsage(tokenusage::CollectorPtr usage);
  ContextCompactor& WithContextLimit(int64_t limit);
  ContextCompactor& WithManualCompact(bool manual);
  // WithClock names the group-chat history files; the real clock by default.
  ContextCompactor& WithClock(const base::Clock& clock);

  // Reduce compacts when the context is over the budget (manual: from 40 % of it, rounded up).
  std::vector<compactor_llm::Message> Reduce(const base::Context& ctx, std::vector<compactor_llm::Message> messages,
                                             compactor_agents::Channel* ch) override;

  struct Outcome {
    std::vector<compactor_llm::Message> Messages;
    bool OK = false;
  };
  // CompactMessages compacts unconditionally.
  Outcome CompactMessages(const base::Context& ctx, const std::vector<compactor_llm::Message>& messages,
                          compactor_agents::Channel* ch);
  // GroupChatCompactMessages compacts everything before the latest chat task.
  Outcome GroupChatCompactMessages(const base::Context& ctx, const std::vector<compactor_llm::Message>& messages,
                                   compactor_agents::Channel* ch);

 private:
  int64_t contextTokens(const std::vector<compactor_llm::Message>& messages) const;
  int64_t countTokens(const std::vector<compactor_llm::Message>& messages) const;
  void emitManualSkipped(compactor_agents::Channel* ch, int64_t tokens);
  void settleCompaction(int64_t tokens);
  void recordFailure(const base::Error& compactErr);
  // startEvent sends the start and gives the component, or nullopt without identifier or channel.
  std::optional<rer_over::ollmagent::agui::v3::Component> startEvent(const base::Context& ctx,
                                                                      compactor_agents::Channel* ch,
                                                                      CompressingStartPayload payload);
  void endEvent(rer_over::ollmagent::agui::v3::Component& c, compactor_agents::Channel* ch,
                const CompressingEndPayload& payload, std::string_view mode, std::string_view planPath,
                const std::vector<compactor_llm::Message>& messages);
  std::string parentID() const;

  adk::extagent::extensionmanager::IdentifierPtr identifier_;
  std::shared_ptr<adk::extagent::common::SharedState> state_;
  int64_t tokenBudget_;
  compactor_llm::TokenizerPtr tokenizer_;
  Compactor compactor_;
  int64_t contextLimit_ = 0;
  bool manualCompact_ = false;
  bool isGroupChat_ = false;
  HistoryWriter historyWriter_;
  std::string workspace_;
  PlanPathProvider planPathProvider_;
  std::shared_ptr<adk::extagent::common::FileExecutor> planFileReader_;
  tokenusage::CollectorPtr usage_;
  CompactSnapshot snapshot_;
  const base::Clock* clock_ = nullptr;
};

// ManualCompactThreshold: 40 % of the budget, rounded up, in whole numbers.
int64_t ManualCompactThreshold(int64_t budget);

// ---- group chat

// BuildGroupChatUserInputMessages: the chat task of the input's channel messages; without any,
// the inherited-messages document when inherit is set.
std::vector<compactor_llm::Message> BuildGroupChatUserInputMessages(
    const base::Context& ctx, const rer_over::qvoclients::credentials::CredentialPtr& cred, bool inherit,
    bool includeReminder, const adk::extagent::common::UserInput& in);
// BuildGroupChatMessages: one user message holding the <chat_task> document; none without
// messages.
std::vector<compactor_llm::Message> BuildGroupChatMessages(
    const base::Context& ctx, const rer_over::qvoclients::credentials::CredentialPtr& cred,
    const std::vector<adk::extagent::common::GroupChatMessage>& messages, bool includeReminder);
// WriteHistoryFile writes the user and assistant texts to ".chat_history/compressed_<ns>.txt";
// the written path, or "" when the write failed.
std::string WriteHistoryFile(const base::Context& ctx, const HistoryWriter& writer,
                             const std::vector<compactor_llm::Message>& messages, const base::Clock& clock);

}  // namespace adk::internal::messagehistory::desktop
