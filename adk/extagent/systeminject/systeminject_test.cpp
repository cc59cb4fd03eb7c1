#include "adk/extagent/systeminject/systeminject.h"

#include <gtest/gtest.h>

#include <optional>

#include "adk/extagent/systeminject/events_testing.h"
#include "base/json.h"

namespace adk::extagent::systeminject {
namespace {

using testing::Hidden;
using testing::Input;
using testing::StoredEvents;

// label names an event of a fixture in one short word.
std::string label(const common::EventList::value_type& ev) {
  if (!ev) return "null";
  if (auto in = v3::As<v3::UserInput>(ev.get())) return "input " + in->JSON;
  if (auto t = v3::As<v3::UserInputText>(ev.get())) return "text " + t->Text;
  if (auto r = v3::As<v3::RunStart>(ev.get())) return "run " + r->ID;
  if (auto e = v3::As<v3::ComponentEnd>(ev.get())) return "end " + e->ID;
  if (auto s = v3::As<v3::ComponentStart>(ev.get())) return "start " + s->ID;
  return ev->EventType();
}
std::vector<std::string> labels(const common::EventList& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) out.push_back(label(ev));
  return out;
}

testing::StoredEvent run(const std::string& id, const std::string& group = "g1") {
  return {"run.start", R"({"id":")" + id + R"(","group_id":")" + group + R"("})"};
}

const std::string kEnvJSON = R"("<environment_context>e</environment_context>")";
const std::string kReminderJSON = R"("<system_reminder>r</system_reminder>")";

TEST(SystemInjectNormalize, MovesHiddenEndsBeforeTheirRunsInput) {
  using L = std::vector<std::string>;
  struct Case {
    std::string name;
    std::vector<testing::StoredEvent> events;
    L want;
    NormalizeStats stats;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"the run's ends move before its input",
       {Input(R"({"text":"q"})"), run("r1"), Hidden("h1", "envContext", kEnvJSON, "r1", "g1"),
        Hidden("h2", "expertTransition", kReminderJSON, "r1", "g1")},
       {"end h1", "end h2", R"(input {"text":"q"})", "run r1"},
       {.Moved = 2}},
      {"an edited-canvas end of the run before its input stays right before it",
       {Hidden("e1", "editedCanvas", kReminderJSON, "r1", "g1"), Input(R"({"text":"q"})"), run("r1"),
        Hidden("h1", "envContext", kEnvJSON, "r1", "g1")},
       {"end h1", "end e1", R"(input {"text":"q"})", "run r1"},
       {.Moved = 1}},
      {"ends of another run stay",
       {Input(R"({"text":"q"})"), run("r1"), Hidden("h1", "envContext", kEnvJSON, "r9", "g1")},
       {R"(input {"text":"q"})", "run r1", "end h1"},
       {.LeftInPlace = 1}},
      {"a run without a group keeps its ends",
       {Input(R"({"text":"q"})"), run("r1", ""), Hidden("h1", "envContext", kEnvJSON, "r1", "")},
       {R"(input {"text":"q"})", "run r1", "end h1"},
       {.LeftInPlace = 1}},
      {"each run claims its own input; an environment input is passed over",
       {Input(R"({"text":"a"})"), run("r1"), Hidden("h1", "envContext", kEnvJSON, "r1", "g1"), Input(R"({"text":"b"})"),
        Input("<environment_context>x</environment_context>"), run("r2"),
        Hidden("h2", "envContext", kEnvJSON, "r2", "g1")},
       {"end h1", R"(input {"text":"a"})", "run r1", "end h2", R"(input {"text":"b"})",
        "input <environment_context>x</environment_context>", "run r2"},
       {.Moved = 2}},
      {"hidden starts are dropped",
       {testing::Start("c_custom", "h1"), Input(R"({"text":"q"})")},
       {R"(input {"text":"q"})"},
       {.DroppedStarts = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizeStats stats;
    EXPECT_EQ(labels(NormalizeSystemInjectHistoryWithStats(StoredEvents(c.events), &stats)), c.want);
    EXPECT_EQ(stats, c.stats);
  }
}

TEST(SystemInjectPrepare, ExpandsEnvironmentAndCanvasButNotExpertTransitions) {
  auto got = PrepareHistory(StoredEvents({Input(R"({"text":"q"})"), run("r1"), Hidden("h1", "envContext", kEnvJSON, "r1", "g1"),
                                          Hidden("h2", "expertTransition", kReminderJSON, "r1", "g1"),
                                          {"run.end", R"({"id":"r1","group_id":"g1"})"},
                                          Hidden("h3", "editedCanvas", kReminderJSON), Hidden("h4", "envContext", R"("bad")")}));
  EXPECT_EQ(labels(got), (std::vector<std::string>{"text <environment_context>e</environment_context>", "end h2",
                                                   R"(input {"text":"q"})", "run r1", "run.end",
                                                   "text <system_reminder>r</system_reminder>", "end h4"}));
}

TEST(SystemInjectPrepare, PinsTheLaterEnvironmentOfACompaction) {
  const std::string payload =
      R"({"summary":"S","system_inject_messages":[{"type":"envContext","context":" <environment_context>1</environment_context>"},)"
      R"({"type":"envContext","context":"<environment_context>2</environment_context> "}]})";
  auto got = PrepareHistory(StoredEvents({testing::End("c_compact", "k1", payload),
                                          testing::End("c_compact", "k2", R"({"summary":"  ","environment_context":"<environment_context>3</environment_context>"})")}));
  ASSERT_EQ(got.size(), 2u);
  auto pinned = v3::As<v3::ComponentEnd>(got[0].get());
  ASSERT_TRUE(pinned);
  auto doc = base::json::Parse(std::get<v3::RawJSON>(pinned->FullContent).Bytes);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(base::json::TextMember(*doc, "environment_context"), "<environment_context>2</environment_context>");
  EXPECT_EQ(base::json::TextMember(*doc, "summary"), "S");
  auto blank = v3::As<v3::ComponentEnd>(got[1].get());
  EXPECT_EQ(std::get<v3::RawJSON>(blank->FullContent).Bytes,
            R"({"summary":"  ","environment_context":"<environment_context>3</environment_context>"})");
}

TEST(SystemInjectParse, OnlyTheThreeKindsWithValidContextsAreFound) {
  struct parseCase {
    const char* name;
    std::string type;
    v3::Value content;
    std::optional<std::pair<std::string, std::string>> want;  // kind and context
  };
  const std::string env = "<environment_context os=\"mac\">e</environment_context>";
  const std::string envJSON = base::json::Quote(env);
  const std::string big = "<environment_context>" + std::string((1 << 20) + 1 - 43, 'x') + "</environment_context>";
  const parseCase cases[] = {
      {"environment with attributes, parts dropped", "c_custom",
       v3::RawJSON{R"({"type":"envContext","context":)" + envJSON + R"(,"parts":[{"type":"modeReminder","context":"m"}]})"},
       std::pair<std::string, std::string>{"envContext", env}},
      {"edited canvas", "c_custom", v3::RawJSON{R"({"type":"editedCanvas","context":)" + kReminderJSON + "}"},
       std::pair<std::string, std::string>{"editedCanvas", "<system_reminder>r</system_reminder>"}},
      {"expert transition", "c_custom", v3::RawJSON{R"({"type":"expertTransition","context":)" + kReminderJSON + "}"},
       std::pair<std::string, std::string>{"expertTransition", "<system_reminder>r</system_reminder>"}},
      {"a turn bundle", "c_custom",
       v3::RawJSON{R"({"type":"turnBundle","parts":[{"type":"envContext","context":)" + kEnvJSON + "}]}"}, std::nullopt},
      {"an environment without its envelope", "c_custom", v3::RawJSON{R"({"type":"envContext","context":"e"})"},
       std::nullopt},
      {"an environment one byte over the limit", "c_custom",
       v3::RawJSON{R"({"type":"envContext","context":)" + base::json::Quote(big) + "}"}, std::nullopt},
      {"no kind", "c_custom", v3::RawJSON{R"({"context":)" + kEnvJSON + "}"}, std::nullopt},
      {"a text", "c_custom", std::string(env), std::nullopt},
      {"nothing", "c_custom", std::monostate{}, std::nullopt},
      {"another component", "c_text", v3::RawJSON{R"({"type":"envContext","context":)" + envJSON + "}"}, std::nullopt},
  };
  ASSERT_EQ(big.size(), size_t{(1 << 20) + 1});
  for (const auto& c : cases) {
    v3::ComponentEnd end;
    end.Type = c.type;
    end.FullContent = c.content;
    auto got = ParseSystemInjectComponentEnd(&end);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Kind, c.want->first) << c.name;
    EXPECT_EQ(got->Context, c.want->second) << c.name;
  }
  EXPECT_FALSE(ParseSystemInjectComponentEnd(nullptr));
}

TEST(SystemInjectCompactSnapshot, AValidRawEnvironmentStandsInUntrimmedForNoValidMessage) {
  const common::SystemInjectMessage invalid{.Type = "envContext", .Context = "no envelope"};
  EXPECT_TRUE(CompactInjectionSnapshot({invalid}, "").empty());
  EXPECT_TRUE(CompactInjectionContexts({invalid}, "").empty());
  const std::string raw = "  <environment_context>e</environment_context>\n";
  auto got = CompactInjectionSnapshot({invalid}, raw);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "envContext");
  EXPECT_EQ(got[0].Context, raw);
  EXPECT_EQ(CompactInjectionContexts({invalid}, raw), std::vector<std::string>{raw});
}

