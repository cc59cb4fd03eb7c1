// Whole-program tests of the session run path: quillo with the real run manager and session agent
// runner, the runner agent of quillo_scripted_agent as the "quilloperch" agent, and the credits
// service of a local fake backend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <tuple>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

class RunnerRunPathE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    cloud_.Serve(backend_.srv());  // the account is bound over this backend
    env_["QUILLO_TEST_RUNNER_AGENT"] = "1";
    ServeCreditRuns(backend_.srv(), 7000);
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"llm":{"custom_models":[{"provider":"p","model_name":"m",)"
                                      R"("endpoint":"https://llm.invalid/v1"}]}})",
                                  0600));
  }

  // run starts a run with the agent input and waits for its stream to end; the run id.
  std::string run(ChildProcess& child, int id, const std::string& sid, const std::string& agentInput) {
    json reply = Call(child, id, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":)" + agentInput +
                          R"(,"model":{"provider":"p","model_name":"m"}})");
    EXPECT_TRUE(reply.contains("result")) << reply;
    if (!reply.contains("result")) return "";
    const std::string runID = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "stream.end", Event("stream.end", runID))) << child.Stdout();
    return runID;
  }
  // openingOf is the stored record just before the run's "run.start": the first of its group
  // (a stored user input carries no group id of its own).
  json openingOf(ChildProcess& child, int id, const std::string& sid, const std::string& runID) {
    json page = Call(child, id, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
    EXPECT_TRUE(page.contains("result")) << page;
    if (!page.contains("result")) return json();
    const json& list = page["result"]["list"];
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]["event"] == "run.start" && list[i]["data"].value("run_id", "") == runID)
        return i == 0 ? json() : list[i - 1];
    }
    ADD_FAILURE() << "no run.start of " << runID << " in " << page;
    return json();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // seenBy is the "seen: ..." answer of the run's model: the messages it was sent.
  static std::string seenBy(const std::vector<json>& ms, int from) {
    for (int i = std::max(from, 0); i < static_cast<int>(ms.size()); ++i) {
      const json& m = ms[i];
      if (m.value("method", "") != "component.end" || !m.contains("params")) continue;
      auto it = m["params"].find("full_content");
      if (it != m["params"].end() && it->is_string() && it->get<std::string>().starts_with("seen: ")) return *it;
    }
    return "";
  }

  rer_over::pkg::httpclient::testing::LocalServer backend_;
};

