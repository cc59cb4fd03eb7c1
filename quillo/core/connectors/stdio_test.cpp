#include "quillo/core/connectors/stdio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/connectors/connectors_testing.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/ok.h"
#include "testsupport/poll.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace quillo::core::connectors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RingBuffer, KeepsTheLastBytesInTheOrderWritten) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"0123456789"}, "0123456789"},
      {{many.substr(0, 70000)}, many.substr(70000 - 65536, 65536)},
      // 100,000 bytes in uneven writes wrap the buffer.
      {{many.substr(0, 30000), many.substr(30000, 40000), many.substr(70000, 1), many.substr(70001)},
       many.substr(100000 - 65536)},
      {{std::string(65536, 'x'), "yz"}, std::string(65534, 'x') + "yz"},
  };
  for (const auto& c : cases) {
    internal::RingBuffer r;
    for (const auto& w : c.writes) ASSERT_OK(r.Write(w));
    EXPECT_EQ(r.String(), c.want);
  }
}

TEST(IsValidJSONRPC, PassesMessagesAndDropsEverythingElse) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n",
       true},
      {R"({"jsonrpc":null})", true},
      {R"({"id":1})", false},
      {R"({"id":1,"result":null})", true},
      {R"({"id":"x","error":{"code":1}})", true},
      {R"({"method":"notifications/message"})", true},
      {R"({"result":1})", false},
      {R"([{"jsonrpc":"2.0","method":"a"}])", false},
      {"", false},
      {"\n", false},
      {"null", false},
      {"Server ready on stdio", false},
      {R"({"jsonrpc":"2.0")", false},
      {"  {\"method\":\"m\"}  \r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::IsValidJSONRPC(c.line), c.ok) << c.line;
}

// chunkReader hands out its chunks one per read, then the end.
class chunkReader final : public base::Reader {
 public:
  explicit chunkReader(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (chunks_.empty()) return std::unexpected(base::ErrEOF);
    std::string& c = chunks_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> chunks_;
};

std::string readAll(base::Reader& r, size_t step, base::Error* end) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      *end = n.error();
      return out;
    }
    out.append(buf.data(), *n);
  }
}

TEST(StdioProxyReader, DropsNonMessageLinesAndHandsOutLinesWhole) {
  auto log = std::make_shared<testing::RecordingLogger>();
  const std::string first = R"({"jsonrpc":"2.0","id":1,"result":{"x":"y"}})";
  internal::StdioProxyReader r(
      std::make_unique<chunkReader>(std::deque<std::string>{
          "Server v1 ready\n{\"jsonrpc\":", "\"2.0\",\"id\":1,\"result\":{\"x\":\"y\"}}\n[1,2]\n",
          R"({"method":"last"})"}),
      log);
  // A buffer smaller than a line gets the line over several reads.
  std::vector<char> small(7);
  std::string got;
  while (got.size() < first.size() + 1) {
    auto n = r.Read(small);
    ASSERT_OK(n);
    got.append(small.data(), *n);
  }
  EXPECT_EQ(got, first + "\n");
  base::Error end;
  EXPECT_EQ(readAll(r, 4096, &end), R"({"method":"last"})") << "a last line without a line feed is passed on";
  EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Text();
  EXPECT_EQ(log->Lines(),
            (std::vector<std::string>{"WARN non-standard stdout output, skipping line=Server v1 ready",
                                      "WARN non-standard stdout output, skipping line=[1,2]"}));
}

// endless hands out bytes with no line feed, forever.
class endless final : public base::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    std::memset(buf.data(), 'a', buf.size());
    return buf.size();
  }
};

TEST(StdioProxyReader, ALineOverTheLimitEndsTheStreamNamingTheLimit) {
  internal::StdioProxyReader r(std::make_unique<endless>(), NopLogger());
  std::vector<char> buf(4096);
  auto n = r.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "stdio mcp server wrote a line longer than 67108864 bytes");
}

TEST(KillProcessTree, RefusesPidsThatNameNoGroup) {
  EXPECT_EQ(KillProcessTree(0).Text(), "invalid pid 0");
  EXPECT_EQ(KillProcessTree(-5).Text(), "invalid pid -5");
}

// ---- over the fake server

