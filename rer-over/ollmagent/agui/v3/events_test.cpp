#include "rer-over/ollmagent/agui/v3/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace rer_over::ollmagent::agui::v3 {
namespace {

TEST(EventsTest, TypesAndBodies) {
  SteerAccepted accepted;
  accepted.CreateTime = 123;
  accepted.SteerID = "s";
  accepted.RunID = "r";
  accepted.GroupID = "g";
  accepted.AgentInput = R"({ "text" : "a<b" })";
  SteerAccepted acceptedEmpty;
  SteerConsumed consumed;
  consumed.CreateTime = 5;
  consumed.SteerID = "s";
  SteerFailed failed;
  failed.RunID = "r";
  UserInput input(R"({"text": "hi"})");

  struct Case {
    const Event* event;
    std::string type, body;
  };
  const std::vector<Case> cases = {
      {&accepted, "steer.accepted",
       R"({"steer_id":"s","run_id":"r","group_id":"g","agent_input":{"text":"a<b"}})"},
      {&acceptedEmpty, "steer.accepted", R"({"steer_id":"","run_id":"","group_id":"","agent_input":null})"},
      {&consumed, "steer.consumed", R"({"steer_id":"s","run_id":"","group_id":""})"},
      {&failed, "steer.failed", R"({"steer_id":"","run_id":"r","group_id":""})"},
      {&input, "user.input", R"({"text": "hi"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event->EventType(), c.type);
    auto body = c.event->MarshalJSON();
    ASSERT_OK(body) << c.type;
    EXPECT_EQ(*body, c.body) << c.type;
  }
}

TEST(EventsTest, InvalidRawJSONIsRefused) {
  SteerAccepted accepted;
  accepted.AgentInput = "{oops";
  EXPECT_EQ(
      accepted.MarshalJSON().error().Text(),
      "json: error calling MarshalJSON for type json.RawMessage: invalid character 'o' looking for beginning "
      "of object key string");
  UserInput input("not json");
  EXPECT_FALSE(input.MarshalJSON().has_value());
}

TEST(EventsTest, RunTurnAndComponentBodies) {
  RunStart bare;
  bare.CreateTime = 1700000000000;
  bare.ID = "r1";
  bare.GroupID = "g1";
  RunStart full = bare;
  full.Payload = RunPayload{.Model = "m"};
  full.RequestID = "q";

  RunEnd end;
  end.CreateTime = 9;
  end.ID = "r1";
  end.AgentTime = 1200;
  end.CreditConsumed = 3;
  end.SessionCreditConsumed = 7;
  end.Usages = UsageSummary{.Models = {{"zeta", {1, 2, 3}}, {"alpha", {4, 0, 5}}}, .Tools = {{"web", 2}, {"bash", 1}}};
  RunEnd credited;
  credited.CreditError = "low";
  credited.CreditDetail = CreditDetail{
      .CreditsCost = 5,
      .TextUsages = {{.Model = "m", .InputTokens = 1, .OutputTokens = 2}},
      .ImageUsages = {{.Model = "img", .Count = 1}},
      .VideoUsages = {{.Model = "v", .InputHasVideo = true, .Count = 1, .PromptTokens = 4, .TotalTokens = 9}},
      .ImageSearchCount = 2};

  ForceStop stop;
  stop.ID = "r1";
  stop.Reason = "interrupted";
  TurnStart turnStart;
  turnStart.ID = "t1";
  turnStart.ParentID = "r1";
  TurnEnd turnEnd;
  turnEnd.ID = "t1";
  turnEnd.AgentTime = 5;
  TurnStart typedTurn;
  typedTurn.Type = "t_recommend";
  typedTurn.Payload = RawJSON{R"({ "k" : [1, 2] })"};

  ComponentContent noDelta;
  noDelta.Type = "c_custom";
  ComponentContent textDelta = noDelta;
  textDelta.Delta = std::string("a<b");
  ComponentEnd reasoningEnd;
  reasoningEnd.Type = "c_reasoning";
  reasoningEnd.ID = "c1";
  reasoningEnd.FullContent = ReasoningEndPayload{.Content = "think", .EncryptedContent = "enc"};
  reasoningEnd.PreviousResponseID = "resp";
  reasoningEnd.Usages = UsageSummary{};
  ComponentStart start;
  start.Type = "c_retry";
  start.Payload = ReasoningEndPayload{.Content = "x"};
  UserInputText text;
  text.Text = "hello";

  struct Case {
    const Event* event;
    std::string type, body;
  };
  const std::vector<Case> cases = {
      {&bare, "run.start", R"({"id":"r1","group_id":"g1"})"},
      {&full, "run.start", R"({"id":"r1","group_id":"g1","payload":{"model":"m"},"request_id":"q"})"},
      {&end, "run.end",
       R"({"id":"r1","group_id":"","agent_time":1200,"credit_consumed":3,"session_credit_consumed":7,)"
       R"("usages":{"models":{"alpha":{"prompt_tokens":4,"cached_tokens":0,"completion_tokens":5},)"
       R"("zeta":{"prompt_tokens":1,"cached_tokens":2,"completion_tokens":3}},"tools":{"bash":1,"web":2}}})"},
      {&credited, "run.end",
       R"({"id":"","group_id":"","agent_time":0,"credit_consumed":0,"session_credit_consumed":0,)"
       R"("credit_detail":{"credits_issue":0,"credits_cost":5,"credits_balance":0,)"
       R"("text_usages":[{"model":"m","input_tokens":1,"output_tokens":2,"cached_tokens":0}],)"
       R"("image_usages":[{"model":"img","count":1}],)"
       R"("video_usages":[{"model":"v","input_has_video":true,"count":1,"prompt_tokens":4,"total_tokens":9}],)"
       R"("search_count":0,"image_count":0,"video_count":0,"video_tokens":0,"image_search_count":2},)"
       R"("credit_error":"low"})"},
      {&stop, "force.stop", R"({"id":"r1","group_id":"","reason":"interrupted"})"},
      {&turnStart, "turn.start", R"({"id":"t1","parent_id":"r1","group_id":""})"},
      {&typedTurn, "turn.start", R"({"type":"t_recommend","id":"","parent_id":"","group_id":"","payload":{"k":[1,2]}})"},
      {&turnEnd, "turn.end", R"({"type":"","id":"t1","parent_id":"","group_id":"","agent_time":5})"},
      {&noDelta, "component.content", R"({"type":"c_custom","id":"","parent_id":"","group_id":"","delta":null})"},
      {&textDelta, "component.content",
       R"({"type":"c_custom","id":"","parent_id":"","group_id":"","delta":"a\u003cb"})"},
      {&reasoningEnd, "component.end",
       R"({"type":"c_reasoning","id":"c1","parent_id":"","group_id":"",)"
       R"("full_content":{"content":"think","encrypted_content":"enc"},"previous_response_id":"resp","usages":{}})"},
      {&start, "component.start",
       R"({"type":"c_retry","id":"","parent_id":"","group_id":"","payload":{"content":"x"}})"},
      {&text, "user.input", R"({"text":"hello"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event->EventType(), c.type);
    auto body = c.event->MarshalJSON();
    ASSERT_OK(body) << c.body;
    EXPECT_EQ(*body, c.body);
  }
}

// A run's credit detail and usage summary are held apart from the event (most events have none):
// read back as written, null or absent as none, and a copy has its own.
TEST(EventsTest, OptionalSummariesReadBackAndCopyApart) {
  auto read = [](std::string_view body) -> const RunEnd* {
    static std::shared_ptr<const Event> kept;
    auto ev = DecodeEvent("run.end", body);
    if (!ev) return nullptr;
    kept = *ev;
    return As<RunEnd>(kept.get());
  };
  const RunEnd* full = read(R"({"id":"r","credit_detail":{"credits_cost":5},"usages":{"tools":{"web":2}}})");
  ASSERT_NE(full, nullptr);
  ASSERT_TRUE(full->CreditDetail);
  EXPECT_EQ(full->CreditDetail->CreditsCost, 5);
  ASSERT_TRUE(full->Usages);
  EXPECT_EQ(full->Usages->Tools.at("web"), 2);
  EXPECT_EQ(full->MarshalJSON().value(),
            R"({"id":"r","group_id":"","agent_time":0,"credit_consumed":0,"session_credit_consumed":0,)"
            R"("credit_detail":{"credits_issue":0,"credits_cost":5,"credits_balance":0,"search_count":0,)"
            R"("image_count":0,"video_count":0,"video_tokens":0},"usages":{"tools":{"web":2}}})");

  RunEnd copy = *full;
  copy.Usages->Tools["web"] = 3;
  copy.CreditDetail.reset();
  EXPECT_EQ(full->Usages->Tools.at("web"), 2);
  EXPECT_TRUE(full->CreditDetail);
  EXPECT_FALSE(copy == *full);

  for (std::string_view body : {R"({"id":"r","credit_detail":null,"usages":null})", R"({"id":"r"})"}) {
    const RunEnd* none = read(body);
    ASSERT_NE(none, nullptr) << body;
    EXPECT_FALSE(none->CreditDetail) << body;
    EXPECT_FALSE(none->Usages) << body;
  }
}

TEST(EventsTest, InvalidRawValueIsRefused) {
  ComponentContent content;
  content.Delta = RawJSON{"{oops"};
  EXPECT_FALSE(content.MarshalJSON().has_value());
}

TEST(ComponentTest, EventsCarryTheComponentAndThePreviousResponse) {
  Component c("c1", "t1", "c_custom");
  c.SetPreviousResponseID("resp-1");
  auto start = AsShared<ComponentStart>(c.Start(std::string("p")));
  auto content = AsShared<ComponentContent>(c.Content(std::string("d")));
  auto end = AsShared<ComponentEnd>(c.End(std::string("all")));
  ASSERT_TRUE(start && content && end);
  // The component's events hold its ids once for all.
  EXPECT_TRUE(start->ID.SharesWith(end->ID) && content->ParentID.SharesWith(end->ParentID));
  EXPECT_EQ(*start->MarshalJSON(),
            R"({"type":"c_custom","id":"c1","parent_id":"t1","group_id":"","payload":"p","previous_response_id":"resp-1"})");
  EXPECT_EQ(*content->MarshalJSON(), R"({"type":"c_custom","id":"c1","parent_id":"t1","group_id":"","delta":"d"})");
  EXPECT_EQ(*end->MarshalJSON(),
            R"({"type":"c_custom","id":"c1","parent_id":"t1","group_id":"","full_content":"all","previous_response_id":"resp-1"})");

  // A cut answer's end says why it was cut; only the end carries it.
  Component cut("c2", "t1", "c_text");
  cut.SetFinishReason("length");
  EXPECT_EQ(*cut.Start(std::monostate{})->MarshalJSON(), R"({"type":"c_text","id":"c2","parent_id":"t1","group_id":""})");
  auto cutEnd = AsShared<ComponentEnd>(cut.End(std::string("cut sh")));
  ASSERT_TRUE(cutEnd);
  EXPECT_EQ(*cutEnd->MarshalJSON(),
            R"({"type":"c_text","id":"c2","parent_id":"t1","group_id":"","full_content":"cut sh","finish_reason":"length"})");
  auto decoded = DecodeEvent("component.end", *cutEnd->MarshalJSON());
  ASSERT_OK(decoded);
  EXPECT_TRUE(SameEvent(**decoded, *cutEnd)) << "the stored end reads back with its reason";
}

// The events of a turn read one after the other name the same group, parent and component ids:
// each decoded event holds them once for all, and still reads and writes back as it was stored.
TEST(EventsTest, DecodedEventsOfATurnShareTheirIdsAndWriteBackTheirBodies) {
  const std::string group = "0190a5c4-1b2d-7000-8000-00000000aa01", turn = "0190a5c4-1b2d-7000-8000-00000000bb02",
                    comp = "0190a5c4-1b2d-7000-8000-00000000cc03", other = "0190a5c4-1b2d-7000-8000-00000000cc04";
  auto ids = [&](const std::string& id) {
    return R"("id":")" + id + R"(","parent_id":")" + turn + R"(","group_id":")" + group + R"(")";
  };
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"turn.start", R"({"type":"t_main","id":")" + turn + R"(","parent_id":"","group_id":")" + group + R"("})"},
      {"component.start", R"({"type":"c_text",)" + ids(comp) + R"(,"payload":{"k":1}})"},
      {"component.content", R"({"type":"c_text",)" + ids(comp) + R"(,"delta":"a\u003cb"})"},
      {"component.end", R"({"type":"c_text",)" + ids(comp) + R"(,"full_content":"all"})"},
      {"component.start", R"({"type":"c_tool_call",)" + ids(other) + R"(})"},
      {"turn.end",
       R"({"type":"t_main","id":")" + turn + R"(","parent_id":"","group_id":")" + group + R"(","agent_time":7})"},
  };
  std::vector<std::shared_ptr<const Event>> events;
  for (const auto& [type, body] : stored) {
    SCOPED_TRACE(type + " " + body);
    auto ev = DecodeEvent(type, body);
    ASSERT_OK(ev);
    EXPECT_EQ((*ev)->EventType(), type);
    EXPECT_EQ(*(*ev)->MarshalJSON(), body);
    auto again = DecodeEvent(type, *(*ev)->MarshalJSON());
    ASSERT_OK(again);
    EXPECT_TRUE(SameEvent(**again, **ev));
    events.push_back(*ev);
  }
  const auto* turnStart = As<TurnStart>(events[0]);
  const auto* start = As<ComponentStart>(events[1]);
  const auto* content = As<ComponentContent>(events[2]);
  const auto* end = As<ComponentEnd>(events[3]);
  const auto* next = As<ComponentStart>(events[4]);
  const auto* turnEnd = As<TurnEnd>(events[5]);
  ASSERT_TRUE(turnStart && start && content && end && next && turnEnd);
  EXPECT_EQ(start->ID, comp);
  EXPECT_EQ(next->ID, other);
  EXPECT_EQ(start->ParentID, turn);
  EXPECT_EQ(turnStart->ParentID, "");
  EXPECT_TRUE(start->ID.SharesWith(end->ID) && content->ID.SharesWith(end->ID));
  EXPECT_FALSE(next->ID.SharesWith(end->ID));
  EXPECT_TRUE(turnStart->ID.SharesWith(start->ParentID) && next->ParentID.SharesWith(turnEnd->ID));
  for (const auto* withGroup : {start, next}) EXPECT_TRUE(withGroup->GroupID.SharesWith(turnStart->GroupID));
  EXPECT_TRUE(turnEnd->GroupID.SharesWith(turnStart->GroupID) && end->GroupID.SharesWith(content->GroupID));
}

// A session's turns, read one after the other, each name ids of their own, and the answer of every
// turn names the session's first turn as its parent: every turn's answer holds that parent's one
// copy, however many ids the turns between named, and each event writes back as stored.
TEST(EventsTest, AnIdEveryTurnNamesStaysSharedAcrossTurns) {
  std::vector<std::shared_ptr<const Event>> answers;
  for (int turn = 1; turn <= 6; ++turn) {
    SCOPED_TRACE(turn);
    const std::string group = std::to_string(4000000 + turn),
                      text = "79428703618072" + std::to_string(5800 + turn),
                      usage = "79428703618072" + std::to_string(5900 + turn);
    auto component = [&](const std::string& type, const std::string& id, const std::string& parent) {
      return R"({"type":")" + type + R"(","id":")" + id + R"(","parent_id":")" + parent +
             R"(","group_id":")" + group + R"(")";
    };
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"run.start", R"({"id":")" + group + R"(","group_id":")" + group + R"("})"},
        {"component.start", component("c_text", text, "4000001") + "}"},
        {"component.start", component("c_token_usage", usage, group) + "}"},
        {"component.end", component("c_token_usage", usage, group) + R"(,"full_content":{"tokens":9}})"},
        {"component.end", component("c_text", text, "4000001") + R"(,"full_content":"好的，收到。"})"},
        {"run.end", R"({"id":")" + group + R"(","group_id":")" + group +
                        R"(","agent_time":1,"credit_consumed":0,"session_credit_consumed":0})"},
    };
    for (const auto& [type, body] : stored) {
      auto ev = DecodeEvent(type, body);
      ASSERT_OK(ev);
      EXPECT_EQ(*(*ev)->MarshalJSON(), body);
      if (type == "component.end" && body.find("c_text") != std::string::npos) answers.push_back(*ev);
    }
  }
  ASSERT_EQ(answers.size(), 6u);
  const auto* first = As<ComponentEnd>(answers.front());
  ASSERT_NE(first, nullptr);
  for (const auto& ev : answers) {
    const auto* end = As<ComponentEnd>(ev);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->ParentID, "4000001");
    EXPECT_TRUE(end->ParentID.SharesWith(first->ParentID)) << end->ID;
  }
}

