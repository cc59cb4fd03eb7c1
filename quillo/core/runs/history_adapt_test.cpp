// History adaptation: where steer inputs land, legacy environment records, token-usage components,
// and the failures that reject the whole history.
#include "quillo/core/runs/history_adapt.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/store/rollout/rollout.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace quillo::core::runs {
namespace {

namespace agui = rer_over::ollmagent::agui::v3;

store::EventRecord rec(int64_t seq, std::string type, std::string group, std::string data, std::string msgID = "") {
  store::EventRecord r;
  r.Seq = seq;
  r.EventType = std::move(type);
  r.GroupID = std::move(group);
  r.Data = std::move(data);
  r.MessageID = std::move(msgID);
  return r;
}
// stored is a record as a shared read hands it out: the stored item, the group "gN" its group N + 1
// (a decimal group as it is), a message id of digits its id (else none).
store::RecordPtr stored(const store::EventRecord& r) {
  auto number = [](std::string_view text, bool named) -> int64_t {
    const bool isNamed = named && text.starts_with('g');
    if (isNamed) text.remove_prefix(1);
    auto v = base::ParseInt(text);
    return v ? *v + (isNamed ? 1 : 0) : 0;
  };
  return std::make_shared<const store::rollout::RolloutItem>(store::rollout::RolloutItem{
      .ID = number(r.MessageID, false), .GroupID = number(r.GroupID, true), .Type = r.EventType, .Content = r.Data.str()});
}
store::EventRecord component(int64_t seq, const char* kind, const char* type, const char* id,
                             std::string group = "g1") {
  return rec(seq, kind, std::move(group), base::Sprintf(R"({"type":"%s","id":"%s"})", type, id));
}
store::EventRecord accepted(int64_t seq, const char* steer, const char* text, std::string group = "g1") {
  return rec(seq, "steer.accepted", std::move(group),
             base::Sprintf(R"({"steer_id":"%s","agent_input":{"text":"%s"}})", steer, text));
}
store::EventRecord consumed(int64_t seq, const char* steer, std::string group = "g1") {
  return rec(seq, "steer.consumed", std::move(group), base::Sprintf(R"({"steer_id":"%s"})", steer));
}

// shape is the adapted history in short: "in:<input>" for user inputs, "<type>:<component type>:<id>"
// for components, the event type for the rest.
std::vector<std::string> shape(const runapi::EventHistory& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) {
    if (const auto* in = agui::As<agui::UserInput>(ev.get())) {
      out.push_back("in:" + in->JSON);
    } else if (const auto* s = agui::As<agui::ComponentStart>(ev.get())) {
      out.push_back("start:" + s->Type + ":" + s->ID);
    } else if (const auto* e = agui::As<agui::ComponentEnd>(ev.get())) {
      out.push_back("end:" + e->Type + ":" + e->ID);
    } else {
      out.push_back(ev->EventType());
    }
  }
  return out;
}

TEST(AdaptHistoryRecordsTest, WhereSteerInputsLand) {
  const std::string a = R"(in:{"text":"a"})", b = R"(in:{"text":"b"})";
  struct tc {
    const char* name;
    std::vector<store::EventRecord> records;
    std::vector<std::string> want;
  } cases[] = {
      {"no open tool call: where consumed",
       {accepted(1, "s1", "a"), component(2, "component.start", "c_text", "t"), consumed(3, "s1"),
        component(4, "component.end", "c_text", "t")},
       {"start:c_text:t", a, "end:c_text:t"}},
      {"after the end of the open tool call",
       {accepted(1, "s1", "a"), component(2, "component.start", "c_tool_call", "k1"), consumed(3, "s1"),
        component(4, "component.content", "c_tool_call", "k1"), component(5, "component.end", "c_tool_call", "k1")},
       {"start:c_tool_call:k1", "component.content", "end:c_tool_call:k1", a}},
      {"after the second of two open tool calls",
       {accepted(1, "s1", "a"), component(2, "component.start", "c_tool_call", "k1"),
        component(3, "component.start", "c_tool_call", "k2"), consumed(4, "s1"),
        component(5, "component.end", "c_tool_call", "k1"), component(6, "component.end", "c_tool_call", "k2")},
       {"start:c_tool_call:k1", "start:c_tool_call:k2", "end:c_tool_call:k1", "end:c_tool_call:k2", a}},
      {"before the next group, not before a record without group",
       {accepted(1, "s1", "a"), component(2, "component.start", "c_tool_call", "k1"), consumed(3, "s1"),
        component(4, "component.content", "c_text", "x", ""), component(5, "component.start", "c_text", "n", "g2")},
       {"start:c_tool_call:k1", "component.content", a, "start:c_text:n"}},
      {"last when nothing closes the call",
       {accepted(1, "s1", "a"), accepted(2, "s2", "b"), component(3, "component.start", "c_tool_call", "k1"),
        consumed(4, "s1"), consumed(5, "s2")},
       {"start:c_tool_call:k1", a, b}},
      {"no accepted record, or consumed twice: nothing",
       {accepted(1, "s1", "a"), consumed(2, "s1"), consumed(3, "s1"), consumed(4, "nope"),
        rec(5, "steer.failed", "g1", R"({"steer_id":"s1"})")},
       {a}},
  };
  for (const auto& c : cases) {
    auto got = adaptHistoryRecords("S", c.records);
    ASSERT_OK(got);
    EXPECT_EQ(shape(*got), c.want) << c.name;
  }
}

