#include "adk/extagent/common/shared_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "adk/extagent/common/permission.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace adk::extagent::common {
namespace {

namespace v3 = rer_over::ollmagent::agui::v3;

std::shared_ptr<v3::Component> previewComp(const std::string& id) {
  return std::make_shared<v3::Component>(id, "p", "c_preview");
}

TEST(StreamingCompQueue, FirstInFirstOut) {
  StreamingCompQueue q;
  EXPECT_EQ(q.PopHead(), nullptr);
  EXPECT_EQ(q.Last(), nullptr);

  auto a = previewComp("a");
  std::weak_ptr<v3::Component> aWatch = a;
  q.Push(std::move(a));
  q.Push(previewComp("b"));
  q.Push(previewComp("c"));

  std::vector<std::string> seen;
  q.Range([&](const auto& c) { seen.push_back(c->ID()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.Last()->ID(), "c") << "Range and Last leave the queue as it was";

  auto head = q.PopHead();
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->ID(), "a");
  head.reset();
  EXPECT_TRUE(aWatch.expired()) << "the queue keeps no reference to a popped component";
  EXPECT_EQ(q.PopHead()->ID(), "b");
  EXPECT_EQ(q.Last()->ID(), "c");

  q.Clear();
  EXPECT_EQ(q.Last(), nullptr);
  EXPECT_EQ(q.PopHead(), nullptr);
}

TEST(SharedState, ImageEditEmittedOncePerTask) {
  SharedState s;
  EXPECT_TRUE(s.TryMarkImageEditEmitted("42"));
  EXPECT_FALSE(s.TryMarkImageEditEmitted("42"));
  EXPECT_TRUE(s.TryMarkImageEditEmitted("43"));
  EXPECT_TRUE(s.TryMarkImageEditEmitted(""));
  EXPECT_TRUE(s.TryMarkImageEditEmitted("")) << "an empty id is never recorded";
  EXPECT_TRUE(TryMarkImageEditEmitted(nullptr, "42"));
}

TEST(SharedState, CdReminderOnlyForTheFirstPositiveCount) {
  struct Step {
    int64_t add;
    bool want;
    int64_t count;
  };
  const Step steps[] = {{0, false, 0}, {-3, false, 0}, {2, true, 2}, {1, false, 3}, {0, false, 3}};
  SharedState s;
  for (const auto& st : steps) {
    EXPECT_EQ(s.ConsumeCdReminder(st.add), st.want) << "add " << st.add;
    EXPECT_EQ(s.CdCommandCount.load(), st.count) << "after adding " << st.add;
  }
  EXPECT_FALSE(ConsumeCdReminder(nullptr, 1));
}

TEST(SharedState, MemoryKindsAndLimits) {
  auto kind = ParseMemoryKind(" USER ");
  ASSERT_OK(kind);
  EXPECT_EQ(*kind, "user");
  EXPECT_EQ(ParseMemoryKind("project").error().Text(), "无效的 kind \"project\"，合法值: user");
  EXPECT_EQ(ParseMemoryKind(" team\t").error().Text(), "无效的 kind \" team\\t\"，合法值: user")
      << "the kind is quoted as given, untrimmed";

  EXPECT_EQ(ResolveCoreMemoryCharLimit(0), 6000);
  EXPECT_EQ(ResolveCoreMemoryCharLimit(-5), 6000);
  EXPECT_EQ(ResolveCoreMemoryCharLimit(800), 800);

  const base::Error err(std::make_shared<MemoryToolError>("for the model", "for the user"));
  EXPECT_EQ(err.Text(), "for the model");
  ASSERT_NE(base::As<MemoryToolError>(err), nullptr);
  EXPECT_EQ(base::As<MemoryToolError>(err)->UserMsg, "for the user");
}

TEST(SharedState, MemoryVersions) {
  auto m = NewMemoryState();
  EXPECT_FALSE(m->Version("user"));
  m->Remember("user", 3);
  m->Remember("user", 5);
  EXPECT_EQ(m->Version("user"), 5);
  m->Forget("user");
  EXPECT_FALSE(m->Version("user"));

  Remember(nullptr, "user", 1);
  Forget(nullptr, "user");
  EXPECT_FALSE(Version(nullptr, "user"));
}

TEST(SharedState, RecallErrorOnlyWhenTriggered) {
  EXPECT_FALSE(RecallError(nullptr));
  PromptGuardState g;
  g.Reason = "system_prompt_guard";
  EXPECT_FALSE(RecallError(&g));
  g.Triggered = true;
  EXPECT_EQ(RecallError(&g).Text(), "recall: system_prompt_guard");
}

// The fields that tool calls running side by side write are safe to reach from all of them at
// once. Under the sanitizer build an unguarded list or map shared this way fails with a heap error.
TEST(SharedState, ParallelToolCallsShareItSafely) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 400;
  SharedState s;
  s.Memory = NewMemoryState();
  testsupport::Gate start;
  std::atomic<int> firstCd{0};
  std::atomic<int> tornTodos{0};
  std::atomic<int> missedGrant{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        ASSERT_TRUE(start.Wait());
        for (int i = 0; i < kRounds; ++i) {
          if (s.ConsumeCdReminder(1)) firstCd.fetch_add(1);

          // Each task writes a list whose entries all name the task; a reader must see one list whole.
          std::vector<TodoItemPayload> mine(1 + (i % 5), TodoItemPayload{std::to_string(t), "c", "pending"});
          s.SessionTodos.Store(mine);
          const auto seen = s.SessionTodos.Load();
          for (const auto& item : seen) {
            if (item.ID != seen.front().ID) tornTodos.fetch_add(1);
          }

          s.Memory->Remember("user", int64_t(t) * kRounds + i);
          s.Memory->Remember("doc-" + std::to_string(t), i);
          if (s.Memory->Version("doc-" + std::to_string(t)) != i) tornTodos.fetch_add(1);
          if (i % 7 == 0) s.Memory->Forget("user");

          if (i == kRounds / 2) GrantTurn(&s);
          if (i > kRounds / 2 && !HasTurnGrant(&s)) missedGrant.fetch_add(1);
        }
      });
    }
    start.Open();
  }
  EXPECT_EQ(firstCd.load(), 1) << "exactly one call sees the first cd";
  EXPECT_EQ(s.CdCommandCount.load(), kTasks * kRounds);
  EXPECT_EQ(tornTodos.load(), 0);
  EXPECT_EQ(missedGrant.load(), 0) << "a grant, once given, is seen by every later check";
  EXPECT_TRUE(HasTurnGrant(&s));
}

}  // namespace
}  // namespace adk::extagent::common
