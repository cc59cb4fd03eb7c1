// The cloud read leg over an in-process backend: page requests, item mapping, validation, the
// continuation, refused writes and the classification of backend failures.
#include "quillo/core/store/rollout/cloud_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>

#include "base/fmt.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "quillo/core/store/rollout/rollout_testing.h"
#include "testsupport/ok.h"

namespace quillo::core::store::rollout::cloud_store_test {
namespace {

using serverapi::ArchiveEvent;
using serverapi::ContinuationGroupResult;
using serverapi::MessageGroup;
using serverapi::MessageGroupPage;
using serverapi::MessageGroupPageQuery;
using testing::Ctx;
using testing::IDs;

// groupsAPI answers from the handlers and records every page request.
class groupsAPI : public serverapi::CloudGroupAPI {
 public:
  std::function<base::Result<MessageGroupPage>(const MessageGroupPageQuery&)> page;
  std::function<base::Result<ContinuationGroupResult>()> continuation;

  base::Result<ContinuationGroupResult> ReadContinuationGroups(const base::Context&, const std::string& sessionID,
                                                               const std::string& revision) override {
    std::lock_guard l(mu_);
    continuationCalls.push_back(sessionID + "|" + revision);
    return continuation();
  }
  base::Result<MessageGroupPage> ReadMessageGroupPage(const base::Context&, const std::string&,
                                                      const MessageGroupPageQuery& q) override {
    std::lock_guard l(mu_);
    pageCalls.push_back(q);
    return page(q);
  }
  base::Error UploadMessageGroup(const base::Context&, const std::string&, const std::string&,
                                 const std::vector<ArchiveEvent>&) override {
    ADD_FAILURE() << "the read leg never uploads";
    return {};
  }

  std::vector<MessageGroupPageQuery> pageCalls;
  std::vector<std::string> continuationCalls;

 private:
  std::mutex mu_;
};

ArchiveEvent event(int64_t id, int64_t group, int8_t status = 0, std::string type = "message") {
  return ArchiveEvent{.Event = std::move(type),
                      .GroupID = std::to_string(group),
                      .MessageID = std::to_string(id),
                      .MessageStatus = status,
                      .Data = "{\"n\":" + std::to_string(id) + "}",
                      .CreatedAt = base::FromUnixMilli(1700000000000 + id)};
}

MessageGroup group(int64_t id, std::vector<ArchiveEvent> events) {
  return MessageGroup{.GroupID = std::to_string(id), .Events = std::move(events)};
}

struct cloudLeg {
  std::shared_ptr<groupsAPI> api = std::make_shared<groupsAPI>();
  std::shared_ptr<RolloutStore> store;
  cloudLeg() {
    auto made = NewCloudRolloutStore(api);
    EXPECT_OK(made);
    store = made.value_or(nullptr);
  }
};

TEST(RolloutCloudLeg, MissingClientIsRefused) {
  auto made = NewCloudRolloutStore(nullptr);
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), ErrInvalidArgument));
  EXPECT_EQ(made.error().Text(), "rollout: invalid argument: cloud store requires serverapi client");
}

TEST(RolloutCloudLeg, QueryAsksForAtMostTenGroupsAndMapsEvents) {
  cloudLeg leg;
  // Newest first, as the backend answers; one event names another group than its enclosing one.
  leg.api->page = [](const MessageGroupPageQuery&) -> base::Result<MessageGroupPage> {
    ArchiveEvent foreign = event(4, 2);
    return MessageGroupPage{.Groups = {group(9, {event(7, 9), event(6, 9)}), group(5, {event(5, 5), foreign})},
                            .Total = 4,
                            .NextCursor = "5",
                            .HasMore = true,
                            .Revision = "r1"};
  };
  for (int limit : {25, 10, 3}) {
    auto page = leg.store->Query(Ctx(), {.SessionID = "s1", .Limit = limit, .Cursor = "42"});
    ASSERT_OK(page);
    EXPECT_EQ(leg.api->pageCalls.back().Limit, std::min(limit, 10)) << limit;
    EXPECT_EQ(leg.api->pageCalls.back().Cursor, "42");
    // Sorted by the events' own group ids, page order kept inside a group.
    EXPECT_EQ(IDs(page->Items), (std::vector<int64_t>{4, 5, 7, 6}));
    EXPECT_EQ(page->NextCursor, "5");
    EXPECT_TRUE(page->HasMore);
    EXPECT_TRUE(page->Complete);
    EXPECT_EQ(page->Total, 8);  // 4 groups, 4 live events in 2 page groups
  }
  auto page = leg.store->Query(Ctx(), {.SessionID = "s1", .Limit = 3});
  ASSERT_OK(page);
  EXPECT_EQ(*page->Items[0], (RolloutItem{.ID = 4,
                                          .SessionID = "s1",
                                          .GroupID = 2,
                                          .Type = "message",
                                          .Content = "{\"n\":4}",
                                          .Status = 0,
                                          .CreateTime = 1700000000004,
                                          .Extra = ""}));
}

