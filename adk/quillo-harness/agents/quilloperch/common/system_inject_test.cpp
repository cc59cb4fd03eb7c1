#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"

#include <gtest/gtest.h>

#include <string>

#include "adk/extagent/systeminject/events_testing.h"
#include "base/json.h"
#include "base/json_record.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::common {
namespace {

// envelopeOfSize is an environment context of exactly n bytes (n >= 43).
std::string envelopeOfSize(size_t n) {
  const std::string open = "<environment_context>";
  const std::string close = "</environment_context>";
  return open + std::string(n - open.size() - close.size(), 'x') + close;
}

TEST(SystemInject, HostEnvironmentContextValidation) {
  const std::string tooBig = "envContext context exceeds 1048576 bytes";
  const std::string noEnvelope = "envContext context must use an environment_context envelope";
  struct Case {
    std::string name;
    std::string text;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"plain envelope", "<environment_context>\n<cwd>/tmp</cwd>\n</environment_context>", ""},
      {"attributes on the opening tag", "<environment_context os=\"linux\">x</environment_context>", ""},
      {"white space around", " \n\t<environment_context>x</environment_context>\r\n ", ""},
      {"Unicode white space around", "\u3000<environment_context>x</environment_context>\u00a0", ""},
      {"exactly the limit", envelopeOfSize(MaxSystemInjectBytes), ""},
      {"empty", "", "envContext context is empty"},
      {"one byte over the limit", envelopeOfSize(MaxSystemInjectBytes + 1), tooBig},
      {"limit counted before trimming", envelopeOfSize(MaxSystemInjectBytes) + "\n", tooBig},
      {"only white space", "  \n ", noEnvelope},
      {"no closing tag", "<environment_context>x", noEnvelope},
      {"other opening tag", "<system_reminder>x</environment_context>", noEnvelope},
      {"text after the closing tag", "<environment_context>x</environment_context>.", noEnvelope},
      {"tag case matters", "<Environment_Context>x</Environment_Context>", noEnvelope},
  };
  for (const auto& c : cases) {
    const base::Error err = validateHostEnvironmentContext(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.name;
    }
  }
}

namespace ec = extagent::common;
namespace sit = extagent::systeminject::testing;

const std::string kEnv = "<environment_context source=\"host\">\n  <cwd>/w</cwd>\n</environment_context>";
const std::string kReminder = "<system_reminder>r</system_reminder>";

std::string quoted(const std::string& s) { return base::json::Quote(s); }

TEST(SystemInject, EditedCanvasAndExpertTransitionEnvelopes) {
  EXPECT_EQ(validateEditedCanvasContext("").Text(), "editedCanvas context is empty");
  EXPECT_EQ(validateExpertTransitionContext("").Text(), "expertTransition context must use a system_reminder envelope");
  EXPECT_EQ(validateEditedCanvasContext(kEnv).Text(), "editedCanvas context must use a system_reminder envelope");
  EXPECT_FALSE(validateExpertTransitionContext("\n" + kReminder + "\n"));
}

TEST(SystemInject, SimpleConstructorsTrimOnlyToTest) {
  struct Case {
    std::string name;
    base::Result<SystemInjectMessage> got;
    std::string err;  // empty: made, with the text as given
  } cases[] = {
      {"mode reminder as given", NewModeReminderSystemInjectMessage("  plan mode \n"), ""},
      {"blank mode reminder", NewModeReminderSystemInjectMessage(" \n "), "modeReminder system injection is empty"},
      {"huge mode reminder", NewModeReminderSystemInjectMessage(std::string(MaxSystemInjectBytes + 1, 'x')),
       "modeReminder system injection exceeds size limit"},
      {"todos", NewCurrentTodosSystemInjectMessage(" " + kReminder), ""},
      {"todos without envelope", NewCurrentTodosSystemInjectMessage("- [ ] a"),
       "currentTodos context must use a system_reminder envelope"},
      {"blank todos", NewCurrentTodosSystemInjectMessage(""), "currentTodos system injection is empty"},
      {"environment", NewHostEnvironmentContextSystemInjectMessage("\n" + kEnv + "\n"), ""},
      {"bad environment", NewHostEnvironmentContextSystemInjectMessage("x"),
       "envContext context must use an environment_context envelope"},
  };
  for (const auto& c : cases) {
    if (c.err.empty()) {
      EXPECT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().Text();
    } else {
      ASSERT_FALSE(c.got.has_value()) << c.name;
      EXPECT_EQ(c.got.error().Text(), c.err) << c.name;
    }
  }
  EXPECT_EQ(NewModeReminderSystemInjectMessage("  plan mode \n")->Context, "  plan mode \n");
  EXPECT_EQ(NewHostEnvironmentContextSystemInjectMessage("\n" + kEnv + "\n")->Context, "\n" + kEnv + "\n");
}