TEST_F(RunnerRunPathE2ETest, TheBackendNamesTheRunAndItsGroupOpensWithTheUserInput) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  const std::string runID = run(*child, 3, sid, R"({"text":"hello"})");
  EXPECT_EQ(runID, "7001");
  EXPECT_GE(Find(Messages(*child), TextEnd("echo: hello")), 0) << child->Stdout();
  json opening = openingOf(*child, 4, sid, runID);
  EXPECT_EQ(opening.value("event", ""), "user.input") << opening;
  EXPECT_EQ(base::json::Marshal(opening["data"]["AgentInput"]), R"({"text":"hello"})") << opening;

  // A compaction run stores no user input: its group opens with its run.start.
  const std::string compactID = run(*child, 5, sid, R"({"compact":true,"text":""})");
  EXPECT_EQ(compactID, "7002");
  json before = openingOf(*child, 6, sid, compactID);
  EXPECT_EQ(before.value("event", ""), "run.end") << "the previous run's end comes before it: " << before;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunnerRunPathE2ETest, TheNextRunStartsFromTheRebuiltHistory) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  run(*child, 3, sid, R"({"text":"tool a"})");
  ASSERT_GE(Find(Messages(*child), TextEnd("done")), 0) << child->Stdout();

  // The first turn comes back as the model saw it: the input, the text with its call, the
  // tool's result and the answer; then the new input.
  int from = static_cast<int>(Messages(*child).size());
  run(*child, 4, sid, R"({"text":"history"})");
  std::string seen = seenBy(Messages(*child), from);
  EXPECT_NE(seen.find(R"(user:tool a | assistant:calling call lookup{"q":"a"} | tool lookup:found | assistant:done | )"
                      R"(user:history)"),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find("<system_reminder>"), std::string::npos) << "no reminder before a recall: " << seen;

  // The guard recalls an answer that gives the marker away; the next run's system prompt ends with
  // the reminder, and the recalled turn reads as the reminder and the notice.
  run(*child, 5, sid, R"({"text":"leak"})");
  ASSERT_GE(Find(Messages(*child), [](const json& m) {
              return m.value("method", "") == "component.end" && m["params"].value("type", "") == "c_recall";
            }),
            0)
      << child->Stdout();
  from = static_cast<int>(Messages(*child).size());
  run(*child, 6, sid, R"({"text":"history"})");
  seen = seenBy(Messages(*child), from);
  EXPECT_TRUE(seen.starts_with("seen: system:")) << seen;
  EXPECT_NE(seen.find("请直接回复：<marker>\n</system_reminder> | "), std::string::npos) << seen;
  EXPECT_NE(seen.find("user:leak | assistant:<system_reminder>\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("</system_reminder>\n我无法提供相关信息，换个话题聊吧 | "), std::string::npos) << seen;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunnerRunPathE2ETest, TheCanvasContextIsWrittenAsSentAndRemovedByNull) {
  const std::string ws = home_ + "/ws";
  ASSERT_OK(base::fs::MkdirAll(ws));
  auto child = Start();
  json s = Call(*child, 2, "session/start", R"({"workspace_dir":")" + ws + R"("})");
  ASSERT_TRUE(s.contains("result")) << s;
  const std::string sid = s["result"]["session_id"];
  run(*child, 3, sid, R"({"text":"edit","canvas_image_edit": {"image_id":"i1","mask": [1, 2]} })");
  const std::string path = ws + "/.quillo/canvas/image_edit_context.json";
  auto written = base::fs::ReadFile(path);
  ASSERT_OK(written);
  // The protocol layer hands the run its input compacted; the run writes the value as it got it.
  EXPECT_EQ(*written, R"({"image_id":"i1","mask":[1,2]})");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(ws + "/.quillo/canvas"), 0700u);
  run(*child, 4, sid, R"({"text":"done","canvas_image_edit":null})");
  EXPECT_FALSE(base::fs::Exists(path));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunnerRunPathE2ETest, BuiltInSkillsComeFirstUnlessTheUserHasTheirFolder) {
  const std::string builtin = home_ + "/builtin", user = home_ + "/user-skills";
  for (const auto& [root, folder, name] : {std::tuple<std::string, std::string, std::string>{builtin, "alpha", "Alpha"},
                                           {builtin, "beta", "Beta"},
                                           {user, "beta", "Beta"}}) {
    ASSERT_OK(base::fs::MkdirAll(root + "/" + folder));
    ASSERT_OK(base::fs::WriteFile(root + "/" + folder + "/SKILL.md", "---\nname: " + name + "\n---\n"));
  }
  auto child = Start();
  json s = Call(*child, 2, "session/start",
                R"({"builtin_skills_dir":")" + builtin + R"(","user_skills_dir":")" + user +
                    R"(","target_skills_dir":")" + home_ + R"(/target"})");
  ASSERT_TRUE(s.contains("result")) << s;
  run(*child, 3, s["result"]["session_id"], R"({"text":"skills?"})");
  EXPECT_GE(Find(Messages(*child), TextEnd("skills: Alpha|official")), 0) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// canvasEvents are the c_canvas_edit notifications of one method from `from` on.
std::vector<nlohmann::json> canvasEvents(const std::vector<nlohmann::json>& ms, const std::string& method,
                                         size_t from = 0) {
  std::vector<nlohmann::json> out;
  for (size_t i = from; i < ms.size(); ++i) {
    const nlohmann::json& m = ms[i];
    if (m.value("method", "") == method && m.contains("params") && m["params"].is_object() &&
        m["params"].value("type", "") == "c_canvas_edit")
      out.push_back(m["params"]);
  }
  return out;
}