class StdioConnectorTest : public ::testing::Test {
 protected:
  base::Result<std::shared_ptr<StdioConnector>> start(testsupport::FakeMCPOptions o, const base::Context& ctx,
                                                      std::vector<std::string> env = {},
                                                      std::string bash = "") {
    o.CountFile = dir.Join("starts");
    return NewStdioConnector(
        ctx, "c1", testsupport::FakeMCPCommand(o), [this] { ++hookRuns; }, log, bash, env);
  }
  base::Result<std::shared_ptr<StdioConnector>> start(testsupport::FakeMCPOptions o = {}) {
    return start(std::move(o), base::Context::Background());
  }
  std::string call(StdioConnector& c, const std::string& tool, const nlohmann::json& args = nullptr) {
    auto got = c.CallTool(base::Context::Background(), tool, args);
    if (!got) return "error: " + got.error().Text();
    return got->Content.empty() ? std::string() : got->Content[0].Text;
  }
  // startedPIDs are the pids the fake wrote at its starts.
  std::vector<int> startedPIDs() {
    std::vector<int> out;
    for (const auto& line : base::Split(base::fs::ReadFile(dir.Join("starts")).value_or(""), "\n")) {
      if (line.rfind("start ", 0) == 0) out.push_back(std::stoi(line.substr(6)));
    }
    return out;
  }
  static bool gone(int pid) {
    // Reaped, not a zombie: the process has no entry at all.
    return !base::fs::Exists("/proc/" + std::to_string(pid));
  }

  testsupport::TempDir dir{"stdio-connector-"};
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::atomic<int> hookRuns{0};
};

TEST_F(StdioConnectorTest, ABannerIsDroppedAndTheServerListsAndCalls) {
  auto c = start({.Mode = "banner"});
  ASSERT_OK(c);
  auto tools = (*c)->ListTools(base::Context::Background());
  ASSERT_OK(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "echo");
  EXPECT_EQ((*tools)[0].Description, "Echo the text back.\nSecond line.");
  EXPECT_EQ((*tools)[1].InputSchema,
            R"({"type": "object", "properties": {"b": {"type": "number"}, "a": {"type": "number"}}})");
  EXPECT_EQ(call(**c, "echo", {{"text", "hi"}}), "echo: hi");
  EXPECT_EQ(call(**c, "add", {{"a", 2}, {"b", 3}}), "5");
  EXPECT_EQ(call(**c, "nope"), "error: calling \"tools/call\": unknown tool nope");
  EXPECT_EQ(log->Count("WARN non-standard stdout output, skipping"), 1u);
  EXPECT_EQ((*c)->ErrorDetail(), "") << "the child wrote nothing to its standard error";
  EXPECT_TRUE((*c)->IsStdioProcess());
}

// The servers' messages are read on the process loop: connectors cost no thread each, and each
// is served as before.
TEST_F(StdioConnectorTest, ConnectorsAreReadOnTheProcessLoopWithoutAThreadEach) {
  constexpr int kConnectors = 6;
  auto threads = [] {
    auto entries = base::fs::ReadDir("/proc/self/task");
    return entries ? static_cast<int>(entries->size()) : -1;
  };
  // One first: what every connector shares (the loop, the pool's threads) is started.
  auto first = start();
  ASSERT_OK(first);
  EXPECT_EQ(call(**first, "echo", {{"text", "first"}}), "echo: first");
  const int before = threads();
  std::vector<std::shared_ptr<StdioConnector>> cs;
  for (int i = 0; i < kConnectors; ++i) {
    auto c = start();
    ASSERT_OK(c);
    EXPECT_EQ(call(**c, "echo", {{"text", std::to_string(i)}}), "echo: " + std::to_string(i));
    cs.push_back(std::move(*c));
  }
  EXPECT_LT(threads(), before + kConnectors) << "threads before: " << before;
  for (auto& c : cs) EXPECT_OK(c->Close());
  EXPECT_OK((*first)->Close());
}