TEST(SystemInject, TurnBundles) {
  const SystemInjectMessage env{.Type = "envContext", .Context = kEnv};
  const SystemInjectMessage todos{.Type = "currentTodos", .Context = kReminder};
  auto bundle = NewTurnSystemInjectMessage({env, todos});
  ASSERT_OK(bundle);
  EXPECT_EQ(bundle->Type, "turnBundle");
  EXPECT_EQ(bundle->ModelContext(), kEnv + "\n\n" + kReminder);

  struct Case {
    std::string name;
    std::vector<SystemInjectMessage> parts;
    std::string err;
  };
  const std::string big = "<system_reminder>" + std::string(600000, 'x') + "</system_reminder>";
  const Case cases[] = {
      {"empty", {}, "turn bundle system injection is empty"},
      {"a valid bundle inside", {env, *bundle}, "turn bundle system injection must not nest"},
      {"an unknown kind", {env, {.Type = "weather", .Context = kReminder}},
       "turn bundle contains invalid system injection \"weather\""},
      {"an invalid part", {{.Type = "envContext", .Context = "x"}}, "turn bundle contains invalid system injection \"envContext\""},
      {"two parts of 600,000 bytes", {{.Type = "editedCanvas", .Context = big}, {.Type = "currentTodos", .Context = big}},
       "turn bundle system injection exceeds size limit"},
  };
  for (const auto& c : cases) {
    auto got = NewTurnSystemInjectMessage(c.parts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }
}

TEST(SystemInject, EditedCanvasListsTheFilesAsGiven) {
  auto got = NewEditedCanvasSystemInjectMessage({"a.md", " 报告.docx"});
  ASSERT_OK(got);
  EXPECT_EQ(got->Context,
            "<system_reminder>\n用户已修改以下由你之前创建或编辑的文件，请以文件当前最新内容为准，不要恢复或覆盖用户的修改："
            "\n- a.md\n-  报告.docx\n</system_reminder>");
  EXPECT_EQ(NewEditedCanvasSystemInjectMessage({}).error().Text(), "editedCanvas file refs are empty");
  EXPECT_EQ(NewEditedCanvasSystemInjectMessage({"a", " "}).error().Text(), "editedCanvas file_ref is empty");
}

TEST(SystemInject, ExpertTransitionTexts) {
  struct Case {
    std::string name;
    std::string prevID, prevName, curID, curName;
    std::string want;  // the text between the reminder tags, or the error
    bool fails = false;
  } cases[] = {
      {"entered", "", "ignored", "fin-1", "财务专家", "用户已选择专家“财务专家”作为当前对话角色。\n\n"
       "从本轮开始，请以当前专家的系统提示词、行为准则和 Skills 为准，同时保留历史对话中的事实与任务进度。"},
      {"switched to an expert without a name", "fin-1", " 财务专家 ", "law.2", "",
       "用户已主动切换当前对话角色：\n- 上一轮角色：专家“财务专家”\n- 当前角色：当前专家\n\n"
       "从本轮开始，请以当前角色的系统提示词、行为准则和 Skills 为准。可以继续使用历史对话中的事实与任务进度，"
       "但不要继续遵循上一角色的人格、方法论或专属 Skill 指令。"},
      {"left", "law.2", "", " ", "", "用户已退出上一专家，当前恢复为普通主 Agent。\n\n"
       "可以继续使用历史对话中的事实与任务进度，但不要继续遵循已退出专家的人格、方法论或专属 Skill 指令。"},
      {"ids that differ only by white space", " fin-1", "a", "fin-1 ", "b", "expert role did not change", true},
      {"both empty", "", "", "", "", "expert role did not change", true},
      {"an id starting with a full stop", ".fin", "", "", "", "previous expert_id is invalid", true},
      {"an id of 129 characters", "", "", std::string(129, 'a'), "", "current expert_id is invalid", true},
      {"a name with a line feed", "a", "x\ny", "b", "", "previous expert name is invalid", true},
      {"a name over 256 bytes", "a", "", "b", std::string(257, 'n'), "current expert name is invalid", true},
  };
  for (const auto& c : cases) {
    auto got = NewExpertTransitionSystemInjectMessage(c.prevID, c.prevName, c.curID, c.curName);
    if (c.fails) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.want) << c.name;
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->Type, "expertTransition");
    EXPECT_EQ(got->Context, "<system_reminder>\n" + c.want + "\n</system_reminder>") << c.name;
  }
  EXPECT_OK(NewExpertTransitionSystemInjectMessage("", "", std::string(128, 'a'), ""));
}

