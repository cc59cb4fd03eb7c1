#include "adk/internal/messagehistory/compact/compact.h"

#include <mutex>
#include <re2/re2.h>

#include "adk/extagent/prompt/compact_texts.h"
#include "adk/sandbox/errs/errs.h"
#include "base/strings.h"
#include "base/sync.h"
#include "rer-over/ollmagent/agents/callback.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory::compact {

const base::Error ErrCompactFailed = adk::sandbox::errs::New(adk::sandbox::errs::Code::CompactFailed, "compact failed");
const base::Error ErrCompactSummaryEmpty =
    adk::sandbox::errs::New(adk::sandbox::errs::Code::CompactFailed, "compact summary is empty");

namespace {

namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;

constexpr std::string_view kChatTaskOpen = "<chat_task>";
constexpr std::string_view kChatTaskClose = "</chat_task>";

// compactResult keeps the completed answer and reasoning of one compaction run, and the text an
// answer that broke off had streamed (the loop completes no broken answer). The agent's task writes
// them; the compaction reads them once the run's queue has closed.
class compactResult final : public agents::NopCallback {
 public:
  void OnContentStart(agents::Channel&) override {
    std::lock_guard l(mu_);
    streamed_.clear();
  }
  void OnContentProgress(agents::Channel&, const std::string& delta) override {
    std::lock_guard l(mu_);
    streamed_ += delta;
  }
  void OnContentComplete(agents::Channel&, const std::string& content) override {
    std::lock_guard l(mu_);
    result_ = content;
    streamed_.clear();
  }
  void OnReasoningComplete(agents::Channel&, const std::string& reasoning, const std::string&) override {
    std::lock_guard l(mu_);
    reasoning_ = reasoning;
  }
  // Result is the completed answer, else what a broken one had streamed.
  std::string Result() const {
    std::lock_guard l(mu_);
    return result_.empty() ? streamed_ : result_;
  }
  std::string Reasoning() const {
    std::lock_guard l(mu_);
    return reasoning_;
  }

 private:
  mutable std::mutex mu_;
  std::string result_;
  std::string streamed_;
  std::string reasoning_;
};

class nopTool final : public agents::Tool {
 public:
  nopTool(llm::Function sig, std::function<std::string()> rejection)
      : sig_(std::move(sig)), rejection_(std::move(rejection)) {}
  agents::ToolOutput Call(agents::Channel&, const agents::ToolArguments&) override {
    return {llm::MakeContent<llm::TextContent>(rejection_ ? rejection_() : prompt::NopToolRejection()), {}};
  }
  llm::Function Signature() const override { return sig_; }

 private:
  llm::Function sig_;
  std::function<std::string()> rejection_;
};

const re2::RE2& blankRuns() {
  static const re2::RE2 re("\n{3,}");
  return re;
}

size_t systemPrefix(const std::vector<llm::Message>& messages) {
  size_t n = 0;
  while (n < messages.size() && messages[n].Role == llm::Role::System) ++n;
  return n;
}

llm::Message userText(std::string text) { return llm::UserMessage(std::move(text)); }

// holdsSummaryBlock: "<summary>" with a "</summary>" after it.
bool holdsSummaryBlock(std::string_view text) {
  const size_t open = text.find("<summary>");
  return open != std::string_view::npos &&
         text.find("</summary>", open + std::string_view("<summary>").size()) != std::string_view::npos;
}

}  // namespace

CompactFunc NewCompactFuncWithPrompt(AgentFactory factory, PromptRenderer promptFn, base::Error emptySummaryErr) {
  if (!emptySummaryErr) emptySummaryErr = ErrCompactSummaryEmpty;
  return [factory = std::move(factory), promptFn = std::move(promptFn), emptySummaryErr](
             const base::Context& ctx, const std::vector<llm::Message>& messages) -> base::Result<std::string> {
    auto log = logs::WithContext(ctx);
    std::vector<llm::Message> conversation(messages.begin() + static_cast<std::ptrdiff_t>(systemPrefix(messages)),
                                           messages.end());
    const bool hasSummary = !conversation.empty() && IsSummaryMessage(conversation.front());
    conversation.push_back(userText(promptFn ? promptFn(hasSummary) : std::string()));
    base::Context runCtx = rer_over::ollmagent::tracing::InjectAttributes(ctx, "dw.scene", "context_compress");

    auto collected = std::make_shared<compactResult>();
    std::shared_ptr<agents::Agent> agent = factory ? factory(conversation, collected) : nullptr;
    if (!agent) {
      log->Warn("compact agent error: no compaction agent");
      return std::unexpected(ErrCompactFailed);
    }
    bool failed = false;
    {
      base::TaskGroup tasks(runCtx);
      auto queue = agents::Run(tasks, runCtx, agent);
      bool stopped = false;
      while (auto msg = queue.Recv(runCtx)) {
        if (stopped) continue;  // the error event is the last one; the rest only drains
        const auto* err = std::get_if<base::Error>(&*msg);
        if (!err) continue;
        // Text cut off by the error is taken only when it holds a whole summary block: a summary
        // that stops half-way must not replace the history.
        if (holdsSummaryBlock(collected->Result())) {
          log->Warnf("compact agent: using partial result despite error: %v", *err);
        } else {
          log->Warnf("compact agent error: %v", *err);
          failed = true;
        }
        stopped = true;
      }
      tasks.Close();
    }
    if (failed) return std::unexpected(ErrCompactFailed);

    std::string result = collected->Result();
    if (result.empty() && !collected->Reasoning().empty()) {
      log->Warn("compact agent: text empty, falling back to reasoning_content");
      result = collected->Reasoning();
    }
    if (result.empty()) {
      log->Warn("compact agent completed without result");
      return std::unexpected(emptySummaryErr);
    }
    if (!base::Contains(result, "<summary>"))
      log->Warnf("[compact] compact output missing <summary> tags, raw length=%d", result.size());
    std::string summary = ExtractSummary(result);
    if (base::TrimSpace(summary).empty()) return std::unexpected(emptySummaryErr);
    return summary;
  };
}

