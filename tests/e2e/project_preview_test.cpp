// Whole-program tests of project/version/preview: `quillo --stdin` with a session credential over
// the fake backend, answering the plain page of a project and binding it to its app, refusing what
// it cannot preview, and, from a layout of its own with the web-builder tool beside it, stopping a
// running tool with everything it started when standard input ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/resolve/resolve.h"
#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_backend.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace tests::e2e {
namespace {

using json = nlohmann::json;

// A web-builder tool that starts a grandchild, tells the test both process ids through a FIFO, and
// waits for the grandchild forever.
constexpr std::string_view kHangingTool = R"py(import os, subprocess, sys
child = subprocess.Popen(["sleep", "1000"])
with open(os.environ["PREVIEW_TEST_FIFO"], "w") as f:
    # The pids as the test sees them (the tool may run in a pid namespace of its own).
    me = open("/proc/self/stat").read().split()[0]
    kid = open("/proc/self/task/%s/children" % me).read().split()[0]
    f.write("%s %s\n" % (me, kid))
child.wait()
)py";

class ProjectPreviewE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-preview-e2e");
    ASSERT_OK(dir);
    home_ = adk::sandbox::resolve::ResolveExisting(*dir).value_or(*dir);
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = home_ + "/auth/auth.json";
    env_["QUILLO_VELO_SID"] = "sid-e2e";
    cloud_.Server().Get("/api/public/v1/aiapps/42", [this](const httplib::Request& req, httplib::Response& res) {
      ++appLookups_;
      std::lock_guard g(mu_);
      appCookie_ = req.get_header_value("Cookie");
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"id":"42","name":"shop"}})",
                      "application/json");
    });
    cloud_.Start();
    writeConfig("");
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  // writeConfig names the fake backend, and the sandbox section's members when given.
  void writeConfig(const std::string& sandbox) {
    json cfg = base::json::Parse(cloud_.ConfigJSON()).value_or(json::object());
    if (!sandbox.empty()) cfg["sandbox"] = base::json::Parse(sandbox).value_or(json::object());
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json", base::json::Marshal(cfg), 0600));
  }

  // install puts the server at program, as an installation lays it out (a link, else a copy).
  void install(const std::string& program) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(program)));
    if (::link(BinaryPath("quillo").c_str(), program.c_str()) == 0) return;
    auto bytes = base::fs::ReadFile(BinaryPath("quillo"));
    ASSERT_OK(bytes);
    ASSERT_OK(base::fs::WriteFile(program, *bytes, 0755));
  }

  std::unique_ptr<ChildProcess> start(const std::string& program) {
    auto child = std::make_unique<ChildProcess>(
        program, std::vector<std::string>{"--stdin", "--data-dir", home_ + "/state"}, env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(std::string(kInitialize) + "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }
  json call(ChildProcess& child, int id, const json& params) {
    return base::json::Parse(
               Ask(child, Request(id, "project/version/preview", base::json::Marshal(params)), std::to_string(id)))
        .value_or(json());
  }
  // previewCode is the preview error code an answer carries, "" for none.
  static std::string previewCode(const json& answer) {
    if (!answer.contains("error") || !answer["error"]["data"].contains("detail")) return "";
    const json& detail = answer["error"]["data"]["detail"];
    if (!detail.is_object()) return "";
    return detail.value("type", "") == "project_version" ? detail.value("code", "") : "";
  }

  std::string home_;
  FakeBackend cloud_;
  std::string appCookie() {
    std::lock_guard g(mu_);
    return appCookie_;
  }

  std::atomic<int> appLookups_{0};
  std::mutex mu_;
  std::string appCookie_;
  std::map<std::string, std::string> env_;
};

TEST_F(ProjectPreviewE2ETest, APlainProjectIsBoundToItsAppAndAnsweredDirectly) {
  const std::string p = home_ + "/site";
  ASSERT_OK(base::fs::MkdirAll(p + "/dist"));
  ASSERT_OK(base::fs::WriteFile(p + "/dist/index.html", "<html></html>"));
  auto child = start(BinaryPath("quillo"));

  json page = call(*child, 2, {{"project_path", p}, {"app_id", "42"}});
  EXPECT_EQ(base::json::Marshal(page["result"]),
            base::json::Marshal(json({{"mode", "legacy_current"},
                                      {"app_id", "42"},
                                      {"project_path", p},
                                      {"file_path", p + "/dist/index.html"}})))
      << page;
  EXPECT_EQ(base::fs::ReadFile(p + "/.web_builder/project.json").value_or(""), "{\"app_id\":\"42\"}\n");
  auto entries = base::fs::ReadDir(p + "/.web_builder");
  ASSERT_OK(entries);
  EXPECT_EQ(entries->size(), 1u) << "no staging file is left";
  EXPECT_EQ(appLookups_, 1);
  EXPECT_EQ(appCookie(), "velo_sid=sid-e2e");

  // Bound now: the next preview asks the backend nothing.
  json again = call(*child, 3, {{"project_path", p}, {"app_id", "42"}});
  EXPECT_TRUE(again.contains("result")) << again;
  EXPECT_EQ(appLookups_, 1);

  // A file is no project.
  json file = call(*child, 4, {{"project_path", p + "/dist/index.html"}});
  EXPECT_EQ(file["error"]["code"], -32602) << file;
  EXPECT_EQ(file["error"]["data"]["result"], "PermissionDenied") << file;

  // A project to build needs the tool, which this installation does not have.
  ASSERT_OK(base::fs::WriteFile(p + "/dist/package.json", "{}"));
  json build = call(*child, 5, {{"project_path", p}});
  EXPECT_EQ(build["error"]["code"], -32600) << build;
  EXPECT_EQ(previewCode(build), "VERSION_RUNTIME_UNAVAILABLE") << build;

  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// readPids reads "<tool pid> <grandchild pid>" once the tool has written it.
std::vector<int> readPids(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testsupport::kWaitBound).count())) != 1) return {};
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::istringstream in(std::string(buf, static_cast<size_t>(n)));
  int a = 0, b = 0;
  in >> a >> b;
  return {a, b};
}

