// A presentation task's collector and its submission tool: what a call answers the model, what
// the collector keeps (merged catalogs, no-op rewrites as "unchanged", persisted per acceptance)
// and that concurrent calls are applied one at a time.
#include "adk/quillo-harness/agents/quilloperch/myquillo/collector.h"

#include <gtest/gtest.h>

#include <thread>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {
namespace {

namespace at = rer_over::ollmagent::agents::testing;

constexpr int64_t kTaskNow = 1700000000;

std::shared_ptr<TaskCollector> newTask(std::vector<std::string> modules = {"initial", "snapshot", "attention", "diary",
                                                                           "catalog"}) {
  auto c = std::make_shared<TaskCollector>();
  c->Now = kTaskNow;
  c->Modules = std::move(modules);
  c->Evidence = {{.Path = "core/核心记忆"}, {.Path = "rollout/s1"}};
  return c;
}

// submit calls the tool with the arguments and gives its answer (or the call's error).
std::string submit(const std::shared_ptr<TaskCollector>& c, const std::string& args,
                   base::Context ctx = base::Context::Background()) {
  LocalSubmissionTool tool(c);
  auto parsed = rer_over::ollmagent::agents::ToolArguments::Decode(args);
  if (!parsed) return "args: " + parsed.error().Text();
  at::TestChannel ch(ctx);
  auto out = tool.Call(ch, *parsed);
  if (out.Err) return "error: " + out.Err.Text();
  return out.Content ? out.Content->Text() : "";
}

std::string pageArgs(const std::string& category, const std::string& markdown) {
  return R"({"module":"catalog","action":"replace","page_id":")" + category + R"(-memory","output":{"pages":[{"id":")" +
         category + R"(-memory","parent_id":")" + category + R"(","category":")" + category + R"(","title":"T",)" +
         R"("markdown":")" + markdown + R"(","memory_refs":["rollout/s1"]}]}})";
}

const std::string kAttentionItem =
    R"({"topic_key":"k","type":"risk","title":"t","reason":"r","memory_refs":["rollout/s1"],"priority":1,)"
    R"("expires_at":1700000600,"action":{"label":"看看","prompt":"帮我看看"}})";

TEST(PresentationToolTest, ACallAnswersTheModelWithTheOutcome) {
  struct tc {
    std::string name;
    std::string args;
    std::string want;
  };
  const std::string initial = R"({"module":"initial","action":"replace","output":{"initial":{"markdown":")";
  const std::string initialEnd = R"(","memory_refs":["core/核心记忆"]}}})";
  // The arguments as the tool encodes them: the markdown fills the rest of the budget.
  const size_t frame = initial.size() + initialEnd.size();
  const std::vector<tc> cases = {
      {"within the budget: checked further", initial + std::string(MaxSubmissionBytes - frame, 'x') + initialEnd,
       R"j({"accepted":false,"error":"myquillo: invalid input: too_long (initial.markdown)"})j"},
      {"a byte over the budget", initial + std::string(MaxSubmissionBytes - frame + 1, 'x') + initialEnd,
       R"({"accepted":false,"error":"myquillo: incomplete memory snapshot"})"},
      {"four attention items",
       R"({"module":"attention","action":"replace","output":{"attention":[)" + kAttentionItem + "," + kAttentionItem +
           "," + kAttentionItem + "," + kAttentionItem + "]}}",
       R"j({"accepted":false,"error":"myquillo: invalid input: too_many (attention)"})j"},
      {"an undeclared field", R"({"module":"snapshot","action":"unchanged","mood":"ok"})",
       R"j({"accepted":false,"error":"myquillo: invalid input: invalid_json ($)"})j"},
      {"a priority in words",
       R"({"module":"attention","action":"replace","output":{"attention":[{"topic_key":"k","priority":"high"}]}})",
       R"j({"accepted":false,"error":"myquillo: invalid input: invalid_type (output.attention.priority)"})j"},
      {"replace without its key", R"({"module":"snapshot","action":"replace","output":{"attention":[]}})",
       R"({"accepted":false,"error":"replace 必须提供 output.understanding"})"},
      {"replace without output", R"({"module":"catalog","action":"replace"})",
       R"({"accepted":false,"error":"replace 必须提供 output.pages"})"},
      {"a known module outside the task", R"({"module":"diary","action":"unchanged"})",
       R"({"accepted":false,"error":"不在本次任务模块范围内"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = newTask({"initial", "snapshot", "attention", "catalog"});
    EXPECT_EQ(submit(task, c.args), c.want);
  }
}

