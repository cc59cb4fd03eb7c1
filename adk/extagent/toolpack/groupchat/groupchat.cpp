#include "adk/extagent/toolpack/groupchat/groupchat.h"

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::groupchat {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;

struct membersArgs {
  std::string Action;
  static constexpr std::string_view kRecordName = "membersArgs";
  static constexpr std::string_view kRecordPackage = "groupchat";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
  }
};

base::Result<std::string> parseMembersArgs(const agents::ToolArguments& args) {
  auto decoded = cards::DecodeArguments<membersArgs>(args);
  if (!decoded) return std::unexpected(base::Errorf("参数解析失败: %w", decoded.error()));
  if (decoded->Action.empty()) return std::unexpected(base::New("缺少 action 参数"));
  return std::move(decoded->Action);
}

}  // namespace

namespace internal {

std::string doListMembers(const base::Context& ctx, MemberLister* provider) {
  auto log = logs::WithContext(ctx);
  if (!provider) {
    log->Warn("[group_chat] list_members provider is nil");
    return "当前群聊成员信息暂不可用。";
  }
  auto members = provider->ListMembers(ctx);
  if (!members) {
    log->WithError(members.error())->Error("[group_chat] list_members failed");
    return "获取群成员列表失败: " + members.error().Text();
  }
  if (members->empty()) {
    log->Debug("[group_chat] list_members returned no members");
    return "当前群聊暂无成员信息。";
  }
  log->Debug(base::Sprintf("[group_chat] list_members success: members=%d", int64_t(members->size())));
  std::string out = base::Sprintf("当前群聊共 %d 名成员：\n", int64_t(members->size()));
  for (const auto& m : *members) {
    const std::string role = m.Role == MemberRoleOwner ? ", 群主" : m.Role == MemberRoleAdmin ? ", 管理员" : "";
    if (m.MemberType == "agent") {
      out += base::Sprintf("- %s (agent_id=%s, 智能体%s)\n", m.Nickname, m.AgentID, role);
    } else {
      out += base::Sprintf("- %s (user_id=%s%s)\n", m.Nickname, m.UserID, role);
    }
  }
  return out;
}

}  // namespace internal

llm::Function MembersTool::Signature() const {
  llm::Function f;
  f.Name = "members";
  f.Description = prompt::groupChatTmpl("members_description");
  auto props = std::make_shared<llm::PropertyMap>();
  props->Set("action", llm::ObjectProperty{.Type = "string",
                                           .Description = prompt::groupChatTmpl("members_action_arg"),
                                           .Enum = {"list_members"}});
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"action"};
  return f;
}

agents::ToolOutput MembersTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto action = parseMembersArgs(args);
  if (!action) return cards::Text(action.error().Text());
  if (*action == "list_members") return cards::Text(internal::doListMembers(ch.Context(), Provider.get()));
  return cards::Text(base::Sprintf("不支持的操作: %s，可用操作: list_members", *action));
}

}  // namespace adk::extagent::toolpack::groupchat
