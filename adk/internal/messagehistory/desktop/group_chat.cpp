#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/prompt/structured_input.h"
#include "adk/internal/messagehistory/desktop/compactor.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory::desktop {

namespace {

namespace ec = adk::extagent::common;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
using compactor_llm::Message;
using rer_over::qvoclients::credentials::CredentialPtr;

constexpr std::string_view kGroupChatInstructions =
    "- 只回复触发消息（trigger_message）；追赶消息（catch_up_messages）仅作为背景参考，不要回复它们，也不要分析本提示的结构。\n"
    "- 当消息带有引用（quote）时，先结合引用内容判断用户的意图，再作答。\n"
    "- 群聊中不提供云文档能力，严禁在群聊中执行任何云文档操作。\n"
    "- 删除操作必须由一条引用了确认内容的消息来确认；没有引用时，即使口头同意也不允许删除。\n";

std::string xmlOf(std::string_view s) { return prompt::xmlText(s); }

void writeReferenceBlock(const base::Context& ctx, const CredentialPtr& cred, std::string& b, bool includeReminder,
                         const std::vector<std::string>& refs, const std::vector<std::string>& fileIDs) {
  auto docs = adk::extagent::desktopcommon::ResolveCloudDocMetas(ctx, cred, fileIDs);
  b += prompt::FormatUserInput("", refs, docs, std::nullopt, "", std::nullopt, includeReminder && docs.empty(), false);
}

void writeSenderTimeContent(std::string& b, const ec::GroupChatMessage& m) {
  b += "<sender>\n<id>" + xmlOf(m.SenderID) + "</id>\n<name>" + xmlOf(m.Name) + "</name>\n</sender>\n";
  b += "<time>" + xmlOf(m.Time) + "</time>\n";
  b += "<content>" + xmlOf(m.Content) + "</content>\n";
}

void writeGroupMessageXML(const base::Context& ctx, const CredentialPtr& cred, std::string& b, bool includeReminder,
                          const ec::GroupChatMessage& m) {
  b += "<message>\n";
  writeSenderTimeContent(b, m);
  if (m.Quote) {
    b += "<quote>\n";
    writeSenderTimeContent(b, *m.Quote);
    if (!m.Quote->Refs.empty() || !m.Quote->RefsFileIDs.empty())
      writeReferenceBlock(ctx, cred, b, false, m.Quote->Refs, m.Quote->RefsFileIDs);
    b += "</quote>\n";
  }
  if (!m.Refs.empty() || !m.RefsFileIDs.empty()) writeReferenceBlock(ctx, cred, b, includeReminder, m.Refs, m.RefsFileIDs);
  b += "</message>\n";
}

std::vector<Message> buildInheritedMessages(const base::Context& ctx, const CredentialPtr& cred, const ec::UserInput& in) {
  if (base::TrimSpace(in.Text).empty() && in.Refs.empty() && in.RefsFileID.empty()) return {};
  std::string b = "<inherited_messages>\n<message>\n<content>" + xmlOf(in.Text) + "</content>\n";
  if (!in.Refs.empty() || !in.RefsFileID.empty()) writeReferenceBlock(ctx, cred, b, false, in.Refs, in.RefsFileID);
  b += "</message>\n</inherited_messages>";
  return {compactor_llm::UserMessage(std::move(b))};
}

double groupRatio(int64_t before, int64_t after) {
  return before < 1 ? 0.0 : static_cast<double>(after) * 100.0 / static_cast<double>(before);
}

}  // namespace

std::vector<Message> BuildGroupChatUserInputMessages(const base::Context& ctx, const CredentialPtr& cred, bool inherit,
                                                     bool includeReminder, const ec::UserInput& in) {
  if (!in.ChannelMessages.empty())
    return BuildGroupChatMessages(ctx, cred, in.RuntimeGroupChatMessages(), includeReminder);
  if (!inherit) return {};
  return buildInheritedMessages(ctx, cred, in);
}

std::vector<Message> BuildGroupChatMessages(const base::Context& ctx, const CredentialPtr& cred,
                                            const std::vector<ec::GroupChatMessage>& messages, bool includeReminder) {
  auto log = logs::WithContext(ctx);
  if (messages.empty()) {
    log->Debug("[group_chat] BuildGroupChatMessages: no messages");
    return {};
  }
  log->Debugf("[group_chat] building message prompt: messages=%d, include_reminder=%v", messages.size(), includeReminder);
  std::string b = "<chat_task>\n<instructions>\n";
  b += kGroupChatInstructions;
  b += "</instructions>\n";
  if (messages.size() >= 2) {
    b += "<catch_up_messages>\n";
    for (size_t i = 0; i + 1 < messages.size(); ++i) writeGroupMessageXML(ctx, cred, b, false, messages[i]);
    b += "</catch_up_messages>\n";
  }
  b += "<trigger_message>\n";
  writeGroupMessageXML(ctx, cred, b, includeReminder, messages.back());
  b += "</trigger_message>\n</chat_task>";
  return {compactor_llm::UserMessage(std::move(b))};
}