CompactFunc NewCompactFunc(AgentFactory factory) {
  return NewCompactFuncWithPrompt(std::move(factory), prompt::CompactPrompt, ErrCompactFailed);
}

CompactFunc NewIMCompactFunc(AgentFactory factory) {
  return NewCompactFuncWithPrompt(std::move(factory), prompt::IMCompactPrompt, ErrCompactSummaryEmpty);
}

std::string ExtractSummary(std::string_view answer) {
  std::string s(answer);
  const size_t aOpen = s.find("<analysis>");
  const size_t aClose = s.find("</analysis>");
  // A closing tag before the opening one encloses nothing: the text is left as it is.
  if (aOpen != std::string::npos && aClose != std::string::npos && aClose > aOpen)
    s.erase(aOpen, aClose + std::string_view("</analysis>").size() - aOpen);
  const size_t sOpen = s.find("<summary>");
  const size_t sClose = s.rfind("</summary>");
  if (sOpen != std::string::npos && sClose != std::string::npos && sOpen < sClose) {
    const size_t from = sOpen + std::string_view("<summary>").size();
    s = sClose >= from ? s.substr(from, sClose - from) : std::string();
  }
  re2::RE2::GlobalReplace(&s, blankRuns(), "\n\n");
  return std::string(base::TrimSpace(s));
}

bool IsSummaryMessage(const llm::Message& msg) {
  if (msg.Role != llm::Role::User) return false;
  const std::string text = msg.Content ? msg.Content->Text() : std::string();
  std::string_view rest = base::TrimSpace(text);
  while (true) {
    if (rest.starts_with(prompt::kSummaryUserMessagePrefix) || rest.starts_with(prompt::kIMSummaryUserMessagePrefix))
      return true;
    std::string_view close;
    if (rest.starts_with("<system_reminder>")) {
      close = "</system_reminder>";
    } else if (rest.starts_with("<attached_files>")) {
      close = "</attached_files>";
    } else {
      return false;
    }
    const size_t at = rest.find(close);
    if (at == std::string_view::npos) return false;
    rest = base::TrimSpace(rest.substr(at + close.size()));
  }
}

std::string RenderSummaryUserMessage(std::string_view summary) {
  if (summary.starts_with(prompt::kSummaryUserMessagePrefix)) return std::string(summary);
  return prompt::SummaryUserMessage(summary);
}

std::string RenderIMSummaryUserMessage(std::string_view summary) {
  if (summary.starts_with(prompt::kIMSummaryUserMessagePrefix)) return std::string(summary);
  return prompt::IMSummaryUserMessage(summary);
}

std::vector<llm::Message> SpliceCompactedContextWithRenderer(const std::vector<llm::Message>& messages,
                                                             std::string_view summary, const SummaryRenderer& render,
                                                             const std::vector<std::string>& extraTexts) {
  if (summary.empty()) return messages;
  std::vector<llm::Message> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(systemPrefix(messages)));
  out.push_back(userText(render(summary)));
  for (const auto& t : extraTexts) {
    auto trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) out.push_back(userText(std::string(trimmed)));
  }
  return out;
}

std::vector<llm::Message> SpliceIMCompactedContext(const std::vector<llm::Message>& messages, std::string_view summary) {
  if (summary.empty()) return messages;
  std::vector<llm::Message> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(systemPrefix(messages)));
  out.push_back(userText(prompt::IMSummaryUserMessage(summary)));
  return out;
}

std::pair<int, std::string> FindLatestChatTask(const std::vector<llm::Message>& messages) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].Role != llm::Role::User) continue;
    std::string text = messages[i].Text();
    if (base::Contains(text, kChatTaskOpen) && base::Contains(text, kChatTaskClose))
      return {static_cast<int>(i), std::move(text)};
  }
  return {-1, ""};
}

std::string ComposeGroupChatSummaryUserMessageWithRenderer(std::string_view summary, std::string_view chatTask,
                                                           const SummaryRenderer& render) {
  std::string out = render(summary);
  if (chatTask.empty()) return out;
  out += "\n\n以下是当前群聊任务:\n\n";
  out += chatTask;
  return out;
}

std::vector<llm::Message> SpliceGroupChatCompactedContextWithRenderer(const std::vector<llm::Message>& messages,
                                                                      std::string_view summary,
                                                                      const SummaryRenderer& render) {
  if (summary.empty()) return messages;
  auto [at, task] = FindLatestChatTask(messages);
  if (at < 0 || task.empty()) return SpliceCompactedContextWithRenderer(messages, summary, render, {});
  std::vector<llm::Message> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(systemPrefix(messages)));
  out.push_back(userText(ComposeGroupChatSummaryUserMessageWithRenderer(summary, task, render)));
  return out;
}

std::optional<std::string> SummaryMessageText(const std::vector<llm::Message>& messages) {
  for (const auto& m : messages)
    if (IsSummaryMessage(m)) return m.Text();
  return std::nullopt;
}

std::vector<agents::ToolPtr> NopToolsWithRejection(const std::vector<agents::ToolPtr>& tools,
                                                   std::function<std::string()> rejection) {
  std::vector<agents::ToolPtr> out;
  for (const auto& t : tools)
    if (t) out.push_back(std::make_shared<nopTool>(t->Signature(), rejection));
  return out;
}

}  // namespace adk::internal::messagehistory::compact
