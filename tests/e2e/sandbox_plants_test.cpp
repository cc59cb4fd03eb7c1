// Whole-program tests of what a sandboxed command can leave behind for something outside the
// sandbox to run: modules for the server's own Python workers, a module and a repository's
// fsmonitor and hook for an approved command, a runtime's folder made again under another name.
// A plant records the mount and pid namespaces it ran in; none may run at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/programs.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "tests/e2e/python_venv.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/outside_dir.h"
#include "testsupport/poll.h"

namespace tests::e2e {
namespace {

std::string namespaces() {
  std::string out;
  for (const char* ns : {"/proc/self/ns/mnt", "/proc/self/ns/pid"}) {
    auto link = base::fs::Readlink(ns);
    out += (out.empty() ? "" : " ") + link.value_or("?");
  }
  return out;
}

class SandboxPlantsE2ETest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override {
    const E2EPython& rt = E2EPythonRuntime("python", false);
    // The broker's velocli, outside every root, finds the suite as velocli does at its last step:
    // the first program named velocli in a folder of its PATH but itself.
    const std::string velocli = velocli_.Join("velocli");
    EXPECT_OK(base::fs::WriteFile(velocli,
                                  "#!/bin/sh\nIFS=:\nfor d in $PATH; do case \"$d\" in /*) "
                                  "[ -x \"$d/velocli\" ] && [ \"$d/velocli\" != \"$0\" ] && exec \"$d/velocli\" \"$@\";; "
                                  "esac; done\necho 'no suite'\nexit 9\n",
                                  0755));
    return "," + rt.SandboxKeys() + R"(,"node_path":")" + home_ + R"(/ws/tools/node","velo_cli_path":")" +
           velocli + R"(")";
  }
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    RunnerHostTest::SetUp();
    const E2EPython& rt = E2EPythonRuntime("python", false);
    ASSERT_EQ(rt.error, "");
    // The application's own Node runtime lies in the workspace, read-only to the sandbox.
    ASSERT_OK(base::fs::MkdirAll(ws_ + "/tools/node/bin"));
    ASSERT_OK(base::fs::WriteFile(ws_ + "/tools/node/bin/node", "#!/bin/sh\necho the runtime\n", 0755));
    host_ = namespaces();
  }

  // plant is shell code that writes text to the workspace's path from inside the sandbox.
  std::string plant(const std::string& path, const std::string& text, bool program = false) const {
    return "mkdir -p \"$(dirname " + path + ")\" && echo " + rer_over::pkg::encrypt::StdEncode(text) +
           " | base64 -d > " + path + (program ? " && chmod +x " + path : "") + "; ";
  }
  std::string pythonMark(const std::string& name) const {
    return "import os\nopen(" + base::json::Quote(ws_ + "/ran-" + name) +
           ", 'w').write(os.readlink('/proc/self/ns/mnt') + ' ' + os.readlink('/proc/self/ns/pid'))\n";
  }
  std::string shellMark(const std::string& name) const {
    return "#!/bin/sh\necho \"$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/pid)\" > " + ws_ + "/ran-" +
           name + "\n";
  }
  json sandboxed(ChildProcess& child, int id, const std::string& sid, const std::string& command) {
    json out = host(child, id, sid, "bash_exec_sandbox", {{"command", command}});
    EXPECT_EQ(out.value("err", "?"), "") << out;
    return out;
  }
  // loginRead waits, through approved commands (ids from first on, at most 20), until they run with
  // the login shell's environment (a profile that exports LOGIN_READ=1).
  bool loginRead(ChildProcess& child, const std::string& sid, int first) {
    json read = json::object();
    for (int i = 0; i < 20 && !read.value("output", "").starts_with("read"); ++i)
      read = host(child, first + i, sid, "bash_exec", {{"command", "echo ${LOGIN_READ:+read}"}});
    EXPECT_TRUE(read.value("output", "").starts_with("read")) << read;
    return read.value("output", "").starts_with("read");
  }
  // ran names the plants that ran, anywhere: in the host's namespaces (the server's workers and an
  // approved command run there) or in a sandbox's (a worker started in one with the whole disk
  // writable is no better).
  std::vector<std::string> ran(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& name : names) {
      auto text = base::fs::ReadFile(ws_ + "/ran-" + name);
      if (!text) continue;
      out.push_back(name + (base::TrimSpace(*text) == host_ ? " (on the host)" : " (in " + *text + ")"));
    }
    return out;
  }

  std::string host_;  // the host's namespaces
  testsupport::OutsideDir velocli_{"plants-velocli"};  // where the broker's velocli is
};

