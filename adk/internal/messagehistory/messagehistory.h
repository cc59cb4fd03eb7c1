// The history reducers every agent loop can put before its model calls, and the text operations
// that keep hidden reminders inside <system_reminder> blocks:
// - HistoryReducer: a chain that holds the leading system message aside;
// - OnceReducer: a chain that applies to the first input and to exact repeats of it (a retried
//   model call), never again once the conversation moved on;
// - PerchOffloader: the agent loop's offloader over a chain, with the run's channel;
// - StepLimitReminderReducer: from the n-th call on, the step-limit alert on the last message;
// - TokenBudgetCutter: the newest whole rounds that fit a token budget;
// - ToolResponseTokenTruncator: each tool result above a token limit cut to its head (or head and
//   tail for the named tools).
//
//   auto off = messagehistory::NewPerchOffloader({once, truncator, compactor});
//   agent->WithOffloader(off);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/internal/messagehistory/reducer.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/estimate.h"

namespace adk::internal::messagehistory {

namespace llm = rer_over::ollmagent::llm;
namespace agents = rer_over::ollmagent::agents;

using MessageReducerPtr = std::shared_ptr<MessageReducer>;

// ---- chains

class HistoryReducer final : public MessageReducer {
 public:
  explicit HistoryReducer(std::vector<MessageReducerPtr> reducers);
  // Reduce runs the reducers in order over the list without its first message when that is a
  // system message, and puts that message back in front of the result.
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   agents::Channel* ch) override;

 private:
  std::vector<MessageReducerPtr> reducers_;
};
std::shared_ptr<HistoryReducer> NewHistoryReducer(std::vector<MessageReducerPtr> reducers);

namespace internal {
// ConversationShape is what tells two lists apart for a once-chain: their length, each message's
// role (one byte each) and the size of the last message's text (none without content). Two lists
// have equal shapes exactly when their fingerprints are equal.
struct ConversationShape {
  size_t Count = 0;
  std::string Roles;
  std::optional<size_t> LastText;
  bool operator==(const ConversationShape&) const = default;
};
ConversationShape conversationShape(const std::vector<llm::Message>& messages);
}  // namespace internal

class OnceReducer final : public MessageReducer {
 public:
  explicit OnceReducer(std::vector<MessageReducerPtr> reducers);
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   agents::Channel* ch) override;
  // ShouldApply: yes for the first list and for repeats of it until a different list was seen.
  bool ShouldApply(const std::vector<llm::Message>& messages);

 private:
  bool executed_ = false;
  bool committed_ = false;
  internal::ConversationShape lastInput_;
  std::vector<MessageReducerPtr> reducers_;
};
std::shared_ptr<OnceReducer> NewOnceReducer(std::vector<MessageReducerPtr> reducers);

class PerchOffloader final : public agents::Offloader, public agents::ChannelOffloader {
 public:
  explicit PerchOffloader(std::vector<MessageReducerPtr> reducers);
  void WithChannel(agents::Channel& ch) override { ch_ = &ch; }
  agents::ChannelOffloader* ChannelTaker() override { return this; }
  std::vector<llm::Message> Offload(const base::Context& ctx, std::vector<llm::Message> messages) override;

 private:
  agents::Channel* ch_ = nullptr;
  std::vector<MessageReducerPtr> reducers_;
};
std::shared_ptr<PerchOffloader> NewPerchOffloader(std::vector<MessageReducerPtr> reducers);

class StepLimitReminderReducer final : public MessageReducer {
 public:
  explicit StepLimitReminderReducer(int64_t triggerAt) : triggerAt_(triggerAt) {}
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   agents::Channel* ch) override;

 private:
  int64_t triggerAt_;
  int64_t callCount_ = 0;
};
std::shared_ptr<StepLimitReminderReducer> NewStepLimitReminderReducer(int64_t triggerAt);

// ---- reminder blocks

// SystemReminderBlock is "<system_reminder>\n" + body + "\n</system_reminder>".
std::string SystemReminderBlock(std::string_view body);
// MergeSystemReminder gathers the blocks of text and reminder (when not already there) into one
// block at the end of the text; PrependSystemReminder puts that block at the front.
std::string MergeSystemReminder(std::string_view text, std::string_view reminder);
std::string PrependSystemReminder(std::string_view text, std::string_view reminder);
// FindSystemReminder gives the byte offsets [start, end) of the first complete block.
std::optional<std::pair<size_t, size_t>> FindSystemReminder(std::string_view text);
// AppendReminder gives msg with the reminder added: a text part for content of parts, else the
// merged text.
llm::Message AppendReminder(const llm::Message& msg, std::string_view reminder);

// ---- token budgets

// CountMessageTokens: the content's text plus each tool call's function name and arguments.
int64_t CountMessageTokens(const llm::Tokenizer& tokenizer, const llm::Message& msg);

inline constexpr std::string_view TruncatedMarker = "\n...(truncated)";
inline constexpr std::string_view TruncatedMiddleMarker = "\n...(truncated)...\n";
inline constexpr int64_t DefaultToolResponseTokens = 16000;

class TokenBudgetCutter final : public MessageReducer {
 public:
  TokenBudgetCutter(int64_t maxTokens, llm::TokenizerPtr tokenizer)
      : maxTokens_(maxTokens), tokenizer_(std::move(tokenizer)) {}
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   agents::Channel* ch) override;

 private:
  int64_t maxTokens_;
  llm::TokenizerPtr tokenizer_;
};
std::shared_ptr<TokenBudgetCutter> NewTokenBudgetCutter(int64_t maxTokens, std::string_view modelName);

class ToolResponseTokenTruncator final : public MessageReducer {
 public:
  ToolResponseTokenTruncator(int64_t maxTokens, llm::TokenizerPtr tokenizer, std::set<std::string> middleTruncate);
  // Reduce gives the list with each over-long tool result replaced by a tool message holding only
  // its name, call id and the cut text.
  std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                   agents::Channel* ch) override;
  int64_t MaxTokens() const { return maxTokens_; }
  std::string TruncateByTokens(std::string_view text, bool keepTail) const;

 private:
  std::string truncateKeepHeadAndTail(std::string_view text) const;
  int64_t maxTokens_;
  llm::TokenizerPtr tokenizer_;
  std::set<std::string> middleTruncate_;
};
std::shared_ptr<ToolResponseTokenTruncator> NewToolResponseTokenTruncator(int64_t maxTokens,
                                                                          std::string_view modelName,
                                                                          const std::vector<std::string>& tools);

namespace internal {
// conversationFingerprint is the shape as a text: "n=<count>|<role>,...|last=<bytes of the last
// text or nil>".
std::string conversationFingerprint(const std::vector<llm::Message>& messages);
// searchMaxRunes: the most code points of text (from its start, or its end) within limit tokens;
// at least 1.
// bounds are the byte offsets of text's code points and its end (RuneBounds).
size_t searchMaxRunes(const llm::Tokenizer& tok, std::string_view text, const std::vector<size_t>& bounds,
                      int64_t limit, bool fromEnd);
// RuneBounds: the byte offset of each code point of text, then text's size; a byte that begins no
// valid UTF-8 sequence counts as one code point.
std::vector<size_t> RuneBounds(std::string_view text);
}  // namespace internal

}  // namespace adk::internal::messagehistory