// A request of the server's read on the process loop is answered all the same (off the loop,
// which never waits on the child's input), before the server goes on; and lines that come in one
// write are all read, the last as soon as the first.
TEST_F(StdioConnectorTest, AServersOwnRequestReadOnTheLoopIsAnswered) {
  const std::string answer = dir.Join("answer");
  const std::string script = dir.Join("server.sh");
  ASSERT_OK(base::fs::WriteFile(
      script,
      "n='{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}'\n"
      "read -r a\n"
      // Eight notifications and the answer to initialize in one write.
      "printf '%s\\n' \"$n\" \"$n\" \"$n\" \"$n\" \"$n\" \"$n\" \"$n\" \"$n\" "
      "'{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"" +
          std::string(DefaultMCPProtocolVersion) +
          "\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"s\",\"version\":\"1\"}}}'\n"
          "read -r b\n"
          "echo '{\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}'\n"
          // The list is answered once both the answer to the ping and the request came.
          "while read -r l; do\n"
          "  case \"$l\" in *'\"p1\"'*) printf '%s\\n' \"$l\" >" +
          answer +
          " ;; *tools/list*) listed=1 ;; esac\n"
          "  if [ -s " +
          answer +
          " ] && [ -n \"$listed\" ]; then echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}'; "
          "break; fi\n"
          "done\n"
          "cat >/dev/null\n"));
  auto c = NewStdioConnector(base::Context::Background(), "pinger", "sh " + script, nullptr, log, "", {});
  ASSERT_OK(c);
  auto tools = (*c)->ListTools(base::Context::Background());
  ASSERT_OK(tools);
  EXPECT_TRUE(tools->empty());
  auto got = base::fs::ReadFile(answer);
  ASSERT_OK(got);
  auto doc = base::json::Parse(*got);
  ASSERT_TRUE(doc.has_value()) << *got;
  EXPECT_EQ(*doc, base::json::Parse(R"({"jsonrpc":"2.0","id":"p1","result":{}})").value());
  EXPECT_OK((*c)->Close());
}

// The child runs outside the sandbox as every such command does: of the given environment (or the
// server's) no start-up file of the shell's and no relative PATH entry, and in "/", not in the
// server's working folder (which may lie in a workspace).
TEST_F(StdioConnectorTest, TheChildGetsTheGivenEnvironmentOrTheServersAsACommandOutsideTheSandbox) {
  testsupport::ScopedEnv mark("QUILLO_STDIO_MARK", "from-server");
  testsupport::ScopedEnv bashEnv("BASH_ENV", dir.Join("env.sh"));
  testsupport::ScopedEnv safePath("PYTHONSAFEPATH", nullptr);
  auto inherited = start({});
  ASSERT_OK(inherited);
  EXPECT_EQ(call(**inherited, "getenv", {{"name", "QUILLO_STDIO_MARK"}}), "from-server");
  EXPECT_EQ(call(**inherited, "getenv", {{"name", "BASH_ENV"}}), "<unset>");
  EXPECT_EQ(call(**inherited, "getenv", {{"name", "PWD"}}), "/");
  // Its Python finds the modules beside the connector's script, as the user's own would.
  EXPECT_EQ(call(**inherited, "getenv", {{"name", "PYTHONSAFEPATH"}}), "<unset>");
  const std::string path = testsupport::GetEnv("PATH").value_or("/usr/bin:/bin");
  auto given = start(
      {}, base::Context::Background(),
      {"PATH=bin::" + path, "ONLY=yes", "ENV=" + dir.Join("env.sh"), "BROKEN", "=x", "PYTHONSAFEPATH=x"},
      "/bin/bash");
  ASSERT_OK(given);
  EXPECT_EQ(call(**given, "getenv", {{"name", "QUILLO_STDIO_MARK"}}), "<unset>");
  EXPECT_EQ(call(**given, "getenv", {{"name", "ONLY"}}), "yes");
  EXPECT_EQ(call(**given, "getenv", {{"name", "ENV"}}), "<unset>");
  EXPECT_EQ(call(**given, "getenv", {{"name", "PATH"}}),
            adk::sandbox::manager::OutsideSandboxEnvironment({{"PATH", path}})["PATH"]);
  EXPECT_EQ(call(**given, "getenv", {{"name", "PWD"}}), "/");
  EXPECT_EQ(call(**given, "getenv", {{"name", "PYTHONSAFEPATH"}}), "1");
}

TEST_F(StdioConnectorTest, AChildThatDiesBeforeTheHandshakeIsReportedWithItsStandardError) {
  auto c = start({.Mode = "stderr-then-exit"});
  ASSERT_FALSE(c);
  const std::string text = c.error().Text();
  EXPECT_THAT(text, StartsWith("MCP service initialization failed: connect to stdio mcp server: "));
  EXPECT_THAT(text, HasSubstr("\n[connector-stderr]\nfake mcp: cannot start, missing token\n"));
  EXPECT_NE(base::As<MCPInitializeError>(c.error()), nullptr);
  EXPECT_EQ(hookRuns, 0) << "no connector, no close hook: the caller releases what it reserved";
  ASSERT_EQ(startedPIDs().size(), 1u);
  EXPECT_EQ(adk::sandbox::pty::testing::ProcessWithArgument(dir.Join("starts")), 0);
  EXPECT_THAT(adk::sandbox::pty::testing::ZombieChildrenOf(::getpid()), ::testing::IsEmpty()) << "reaped, no defunct entry";
}