TEST(AdaptHistoryRecordsTest, LegacyEnvironmentRecordsAndTokenUsage) {
  const std::string env = "<environment_context>\n<cwd>/w</cwd>\n</environment_context>";
  const std::string marker = R"({"_host_environment_context":)" + base::json::Quote(env) + "}";
  std::vector<store::EventRecord> records = {
      rec(7, "user.input", "g1", marker, "m7"),
      rec(8, "user.input", "g1", marker),
      rec(9, "user.input", "g1", R"({"_host_environment_context":"no envelope"})"),
      rec(10, "user.input", "g1", base::json::Quote(env)),
      component(11, "component.start", "c_token_usage", "u"),
      rec(12, "component.end", "g1", R"({"type":"c_token_usage","id":"u","full_content":{"context":{"tokens":5}}})"),
  };
  auto got = adaptHistoryRecords("S", records);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 3u) << "the invalid marker and the token-usage components are gone";
  const auto* first = agui::As<agui::ComponentEnd>((*got)[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Type, "c_custom");
  EXPECT_EQ(first->ID, "m7");
  EXPECT_EQ(first->ParentID, "g1");
  EXPECT_EQ(std::get<agui::RawJSON>(first->FullContent).Bytes,
            R"({"type":"envContext","context":"\u003cenvironment_context\u003e\n\u003ccwd\u003e/w\u003c/cwd\u003e\n\u003c/environment_context\u003e"})");
  const auto* second = agui::As<agui::ComponentEnd>((*got)[1].get());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(testsupport::Matches(second->ID, "system-inject-[0-9a-f]{24}")) << second->ID;
  EXPECT_EQ(second->ID, stableLegacySystemInjectID("S", env, records[1])) << "the same id on every read";
  EXPECT_NE(second->ID, stableLegacySystemInjectID("other session", env, records[1]));
  const auto* raw = agui::As<agui::UserInput>((*got)[2].get());
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->JSON, env);
}

TEST(AdaptHistoryRecordsTest, AnUndecodableRecordRejectsTheHistory) {
  struct tc {
    store::EventRecord record;
    const char* want;
  } cases[] = {
      {rec(4, "c_unknown", "g1", "{}"), "decode history event 4: unknown event type: c_unknown"},
      {rec(5, "steer.accepted", "g1", R"({"steer_id":1})"), "decode steer accepted 5: unmarshal event steer.accepted: "},
      {rec(6, "steer.consumed", "g1", "[1"), "decode steer consumed 6: unmarshal event steer.consumed: "},
  };
  for (const auto& c : cases) {
    auto got = adaptHistoryRecords("S", {component(1, "component.start", "c_text", "t"), c.record});
    ASSERT_FALSE(got) << c.want;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
}

// A session's next history read takes the events its last read decoded for the same stored
// bytes, decodes what is new or changed, and keeps nothing a read no longer asks for.
TEST(DecodedEventsTest, AReadDecodesOnlyWhatTheLastOneDidNot) {
  DecodedEvents decoded;
  const std::vector<store::EventRecord> first = {component(1, "component.start", "c_text", "a"),
                                                 component(2, "component.end", "c_text", "a")};
  auto one = adaptHistoryRecords("s1", first, &decoded);
  ASSERT_OK(one);
  decoded.EndRead();
  ASSERT_EQ(one->size(), 2u);

  std::vector<store::EventRecord> second = first;
  second[1].Data = R"({"type":"c_text","id":"b"})";  // the same record, other bytes
  second.push_back(component(3, "component.start", "c_tool_call", "t"));
  auto two = adaptHistoryRecords("s1", second, &decoded);
  ASSERT_OK(two);
  decoded.EndRead();
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0].get(), (*one)[0].get()) << "the same bytes: the event decoded before";
  EXPECT_NE((*two)[1].get(), (*one)[1].get());
  EXPECT_EQ(shape(*two), (std::vector<std::string>{"start:c_text:a", "end:c_text:b", "start:c_tool_call:t"}));
  // Without a memo, the same history reads the same.
  auto plain = adaptHistoryRecords("s1", second);
  ASSERT_OK(plain);
  EXPECT_EQ(shape(*plain), shape(*two));

  // A read that asks for none of them drops them by its end: the next one decodes again.
  ASSERT_OK(adaptHistoryRecords("s1", {}, &decoded));
  decoded.EndRead();
  auto again = adaptHistoryRecords("s1", first, &decoded);
  ASSERT_OK(again);
  EXPECT_NE((*again)[0].get(), (*one)[0].get());
}