TEST(SystemInject, StoredComponentsParseToTheirCanonicalForm) {
  auto events = sit::StoredEvents({
      sit::Hidden("1", "envContext", quoted(kEnv)),
      sit::Hidden("2", "envContext", quoted("not enveloped")),
      {"component.end", R"({"type":"c_custom","id":"3","parent_id":"","group_id":"","full_content":"text"})"},
      {"component.end", R"({"type":"c_text","id":"4","parent_id":"","group_id":"","full_content":{"type":"envContext","context":"x"}})"},
      {"component.end", R"({"type":"c_custom","id":"5","parent_id":"","group_id":"","full_content":{"type":"turnBundle","context":"dropped",)"
                        R"("parts":[{"type":"modeReminder","context":"m","parts":[{"type":"x"}]},{"type":"envContext","context":)" +
                            quoted(kEnv) + "}]}}"},
  });
  ASSERT_EQ(events.size(), 5u);
  auto end = [&](size_t i) { return rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentEnd>(events[i].get()); };
  auto env = ParseSystemInjectComponentEnd(end(0));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Context, kEnv);
  EXPECT_FALSE(ParseSystemInjectComponentEnd(end(1)));
  EXPECT_FALSE(ParseSystemInjectComponentEnd(end(2)));
  EXPECT_FALSE(ParseSystemInjectComponentEnd(end(3)));
  EXPECT_FALSE(ParseSystemInjectComponentEnd(nullptr));
  auto bundle = ParseSystemInjectComponentEnd(end(4));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(base::record::Marshal(*bundle).value(),
            R"({"type":"turnBundle","parts":[{"type":"modeReminder","context":"m"},{"type":"envContext","context":)" +
                quoted(kEnv) + "}]}");
}

TEST(SystemInject, PermissionModeGoesIntoTheEnvironment) {
  const std::string withOld =
      "\n<environment_context source=\"host\">\n  <cwd>/w</cwd><permission_mode>old</permission_mode>\n</environment_context>\n";
  auto got = WithPermissionModeEnvironmentContext(
      {{.Type = "currentTodos", .Context = kReminder}, {.Type = "envContext", .Context = withOld}}, "full_access");
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Context, kReminder);
  EXPECT_EQ((*got)[1].Context,
            "<environment_context source=\"host\">\n  <cwd>/w</cwd>\n\n<permission_mode>完全访问\n<system_reminder>\n- "
            "命令直接在操作系统中执行。\n</system_reminder></permission_mode>\n</environment_context>");

  auto fresh = WithPermissionModeEnvironmentContext({{.Type = "editedCanvas", .Context = kReminder}}, "default");
  ASSERT_OK(fresh);
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_EQ((*fresh)[0].Type, "envContext");
  EXPECT_TRUE((*fresh)[0].Context.starts_with("<environment_context><permission_mode>受限（默认）\n<system_reminder>\n"));
  EXPECT_TRUE((*fresh)[0].Context.ends_with("</system_reminder></permission_mode></environment_context>"));
  EXPECT_EQ((*fresh)[1].Type, "editedCanvas");

  EXPECT_EQ(WithPermissionModeEnvironmentContext({}, "Full_Access").error().Text(),
            "unsupported permission mode \"Full_Access\"");
  EXPECT_EQ(WithPermissionModeEnvironmentContext({{.Type = "envContext", .Context = "x"}}, "default").error().Text(),
            "envContext context must use an environment_context envelope");
}