// A server that ended already (killed from outside here; one may also end on its closed input
// before the close kills its group) leaves nothing to end: the close succeeds all the same.
TEST_F(StdioConnectorTest, AServerThatEndedAlreadyClosesWithoutError) {
  auto c = start({});
  ASSERT_OK(c);
  const int pid = (*c)->PID();
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gone(pid); })) << "the loop reaps the child";
  EXPECT_OK((*c)->Close());
  EXPECT_EQ(hookRuns, 1);
}

TEST_F(StdioConnectorTest, ClosingKillsTheWholeGroupOnceAndRunsTheHookOnce) {
  auto c = start({});
  ASSERT_OK(c);
  const int pid = (*c)->PID();
  ASSERT_EQ(call(**c, "spawn").empty(), false);
  // The child's own sleep, found from here: in a pid namespace the child knows another number.
  int grandchild = 0;
  for (int d : adk::sandbox::pty::testing::Descendants(pid)) {
    std::string comm = base::fs::ReadFile("/proc/" + std::to_string(d) + "/comm").value_or("");
    if (comm == "sleep\n") grandchild = d;
  }
  ASSERT_NE(grandchild, 0);
  // The group the server kills (the namespace's init's where the system makes one) holds it.
  EXPECT_THAT(adk::sandbox::pty::testing::LiveMembers(pid), ::testing::Contains(grandchild));
  EXPECT_OK((*c)->Close());
  EXPECT_OK((*c)->Close());
  EXPECT_EQ(hookRuns, 1);
  EXPECT_TRUE(adk::sandbox::pty::testing::WaitAllEnded({grandchild}, testsupport::kWaitBound));
  EXPECT_TRUE(adk::sandbox::pty::testing::LiveMembers(pid).empty());
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(call(**c, "echo"), "error: connector c1 is closed");
}

TEST_F(StdioConnectorTest, ErrorsAndErrorResultsCarryTheChildsStandardError) {
  auto c = start({.Mode = "noisy", .StderrBytes = 10});
  ASSERT_OK(c);
  EXPECT_EQ((*c)->ErrorDetail(), "stderr: xxxxxxxxxx");
  auto failed = (*c)->CallTool(base::Context::Background(), "fail", nullptr);
  ASSERT_OK(failed);
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Content[0].Text, "tool failed\n[connector-stderr]\nstderr: xxxxxxxxxx");
  EXPECT_EQ(call(**c, "nope"),
            "error: calling \"tools/call\": unknown tool nope\n[connector-stderr]\nstderr: xxxxxxxxxx");

  auto noisy = start({.Mode = "noisy", .StderrBytes = 100000});
  ASSERT_OK(noisy);
  EXPECT_EQ((*noisy)->ErrorDetail().size(), std::string("stderr: ").size() + 65536);
}

TEST_F(StdioConnectorTest, TheChildOutlivesTheRequestThatStartedIt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto c = start({}, ctx);
  ASSERT_OK(c);
  cancel();
  EXPECT_EQ(call(**c, "echo", {{"text", "later"}}), "echo: later");
  EXPECT_FALSE(adk::sandbox::pty::testing::LiveMembers((*c)->PID()).empty());
}

TEST_F(StdioConnectorTest, TheHandshakeIsBoundedByTheRequest) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto c = NewStdioConnector(ctx, "mute", "echo started >" + dir.Join("pid") + "; exec sleep 300", nullptr,
                             log, "", {});
  cancel();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("connect to stdio mcp server: "));
  EXPECT_THAT(c.error().Text(), HasSubstr("context deadline exceeded"));
  EXPECT_NE(base::As<MCPInitializeError>(c.error()), nullptr);
}

TEST_F(StdioConnectorTest, AnOverlongOutputLineEndsTheSessionNamingTheLimit) {
  const std::string cmd =
      R"(printf '{"jsonrpc":"2.0","id":1,"result":"'; head -c 67108865 /dev/zero | tr '\0' a; echo '"}'; exec sleep 300)";
  auto c = NewStdioConnector(base::Context::Background(), "long", cmd, nullptr, log, "", {});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), HasSubstr("stdio mcp server wrote a line longer than 67108864 bytes"));
}

// Told by the start itself, within the wait bound: a start whose end is never handed back (the
// namespace's init broken) fails the test with the deadline, not at the test command's limit.
TEST_F(StdioConnectorTest, AShellThatCannotStartFailsAsAnInitialisationError) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
  auto c = NewStdioConnector(ctx, "x", "true", nullptr, log, dir.Join("no-shell"), {});
  cancel();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Text(), StartsWith("MCP service initialization failed: start process: "));
}

}  // namespace
}  // namespace quillo::core::connectors