TEST(SystemInjectValidate, EnvelopesAndTheLimit) {
  const std::string inner(1 << 20, 'x');
  const std::string open = "<system_reminder>", close = "</system_reminder>";
  const std::string exact = open + inner.substr(0, (1 << 20) - open.size() - close.size()) + close;
  for (const std::string kind : {"editedCanvas", "expertTransition"}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(ValidateContext(kind, exact));
    EXPECT_EQ(ValidateContext(kind, exact + " ").Text(), kind + " context exceeds 1048576 bytes");
    // An empty expert transition fails the envelope test: that kind has no emptiness step.
    EXPECT_EQ(ValidateContext(kind, "").Text(), kind == "editedCanvas" ? "editedCanvas context is empty"
                                                                        : kind + " context must use a system_reminder envelope");
    EXPECT_EQ(ValidateContext(kind, "<environment_context>x</environment_context>").Text(),
              kind + " context must use a system_reminder envelope");
  }
  EXPECT_TRUE(EnvContextFromRawUserInput(" <environment_context v=\"2\">x</environment_context>\n"));
  EXPECT_FALSE(EnvContextFromRawUserInput(R"({"text":"<environment_context>x</environment_context>"})"));
}

TEST(SystemInjectBundle, TurnBundlesAndTheirParts) {
  const common::SystemInjectMessage env{"envContext", "<environment_context>e</environment_context>", {}};
  const common::SystemInjectMessage todos{"currentTodos", " <system_reminder>t</system_reminder>\n", {}};
  auto bundle = NewTurnSystemInjectMessage({env, todos});
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->ModelContext(), env.Context + "\n\n" + todos.Context) << "contexts are kept as given";
  struct Case {
    std::vector<common::SystemInjectMessage> parts;
    std::string err;
  };
  const std::string big(600000, 'x');
  for (const auto& c : std::vector<Case>{
           {{}, "turn bundle system injection is empty"},
           {{*bundle}, "turn bundle system injection must not nest"},
           {{{"other", "x", {}}}, R"(turn bundle contains invalid system injection "other")"},
           {{{"currentTodos", "no envelope", {}}}, R"(turn bundle contains invalid system injection "currentTodos")"},
           {{{"modeReminder", big, {}}, {"modeReminder", big, {}}}, "turn bundle system injection exceeds size limit"},
       }) {
    auto got = NewTurnSystemInjectMessage(c.parts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.err);
  }
  EXPECT_EQ(NewModeReminderSystemInjectMessage(" \n").error().Text(), "modeReminder system injection is empty");
  EXPECT_EQ(NewCurrentTodosSystemInjectMessage("plain").error().Text(),
            "currentTodos context must use a system_reminder envelope");

  // A stored bundle reads back as itself in the main agent's reader; the history rebuild's finds
  // only the kinds that stand for themselves.
  auto end = std::make_shared<v3::ComponentEnd>();
  end->Type = "c_custom";
  end->FullContent = v3::RawJSON{base::record::Marshal(*bundle).value()};
  auto parsed = adk::quillo_harness::agents::quilloperch::common::ParseSystemInjectComponentEnd(end.get());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Type, "turnBundle");
  EXPECT_EQ(parsed->Parts.size(), 2u);
  EXPECT_FALSE(ParseSystemInjectComponentEnd(end.get()));
}

TEST(SystemInjectBundle, WhatACompactionKeeps) {
  const std::string env = "<environment_context>e</environment_context>";
  const common::SystemInjectMessage mode{"modeReminder", "m", {}};
  const common::SystemInjectMessage todos{"currentTodos", "<system_reminder>t</system_reminder>", {}};
  const common::SystemInjectMessage expert{"expertTransition", "<system_reminder>x</system_reminder>", {}};
  auto kept = CompactInjectionSnapshot({mode, todos, expert}, env);
  ASSERT_EQ(kept.size(), 1u) << "the environment argument is not used when something is kept";
  EXPECT_EQ(kept[0].Type, "currentTodos");
  auto fallback = CompactInjectionSnapshot({mode}, env);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].Type, "envContext");
  EXPECT_TRUE(CompactInjectionSnapshot({mode}, "not an envelope").empty());
}

}  // namespace
}  // namespace adk::extagent::systeminject
