// Threshold compaction keeps one agent's conversation inside its model's context window: when the
// estimated prompt passes a trigger, the older part of the conversation is replaced by one summary
// message the model writes, and a recent tail is kept word for word. Build assembles what an agent
// uses: the Pipeline, the interceptor that compacts before every model call, and the retrier that
// compacts and repeats a call the model refused as too long.
//
//   auto rt = compaction::Build({.Model = model, .Config = cfg, .Dispatcher = d, .Identifier = ids});
//   if (!rt) return rt.error();
//   if (*rt) { loop->WithRetrier((*rt)->Retrier); interceptors.push_back((*rt)->Interceptor); }
//
// It does not rebuild histories from stored events, nor compact on the user's request: those live
// with the history packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/extensionmanager/compaction.h"
#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/unifiedtracing/unifiedtracing.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/interceptor.h"
#include "rer-over/ollmagent/agents/retrier.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::extagent::compaction {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace em = extensionmanager;

using Config = em::CompactionConfig;
using Reason = em::CompactionReason;
using Preparation = em::CompactionPreparation;
using Result = em::CompactionResult;
using Dispatcher = em::CompactionDispatcher;
using Entry = em::CompressingEndPayload;
using SummaryGenerateHook = unifiedtracing::SummaryGenerateHook;

inline constexpr std::string_view ReasonThreshold = "threshold";
inline constexpr std::string_view ReasonOverflow = "overflow";
inline constexpr std::string_view ReasonThinkingBudget = "thinking_budget";

// ErrAbortedByExtension: "aborted by extension".
extern const base::Error ErrAbortedByExtension;
// ErrInvalidExtensionResult: "invalid extension result".
extern const base::Error ErrInvalidExtensionResult;
// ErrEmptySummary: "compaction: summary generation returned empty text".
extern const base::Error ErrEmptySummary;

// Settings are derived once per agent from its model and configuration.
struct Settings {
  int64_t ContextWindowTokens = 0;
  int64_t TriggerTokens = 0;     // a "threshold" compaction runs above it; the fallback trim's target
  int64_t SummaryMaxTokens = 0;  // output tokens of one summary request
  int64_t SummarySafetyTokens = 0;
  int64_t KeepRecentTokens = 0;  // the tail kept word for word

  Config Public() const { return Config{KeepRecentTokens}; }
};

// ResolveSettings derives the settings from the model's window and output limit; a null config
// keeps the defaults.
base::Result<Settings> ResolveSettings(const llm::ChatModelPtr& model, const std::optional<Config>& cfg);

// Request is one compaction of an agent's message list (system messages first).
struct Request {
  std::vector<llm::Message> Messages;
  agents::Channel* Channel = nullptr;  // null: no UI component is sent
  compaction::Reason Reason;
  std::string CustomInstructions;
  std::vector<llm::FunctionTool> Tools;
  llm::ChatModelPtr Model;
  llm::Parameters ModelParameters;
  agents::RunningAgent* Agent = nullptr;
};

// Outcome is what Compact leaves the caller with: the list to go on with, whether messages were
// dropped without a summary, and the end payload of a summary compaction.
struct Outcome {
  bool Trimmed = false;
  std::vector<llm::Message> Messages;
  std::optional<compaction::Entry> Entry;
};

// Pipeline carries out compactions for one agent. Compact runs on the agent's turn; the component
// counter is the only state shared between compactions.
class Pipeline {
 public:
  struct Options {
    compaction::Settings Settings;
    llm::TokenizerPtr Tokenizer;
    compaction::Dispatcher* Dispatcher = nullptr;  // may be null; must outlive the pipeline
    em::IdentifierPtr Identifier;      // may be null: ids "compact_1", "compact_2", ...
    std::string ParentID;
    em::SummaryTransform SummaryTransform;
    SummaryGenerateHook SummaryHook;
    const base::Clock* Clock = nullptr;  // the summary retries' waits; the real clock when null
  };
  explicit Pipeline(Options opts);

