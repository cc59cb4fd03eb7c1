// Whole-program tests of what the server keeps and answers when a session ends badly: a process
// killed during runs, a session log whose last line was torn, a client that closes its end of the
// output, requests still queued when the input ends, and a request nested deeper than the parser
// reads (quillo_scripted_agent over a fake backend on 127.0.0.1).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

class RecoveryE2ETest : public ScriptedAgentTest {
 protected:
  // rolloutFiles: every session log under the data folder.
  std::vector<std::string> rolloutFiles() const {
    std::vector<std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
      auto entries = base::fs::ReadDir(dir);
      if (!entries) return;
      for (const auto& e : *entries) {
        const std::string path = base::fs::Join({dir, e.name});
        if (e.IsDir())
          walk(path);
        else if (e.name == "rollout.jsonl")
          out.push_back(path);
      }
    };
    walk(home_ + "/state");
    return out;
  }
  // storedEvents: the session's stored events as session/read gives them (one page is enough).
  std::vector<json> storedEvents(ChildProcess& child, int id, const std::string& sid) {
    json page = Call(child, id, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
    EXPECT_TRUE(page.contains("result")) << page;
    std::vector<json> out;
    if (page.contains("result"))
      for (const auto& ev : page["result"]["list"]) out.push_back(ev);
    return out;
  }
  // groupEvents: the event names of one group, in stored order.
  static std::vector<std::string> groupEvents(const std::vector<json>& events, const std::string& group) {
    std::vector<std::string> out;
    for (const auto& ev : events)
      if (ev["data"].value("group_id", "") == group) out.push_back(ev.value("event", ""));
    return out;
  }
  // runEcho starts one run and waits for its end; it returns the run's id.
  std::string runEcho(ChildProcess& child, int id, const std::string& sid, const std::string& text) {
    json reply = Call(child, id, "run/start", RunParams(sid, text));
    EXPECT_TRUE(reply.contains("result")) << reply;
    if (!reply.contains("result")) return "";
    const std::string runID = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "run.end", Event("run.end", runID))) << child.Stdout();
    return runID;
  }
  // resume takes up a stored session after a restart, as a client does.
  void resume(ChildProcess& child, int id, const std::string& sid) {
    json s = Call(child, id, "session/start", R"({"session_id":")" + sid + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
  }
  static void Stop(ChildProcess& child) {
    child.CloseStdin();
    ChildResult r = child.Wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
};

// What a client saw end stays ended: each run's group is committed before its end is sent, so a
// process killed at any point keeps every such run whole, the one killed the moment its end was
// seen included; a run killed while it ran leaves no group that never ends.
TEST_F(RecoveryE2ETest, EveryRunWhoseEndTheClientSawReadsBackWholeAfterAKill) {
  std::string sid, other, running;
  std::vector<std::string> ended;
  {
    auto child = Start();
    sid = StartSession(*child);
    other = StartSession(*child, 3);
    json waiting = Call(*child, 4, "run/start", RunParams(other, "wait"));
    ASSERT_TRUE(waiting.contains("result")) << waiting;
    running = waiting["result"]["run_id"];
    for (int i = 0; i < 3; ++i) ended.push_back(runEcho(*child, 5 + i, sid, "turn " + std::to_string(i)));
    // The last one is killed as soon as its end shows.
    json last = Call(*child, 10, "run/start", RunParams(sid, "last turn"));
    ASSERT_TRUE(last.contains("result")) << last;
    ended.push_back(last["result"]["run_id"]);
    ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", ended.back()))) << child->Stdout();
    child->Signal(SIGKILL);
    ChildResult r = child->Wait();
    EXPECT_EQ(r.signal, SIGKILL);
  }
  auto child = Start();
  const auto events = storedEvents(*child, 2, sid);
  for (const std::string& run : ended) {
    EXPECT_EQ(groupEvents(events, run),
              (std::vector<std::string>{"component.start", "component.end", "run.end"}))
        << run;
  }
  const auto killed = groupEvents(storedEvents(*child, 3, other), running);
  EXPECT_TRUE(killed.empty() || killed.back() == "force.stop") << ::testing::PrintToString(killed);
  Stop(*child);
}

