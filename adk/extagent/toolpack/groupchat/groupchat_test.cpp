#include "adk/extagent/toolpack/groupchat/groupchat.h"

#include <gtest/gtest.h>

#include "adk/extagent/toolpack/cards/cards_testing.h"

namespace adk::extagent::toolpack::groupchat {
namespace {

using cards::testing::Args;
using cards::testing::TextOf;

class fakeMembers final : public MemberLister {
 public:
  base::Result<std::vector<ChannelMember>> Answer;
  base::Result<std::vector<ChannelMember>> ListMembers(const base::Context&) override { return Answer; }
};

TEST(MembersTool, ListsEachMemberWithKindAndRole) {
  auto provider = std::make_shared<fakeMembers>();
  provider->Answer = std::vector<ChannelMember>{
      {.MemberID = "m1", .AgentID = "ag1", .MemberType = "agent", .Role = 2, .Nickname = "助手"},
      {.MemberID = "m2", .UserID = "u2", .MemberType = "user", .Role = 1, .Nickname = "老王"},
      {.MemberID = "m3", .UserID = "u3", .MemberType = "Agent", .Role = 0, .Nickname = "小李"},
  };
  MembersTool tool;
  tool.Provider = provider;
  extagent::testing::EventChannel ch;
  EXPECT_EQ(TextOf(tool.Call(ch, Args(R"({"action":"list_members"})"))),
            "当前群聊共 3 名成员：\n"
            "- 助手 (agent_id=ag1, 智能体, 管理员)\n"
            "- 老王 (user_id=u2, 群主)\n"
            "- 小李 (user_id=u3)\n");
  provider->Answer = std::vector<ChannelMember>{};
  EXPECT_EQ(TextOf(tool.Call(ch, Args(R"({"action":"list_members"})"))), "当前群聊暂无成员信息。");
  provider->Answer = std::unexpected(base::New("timeout"));
  EXPECT_EQ(TextOf(tool.Call(ch, Args(R"({"action":"list_members"})"))), "获取群成员列表失败: timeout");
  tool.Provider = nullptr;
  EXPECT_EQ(TextOf(tool.Call(ch, Args(R"({"action":"list_members"})"))), "当前群聊成员信息暂不可用。");
}

TEST(MembersTool, ArgumentProblemsAreTexts) {
  MembersTool tool;
  extagent::testing::EventChannel ch;
  EXPECT_EQ(TextOf(tool.Call(ch, Args(R"({"action":"list"})"))), "不支持的操作: list，可用操作: list_members");
  EXPECT_EQ(TextOf(tool.Call(ch, Args("{}"))), "缺少 action 参数");
  auto out = tool.Call(ch, Args(R"({"action":3})"));
  EXPECT_TRUE(TextOf(out).starts_with("参数解析失败: decode ")) << TextOf(out);
  EXPECT_NE(TextOf(out).find("got a number"), std::string::npos) << TextOf(out);
  EXPECT_FALSE(out.Err);
}

}  // namespace
}  // namespace adk::extagent::toolpack::groupchat