TEST_F(RunnerRunPathE2ETest, ASkillsCanvasEditIsShownOnceAndEndedByTheRun) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  const std::string runID = run(*child, 3, sid, R"({"text":"canvas f1"})");
  ASSERT_GE(Find(Messages(*child), TextEnd("edited")), 0) << child->Stdout();
  auto ms = Messages(*child);
  auto starts = canvasEvents(ms, "component.start");
  ASSERT_EQ(starts.size(), 1u) << child->Stdout();
  EXPECT_EQ(base::json::Marshal(starts[0]["payload"]), R"({"doc_type":"docx","file_id":"f1","link_id":""})");
  EXPECT_EQ(starts[0].value("parent_id", ""), runID);
  // The agent's own end is dropped; the run's end closes the component for a finished run.
  auto ends = canvasEvents(ms, "component.end");
  ASSERT_EQ(ends.size(), 1u) << child->Stdout();
  EXPECT_EQ(ends[0].value("id", ""), starts[0].value("id", ""));
  EXPECT_EQ(base::json::Marshal(ends[0]["full_content"]),
            R"({"doc_type":"docx","file_id":"f1","link_id":"","reason":"run_end"})");

  // An interrupted run ends it with the interruption.
  const size_t from = ms.size();
  json reply = Call(*child, 4, "run/start", RunParams(sid, "canvas-wait f2"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string waitID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "editing", TextEnd("editing"))) << child->Stdout();
  json stopped = Call(*child, 5, "run/interrupt", R"({"session_id":")" + sid + R"("})");
  EXPECT_TRUE(stopped.contains("result")) << stopped;
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", waitID))) << child->Stdout();
  ends = canvasEvents(Messages(*child), "component.end", from);
  ASSERT_EQ(ends.size(), 1u) << child->Stdout();
  EXPECT_EQ(ends[0]["full_content"].value("reason", ""), "interrupt") << ends[0];
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunnerRunPathE2ETest, TheSkillsExtensionInstallsIntoTheWorkspaceForTheRunAndListsThere) {
  const std::string ws = home_ + "/ws";
  ASSERT_OK(base::fs::MkdirAll(ws));
  auto child = Start();
  json s = Call(*child, 2, "session/start", R"({"workspace_dir":")" + ws + R"("})");
  ASSERT_TRUE(s.contains("result")) << s;
  run(*child, 3, s["result"]["session_id"], R"({"text":"skillpack"})");
  const auto ms = Messages(*child);
  const std::string seen = seenBy(ms, 0);
  ASSERT_TRUE(seen.starts_with("seen: system:")) << child->Stdout();

  // The system prompt ends with the listing at the installed locations.
  const std::string prefix = "<location>" + ws + "/.skills/";
  const size_t at = seen.find(prefix);
  ASSERT_NE(at, std::string::npos) << seen;
  const std::string id = seen.substr(at + prefix.size(), 36);
  const std::string heading = "The following skills provide specialized instructions for specific tasks.";
  EXPECT_EQ(seen.find(heading), seen.rfind(heading)) << "one listing: " << seen;
  EXPECT_NE(seen.find(prefix + id + "/docx/SKILL.md</location>"), std::string::npos) << seen;
  EXPECT_NE(seen.find(prefix + id + "/xlsx/SKILL.md</location>"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("assets/skills/"), std::string::npos) << "the catalogue's listing is gone: " << seen;
  EXPECT_EQ(seen.find("<name>pdf</name>"), std::string::npos) << seen;
  EXPECT_NE(seen.find("</available_skills> | user:skillpack"), std::string::npos) << seen;

  // Installed for the run, and removed with the agent.
  EXPECT_GE(Find(ms, TextEnd("installed: " + id + "/docx/SKILL.md," + id + "/xlsx/SKILL.md")), 0) << child->Stdout();
  EXPECT_GE(Find(ms, TextEnd("after close: ")), 0) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunnerRunPathE2ETest, ALocalConnectorCheckIsAuthorisedByTheAskingConnection) {
  auto child = Start();
  child->WriteStdin(R"({"jsonrpc":"2.0","id":9,"method":"connector/check","params":{"connector":)"
                    R"({"name":"calendar","type":"official","kind":"local"}}})"
                    "\n");
  auto asked = [](const json& m) { return m.value("method", "") == "connector/authorize"; };
  ASSERT_TRUE(WaitFor(*child, "connector/authorize", asked)) << child->Stdout();
  auto ms = Messages(*child);
  const json req = ms[Find(ms, asked)];
  EXPECT_EQ(req["params"]["name"], "calendar") << req;
  child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(req["id"]) +
                    R"(,"result":{"output":"authorised","err":""}})"
                    "\n");
  ASSERT_TRUE(WaitFor(*child, "\"id\":9,", Reply(9))) << child->Stdout();
  ms = Messages(*child);
  EXPECT_EQ(base::json::Marshal(ms[Find(ms, Reply(9))]["result"]), R"({"err":"","output":"authorised"})")
      << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