  void SetSummaryGenerateHook(SummaryGenerateHook hook) { summaryHook_ = std::move(hook); }
  void SetSummaryTransform(em::SummaryTransform t) { summaryTransform_ = std::move(t); }

  // Compact compacts the request's list. It fails only for an oversized list that cannot be
  // trimmed (a prompt-too-long error) and, for the reason "overflow", when the compaction failed.
  base::Result<Outcome> Compact(const base::Context& ctx, const Request& req);

  // Shrink drops the oldest non-system messages so that the kept part holds at least budget
  // tokens; none when nothing would be dropped.
  std::optional<std::vector<llm::Message>> Shrink(const std::vector<llm::Message>& list, int64_t budget) const;

  // The steps of Compact, for this package and its tests.
  int64_t countTokens(const Request& req) const;
  Preparation prepare(int64_t tokensBefore, const Request& req) const;
  std::vector<llm::Message> buildCompactedMessages(const std::vector<llm::Message>& list, const Preparation& prep,
                                                   const std::string& hash, llm::Message summary) const;
  base::Result<std::vector<llm::Message>> trimToBudget(int64_t budget, const Request& req) const;
  struct Summary {
    std::string Text;
    std::optional<llm::Usage> Usage;
    base::Error Err;
  };
  Summary defaultSummarize(const base::Context& ctx, const Preparation& prep, const Request& req) const;
  Summary generateSummaryDefault(const base::Context& ctx, const llm::ChatModelPtr& model,
                                 const std::vector<llm::Message>& messages, const llm::Parameters& params) const;
  std::pair<std::vector<std::string>, std::vector<std::string>> collectFileOperations(const Preparation& prep) const;

  const compaction::Settings& Settings() const { return settings_; }

 private:
  struct outcome {
    std::vector<llm::Message> Messages;
    std::optional<compaction::Entry> Entry;
  };
  base::Result<outcome> compactOnce(const base::Context& ctx, const Preparation& prep, const Request& req,
                                    const std::vector<llm::Message>& current);
  base::Result<outcome> adoptSplicedMessages(const base::Context& ctx, const Preparation& prep,
                                             const Result& res) const;
  Summary summarize(const base::Context& ctx, const std::vector<llm::Message>& messages,
                    const std::string& instructions, int64_t maxTokens, const Request& req,
                    const std::string& previousSummary) const;
  Summary generateSummary(const base::Context& ctx, const llm::ChatModelPtr& model,
                          const std::vector<llm::Message>& messages, const llm::Parameters& params) const;

  compaction::Settings settings_;
  llm::TokenizerPtr tokenizer_;
  Dispatcher* dispatcher_;
  em::IdentifierPtr identifier_;
  std::string parentID_;
  std::atomic<uint64_t> compSeq_{0};
  SummaryGenerateHook summaryHook_;
  em::SummaryTransform summaryTransform_;
  const base::Clock* clock_;
};

// BuildRequest makes the compaction request of a running agent's list; none when the agent, its
// loop or its model is missing.
std::optional<Request> BuildRequest(agents::RunningAgent* ra, std::vector<llm::Message> messages,
                                    std::string_view reason);

// OverflowRetrier is the agent loop's retrier: a prompt-too-long error is answered by a compaction
// (shrinking the list when even the summary request overflows) and one retry; every other error
// goes to the inner retrier.
class OverflowRetrier final : public agents::Retrier, public agents::ChannelSetter, public agents::BeforeRetrySetter {
 public:
  OverflowRetrier(std::shared_ptr<Pipeline> pipeline, agents::RetrierPtr inner)
      : pipeline_(std::move(pipeline)), inner_(std::move(inner)) {}
  void SetRunningAgent(agents::RunningAgent* ra) { running_.store(ra); }
  // ForgetRunningAgent clears the agent when it is still ra.
  void ForgetRunningAgent(agents::RunningAgent* ra);
  void Reset() override;
  agents::RetryDecision Retry(const base::Context& ctx, std::vector<llm::Message> messages,
                              const base::Error& err) override;
  // The inner retrier keeps its channel and its retry notice.
  void SetChannel(agents::Channel& ch) override;
  void SetBeforeRetry(std::function<void(const base::Error&)> fn) override;
  agents::ChannelSetter* ChannelTaker() override { return this; }
  agents::BeforeRetrySetter* BeforeRetryHook() override { return this; }