// Shared records: a read takes the event the last read made of the very same record, even of a
// record decoding alone cannot keep (a legacy environment record, named by its place); a record
// read anew, at another place, is adapted anew; a record a read no longer holds is forgotten.
TEST(DecodedEventsTest, ASharedRecordKeepsItsEventWhileTheStoreHandsItOut) {
  const std::string env = "<environment_context>\n<cwd>/w</cwd>\n</environment_context>";
  const std::string marker = R"({"_host_environment_context":)" + base::json::Quote(env) + "}";
  auto shared = [](store::EventRecord r) { return stored(std::move(r)); };
  const store::RecordPtr legacy = shared(rec(0, "user.input", "g1", marker));
  const store::RecordPtr start = shared(component(1, "component.start", "c_text", "a"));
  const store::RecordPtr usage = shared(component(2, "component.start", "c_token_usage", "u"));
  const store::RecordPtr added = shared(component(3, "component.end", "c_text", "a"));
  auto idOf = [](const DecodedEvents::EventPtr& ev) {
    const auto* end = agui::As<agui::ComponentEnd>(ev.get());
    return end ? end->ID.str() : std::string();
  };
  auto plainShape = [](const std::vector<store::RecordPtr>& records) {
    auto plain = adaptSharedHistoryRecords("s1", records);
    return plain ? shape(*plain) : std::vector<std::string>{plain.error().Text()};
  };

  DecodedEvents decoded;
  auto one = adaptSharedHistoryRecords("s1", std::vector<store::RecordPtr>{legacy, start, usage}, &decoded);
  decoded.EndRead();
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 2u) << "the token-usage component is dropped";

  const std::vector<store::RecordPtr> grown = {legacy, start, usage, added};
  auto two = adaptSharedHistoryRecords("s1", grown, &decoded);
  decoded.EndRead();
  ASSERT_OK(two);
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0].get(), (*one)[0].get()) << "the legacy record's event, kept by the record";
  EXPECT_EQ((*two)[1].get(), (*one)[1].get());
  EXPECT_EQ(shape(*two), plainShape(grown));

  // A legacy record without a message id at another place is named by that place: the very record
  // kept at place 0 read at place 1, and the same bytes stored anew there (a rewritten log).
  struct moved {
    const char* name;
    std::vector<store::RecordPtr> records;
  } cases[] = {
      {"the very record at another place", {shared(component(7, "component.start", "c_text", "b")), legacy}},
      {"the log rewritten",
       {shared(component(6, "component.start", "c_text", "a")), shared(rec(5, "user.input", "g1", marker))}},
  };
  for (const moved& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = adaptSharedHistoryRecords("s1", c.records, &decoded);
    decoded.EndRead();
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(idOf((*got)[1]), stableLegacySystemInjectID("s1", env, std::to_string(c.records[1]->GroupID), 1));
    EXPECT_NE(idOf((*got)[1]), idOf((*two)[0])) << "its id follows its place";
    EXPECT_EQ(shape(*got), plainShape(c.records));
  }

  // Records the last read did not hold are adapted again.
  auto four = adaptSharedHistoryRecords("s1", grown, &decoded);
  decoded.EndRead();
  ASSERT_OK(four);
  EXPECT_NE((*four)[0].get(), (*two)[0].get());
  EXPECT_EQ(shape(*four), shape(*two));
}