// A run's events and a component's type and texts are held shared too: a known component type is
// the process's one copy of it (however far apart the events that name it were read), a run's group
// id is the one its components name. Each still writes back as stored, and a copy changed leaves
// the event it was made from, and the others that share its texts, as they were.
TEST(EventsTest, DecodedRunEventsAndComponentTypesAreSharedAndReadApart) {
  const std::string group = "4000206", comp = "794287036180725805";
  auto ids = [&](const std::string& type, const std::string& id) {
    return R"({"type":")" + type + R"(","id":")" + id + R"(","parent_id":"4000001","group_id":")" + group +
           R"(")";
  };
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"run.start", R"({"id":"4000206","group_id":"4000206","payload":{"model":"m1"},"request_id":"207"})"},
      {"component.start", ids("c_text", comp) + R"(,"previous_response_id":"resp-9"})"},
      {"component.end", ids("c_text", comp) + R"(,"full_content":"好的，收到。","finish_reason":"length"})"},
      {"component.end",
       ids("c_reasoning", "r1") +
           R"(,"full_content":{"content":"think","encrypted_content":"enc"},"previous_response_id":"resp-9"})"},
      {"component.start", ids("c_made_up", "x1") + R"(})"},
      {"run.end",
       R"({"id":"4000206","group_id":"4000206","agent_time":1,"credit_consumed":0,"session_credit_consumed":0,"credit_error":"low"})"},
  };
  std::vector<std::shared_ptr<const Event>> events;
  for (const auto& [type, body] : stored) {
    SCOPED_TRACE(type + " " + body);
    auto ev = DecodeEvent(type, body);
    ASSERT_OK(ev);
    EXPECT_EQ(*(*ev)->MarshalJSON(), body);
    events.push_back(*ev);
  }
  const auto* runStart = As<RunStart>(events[0]);
  const auto* start = As<ComponentStart>(events[1]);
  const auto* end = As<ComponentEnd>(events[2]);
  const auto* reasoning = As<ComponentEnd>(events[3]);
  const auto* madeUp = As<ComponentStart>(events[4]);
  const auto* runEnd = As<RunEnd>(events[5]);
  ASSERT_TRUE(runStart && start && end && reasoning && madeUp && runEnd);
  EXPECT_TRUE(runStart->GroupID.SharesWith(start->GroupID) && runStart->ID.SharesWith(runEnd->ID));
  EXPECT_TRUE(runEnd->GroupID.SharesWith(end->GroupID));
  ASSERT_TRUE(runStart->Payload);
  EXPECT_EQ(runStart->Payload->Model, "m1");

  // Many other texts read since, a later turn's text component still holds the same type text;
  // an unknown type is its own, and reads as it was.
  for (int i = 0; i < 20; ++i)
    ASSERT_OK(DecodeEvent("component.start", ids("c_made_up", "y" + std::to_string(i)) + "}"));
  auto later = DecodeEvent("component.end", ids("c_text", "z1") + R"(,"full_content":"x"})");
  ASSERT_OK(later);
  const auto* laterEnd = As<ComponentEnd>(*later);
  ASSERT_NE(laterEnd, nullptr);
  EXPECT_TRUE(laterEnd->Type.SharesWith(start->Type) && end->Type.SharesWith(start->Type));
  EXPECT_EQ(madeUp->Type, "c_made_up");
  EXPECT_EQ(ComponentKindOf(reasoning->Type), ComponentKind::Reasoning);

  // A copy's changes stay its own.
  ComponentEnd changed = *end;
  changed.Type = "c_tool_call";
  changed.FinishReason = "content_filter";
  changed.PreviousResponseID = "resp-10";
  changed.FullContent = ReasoningEndPayload{.Content = "other"};
  // A stored reasoning end reads as its raw value; its payload, read from it, is a value apart.
  std::optional<ReasoningEndPayload> thought = ParseReasoningEndPayload(reasoning->FullContent);
  ASSERT_TRUE(thought);
  ComponentEnd reasoningCopy = *reasoning;
  reasoningCopy.FullContent = *thought;
  std::get<ReasoningEndPayload>(reasoningCopy.FullContent).EncryptedContent = "changed";
  RunStart runCopy = *runStart;
  runCopy.Payload->Model = "m2";
  runCopy.GroupID = "4000207";
  EXPECT_EQ(*end->MarshalJSON(), stored[2].second);
  EXPECT_EQ(*reasoning->MarshalJSON(), stored[3].second);
  EXPECT_EQ(*runStart->MarshalJSON(), stored[0].second);
  EXPECT_EQ(start->Type, "c_text");
  EXPECT_EQ(laterEnd->Type, "c_text");
  EXPECT_EQ(runEnd->GroupID, group);
  EXPECT_EQ(*changed.MarshalJSON(),
            ids("c_tool_call", comp) +
                R"(,"full_content":{"content":"other"},"previous_response_id":"resp-10",)"
                R"("finish_reason":"content_filter"})");
  EXPECT_EQ(*thought, (ReasoningEndPayload{.Content = "think", .EncryptedContent = "enc"}));
  EXPECT_EQ(
      *reasoningCopy.MarshalJSON(),
      ids("c_reasoning", "r1") +
          R"(,"full_content":{"content":"think","encrypted_content":"changed"},"previous_response_id":"resp-9"})");
}