 private:
  std::shared_ptr<Pipeline> pipeline_;
  agents::RetrierPtr inner_;
  std::atomic<agents::RunningAgent*> running_{nullptr};
  std::function<void(const base::Error&)> beforeRetry_;  // for an inner retrier that takes none
};

// CompactionInterceptor runs a "threshold" compaction before every model call.
class CompactionInterceptor final : public agents::BaseInterceptor {
 public:
  CompactionInterceptor(std::shared_ptr<Pipeline> pipeline, std::shared_ptr<OverflowRetrier> overflow)
      : pipeline_(std::move(pipeline)), overflow_(std::move(overflow)) {}
  base::Error BeforeAgentStart(const base::Context& ctx, agents::RunningAgent& ra) override;
  // The run's view ends with the run: the retrier forgets it.
  void OnAgentEnd(const base::Context& ctx, agents::RunningAgent& ra, const base::Error& err) override;
  agents::MessagesResult BeforeChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                         std::vector<llm::Message> messages) override;

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<OverflowRetrier> overflow_;
};

// Runtime is compaction as it is attached to one agent.
struct Runtime {
  agents::RetrierPtr Retrier;
  agents::InterceptorPtr Interceptor;
  std::shared_ptr<compaction::Pipeline> Pipeline;
};

// BuildOptions are what Build is given; all but the model may be absent.
struct BuildOptions {
  llm::ChatModelPtr Model;
  std::optional<compaction::Config> Config;  // none: no compaction
  compaction::Dispatcher* Dispatcher = nullptr;
  em::IdentifierPtr Identifier;
  std::string ParentID;
  em::SummaryTransform SummaryTransform;
  SummaryGenerateHook SummaryHook;
  agents::RetrierPtr Retrier;  // the inner retrier; none: the default backoff retrier
  const base::Clock* Clock = nullptr;
};

// Build assembles the runtime; no config gives none and no error.
base::Result<std::optional<Runtime>> Build(const BuildOptions& opts);

// The pure helpers of the package, for its tests and the history rebuild.
std::string MessageHash(const llm::Message& m);
// LocateFirstKeptByHash is the latest index at or after start whose message has the hash; -1 when
// none.
int64_t LocateFirstKeptByHash(const std::vector<llm::Message>& list, int64_t start, std::string_view hash);

namespace internal {
bool isPromptTokenExceed(const base::Error& err);
int64_t countMessageTokens(const llm::Tokenizer& tok, const llm::Message& m);
int64_t estimateToolSchemas(const llm::Tokenizer& tok, const std::vector<llm::FunctionTool>& tools);
int64_t findCutPoint(const std::vector<llm::Message>& list, int64_t first, const llm::Tokenizer& tok,
                     int64_t budget);
bool isSummaryMessage(const llm::Message& m);
std::string extractSummaryText(std::string_view text);
std::string serializeConversation(const std::vector<llm::Message>& messages);
void appendConversation(std::string& out, const std::vector<llm::Message>& messages);
std::string formatToolCallArgs(std::string_view args);
std::string truncateForSummary(std::string_view text, int64_t n);
std::string formatFileOperations(const std::vector<std::string>& readOnly, const std::vector<std::string>& modified);
std::vector<std::string> parseFileSection(std::string_view text, std::string_view open, std::string_view close);
llm::Usage combineSummaryUsage(const llm::Usage& a, const llm::Usage& b);
llm::Message summaryMessage(std::string_view summary);
}  // namespace internal

}  // namespace adk::extagent::compaction