// A record is adapted by what it decoded to only when that is what it adapts to: a token-usage
// component whose event the usage look-up keeps, or a legacy record, reads as it did however the
// reads before kept it, and a record read anew after each of them is the event kept for it.
TEST(DecodedEventsTest, ARecordReadAgainAdaptsAsItDidWhicheverReadKeptIt) {
  auto shared = [](store::EventRecord r) { return stored(std::move(r)); };
  const std::string env = "<environment_context>\n<cwd>/w</cwd>\n</environment_context>";
  const store::RecordPtr legacy =
      shared(rec(0, "user.input", "g1", R"({"_host_environment_context":)" + base::json::Quote(env) + "}"));
  const store::RecordPtr text = shared(component(1, "component.end", "c_text", "a"));
  const store::RecordPtr usage = shared(rec(
      2, "component.end", "g1",
      R"({"type":"c_token_usage","id":"u","full_content":{"context":{"tokens":7,"compaction_limit":1000}}})"));
  const std::vector<store::RecordPtr> all = {legacy, text, usage};
  // Read at place 1 below.
  const std::vector<std::string> want = {
      "end:c_custom:" + stableLegacySystemInjectID("s1", env, std::to_string(legacy->GroupID), 1), "end:c_text:a"};
  // Each way of reading first: the records adapted, only looked up for their usage, or both.
  for (int first = 0; first < 3; ++first) {
    SCOPED_TRACE(first);
    DecodedEvents decoded;
    if (first != 1) {
      ASSERT_OK(adaptSharedHistoryRecords("s1", all, &decoded));
    }
    if (first != 0) {
      ASSERT_EQ(latestSharedTokenUsageContext(all, &decoded)->Tokens, 7);
    }
    decoded.EndRead();
    runapi::EventHistory kept;
    for (int read = 0; read < 3; ++read) {
      SCOPED_TRACE(read);
      // A first record of its own each time: the read does not go on from the last one.
      const std::vector<store::RecordPtr> records = {shared(component(9, "component.start", "c_text", "x")), legacy,
                                                     text, usage};
      auto got = adaptSharedHistoryRecords("s1", records, &decoded);
      ASSERT_OK(got);
      ASSERT_EQ(latestSharedTokenUsageContext(records, &decoded)->Tokens, 7);
      decoded.EndRead();
      ASSERT_EQ(shape(*got), (std::vector<std::string>{"start:c_text:x", want[0], want[1]}));
      if (!kept.empty()) {
        EXPECT_EQ((*got)[1].get(), kept[1].get()) << "the legacy record's event, kept by the record";
        EXPECT_EQ((*got)[2].get(), kept[2].get()) << "the text's event, kept by its bytes and record";
      }
      kept = *got;
    }
  }
}
// A token-usage component adapts to nothing: what it decoded to is not kept once the read knows
// that (it is the largest record of a turn), yet a read that starts over still drops it and its
// usage look-up still finds its snapshot, however the session's reads went before.
TEST(DecodedEventsTest, ATokenUsageComponentsEventIsNotKeptAfterItsRead) {
  auto shared = [](store::EventRecord r) { return stored(std::move(r)); };
  const store::RecordPtr text = shared(component(1, "component.end", "c_text", "a"));
  const store::RecordPtr start = shared(component(2, "component.start", "c_token_usage", "u"));
  const store::RecordPtr usage = shared(rec(
      3, "component.end", "g1",
      R"({"type":"c_token_usage","id":"u","full_content":{"context":{"tokens":7,"compaction_limit":1000}}})"));
  const std::vector<store::RecordPtr> all = {text, start, usage};
  DecodedEvents decoded;
  std::weak_ptr<const agui::Event> usageEvent, textEvent;
  {
    // As a run reads: the usage look-up first, then the records adapted.
    auto ev = decoded.Decode(usage->Type, usage->Content, usage);
    ASSERT_OK(ev);
    usageEvent = *ev;
    ASSERT_EQ(latestSharedTokenUsageContext(all, &decoded)->Tokens, 7);
    auto got = adaptSharedHistoryRecords("s1", all, &decoded);
    ASSERT_OK(got);
    ASSERT_EQ(shape(*got), std::vector<std::string>{"end:c_text:a"});
    textEvent = (*got)[0];
    decoded.EndRead();
  }
  EXPECT_TRUE(usageEvent.expired()) << "the token-usage component's event is let go";
  EXPECT_FALSE(textEvent.expired()) << "a placed event is kept for the next read";

  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    // A first record of its own: the read starts over.
    const std::vector<store::RecordPtr> records = {shared(component(9, "component.start", "c_text", "x")), text,
                                                   start, usage};
    ASSERT_EQ(latestSharedTokenUsageContext(records, &decoded)->Tokens, 7);
    auto got = adaptSharedHistoryRecords("s1", records, &decoded);
    ASSERT_OK(got);
    EXPECT_EQ(shape(*got), (std::vector<std::string>{"start:c_text:x", "end:c_text:a"}));
    EXPECT_EQ((*got)[1].get(), textEvent.lock().get());
    decoded.EndRead();
  }
}

// What records decoded to is found by their bytes after the records the reads were given are gone
// (a log rewritten gives other records of the same bytes): the kept entries hold what they name.
TEST(DecodedEventsTest, WhatRecordsDecodedToOutlivesTheRecordsOfTheRead) {
  auto shared = [](store::EventRecord r) { return stored(std::move(r)); };
  DecodedEvents decoded;
  DecodedEvents::EventPtr start, end;
  {
    auto one = adaptSharedHistoryRecords("s1", {shared(component(1, "component.start", "c_text", "a"))}, &decoded);
    decoded.EndRead();
    ASSERT_OK(one);
    start = (*one)[0];
  }
  {
    const std::vector<store::EventRecord> plain = {component(1, "component.start", "c_text", "a"),
                                                   component(2, "component.end", "c_text", "a")};
    auto two = adaptHistoryRecords("s1", plain, &decoded);
    decoded.EndRead();
    ASSERT_OK(two);
    EXPECT_EQ((*two)[0].get(), start.get()) << "found by the bytes of a record no one else holds";
    end = (*two)[1];
  }
  const std::vector<store::RecordPtr> rewritten = {shared(component(7, "component.start", "c_text", "a")),
                                                   shared(component(8, "component.end", "c_text", "a"))};
  auto three = adaptSharedHistoryRecords("s1", rewritten, &decoded);
  decoded.EndRead();
  ASSERT_OK(three);
  ASSERT_EQ(three->size(), 2u);
  EXPECT_EQ((*three)[0].get(), start.get());
  EXPECT_EQ((*three)[1].get(), end.get()) << "found by the bytes copied from a record that was not shared";
  EXPECT_EQ(shape(*three), (std::vector<std::string>{"start:c_text:a", "end:c_text:a"}));
}

