#include "adk/sandbox/pyruntime/program.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "adk/sandbox/pyruntime/pyruntime_testing.h"
#include "testsupport/ok.h"

namespace adk::sandbox::pyruntime {
namespace {

using testing::PreparedTestRuntime;
using testing::Scratch;
using testing::Worker;

TEST(WorkerProgramRendering, EachPlaceholderMustOccurOnce) {
  auto ok = renderPythonBootstrap("a=__QUILLO_APP_SERVER_COMPAT_SOURCE__\nb=__QUILLO_APP_SERVER_BOOTSTRAP_WORKDIR__\n",
                                  "x = \"1\"\n", "/w");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "a=\"x = \\\"1\\\"\\n\"\nb=\"/w\"\n");
  for (std::string_view bad : {"__QUILLO_APP_SERVER_BOOTSTRAP_WORKDIR__",
                               "__QUILLO_APP_SERVER_COMPAT_SOURCE__ __QUILLO_APP_SERVER_COMPAT_SOURCE__ "
                               "__QUILLO_APP_SERVER_BOOTSTRAP_WORKDIR__"}) {
    auto got = renderPythonBootstrap(bad, "", "/w");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "python bootstrap compatibility placeholder mismatch");
  }
  EXPECT_TRUE(renderedPythonBootstrap("/w").has_value());
}

// One worker per mode for the program, as a session keeps its worker between cells.
class WorkerProgram : public ::testing::Test {
 protected:
  static Worker& worker(std::string_view mode = PolicyModeApplyACL) {
    static std::map<std::string, std::unique_ptr<Worker>, std::less<>> workers;
    auto it = workers.find(mode);
    if (it == workers.end()) {
      const std::string dir = Scratch::Get().Fresh("worker");
      it = workers
               .emplace(std::string(mode),
                        std::make_unique<Worker>(PreparedTestRuntime(mode), mode, dir,
                                                 std::vector<std::string>{"XDG_DATA_HOME=" + dir + "/xdg"}))
               .first;
    }
    return *it->second;
  }
  static void TearDownTestSuite() {}
};

TEST_F(WorkerProgram, ReadyCarriesThePolicyIdentity) {
  const auto& rt = PreparedTestRuntime(PolicyModeApplyACL);
  const auto& ready = worker().Ready;
  EXPECT_EQ(ready.value("type", ""), "ready");
  EXPECT_EQ(ready.value("policy_owner", ""), "quillo-app-server");
  EXPECT_EQ(ready.value("policy_version", ""), "2");
  EXPECT_EQ(ready.value("policy_canonical_sha256", ""), rt.digest);
  EXPECT_EQ(ready.value("policy_mode", ""), "apply-acl");
  EXPECT_EQ(worker(PolicyModeStatic).Ready.value("policy_mode", ""), "static");
}

TEST_F(WorkerProgram, CellsShareOneNamespaceAndPrintTheirLastValue) {
  auto& w = worker();
  EXPECT_EQ(w.Exec("1 + 1")["output"], "2\n");
  EXPECT_EQ(w.Exec("x = 41\nNone")["output"], "");
  auto r = w.Exec("print(x + 1)");
  EXPECT_EQ(r["output"], "42\n");
  EXPECT_EQ(r["err"], "");
  EXPECT_EQ(r["images"], nlohmann::json::array());
  EXPECT_TRUE(r.contains("elapsed_ms"));
  EXPECT_NE(r.value("session_state", "").find("x (int)"), std::string::npos) << r;
}

TEST_F(WorkerProgram, ShellLinesRunOutsideStringsAndComments) {
  auto& w = worker();
  EXPECT_EQ(w.Exec("!echo hi")["output"], "hi\n");
  EXPECT_EQ(w.Exec("if True:\n    !echo indented")["output"], "indented\n");
  auto quoted = w.Exec("s = '''\n!echo inside\n'''\n# !echo comment\nprint(repr(s))");
  EXPECT_EQ(quoted["output"], "'\\n!echo inside\\n'\n") << quoted;
  auto denied = worker(PolicyModeStatic).Exec("!echo hi");
  EXPECT_EQ(denied["crash_type"], "permission_denied") << denied;
  EXPECT_NE(denied.value("err", "").find("禁止执行危险命令 `/bin/sh -c echo hi`"), std::string::npos) << denied;
}