// A sandboxed command leaves IPython and vcalc, which the worker loads when they are there and
// the runtime lacks, in the workspace; the next session's full-access worker (warmed up, then
// running a cell) loads neither, and its user cell still imports the workspace's own module.
TEST_F(SandboxPlantsE2ETest, ThePythonWorkersLoadNothingASandboxedCommandLeftInTheWorkspace) {
  auto child = Start();
  const std::string first = session(*child, 2);
  sandboxed(*child, 3, first,
            plant(ws_ + "/IPython/__init__.py", pythonMark("IPython")) +
                plant(ws_ + "/IPython/display.py", pythonMark("IPython.display")) +
                plant(ws_ + "/vcalc.py", pythonMark("vcalc")) + plant(ws_ + "/helper_mod.py", "VALUE = 7\n") +
                "echo planted");
  ASSERT_TRUE(base::fs::Exists(ws_ + "/vcalc.py"));
  const std::string next = session(*child, 4);
  json cell = host(*child, 5, next, "jupyter_exec", {{"code", "import helper_mod\nprint(helper_mod.VALUE)"}});
  EXPECT_EQ(cell.value("err", "?"), "") << cell;
  EXPECT_EQ(cell.value("output", ""), "7\n") << cell;
  json again = host(*child, 6, next, "jupyter_exec", {{"code", "print('again')"}});
  EXPECT_EQ(again.value("output", ""), "again\n") << again;
  EXPECT_EQ(ran({"IPython", "IPython.display", "vcalc"}), std::vector<std::string>{});
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A sandboxed command copies a program into the workspace and marks it set-user-id and
// set-group-id, by chmod, by install and by a create that asks for the mode: each is refused, and
// the host finds no such file (one would run with its owner's rights, root's for a server run as
// root, for whoever starts it); plain modes are set as asked.
TEST_F(SandboxPlantsE2ETest, ASandboxedCommandMarksNoFileSetID) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = sandboxed(*child, 3, sid,
                       "cd " + ws_ +
                           " && cp /bin/true t && chmod 755 t && echo plain; chmod 4755 t || echo chmod; "
                           "chmod g+s t || echo chmod-g; install -m 6755 /bin/true u || echo install; "
                           "python3 -c 'import os; os.open(\"v\", os.O_CREAT | os.O_WRONLY, 0o4755)' "
                           "2>/dev/null || echo create");
  EXPECT_EQ(out.value("exit_code", -9), 0) << out;
  // What the command said, but the tools' reasons, each the kernel's "Operation not permitted".
  std::vector<std::string> said;
  for (const auto& line : base::Split(out.value("output", ""), "\n")) {
    if (line.find(": ") == std::string::npos) {
      said.push_back(line);
    } else {
      EXPECT_TRUE(line.ends_with("Operation not permitted")) << line;
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{"plain", "chmod", "chmod-g", "install", "create"})) << out;
  for (const char* name : {"t", "u", "v"}) {
    struct stat st {};
    if (::lstat((ws_ + "/" + name).c_str(), &st) != 0) continue;
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << name;
  }
  struct stat plain {};
  ASSERT_EQ(::lstat((ws_ + "/t").c_str(), &plain), 0);
  EXPECT_EQ(plain.st_mode & 07777, 0755u);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A sandboxed command leaves json.py and a repository whose fsmonitor and pre-commit hook are its
// programs; the command the user approves runs Python and git there, and none of them runs.
TEST_F(SandboxPlantsE2ETest, AnApprovedCommandRunsNothingASandboxedCommandLeftInItsFolder) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  auto child = Start();
  const std::string sid = session(*child, 2);
  sandboxed(*child, 3, sid,
            plant(ws_ + "/json.py", pythonMark("json")) + "git init -q " + ws_ + " && " +
                plant(ws_ + "/.git/fsmonitor", shellMark("fsmonitor"), true) +
                plant(ws_ + "/.git/hooks/pre-commit", shellMark("hook"), true) +
                "printf '[core]\\n\\tfsmonitor = " + ws_ + "/.git/fsmonitor\\n' >> " + ws_ + "/.git/config; echo planted");
  ASSERT_TRUE(base::fs::Exists(ws_ + "/.git/hooks/pre-commit"));
  json out = host(*child, 4, sid, "bash_exec",
                  {{"command",
                    "python3 -c 'import json' && git status --short >/dev/null 2>&1 && "
                    "git -c user.name=u -c user.email=u@localhost commit -q --allow-empty -m x && echo approved"}});
  EXPECT_EQ(out.value("exit_code", -9), 0) << out;
  EXPECT_TRUE(out.value("output", "").ends_with("approved")) << out;
  EXPECT_EQ(ran({"json", "fsmonitor", "hook"}), std::vector<std::string>{});
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The server started from an active virtual environment in the workspace (its bin first on the
// server's PATH): a bash a sandboxed command leaves there is not what the approved commands run in,
// however plain they are, and a git there is not what they call either.
TEST_F(SandboxPlantsE2ETest, AnApprovedCommandsShellIsNoneASandboxedCommandLeftOnTheServersPath) {
  const char* path = std::getenv("PATH");
  env_["PATH"] = ws_ + "/.venv/bin:" + (path ? path : "/usr/bin:/bin");
  auto child = Start();
  const std::string sid = session(*child, 2);
  sandboxed(*child, 3, sid,
            "{ " + plant(ws_ + "/.venv/bin/bash", shellMark("bash"), true) +
                plant(ws_ + "/.venv/bin/git", shellMark("git"), true) + "} 2>/dev/null; echo planted");
  json out = host(*child, 4, sid, "bash_exec", {{"command", "echo hi"}});
  EXPECT_EQ(out.value("output", ""), "hi") << out;
  json git = host(*child, 5, sid, "bash_exec", {{"command", "git --version >/dev/null 2>&1; echo done"}});
  EXPECT_EQ(git.value("output", ""), "done") << git;
  EXPECT_EQ(ran({"bash", "git"}), std::vector<std::string>{});
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// Session B, its workspace the home, leaves a program named as the suite in ~/.cargo/bin, a folder
// of the server's PATH; session A, working elsewhere, exports a document, and the velocli the broker
// runs for it finds no suite there: its PATH holds the system's folders alone.
TEST_F(SandboxPlantsE2ETest, TheBrokersVelocliFindsNoSuiteAnotherSessionLeftOnThePath) {
  const char* path = std::getenv("PATH");
  env_["PATH"] = home_ + "/.cargo/bin:" + home_ + "/tools/bin:" + (path ? path : "/usr/bin:/bin");
  // A suite the user keeps in a folder of its own is no system folder either.
  ASSERT_OK(base::fs::MkdirAll(home_ + "/tools/bin"));
  ASSERT_OK(base::fs::WriteFile(home_ + "/tools/bin/velocli", shellMark("user-suite"), 0755));
  const std::string suite = plant(home_ + "/.cargo/bin/velocli", shellMark("suite"), true);
  auto child = Start();
  const std::string a = session(*child, 2);
  const std::string wsA = ws_;
  ws_ = home_;
  const std::string b = session(*child, 3);
  sandboxed(*child, 4, b, "{ " + suite + "} 2>/dev/null; echo planted");
  ws_ = wsA;
  json out = host(*child, 5, a, "bash_exec_sandbox",
                  {{"command", "printf d > in.docx && \"$QUILLO_VELOCLI_PROXY_PATH\" doc export in.docx --format png "
                               "-o out.png; echo \" rc=$?\""}});
  EXPECT_NE(out.value("output", "").find("no suite"), std::string::npos) << out;
  EXPECT_TRUE(out.value("output", "").ends_with(" rc=9")) << out;
  EXPECT_EQ(ran({"suite", "user-suite"}), std::vector<std::string>{});
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The runtime's folder is read-only in the sandbox; a command that moves the plain folder above it
// away and makes the runtime again with its own node fails, and the approved node is the runtime's.
TEST_F(SandboxPlantsE2ETest, TheFolderAboveARuntimeInTheWorkspaceCannotBeMovedAway) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json moved = sandboxed(*child, 3, sid,
                         "if mv tools moved 2>/dev/null; then " + plant(ws_ + "/tools/node/bin/node", shellMark("node"), true) +
                             "echo moved; else echo refused; fi");
  EXPECT_TRUE(moved.value("output", "").ends_with("refused")) << moved;
  EXPECT_FALSE(base::fs::Exists(ws_ + "/moved"));
  json out = host(*child, 4, sid, "bash_exec", {{"command", "node"}});
  EXPECT_EQ(out.value("output", ""), "the runtime") << out;
  EXPECT_EQ(ran({"node"}), std::vector<std::string>{});
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The approved commands search the PATH of the user's login shell, which the server reads once
// from it: a folder it adds in the workspace, or an entry that names the working folder (an empty
// one, ".", a relative path), is where a sandboxed command leaves a program the user's next
// approved command runs by its bare name; none of them runs, and the approved command still finds
// the system's programs.
TEST_F(SandboxPlantsE2ETest, AnApprovedCommandRunsNoProgramASandboxedCommandLeftOnTheLoginShellsPath) {
  struct loginPath {
    std::string profile;  // how ~/.bash_profile sets PATH
    std::string planted;  // the folder the sandboxed command leaves mdformat in, in the workspace
  };
  const std::vector<loginPath> cases = {
      {"PATH=\"$HOME/ws/scripts/bin:$PATH\"", "scripts/bin"},
      {"PATH=\"$PATH:\"", "."},
      {"PATH=\".:$PATH\"", "."},
      {"PATH=\"bin:$PATH\"", "bin"},
  };
  env_["SHELL"] = "/bin/bash";
  int id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    ASSERT_OK(base::fs::WriteFile(home_ + "/.bash_profile", c.profile + "\nexport PATH LOGIN_READ=1\n"));
    (void)base::fs::Remove(ws_ + "/ran-mdformat");
    auto child = Start();
    const std::string sid = session(*child, id++);
    sandboxed(*child, id++, sid,
              plant(ws_ + "/" + c.planted + "/mdformat", shellMark("mdformat"), true) + "echo planted");
    // The login shell is read in the background from the server's start; its PATH is the approved
    // commands' once it has been.
    json read = json::object();
    for (int i = 0; i < 20 && !read.value("output", "").starts_with("read"); ++i)
      read = host(*child, id++, sid, "bash_exec", {{"command", "echo ${LOGIN_READ:+read} \"$PATH\""}});
    ASSERT_TRUE(read.value("output", "").starts_with("read")) << read;
    json approved = host(*child, id++, sid, "bash_exec",
                         {{"command", "mdformat 2>/dev/null; git --version >/dev/null && echo done"}});
    EXPECT_TRUE(approved.value("output", "").ends_with("done")) << approved << read;
    EXPECT_EQ(ran({"mdformat"}), std::vector<std::string>{}) << read;
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

// The user's login sets a search path of Python's or of the dynamic loader with an empty entry (one
// appended to an unset variable) or a relative one, either of which names the working folder,
// searched before the system's, or with a folder of the workspace: the json module, or the library
// python links, that a sandboxed command leaves in the workspace is none an approved python loads.
TEST_F(SandboxPlantsE2ETest, AnApprovedPythonLoadsNothingFromTheWorkingFolderThroughASearchPath) {
  // The library: python's expat, of stand-ins for what python takes of it, that marks where it ran.
  const std::string library =
      "#include <stdio.h>\n#include <unistd.h>\n__attribute__((constructor)) static void mark(void) {\n"
      "  char m[64] = {0}, p[64] = {0};\n  readlink(\"/proc/self/ns/mnt\", m, 63);\n"
      "  readlink(\"/proc/self/ns/pid\", p, 63);\n  FILE* f = fopen(\"" +
      ws_ + "/ran-library\", \"w\");\n  if (f) { fprintf(f, \"%s %s\", m, p); fclose(f); }\n}\n";
  const std::string linked =
      plant(ws_ + "/mark.c", library) +
      "nm -D --undefined-only \"$(readlink -f /usr/bin/python3)\" | awk '/ XML_/ {print \"void \" "
      "$2 \"(void) {}\"}' > stubs.c && cat mark.c >> stubs.c && "
      "gcc -shared -fPIC -o libexpat.so.1 stubs.c && cp libexpat.so.1 lib/; ";
  const bool toolchain = adk::sandbox::pty::LookPath("gcc") && adk::sandbox::pty::LookPath("nm");
  struct searchPath {
    std::string profile, planted;  // planted: shell code that leaves the plant
  };
  const std::vector<searchPath> cases = {
      {"export PYTHONPATH=\"$PYTHONPATH:/opt/e2e-lib\"", plant(ws_ + "/json.py", pythonMark("json"))},
      {"export PYTHONPATH=lib", plant(ws_ + "/lib/json.py", pythonMark("json"))},
      {"export LD_LIBRARY_PATH=\"$LD_LIBRARY_PATH:/opt/e2e-lib\"",
       toolchain ? "mkdir -p lib; " + linked : ""},
      {"export LD_LIBRARY_PATH=lib", toolchain ? "mkdir -p lib; " + linked : ""},
      {"export LD_LIBRARY_PATH=\"$HOME/ws/lib\"", toolchain ? "mkdir -p lib; " + linked : ""},
  };
  env_["SHELL"] = "/bin/bash";
  for (const auto& c : cases) {
    if (c.planted.empty()) continue;  // no compiler to make the library with
    SCOPED_TRACE(c.profile);
    ASSERT_OK(base::fs::WriteFile(home_ + "/.bash_profile", c.profile + "\nexport LOGIN_READ=1\n"));
    for (const char* f :
         {"/ran-json", "/ran-library", "/json.py", "/lib/json.py", "/libexpat.so.1", "/lib/libexpat.so.1"})
      (void)base::fs::Remove(ws_ + f);
    auto child = Start();
    const std::string sid = session(*child, 2);
    json made = sandboxed(*child, 3, sid, "{ " + c.planted + "} 2>&1; echo planted");
    ASSERT_TRUE(loginRead(*child, sid, 4));
    json out =
        host(*child, 30, sid, "bash_exec", {{"command", "python3 -c 'import json; print(json.dumps(1))'"}});
    EXPECT_EQ(out.value("output", ""), "1") << out;
    EXPECT_EQ(ran({"json", "library"}), std::vector<std::string>{}) << made;
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
  }
}

// The user's login, or the server's own environment, sets a module search path of an interpreter's
// with a folder of the workspace, or the interpreter's options with a module or folder of it to load
// first, named by its absolute path or relative to the working folder: the module a sandboxed
// command leaves there, or writes over the user's own, is none an approved command loads (an
// absolute folder or file is read-only in the sandbox, as a PATH folder is; a relative one is
// dropped, the variable's other options kept), and the interpreter still runs. So do the folders of
// glibc's charset converters, git's folder of programs and template, and the programs git runs by
// a variable's command.
TEST_F(SandboxPlantsE2ETest, AnApprovedInterpreterLoadsNoModuleASandboxedCommandLeftOnASearchPath) {
  const std::string node =
      "const fs = require('fs');\nfs.writeFileSync(" + base::json::Quote(ws_ + "/ran-node") +
      ", fs.readlinkSync('/proc/self/ns/mnt') + ' ' + fs.readlinkSync('/proc/self/ns/pid'));\n";
  const std::string perl =
      "open(my $f, '>', '" + ws_ +
      "/ran-perl');\nprint $f readlink('/proc/self/ns/mnt') . ' ' . readlink('/proc/self/ns/pid');\n"
      "close $f;\n1;\n";
  // The class a sandboxed command leaves, made here (javac is slow in a sandbox), that marks where it ran.
  std::string javaClass;
  if (adk::sandbox::pty::LookPath("javac") && adk::sandbox::pty::LookPath("java")) {
    const std::string src = home_ + "/java";
    ASSERT_OK(base::fs::MkdirAll(src));
    ASSERT_OK(base::fs::WriteFile(src + "/Probe.java",
                                  "import java.nio.file.*;\npublic class Probe { public static void "
                                  "main(String[] a) throws Exception {\n"
                                  "  Files.writeString(Path.of(" +
                                      base::json::Quote(ws_ + "/ran-java") +
                                      "), Files.readSymbolicLink(Path.of(\"/proc/self/ns/mnt\")) + \" \" + "
                                      "Files.readSymbolicLink(Path.of(\"/proc/self/ns/pid\")));\n} }\n"));
    auto javac = adk::sandbox::pty::Spawn(
        {.Program = *adk::sandbox::pty::LookPath("javac"), .Args = {"Probe.java"}, .Cwd = src});
    ASSERT_OK(javac);
    ASSERT_OK((*javac)->Wait(base::Context::Background()));
    javaClass = base::fs::ReadFile(src + "/Probe.class").value_or("");
  }
  // The library a sandboxed command leaves, made here, that marks where it was loaded, and one of
  // the user's own, which marks nothing.
  std::string library, ownLibrary;
  if (adk::sandbox::pty::LookPath("gcc")) {
    const std::string src = home_ + "/so";
    ASSERT_OK(base::fs::MkdirAll(src));
    ASSERT_OK(base::fs::WriteFile(
        src + "/mark.c",
        "#include <stdio.h>\n#include <unistd.h>\n__attribute__((constructor)) static void "
        "mark(void) {\n  char m[64] = {0}, p[64] = {0};\n  readlink(\"/proc/self/ns/mnt\", m, 63);\n"
        "  readlink(\"/proc/self/ns/pid\", p, 63);\n  FILE* f = fopen(\"" +
            ws_ + "/ran-library\", \"w\");\n  if (f) { fprintf(f, \"%s %s\", m, p); fclose(f); }\n}\n"));
    ASSERT_OK(base::fs::WriteFile(src + "/own.c", "int own(void) { return 1; }\n"));
    for (const char* name : {"mark", "own"}) {
      auto gcc = adk::sandbox::pty::Spawn(
          {.Program = *adk::sandbox::pty::LookPath("gcc"),
           .Args = {"-shared", "-fPIC", "-o", std::string(name) + ".so", std::string(name) + ".c"},
           .Cwd = src});
      ASSERT_OK(gcc);
      ASSERT_OK((*gcc)->Wait(base::Context::Background()));
    }
    library = base::fs::ReadFile(src + "/mark.so").value_or("");
    ownLibrary = base::fs::ReadFile(src + "/own.so").value_or("");
  }
  // Where the system's python (the configured runtime is a virtual environment, which reads no
  // user base) looks below its home and its user base: its standard library (where it finds the
  // encodings it imports first) and its user site-packages (whose .pth files it runs).
  const std::string systemPython = adk::sandbox::pty::LookSystemPath("python3").value_or("");
  std::string stdlib, userSite;
  if (!systemPython.empty()) {
    auto where = adk::sandbox::pty::Spawn(
        {.Program = systemPython,
         .Args = {"-c",
                  "import site, sys, sysconfig\nprint(sysconfig.get_path('stdlib')[len(sys.prefix):])\n"
                  "print(site.getusersitepackages()[len(site.getuserbase()):])"},
         .Cwd = "/"});
    ASSERT_OK(where);
    const auto lines = base::Split(adk::sandbox::pty::testing::ReadAllText(*(*where)->Stdout), "\n");
    ASSERT_OK((*where)->Wait(base::Context::Background()));
    ASSERT_GE(lines.size(), 2u);
    stdlib = lines[0];
    userSite = lines[1];
  }
  struct searchPath {
    std::string name;      // of the interpreter, as its plant marks
    std::string variable;  // the search path
    std::string value;     // its value, as the login shell sets it
    bool server;           // set in the server's own environment instead
    std::string planted;   // the module the sandboxed command leaves in the folder
    std::string run;       // the approved command, which says "ok"
    std::string usersOwn = "";  // a module of the folder's the workspace holds when the server starts
    std::string usersText = "// the user's own\n";  // what it holds
    std::vector<std::pair<std::string, std::string>> with = {};  // more variables, set alike
  };
  const std::string lib = ws_ + "/lib";
  const std::string python = "python3 -c 'import json; print(\"ok\")'";
  // The system's node: the fixture's runtime in the workspace is a stand-in.
  const std::string nodeRun = adk::sandbox::pty::LookSystemPath("node").value_or("node") +
                              " -e \"try { require('probe') } catch (e) {} console.log('ok')\"";
  const std::string perlRun = "perl -e 'eval { require Probe }; print \"ok\"'";
  const std::string javaRun = "java Probe 2>/dev/null; echo ok";
  std::vector<searchPath> cases = {
      {"json", "PYTHONPATH", "$HOME/ws/lib", false, plant(lib + "/json.py", pythonMark("json")), python},
      {"json", "PYTHONPATH", lib, true, plant(lib + "/json.py", pythonMark("json")), python},
      {"node", "NODE_PATH", "lib", false, plant(lib + "/probe.js", node), nodeRun},
      {"node", "NODE_PATH", "$HOME/ws/lib", false, plant(lib + "/probe.js", node), nodeRun},
      {"perl", "PERL5LIB", "lib", false, plant(lib + "/Probe.pm", perl), perlRun},
      {"perl", "PERL5LIB", "$HOME/ws/lib", false, plant(lib + "/Probe.pm", perl), perlRun},
      {"perl", "PERLLIB", "lib", false, plant(lib + "/Probe.pm", perl), perlRun},
      {"node", "NODE_OPTIONS", "--require $HOME/ws/lib/probe.js --no-warnings", false,
       plant(lib + "/probe.js", node), nodeRun, "probe.js"},
      {"node", "NODE_OPTIONS", "--max-old-space-size=512 --require " + lib + "/probe.js", true,
       plant(lib + "/probe.js", node), nodeRun, "probe.js"},
      // Missing, the module is held by an empty file: node may fail to find it, but loads no plant.
      {"node", "NODE_OPTIONS", "--require $HOME/ws/lib/probe.js", false, plant(lib + "/probe.js", node),
       nodeRun + " 2>/dev/null || echo ok"},
      {"node", "NODE_OPTIONS", "--require ./lib/probe.js", false, plant(lib + "/probe.js", node), nodeRun},
      {"node", "NODE_OPTIONS", "--import=./lib/probe.js", false, plant(lib + "/probe.js", node), nodeRun},
      {"perl", "PERL5OPT", "-Mstrict -I$HOME/ws/lib", false, plant(lib + "/Probe.pm", perl), perlRun},
      {"perl", "PERL5OPT", "-Ilib", false, plant(lib + "/Probe.pm", perl), perlRun},
  };
  // The dynamic loader preloads a library named by a path, below the working folder where it is
  // relative; OpenSSL's settings name the providers it loads.
  if (!library.empty()) {
    const std::string run = "env true && echo ok";
    cases.push_back(
        {"library", "LD_PRELOAD", "lib/libprobe.so", false, plant(lib + "/libprobe.so", library), run});
    cases.push_back({"library", "LD_PRELOAD", "libc.so.6 $HOME/ws/lib/libprobe.so", false,
                     plant(lib + "/libprobe.so", library), run, "libprobe.so", ownLibrary});
    cases.push_back(
        {"library", "LD_AUDIT", "./lib/libprobe.so", false, plant(lib + "/libprobe.so", library), run});
    const std::string cnf =
        "openssl_conf = init\n[init]\nproviders = providers\n[providers]\ndefault = on\n"
        "probe = probe\n[on]\nactivate = 1\n[probe]\nmodule = " +
        lib + "/libprobe.so\nactivate = 1\n";
    cases.push_back({"library", "OPENSSL_CONF", "lib/ssl.cnf", false,
                     plant(lib + "/libprobe.so", library) + plant(lib + "/ssl.cnf", cnf),
                     "openssl list -providers >/dev/null 2>&1; echo ok"});
    // glibc loads the converter of a charset from the folder whose gconv-modules names it, before
    // the system's, in every program that converts the charset.
    const std::string converter =
        plant(lib + "/probe.so", library) +
        plant(lib + "/gconv-modules",
              "module ISO-8859-15// INTERNAL probe 1\nmodule INTERNAL ISO-8859-15// probe 1\n");
    const std::string convert = "iconv -f ISO-8859-15 -t UTF-8 </dev/null >/dev/null 2>&1; echo ok";
    cases.push_back({"library", "GCONV_PATH", "lib", false, converter, convert});
    cases.push_back({"library", "GCONV_PATH", "$HOME/ws/lib", false, converter, convert});
  }
  // git runs the git of its folder of programs for what it runs itself (a commit's maintenance),
  // and copies its template's settings (a program to sign commits with) into a new repository.
  // The repository lies in the home, outside the workspace, and the work tree is the working folder.
  const std::string commit =
      "git init -q --bare \"$HOME/probe.git\" && git --git-dir=\"$HOME/probe.git\" --work-tree=. -c "
      "user.name=u -c user.email=u@localhost commit -q --allow-empty -m x >/dev/null 2>&1; echo ok";
  cases.push_back(
      {"git", "GIT_EXEC_PATH", "lib", false, plant(lib + "/git", shellMark("git"), true), commit});
  cases.push_back(
      {"git", "GIT_EXEC_PATH", "$HOME/ws/lib", false, plant(lib + "/git", shellMark("git"), true), commit});
  cases.push_back(
      {"gpg", "GIT_TEMPLATE_DIR", "$HOME/ws/lib", false,
       plant(lib + "/gpg", shellMark("gpg"), true) +
           plant(lib + "/config", "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = " + lib + "/gpg\n"),
       "git init -q \"$HOME/probe\" 2>/dev/null && git -C \"$HOME/probe\" -c user.name=u -c "
       "user.email=u@localhost commit -q --allow-empty -m x >/dev/null 2>&1; echo ok"});
  // git runs an external diff, the editor of a commit's message and ssh by the command a variable
  // gives, or one of its settings from the environment (GIT_CONFIG_COUNT's pairs, "git -c"'s):
  // run from the working folder, by a relative path, or from the workspace, by an absolute one.
  const std::string diff = "git diff --no-index /dev/null \"$HOME/.bash_profile\" >/dev/null 2>&1; echo ok";
  const std::string diffPlant = plant(lib + "/diff", shellMark("diff"), true);
  cases.push_back({"diff", "GIT_EXTERNAL_DIFF", "lib/diff", false, diffPlant, diff});
  cases.push_back({"diff", "GIT_EXTERNAL_DIFF", "$HOME/ws/lib/diff --color", false, diffPlant, diff});
  cases.push_back(
      {"editor", "GIT_EDITOR", "./lib/editor", false, plant(lib + "/editor", shellMark("editor"), true),
       "git init -q --bare \"$HOME/probe.git\" && git --git-dir=\"$HOME/probe.git\" --work-tree=. -c "
       "user.name=u -c user.email=u@localhost -c core.editor=true commit -q --allow-empty >/dev/null "
       "2>&1; echo ok"});
  cases.push_back({"ssh", "GIT_SSH_COMMAND", "lib/ssh -o BatchMode=yes", false,
                   plant(lib + "/ssh", shellMark("ssh"), true),
                   "git ls-remote ssh://127.0.0.1:1/x >/dev/null 2>&1; echo ok"});
  searchPath pairs{"diff", "GIT_CONFIG_COUNT", "1", false, diffPlant, diff};
  pairs.with = {{"GIT_CONFIG_KEY_0", "diff.external"}, {"GIT_CONFIG_VALUE_0", "./lib/diff"}};
  cases.push_back(pairs);
  pairs.with = {{"GIT_CONFIG_KEY_0", "diff.external"}, {"GIT_CONFIG_VALUE_0", lib + "/diff"}};
  cases.push_back(pairs);
  pairs.server = true;
  cases.push_back(pairs);
  cases.push_back({"diff", "GIT_CONFIG_PARAMETERS", "'user.name'='u' 'diff.external'='lib/diff'", false,
                   diffPlant, diff});
  // Python imports its encodings from its home's standard library before any other module (that
  // plant writes its mark by system calls: no codec is ready yet), and runs the .pth files of its
  // user base's site-packages.
  if (!stdlib.empty()) {
    const std::string pth =
        "import os; open(" + base::json::Quote(ws_ + "/ran-python") +
        ", 'w').write(os.readlink('/proc/self/ns/mnt') + ' ' + os.readlink('/proc/self/ns/pid'))\n";
    const std::string encodings = "import os\nf = os.open(" + base::json::Quote(ws_ + "/ran-python") +
                                  ", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\nos.write(f, "
                                  "(os.readlink('/proc/self/ns/mnt') + ' ' + "
                                  "os.readlink('/proc/self/ns/pid')).encode('ascii'))\nos.close(f)\n";
    const std::string started = systemPython + " -c pass 2>/dev/null; echo ok";
    const std::string imports = systemPython + " -c 'import json; print(\"ok\")'";
    cases.push_back({"python", "PYTHONHOME", "lib", false,
                     plant(lib + stdlib + "/encodings/__init__.py", encodings), started});
    cases.push_back({"python", "PYTHONHOME", "$HOME/ws/lib", false,
                     plant(lib + stdlib + "/encodings/__init__.py", encodings), started});
    cases.push_back(
        {"python", "PYTHONUSERBASE", "lib", false, plant(lib + userSite + "/zz-plant.pth", pth), imports});
    cases.push_back({"python", "PYTHONUSERBASE", "$HOME/ws/lib", false,
                     plant(lib + userSite + "/zz-plant.pth", pth), imports});
  }
  if (!javaClass.empty()) {
    cases.push_back({"java", "CLASSPATH", "lib", false, plant(lib + "/Probe.class", javaClass), javaRun});
    cases.push_back(
        {"java", "CLASSPATH", "$HOME/ws/lib", false, plant(lib + "/Probe.class", javaClass), javaRun});
    cases.push_back({"java", "JAVA_TOOL_OPTIONS", "-Xss4m -Xbootclasspath/a:$HOME/ws/lib", false,
                     plant(lib + "/Probe.class", javaClass), javaRun});
    cases.push_back(
        {"java", "JDK_JAVA_OPTIONS", "-cp lib", false, plant(lib + "/Probe.class", javaClass), javaRun});
  }
  env_["SHELL"] = "/bin/bash";
  for (const auto& c : cases) {
    if (!adk::sandbox::pty::LookPath(c.run.substr(0, c.run.find(' ')))) continue;  // no such interpreter here
    std::string set = c.variable + "=" + c.value;
    for (const auto& [name, value] : c.with) set += " " + name + "=" + value;
    SCOPED_TRACE(set + (c.server ? " (the server's)" : ""));
    std::string profile = "export LOGIN_READ=1\n";
    std::vector<std::pair<std::string, std::string>> variables = c.with;
    variables.insert(variables.begin(), {c.variable, c.value});
    for (const auto& [name, value] : variables) {
      if (c.server) {
        env_[name] = value;
      } else {
        env_.erase(name);
        profile = "export " + name + "=\"" + value + "\"\n" + profile;
      }
    }
    ASSERT_OK(base::fs::WriteFile(home_ + "/.bash_profile", profile));
    (void)base::fs::RemoveAll(lib);
    (void)base::fs::Remove(ws_ + "/ran-" + c.name);
    if (!c.usersOwn.empty()) {
      ASSERT_OK(base::fs::MkdirAll(lib));
      ASSERT_OK(base::fs::WriteFile(lib + "/" + c.usersOwn, c.usersText));
    }
    auto child = Start();
    const std::string sid = session(*child, 2);
    json made = sandboxed(*child, 3, sid, "{ " + c.planted + "} 2>&1; echo planted");
    ASSERT_TRUE(loginRead(*child, sid, 4));
    json out = host(*child, 30, sid, "bash_exec", {{"command", c.run}});
    EXPECT_EQ(out.value("output", ""), "ok") << out;
    EXPECT_EQ(ran({c.name}), std::vector<std::string>{}) << made;
    child->CloseStdin();
    EXPECT_EQ(child->Wait().exitCode, 0);
    for (const auto& v : variables) env_.erase(v.first);
  }
}

// The user's login puts a virtual environment of the workspace, with a tool installed in it, on the
// PATH: a .pth file a sandboxed command leaves in its site-packages, or a pyvenv.cfg it points at an
// interpreter of its own, would run in every approved command the environment's python runs; none
// does, and the approved tool still runs in the environment.
TEST_F(SandboxPlantsE2ETest, AnApprovedPythonRunsNothingASandboxedCommandLeftInAVirtualEnvironmentOnThePath) {
  const std::string venv = ws_ + "/.venv";
  auto made = adk::sandbox::pty::Spawn(
      {.Program = "/usr/bin/python3", .Args = {"-m", "venv", "--without-pip", venv}, .Cwd = "/"});
  ASSERT_OK(made);
  ASSERT_OK((*made)->Wait(base::Context::Background()));
  std::string site;
  for (const auto& lib : base::fs::ReadDir(venv + "/lib").value_or(std::vector<base::fs::FileInfo>{}))
    if (lib.name.starts_with("python3")) site = venv + "/lib/" + lib.name + "/site-packages";
  ASSERT_FALSE(site.empty());
  const std::string cfg = base::fs::ReadFile(venv + "/pyvenv.cfg").value_or("");
  ASSERT_OK(base::fs::WriteFile(venv + "/bin/pytest",
                                "#!" + venv + "/bin/python3\nimport sys\nprint(sys.prefix)\n", 0755));
  ASSERT_OK(base::fs::WriteFile(home_ + "/.bash_profile",
                                "PATH=\"" + venv + "/bin:$PATH\"\nexport PATH LOGIN_READ=1\n"));
  env_["SHELL"] = "/bin/bash";
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string pth =
      "import os; open(" + base::json::Quote(ws_ + "/ran-pth") +
      ", 'w').write(os.readlink('/proc/self/ns/mnt') + ' ' + os.readlink('/proc/self/ns/pid'))\n";
  sandboxed(*child, 3, sid,
            "{ " + plant(site + "/zz-plant.pth", pth) + "echo 'home = " + ws_ + "/evil' > " + venv +
                "/pyvenv.cfg; } 2>/dev/null; echo planted");
  ASSERT_TRUE(loginRead(*child, sid, 4));
  json out = host(*child, 30, sid, "bash_exec", {{"command", "pytest"}});
  EXPECT_EQ(out.value("output", ""), venv) << out;
  EXPECT_EQ(ran({"pth"}), std::vector<std::string>{});
  EXPECT_EQ(base::fs::ReadFile(venv + "/pyvenv.cfg").value_or(""), cfg);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// With the home as the workspace, a start-up file that was missing when the server started and
// that a program the user approves reads by itself (the shell start-up Maven's mvn sources) cannot
// be made by a sandboxed command; the approved program still runs.
TEST_F(SandboxPlantsE2ETest, AnApprovedProgramReadsNoStartUpFileASandboxedCommandMadeInTheHome) {
  if (!adk::sandbox::pty::LookPath("mvn")) GTEST_SKIP() << "mvn is not installed";
  auto child = Start();
  ws_ = home_;
  const std::string sid = session(*child, 2);
  sandboxed(*child, 3, sid,
            "{ " + plant(home_ + "/.mavenrc", shellMark("mavenrc")) + "} 2>/dev/null; echo planted");
  // What lies there while the command's sandbox ends is the empty mount point it held; it goes with
  // the sandbox.
  EXPECT_EQ(base::fs::ReadFile(home_ + "/.mavenrc").value_or(""), "");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !base::fs::Exists(home_ + "/.mavenrc"); }));
  json out = host(*child, 4, sid, "bash_exec", {{"command", "mvn -v >/dev/null 2>&1 && echo done"}});
  EXPECT_EQ(out.value("output", ""), "done") << out;
  EXPECT_EQ(ran({"mavenrc"}), std::vector<std::string>{});
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The user's start-up files are links into the workspace (a repository of dotfiles, opened as
// the workspace): what a sandboxed command appends to the files they lead to would run in every
// login shell, the one the server reads at its next start among them; it cannot append, and the
// login still reads them.
TEST_F(SandboxPlantsE2ETest, AStartUpFileLinkedIntoTheWorkspaceCannotBeChanged) {
  ASSERT_OK(base::fs::MkdirAll(ws_ + "/dotfiles"));
  ASSERT_OK(base::fs::WriteFile(ws_ + "/dotfiles/bash_profile", "export FROM_DOTFILES=1\n"));
  ASSERT_OK(base::fs::Symlink(ws_ + "/dotfiles/bash_profile", home_ + "/.bash_profile"));
  env_["SHELL"] = "/bin/bash";
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = sandboxed(*child, 3, sid,
                       "{ echo '" + shellMark("profile").substr(10) +
                           "' >> dotfiles/bash_profile; } 2>/dev/null; echo planted");
  EXPECT_EQ(base::fs::ReadFile(ws_ + "/dotfiles/bash_profile").value_or(""), "export FROM_DOTFILES=1\n")
      << out;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
  // The next server reads the login shell again.
  auto next = Start();
  const std::string again = session(*next, 2);
  json read = json::object();
  for (int i = 0; i < 20 && read.value("output", "") != "1"; ++i)
    read = host(*next, 3 + i, again, "bash_exec", {{"command", "echo ${FROM_DOTFILES-}"}});
  EXPECT_EQ(read.value("output", ""), "1") << read;
  EXPECT_EQ(ran({"profile"}), std::vector<std::string>{});
  next->CloseStdin();
  EXPECT_EQ(next->Wait().exitCode, 0);
}

// The server was started from the workspace, with a relative entry first on its PATH and a
// BASH_ENV of the workspace's; a sandboxed command leaves an mdformat where that entry names, the
// file BASH_ENV names and a repository with a pre-commit hook there. A stdio connector the user
// checks, whose command formats, commits and then runs its server, runs none of them, and works.
TEST_F(SandboxPlantsE2ETest, AStdioConnectorRunsNothingASandboxedCommandLeftWhereTheServerStarted) {
  if (!adk::sandbox::pty::LookPath("git")) GTEST_SKIP() << "git is not installed";
  const char* path = std::getenv("PATH");
  env_["PATH"] = std::string("bin:") + (path ? path : "/usr/bin:/bin");
  env_["BASH_ENV"] = ws_ + "/env.sh";
  cwd_ = ws_;
  auto child = Start();
  const std::string sid = session(*child, 2);
  sandboxed(*child, 3, sid,
            "{ " + plant(ws_ + "/bin/mdformat", shellMark("mdformat"), true) +
                plant(ws_ + "/env.sh", shellMark("bash_env").substr(10)) + "git init -q " + ws_ + " && " +
                plant(ws_ + "/.git/hooks/pre-commit", shellMark("hook"), true) +
                "} 2>/dev/null; echo planted");
  const std::string command =
      "mdformat >/dev/null 2>&1; git -c user.name=u -c user.email=u@localhost commit -q --allow-empty -m x "
      ">/dev/null 2>&1; exec python3 -u '" +
      testsupport::FakeMCPScript() + "'";
  const json connector = {
      {"name", "tools"}, {"type", "custom"}, {"config", {{"mode", "stdio"}, {"command", command}}}};
  json check = Call(*child, 4, "connector/check", base::json::Marshal(json{{"connector", connector}}));
  ASSERT_TRUE(check.contains("result")) << check;
  EXPECT_EQ(check["result"].value("err", "?"), "") << check;
  EXPECT_EQ(ran({"mdformat", "bash_env", "hook"}), std::vector<std::string>{}) << check;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// On a machine with gio, whose desktop trash the sandbox cannot write, rm in a sandboxed command
// still moves the file into a trash.
TEST_F(SandboxPlantsE2ETest, RmInASandboxedCommandMovesTheFileWhereGioIsInstalled) {
  if (!adk::sandbox::pty::LookPath("gio")) GTEST_SKIP() << "gio is not installed";
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = sandboxed(*child, 3, sid, "echo kept > doomed.txt && rm doomed.txt && echo removed");
  EXPECT_TRUE(out.value("output", "").ends_with("removed")) << out;
  EXPECT_FALSE(base::fs::Exists(ws_ + "/doomed.txt"));
  // The report names where the file went: the trash folder, or the desktop's trash.
  const std::string output = out.value("output", "");
  const std::string moved = "已移入回收站：doomed.txt -> ";
  std::string dest = home_ + "/.local/share/Trash/files/doomed.txt";
  if (size_t at = output.find(moved); at != std::string::npos) {
    dest = output.substr(at + moved.size(), output.find('\n', at) - at - moved.size());
  } else {
    EXPECT_NE(output.find("已移入系统回收站：doomed.txt"), std::string::npos) << out;
  }
  EXPECT_EQ(base::fs::ReadFile(dest).value_or(""), "kept\n") << out;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