// Two servers on one data folder (a desktop may start two) both serve one session, a turn on each
// at once, ten times: every run whose end either client saw is in the session's log whole, and
// reads back ended on a server started afterwards.
TEST_F(RecoveryE2ETest, TwoServersOnOneDataFolderKeepEveryRunOfASessionBothServe) {
  std::string sid;
  std::vector<std::string> ended;
  {
    auto a = Start();
    sid = StartSession(*a);
    auto b = Start();
    resume(*b, 2, sid);
    for (int pair = 0; pair < 10; ++pair) {
      const int id = 10 + 2 * pair;
      json onA = Call(*a, id, "run/start", RunParams(sid, "turn a" + std::to_string(pair)));
      json onB = Call(*b, id + 1, "run/start", RunParams(sid, "turn b" + std::to_string(pair)));
      ASSERT_TRUE(onA.contains("result")) << onA;
      ASSERT_TRUE(onB.contains("result")) << onB;
      for (auto [child, reply] : {std::pair{a.get(), &onA}, std::pair{b.get(), &onB}}) {
        const std::string run = (*reply)["result"]["run_id"];
        ASSERT_TRUE(WaitFor(*child, "run.end", Event("run.end", run))) << child->Stdout();
        ended.push_back(run);
      }
    }
    Stop(*a);
    Stop(*b);
  }
  ASSERT_EQ(ended.size(), 20u);
  const auto files = rolloutFiles();
  ASSERT_EQ(files.size(), 1u);
  auto raw = base::fs::ReadFile(files[0]);
  ASSERT_OK(raw);
  std::map<std::string, std::vector<std::string>> groups;  // group id -> the types of its lines
  std::set<std::string> ids;
  std::istringstream in(*raw);
  for (std::string line; std::getline(in, line);) {
    json item = base::json::Parse(line).value_or(json());
    ASSERT_TRUE(item.is_object()) << line;
    EXPECT_TRUE(ids.insert(base::json::Marshal(item["id"])).second) << "an id twice: " << line;
    groups[base::json::Marshal(item["group_id"])].push_back(item.value("type", ""));
  }
  auto warnings = [&] {
    std::string out;
    for (const auto& l : Lines(AppServerLog(home_)))
      if (l.find("warn") != std::string::npos || l.find("error") != std::string::npos) out += l + "\n";
    return out;
  };
  for (const std::string& run : ended) {
    ASSERT_TRUE(groups.contains(run)) << run << "\n" << warnings();
    EXPECT_EQ(groups[run].size(), 3u) << run << ": " << ::testing::PrintToString(groups[run]);
  }
  auto child = Start();
  resume(*child, 2, sid);
  std::vector<json> events;  // every page: a page holds ten groups
  std::string cursor;
  for (int id = 3; id < 10; ++id) {
    json page = Call(*child, id, "session/read",
                     R"({"session_id":")" + sid + R"(","page_size":100,"cursor":")" + cursor + R"("})");
    ASSERT_TRUE(page.contains("result")) << page;
    for (const auto& ev : page["result"]["list"]) events.push_back(ev);
    if (!page["result"].value("has_more", false)) break;
    cursor = page["result"].value("next_cursor", "");
  }
  for (const std::string& run : ended) {
    EXPECT_EQ(groupEvents(events, run), (std::vector<std::string>{"component.start", "component.end", "run.end"}))
        << run;
  }
  Stop(*child);
}

