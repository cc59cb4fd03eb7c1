#include "adk/internal/toolcall/toolcall.h"

#include <gtest/gtest.h>

namespace adk::internal::toolcall {
namespace {

namespace llm = rer_over::ollmagent::llm;

llm::Message callsMsg(std::vector<std::string> ids, std::string text = "") {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  for (auto& id : ids) m.ToolCalls.push_back({.ID = id, .Function = {"lookup", "{}"}});
  return m;
}
llm::Message resultMsg(std::string id) {
  llm::Message m;
  m.Role = llm::Role::Tool;
  m.ToolCallID = std::move(id);
  m.Content = llm::MakeContent<llm::TextContent>("r");
  return m;
}

TEST(FilterEmptyIDs, CleanHistoryIsTheSameList) {
  auto in = std::make_shared<const Messages>(Messages{llm::UserMessage("q"), callsMsg({"a"}), resultMsg("a")});
  EXPECT_EQ(FilterEmptyIDs(in), in);
}

TEST(FilterEmptyIDs, DropsWhatHasNoID) {
  auto in = std::make_shared<const Messages>(Messages{llm::UserMessage("q"), callsMsg({"a", ""}), resultMsg("a"),
                                                      resultMsg(""), callsMsg({""}), callsMsg({""}, "kept text")});
  auto out = FilterEmptyIDs(in);
  ASSERT_NE(out, in);
  ASSERT_EQ(out->size(), 4u);
  EXPECT_EQ((*out)[1].ToolCalls.size(), 1u);
  EXPECT_EQ((*out)[2].ToolCallID, "a");
  EXPECT_EQ((*out)[3].Text(), "kept text");
  EXPECT_TRUE((*out)[3].ToolCalls.empty());
  EXPECT_EQ((*in)[1].ToolCalls.size(), 2u) << "the input stays as it was";
}

}  // namespace
}  // namespace adk::internal::toolcall