TEST(EventKindTest, DecodedEventsAreTakenAsTheirOwnRecordOnly) {
  struct kindCase {
    std::string_view type, body;
    EventKind kind;
  };
  const kindCase cases[] = {
      {"user.input", R"({"text":"hi"})", EventKind::UserInput},
      {"run.start", "{}", EventKind::RunStart},
      {"run.end", "{}", EventKind::RunEnd},
      {"turn.start", "{}", EventKind::TurnStart},
      {"turn.end", "{}", EventKind::TurnEnd},
      {"force.stop", "{}", EventKind::ForceStop},
      {"trace.init", "{}", EventKind::TraceInit},
      {"component.start", R"({"type":"c_text"})", EventKind::ComponentStart},
      {"component.content", R"({"type":"c_text"})", EventKind::ComponentContent},
      {"component.end", R"({"type":"c_text"})", EventKind::ComponentEnd},
      {"steer.accepted", "{}", EventKind::SteerAccepted},
      {"steer.consumed", "{}", EventKind::SteerConsumed},
      {"steer.failed", "{}", EventKind::SteerFailed},
  };
  for (const auto& c : cases) {
    auto ev = DecodeEvent(c.type, c.body);
    ASSERT_OK(ev) << c.type;
    EXPECT_EQ((*ev)->Kind(), c.kind) << c.type;
    EXPECT_EQ((*ev)->EventType(), c.type);
    EXPECT_EQ(As<ComponentEnd>(*ev) != nullptr, c.kind == EventKind::ComponentEnd) << c.type;
    EXPECT_EQ(As<ComponentStart>(*ev) != nullptr, c.kind == EventKind::ComponentStart) << c.type;
    EXPECT_EQ(As<UserInputText>(*ev), nullptr) << "both user inputs share a wire type, not a record";
  }

  // An event of another package names no record of this one.
  struct encodedEvent final : Event {
    std::string EventType() const override { return "component.end"; }
    base::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  };
  const std::shared_ptr<const Event> other = std::make_shared<encodedEvent>();
  EXPECT_EQ(other->Kind(), EventKind::Other);
  EXPECT_EQ(As<ComponentEnd>(other), nullptr);
  EXPECT_EQ(As<ComponentEnd>(static_cast<const Event*>(nullptr)), nullptr);
  EXPECT_EQ(AsShared<ComponentEnd>(std::shared_ptr<const Event>()), nullptr);

  // A shared record keeps the event alive.
  Component c("c1", "t1", "c_text");
  std::shared_ptr<const ComponentEnd> end = AsShared<ComponentEnd>(c.End(std::string("all")));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->ID, "c1");
}

