// The compaction payloads' JSON and the dispatcher of the compaction hooks.
#include "adk/extagent/extensionmanager/compaction.h"

#include <gtest/gtest.h>

#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/extensionmanager/hooks.h"
#include "testsupport/ok.h"

namespace adk::extagent::extensionmanager {
namespace {

TEST(CompactionPayloads, KeysInOrderEmptyOnesLeftOut) {
  CompressingStartPayload start{.Brief = "b", .TokenCount = 3, .TokenBudget = 2};
  EXPECT_EQ(MarshalCompressingStart(start).value(), R"({"brief":"b","token_count":3,"token_budget":2})");
  start.Source = "s";
  EXPECT_EQ(MarshalCompressingStart(start).value(), R"({"source":"s","brief":"b","token_count":3,"token_budget":2})");

  EXPECT_EQ(MarshalCompressingEnd({}).value(), R"({"executed":false,"original_tokens":0,"compacted_tokens":0})");
  CompressingEndPayload full;
  full.Executed = true;
  full.Reason = "r";
  full.SystemInjectMessages = {{.Type = "envContext", .Context = "c"}};
  full.CurrentMode = "plan";
  full.PlanPath = "p.md";
  full.SummaryMessage = "m";
  full.SessionTodos = {{"1", "todo", "pending"}};
  full.Err = "e";
  full.OriginalTokens = 9;
  full.CompactedTokens = 4;
  full.Summary = "<s>";
  full.KeepRecent = true;
  full.FirstKeptHashID = "h";
  full.FromExtension = true;
  full.Details = {{"readFiles", "null"}, {"modifiedFiles", R"([ "a" ])"}};
  full.Usage = std::make_shared<const rer_over::ollmagent::llm::Usage>();
  full.Source = "src";
  full.EnvironmentContext = "env";
  EXPECT_EQ(MarshalCompressingEnd(full).value(),
            R"({"executed":true,"reason":"r","system_inject_messages":[{"type":"envContext","context":"c"}],)"
            R"("current_mode":"plan","plan_path":"p.md","summary_message":"m",)"
            R"("session_todos":[{"id":"1","content":"todo","status":"pending"}],"err":"e","original_tokens":9,)"
            R"("compacted_tokens":4,"summary":"\u003cs\u003e","keep_recent":true,"first_kept_hash_id":"h",)"
            R"("from_extension":true,"details":{"modifiedFiles":["a"],"readFiles":null},"source":"src",)"
            R"("environment_context":"env"})");
  full.Details = {{"bad", "{"}};
  EXPECT_FALSE(MarshalCompressingEnd(full));
}

TEST(CompactionDispatch, GateResultsAndEvents) {
  ExtensionManager m;
  std::vector<std::string> seen;
  m.Add(Answer(HookSessionBeforeCompact,
               [&](const base::Context&, const AgentContext&,
                   SessionBeforeCompactEvent& ev) -> base::Result<std::optional<SessionBeforeCompactResult>> {
                 seen.push_back("before " + ev.Reason + " " + ev.Preparation->PreviousSummary);
                 if (ev.Reason == "fail") return std::unexpected(base::New("no"));
                 if (ev.Reason == "cancel") return SessionBeforeCompactResult{.Cancel = true};
                 if (ev.Reason == "none") return std::nullopt;
                 return SessionBeforeCompactResult{
                     .Compaction = std::make_shared<const CompactionResult>(CompactionResult{.Summary = "mine"})};
               }));
  m.Add(Observe(HookSessionCompact, [&](const base::Context&, const AgentContext&, SessionCompactEvent& ev) {
    seen.push_back("compact " + ev.CompactionEntry.Summary);
    return base::Error();
  }));
  AgentContext ag;
  auto d = NewCompactionDispatcher(&m, &ag);
  CompactionPreparation prep;
  prep.PreviousSummary = "prev";
  const auto ctx = base::Context::Background();
  // A summary without a message list does not end the gate, and it is the gate's answer.
  auto got = d->DispatchBeforeCompact(ctx, prep, "threshold", "", nullptr);
  EXPECT_FALSE(got.Cancel);
  ASSERT_TRUE(got.Compaction);
  EXPECT_EQ(got.Compaction->Summary, "mine");
  EXPECT_TRUE(d->DispatchBeforeCompact(ctx, prep, "cancel", "", nullptr).Cancel);
  EXPECT_FALSE(d->DispatchBeforeCompact(ctx, prep, "none", "", nullptr).Compaction);
  EXPECT_EQ(d->DispatchBeforeCompact(ctx, prep, "fail", "", nullptr).Err.Text(), "no");
  CompressingEndPayload entry;
  entry.Summary = "s";
  EXPECT_OK(d->EmitCompact(ctx, entry, "threshold"));
  EXPECT_EQ(seen, (std::vector<std::string>{"before threshold prev", "before cancel prev", "before none prev",
                                            "before fail prev", "compact s"}));

  auto none = NewCompactionDispatcher(nullptr, nullptr);
  auto nothing = none->DispatchBeforeCompact(ctx, prep, "threshold", "", nullptr);
  EXPECT_FALSE(nothing.Cancel || nothing.Compaction || nothing.Err);
  EXPECT_OK(none->EmitCompactFailed(ctx, "threshold", "x", false, false));
}

}  // namespace
}  // namespace adk::extagent::extensionmanager