std::string WriteHistoryFile(const base::Context& ctx, const HistoryWriter& writer, const std::vector<Message>& messages,
                             const base::Clock& clock) {
  if (!writer) return "";
  std::string text;
  for (const auto& m : messages) {
    if (m.Role == compactor_llm::Role::System) continue;
    const std::string t = m.Text();
    if (t.empty()) continue;
    if (m.Role == compactor_llm::Role::User) text += "[user] " + t + "\n";
    if (m.Role == compactor_llm::Role::Assistant) text += "[assistant] " + t + "\n";
  }
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const std::string path = ".chat_history/compressed_" + std::to_string(ns) + ".txt";
  auto got = writer(ctx, ec::WriteFileParams{.Path = path, .Content = std::move(text), .Mode = "write"});
  if (!got) {
    logs::WithContext(ctx)->WithError(got.error())->Warn(
        "[group_chat_compactor] WriteHistoryFile failed, skipping file reference");
    return "";
  }
  return got->Path.empty() ? path : got->Path;
}

ContextCompactor::Outcome ContextCompactor::GroupChatCompactMessages(const base::Context& ctx,
                                                                     const std::vector<Message>& messages,
                                                                     compactor_agents::Channel* ch) {
  auto log = logs::WithContext(ctx);
  const int64_t before = countTokens(messages);
  auto component =
      startEvent(ctx, ch, {.Brief = prompt::CompactBrief(), .TokenCount = before, .TokenBudget = tokenBudget_});
  log->Debugf("[context_compactor] group chat compact start: msgs=%d, token_count=%d, token_budget=%d", messages.size(),
              before, tokenBudget_);

  // The compacted part ends at the latest chat task, unless only system messages stand before it.
  size_t cut = messages.size();
  const auto [task, taskText] = compact::FindLatestChatTask(messages);
  if (task >= 0) {
    bool conversation = false;
    for (int i = 0; i < task; ++i) conversation = conversation || messages[size_t(i)].Role != compactor_llm::Role::System;
    if (conversation) cut = size_t(task);
  }
  std::vector<Message> head(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(cut));
  std::vector<Message> stripped;
  for (const auto& m : head) {
    if (m.Role == compactor_llm::Role::System || m.Role == compactor_llm::Role::User ||
        (m.Role == compactor_llm::Role::Assistant && m.ToolCalls.empty()))
      stripped.push_back(m);
  }
  std::string path;
  if (historyWriter_) {
    path = WriteHistoryFile(ctx, historyWriter_, stripped, clock_ ? *clock_ : base::RealClock());
    log->Infof("[context_compactor] group chat history file: path=%q, stripped_msgs=%d", path, stripped.size());
  } else {
    log->Warn("[context_compactor] group chat historyWriter is nil, skipping history file");
  }

  base::Result<std::string> summary = compactor_ ? compactor_(ctx, head) : std::unexpected(compact::ErrCompactFailed);
  if (!summary || summary->empty()) {
    if (component) {
      CompressingEndPayload end{
          .Executed = false, .Reason = "failed", .Err = prompt::CompactError(), .OriginalTokens = before};
      endEvent(*component, ch, end, "", "", {});
    }
    log->Warnf("[context_compactor] group chat compact failed, msgs=%d, original_tokens=%d", messages.size(), before);
    recordFailure(summary ? base::Error() : summary.error());
    settleCompaction(before);
    return {};
  }
  std::string text = *summary;
  if (!path.empty()) text += "\n\n[群聊历史文本记录: " + path + "]";
  std::vector<Message> next =
      compact::SpliceGroupChatCompactedContextWithRenderer(messages, text, compact::RenderSummaryUserMessage);
  // The reported summary is the summary (with its file reference), as the plain compaction reports
  // it: a rebuild restores the summary message from it, and the chat task comes back from its own
  // stored turn rather than twice.
  const int64_t after = countTokens(next);
  tokenusage::SetContextSnapshot(usage_.get(), after, contextLimit_, tokenBudget_);
  if (component) {
    CompressingEndPayload end{.Executed = true,
                              .Reason = "compacted",
                              .OriginalTokens = before,
                              .CompactedTokens = after,
                              .Summary = text};
    endEvent(*component, ch, end, "", "", {});
  }
  settleCompaction(after);
  log->Infof(
      "[context_compactor] group chat compact success: msgs=%d->%d, original_tokens=%d, compacted_tokens=%d, "
      "ratio=%.1f%%",
      messages.size(), next.size(), before, after, groupRatio(before, after));
  return {std::move(next), true};
}

}  // namespace adk::internal::messagehistory::desktop