// sharedOf is the records as a store shares them; plusOf is base followed by more so shared.
std::vector<store::RecordPtr> sharedOf(const std::vector<store::EventRecord>& rs) {
  std::vector<store::RecordPtr> out;
  for (const auto& r : rs) out.push_back(stored(r));
  return out;
}
std::vector<store::RecordPtr> plusOf(std::vector<store::RecordPtr> base, const std::vector<store::EventRecord>& more) {
  for (auto& r : sharedOf(more)) base.push_back(std::move(r));
  return base;
}
// inToolRecords: a steer accepted and consumed within a tool call still open; unansweredRecords:
// a steer consumed that no record accepted, then a text begun.
std::vector<store::RecordPtr> inToolRecords() {
  return sharedOf({accepted(1, "s1", "a"), component(2, "component.start", "c_tool_call", "k"), consumed(3, "s1")});
}
std::vector<store::RecordPtr> unansweredRecords() {
  return sharedOf({consumed(1, "s1"), component(2, "component.start", "c_text", "t")});
}

// A shared read goes on from where the last one ended while its records begin with the very
// records of that one; otherwise, or when a steer accepted after them is one they looked up, it
// is adapted anew. Either way it reads as a read without anything kept.
TEST(DecodedEventsTest, AReadGoesOnFromTheLastOneOnlyWhileItBeginsWithItsRecords) {
  const auto& shared = sharedOf;
  const auto& plus = plusOf;
  // firstInput is the first user input of a history: a steer placed by the adapting.
  auto firstInput = [](const runapi::EventHistory& h) -> const agui::Event* {
    for (const auto& ev : h)
      if (agui::As<agui::UserInput>(ev.get())) return ev.get();
    return nullptr;
  };
  const auto steered = shared({accepted(1, "s1", "a"), component(2, "component.start", "c_text", "t"),
                               consumed(3, "s1"), component(4, "component.end", "c_text", "t")});
  const auto inTool = inToolRecords();
  const auto unanswered = unansweredRecords();
  struct tc {
    const char* name;
    std::vector<store::RecordPtr> first, second;
    std::optional<bool> steerKept;  // whether the steer the first read placed is the same event
  } cases[] = {
      {"records appended", steered, plus(steered, {component(5, "component.start", "c_text", "u", "g2")}), true},
      {"nothing new", steered, steered, true},
      {"a deferred steer placed by the tool call's end after",
       inTool, plus(inTool, {component(4, "component.end", "c_tool_call", "k"), component(5, "component.start", "c_text", "t")}),
       std::nullopt},
      {"a deferred steer placed by the next group", inTool,
       plus(inTool, {component(4, "component.start", "c_text", "t", "g2")}), std::nullopt},
      {"the steer a kept record asked for accepted after it", unanswered, plus(unanswered, {accepted(3, "s1", "a")}),
       std::nullopt},
      {"a kept steer accepted again with another input", steered, plus(steered, {accepted(5, "s1", "b")}), false},
      {"the same records stored anew (a rewritten log)", steered,
       shared({accepted(1, "s1", "a"), component(2, "component.start", "c_text", "t"), consumed(3, "s1"),
               component(4, "component.end", "c_text", "t"), component(5, "component.start", "c_text", "u")}),
       false},
      {"the first record replaced", steered,
       [&] {
         auto r = steered;
         r[0] = shared({accepted(1, "s1", "a")})[0];
         return r;
       }(),
       false},
      {"records dropped from the end", steered, {steered.begin(), steered.end() - 1}, false},
  };
  for (const auto& c : cases) {
    DecodedEvents decoded;
    auto one = adaptSharedHistoryRecords("s1", c.first, &decoded);
    decoded.EndRead();
    ASSERT_OK(one) << c.name;
    auto two = adaptSharedHistoryRecords("s1", c.second, &decoded);
    decoded.EndRead();
    ASSERT_OK(two) << c.name;
    auto plain = adaptSharedHistoryRecords("s1", c.second);
    ASSERT_OK(plain) << c.name;
    EXPECT_EQ(shape(*two), shape(*plain)) << c.name;
    if (c.steerKept) {
      ASSERT_NE(firstInput(*one), nullptr) << c.name;
      EXPECT_EQ(firstInput(*two) == firstInput(*one), *c.steerKept) << c.name;
    }
    // A third read of the same records reads the same again.
    auto three = adaptSharedHistoryRecords("s1", c.second, &decoded);
    decoded.EndRead();
    ASSERT_OK(three) << c.name;
    EXPECT_EQ(shape(*three), shape(*plain)) << c.name;
  }

  // A failed read keeps nothing of its own: the next read of the last good records reads them.
  DecodedEvents decoded;
  ASSERT_OK(adaptSharedHistoryRecords("s1", steered, &decoded));
  decoded.EndRead();
  EXPECT_FALSE(adaptSharedHistoryRecords("s1", plus(steered, {rec(5, "c_unknown", "g1", "{}")}), &decoded));
  decoded.EndRead();
  auto again = adaptSharedHistoryRecords("s1", plus(steered, {component(5, "component.start", "c_text", "u")}), &decoded);
  ASSERT_OK(again);
  EXPECT_EQ(shape(*again), (std::vector<std::string>{"start:c_text:t", R"(in:{"text":"a"})", "end:c_text:t",
                                                     "start:c_text:u"}));
}