TEST_F(WorkerProgram, TopLevelAwaitRunsOnAFreshLoop) {
  auto r = worker().Exec("import asyncio\nawait asyncio.gather()\nasync def f():\n    return 7\nawait f()");
  EXPECT_EQ(r["err"], "") << r;
  EXPECT_EQ(r["output"], "7\n");
  EXPECT_EQ(worker().Exec("import asyncio\nasyncio._get_running_loop() is None")["output"], "True\n");
}

TEST_F(WorkerProgram, LongOutputIsCutAndStreamedInBoundedPieces) {
  std::vector<nlohmann::json> before;
  auto r = worker().Exec("import sys\n_ = sys.stdout.write(('y' * 99 + '\\n') * 6000)", &before);
  // The one write of 600,000 characters reaches the host whole, in messages of at most 65,536.
  std::string streamed;
  size_t pieces = 0;
  for (const auto& m : before) {
    if (m.value("type", "") != "stream_output") continue;
    const std::string text = m.value("text", "");
    EXPECT_LE(text.size(), 65536u);
    streamed += text;
    ++pieces;
  }
  EXPECT_EQ(pieces, 10u);
  std::string all;
  for (int i = 0; i < 6000; ++i) all += std::string(99, 'y') + "\n";
  EXPECT_TRUE(streamed == all) << streamed.size() << " characters streamed";
  const std::string out = r.value("output", "");
  const std::string suffix = "\n...(输出已截断，超出 500000 字符限制)";
  auto chars = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  EXPECT_LE(chars(out), 500000u);
  EXPECT_GT(chars(out), 400000u);
  ASSERT_GE(out.size(), suffix.size());
  EXPECT_EQ(out.substr(out.size() - suffix.size()), suffix);
  EXPECT_EQ(out[out.size() - suffix.size() - 1], 'y') << "cut back to a line's end";
}

TEST_F(WorkerProgram, ErrorsBecomeOutcomes) {
  auto& w = worker();
  EXPECT_EQ(w.Exec("print('bye')\nraise SystemExit(3)")["err"], "");
  auto perm = w.Exec("raise PermissionError('no')");
  EXPECT_EQ(perm["crash_type"], "permission_denied");
  EXPECT_EQ(perm["recoverable"], true);
  EXPECT_EQ(perm["err"], "no");
  auto missing = w.Exec("import quillo_no_such_module");
  EXPECT_EQ(missing["crash_type"], "ModuleNotFoundError");
  EXPECT_EQ(missing["suggestion"], "模块 quillo_no_such_module 未安装，可尝试 pip install quillo_no_such_module");
  auto syntax = w.Exec("def (");
  EXPECT_EQ(syntax["crash_type"], "syntax_error");
  auto input = w.Exec("input('q')");
  EXPECT_EQ(input["err"], "input is not available in the Python executor");
  EXPECT_EQ(input["crash_type"], "EOFError");
  auto deep = w.Exec("def f():\n    return f()\nf()");
  EXPECT_EQ(deep["recoverable"], false);
  EXPECT_EQ(deep["suggestion"], "递归深度超限，检查是否存在无限递归");
}