// SameEvent tells records of one type apart by every member, those never written included; a
// record of another type, a record made from one (with members of its own), or an event of another
// package is never the same.
TEST(EventKindTest, SameEventComparesEveryMemberOfOneRecordType) {
  auto end = [](auto change) {
    ComponentEnd e;
    e.Type = "c_text";
    e.ID = "c1";
    e.GroupID = "g1";
    e.FullContent = RawJSON{R"({"a":1})"};
    e.Usages = UsageSummary{.Models = {{"m", UsageTokens{.PromptTokens = 3}}}};
    change(e);
    return e;
  };
  const ComponentEnd base = end([](ComponentEnd&) {});
  struct Case {
    const char* name;
    ComponentEnd other;
    bool same;
  };
  const Case cases[] = {
      {"equal", end([](ComponentEnd&) {}), true},
      {"id", end([](ComponentEnd& e) { e.ID = "c2"; }), false},
      {"raw bytes", end([](ComponentEnd& e) { e.FullContent = RawJSON{R"({"a": 1})"}; }), false},
      {"text for raw", end([](ComponentEnd& e) { e.FullContent = std::string(R"({"a":1})"); }), false},
      {"usage", end([](ComponentEnd& e) { e.Usages->Models["m"].CachedTokens = 1; }), false},
      {"no usage", end([](ComponentEnd& e) { e.Usages.reset(); }), false},
      {"finish reason", end([](ComponentEnd& e) { e.FinishReason = "length"; }), false},
      {"create time", end([](ComponentEnd& e) { e.CreateTime = 5; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameEvent(base, c.other), c.same) << c.name;

  ComponentStart start;
  start.Type = "c_text";
  start.ID = "c1";
  start.GroupID = "g1";
  EXPECT_FALSE(SameEvent(base, start));
  EXPECT_TRUE(SameEvent(UserInput(R"({"text":"x"})"), UserInput(R"({"text":"x"})")));
  EXPECT_FALSE(SameEvent(UserInput(R"({"text":"x"})"), UserInput(R"({"text": "x"})")));

  struct flaggedEnd final : ComponentEnd {
    bool Flag = true;
  };
  flaggedEnd flagged;
  static_cast<ComponentEnd&>(flagged) = base;
  EXPECT_FALSE(SameEvent(base, flagged));
  struct encodedEvent final : Event {
    std::string EventType() const override { return "component.end"; }
    base::Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  };
  const encodedEvent other;
  EXPECT_FALSE(SameEvent(other, other));
}

TEST(ComponentKindTest, EveryKindHasOneWireTextAndIsReadBackFromIt) {
  static_assert(ComponentKindOf("c_tool_call") == ComponentKind::ToolCall);
  std::vector<std::string_view> seen;
  for (const auto& row : internal::kComponentKinds) {
    EXPECT_TRUE(row.Text.starts_with("c_")) << row.Text;
    EXPECT_EQ(ComponentKindOf(row.Text), row.Kind) << row.Text;
    EXPECT_EQ(ComponentTypeText(row.Kind), row.Text);
    EXPECT_NE(row.Kind, ComponentKind::Other);
    for (auto t : seen) EXPECT_NE(t, row.Text) << "a text names one kind";
    seen.push_back(row.Text);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(ComponentKind::Todo)) << "every kind has its row";
  for (std::string_view t : {"", "c_retry", "C_TEXT", "c_text ", "text"})
    EXPECT_EQ(ComponentKindOf(t), ComponentKind::Other) << t;
  EXPECT_EQ(ComponentTypeText(ComponentKind::Other), "");
}

TEST(ReasoningEndTest, Parse) {
  struct Case {
    std::string name;
    Value value;
    std::optional<ReasoningEndPayload> want;
  };
  const std::vector<Case> cases = {
      {"absent", Value{}, std::nullopt},
      {"payload", ReasoningEndPayload{"a", "b"}, ReasoningEndPayload{"a", "b"}},
      {"text", std::string("a"), ReasoningEndPayload{"a", ""}},
      {"stored object", RawJSON{R"({"content":"a","encrypted_content":"b","other":1})"}, ReasoningEndPayload{"a", "b"}},
      {"stored string", RawJSON{R"( "a" )"}, ReasoningEndPayload{"a", ""}},
      {"empty object", RawJSON{"{}"}, ReasoningEndPayload{}},
      {"key case folds", RawJSON{R"({"Content":"a"})"}, ReasoningEndPayload{"a", ""}},
      {"number", RawJSON{"12"}, std::nullopt},
      {"array", RawJSON{"[]"}, std::nullopt},
      {"content not text", RawJSON{R"({"content":1})"}, std::nullopt},
      {"empty bytes", RawJSON{""}, std::nullopt},
      {"broken", RawJSON{R"({"content":)"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseReasoningEndPayload(c.value), c.want) << c.name;
}

TEST(ReasoningEndTest, FoldForClient) {
  struct Case {
    std::string name;
    ComponentType type;
    Value full;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"payload", "c_reasoning", ReasoningEndPayload{"a", "b"},
       R"({"type":"c_reasoning","id":"c","parent_id":"","group_id":"","full_content":"a"})"},
      {"unreadable", "c_reasoning", RawJSON{"12"},
       R"({"type":"c_reasoning","id":"c","parent_id":"","group_id":"","full_content":""})"},
      {"absent", "c_reasoning", Value{},
       R"({"type":"c_reasoning","id":"c","parent_id":"","group_id":"","full_content":""})"},
      {"other type", "c_reasoning_x", ReasoningEndPayload{"a", "b"},
       R"({"type":"c_reasoning_x","id":"c","parent_id":"","group_id":"","full_content":{"content":"a","encrypted_content":"b"}})"},
  };
  for (const auto& c : cases) {
    ComponentEnd end;
    end.Type = c.type;
    end.ID = "c";
    end.FullContent = c.full;
    auto body = FoldReasoningEndForClient(end).MarshalJSON();
    ASSERT_OK(body);
    EXPECT_EQ(*body, c.wantBody) << c.name;
  }
}

}  // namespace
}  // namespace rer_over::ollmagent::agui::v3