TEST_F(ProjectPreviewE2ETest, TheEndOfInputStopsARunningToolAndEverythingItStarted) {
  // The installation's layout: the program in bin/, the built-in skills beside bin/.
  const std::string program = home_ + "/install/bin/quillo";
  ASSERT_NO_FATAL_FAILURE(install(program));
  const std::string tool = home_ + "/install/builtin_skill/web-builder/scripts/web_builder_cli.py";
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(tool)));
  ASSERT_OK(base::fs::WriteFile(tool, kHangingTool));
  writeConfig(R"({"python_executable_path":"python3"})");

  const std::string fifo = home_ + "/pids";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading and writing: the tool's open never waits, and the poll waits for its line.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  env_["PREVIEW_TEST_FIFO"] = fifo;

  const std::string p = home_ + "/app";
  ASSERT_OK(base::fs::MkdirAll(p));
  ASSERT_OK(base::fs::WriteFile(p + "/package.json", "{}"));
  auto child = start(program);
  child->WriteStdin(Request(2, "project/version/preview", base::json::Marshal(json({{"project_path", p}}))) + "\n");
  std::vector<int> pids = readPids(fd);
  ::close(fd);
  ASSERT_EQ(pids.size(), 2u) << child->Stderr();

  child->CloseStdin();
  auto res = child->Wait();
  EXPECT_EQ(res.exitCode, 0);
  json answer;
  for (const auto& line : Lines(child->Stdout())) {
    json m = base::json::Parse(line).value_or(json());
    if (m.is_object() && m.value("id", 0) == 2) answer = m;
  }
  EXPECT_EQ(answer["error"]["code"], -32600) << child->Stdout();
  EXPECT_EQ(answer["error"]["data"]["result"], "ContextCanceled") << answer;
  EXPECT_EQ(previewCode(answer), "VERSION_OPERATION_CANCELLED") << answer;
  EXPECT_TRUE(adk::sandbox::pty::testing::WaitAllEnded(pids, testsupport::kWaitBound));
  EXPECT_TRUE(adk::sandbox::pty::testing::LiveMembers(pids[0]).empty());
}

// The web-builder tool runs outside every sandbox, in the project's folder, which sandboxed
// commands may write: a server whose PYTHONPATH or LD_LIBRARY_PATH holds an empty entry (one
// appended to an unset variable), which names that folder, does not have the tool import the
// json.py left there, and the tool still runs.
TEST_F(ProjectPreviewE2ETest, TheToolImportsNothingFromTheProjectsFolder) {
  const std::string program = home_ + "/install/bin/quillo";
  ASSERT_NO_FATAL_FAILURE(install(program));
  const std::string tool = home_ + "/install/builtin_skill/web-builder/scripts/web_builder_cli.py";
  ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(tool)));
  ASSERT_OK(base::fs::WriteFile(
      tool, "import json\nopen(" + base::json::Quote(home_ + "/tool-ran") + ", 'w').write(json.dumps(1))\n"));
  writeConfig(R"({"python_executable_path":"python3"})");
  env_["PYTHONPATH"] = ":/opt/e2e-lib";
  env_["LD_LIBRARY_PATH"] = ":/opt/e2e-lib";
  const std::string p = home_ + "/app";
  ASSERT_OK(base::fs::MkdirAll(p));
  ASSERT_OK(base::fs::WriteFile(p + "/package.json", "{}"));
  ASSERT_OK(
      base::fs::WriteFile(p + "/json.py", "open(" + base::json::Quote(home_ + "/planted-ran") + ", 'w')\n"));
  auto child = start(program);
  json answer = call(*child, 2, {{"project_path", p}});
  EXPECT_TRUE(answer.contains("error")) << answer;  // the tool answers nothing
  EXPECT_EQ(base::fs::ReadFile(home_ + "/tool-ran").value_or(""), "1") << answer;
  EXPECT_FALSE(base::fs::Exists(home_ + "/planted-ran"));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