TEST(RolloutCloudLeg, DeletedEventsExclusionAndTotalEstimate) {
  struct estimateCase {
    const char* name;
    std::vector<MessageGroup> groups;
    int64_t total;
    bool includeDeleted;
    std::string exclude;
    std::vector<int64_t> ids;
    int64_t wantTotal;
  };
  const std::vector<estimateCase> cases = {
      {"halves round away from zero", {group(3, {event(1, 3), event(2, 3), event(3, 3)}), group(2, {event(4, 2), event(5, 2)})}, 7, false, "", {4, 5, 1, 2, 3}, 18},
      {"only deleted events", {group(3, {event(1, 3, 1), event(2, 3, 1)})}, 6, false, "", {}, 6},
      {"deleted events when asked for", {group(3, {event(1, 3, 1), event(2, 3, 0)})}, 6, true, "", {1, 2}, 6},
      {"no total", {group(3, {event(1, 3), event(2, 3)})}, 0, false, "", {1, 2}, 0},
      {"excluded group", {group(3, {event(1, 3)}), group(2, {event(2, 2)})}, 2, false, "3", {2}, 2},
      {"empty page", {}, 5, false, "", {}, 5},
  };
  for (const estimateCase& c : cases) {
    cloudLeg leg;
    leg.api->page = [&](const MessageGroupPageQuery&) -> base::Result<MessageGroupPage> {
      return MessageGroupPage{.Groups = c.groups, .Total = c.total};
    };
    auto page = leg.store->Query(
        Ctx(), {.SessionID = "s", .Limit = 5, .IncludeDeleted = c.includeDeleted, .ExcludeGroupID = c.exclude});
    ASSERT_OK(page) << c.name;
    EXPECT_EQ(IDs(page->Items), c.ids) << c.name;
    EXPECT_EQ(page->Total, c.wantTotal) << c.name;
  }
}

TEST(RolloutCloudLeg, MalformedAnswersFailTheWholePage) {
  struct badCase {
    const char* name;
    MessageGroup bad;
    std::string exclude;
    base::Error kind;
    std::string text;
  };
  ArchiveEvent badID = event(1, 3);
  badID.MessageID = "m1";
  ArchiveEvent badGroup = event(1, 3);
  badGroup.GroupID = "";
  ArchiveEvent nullData = event(1, 3);
  nullData.Data = "null";
  ArchiveEvent badStatus = event(1, 3, 2);
  const std::vector<badCase> cases = {
      {"message id", group(3, {badID}), "", ErrCorruptData,
       R"(rollout: corrupt data: parse message_id "m1": strconv.ParseInt: parsing "m1": invalid syntax)"},
      {"event group id", group(3, {badGroup}), "", ErrCorruptData,
       R"(rollout: corrupt data: parse group_id "": strconv.ParseInt: parsing "": invalid syntax)"},
      {"group id", group(3, {event(1, 3)}), "", ErrCorruptData, ""},
      {"invalid item", group(3, {nullData}), "", ErrInvalidArgument,
       "validate cloud item 1 in group 3: rollout: invalid argument: content must not be empty or null"},
      {"invalid status", group(3, {badStatus}), "", ErrInvalidArgument,
       "validate cloud item 1 in group 3: rollout: invalid argument: invalid status 2"},
      {"excluded group id", group(3, {event(1, 3)}), "x3", ErrInvalidCursor,
       R"(rollout: invalid cursor: exclude group id "x3")"},
  };
  for (const badCase& c : cases) {
    cloudLeg leg;
    MessageGroup bad = c.bad;
    if (c.text.empty()) bad.GroupID = "g3";
    leg.api->page = [&](const MessageGroupPageQuery&) -> base::Result<MessageGroupPage> {
      return MessageGroupPage{.Groups = {group(4, {event(9, 4)}), bad}, .Total = 2};
    };
    auto page = leg.store->Query(Ctx(), {.SessionID = "s", .Limit = 5, .ExcludeGroupID = c.exclude});
    ASSERT_FALSE(page) << c.name;
    EXPECT_TRUE(base::Is(page.error(), c.kind)) << c.name << ": " << page.error().Text();
    EXPECT_EQ(page.error().Text(), c.text.empty() ? R"(rollout: corrupt data: group id "g3")" : c.text) << c.name;
  }
}

