// Whole-program tests of how many agent runs the server runs at once: past the bound
// (agent.max_concurrent_runs) a run waits, holding no thread, for a running one to end, and every
// run completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/poll.h"
#include "testsupport/process_gauge.h"

namespace tests::e2e {
namespace {

constexpr int kRunsAtOnce = 2;

// The runner agent's commands run in the session's sandbox and are waited for in the foreground
// (for as long as a loaded machine needs); the server runs two agent runs at once.
class RunsAtOnceE2ETest : public RunnerHostTest {
 protected:
  int foregroundSeconds() override { return 600; }
  std::string configExtra() override {
    return R"("agent":{"max_concurrent_runs":)" + std::to_string(kRunsAtOnce) + "},";
  }
  // runParams is a turn that runs one command in the session's sandbox.
  static std::string runParams(const std::string& sid, const std::string& command) {
    const std::string text = "host bash_exec_sandbox " + base::json::Marshal(json{{"command", command}});
    return R"({"session_id":")" + sid + R"(","agent_input":)" + base::json::Marshal(json{{"text", text}}) +
           R"(,"model":{"provider":"p","model_name":"m"}})";
  }
  // running counts the commands under way: the marks they leave in the workspace while they run.
  int running() const {
    int n = 0;
    for (const auto& e : base::fs::ReadDir(ws_).value_or(std::vector<base::fs::FileInfo>{}))
      n += e.name.starts_with("running.") ? 1 : 0;
    return n;
  }
  // waitsLogged counts the runs the server logged as waiting for a slot.
  int waitsLogged() const {
    int n = 0;
    for (const std::string& line : Lines(AppServerLog(home_)))
      n += line.find("agent run waits for a running one to end") != std::string::npos ? 1 : 0;
    return n;
  }
};

// Twelve sessions start a run each at once. Two commands run; the other ten runs are answered with
// their run ids and wait, holding no thread of the server, until the test lets the commands end;
// then all twelve complete, and no command ever saw more than two running beside it.
TEST_F(RunsAtOnceE2ETest, RunsPastTheBoundWaitWithoutAThreadAndAllComplete) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  constexpr int kRuns = 12;
  auto child = Start();
  std::vector<std::string> sids;
  for (int i = 0; i < kRuns; ++i) sids.push_back(session(*child, 2 + i));
  // One run first, so that what a run sets up once (the sandbox's probes, the backend's client)
  // is there when the threads are counted.
  json warm = Call(*child, 100, "run/start", runParams(sids[0], "echo warm"));
  ASSERT_TRUE(warm.contains("result")) << warm;
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", warm["result"]["run_id"])));
  const int threadsBefore = ::testsupport::Threads(child->Pid());

  // Each command marks that it runs, notes how many run with it, and ends once the test says so.
  std::string lines;
  for (int i = 0; i < kRuns; ++i) {
    const std::string n = std::to_string(i);
    const std::string command = "touch running." + n + "; ls | grep -c '^running\\.' > seen." + n +
                                "; while [ ! -e release ]; do sleep 0.05; done; rm running." + n +
                                "; echo turn " + n;
    lines += Request(200 + i, "run/start", runParams(sids[i], command)) + "\n";
  }
  child->WriteStdin(lines);
  std::vector<std::string> runs;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(WaitFor(*child, "\"id\":" + std::to_string(200 + i) + ",", Reply(200 + i)));
    const std::vector<json>& ms = Decoded(*child);
    const json& reply = ms[Find(ms, Reply(200 + i))];
    ASSERT_TRUE(reply.contains("result")) << reply;
    runs.push_back(reply["result"]["run_id"]);
  }
  ASSERT_TRUE(WaitOnFolder(home_ + "/logs/app-server", [&] { return waitsLogged() >= kRuns - kRunsAtOnce; }))
      << waitsLogged() << " runs logged as waiting\n"
      << AppServerLog(home_);
  ASSERT_TRUE(::testsupport::WaitUntil([&] { return running() >= kRunsAtOnce; }, std::chrono::seconds(60)))
      << running();
  EXPECT_EQ(running(), kRunsAtOnce);
  EXPECT_EQ(waitsLogged(), kRuns - kRunsAtOnce);
  // A waiting run holds no thread: once the task pool's threads that the burst of requests woke
  // have been idle long enough to end, the server has beside what it had only what the running
  // runs hold (their own threads and what their commands' waits keep of the pool's: two running
  // runs were measured at four threads more than the server had, twelve at twenty).
  const int threadsBurst = ::testsupport::Threads(child->Pid());
  EXPECT_TRUE(::testsupport::WaitUntil(
      [&] { return ::testsupport::Threads(child->Pid()) <= threadsBefore + 2 * kRunsAtOnce + 4; }, std::chrono::seconds(90)))
      << "before " << threadsBefore << ", in the burst " << threadsBurst << ", now " << ::testsupport::Threads(child->Pid());
  EXPECT_EQ(running(), kRunsAtOnce);

  ASSERT_OK(base::fs::WriteFile(ws_ + "/release", "", 0644));
  // Released at once, the runs end in any order: waited for by one deadline for them all.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120) + std::chrono::seconds(3) * kRuns;
  for (const std::string& run : runs)
    EXPECT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", run), deadline)) << run;
  const std::vector<json>& ms = Decoded(*child);
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_LT(Find(ms, Event("error", runs[i])), 0) << ms[Find(ms, Event("error", runs[i]))];
    std::string answer;
    for (const json& m : ms)
      if (Event("component.end", runs[i])(m) && m["params"].value("full_content", "").starts_with("host: "))
        answer = m["params"].value("full_content", "").substr(6);
    const json out = base::json::Parse(answer).value_or(json());
    EXPECT_EQ(out.value("err", "?"), "") << i << ": " << answer;
    EXPECT_TRUE(out.value("output", "").ends_with("turn " + std::to_string(i))) << i << ": " << answer;
    auto seen = base::fs::ReadFile(ws_ + "/seen." + std::to_string(i));
    ASSERT_OK(seen);
    auto at = base::ParseInt(base::TrimSpace(*seen));
    ASSERT_TRUE(at.has_value()) << *seen;
    EXPECT_GE(*at, 1) << i;
    EXPECT_LE(*at, kRunsAtOnce) << i;
  }
  child->CloseStdin();
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace tests::e2e
