// The history rebuild: a session's stored agent-UI events turned into the model messages an
// extension agent starts from. One pass over the events (after PrepareHistory of systeminject)
// keeps the assistant turn being read, the user turns, the calls whose result waits for the
// user's authorisation and the hidden contexts queued behind them; each component type has its
// handler (text, reasoning, recall, skill change, plan review, hidden context, tool call, approved
// command and file results, compaction).
//
//   auto msgs = history::BuildHistoryMessagesV2(ctx, events, {.ExtensionReplay = true});
//
// The build never fails: unreadable payloads are logged and skipped. It does not add the plan and
// mode reminders nor rebuild group-chat inputs from their channel messages, and it resolves no
// cloud-document metadata: the turn is rendered from its own members.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/extensionmanager/services.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "base/context.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/qvoclients/credentials/credentials.h"

// The host's executor of the files family (adk/extagent/hostops/files.h), held by
// pointer here.
namespace adk::extagent::common {
class FileExecutor;
}  // namespace adk::extagent::common

namespace adk::extagent::history {

namespace llm = rer_over::ollmagent::llm;
namespace em = extensionmanager;

// AuthPendingPlaceholder is the recorded result of a call that waits for the user's authorisation.
inline constexpr std::string_view AuthPendingPlaceholder = "操作未执行，等待用户授权中";
// ForceStopNote opens the next user turn after a run the user stopped.
inline constexpr std::string_view ForceStopNote =
    "<system_note>用户上一轮停止的是生成输出；先前启动的后台进程仍在运行，除非本轮明确要求结束它们。</system_note>\n";
// CloudDocDeliveryReminder ends every ordinary user turn when files are delivered as cloud documents.
inline constexpr std::string_view CloudDocDeliveryReminder =
    "\n<system_reminder>生成非图片文件后必须使用 share_file 上传并交付云文档；不要自行粘贴云文档或本地路径。上传失败时说明失败。</system_reminder>";
// KeptWindowSummaryFormat frames a summary followed by the recent window a compaction kept.
inline constexpr std::string_view KeptWindowSummaryOpen =
    "The conversation history before this point was compacted into the following summary:\n\n<summary>\n";
inline constexpr std::string_view KeptWindowSummaryClose = "\n</summary>";

// BashHistoryRenderer renders an approved command's result.
using BashHistoryRenderFunc = std::function<llm::ContentPtr(const base::Context&, const toolpack::bash::Args&,
                                                          const toolpack::bash::BashExecEndPayload&)>;

struct HistoryBuildOptions {
  BashHistoryRenderFunc BashHistoryRenderer;  // may be empty
  bool DeliverFilesAsCloudDoc = false;
  // ExtensionReplay: reasoning without text is a message of its own, an unbatched call may join the
  // assistant message before it by its index, and a compaction may keep its recent window.
  bool ExtensionReplay = false;
  std::shared_ptr<const em::ASTChecker> DesktopBashChecker;  // may be null
  rer_over::qvoclients::credentials::CredentialPtr Cred;
  bool GroupChatHistory = false;
  std::shared_ptr<const em::ASTChecker> BashChecker;  // may be null
  std::string OsType;
  std::string WorkDir;
  std::string ModeReminderWorkspace;  // empty: no plan path tracking
  std::shared_ptr<common::FileExecutor> PlanFileReader;
};

std::vector<llm::Message> BuildHistoryMessagesV2(const base::Context& ctx, const common::EventList& events,
                                                 const HistoryBuildOptions& opts);

}  // namespace adk::extagent::history