TEST(RolloutCloudLeg, ArgumentErrorsComeBeforeAnyRequest) {
  cloudLeg leg;
  for (const RolloutQuery& q : {RolloutQuery{.SessionID = "", .Limit = 5}, RolloutQuery{.SessionID = "s", .Limit = 0}}) {
    auto page = leg.store->Query(Ctx(), q);
    ASSERT_FALSE(page);
    EXPECT_TRUE(base::Is(page.error(), ErrInvalidArgument));
  }
  EXPECT_TRUE(base::Is(leg.store->GetByGroup(Ctx(), "", 3).error(), ErrInvalidArgument));
  EXPECT_TRUE(base::Is(leg.store->UntilLastCompact(Ctx(), "").error(), ErrInvalidArgument));
  EXPECT_TRUE(leg.api->pageCalls.empty());
  EXPECT_TRUE(leg.api->continuationCalls.empty());
}

TEST(RolloutCloudLeg, BackendFailuresAreClassified) {
  auto coded = [](std::string errNo) {
    return rer_over::qvoclients::errors::NewError(
        rer_over::qvoclients::errors::Error(base::New("backend said no"), "400", errNo, errNo));
  };
  auto [cancelled, cancel] = base::WithCancel(Ctx());
  cancel();
  struct classifyCase {
    const char* name;
    base::Error err;
    base::Error kind;  // empty: passed through unchanged
  };
  const std::vector<classifyCase> cases = {
      {"Timeout", coded("Timeout"), ErrBackendUnavailable},
      {"RateLimiter", coded("RateLimiter"), ErrBackendUnavailable},
      {"ContextCanceled", coded("ContextCanceled"), ErrBackendUnavailable},
      {"ContextDeadlineExceeded", coded("ContextDeadlineExceeded"), ErrBackendUnavailable},
      {"PermissionDenied", coded("PermissionDenied"), ErrPermissionDenied},
      {"UserUnauthorized", coded("UserUnauthorized"), ErrPermissionDenied},
      {"PrivilegeInsufficient", coded("PrivilegeInsufficient"), ErrPermissionDenied},
      {"JSONSyntaxError", coded("JSONSyntaxError"), ErrCorruptData},
      {"cancelled context", base::Errorf("list groups: %w", cancelled.Err()), ErrBackendUnavailable},
      {"deadline", base::Errorf("list groups: %w", base::DeadlineExceeded), ErrBackendUnavailable},
      {"wrapped coded error", base::Errorf("publicapi: %w", coded("RateLimiter")), ErrBackendUnavailable},
      {"unknown error number", coded("SessionNotExisted"), {}},
      {"plain error", base::New("connection reset"), {}},
  };
  for (const classifyCase& c : cases) {
    cloudLeg leg;
    leg.api->page = [&](const MessageGroupPageQuery&) -> base::Result<MessageGroupPage> {
      return std::unexpected(c.err);
    };
    leg.api->continuation = [&]() -> base::Result<ContinuationGroupResult> { return std::unexpected(c.err); };
    auto page = leg.store->Query(Ctx(), {.SessionID = "s", .Limit = 5});
    auto one = leg.store->GetByGroup(Ctx(), "s", 3);
    auto cont = leg.store->UntilLastCompact(Ctx(), "s");
    ASSERT_FALSE(page) << c.name;
    ASSERT_FALSE(one) << c.name;
    ASSERT_FALSE(cont) << c.name;
    for (const base::Error& got : {page.error(), one.error(), cont.error()}) {
      if (!c.kind) {
        EXPECT_EQ(got, c.err) << c.name;
        continue;
      }
      EXPECT_TRUE(base::Is(got, c.kind)) << c.name << ": " << got.Text();
      EXPECT_EQ(got.Text(), c.kind.Text() + ": " + c.err.Text()) << c.name;
    }
  }
}

TEST(RolloutCloudLeg, GetByGroupAsksForOneGroupAtOrBelowTheID) {
  cloudLeg leg;
  leg.api->page = [](const MessageGroupPageQuery& q) -> base::Result<MessageGroupPage> {
    // The backend's first group below the cursor: 7 for cursor 8, else 5.
    if (q.Cursor == "8") return MessageGroupPage{.Groups = {group(7, {event(2, 7), event(1, 7, 1), event(3, 7)})}};
    return MessageGroupPage{.Groups = {group(5, {event(9, 5)})}};
  };
  auto got = leg.store->GetByGroup(Ctx(), "s", 7);
  ASSERT_OK(got);
  EXPECT_EQ(IDs(*got), (std::vector<int64_t>{2, 3}));
  ASSERT_EQ(leg.api->pageCalls.size(), 1u);
  EXPECT_EQ(leg.api->pageCalls[0].Limit, 1);
  EXPECT_EQ(leg.api->pageCalls[0].Cursor, "8");

  auto missing = leg.store->GetByGroup(Ctx(), "s", 6);
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());

  auto top = leg.store->GetByGroup(Ctx(), "s", std::numeric_limits<int64_t>::max());
  ASSERT_OK(top);
  EXPECT_TRUE(top->empty());
  EXPECT_EQ(leg.api->pageCalls.size(), 2u);
}