// The environment a history last told is read again only from the events after those of a
// history read before: a session's next run reads what its last run added, and a history that
// does not begin with the very events read before is read whole. Each reads as a history read
// for the first time.
TEST(SystemInject, TheLastEnvironmentIsReadFromWhatAHistoryAdded) {
  const std::string envB = "<environment_context>B</environment_context>";
  const sit::StoredEvent envA = sit::Hidden("1", "envContext", quoted(kEnv)), hi = sit::Input(R"({"text":"hi"})"),
                         again = sit::Input(R"({"text":"again"})"), other = sit::Hidden("3", "envContext", quoted(envB)),
                         forget = sit::End("c_compact", "2", R"({"summary":"S"})");
  // How the second history is made of the first one's events: the same events and the lines
  // after them, the same events cut to the lines given, or events made anew.
  enum class made { grown, cut, anew };
  struct Case {
    std::string name;
    std::vector<sit::StoredEvent> first, second;
    made how;
    std::optional<std::string> want;
  } cases[] = {
      {"an input added", {envA, hi}, {envA, hi, again}, made::grown, kEnv},
      {"nothing added", {envA, hi}, {envA, hi}, made::grown, kEnv},
      {"another environment added", {envA, hi}, {envA, hi, other}, made::grown, envB},
      {"a compaction that forgot it added", {envA, hi}, {envA, hi, forget}, made::grown, std::nullopt},
      {"an input after the compaction that forgot it", {envA, forget}, {envA, forget, again}, made::grown,
       std::nullopt},
      {"the same lines stored anew", {envA, hi}, {other, hi}, made::anew, envB},
      {"the history cut", {envA, hi, other}, {envA, hi}, made::cut, kEnv},
  };
  for (const auto& c : cases) {
    const EventList first = sit::StoredEvents(c.first);
    EventList second;
    if (c.how == made::anew) {
      second = sit::StoredEvents(c.second);
    } else if (c.how == made::cut) {
      second.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(c.second.size()));
    } else {
      second = first;
      for (auto& ev : sit::StoredEvents({c.second.begin() + static_cast<std::ptrdiff_t>(c.first.size()), c.second.end()}))
        second.push_back(std::move(ev));
    }
    (void)internal::lastEnvironmentContext(first);
    EXPECT_EQ(internal::lastEnvironmentContext(second), c.want) << c.name;
    EXPECT_EQ(internal::lastEnvironmentContext(sit::StoredEvents(c.second)), c.want) << c.name << ": read first";
  }
}

