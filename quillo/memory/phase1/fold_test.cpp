#include "quillo/memory/phase1/fold.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "testsupport/ok.h"

namespace quillo::memory::phase1 {
namespace foldtest {

using source::EventRecord;

EventRecord userInput(std::string group, std::string msg, std::string agentInput) {
  return {"user.input", std::move(group), std::move(msg), R"({"agent_input":)" + agentInput + "}"};
}
EventRecord textEnd(std::string group, std::string msg, std::string id, std::string_view text) {
  return {"component.end", group, std::move(msg),
          R"({"id":")" + id + R"(","group_id":")" + group + R"(","type":"c_text","full_content":)" +
              base::json::Quote(text) + "}"};
}
EventRecord cardStart(std::string group, std::string msg, std::string id, std::string type,
                      std::string payload) {
  return {"component.start", group, std::move(msg),
          R"({"id":")" + id + R"(","group_id":")" + group + R"(","type":")" + type + R"(","payload":)" +
              payload + "}"};
}
EventRecord cardEnd(std::string group, std::string msg, std::string id, std::string type) {
  return {
      "component.end", group, std::move(msg),
      R"({"id":")" + id + R"(","group_id":")" + group + R"(","type":")" + type + R"(","full_content":""})"};
}
EventRecord raw(std::string type, std::string group, std::string msg, std::string data) {
  return {std::move(type), std::move(group), std::move(msg), std::move(data)};
}

// lines writes each record on a line of its own.
template <class T>
std::string lines(const std::vector<T>& records) {
  std::string out;
  for (const auto& r : records) out += base::record::Marshal(r).value() + "\n";
  return out;
}

TEST(FoldTest, DecisionLogAndTurnsOfEachConversationShape) {
  struct tc {
    const char* name;
    std::vector<EventRecord> events;
    std::string decisions;
    std::string turns;
  };
  const tc cases[] = {
      {"empty", {}, "", ""},
      {"two complete texts in one turn",
       {userInput("g1", "11", R"({"text":" hello "})"), textEnd("g1", "12", "a1", "first"),
        textEnd("g1", "13", "a2", " second ")},
       R"({"event_type":"user.input","message_id":"11","group_id":"g1","logical_turn_id":"g1","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":5}
{"event_type":"component.end","message_id":"a1","group_id":"g1","logical_turn_id":"g1","category":"assistant","decision":"dropped","reason":"superseded_intermediate_assistant","original_bytes":5}
{"event_type":"component.end","message_id":"a2","group_id":"g1","logical_turn_id":"g1","category":"assistant_final","decision":"candidate","reason":"last_complete_c_text","original_bytes":6}
)",
       R"({"id":"g1","source_group_ids":["g1"],"status":"completed","initial_user":"hello","final_assistant":"second","user_message_id":"11","assistant_message_id":"a2"}
)"},
      {"text, question card, answer, text",
       {userInput("g1", "11", R"({"text":"plan a trip"})"), textEnd("g1", "12", "a1", "Where to?"),
        cardStart(
            "g1", "13", "q1", "c_ask_user_question",
            R"({"header":"Trip","questions":[{"question":"Which city?","options":["Paris","Rome"],"multi_select":true}]})"),
        cardEnd("g1", "14", "q1", "c_ask_user_question"),
        userInput(
            "g2", "15",
            R"({"text":"","ask_question":{"skipped":false,"questions":[{"question":"Which city?","selected":["Paris"," Rome ",""]}]}})"),
        textEnd("g2", "16", "a2", "Booked Paris and Rome.")},
       R"({"event_type":"user.input","message_id":"11","group_id":"g1","logical_turn_id":"g1","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":11}
{"event_type":"component.start","message_id":"a1","group_id":"g1","logical_turn_id":"g1","category":"assistant","decision":"dropped","reason":"pre_control_intermediate_assistant","original_bytes":9}
{"event_type":"component.start","message_id":"q1","group_id":"g1","logical_turn_id":"g1","category":"control","decision":"link_only","reason":"ask_user_question"}
{"event_type":"component.end","message_id":"q1","group_id":"g1","logical_turn_id":"g1","category":"control","decision":"link_only","reason":"ask_user_question"}
{"event_type":"user.input","message_id":"15","group_id":"g2","logical_turn_id":"g1","category":"control_answer","decision":"merged","reason":"ask_continuation"}
{"event_type":"component.end","message_id":"a2","group_id":"g2","logical_turn_id":"g1","category":"assistant_final","decision":"candidate","reason":"last_complete_c_text","original_bytes":22}
)",
       R"({"id":"g1","source_group_ids":["g1","g2"],"status":"completed","initial_user":"plan a trip","answered_questions":[{"question":"Which city?","answers":["Paris","Rome"],"message_id":"15"}],"final_assistant":"Booked Paris and Rome.","user_message_id":"11","assistant_message_id":"a2"}
)"},
      {"a text while the card waits is lost; blank questions take the card's",
       {userInput("g1", "11", R"({"text":"pick"})"),
        cardStart("g1", "12", "q1", "c_ask_user_question",
                  R"({"questions":[{"question":"Color?"},{"question":" Size? "}]})"),
        textEnd("g1", "13", "a1", " Let me think "),
        userInput(
            "g1", "14",
            R"({"ask_question":{"questions":[{"question":" ","selected":["red"]},{"question":"","selected":["L"," "]},{"question":"","selected":["x"]},{"question":"Why?","selected":[]}]}})")},
       R"({"event_type":"user.input","message_id":"11","group_id":"g1","logical_turn_id":"g1","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":4}
{"event_type":"component.start","message_id":"q1","group_id":"g1","logical_turn_id":"g1","category":"control","decision":"link_only","reason":"ask_user_question"}
{"event_type":"component.end","message_id":"a1","group_id":"g1","logical_turn_id":"g1","category":"assistant","decision":"dropped","reason":"assistant_before_control_resume","original_bytes":12}
{"event_type":"user.input","message_id":"14","group_id":"g1","logical_turn_id":"g1","category":"control_answer","decision":"merged","reason":"ask_continuation"}
)",
       R"({"id":"g1","source_group_ids":["g1"],"status":"pending","initial_user":"pick","answered_questions":[{"question":"Color?","answers":["red"],"message_id":"14"},{"question":"Size?","answers":["L"],"message_id":"14"}],"user_message_id":"11"}
)"},
      {"instruction and skill blocks in any letter case are no user text",
       {userInput("g1", "11", R"({"text":"# agents.md INSTRUCTIONS\nbe terse\n</instructions>"})"),
        textEnd("g1", "12", "a1", "ok"),
        userInput("g2", "13", R"({"text":" <SKILL>x</Skill> ","refs":["notes.md"]})")},
       R"({"event_type":"user.input","message_id":"11","group_id":"g1","category":"user","decision":"dropped","reason":"empty_user_input"}
{"event_type":"component.end","message_id":"a1","group_id":"g1","category":"component","decision":"dropped","reason":"no_logical_turn"}
{"event_type":"user.input","message_id":"13","group_id":"g2","logical_turn_id":"g2","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":22}
)",
       R"({"id":"g2","source_group_ids":["g2"],"status":"pending","initial_user":"References:\n- notes.md","user_message_id":"13"}
)"},
      {"an approval with text opens a turn; one without a card is dropped; an error fails its turn",
       {userInput("g1", "11", R"({"text":"run it"})"), cardStart("g1", "12", "b1", "c_bash_auth", "null"),
        userInput("g2", "13", R"({"text":"also this","bash_approval":{"granted":true}})"),
        userInput("g3", "14", R"({"bash_approval":{"granted":true}})"),
        raw("component.end", "", "15", R"({"id":"a2","type":"c_text","full_content":"done"})"),
        raw("error", "g1", "16", "{}"), raw("error", "g7", "17", "{}")},
       R"({"event_type":"user.input","message_id":"11","group_id":"g1","logical_turn_id":"g1","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":6}
{"event_type":"component.start","message_id":"b1","group_id":"g1","logical_turn_id":"g1","category":"control","decision":"link_only","reason":"bash_authorization"}
{"event_type":"user.input","message_id":"13","group_id":"g2","logical_turn_id":"g2","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":9}
{"event_type":"user.input","message_id":"14","group_id":"g3","category":"user","decision":"dropped","reason":"unmatched_control_answer"}
{"event_type":"component.end","message_id":"a2","category":"component","decision":"dropped","reason":"no_logical_turn"}
)",
       R"({"id":"g1","source_group_ids":["g1"],"status":"failed","initial_user":"run it","user_message_id":"11"}
{"id":"g2","source_group_ids":["g2"],"status":"pending","initial_user":"also this","user_message_id":"13"}
)"},
      {"an approval alone continues the command card; force.stop interrupts",
       {userInput("g1", "11", R"({"text":"deploy"})"),
        raw("component.end", "g1", "12", R"({"id":"b1","type":"c_bash_auth","full_content":null})"),
        userInput("g2", "13", R"({"bash_approval":{"granted":true,"scope":"once"}})"),
        textEnd("g2", "14", "a1", "deployed"), raw("force.stop", "g2", "15", R"({"reason":"interrupted"})")},
       R"({"event_type":"user.input","message_id":"11","group_id":"g1","logical_turn_id":"g1","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":6}
{"event_type":"component.end","message_id":"b1","group_id":"g1","logical_turn_id":"g1","category":"control","decision":"link_only","reason":"bash_authorization"}
{"event_type":"user.input","message_id":"13","group_id":"g2","logical_turn_id":"g1","category":"control_answer","decision":"merged","reason":"bash_continuation"}
{"event_type":"component.end","message_id":"a1","group_id":"g2","logical_turn_id":"g1","category":"assistant_final","decision":"candidate","reason":"last_complete_c_text","original_bytes":8}
)",
       R"({"id":"g1","source_group_ids":["g1","g2"],"status":"interrupted","initial_user":"deploy","final_assistant":"deployed","user_message_id":"11","assistant_message_id":"a1"}
)"},
      {"ids from the position or the payload, and payloads of every shape",
       {raw("force.stop", "", "20", "{}"), raw("user.input", "", "21", R"("hi")"),
        raw("user.input", "", "22",
            R"({"group_id":" g9 ","agent_input":null,"AgentInput":{"text":"from the other key"}})"),
        raw("component.end", "", "23",
            R"({"group_id":"g9","id":"","type":"c_text","full_content":{"b":1,"a":2}})"),
        raw("component.start", "g9", "24", R"({"id":"x1","type":"c_reasoning"})"),
        raw("component.end", "g9", "25", "not json"),
        raw("component.end", "g9", "26", R"({"id":"t2","type":"c_text","full_content":"   "})"),
        raw("component.start", "g9", "27", R"({"id":"t3","type":"c_text"})"),
        raw("user.input", "", "28",
            R"({"agent_input":{"text":"first key"},"AgentInput":{"text":"second key"}})"),
        raw("turn.start", "g9", "29", "{}")},
       R"({"event_type":"user.input","message_id":"21","logical_turn_id":"turn-2","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":4}
{"event_type":"user.input","message_id":"22","group_id":"g9","logical_turn_id":"g9","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":18}
{"event_type":"component.start","message_id":"x1","group_id":"g9","logical_turn_id":"g9","category":"component","decision":"dropped","reason":"non_evidence_component"}
{"event_type":"user.input","message_id":"28","logical_turn_id":"turn-9","category":"human_user","decision":"candidate","reason":"initial_user","original_bytes":9}
{"event_type":"component.end","message_id":"23","group_id":"g9","logical_turn_id":"g9","category":"assistant_final","decision":"candidate","reason":"last_complete_c_text","original_bytes":13}
)",
       R"({"id":"turn-2","source_group_ids":[],"status":"pending","initial_user":"\"hi\"","user_message_id":"21"}
{"id":"g9","source_group_ids":["g9"],"status":"completed","initial_user":"from the other key","final_assistant":"{\"a\":2,\"b\":1}","user_message_id":"22","assistant_message_id":"23"}
{"id":"turn-9","source_group_ids":[],"status":"pending","initial_user":"first key","user_message_id":"28"}
)"},
  };
  for (const auto& c : cases) {
    const Stage1Conversation got = normalizeStage1Conversation(FromEventRecords(c.events));
    EXPECT_EQ(lines(got.Decisions), c.decisions) << c.name;
    EXPECT_EQ(lines(got.Turns), c.turns) << c.name;
  }
}

