// The settings, hashing, file lists, accounting, cut point, trims and summary requests of
// compaction, each on small hand-made lists.
#include <gtest/gtest.h>

#include "adk/extagent/compaction/compaction.h"
#include "adk/extagent/compaction/compaction_testing.h"
#include "testsupport/ok.h"

// The tests live beside the helpers, which they use unqualified.
namespace adk::extagent::compaction::testing {
namespace {

Pipeline newPipeline(int64_t keep = 100, int64_t trigger = 700, int64_t window = 1000) {
  return Pipeline({.Settings = {window, trigger, 100, 1024, keep}, .Tokenizer = llm::NewTokenizer("fake-model")});
}

TEST(CompactionSettings, TriggerFollowsTheWindow) {
  struct {
    int64_t window, trigger;
  } cases[] = {{128000, 89600},  {200000, 140000}, {300000, 210000}, {300001, 150000}, {349999, 150000},
               {350000, 250000}, {499999, 250000}, {500000, 350000}, {1000000, 350000}};
  for (auto c : cases) {
    auto s = ResolveSettings(std::make_shared<WindowModel>(c.window, 8192), std::nullopt);
    ASSERT_OK(s);
    EXPECT_EQ(s->TriggerTokens, c.trigger) << c.window;
    EXPECT_EQ(s->ContextWindowTokens, c.window);
    EXPECT_EQ(s->KeepRecentTokens, 20000);
    EXPECT_EQ(s->SummarySafetyTokens, 1024);
  }
}

TEST(CompactionSettings, SummaryTokensFollowTheModelsOutputLimit) {
  struct {
    int64_t maxNew, want;
  } cases[] = {{0, 16384}, {-1, 16384}, {8192, 8192}, {16383, 16383}, {16384, 16384}, {32000, 16384}};
  for (auto c : cases) {
    auto s = ResolveSettings(std::make_shared<WindowModel>(128000, c.maxNew), Config{});
    ASSERT_OK(s);
    EXPECT_EQ(s->SummaryMaxTokens, c.want) << c.maxNew;
  }
}

TEST(CompactionSettings, Refusals) {
  struct {
    int64_t window, keep;
    std::string want;
  } cases[] = {
      {20000, 0, "compaction: KeepRecentTokens(20000) must be smaller than TriggerTokens(14000)"},
      {128000, -5, "compaction: KeepRecentTokens must be positive, got -5"},
      {0, 100, "compaction: model MaxContextTokens must be positive, got 0"},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<WindowModel>(c.window, 100);
    auto s = ResolveSettings(model, Config{c.keep});
    ASSERT_FALSE(s) << c.window;
    EXPECT_EQ(s.error().Text(), c.want);
    auto rt = Build({.Model = model, .Config = Config{c.keep}});
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Text(), c.want);
  }
}

TEST(CompactionSettings, BuildWithoutConfigBuildsNothing) {
  auto rt = Build({.Model = std::make_shared<WindowModel>(0, 0)});
  ASSERT_OK(rt);
  EXPECT_FALSE(*rt);
  rt = Build({.Model = std::make_shared<WindowModel>(1000, 100), .Config = Config{100}});
  ASSERT_OK(rt);
  ASSERT_TRUE(*rt);
  EXPECT_TRUE((*rt)->Retrier && (*rt)->Interceptor && (*rt)->Pipeline);
  EXPECT_EQ((*rt)->Pipeline->Settings().TriggerTokens, 700);
}

TEST(CompactionErrors, PromptTooLongIsRecognised) {
  auto modelErr = [](std::string code, std::string message, base::Error inner = {}) {
    llm::Error e;
    e.Code = std::move(code);
    e.Message = std::move(message);
    e.InnerErr = std::move(inner);
    return llm::NewError(std::move(e));
  };
  auto trimmed = newPipeline().trimToBudget(1, Request{.Messages = {User(10)}});
  ASSERT_FALSE(trimmed);
  struct {
    std::string name;
    base::Error err;
    bool want;
  } cases[] = {
      {"none", {}, false},
      {"the error itself", llm::ErrPromptTokenExceedLimit, true},
      {"wrapped", base::Errorf("gateway: %w", llm::ErrPromptTokenExceedLimit), true},
      {"a failed trim", trimmed.error(), true},
      {"in a model error's message", modelErr("X", "bad: Input exceeds the context limit of 8k"), true},
      {"other wording", modelErr("X", "prompt is longer than the model's context length"), true},
      {"in the code only", modelErr("Input exceeds the context limit", "bad request"), false},
      {"the model error's cause", modelErr("X", "y", llm::ErrPromptTokenExceedLimit), true},
      {"a rate limit", modelErr("RateLimit", "slow down"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::isPromptTokenExceed(c.err), c.want) << c.name;
}

// ---- hashing and file lists

TEST(CompactionHash, MessageHashCoversRoleTextReasoningAndCalls) {
  EXPECT_EQ(MessageHash(llm::UserMessage("hi")), "fd000cde94b7ebdddf15d63cd1318ed4f6176d3bfefb4e2c7c7c4408e83e3434");
  llm::Message a = FileCall("read", "a");
  llm::Message b = a;
  b.Name = "other";
  b.Usage.Mut().PromptTokens = 5;
  EXPECT_EQ(MessageHash(a), MessageHash(b));  // names and usage do not count
  b.ToolCalls[0].Function.Arguments = "{}";
  EXPECT_NE(MessageHash(a), MessageHash(b));
  b = a;
  b.ReasoningContent = "r";
  EXPECT_NE(MessageHash(a), MessageHash(b));
}

TEST(CompactionHash, LocateAnswersTheLatestEqualMessage) {
  std::vector<llm::Message> list{User(1), Asst(1), User(1), Asst(2)};
  const std::string h = MessageHash(User(1));
  EXPECT_EQ(LocateFirstKeptByHash(list, 0, h), 2);
  EXPECT_EQ(LocateFirstKeptByHash(list, 3, h), -1);
  EXPECT_EQ(LocateFirstKeptByHash(list, 0, ""), -1);
  EXPECT_EQ(LocateFirstKeptByHash(list, 4, h), -1);
}

TEST(CompactionFiles, ListsAndSections) {
  Preparation prep;
  llm::Message bad = FileCall("read", "x");
  bad.ToolCalls[0].Function.Arguments = "[1]";
  llm::Message userCall = FileCall("write", "u");
  userCall.Role = llm::Role::User;
  llm::Message otherTool = FileCall("write", "o");
  otherTool.ToolCalls[0].Function.Name = "files";
  prep.MessagesToSummarize = {FileCall("read", "b"), FileCall("read", "a"), FileCall("read", "c"),
                              FileCall("edit", "c"), FileCall("read", ""),  bad,
                              userCall,              otherTool};
  prep.TurnPrefixMessages = {FileCall("append", "d")};
  auto p = newPipeline();
  auto [readOnly, modified] = p.collectFileOperations(prep);
  EXPECT_EQ(readOnly, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(modified, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(internal::formatFileOperations({"a", "b"}, {}), "<read-files>\na\nb\n</read-files>");
  EXPECT_EQ(internal::formatFileOperations(readOnly, modified),
            "<read-files>\na\nb\n</read-files>\n\n<modified-files>\nc\nd\n</modified-files>");
  EXPECT_EQ(internal::formatFileOperations({}, {}), "");
}

TEST(CompactionFiles, PreviousSummarySeedsTheLists) {
  auto p = newPipeline();
  Preparation prep;
  prep.PreviousSummary = "text <read-files>\n  z \n\n y\n</read-files> copy <read-files>\nq\n</read-files>\n"
                         "<modified-files>\nm\n</modified-files>";
  prep.MessagesToSummarize = {FileCall("edit", "z")};
  auto [readOnly, modified] = p.collectFileOperations(prep);
  EXPECT_EQ(readOnly, (std::vector<std::string>{"y"}));
  EXPECT_EQ(modified, (std::vector<std::string>{"m", "z"}));
  prep.PreviousSummary = "<read-files>\na\n";  // never closed
  prep.MessagesToSummarize.clear();
  auto [none, alsoNone] = p.collectFileOperations(prep);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(alsoNone.empty());
}

// ---- accounting and the cut

TEST(CompactionTokens, ReportedPromptTokensPlusWhatFollows) {
  auto p = newPipeline();
  llm::Message answered = Asst(40);
  answered.Usage.Mut().PromptTokens = 50000;
  llm::Message older = Asst(5);
  older.Usage.Mut().PromptTokens = 10;
  Request req{.Messages = {User(10), older, answered, ToolResult(300), ToolResult(300)}};
  req.Tools.push_back({.Function = {.Name = "lookup", .Description = "finds things"}});
  EXPECT_EQ(p.countTokens(req), 50640);

  req.Messages = {User(10), Asst(40), ToolResult(300)};
  const int64_t schemas = internal::estimateToolSchemas(*llm::NewTokenizer("fake-model"), req.Tools);
  EXPECT_GT(schemas, 0);
  EXPECT_EQ(p.countTokens(req), 350 + schemas);
}

TEST(CompactionTokens, MessageCountSkipsIdsAndNames) {
  auto tok = llm::NewTokenizer("fake-model");
  llm::Message m = Asst(10);
  m.ReasoningContent = Digits(5);
  m.ToolCalls.push_back({"function", "call-123456", 0, {"f", "{}"}, ""});
  m.Name = "123456";
  // 10 + 5 + "f" (0.3, rounds to 0) + "{}" (2)
  EXPECT_EQ(internal::countMessageTokens(*tok, m), 17);
}

TEST(CompactionCut, FindCutPoint) {
  auto tok = llm::NewTokenizer("fake-model");
  struct {
    std::string name;
    std::vector<llm::Message> list;
    int64_t first, budget, want;
  } cases[] = {
      {"budget larger than the list", {ToolResult(5), User(10), Asst(10)}, 0, 1000, 1},
      {"reached on a user message", {User(50), Asst(50), User(60), Asst(60)}, 0, 100, 2},
      {"reached on a tool result moves forward", {User(50), Asst(50), ToolResult(100), Asst(10)}, 0, 100, 3},
      {"no message to keep after it", {User(50), Asst(50), ToolResult(100)}, 0, 100, 0},
      {"empty messages are passed over", {User(50), Asst(60), Msg(llm::Role::User, ""), Asst(50)}, 0, 100, 1},
      {"first past the end", {User(1)}, 3, 10, 3},
      {"nothing to keep at all", {ToolResult(5)}, 0, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::findCutPoint(c.list, c.first, *tok, c.budget), c.want) << c.name;
}

TEST(CompactionCut, PrepareSplitsATurnCutOnAnAnswer) {
  auto p = newPipeline();
  auto prep = p.prepare(999, Request{.Messages = {Sys(10), User(50), Asst(50), User(10), Asst(200), Asst(150)}});
  EXPECT_TRUE(prep.IsSplitTurn);
  EXPECT_EQ(prep.FirstKeptIndex, 4);
  EXPECT_EQ(prep.FirstKeptHashID, MessageHash(Asst(150)));
  EXPECT_EQ(at::Roles(prep.MessagesToSummarize), at::Roles({User(50), Asst(50)}));
  EXPECT_EQ(at::Roles(prep.TurnPrefixMessages), at::Roles({User(10), Asst(200)}));
  EXPECT_EQ(prep.TokensBefore, 999);
  EXPECT_EQ(prep.Config.KeepRecentTokens, 100);
  EXPECT_EQ(prep.Boundary.SysEnd, 1);

  // The turn's user message right after the start: nothing but the turn's head to summarise.
  prep = p.prepare(0, Request{.Messages = {Sys(10), User(10), Asst(200), ToolResult(10), Asst(150)}});
  EXPECT_TRUE(prep.IsSplitTurn);
  EXPECT_TRUE(prep.MessagesToSummarize.empty());
  EXPECT_EQ(prep.TurnPrefixMessages.size(), 3u);

  // A cut on a user message splits nothing.
  prep = p.prepare(0, Request{.Messages = {Sys(10), User(50), Asst(300), User(60), Asst(60)}});
  EXPECT_FALSE(prep.IsSplitTurn);
  EXPECT_EQ(at::Roles(prep.MessagesToSummarize), at::Roles({User(50), Asst(300)}));
  EXPECT_TRUE(prep.TurnPrefixMessages.empty());
}

TEST(CompactionCut, PrepareReusesAnEarlierSummary) {
  auto p = newPipeline();
  auto prep = p.prepare(0, Request{.Messages = {Sys(10), internal::summaryMessage("S1"), User(300), Asst(300),
                                                 User(60), Asst(60)}});
  EXPECT_EQ(prep.PreviousSummary, "S1");
  EXPECT_EQ(prep.Boundary.BoundaryStart, 1);
  EXPECT_EQ(at::Roles(prep.MessagesToSummarize), at::Roles({User(300), Asst(300)}));

  prep = p.prepare(0, Request{.Messages = {Sys(10), internal::summaryMessage("S1"), User(60), Asst(60)}});
  EXPECT_TRUE(prep.MessagesToSummarize.empty());
  EXPECT_TRUE(prep.TurnPrefixMessages.empty());
}

TEST(CompactionCut, SummaryMessagesAreRecognised) {
  const std::string pipelineSummary = internal::summaryMessage("x").Text();
  struct {
    std::string name;
    llm::Message m;
    bool want;
  } cases[] = {
      {"the pipeline's", llm::UserMessage(pipelineSummary), true},
      {"behind a reminder", llm::UserMessage("<system_reminder>r</system_reminder>\n " + pipelineSummary), true},
      {"behind attached files and a reminder",
       llm::UserMessage("<attached_files>f</attached_files><system_reminder>r</system_reminder>以下内容是对先前对话历史的整理"),
       true},
      {"an IM channel's", llm::UserMessage("  以下内容是本 IM 频道历史对话的压缩摘要：..."), true},
      {"an assistant's", Msg(llm::Role::Assistant, pipelineSummary), false},
      {"an unclosed reminder", llm::UserMessage("<system_reminder>r " + pipelineSummary), false},
      {"plain text", llm::UserMessage("hello"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::isSummaryMessage(c.m), c.want) << c.name;
  EXPECT_EQ(internal::extractSummaryText(pipelineSummary), "x");
  EXPECT_EQ(internal::extractSummaryText("  head <summary></summary> "), "head <summary></summary>");
}

TEST(CompactionCut, CompactedListKeepsTheTailFromTheCut) {
  auto p = newPipeline();
  // Two equal "继续" turns: the cut lands on the first; the tail starts there, not at its twin.
  std::vector<llm::Message> list{Sys(10),   User(300),  Asst(300),          llm::UserMessage("继续"),
                                 Asst(38),  llm::UserMessage("继续"), Asst(60)};
  auto prep = p.prepare(0, Request{.Messages = list});
  ASSERT_EQ(prep.FirstKeptIndex, 2);
  auto out = p.buildCompactedMessages(list, prep, prep.FirstKeptHashID, internal::summaryMessage("S"));
  EXPECT_EQ(at::Roles(out), at::Roles({Sys(10), internal::summaryMessage("S"), llm::UserMessage("继续"), Asst(38),
                                       llm::UserMessage("继续"), Asst(60)}));

  // An extension's hash elsewhere moves the tail there.
  out = p.buildCompactedMessages(list, prep, MessageHash(Asst(60)), internal::summaryMessage("S"));
  EXPECT_EQ(out.size(), 3u);
  // A hash that matches nothing keeps the cut; a cut at the end keeps no tail, past it the whole body.
  out = p.buildCompactedMessages(list, prep, "nomatch", internal::summaryMessage("S"));
  EXPECT_EQ(out.size(), 6u);
  prep.FirstKeptIndex = 6;
  EXPECT_EQ(p.buildCompactedMessages(list, prep, "", internal::summaryMessage("S")).size(), 2u);
  prep.FirstKeptIndex = 7;
  EXPECT_EQ(p.buildCompactedMessages(list, prep, "", internal::summaryMessage("S")).size(), 8u);
}

TEST(CompactionTrim, TrimToBudgetKeepsTheLatestUserTurn) {
  auto p = newPipeline();
  Request req{.Messages = {Sys(10), User(100), Asst(100), ToolResult(20), User(50), Asst(50)}};
  auto out = p.trimToBudget(200, req);
  ASSERT_OK(out);
  EXPECT_EQ(at::Roles(*out), at::Roles({Sys(10), User(50), Asst(50)}));
  out = p.trimToBudget(1000, req);
  ASSERT_OK(out);
  EXPECT_EQ(out->size(), req.Messages.size());
  out = p.trimToBudget(100, req);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(),
            "prompt token exceed limit: system, tools and latest user turn cannot fit context budget 100");
}

TEST(CompactionTrim, ShrinkDropsTheOldestBody) {
  auto p = newPipeline();
  EXPECT_FALSE(p.Shrink({Sys(10), Sys(10)}, 10));
  EXPECT_FALSE(p.Shrink({Sys(10), User(10), Asst(10)}, 100));
  auto out = p.Shrink({Sys(10), User(100), Asst(100), User(60), Asst(60)}, 100);
  ASSERT_TRUE(out);
  EXPECT_EQ(at::Roles(*out), at::Roles({Sys(10), User(60), Asst(60)}));
}

// ---- the summary request

TEST(CompactionSummary, TranscriptOfEachRole) {
  llm::Message asst = Msg(llm::Role::Assistant, "t");
  asst.ReasoningContent = "r";
  asst.ToolCalls.push_back({"function", "1", 0, {"f", R"({"b":1,"a":"x","a":{"k": [1, 2]}})"}, ""});
  asst.ToolCalls.push_back({"function", "2", 1, {"g", "[1]"}, ""});
  asst.ToolCalls.push_back({"function", "3", 2, {"h", ""}, ""});
  std::string longResult;
  for (int i = 0; i < 2500; ++i) longResult += "é";
  std::string first2000;
  for (int i = 0; i < 2000; ++i) first2000 += "é";
  auto tool = Msg(llm::Role::Tool, longResult);
  auto odd = Msg(static_cast<llm::Role>(9), "?");
  std::vector<llm::Message> list{Sys(3), llm::UserMessage("hi"), asst, tool, odd, llm::UserMessage("")};
  EXPECT_EQ(internal::serializeConversation(list),
            "[User]: hi\n\n[Assistant thinking]: r\n\n[Assistant]: t\n\n[Assistant tool calls]: "
            "f(a={\"k\":[1,2]}, b=1); g(<unserializable>); h()\n\n[Tool result]: " +
                first2000 + "\n\n[... 500 more characters truncated]\n\n[unknown]: ?");
  EXPECT_EQ(internal::truncateForSummary("abc", 3), "abc");
  EXPECT_EQ(internal::truncateForSummary("abc", 0), "abc");
}

TEST(CompactionSummary, OnlyANormalEndWithoutCallsIsASummary) {
  struct {
    std::string name;
    std::vector<llm::Piece> script;
    std::string want, wantErr;
  } cases[] = {
      {"stop", at::Answer("  the summary \n"), "the summary", ""},
      {"length",
       {at::TextPiece("part"), at::ErrPiece(at::Finish("length"))},
       "",
       R"(compaction: summary generation ended with finish reason "length")"},
      {"a tool call",
       {at::ToolPiece({at::Fragment(0, "1", "f", "{}")}), at::ErrPiece(at::Finish("stop"))},
       "",
       "compaction: summary generation attempted to call a tool"},
      {"a model error", {at::ErrPiece(base::New("boom"))}, "", "boom"},
  };
  auto p = newPipeline();
  for (auto& c : cases) {
    auto model = std::make_shared<WindowModel>(1000, 100, std::vector<std::vector<llm::Piece>>{c.script});
    auto got = p.generateSummaryDefault(base::Context::Background(), model, {llm::UserMessage("q")}, {});
    EXPECT_EQ(got.Text, c.want) << c.name;
    EXPECT_EQ(got.Err ? got.Err.Text() : "", c.wantErr) << c.name;
  }
}

TEST(CompactionSummary, RequestShapeAndNoRetryOfAnOverflow) {
  auto model = std::make_shared<WindowModel>(
      1000, 100,
      std::vector<std::vector<llm::Piece>>{{at::ErrPiece(base::Errorf("x: %w", llm::ErrPromptTokenExceedLimit))},
                                           at::Answer("late")});
  auto p = newPipeline();
  Preparation prep;
  prep.MessagesToSummarize = {User(5), Asst(5)};
  llm::Parameters params;
  params.Temperature = 0.5;
  params.ToolChoice = "auto";
  params.Stop = {"x"};
  params.ParallelToolCalls = true;
  params.Tools.push_back({});
  Request req{.Model = model, .ModelParameters = params};
  auto got = p.defaultSummarize(base::Context::Background(), prep, req);
  EXPECT_TRUE(internal::isPromptTokenExceed(got.Err));
  ASSERT_EQ(model->Calls(), 1u);
  auto sent = model->Sent(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Role, llm::Role::System);
  const std::string user = sent[1].Text();
  EXPECT_TRUE(user.starts_with("<conversation>\n[User]: 22222\n\n[Assistant]: 33333\n</conversation>\n\n## ") ||
              user.starts_with("<conversation>\n[User]: 22222\n\n[Assistant]: 33333\n</conversation>\n\nThe messages"))
      << user;
  EXPECT_EQ(user.find("<previous-summary>"), std::string::npos);
  auto sentParams = model->SentParams(0);
  EXPECT_EQ(sentParams.MaxTokens, 100);
  EXPECT_EQ(sentParams.Temperature, 0.5);
  EXPECT_TRUE(sentParams.Tools.empty() && sentParams.ToolChoice.empty() && sentParams.Stop.empty());
  EXPECT_FALSE(sentParams.ParallelToolCalls);

  req.Model = nullptr;
  EXPECT_EQ(p.defaultSummarize(base::Context::Background(), prep, req).Err.Text(),
            "compaction: Request.Model is nil, cannot summarize");
}

TEST(CompactionSummary, UsagesOfTwoRequestsAdd) {
  llm::Usage a{.CompletionTokens = 1, .PromptTokens = 2, .TotalTokens = 3, .ReasoningTokens = 4, .Credits = 1.5,
               .TaskID = "t", .CacheTokens = llm::CacheTokens{0, 100}};
  llm::Usage b{.CompletionTokens = 10, .PromptTokens = 20, .TotalTokens = 30, .ReasoningTokens = 40, .Credits = 9,
               .TaskID = "u", .CacheTokens = llm::CacheTokens{20, 30}};
  auto sum = internal::combineSummaryUsage(a, b);
  EXPECT_EQ(sum.CompletionTokens, 11);
  EXPECT_EQ(sum.PromptTokens, 22);
  EXPECT_EQ(sum.TotalTokens, 33);
  EXPECT_EQ(sum.ReasoningTokens, 44);
  EXPECT_EQ(sum.Credits, 1.5);
  EXPECT_EQ(sum.TaskID, "t");
  ASSERT_TRUE(sum.CacheTokens);
  EXPECT_EQ(sum.CacheTokens->CreateCacheTokens, 20);
  EXPECT_EQ(sum.CacheTokens->CachedTokens, 130);
  a.CacheTokens.reset();
  EXPECT_EQ(internal::combineSummaryUsage(a, b).CacheTokens->CachedTokens, 30);
}

}  // namespace
}  // namespace adk::extagent::compaction::testing