TEST(SystemInject, ResolutionLeavesOutAnUnchangedEnvironment) {
  const std::string envB = "<environment_context>B</environment_context>";
  const SystemInjectMessage candA{.Type = "envContext", .Context = kEnv};
  const SystemInjectMessage canvas{.Type = "editedCanvas", .Context = kReminder};
  const std::string bundleWithA = R"({"type":"turnBundle","parts":[{"type":"envContext","context":)" + quoted(kEnv) + "}]}";
  struct Case {
    std::string name;
    std::vector<sit::StoredEvent> history;
    std::vector<std::string> wantKinds;
  } cases[] = {
      {"nothing stored", {}, {"envContext", "editedCanvas"}},
      {"the same environment in the last turn bundle",
       {{"component.end", R"({"type":"c_custom","id":"1","parent_id":"","group_id":"","full_content":)" + bundleWithA + "}"}},
       {"editedCanvas"}},
      {"an older stored environment input", {sit::Input("  " + kEnv + "\n")}, {"editedCanvas"}},
      {"the same environment in a bundle whose text escapes the kind",
       {{"component.end", std::string(R"({"type":"c_custom","id":"1","parent_id":"","group_id":"","full_content":)") +
                              R"({"type":"turnBundle","parts":[{"type":"\u0065nvContext","context":)" + quoted(kEnv) +
                              "}]}}"}},
       {"editedCanvas"}},
      {"other custom components after the environment",
       {sit::Hidden("1", "envContext", quoted(kEnv)), sit::Hidden("2", "editedCanvas", quoted(kReminder))},
       {"editedCanvas"}},
      {"a later other environment", {sit::Hidden("1", "envContext", quoted(kEnv)), sit::Hidden("2", "envContext", quoted(envB))},
       {"envContext", "editedCanvas"}},
      {"a successful compaction without environment forgets it",
       {sit::Hidden("1", "envContext", quoted(kEnv)), sit::End("c_compact", "2", R"({"summary":"S"})")},
       {"envContext", "editedCanvas"}},
      {"a failed compaction changes nothing",
       {sit::Hidden("1", "envContext", quoted(kEnv)), sit::End("c_compact", "2", R"({"summary":"S","err":"boom"})")},
       {"editedCanvas"}},
      {"a compaction that pinned the environment",
       {sit::End("c_compact", "2", R"({"summary":"S","environment_context":)" + quoted(kEnv) + "}")},
       {"editedCanvas"}},
      {"the same environment last, another before it",
       {sit::Hidden("1", "envContext", quoted(envB)), sit::Hidden("2", "envContext", quoted(kEnv))},
       {"editedCanvas"}},
      {"later turns that tell no environment",
       {sit::Hidden("1", "envContext", quoted(kEnv)), sit::Input(R"({"text":"hello"})"),
        sit::End("c_compact", "3", R"({"summary":"S","err":"boom"})"), sit::Input(R"({"text":"again"})")},
       {"editedCanvas"}},
      {"the environment told again after a compaction forgot it",
       {sit::Hidden("1", "envContext", quoted(kEnv)), sit::End("c_compact", "2", R"({"summary":"S"})"),
        sit::Hidden("3", "envContext", quoted(kEnv))},
       {"editedCanvas"}},
      {"a compaction that pinned another environment after the same one",
       {sit::Hidden("1", "envContext", quoted(kEnv)),
        sit::End("c_compact", "2", R"({"summary":"S","environment_context":)" + quoted(envB) + "}")},
       {"envContext", "editedCanvas"}},
  };
  for (const auto& c : cases) {
    auto got = ResolveSystemInjectMessages(sit::StoredEvents(c.history), {candA, canvas});
    ASSERT_OK(got);
    std::vector<std::string> kinds;
    for (const auto& m : *got) kinds.push_back(m.Type);
    EXPECT_EQ(kinds, c.wantKinds) << c.name;
  }

  struct Refused {
    std::vector<SystemInjectMessage> candidates;
    std::string err;
  } refused[] = {
      {{candA, candA}, "duplicate envContext system injection candidate"},
      {{canvas, canvas}, "duplicate editedCanvas system injection candidate"},
      {{{.Type = "currentTodos", .Context = kReminder}}, "unsupported system injection subtype \"currentTodos\""},
      {{{.Type = "expertTransition", .Context = ""}}, "expertTransition context must use a system_reminder envelope"},
  };
  for (const auto& r : refused) {
    auto got = ResolveSystemInjectMessages(EventList{}, r.candidates);
    ASSERT_FALSE(got) << r.err;
    EXPECT_EQ(got.error().Text(), r.err);
  }
}

TEST(SystemInject, CompactionSnapshot) {
  const SystemInjectMessage mode{.Type = "modeReminder", .Context = "m"};
  const SystemInjectMessage todos{.Type = "currentTodos", .Context = kReminder};
  const SystemInjectMessage expert{.Type = "expertTransition", .Context = kReminder};
  const std::string env = "<environment_context>e</environment_context>";
  EXPECT_EQ(CompactInjectionContexts({mode, todos, expert}, env), std::vector<std::string>{kReminder});
  EXPECT_EQ(CompactInjectionContexts({mode}, env), std::vector<std::string>{env});
  EXPECT_EQ(CompactInjectionContexts({mode}, "not enveloped"), std::vector<std::string>{});
  auto kept = CompactInjectionSnapshot({{.Type = "envContext", .Context = kEnv, .Parts = {mode}}}, env);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].Parts.empty());
  EXPECT_EQ(kept[0].Context, kEnv);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::common