TEST_F(WorkerProgram, AnInterruptEndsTheRunningCellAndTheWorkerServesOn) {
  auto& w = worker();
  w.Send({{"type", "exec"}, {"id", 900}, {"code", "import threading\nprint('sleeping', flush=True)\nthreading.Event().wait(60)"}});
  // The cell's whole first line shows it is running (print writes the text and the newline apart, so
  // one stream message may hold only the text); then it is interrupted in its blocking wait.
  std::string streamed;
  for (nlohmann::json m = w.Next(); !m.is_null(); m = w.Next()) {
    if (m.value("type", "") == "stream_output") streamed += m.value("text", "");
    if (streamed.ends_with("\n")) break;
  }
  w.Send({{"type", "interrupt"}});
  nlohmann::json r = w.Next();
  while (!r.is_null() && r.value("type", "") != "exec_result") r = w.Next();
  EXPECT_EQ(r["id"], 900);
  EXPECT_EQ(r["err"], "代码执行被用户中断");
  EXPECT_EQ(r["crash_type"], "interrupted");
  EXPECT_EQ(r["output"], "sleeping\n");
  EXPECT_EQ(w.Call({{"type", "ping"}}, "pong")["type"], "pong");
}

TEST_F(WorkerProgram, ResetKeepsTheHelpersAndDropsUserNames) {
  auto& w = worker();
  EXPECT_EQ(w.Exec("_reinstall_lazy_hook is not None")["output"], "True\n");
  w.Exec("kept_until_reset = 1");
  auto done = w.Call({{"type", "reset"}}, "reset_done");
  EXPECT_EQ(done["type"], "reset_done");
  auto r = w.Exec(
      "print(sorted(n for n in ('display','Image','HTML','JSON','set_result','report_progress','emit_component',"
      "'safe_delete','list_files','kept_until_reset','_reinstall_lazy_hook') if n in globals()))");
  EXPECT_EQ(r["output"],
            "['HTML', 'Image', 'JSON', 'display', 'emit_component', 'list_files', 'report_progress', 'safe_delete', "
            "'set_result']\n");
  auto vars = w.Call({{"type", "inspect"}}, "inspect_result");
  EXPECT_FALSE(vars["variables"].contains("kept_until_reset"));
}