TEST(FoldTest, AnswersPairWithTheCardOnlyWhenUsable) {
  const std::string card = R"({"questions":[{"question":"Color?"}]})";
  struct tc {
    const char* name;
    std::string card, answer;
    std::vector<AnsweredQuestion> want;
  };
  const tc cases[] = {
      {"skipped", card, R"({"skipped":true,"questions":[{"question":"Color?","selected":["red"]}]})", {}},
      {"undecodable answer", card, R"({"questions":"red"})", {}},
      {"no card: a blank question is skipped",
       "",
       R"({"questions":[{"question":"","selected":["red"]}]})",
       {}},
      {"card question by position",
       card,
       R"({"questions":[{"selected":[" red ","blue"]}]})",
       {{"Color?", {"red", "blue"}, "m1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairAnsweredQuestions(c.card, c.answer, "m1"), c.want) << c.name;
}

TEST(FoldTest, UserInputRendersItsSectionsInOrder) {
  struct tc {
    const char* name;
    std::string payload;
    std::string want;
  };
  const tc cases[] = {
      {"not a record", R"( [1, 2] )", "[1, 2]"},
      {"text only", R"({"text":"  hi  "})", "hi"},
      {"references",
       R"({"text":"see","refs":[" a.md ","",{"name":"Plan","id":"d1"},{"path":"/p/x","id":"/p/x"},{"id":"only"},7,{}]})",
       "see\n\nReferences:\n- a.md\n- Plan [id: d1]\n- /p/x\n- only"},
      {"files",
       R"({"files":[{"name":"a.pdf","storage_path":"/s/a.pdf","file_id":"f1","file_source":"drive"},{"file_id":"f2"},{"storage_path":"/s/b"},{}]})",
       "Files:\n- a.pdf (/s/a.pdf) [id: f1] [source: drive]\n- f2\n- /s/b"},
      {"file ids, blanks kept as the bare title", R"({"file_ids":[" ",""]})", "File IDs:"},
      {"current document",
       R"({"text":"x","file_ids":["f9"],"current_document":{"id":"doc-1","name":"Plan"}})",
       "x\n\nFile IDs:\n- f9\n\nCurrent document: Plan [id: doc-1]"},
      {"current document by id", R"({"current_document":{"id":"doc-1"}})", "Current document: doc-1"},
      {"excluded text with a file", R"({"text":"<skill>s</skill>","files":[{"name":"n"}]})", "Files:\n- n"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderSmartDeskInput(c.payload), c.want) << c.name;
}

TEST(FoldTest, ContentStringReadsAnyValue) {
  struct tc {
    std::string raw, want;
  };
  for (const auto& c :
       {tc{"", ""}, tc{" null ", ""}, tc{R"("a\nb")", "a\nb"}, tc{"1.50", "1.5"}, tc{"true", "true"},
        tc{R"({"z":[1,{"y":"<"}],"a":null})", R"({"a":null,"z":[1,{"y":"\u003c"}]})"}}) {
    EXPECT_EQ(contentString(c.raw), c.want) << c.raw;
  }
}

}  // namespace foldtest
}  // namespace quillo::memory::phase1