store::SharedRecordList listOf(std::vector<store::RecordPtr> records, uint64_t lineage) {
  return {.Records = std::make_shared<const std::vector<store::RecordPtr>>(std::move(records)), .Lineage = lineage};
}
// usageRecord is a token-usage component end whose context holds tokens.
store::RecordPtr usageRecord(int64_t seq, int tokens) {
  return stored(
      rec(seq, "component.end", "g1",
          base::Sprintf(R"({"type":"c_token_usage","id":"u","full_content":{"context":{"tokens":%d,"compaction_limit":1000}}})",
                        tokens)));
}

// A shared list of the lineage of the last read's goes on from where that read ended, handing out
// that read's events extended; a list of another lineage is adapted anew, whatever its first
// records are. Either way the events are those of a read without anything kept, and a list
// handed out before is left as it was.
TEST(DecodedEventsTest, AListOfTheLastReadsLineageGoesOnFromItsEnd) {
  const auto& shared = sharedOf;
  const auto& plus = plusOf;
  const auto text = shared({component(1, "component.start", "c_text", "t"), component(2, "component.end", "c_text", "t")});
  const auto inTool = inToolRecords();
  const auto unanswered = unansweredRecords();
  struct tc {
    const char* name;
    std::vector<store::RecordPtr> first, second;
    bool sameLineage;
    bool goesOn;  // the second read hands out the first's events, extended, in its lineage
  } cases[] = {
      {"records appended", text, plus(text, {component(3, "component.start", "c_text", "u", "g2")}), true, true},
      {"nothing new", text, text, true, true},
      {"a deferred steer placed after", inTool,
       plus(inTool, {component(4, "component.end", "c_tool_call", "k"), component(5, "component.start", "c_text", "t")}),
       true, false},
      {"the steer a kept record asked for accepted after it", unanswered, plus(unanswered, {accepted(3, "s1", "a")}),
       true, false},
      {"another lineage with the first record replaced", text,
       plus(shared({component(1, "component.start", "c_text", "x"), component(2, "component.end", "c_text", "x")}),
            {component(3, "component.start", "c_text", "u")}),
       false, false},
      {"another lineage, shorter", text, {text.begin(), text.end() - 1}, false, false},
      {"another lineage with the very same records", text, text, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedEvents decoded;
    auto one = adaptSharedRecordList("s1", listOf(c.first, 7), &decoded);
    decoded.EndRead();
    ASSERT_OK(one);
    const std::vector<std::string> oneShape = shape(*one);
    auto two = adaptSharedRecordList("s1", listOf(c.second, c.sameLineage ? 7 : 8), &decoded);
    decoded.EndRead();
    ASSERT_OK(two);
    auto plain = adaptSharedHistoryRecords("s1", c.second);
    ASSERT_OK(plain);
    EXPECT_EQ(shape(*two), shape(*plain));
    EXPECT_EQ(shape(*one), oneShape) << "a list handed out is never changed";
    if (c.goesOn) {
      EXPECT_NE(one->Lineage(), 0u);
      EXPECT_EQ(two->Lineage(), one->Lineage());
      ASSERT_GE(two->size(), one->size());
      for (size_t i = 0; i < one->size(); ++i) EXPECT_EQ((*two)[i], (*one)[i]) << i;
    } else if (two->Lineage() != 0) {
      EXPECT_NE(two->Lineage(), one->Lineage());
    }
    // A third read of the same list reads the same again.
    auto three = adaptSharedRecordList("s1", listOf(c.second, c.sameLineage ? 7 : 8), &decoded);
    decoded.EndRead();
    ASSERT_OK(three);
    EXPECT_EQ(shape(*three), shape(*plain));
  }

  // Turn by turn, a list let go between reads is extended in place and reads as a fresh one.
  DecodedEvents decoded;
  std::vector<store::RecordPtr> records;
  auto readsFresh = [&](const base::Result<runapi::SharedEventHistory>& got) {
    ASSERT_OK(got);
    auto plain = adaptSharedHistoryRecords("s1", records);
    ASSERT_OK(plain);
    EXPECT_EQ(shape(*got), shape(*plain));
  };
  const runapi::EventHistory* at = nullptr;
  for (int turn = 0; turn < 8; ++turn) {
    SCOPED_TRACE(turn);
    const std::string group = "g" + std::to_string(turn);
    records = plus(records, {component(turn * 2, "component.start", "c_text", "t", group),
                             component(turn * 2 + 1, "component.end", "c_text", "t", group)});
    auto got = adaptSharedRecordList("s1", listOf(records, 9), &decoded);
    decoded.EndRead();
    readsFresh(got);
    if (!got) return;
    if (at) {
      EXPECT_EQ(&got->List(), at);
    }
    at = &got->List();
  }
  // Read anew (another lineage) after the reads that went on: what those decoded was not kept
  // for it, and it reads as a fresh read.
  auto anew = adaptSharedRecordList("s1", listOf(records, 10), &decoded);
  decoded.EndRead();
  readsFresh(anew);
}

// Turn by turn while every list handed out is still held (as the session holds the last one until
// it is given the next): each read hands out a list that reads as a fresh read of its records, and
// every list handed out before still reads as it did, whatever a turn adds (a steer deferred while
// a tool call is open and placed a turn later, more events than records of the turn before, a
// token-usage component that adapts to nothing).
TEST(DecodedEventsTest, ListsHeldAcrossTurnsStayAsTheyWereHandedOut) {
  DecodedEvents decoded;
  std::vector<store::RecordPtr> records;
  std::vector<std::pair<runapi::SharedEventHistory, std::vector<std::string>>> held;
  for (int turn = 0; turn < 12; ++turn) {
    SCOPED_TRACE(turn);
    const std::string group = "g" + std::to_string(turn / 3);
    const std::string steer = "s" + std::to_string(turn);
    const int64_t seq = turn * 10;
    std::vector<store::EventRecord> add;
    if (turn % 3 == 0) {
      add = {component(seq, "component.start", "c_text", "t", group),
             component(seq + 1, "component.end", "c_text", "t", group),
             component(seq + 2, "component.end", "c_token_usage", "u", group)};
    } else if (turn % 3 == 1) {
      add = {accepted(seq, steer.c_str(), "a", group),
             component(seq + 1, "component.start", "c_tool_call", "k", group),
             consumed(seq + 2, steer.c_str(), group)};
    } else {
      add = {component(seq, "component.end", "c_tool_call", "k", group)};
      for (int i = 1; i <= 4; ++i) add.push_back(component(seq + i, "component.start", "c_text", "t", group));
    }
    records = plusOf(records, add);
    auto got = adaptSharedRecordList("s1", listOf(records, 11), &decoded);
    decoded.EndRead();
    ASSERT_OK(got);
    auto plain = adaptSharedHistoryRecords("s1", records);
    ASSERT_OK(plain);
    EXPECT_EQ(shape(*got), shape(*plain));
    for (size_t i = 0; i < held.size(); ++i)
      EXPECT_EQ(shape(held[i].first), held[i].second) << "list of turn " << i;
    held.emplace_back(*got, shape(*got));
  }
}

// The look-up goes on over the records after the ones it last went over: a newer snapshot
// replaces the one found; records that no longer begin with the ones it went over are read anew.
TEST(LatestTokenUsageContextTest, TheKeptSnapshotFollowsTheNewestRecord) {
  auto usage = [](int64_t seq, int tokens) {
    return stored(rec(
        seq, "component.end", "g1",
        base::Sprintf(R"({"type":"c_token_usage","id":"u","full_content":{"context":{"tokens":%d,"compaction_limit":1000}}})",
                      tokens)));
  };
  auto text = stored(component(9, "component.end", "c_text", "t"));
  auto text2 = stored(component(10, "component.end", "c_text", "t2"));
  const store::RecordPtr u100 = usage(1, 100), u200 = usage(2, 200), u300 = usage(3, 300);
  const store::RecordPtr noSnapshot = usage(4, -1);
  struct tc {
    const char* name;
    std::vector<store::RecordPtr> first, second;
    int want;  // 0: no snapshot
  } cases[] = {
      {"the same records", {u100}, {u100}, 100},
      {"an answer after the kept record", {u100}, {u100, text}, 100},
      {"a newer record", {u100}, {u100, text, u200}, 200},
      {"a newer record without a snapshot", {u100}, {u100, text, noSnapshot}, 100},
      {"the kept record gone", {u100, u200}, {u100}, 100},
      {"another record in its place", {u100}, {u300}, 300},
      {"none before, one after", {text}, {text, u200}, 200},
      {"none before, none after", {text}, {text, text2, noSnapshot}, 0},
      {"an earlier record changed", {u100, text, u200}, {u100, text2, text}, 100},
      {"the records went over first cut off", {u100, text, u200}, {u100, text}, 100},
  };
  for (const auto& c : cases) {
    DecodedEvents decoded;
    auto first = latestSharedTokenUsageContext(c.first, &decoded);
    ASSERT_EQ(first.has_value(), latestSharedTokenUsageContext(c.first).has_value()) << c.name;
    decoded.EndRead();
    auto got = latestSharedTokenUsageContext(c.second, &decoded);
    auto fresh = latestSharedTokenUsageContext(c.second);
    ASSERT_EQ(got.has_value(), c.want != 0) << c.name;
    ASSERT_EQ(fresh.has_value(), c.want != 0) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Tokens, c.want) << c.name;
    EXPECT_EQ(got->Tokens, fresh->Tokens) << c.name;
  }
}