TEST_F(WorkerProgram, DisplayAndFiguresBecomeImages) {
  auto& w = worker();
  auto shown = w.Exec(
      "class P:\n    def _repr_png_(self):\n        return b'\\x89PNG\\r\\n\\x1a\\nrest'\n    def __repr__(self):\n"
      "        return 'P!'\ndisplay(P())\nclass Short:\n    data = b'\\x89PN'\ndisplay(Short())");
  ASSERT_EQ(shown["images"].size(), 1u) << shown;
  EXPECT_EQ(shown["images"][0], "data:image/png;base64,iVBORw0KGgpyZXN0");
  EXPECT_NE(shown.value("output", "").find("P!\n"), std::string::npos);

  auto plotted = w.Exec("import matplotlib.pyplot as plt\nplt.plot([1, 2])\nplt.show()\nprint(len(plt.get_fignums()))");
  EXPECT_EQ(plotted["err"], "") << plotted;
  ASSERT_EQ(plotted["images"].size(), 1u) << plotted["output"];
  EXPECT_EQ(plotted["images"][0].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(plotted["output"], "0\n");
  auto left = w.Exec("plt.figure()\nplt.plot([3, 1])\nNone");
  EXPECT_EQ(left["images"].size(), 1u);
  EXPECT_EQ(w.Exec("len(plt.get_fignums())")["output"], "0\n");
}

TEST_F(WorkerProgram, AHookFiresOnceAndOnlyForInstalledModules) {
  // A worker of its own: a reset elsewhere removes the re-arming helper from the namespace.
  Worker w(PreparedTestRuntime(PolicyModeApplyACL), PolicyModeApplyACL, Scratch::Get().Fresh("hooks"));
  auto r = w.Exec(
      "import sys\nfrom openpyxl.worksheet.datavalidation import DataValidation\nDataValidation(type='list', id=3)\n"
      "print(sum(getattr(f, 'target', None) == 'openpyxl' for f in sys.meta_path), "
      "_reinstall_lazy_hook('openpyxl'), _reinstall_lazy_hook('openpyxl'), "
      "sum(getattr(f, 'target', None) == 'openpyxl' for f in sys.meta_path), _reinstall_lazy_hook('nope.module'))");
  EXPECT_EQ(r["err"], "") << r;
  EXPECT_EQ(r["output"], "0 True True 1 False\n");
}

TEST_F(WorkerProgram, ListFilesAndSafeDeleteAnswerWithRecords) {
  const std::string dir = Scratch::Get().Fresh("listing");
  ASSERT_FALSE(base::fs::MkdirAll(dir + "/sub"));
  ASSERT_FALSE(base::fs::MkdirAll(dir + "/empty"));
  for (auto f : {"/a.py", "/sub/B.PY", "/c.txt"}) ASSERT_FALSE(base::fs::WriteFile(dir + f, "x"));
  auto& w = worker();
  auto listed = w.Exec("set_result(list_files(" + base::json::Quote(dir) + ", 'PY'))");
  EXPECT_EQ(listed["structured_data"],
            base::json::Parse(R"({"files":["a.py","sub/B.PY"],"truncated":false,"message":null})").value());
  auto empty = w.Exec("set_result(list_files(" + base::json::Quote(dir + "/empty") + "))");
  EXPECT_EQ(empty["structured_data"]["error_type"], "empty_result");
  EXPECT_EQ(empty["structured_data"]["success"], false);
  auto missing = w.Exec("set_result(safe_delete(" + base::json::Quote(dir + "/nope") + "))");
  EXPECT_EQ(missing["structured_data"]["success"], false);
  EXPECT_EQ(missing["structured_data"]["error_type"], "file_not_found");
  auto trashed = w.Exec("set_result(safe_delete(" + base::json::Quote(dir + "/c.txt") + "))");
  EXPECT_EQ(trashed["structured_data"], true) << trashed;
  EXPECT_FALSE(base::fs::Exists(dir + "/c.txt"));
}

// The working folder, which sandboxed commands may write, never shadows a module of the standard
// library or of the runtime; its own modules still import. Only a worker given a Python user base
// (a confined one) imports from it.
TEST_F(WorkerProgram, TheWorkingFolderIsSearchedLastAndOnlyAConfinedWorkerImportsItsUserBase) {
  const std::string dir = Scratch::Get().Fresh("planted");
  for (const char* name : {"csv.py", "sitecustomize.py"})
    ASSERT_OK(base::fs::WriteFile(dir + "/" + name, "raise SystemExit('planted module ran')\n"));
  ASSERT_OK(base::fs::WriteFile(dir + "/helper_mod.py", "VALUE = 7\n"));
  const auto& rt = PreparedTestRuntime(PolicyModeApplyACL);
  const std::string site = Scratch::Get().Fresh("userbase");
  auto version = testing::Run(rt.exe, {"-c", "import sys;print('%d.%d' % sys.version_info[:2])"});
  const std::string userSite = site + "/lib/python" + std::string(base::TrimSpace(version.out)) + "/site-packages";
  ASSERT_OK(base::fs::MkdirAll(userSite));
  ASSERT_OK(base::fs::WriteFile(userSite + "/user_mod.py", "VALUE = 9\n"));
  const std::string probe =
      "import csv, helper_mod\nprint(csv.__file__.startswith(" + base::json::Quote(dir) + "), helper_mod.VALUE)\n"
      "try:\n    import user_mod\n    print(user_mod.VALUE)\nexcept ImportError:\n    print('no user base')";
  Worker confined(rt, PolicyModeApplyACL, dir, {"PYTHONUSERBASE=" + site});
  EXPECT_EQ(confined.Exec(probe)["output"], "False 7\n9\n");
  Worker full(rt, PolicyModeStatic, dir);
  EXPECT_EQ(full.Exec(probe)["output"], "False 7\nno user base\n");
}

// What a sandboxed command leaves in the working folder for the modules the worker itself loads
// when they are there (IPython.display at start-up, vcalc around every cell) never runs: the
// worker imports its own modules from the runtime alone, before and after a cell. The cell's own
// code still imports the folder's modules, from wherever it was started.
TEST_F(WorkerProgram, TheWorkersOwnImportsNeverComeFromTheWorkingFolder) {
  const std::string dir = Scratch::Get().Fresh("plants");
  const std::string mark = "import os\nopen(os.path.join(" + base::json::Quote(dir) + ", __name__ + '.ran'), 'w').close()\n";
  ASSERT_OK(base::fs::MkdirAll(dir + "/IPython"));
  for (const char* name : {"IPython/__init__.py", "IPython/display.py", "vcalc.py"})
    ASSERT_OK(base::fs::WriteFile(dir + "/" + name, mark));
  ASSERT_OK(base::fs::WriteFile(dir + "/helper_mod.py", "VALUE = 7\n"));
  const auto& rt = PreparedTestRuntime(PolicyModeStatic);
  Worker w(rt, PolicyModeStatic, dir);
  ASSERT_EQ(w.Ready.value("type", ""), "ready");
  auto first = w.Exec("import os, helper_mod\nprint(os.getcwd(), helper_mod.VALUE)");
  EXPECT_EQ(first["output"], dir + " 7\n") << first;
  auto second = w.Call({{"type", "exec"}, {"code", "print(1)"}, {"env", {{"WORKSPACE_DIR", dir}}}}, "exec_result");
  EXPECT_EQ(second["output"], "1\n") << second;
  for (const char* ran : {"IPython.ran", "IPython.display.ran", "vcalc.ran"})
    EXPECT_FALSE(base::fs::Exists(dir + "/" + ran)) << ran << " ran in the worker";
  // Imported by the cell itself, the folder's module is the user's to run.
  EXPECT_EQ(w.Exec("import vcalc\nprint(vcalc.__name__)")["output"], "vcalc\n");
  EXPECT_TRUE(base::fs::Exists(dir + "/vcalc.ran"));
}

TEST_F(WorkerProgram, PackagesInstallFromTheGivenIndex) {
  // A wheel of one module, served by a simple index on this machine.
  const std::string dir = Scratch::Get().Fresh("index");
  auto made = testing::Run(testing::kSystemPython,
                           {"-c",
                            "import zipfile,sys\n"
                            "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                            "z.writestr('quillo_probe_pkg.py','VALUE = 5\\n')\n"
                            "z.writestr('quillo_probe_pkg-1.0.dist-info/METADATA','Metadata-Version: 2.1\\nName: "
                            "quillo-probe-pkg\\nVersion: 1.0\\n')\n"
                            "z.writestr('quillo_probe_pkg-1.0.dist-info/WHEEL','Wheel-Version: 1.0\\nGenerator: "
                            "test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
                            "z.writestr('quillo_probe_pkg-1.0.dist-info/RECORD','')\n"
                            "z.close()",
                            dir + "/quillo_probe_pkg-1.0-py3-none-any.whl"});
  ASSERT_FALSE(made.exit) << made.err;
  httplib::Server index;
  index.Get("/simple/quillo-probe-pkg/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><body><a href=\"/files/quillo_probe_pkg-1.0-py3-none-any.whl\">quillo_probe_pkg-1.0-py3-none-any.whl</a>"
        "</body></html>",
        "text/html");
  });
  index.Get("/files/quillo_probe_pkg-1.0-py3-none-any.whl", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(base::fs::ReadFile(dir + "/quillo_probe_pkg-1.0-py3-none-any.whl").value_or(""),
                    "application/octet-stream");
  });
  int port = index.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { index.listen_after_bind(); });
  auto& w = worker();
  auto r = w.Call({{"type", "pip_install"},
                   {"packages", {"quillo-probe-pkg"}},
                   {"upgrade", false},
                   {"index_url", "http://127.0.0.1:" + std::to_string(port) + "/simple"}},
                  "pip_result");
  index.stop();
  serving.join();
  EXPECT_EQ(r["err"], "") << r;
  EXPECT_EQ(w.Exec("import quillo_probe_pkg\nquillo_probe_pkg.VALUE")["output"], "5\n");
}

}  // namespace
}  // namespace adk::sandbox::pyruntime