TEST(PresentationToolTest, AnEndedCallContextIsTheCallsError) {
  auto task = newTask();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(submit(task, R"({"module":"snapshot","action":"unchanged"})", ctx), "error: context canceled");
  EXPECT_TRUE(task->Accepted().empty());
}

TEST(PresentationToolTest, TheSignatureListsTheTasksModules) {
  auto text = [](std::vector<std::string> modules) {
    LocalSubmissionTool tool(newTask(std::move(modules)));
    auto f = tool.Signature();
    EXPECT_EQ(f.Name, "submit_my_quillo");
    auto encoded = base::record::Marshal(f.Parameters);
    return encoded ? *encoded : encoded.error().Text();
  };
  const std::string withInitial = text({"initial", "snapshot"});
  EXPECT_NE(withInitial.find(R"("enum":["initial","snapshot"])"), std::string::npos) << withInitial;
  EXPECT_NE(withInitial.find("结构：initial:{markdown,memory_refs}; understanding:"), std::string::npos);
  EXPECT_NE(withInitial.find(R"("required":["module","action"])"), std::string::npos) << withInitial;
  const std::string without = text({"snapshot"});
  EXPECT_NE(without.find("结构：understanding:"), std::string::npos) << without;
}

TEST(PresentationCollectorTest, WhatTheCollectorKeeps) {
  // Two catalog pages submitted apart: the second merges into the first's four pages.
  auto task = newTask();
  EXPECT_NE(submit(task, pageArgs("work", "w")).find(R"("accepted":true)"), std::string::npos);
  auto pages = task->Accepted().at("catalog").Output.Pages;
  ASSERT_EQ(pages.size(), 4u);
  std::vector<std::string> titles;
  for (const auto& p : pages) titles.push_back(p.ID + ":" + p.Title + ":" + p.Markdown);
  EXPECT_EQ(titles, (std::vector<std::string>{"about-memory:关于我:", "work-memory:T:w", "methods-memory:做事方式:",
                                              "people-memory:人物与关系:"}));
  EXPECT_TRUE(task->Accepted().at("catalog").PageID.empty());
  EXPECT_NE(submit(task, pageArgs("people", "p")).find(R"("accepted":true)"), std::string::npos);
  pages = task->Accepted().at("catalog").Output.Pages;
  EXPECT_EQ(pages[1].Markdown, "w");
  EXPECT_EQ(pages[3].Markdown, "p");

  // Empty rewrites become "unchanged"; a resubmitted module replaces its first acceptance.
  EXPECT_EQ(submit(task, R"({"module":"attention","action":"replace","output":{"attention":[]}})"),
            R"({"accepted":true,"artifact_path":"accepted.json","module":"attention","processed_modules":["attention","catalog"]})");
  EXPECT_EQ(task->Accepted().at("attention").Action, "unchanged");
  EXPECT_NE(submit(task, R"({"module":"diary","action":"replace","output":{"diary":[]}})").find(R"("accepted":true)"),
            std::string::npos);
  EXPECT_EQ(task->Accepted().at("diary").Action, "unchanged");
  submit(task, R"({"module":"attention","action":"replace","output":{"attention":[)" + kAttentionItem + "]}}");
  EXPECT_EQ(task->Accepted().at("attention").Action, "replace");
  EXPECT_EQ(task->Accepted().size(), 3u);
}