TEST(RolloutCloudLeg, GetByIDScansEveryPageAndSkipsDeleted) {
  cloudLeg leg;
  leg.api->page = [](const MessageGroupPageQuery& q) -> base::Result<MessageGroupPage> {
    if (q.Cursor.empty())
      return MessageGroupPage{.Groups = {group(9, {event(9, 9)})}, .Total = 3, .NextCursor = "9", .HasMore = true};
    if (q.Cursor == "9")
      return MessageGroupPage{.Groups = {group(5, {event(5, 5), event(6, 5, 1)})}, .Total = 3, .NextCursor = "5", .HasMore = true};
    return MessageGroupPage{.Groups = {group(2, {event(2, 2)})}, .Total = 3, .NextCursor = "2", .HasMore = false};
  };
  auto found = leg.store->GetByID(Ctx(), "s", 2);
  ASSERT_OK(found);
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->GroupID, 2);
  std::vector<std::string> cursors;
  for (const auto& q : leg.api->pageCalls) {
    EXPECT_EQ(q.Limit, 10);
    cursors.push_back(q.Cursor);
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "9", "5"}));

  for (int64_t id : {6, 77}) {
    auto none = leg.store->GetByID(Ctx(), "s", id);
    ASSERT_OK(none);
    EXPECT_EQ(*none, nullptr) << id;
  }

  leg.api->page = [](const MessageGroupPageQuery& q) -> base::Result<MessageGroupPage> {
    if (q.Cursor.empty()) return MessageGroupPage{.Groups = {group(9, {event(9, 9)})}, .NextCursor = "9", .HasMore = true};
    return std::unexpected(base::New("publicapi: invalid message group pagination response"));
  };
  auto failed = leg.store->GetByID(Ctx(), "s", 9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "publicapi: invalid message group pagination response");
}

TEST(RolloutCloudLeg, ContinuationStatusesAndCompactPoint) {
  const std::string compactOK = R"({"type":"c_compact","full_content":{"err":"","summary":"sum"}})";
  ArchiveEvent compact = event(4, 3, 0, "component.end");
  compact.Data = compactOK;
  struct statusCase {
    std::string status;
    bool ok;
  };
  for (const statusCase& c : {statusCase{"", true}, statusCase{"reset", true}, statusCase{"stale", false}}) {
    cloudLeg leg;
    leg.api->continuation = [&]() -> base::Result<ContinuationGroupResult> {
      return ContinuationGroupResult{
          .Status = c.status,
          .Groups = {group(5, {event(6, 5), event(7, 5, 1)}), group(3, {event(3, 3), compact, event(5, 3)}),
                     group(1, {event(1, 1)})},
          .Revision = "r"};
    };
    auto items = leg.store->UntilLastCompact(Ctx(), "s");
    EXPECT_EQ(leg.api->continuationCalls, (std::vector<std::string>{"s|"}));
    if (!c.ok) {
      ASSERT_FALSE(items);
      EXPECT_TRUE(base::Is(items.error(), ErrCorruptData));
      EXPECT_EQ(items.error().Text(), R"(rollout: corrupt data: full continuation returned status "stale")");
      continue;
    }
    ASSERT_OK(items) << c.status;
    // From the compact point on, deleted items included.
    EXPECT_EQ(IDs(*items), (std::vector<int64_t>{4, 5, 6, 7})) << c.status;
  }
}

TEST(RolloutCloudLeg, WritesAreRefused) {
  cloudLeg leg;
  const std::vector<RolloutItem> batch = {testing::Item(1, "s", 1)};
  base::Error appended = leg.store->Append(Ctx(), batch);
  EXPECT_TRUE(base::Is(appended, ErrPermissionDenied));
  EXPECT_EQ(appended.Text(),
            "rollout: permission denied: cloud store does not support direct Append; writes go through local store + syncer");
  EXPECT_TRUE(base::Is(leg.store->Append(Ctx(), {}), ErrPermissionDenied));
  base::Error tombstoned = leg.store->TombstoneGroup(Ctx(), "s", 1);
  EXPECT_TRUE(base::Is(tombstoned, ErrPermissionDenied));
  EXPECT_EQ(tombstoned.Text(), "rollout: permission denied: cloud store does not support TombstoneGroup");
}

}  // namespace
}  // namespace quillo::core::store::rollout::cloud_store_test
