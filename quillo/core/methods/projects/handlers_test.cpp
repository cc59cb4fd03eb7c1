// project/version/preview over a stand-in of the web-builder tool: the checks before it runs, the
// direct page, what the tool is given, how its answer and its failures are answered, and that a
// stopped or finished tool leaves no process behind.
#include "quillo/core/methods/projects/handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/resolve/resolve.h"
#include "base/fs.h"
#include "base/json.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace quillo::core::methods::projects {
namespace {

using json = nlohmann::json;

// The stand-in tool: FAKE_TOOL_MODE picks what it does; "echo" answers what it was asked and
// records its command line, environment, module path and working folder.
constexpr std::string_view kFakeTool = R"py(import json, os, subprocess, sys
mode = os.environ.get("FAKE_TOOL_MODE", "echo")
args = sys.argv[1:]
def opt(name):
    return args[args.index(name) + 1] if name in args else ""
if mode == "echo":
    with open(os.environ["FAKE_TOOL_RECORD"], "w") as f:
        f.write(json.dumps({"argv": sys.argv, "env": dict(os.environ), "path": sys.path, "cwd": os.getcwd()}))
    print(json.dumps({"mode": "historical" if args[0] == "version-preview" else "legacy_current",
                      "app_id": opt("--app-id"), "version_id": opt("--version-id"),
                      "commit_id": opt("--commit-id").lower() + ("ff" if opt("--commit-id") else ""),
                      "file_path": "/built/index.html", "unknown_key": 1}))
elif mode == "answer":
    sys.stdout.write(os.environ["FAKE_TOOL_ANSWER"])
elif mode == "fail":
    sys.stderr.write(os.environ["FAKE_TOOL_REPORT"])
    sys.exit(1)
elif mode == "flood":
    sys.stdout.write("x" * (5 << 20))
    sys.stdout.flush()
elif mode == "hang":
    child = subprocess.Popen(["sleep", "1000"])
    with open(os.environ["FAKE_TOOL_FIFO"], "w") as f:
        # The pids as the test sees them (the tool may run in a pid namespace of its own).
        me = open("/proc/self/stat").read().split()[0]
        kid = open("/proc/self/task/%s/children" % me).read().split()[0]
        f.write("%s %s\n" % (me, kid))
    child.wait()
)py";

class collectingReplies : public dispatch::ReplySink {
 public:
  bool Deliver(protocol::JSONRPCMessage reply, dispatch::Delivery) override {
    std::lock_guard g(mu);
    replies.push_back(std::move(reply));
    return true;
  }
  std::mutex mu;
  std::vector<protocol::JSONRPCMessage> replies;
};

// previewReply is an answer as the client reads it.
struct previewReply {
  int code = 0;        // 0 for a result
  std::string name;    // the catalog name of an error
  json detail;         // the error's detail, null without one
  json result;
};

class ProjectPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = adk::sandbox::resolve::ResolveExisting(dir_.path()).value_or("");
    root_ = base_ + "/proj";
    ASSERT_OK(base::fs::MkdirAll(root_));
    builtin_ = base_ + "/builtin";
    record_ = base_ + "/record.json";
    svc_.Settings.Python = "python3";
    svc_.BuiltinSkillsDir = [this] { return builtin_; };
    svc_.SessionCredential = [] { return "sid-1"; };
    svc_.Environ = [this] { return env_; };
    env_ = {"HOME=" + base_, "PATH=/usr/bin:/bin", "FAKE_TOOL_RECORD=" + record_};
    if (const char* p = std::getenv("PATH")) env_[1] = std::string("PATH=") + p;
  }
  void installTool() {
    const std::string tool = builtin_ + "/web-builder/scripts/web_builder_cli.py";
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(tool)));
    ASSERT_OK(base::fs::WriteFile(tool, kFakeTool, 0644));
  }
  void write(const std::string& rel, const std::string& text = "<html></html>") {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(root_ + "/" + rel)));
    ASSERT_OK(base::fs::WriteFile(root_ + "/" + rel, text));
  }

  previewReply call(const std::string& params, const base::Context& ctx = base::Context::Background()) {
    auto sink = std::make_shared<collectingReplies>();
    dispatch::Request req{.ID = "1", .Method = std::string("project/version/preview"), .Params = params};
    handleProjectVersion(ctx, svc_, req, dispatch::Responder(sink, "1", "conn"));
    std::lock_guard g(sink->mu);
    EXPECT_EQ(sink->replies.size(), 1u);
    if (sink->replies.empty()) return {};
    const auto& m = sink->replies[0];
    previewReply r;
    if (!m.Error) {
      r.result = base::json::Parse(m.Result).value_or(json());
      return r;
    }
    r.code = m.Error->Code;
    json data = base::json::Parse(m.Error->Data).value_or(json::object());
    r.name = data.value("result", "");
    if (data.contains("detail") && data["detail"].is_string()) {
      r.detail = base::json::Parse(data["detail"].get<std::string>()).value_or(json());
    } else if (data.contains("detail")) {
      r.detail = data["detail"];
    }
    return r;
  }
  std::string params(const json& extra) {
    json p = {{"project_path", root_}};
    if (extra.is_object()) p.update(extra);
    return base::json::Marshal(p);
  }
  static json previewError(std::string code) { return {{"type", "project_version"}, {"code", std::move(code)}}; }
  json recorded() { return base::json::Parse(base::fs::ReadFile(record_).value_or("")).value_or(json()); }

  testsupport::TempDir dir_{"quillo-preview-"};
  std::string base_, root_, builtin_, record_;
  std::vector<std::string> env_;
  Services svc_;
};

TEST_F(ProjectPreviewTest, MalformedRequestsAndUnusableFoldersAreRefusedBeforeAnythingRuns) {
  installTool();
  ASSERT_OK(base::fs::WriteFile(base_ + "/file", "x"));
  struct tc {
    std::string name, params;
    int code;
    std::string entry;
  };
  const std::string p = "\"project_path\":\"" + root_ + "\"";
  const std::vector<tc> cases = {
      {"no params", "", -32602, "InvalidArgument"},
      {"not an object", "[1]", -32602, "InvalidArgument"},
      {"empty path", R"({"project_path":""})", -32602, "InvalidArgument"},
      {"relative path", R"({"project_path":"proj"})", -32602, "InvalidArgument"},
      {"app id with a leading zero", "{" + p + R"(,"app_id":"042"})", -32602, "InvalidArgument"},
      {"six hex digits", "{" + p + R"(,"app_id":"1","version_id":"2","commit_id":"abcdef"})", -32602,
       "InvalidArgument"},
      {"sixty-five hex digits",
       "{" + p + R"(,"app_id":"1","version_id":"2","commit_id":")" + std::string(65, 'a') + "\"}", -32602,
       "InvalidArgument"},
      {"version id with a leading zero", "{" + p + R"(,"app_id":"1","version_id":"02","commit_id":"abcdef0"})",
       -32602, "InvalidArgument"},
      {"version preview without app", "{" + p + R"(,"version_id":"2","commit_id":"abcdef0"})", -32602,
       "InvalidArgument"},
      {"version preview without version", "{" + p + R"(,"app_id":"1","commit_id":"abcdef0"})", -32602,
       "InvalidArgument"},
      {"protected id not hexadecimal",
       "{" + p + R"(,"app_id":"1","version_id":"2","commit_id":"abcdef0","protected_commit_ids":["zzzzzzz"]})",
       -32602, "InvalidArgument"},
      {"a file", R"({"project_path":")" + base_ + "/file\"}", -32602, "PermissionDenied"},
      {"nothing there", R"({"project_path":")" + base_ + "/none\"}", -32602, "PermissionDenied"},
  };
  svc_.Apps = nullptr;
  write(".web_builder/project.json", R"({"app_id":"1"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    previewReply r = call(c.params);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.name, c.entry);
  }
  EXPECT_FALSE(base::fs::Exists(record_)) << "the tool never ran";

  // A request the lifecycle refused is answered before its params are read.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  previewReply r = call("garbage", done);
  EXPECT_EQ(r.code, -32600);
  EXPECT_EQ(r.name, "ContextCanceled");
  EXPECT_EQ(r.detail, previewError("VERSION_OPERATION_CANCELLED"));
}