// A torn last line (a write cut by a crash of the machine, a damaged disk) is cut back when the
// session is next opened and said in the log; a group left without its terminal record reads back
// ended, as an interrupted run does, and the next turn is appended after whole lines only.
TEST_F(RecoveryE2ETest, ATornLastLineIsCutBackAndTheRunReadsBackEnded) {
  struct Case {
    std::string name;
    // tear damages the log of a session whose last group is a finished run.
    std::function<void(std::string& log)> tear;
    std::vector<std::string> group;  // the finished run's group as it reads back
  };
  const std::vector<Case> cases = {
      {"the run's end cut in the middle",
       [](std::string& log) {
         const size_t lastLine = log.rfind('\n', log.size() - 2) + 1;
         log.resize(lastLine + (log.size() - lastLine) / 2);
       },
       {"component.start", "component.end", "run.end", "force.stop"}},
      {"a garbled line after the run's end",
       [](std::string& log) {
         log += R"({"id":99,"session_id":"x","gro)"
                "\x01\x02";
       },
       {"component.start", "component.end", "run.end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a session of its own, in the same home.
    std::string sid, run;
    {
      auto child = Start();
      sid = StartSession(*child);
      run = runEcho(*child, 3, sid, "hello");
      Stop(*child);
    }
    std::string path;
    for (const auto& f : rolloutFiles())
      if (f.find(sid) != std::string::npos) path = f;
    ASSERT_FALSE(path.empty()) << "no log of " << sid;
    auto text = base::fs::ReadFile(path);
    ASSERT_OK(text);
    ASSERT_FALSE(text->empty());
    c.tear(*text);
    ASSERT_OK(base::fs::WriteFile(path, *text, 0644));

    auto child = Start();
    const auto events = storedEvents(*child, 2, sid);
    EXPECT_EQ(groupEvents(events, run), c.group);
    resume(*child, 3, sid);
    const std::string next = runEcho(*child, 4, sid, "again");
    const auto after = storedEvents(*child, 5, sid);
    EXPECT_EQ(groupEvents(after, next),
              (std::vector<std::string>{"component.start", "component.end", "run.end"}));
    Stop(*child);

    // Every line of the log is a whole record.
    auto repaired = base::fs::ReadFile(path);
    ASSERT_OK(repaired);
    ASSERT_FALSE(repaired->empty());
    EXPECT_EQ(repaired->back(), '\n');
    for (const std::string& line : Lines(*repaired)) EXPECT_FALSE(base::json::Valid(line)) << line;
    // One warning names the file, where the cut was made and how many bytes went.
    int warned = 0;
    for (const std::string& line : Lines(AppServerLog(home_))) {
      if (line.find("rollout: torn tail cut back") == std::string::npos ||
          line.find("path=" + path) == std::string::npos)
        continue;
      ++warned;
      EXPECT_NE(line.find(" offset="), std::string::npos) << line;
      EXPECT_NE(line.find(" bytes="), std::string::npos) << line;
    }
    EXPECT_EQ(warned, 1) << AppServerLog(home_);
  }
}

// Requests already read when the input ends are served, all of them, whatever the timing.
TEST_F(RecoveryE2ETest, EveryRequestQueuedAtTheEndOfInputIsServed) {
  constexpr int kRequests = 1000;
  auto child = Start();
  std::string input;
  for (int i = 0; i < kRequests; ++i) input += Request(100 + i, "session/start", "{}") + "\n";
  child->WriteStdin(input);
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<int> served;
  std::vector<std::string> refused;
  for (const std::string& line : Lines(r.out)) {
    auto m = base::json::Parse(line).value_or(json());
    if (!m.is_object() || !m.contains("id") || !m["id"].is_number() || m["id"] == 1) continue;
    if (m.contains("result"))
      served.insert(m["id"].get<int>());
    else
      refused.push_back(line);
  }
  EXPECT_EQ(served.size(), size_t(kRequests));
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
}

// A client that closes its end of the output is gone as much as one that closes the input: the
// server stops its runs, keeps their histories and exits, saying so once.
TEST_F(RecoveryE2ETest, ClosingTheOutputEndsTheServerAsTheEndOfInputDoes) {
  std::string sid, run;
  {
    auto child = Start();
    sid = StartSession(*child);
    json reply = Call(*child, 3, "run/start", RunParams(sid, "wait"));
    ASSERT_TRUE(reply.contains("result")) << reply;
    run = reply["result"]["run_id"];
    child->CloseStdout();
    // Each of these answers meets the closed output.
    for (int i = 0; i < 5; ++i) child->WriteStdin(Request(10 + i, "session/list", R"({"offset":0})") + "\n");
    ChildResult r = child->Wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  const std::string log = AppServerLog(home_);
  size_t notes = 0;
  for (const std::string& line : Lines(log)) {
    if (line.find("stdio peer closed output") != std::string::npos) ++notes;
    EXPECT_EQ(line.find("RPC response delivery failed"), std::string::npos) << line;
  }
  EXPECT_EQ(notes, 1u) << log;
  EXPECT_NE(log.find("app-server shutdown finished"), std::string::npos) << log;

  auto child = Start();
  const auto events = storedEvents(*child, 2, sid);
  const auto group = groupEvents(events, run);
  ASSERT_FALSE(group.empty());
  EXPECT_EQ(group.back(), "force.stop");
  Stop(*child);
}

// A request nested deeper than the parser reads is refused, and the refusal carries the request's
// id, read from the line's start.
TEST_F(RecoveryE2ETest, ARequestTooDeepToParseIsRefusedWithItsID) {
  auto child = Start();
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string line =
      R"({"jsonrpc":"2.0","id":7,"method":"session/list","params":{"deep":)" + deep + "}}";
  json refused = base::json::Parse(Ask(*child, line, "7")).value_or(json());
  ASSERT_TRUE(refused.contains("error")) << refused;
  EXPECT_EQ(refused["error"]["code"], -32700);
  // An id that comes after the nesting cannot be read: the refusal's id stays null.
  child->WriteStdin(R"({"jsonrpc":"2.0","method":"session/list","params":)" + deep +
                    R"(,"id":8})"
                    "\n");
  json ok = Call(*child, 9, "session/list", R"({"offset":0})");
  EXPECT_TRUE(ok.contains("result")) << ok;
  int nullIDs = 0;
  for (const auto& m : Messages(*child))
    if (m.contains("id") && m["id"].is_null() && m.contains("error")) ++nullIDs;
  EXPECT_EQ(nullIDs, 1) << child->Stdout();
  Stop(*child);
}

}  // namespace
}  // namespace tests::e2e