TEST(PresentationCollectorTest, ARewriteOfThePublishedResultIsUnchanged) {
  auto task = newTask();
  Output published;
  published.Understanding = Understanding{.Title = "合同", .MemoryRefs = {"rollout/s1"},
                                          .Action = Action{.Label = "看看", .Prompt = "帮我看看"}};
  task->Previous["snapshot"] = ModuleArtifact{.Version = "v1", .Output = published};
  const std::string same =
      R"({"module":"snapshot","action":"replace","output":{"understanding":{"title":"合同","memory_refs":["rollout/s1"],)"
      R"("action":{"label":"看看","prompt":"帮我看看"}}}})";
  ASSERT_NE(submit(task, same).find(R"("accepted":true)"), std::string::npos);
  EXPECT_EQ(task->Accepted().at("snapshot").Action, "unchanged");
  EXPECT_TRUE(task->Accepted().at("snapshot").Output.Empty());
}

TEST(PresentationCollectorTest, ADiaryAtItsCheckedRevisionIsRefused) {
  auto task = newTask();
  task->CurrentP2Revision = "r7";
  task->LastCheckedP2["diary"] = "r7";
  task->DiaryEvidence = std::vector<Memory>{{.Path = "rollout/d"}};
  const std::string entry = R"({"module":"diary","action":"replace","output":{"diary":[{"type":"new","title":"t",)"
                            R"("summary":"s","memory_refs":["rollout/d"]}]}})";
  EXPECT_EQ(submit(task, entry),
            R"({"accepted":false,"error":"P2 revision 与日记检查基线相同，不能追加新日记；请声明 unchanged"})");
  task->LastCheckedP2["diary"] = "r6";
  EXPECT_NE(submit(task, entry).find(R"("accepted":true)"), std::string::npos) << "the diary cites its own evidence";
}

TEST(PresentationCollectorTest, AFailedPersistLeavesTheAcceptedMap) {
  auto task = newTask();
  std::vector<size_t> persisted;
  bool fail = false;
  task->Persist = [&](const AcceptedMap& m) -> base::Error {
    if (fail) return base::New("disk full");
    persisted.push_back(m.size());
    return {};
  };
  ASSERT_NE(submit(task, R"({"module":"snapshot","action":"unchanged"})").find(R"("accepted":true)"), std::string::npos);
  fail = true;
  EXPECT_EQ(submit(task, R"({"module":"attention","action":"unchanged"})"), R"({"accepted":false,"error":"disk full"})");
  EXPECT_EQ(task->Accepted().size(), 1u);
  EXPECT_FALSE(task->Accepted().contains("attention"));
  EXPECT_EQ(persisted, (std::vector<size_t>{1}));
}

TEST(PresentationCollectorTest, ConcurrentSubmissionsAreAppliedOneAtATime) {
  auto task = newTask();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<size_t> sizes;
  task->Persist = [&](const AcceptedMap& m) -> base::Error {
    if (inside.fetch_add(1) != 0) overlapped = true;
    sizes.push_back(m.size());
    inside.fetch_sub(1);
    return {};
  };
  const std::vector<std::string> modules = {"initial", "snapshot", "attention", "diary", "catalog"};
  std::vector<std::jthread> callers;
  for (const auto& m : modules)
    callers.emplace_back([&task, m] { (void)submit(task, R"({"module":")" + m + R"(","action":"unchanged"})"); });
  callers.clear();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 3, 4, 5})) << "each acceptance builds on the one before";
  EXPECT_EQ(task->Accepted().size(), 5u);
}

TEST(PresentationCatalogTest, MergeKeepsValidBasePagesAndFillsTheRest) {
  std::vector<Page> base = {Page{.ID = "work-memory", .ParentID = "work", .Category = "work", .Title = "old"},
                            Page{.ID = "about", .Category = "about", .Title = "bad identity"},
                            Page{.ID = "people-memory", .ParentID = "x", .Category = "people", .Title = "bad parent"}};
  auto merged = MergeCatalog(base, {Page{.ID = "methods-memory", .Category = "methods", .Title = "new"}});
  std::vector<std::string> got;
  for (const auto& p : merged) got.push_back(p.Category + "=" + p.Title);
  EXPECT_EQ(got, (std::vector<std::string>{"about=关于我", "work=old", "methods=new", "people=人物与关系"}));
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::myquillo