// A session read turn by turn finds at every turn what a fresh look-up finds.
TEST(LatestTokenUsageContextTest, TurnByTurnAsAFreshLookUp) {
  auto usage = [](int64_t seq, int tokens) {
    return stored(rec(
        seq, "component.end", "g1",
        base::Sprintf(R"({"type":"c_token_usage","id":"u","full_content":{"context":{"tokens":%d,"compaction_limit":1000}}})",
                      tokens)));
  };
  std::vector<store::RecordPtr> records;
  DecodedEvents decoded;
  for (int turn = 0; turn < 12; ++turn) {
    records.push_back(stored(component(turn * 2, "component.end", "c_text", "t")));
    if (turn % 3 == 1) records.push_back(usage(turn * 2 + 1, 100 + turn));
    auto got = latestSharedTokenUsageContext(records, &decoded);
    decoded.EndRead();
    auto fresh = latestSharedTokenUsageContext(records);
    ASSERT_EQ(got.has_value(), fresh.has_value()) << turn;
    if (got) {
      EXPECT_EQ(got->Tokens, fresh->Tokens) << turn;
    }
  }
  EXPECT_EQ(latestSharedTokenUsageContext(records, &decoded)->Tokens, 110);
}

// Of a shared list, the look-up goes on by the lineage alone: a list of another lineage is read
// anew even when it is as long as the records gone over, and reads as a fresh look-up.
TEST(LatestTokenUsageContextTest, AListGoesOnByItsLineage) {
  const auto& usage = usageRecord;
  auto text = stored(component(9, "component.end", "c_text", "t"));
  const store::RecordPtr u100 = usage(1, 100), u200 = usage(2, 200), u300 = usage(3, 300);
  struct tc {
    const char* name;
    std::vector<store::RecordPtr> first, second;
    bool sameLineage;
    int want;  // 0: no snapshot
  } cases[] = {
      {"appended after", {u100}, {u100, text}, true, 100},
      {"a newer one appended", {u100, text}, {u100, text, u200}, true, 200},
      {"another lineage, the record replaced", {u100, text}, {u300, text}, false, 300},
      {"another lineage, shorter", {u100, u200}, {u100}, false, 100},
      {"another lineage without a snapshot", {u100}, {text}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedEvents decoded;
    (void)latestSharedTokenUsageContext(listOf(c.first, 3), &decoded);
    decoded.EndRead();
    auto got = latestSharedTokenUsageContext(listOf(c.second, c.sameLineage ? 3 : 4), &decoded);
    auto fresh = latestSharedTokenUsageContext(c.second);
    ASSERT_EQ(got.has_value(), c.want != 0);
    ASSERT_EQ(fresh.has_value(), c.want != 0);
    if (got) {
      EXPECT_EQ(got->Tokens, c.want);
    }
  }
}

TEST(LatestTokenUsageContextTest, TheNewestSnapshotWithContent) {
  auto usage = [](int64_t seq, const std::string& content) {
    return rec(seq, "component.end", "g1", R"({"type":"c_token_usage","id":"u","full_content":)" + content + "}");
  };
  std::vector<store::EventRecord> records = {
      usage(1, R"({"context":{"tokens":400,"compaction_limit":1000}})"),
      usage(2, R"({"context":{"tokens":100,"compaction_limit":1000}})"),
      usage(3, R"({"context":{"tokens":-1}})"),
      rec(4, "component.end", "g1", "not json"),
      usage(5, R"({"nothing":1})"),
  };
  auto got = latestTokenUsageContext(records);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tokens, 100);
  std::vector<store::RecordPtr> shared;
  for (const auto& r : records) shared.push_back(stored(r));
  auto fromShared = latestSharedTokenUsageContext(shared);
  ASSERT_TRUE(fromShared);
  EXPECT_EQ(fromShared->Tokens, 100) << "shared records read the same";
  EXPECT_DOUBLE_EQ(got->UsagePercent, 10);
  EXPECT_FALSE(got->CanCompact);
  EXPECT_EQ(got->UnavailableReason, "below_threshold");
  records.resize(1);
  got = latestTokenUsageContext(records);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->CanCompact) << "40 % of the compaction limit";
  EXPECT_EQ(got->UnavailableReason, "");
  EXPECT_FALSE(latestTokenUsageContext({}));
}

}  // namespace
}  // namespace quillo::core::runs
