#include "rer-over/qvoclients/publicapi/message_item.h"

#include <gtest/gtest.h>

namespace rer_over::qvoclients::publicapi {
namespace {

TEST(PublicAPIMessageItem, MarshalsKeysInOrderAndLeavesOutEmptyExtra) {
  MessageItem m{.Event = "component.end",
                .GroupID = "5",
                .Data = R"({ "a" : "<b>" })",
                .MessageID = "7",
                .MessageStatus = 1,
                .CreateTime = 1700000000000};
  EXPECT_EQ(MarshalMessageItem(m),
            R"({"event":"component.end","group_id":"5","data":{"a":"\u003cb\u003e"},"message_id":"7",)"
            R"("message_status":1,"create_time":1700000000000})");
  m.Extra = "[1, 2]";
  EXPECT_EQ(MarshalMessageItem(m).substr(MarshalMessageItem(m).size() - 15), R"(,"extra":[1,2]})");
}

}  // namespace
}  // namespace rer_over::qvoclients::publicapi
