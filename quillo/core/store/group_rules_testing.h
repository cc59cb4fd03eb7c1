// CheckGroupRules runs the event-group rules that every conversation store follows against one
// store: the tests of each implementation call it with a store of their own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillo/core/store/store.h"
#include "testsupport/ok.h"

namespace quillo::core::store::testing {

struct GroupRulesTarget {
  ConversationStore* Store = nullptr;
  std::string SessionID;                    // a session the store holds
  std::function<std::string()> NewGroupID;  // a fresh group id of the form the store accepts
};

// committedTypes is what the session's history holds of one group: the records' event types.
inline std::vector<std::string> committedTypes(const GroupRulesTarget& t, const std::string& groupID) {
  std::vector<std::string> out;
  auto recs = t.Store->ReadContinuation(base::Context::Background(), t.SessionID);
  EXPECT_TRUE(recs.has_value()) << (recs ? "" : recs.error().Text());
  if (!recs) return out;
  for (const auto& r : *recs) {
    if (r.GroupID == groupID) out.push_back(r.EventType);
  }
  return out;
}

inline void CheckGroupRules(const GroupRulesTarget& t) {
  const auto ctx = base::Context::Background();
  const std::string& sid = t.SessionID;
  auto rec = [](std::string type) { return EventRecord{.EventType = std::move(type), .Data = "{}"}; };
  using types = std::vector<std::string>;

  struct rule {
    const char* name;
    std::function<void(const std::string& gid)> check;
  };
  const rule rules[] = {
      {"begin twice fails naming the group and keeps what it buffered",
       [&](const std::string& gid) {
         ASSERT_OK(t.Store->BeginGroup(ctx, sid, gid));
         ASSERT_OK(t.Store->AppendEvent(ctx, sid, gid, rec("user.input")));
         base::Error again = t.Store->BeginGroup(ctx, sid, gid);
         EXPECT_TRUE(base::Is(again, ErrGroupNotActive));
         EXPECT_EQ(again.Text(), "group not active: " + gid);
         ASSERT_OK(t.Store->CommitGroup(ctx, sid, gid, rec("run.end")));
         EXPECT_EQ(committedTypes(t, gid), (types{"user.input", "run.end"}));
       }},
      {"transient events are dropped from an open group and refused by a closed one",
       [&](const std::string& gid) {
         base::Error closed = t.Store->AppendEvent(ctx, sid, gid, rec("warning"));
         EXPECT_TRUE(base::Is(closed, ErrGroupNotActive));
         EXPECT_EQ(closed.Text(), "group not active");
         ASSERT_OK(t.Store->BeginGroup(ctx, sid, gid));
         for (const char* type : {"warning", "error", "component.content"}) {
           EXPECT_OK(t.Store->AppendEvent(ctx, sid, gid, rec(type))) << type;
         }
         ASSERT_OK(t.Store->AppendEvent(ctx, sid, gid, rec("component.end")));
         ASSERT_OK(t.Store->CommitGroup(ctx, sid, gid, EventRecord{}));
         EXPECT_EQ(committedTypes(t, gid), (types{"component.end"}));
       }},
      {"an empty final record appends nothing",
       [&](const std::string& gid) {
         ASSERT_OK(t.Store->BeginGroup(ctx, sid, gid));
         ASSERT_OK(t.Store->AppendEvent(ctx, sid, gid, rec("user.input")));
         ASSERT_OK(t.Store->CommitGroup(ctx, sid, gid, EventRecord{}));
         EXPECT_EQ(committedTypes(t, gid), (types{"user.input"}));
       }},
      {"a final record for a group that is not open fails; an empty one succeeds",
       [&](const std::string& gid) {
         EXPECT_TRUE(base::Is(t.Store->CommitGroup(ctx, sid, gid, rec("run.end")), ErrGroupNotActive));
         EXPECT_OK(t.Store->CommitGroup(ctx, sid, gid, EventRecord{}));
         EXPECT_EQ(committedTypes(t, gid), types{});
       }},
      {"abort drops the open group; aborting an unknown group succeeds",
       [&](const std::string& gid) {
         EXPECT_OK(t.Store->AbortGroup(ctx, sid, gid));
         ASSERT_OK(t.Store->BeginGroup(ctx, sid, gid));
         ASSERT_OK(t.Store->AppendEvent(ctx, sid, gid, rec("user.input")));
         ASSERT_OK(t.Store->AbortGroup(ctx, sid, gid));
         EXPECT_TRUE(base::Is(t.Store->AppendEvent(ctx, sid, gid, rec("user.input")), ErrGroupNotActive));
         EXPECT_EQ(committedTypes(t, gid), types{});
       }},
      {"two groups of one session are open at once",
       [&](const std::string& gid) {
         const std::string other = t.NewGroupID();
         ASSERT_OK(t.Store->BeginGroup(ctx, sid, gid));
         ASSERT_OK(t.Store->BeginGroup(ctx, sid, other));
         ASSERT_OK(t.Store->AppendEvent(ctx, sid, other, rec("user.input")));
         ASSERT_OK(t.Store->AppendEvent(ctx, sid, gid, rec("component.end")));
         ASSERT_OK(t.Store->CommitGroup(ctx, sid, other, EventRecord{}));
         ASSERT_OK(t.Store->CommitGroup(ctx, sid, gid, EventRecord{}));
         EXPECT_EQ(committedTypes(t, gid), (types{"component.end"}));
         EXPECT_EQ(committedTypes(t, other), (types{"user.input"}));
       }},
      {"an ended context changes nothing",
       [&](const std::string& gid) {
         auto [done, cancel] = base::WithCancel(ctx);
         cancel();
         EXPECT_TRUE(base::Is(t.Store->BeginGroup(done, sid, gid), base::Canceled));
         ASSERT_OK(t.Store->BeginGroup(ctx, sid, gid));
         EXPECT_TRUE(base::Is(t.Store->AppendEvent(done, sid, gid, rec("user.input")), base::Canceled));
         EXPECT_TRUE(base::Is(t.Store->AbortGroup(done, sid, gid), base::Canceled));
         ASSERT_OK(t.Store->CommitGroup(ctx, sid, gid, EventRecord{}));
         EXPECT_EQ(committedTypes(t, gid), types{});
       }},
  };
  for (const auto& r : rules) {
    SCOPED_TRACE(r.name);
    r.check(t.NewGroupID());
  }
}

}  // namespace quillo::core::store::testing
