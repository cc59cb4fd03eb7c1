// Compaction by a one-shot agent, and the summary messages it leaves in a history.
//
// A CompactFunc runs the agent an AgentFactory builds over the conversation followed by a
// compaction prompt, and gives the summary the agent wrote (between <summary> tags, its
// <analysis> dropped). The rest of the package recognises, renders and splices summary messages:
// plain, IM channel and group chat.
//
//   auto compactFn = compact::NewCompactFunc(factory);
//   auto summary = compactFn(ctx, messages);               // Result<std::string>
//   auto next = compact::SpliceCompactedContextWithRenderer(messages, *summary,
//                                                           compact::RenderSummaryUserMessage, {});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::internal::messagehistory::compact {

namespace llm = rer_over::ollmagent::llm;
namespace agents = rer_over::ollmagent::agents;

// CompactFunc gives the summary of a conversation, or an error. An empty summary without an error
// is a failure too for its callers.
using CompactFunc = std::function<base::Result<std::string>(const base::Context&, const std::vector<llm::Message>&)>;
// AgentFactory builds the compaction agent (model, system prompt, tools, parameters, retries) over
// the messages it is given, streaming through the callback.
using AgentFactory =
    std::function<std::shared_ptr<agents::Agent>(const std::vector<llm::Message>&, std::shared_ptr<agents::Callback>)>;
// PromptRenderer renders the compaction prompt; the flag says the conversation opens with a summary.
using PromptRenderer = std::function<std::string(bool hasSummary)>;
using SummaryRenderer = std::function<std::string(std::string_view)>;

// Coded errors (code 19): "[19] compact failed" and "[19] compact summary is empty".
extern const base::Error ErrCompactFailed;
extern const base::Error ErrCompactSummaryEmpty;

// NewCompactFuncWithPrompt: emptySummaryErr (none: ErrCompactSummaryEmpty) is the failure when
// the agent left no usable text.
CompactFunc NewCompactFuncWithPrompt(AgentFactory factory, PromptRenderer prompt, base::Error emptySummaryErr = {});
// NewCompactFunc: the compaction prompt, an empty summary fails with ErrCompactFailed.
CompactFunc NewCompactFunc(AgentFactory factory);
// NewIMCompactFunc: the IM channel's prompt, an empty summary fails with ErrCompactSummaryEmpty.
CompactFunc NewIMCompactFunc(AgentFactory factory);

// ExtractSummary drops the first <analysis> block, keeps what stands between the first <summary>
// and the last </summary>, folds runs of three or more newlines into two and trims.
std::string ExtractSummary(std::string_view answer);

// IsSummaryMessage: a user message whose text, past leading <system_reminder> and <attached_files>
// blocks, opens with one of the two summary openings.
bool IsSummaryMessage(const llm::Message& msg);
std::string RenderSummaryUserMessage(std::string_view summary);
std::string RenderIMSummaryUserMessage(std::string_view summary);

// The splices keep the leading system messages and drop every other message of the input; an
// empty summary gives the input.
std::vector<llm::Message> SpliceCompactedContextWithRenderer(const std::vector<llm::Message>& messages,
                                                             std::string_view summary, const SummaryRenderer& render,
                                                             const std::vector<std::string>& extraTexts);
std::vector<llm::Message> SpliceIMCompactedContext(const std::vector<llm::Message>& messages, std::string_view summary);
// FindLatestChatTask: the index and text of the last user message holding a whole <chat_task>
// document; -1 and "" when there is none.
std::pair<int, std::string> FindLatestChatTask(const std::vector<llm::Message>& messages);
std::string ComposeGroupChatSummaryUserMessageWithRenderer(std::string_view summary, std::string_view chatTask,
                                                           const SummaryRenderer& render);
std::vector<llm::Message> SpliceGroupChatCompactedContextWithRenderer(const std::vector<llm::Message>& messages,
                                                                      std::string_view summary,
                                                                      const SummaryRenderer& render);
// SummaryMessageText: the text of the first summary message, if any.
std::optional<std::string> SummaryMessageText(const std::vector<llm::Message>& messages);

// NopToolsWithRejection gives tools with the same signatures whose every call answers the
// rejection text (rejection absent: the compaction rejection), so a compaction agent sees the
// tool definitions of the agent it summarises without acting.
std::vector<agents::ToolPtr> NopToolsWithRejection(const std::vector<agents::ToolPtr>& tools,
                                                   std::function<std::string()> rejection = {});

}  // namespace adk::internal::messagehistory::compact
