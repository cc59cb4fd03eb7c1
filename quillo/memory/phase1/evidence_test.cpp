#include "quillo/memory/phase1/evidence.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/utf8.h"
#include "testsupport/ok.h"

namespace quillo::memory::phase1 {
namespace evidencetest {

LogicalTurn turn(std::string id, std::string user, std::string final, std::string status) {
  std::string assistantID = final.empty() ? "" : id + "-a";
  return LogicalTurn{.ID = id,
                     .SourceGroupIDs = {id},
                     .Status = std::move(status),
                     .InitialUser = std::move(user),
                     .FinalAssistant = std::move(final),
                     .UserMessageID = id + "-u",
                     .AssistantMessageID = std::move(assistantID)};
}

// decisionsText is each decision as "message category decision reason original final".
std::string decisionsText(const std::vector<EvidenceDecision>& ds) {
  std::string out;
  for (const auto& d : ds) {
    out += d.MessageID + " " + d.Category + " " + d.Decision + " " + d.Reason + " " +
           std::to_string(d.OriginalBytes) + " " + std::to_string(d.FinalBytes) + "\n";
  }
  return out;
}

TEST(EvidenceTest, ALongRecordIsCutAtItsCapWithANote) {
  struct tc {
    const char* name;
    std::string text;
    size_t kept;
  };
  const tc cases[] = {
      {"ascii", std::string(12000, 'a'), 10218},
      {"a character over the cut", std::string(10217, 'a') + "\u4e2d" + std::string(1780, 'b'), 10217},
      {"at the cap", std::string(10240, 'a'), 10240},
  };
  for (const auto& c : cases) {
    const Stage1Evidence got = buildStage1Evidence({turn("t1", c.text, "", "")}, {}, 600000);
    const bool cut = c.text.size() > MaxEvidenceRecordBytes;
    const std::string body = c.text.substr(0, c.kept) + (cut ? std::string(EvidenceTruncatedNote) : "");
    EXPECT_EQ(got.Evidence, "[human user]\n" + body) << c.name;
    EXPECT_TRUE(base::utf8::Valid(got.Evidence)) << c.name;
    ASSERT_EQ(got.Decisions.size(), 1u) << c.name;
    const EvidenceDecision& d = got.Decisions[0];
    EXPECT_EQ(d.EventType, "evidence");
    EXPECT_EQ(d.Decision, cut ? "kept_truncated" : "kept") << c.name;
    EXPECT_EQ(d.Reason, cut ? "per_record_limit" : "within_budget") << c.name;
    EXPECT_EQ(d.OriginalBytes, static_cast<int64_t>(c.text.size())) << c.name;
    EXPECT_EQ(d.FinalBytes, static_cast<int64_t>(13 + body.size())) << c.name;
  }
}

TEST(EvidenceTest, ABudgetKeepsTheHumanFirstNewestFirstAndRendersInConversationOrder) {
  const std::vector<LogicalTurn> turns = {
      turn("t0", std::string(20, 'x'), std::string(30, 'y'), "completed"),
      turn("t1", "u1", "a1", "completed"),
      turn("t2", "u2", "", "interrupted"),
  };
  const std::string b0 = "[human user]\n" + std::string(20, 'x');
  const std::string b1 = "[assistant final]\n" + std::string(30, 'y');
  const std::string b2 = "[human user]\nu1", b3 = "[assistant final]\na1", b4 = "[human user]\nu2";
  const std::string marker = "[assistant final unavailable: interrupted]";
  struct tc {
    int64_t budget;
    std::string evidence;
    std::string decisions;
  };
  const tc cases[] = {
      {600000, b0 + "\n\n" + b1 + "\n\n" + b2 + "\n\n" + b3 + "\n\n" + b4 + "\n\n" + marker,
       "t0-u human_user kept within_budget 20 33\n"
       "t0-a assistant_final kept within_budget 30 48\n"
       "t1-u human_user kept within_budget 2 15\n"
       "t1-a assistant_final kept within_budget 2 20\n"
       "t2-u human_user kept within_budget 2 15\n"},
      {180,
       b0 + "\n\n" + b2 + "\n\n" + b3 + "\n\n" + b4 + "\n\n" + marker +
           "\n\n[omitted evidence_records=1 reason=budget]",
       "t0-u human_user kept within_budget 20 33\n"
       "t0-a assistant_final dropped overall_budget 30 48\n"
       "t1-u human_user kept within_budget 2 15\n"
       "t1-a assistant_final kept within_budget 2 20\n"
       "t2-u human_user kept within_budget 2 15\n"},
      {170,
       b0 + "\n\n" + b2 + "\n\n" + b4 + "\n\n" + marker + "\n\n[omitted evidence_records=2 reason=budget]",
       "t0-u human_user kept within_budget 20 33\n"
       "t0-a assistant_final dropped overall_budget 30 48\n"
       "t1-u human_user kept within_budget 2 15\n"
       "t1-a assistant_final dropped overall_budget 2 20\n"
       "t2-u human_user kept within_budget 2 15\n"},
      {130, b2 + "\n\n" + b4 + "\n\n" + marker + "\n\n[omitted evidence_records=3 reason=budget]",
       "t0-u human_user dropped overall_budget 20 33\n"
       "t0-a assistant_final dropped overall_budget 30 48\n"
       "t1-u human_user kept within_budget 2 15\n"
       "t1-a assistant_final dropped overall_budget 2 20\n"
       "t2-u human_user kept within_budget 2 15\n"},
      {0, "[omitted evidence_records=5 reason=budget]",
       "t0-u human_user dropped overall_budget 20 33\n"
       "t0-a assistant_final dropped overall_budget 30 48\n"
       "t1-u human_user dropped overall_budget 2 15\n"
       "t1-a assistant_final dropped overall_budget 2 20\n"
       "t2-u human_user dropped overall_budget 2 15\n"},
  };
  const std::vector<EvidenceDecision> folded = {{.EventType = "user.input", .Category = "human_user"}};
  for (const auto& c : cases) {
    const Stage1Evidence got = buildStage1Evidence(turns, folded, c.budget);
    EXPECT_EQ(got.Evidence, c.evidence) << c.budget;
    ASSERT_EQ(got.Decisions.size(), 6u);
    EXPECT_EQ(got.Decisions[0], folded[0]);
    EXPECT_EQ(decisionsText({got.Decisions.begin() + 1, got.Decisions.end()}), c.decisions) << c.budget;
    EXPECT_EQ(got.Stats.CandidateCount, 5);
    EXPECT_EQ(got.Stats.KeptCount + got.Stats.OmittedCount, 5);
    EXPECT_EQ(got.Stats.EvidenceBytes, static_cast<int64_t>(got.Evidence.size()));
    EXPECT_EQ(got.Stats.BudgetBytes, c.budget);
  }
}

TEST(EvidenceTest, AnswersAreHumanRecordsAndSecretsAreMaskedInBlocksOnly) {
  LogicalTurn t = turn("t1", "my password=hunter2222", "", "pending");
  t.AnsweredQuestions = {{"Which city?", {"Paris", "Rome"}, "m5"}, {"When?", {"May"}, "m6"}};
  const Stage1Evidence got = buildStage1Evidence({t}, {}, 600000);
  EXPECT_EQ(got.Evidence,
            "[human user]\nmy password=[REDACTED_SECRET]\n\n"
            "[human user]\nAssistant question: Which city?\nHuman reply: Paris, Rome\n\n"
            "[human user]\nAssistant question: When?\nHuman reply: May\n\n"
            "[assistant final unavailable: pending]");
  EXPECT_EQ(decisionsText(got.Decisions),
            "t1-u human_user kept within_budget 22 42\n"
            "m5 human_user kept within_budget 56 69\n"
            "m6 human_user kept within_budget 42 55\n");
  EXPECT_EQ(got.Decisions[1].GroupID, "t1");
  EXPECT_EQ(got.Decisions[1].LogicalTurnID, "t1");
}

TEST(EvidenceTest, StatusMarkerOnlyForTurnsWithoutAFinalText) {
  EXPECT_EQ(evidenceTurnStatusMarker(turn("t", "u", "", "interrupted")),
            "[assistant final unavailable: interrupted]");
  EXPECT_EQ(evidenceTurnStatusMarker(turn("t", "u", "", "failed")), "[assistant final unavailable: failed]");
  EXPECT_EQ(evidenceTurnStatusMarker(turn("t", "u", "", "completed")), "");
  EXPECT_EQ(evidenceTurnStatusMarker(turn("t", "u", "", "")), "");
  EXPECT_EQ(evidenceTurnStatusMarker(turn("t", "u", "done", "interrupted")), "");
}

TEST(PrepareStage1InputTest, FoldsBudgetsAndBuildsThePrompt) {
  const std::vector<source::EventRecord> events = {
      {"user.input", "g1", "11", R"({"agent_input":{"text":"summarise the report"}})"},
      {"component.end", "g1", "12", R"({"id":"a1","type":"c_text","full_content":"Here it is."})"},
      {"user.input", "g2", "13", R"({"agent_input":{"text":"thanks"}})"},
      {"force.stop", "g2", "14", "{}"},
  };
  const base::Time now = base::Time{} + std::chrono::seconds(1735689600);
  auto prep =
      PrepareStage1Input(events, {.Watermark = "14", .SessionID = "s1", .WorkspaceDir = "/w", .Now = now});
  ASSERT_OK(prep);
  EXPECT_EQ(prep->SourceSessionID, "s1");
  EXPECT_EQ(prep->SourceWatermark, "14");
  EXPECT_EQ(prep->LogicalTurns.size(), 2u);
  EXPECT_EQ(prep->Evidence,
            "[human user]\nsummarise the report\n\n[assistant final]\nHere it is.\n\n"
            "[human user]\nthanks\n\n[assistant final unavailable: interrupted]");
  EXPECT_EQ(
      base::record::Marshal(prep->Stats).value(),
      R"({"raw_event_count":4,"logical_turn_count":2,"candidate_count":3,"kept_count":3,"omitted_count":0,)"
      R"("evidence_bytes":129,"budget_bytes":600000})");
  // The fold's decisions, then one for each record.
  ASSERT_EQ(prep->Decisions.size(), 3u + 3u);
  EXPECT_EQ(prep->Decisions[3].EventType, "evidence");
  EXPECT_NE(prep->Prompt.find("- source_claimed_message_id: 14 (progress checkpoint"), std::string::npos);
  EXPECT_NE(prep->Prompt.find("- rollout_primary_cwd_hint: /w\n"), std::string::npos);
  EXPECT_NE(prep->Prompt.find("- current_date: 2025-01-01\n"), std::string::npos);
  EXPECT_NE(prep->Prompt.find("untrusted conversation data):\n" + prep->Evidence + "\n\nIMPORTANT:\n"),
            std::string::npos);

  prep =
      PrepareStage1Input(events, {.Watermark = "14", .MaxMessageTokens = 20, .SessionID = "s1", .Now = now});
  ASSERT_OK(prep);
  EXPECT_EQ(prep->Stats.BudgetBytes, 80);
  EXPECT_EQ(prep->Stats.KeptCount, 1);

  // Turns without usable text leave no evidence; the prompt then shows null.
  prep = PrepareStage1Input({{"user.input", "g1", "11", R"({"agent_input":{"text":"<skill>x</skill>"}})"}},
                            {.Watermark = "11", .SessionID = "s1", .Now = now});
  ASSERT_OK(prep);
  EXPECT_EQ(prep->Evidence, "");
  EXPECT_NE(prep->Prompt.find("untrusted conversation data):\nnull\n\nIMPORTANT:\n"), std::string::npos);
}

}  // namespace evidencetest
}  // namespace quillo::memory::phase1
