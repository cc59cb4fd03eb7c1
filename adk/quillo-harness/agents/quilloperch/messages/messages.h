// The main agent's own members of its message machinery: the context compactor with the agent's
// hooks (the todo list put back after a compaction, the mode, plan and todos recorded in the
// compaction's end), the appender of user inputs that arrive while a run goes on, and the reducers
// for empty call ids and for images (at most 10 of more than 20 kept, or none for a model without
// image input); two thin adapters over the kit: the cache-expire snip reducer and the mode
// reminder of a turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/extensionmanager/services.h"
#include "adk/internal/messagehistory/desktop/compactor.h"
#include "adk/internal/messagehistory/desktop/desktop.h"
#include "adk/internal/messagehistory/reducer.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace adk::quillo_harness::agents::quilloperch::messages {

namespace llm = rer_over::ollmagent::llm;
namespace ec = adk::extagent::common;
namespace mh = adk::internal::messagehistory;
namespace mhd = adk::internal::messagehistory::desktop;

// ClearedImageText stands where images were taken out of a tool result.
inline constexpr std::string_view ClearedImageText = "Old tool result content cleared";
// MaxHistoryImages is how many images the tool results of a history may hold; KeptHistoryImages
// how many stay, the newest first, when there are more.
inline constexpr int64_t MaxHistoryImages = 20;
inline constexpr int64_t KeptHistoryImages = 10;

// TodosProvider gives the session's current todo list.
using TodosProvider = std::function<ec::TodoPayload()>;

// ContextCompactor is the kit's compactor with the main agent's hooks.
class ContextCompactor final : public mh::MessageReducer {
 public:
  explicit ContextCompactor(std::shared_ptr<mhd::ContextCompactor> base) : base_(std::move(base)) {}
  // The base compactor's hooks point at this object.
  ContextCompactor(const ContextCompactor&) = delete;
  ContextCompactor& operator=(const ContextCompactor&) = delete;

  ContextCompactor& WithGroupChat(mhd::HistoryWriter writer);
  ContextCompactor& WithCompactWorkflow(std::string workspace, mhd::PlanPathProvider provider,
                                        std::shared_ptr<ec::FileExecutor> reader);
  ContextCompactor& WithCompactTodos(TodosProvider provider);
  ContextCompactor& WithTokenUsage(adk::internal::tokenusage::CollectorPtr usage);
  ContextCompactor& WithContextLimit(int64_t limit);
  ContextCompactor& WithManualCompact(bool manual);
  ContextCompactor& WithCompactSnapshot(mhd::CompactSnapshot snapshot);
  ContextCompactor& WithTokenizer(llm::TokenizerPtr tokenizer);

  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   rer_over::ollmagent::agents::Channel* ch) override;
  mhd::ContextCompactor::Outcome CompactMessages(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                                 rer_over::ollmagent::agents::Channel* ch);
  mhd::ContextCompactor::Outcome GroupChatCompactMessages(const base::Context& ctx,
                                                          const std::vector<llm::Message>& messages,
                                                          rer_over::ollmagent::agents::Channel* ch);

 private:
  friend std::shared_ptr<ContextCompactor> NewContextCompactor(adk::extagent::extensionmanager::IdentifierPtr,
                                                               std::shared_ptr<ec::SharedState>, int64_t,
                                                               std::string_view, mhd::Compactor);
  mhd::InjectionList prepare(const base::Context& ctx, std::string_view planPath, const mhd::InjectionList& injects);
  rer_over::ollmagent::agui::v3::Value endPayload(const mhd::CompressingEndPayload& base, std::string_view mode,
                                                  std::string_view planPath,
                                                  const std::vector<llm::Message>& compacted) const;

  std::shared_ptr<mhd::ContextCompactor> base_;
  TodosProvider todosProvider_;
  std::vector<ec::TodoItemPayload> todos_;
  bool isGroupChat_ = false;
};

// NewContextCompactor builds the compactor for the model's tokenizer with the agent's hooks.
std::shared_ptr<ContextCompactor> NewContextCompactor(adk::extagent::extensionmanager::IdentifierPtr identifier,
                                                      std::shared_ptr<ec::SharedState> state, int64_t tokenBudget,
                                                      std::string_view modelName, mhd::Compactor compactor);

// DynamicInputAppender turns the user inputs that arrived during a run into user messages.
class DynamicInputAppender final : public rer_over::ollmagent::agents::DynamicInputAppender {
 public:
  DynamicInputAppender(rer_over::qvoclients::credentials::CredentialPtr cred, bool isIM, bool deliverFilesAsCloudDoc)
      : cred_(std::move(cred)), isIM_(isIM), deliverFilesAsCloudDoc_(deliverFilesAsCloudDoc) {}
  base::Result<std::vector<llm::Message>> AppendDynamicInputs(const base::Context& ctx,
                                                              std::vector<llm::Message> history,
                                                              const std::vector<std::string>& inputs) override;

 private:
  rer_over::qvoclients::credentials::CredentialPtr cred_;
  bool isIM_;
  bool deliverFilesAsCloudDoc_;
};

// EmptyIDReducer drops tool calls and tool results without an id.
class EmptyIDReducer final : public mh::MessageReducer {
 public:
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   rer_over::ollmagent::agents::Channel* ch) override;
};

// MultimodalImageLimitReducer keeps at most KeptHistoryImages images once the tool results hold
// more than MaxHistoryImages, newest first, and stores the count that remains in the state.
class MultimodalImageLimitReducer final : public mh::MessageReducer {
 public:
  explicit MultimodalImageLimitReducer(std::shared_ptr<ec::SharedState> state) : state_(std::move(state)) {}
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   rer_over::ollmagent::agents::Channel* ch) override;

 private:
  std::shared_ptr<ec::SharedState> state_;
};

// UnsupportedMultimodalToolResultReducer takes every image out of the tool results.
class UnsupportedMultimodalToolResultReducer final : public mh::MessageReducer {
 public:
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   rer_over::ollmagent::agents::Channel* ch) override;
};

// ClearUnsupportedMultimodalToolResults: unless images are supported, the images of every tool
// result become one ClearedImageText where the first was.
std::vector<llm::Message> ClearUnsupportedMultimodalToolResults(std::vector<llm::Message> messages,
                                                                bool supportsImages);

// NewCacheExpireSnipReducer is the kit's snip reducer; with a configuration, the speech-to-text
// results keep their file reminder.
std::shared_ptr<mh::MessageReducer> NewCacheExpireSnipReducer(const std::optional<mhd::CacheExpireSnipConfig>& cfg);

// ModeReminderInjection is the turn's mode reminder, from its mode and its plan and mode answers
// only; nullopt when there is nothing to remind.
std::optional<std::string> ModeReminderInjection(const base::Context& ctx, std::string_view workspace,
                                                 std::string_view previousMode, ec::FileExecutor* reader,
                                                 const ec::UserInput& in);

}  // namespace adk::quillo_harness::agents::quilloperch::messages
