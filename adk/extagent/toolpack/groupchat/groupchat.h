// The group chat a run belongs to, as the host that runs group chats supplies it, and the members
// tool that lists the chat's members for the model. Nothing in this program supplies a chat: the
// tool is offered only when the host gives one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adk/extagent/common/user_input.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::groupchat {

namespace agents = rer_over::ollmagent::agents;

// MemberRole: 1 the owner, 2 an administrator, anything else an ordinary member.
using MemberRole = int64_t;
inline constexpr MemberRole MemberRoleOwner = 1;
inline constexpr MemberRole MemberRoleAdmin = 2;

// ChannelMember is one member of a group chat; MemberType "agent" marks an agent.
struct ChannelMember {
  std::string MemberID;
  std::string UserID;
  std::string AgentID;
  std::string MemberType;
  MemberRole Role = 0;
  std::string Nickname;
  static constexpr std::string_view kRecordName = "ChannelMember";
  static constexpr std::string_view kRecordPackage = "groupchat";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("member_id", s.MemberID);
    v("user_id", s.UserID, base::record::OmitEmpty);
    v("agent_id", s.AgentID, base::record::OmitEmpty);
    v("member_type", s.MemberType);
    v("role", s.Role);
    v("nickname", s.Nickname);
  }
};

// MemberLister is what the members tool asks of a chat.
class MemberLister {
 public:
  virtual ~MemberLister() = default;
  virtual base::Result<std::vector<ChannelMember>> ListMembers(const base::Context& ctx) = 0;
};

// GroupChatProvider is the group chat of a run.
class GroupChatProvider : public MemberLister {
 public:
  virtual std::string GetChannelID() = 0;
  virtual std::string GetChannelName() = 0;
  // GetNewMessages are the chat's messages the agent has not seen yet.
  virtual base::Result<std::vector<common::GroupChatMessage>> GetNewMessages(const base::Context& ctx) = 0;
};

// MembersTool answers the model's "who is in this chat" with one line per member; every failure is
// a text for the model.
class MembersTool final : public agents::Tool {
 public:
  std::shared_ptr<MemberLister> Provider;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

namespace internal {
// doListMembers is the member list as the model reads it.
std::string doListMembers(const base::Context& ctx, MemberLister* provider);
}  // namespace internal

}  // namespace adk::extagent::toolpack::groupchat