TEST_F(ProjectPreviewTest, APlainPageOfTheCurrentProjectIsAnsweredWithoutTheTool) {
  svc_.Settings.Python = "";  // nothing could run
  write("dist/index.html");
  previewReply r = call(params(json::object()));
  EXPECT_EQ(r.result, json({{"mode", "legacy_current"}, {"project_path", root_},
                            {"file_path", root_ + "/dist/index.html"}}));

  struct tc {
    std::string name;
    std::function<void()> setup;
    json extra;
    std::string file;  // the page answered; "" when the tool is asked (and is unavailable here)
  };
  const std::vector<tc> cases = {
      {"entry at the top", [&] { write("main.html"); }, {{"entry", "main.html"}}, "/main.html"},
      {"capital extension", [&] { write("pages/A.HTM"); }, {{"file_path", "pages/A.HTM"}}, "/pages/A.HTM"},
      {"absolute file path", [&] { write("pages/b.html"); }, {{"file_path", root_ + "/pages/b.html"}},
       "/pages/b.html"},
      {"not a page", [&] { write("notes.txt"); }, {{"file_path", "notes.txt"}}, ""},
      {"a package beside the page", [&] { write("dist/package.json", "{}"); }, {}, ""},
      {"a link out of the project",
       [&] {
         ASSERT_OK(base::fs::WriteFile(base_ + "/outside.html", "x"));
         ASSERT_OK(base::fs::Symlink(base_ + "/outside.html", root_ + "/out.html"));
       },
       {{"file_path", "out.html"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    previewReply got = call(params(c.extra));
    if (c.file.empty()) {
      EXPECT_EQ(got.detail, previewError("VERSION_RUNTIME_UNAVAILABLE"));
      EXPECT_EQ(got.name, "InternalError");
    } else {
      EXPECT_EQ(got.result.value("file_path", ""), root_ + c.file) << got.result;
    }
  }

  previewReply out = call(params({{"file_path", "../outside.html"}}));
  EXPECT_EQ(out.code, -32600);
  EXPECT_EQ(out.name, "InvalidArgument");
  EXPECT_EQ(out.detail, previewError("INVALID_PREVIEW_PATH"));
}

TEST_F(ProjectPreviewTest, WithoutAnInterpreterOrTheToolNeitherFormRuns) {
  write("package.json", "{}");
  const json version = {{"app_id", "1"}, {"version_id", "2"}, {"commit_id", "abcdef0"}};
  write(".web_builder/project.json", R"({"app_id":"1"})");
  for (bool withTool : {false, true}) {
    if (withTool) installTool();
    svc_.Settings.Python = withTool ? "" : "python3";
    for (const json& extra : {json::object(), version}) {
      previewReply r = call(params(extra));
      EXPECT_EQ(r.code, -32600);
      EXPECT_EQ(r.detail, previewError("VERSION_RUNTIME_UNAVAILABLE")) << extra;
    }
  }
}

TEST_F(ProjectPreviewTest, TheToolGetsItsCommandLineEnvironmentAndAModulePathWithoutTheProject) {
  installTool();
  write(".web_builder/project.json", R"({"app_id":"1"})");
  write("package.json", "{}");
  // What the agent may leave in the project must not run: the modules the start-up imports.
  for (const std::string name : {"runpy.py", "json.py", "os.py"}) {
    write(name, "open(" + base::json::Quote(base_ + "/ran-" + name) + ", 'w').write('x')\n");
  }
  const std::string node = base_ + "/node";
  ASSERT_OK(base::fs::MkdirAll(node + "/bin"));
  svc_.Settings.Node = node;
  svc_.Settings.Region = "eu";
  env_.push_back("SESSION_ID=old");
  env_.push_back("pythonutf8=0");
  env_.erase(env_.begin() + 1);
  env_.push_back("Path=/usr/bin:/bin");

  previewReply r = call(params({{"app_id", "1"},
                                {"version_id", "2"},
                                {"commit_id", "ABCDEF0"},
                                {"version_no", 3},
                                {"entry", "e.html"},
                                {"file_path", "ignored"},
                                {"protected_commit_ids", {"1234567", "89abcdef"}}}));
  EXPECT_EQ(r.result, json({{"mode", "historical"},
                            {"app_id", "1"},
                            {"version_id", "2"},
                            {"commit_id", "abcdef0ff"},
                            {"file_path", "/built/index.html"}}))
      << "accepted, its unknown keys dropped";
  json rec = recorded();
  const std::string tool = builtin_ + "/web-builder/scripts/web_builder_cli.py";
  EXPECT_EQ(rec["argv"], json({tool, "version-preview", root_, "--app-id", "1", "--version-id", "2", "--commit-id",
                               "ABCDEF0", "--version-no", "3", "--entry", "e.html", "--protected-commit-ids",
                               "1234567", "89abcdef"}));
  EXPECT_EQ(rec["cwd"], root_);
  json env = rec["env"];
  EXPECT_EQ(env.value("TMP_QU_UUID", "?"), "sid-1");
  EXPECT_EQ(env.value("CC_REGION", "?"), "eu");
  EXPECT_EQ(env.value("PYTHONUTF8", "?"), "1");
  EXPECT_EQ(env.value("PYTHONIOENCODING", "?"), "utf-8");
  EXPECT_FALSE(env.contains("SESSION_ID"));
  EXPECT_FALSE(env.contains("pythonutf8"));
  EXPECT_EQ(env.value("Path", "?"), node + "/bin:" + node + ":/usr/bin:/bin");
  EXPECT_EQ(rec["path"][0], base::fs::Dir(tool));
  for (const auto& p : rec["path"]) EXPECT_NE(p, "") << rec["path"];
  for (const std::string name : {"runpy.py", "json.py", "os.py"}) {
    EXPECT_FALSE(base::fs::Exists(base_ + "/ran-" + name)) << name;
  }

  // A current preview: its own arguments; version number and protected ids are ignored.
  env_.push_back("PATH=/usr/bin:/bin");
  svc_.SessionCredential = [] { return ""; };
  svc_.Settings.Region = "";
  r = call(params({{"app_id", "1"}, {"file_path", "src/a.html"}, {"version_no", 3}, {"protected_commit_ids", {"x"}}}));
  EXPECT_EQ(r.result.value("mode", ""), "legacy_current") << r.result;
  rec = recorded();
  EXPECT_EQ(rec["argv"], json({tool, "current-preview", root_, "--app-id", "1", "--file-path", "src/a.html"}));
  EXPECT_EQ(rec["env"].value("TMP_QU_UUID", "?"), "");
  EXPECT_EQ(rec["env"].value("CC_REGION", "?"), "");
}

TEST_F(ProjectPreviewTest, TheToolsAnswerAndFailureReportAreCheckedBeforeTheyReachTheClient) {
  installTool();
  write(".web_builder/project.json", R"({"app_id":"1"})");
  write("package.json", "{}");
  const json version = {{"app_id", "1"}, {"version_id", "2"}, {"commit_id", "abcdef0"}};
  struct tc {
    std::string name;
    std::vector<std::string> env;
    json extra;
    std::string entry;
    json detail;  // null: a result
  };
  const std::vector<tc> cases = {
      {"another app", {"FAKE_TOOL_MODE=answer", R"(FAKE_TOOL_ANSWER={"app_id":"9","file_path":"/f.html"})"},
       json::object(), "InternalError", previewError("INVALID_VERSION_RESPONSE")},
      {"an app where none was asked", {"FAKE_TOOL_MODE=answer", R"(FAKE_TOOL_ANSWER={"app_id":"1","file_path":"/f"})"},
       json::object(), "InternalError", previewError("INVALID_VERSION_RESPONSE")},
      {"no page", {"FAKE_TOOL_MODE=answer", R"(FAKE_TOOL_ANSWER={"app_id":"1"})"}, version, "InternalError",
       previewError("INVALID_VERSION_RESPONSE")},
      {"another commit", {"FAKE_TOOL_MODE=answer",
                          R"(FAKE_TOOL_ANSWER={"app_id":"1","version_id":"2","commit_id":"abcdef1","file_path":"/f"})"},
       version, "InternalError", previewError("INVALID_VERSION_RESPONSE")},
      {"another version", {"FAKE_TOOL_MODE=answer",
                           R"(FAKE_TOOL_ANSWER={"app_id":"1","version_id":"3","commit_id":"abcdef0","file_path":"/f"})"},
       version, "InternalError", previewError("INVALID_VERSION_RESPONSE")},
      {"not JSON", {"FAKE_TOOL_MODE=answer", "FAKE_TOOL_ANSWER=built"}, json::object(), "InternalError",
       previewError("INVALID_VERSION_RESPONSE")},
      {"five MiB of output", {"FAKE_TOOL_MODE=flood"}, json::object(), "InternalError",
       previewError("INVALID_VERSION_RESPONSE")},
      {"busy, with a commit that is no commit",
       {"FAKE_TOOL_MODE=fail",
        R"(FAKE_TOOL_REPORT={"error":{"type":"x","code":"PROJECT_BUSY","commit_id":"not-hex","version_id":"5"}})"},
       version, "ResourceConflict", json({{"type", "project_version"}, {"code", "PROJECT_BUSY"}, {"version_id", "5"}})},
      {"commit kept when it is one",
       {"FAKE_TOOL_MODE=fail",
        R"(FAKE_TOOL_REPORT={"error":{"code":"LOCAL_COMMIT_NOT_FOUND","commit_id":"ABCDEF0","version_id":"05"}})"},
       version, "NotFount",
       json({{"type", "project_version"}, {"code", "LOCAL_COMMIT_NOT_FOUND"}, {"commit_id", "ABCDEF0"}})},
      {"an unknown code",
       {"FAKE_TOOL_MODE=fail", R"(FAKE_TOOL_REPORT={"error":{"code":"project_busy","commit_id":"abcdef0"}})"},
       version, "InternalError", previewError("VERSION_OPERATION_FAILED")},
      {"an unreadable report", {"FAKE_TOOL_MODE=fail", "FAKE_TOOL_REPORT=Traceback"}, version, "InternalError",
       previewError("VERSION_OPERATION_FAILED")},
  };
  const auto base = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = base;
    env_.insert(env_.end(), c.env.begin(), c.env.end());
    previewReply r = call(params(c.extra));
    EXPECT_EQ(r.code, -32600);
    EXPECT_EQ(r.name, c.entry);
    EXPECT_EQ(r.detail, c.detail);
  }

  // An interpreter that cannot be started leaves an empty report.
  env_ = base;
  svc_.Settings.Python = base_ + "/no-python";
  EXPECT_EQ(call(params(json::object())).detail, previewError("VERSION_OPERATION_FAILED"));
}

// readPids reads "<tool pid> <grandchild pid>" from the FIFO the stand-in writes once it runs,
// waiting at most bound for it.
std::vector<int> readPids(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return {};
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::istringstream in(std::string(buf, static_cast<size_t>(n)));
  int a = 0, b = 0;
  in >> a >> b;
  return {a, b};
}

class ProjectPreviewStopTest : public ProjectPreviewTest {
 protected:
  void SetUp() override {
    ProjectPreviewTest::SetUp();
    installTool();
    write("package.json", "{}");
    const std::string fifo = base_ + "/pids";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the tool's open never waits, and the poll waits for its line.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    env_.push_back("FAKE_TOOL_MODE=hang");
    env_.push_back("FAKE_TOOL_FIFO=" + fifo);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  static void expectGone(const std::vector<int>& pids) {
    EXPECT_TRUE(adk::sandbox::pty::testing::WaitAllEnded(pids, testsupport::kWaitBound));
    EXPECT_TRUE(adk::sandbox::pty::testing::LiveMembers(pids[0]).empty());
  }
  int fd_ = -1;
};

TEST_F(ProjectPreviewStopTest, AStoppedToolIsKilledWithEverythingItStarted) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  previewReply r;
  std::thread run([&, c = ctx] { r = call(params(json::object()), c); });
  std::vector<int> pids = readPids(fd_, testsupport::kWaitBound);
  cancel();
  run.join();
  EXPECT_EQ(r.name, "ContextCanceled");
  EXPECT_EQ(r.detail, previewError("VERSION_OPERATION_CANCELLED"));
  ASSERT_EQ(pids.size(), 2u);
  expectGone(pids);
}

TEST_F(ProjectPreviewStopTest, AToolOverItsTimeIsKilled) {
  svc_.RunLimit = std::chrono::seconds(1);
  previewReply r = call(params(json::object()));
  EXPECT_EQ(r.name, "ContextCanceled");
  EXPECT_EQ(r.detail, previewError("VERSION_OPERATION_CANCELLED"));
  // On a slow machine the limit may end the tool before it has said who it started.
  if (std::vector<int> pids = readPids(fd_, std::chrono::milliseconds(0)); pids.size() == 2) expectGone(pids);
}

TEST(ProjectVersionEnvironmentTest, TheNodeFoldersGoInFrontOfTheFirstPathVariableOfAnyCase) {
  testsupport::TempDir dir("quillo-node-");
  ASSERT_OK(base::fs::MkdirAll(dir.Join("with/bin")));
  ASSERT_OK(base::fs::MkdirAll(dir.Join("bare")));
  struct tc {
    std::string name;
    std::vector<std::string> env;
    std::string node;
    std::vector<std::string> want;
  };
  const std::string with = dir.Join("with"), bare = dir.Join("bare");
  const std::vector<tc> cases = {
      {"mixed case", {"A=1", "Path=/bin", "PATH=/usr/bin"}, with,
       {"A=1", "Path=" + with + "/bin:" + with + ":/bin", "PATH=/usr/bin"}},
      {"no bin folder", {"PATH=/bin"}, bare, {"PATH=" + bare + ":/bin"}},
      {"no path variable", {"A=1"}, with, {"A=1", "PATH=" + with + "/bin:" + with}},
      {"relative node folder", {"PATH=/bin"}, "node", {"PATH=/bin"}},
      {"no node folder", {"PATH=/bin"}, "", {"PATH=/bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projectVersionNodeEnvironment(c.env, c.node), c.want) << c.name;
  }
  EXPECT_EQ(projectVersionEnvironment({"a=1", "tmp_qu_uuid=x", "Cc_Region=y", "SESSION_ID=z", "PYTHONIOENCODING=l",
                                       "b=2"},
                                      "", ""),
            (std::vector<std::string>{"a=1", "b=2", "TMP_QU_UUID=", "CC_REGION=", "PYTHONUTF8=1",
                                      "PYTHONIOENCODING=utf-8"}));
}

TEST(ProjectVersionOutputTest, KeepsTheFirstMebibyteAndTakesEverything) {
  projectVersionOutput out;
  out.Write(std::string(projectVersionOutput::MaxBytes - 1, 'a'));
  out.Write("bc");
  out.Write("d");
  EXPECT_EQ(out.Bytes().size(), projectVersionOutput::MaxBytes);
  EXPECT_EQ(out.Bytes().back(), 'b');
}

}  // namespace
}  // namespace quillo::core::methods::projects
