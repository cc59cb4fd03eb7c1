#include "adk/extagent/toolpack/bash/python_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/extagent/toolpack/bash/runs.h"
#include "adk/sandbox/landlock/landlock.h"
#include "base/strings.h"
#include "testsupport/temp_dir.h"

namespace adk::extagent::toolpack::bash {
namespace {

bool haveWorker() { return ::access("/usr/bin/python3", X_OK) == 0; }

// shown writes a reading as one line: each call's argv (joined by spaces), "sh:TEXT" or "?", then
// "opaque" when it is.
std::string shown(const PythonReading& r) {
  std::vector<std::string> parts;
  for (const auto& c : r.Calls)
    parts.push_back(c.Dynamic ? "?" : c.Shell ? "sh:" + *c.Shell : base::Join(c.Argv, " "));
  if (r.Opaque) parts.push_back("opaque");
  return base::Join(parts, " | ");
}

// Python's own parser follows the names a program gives what starts processes, also where a
// reading of the text alone loses them, and reads a plain program as starting nothing.
TEST(PythonAstWorkerTest, ReadsTheProcessesAProgramStartsUnderEveryName) {
  if (!haveWorker()) GTEST_SKIP() << "no /usr/bin/python3";
  PythonAstWorker worker;
  const auto ctx = base::Context::Background();
  struct {
    std::string program, want;
  } cases[] = {
      {"import subprocess; x = subprocess; x.run(['rm', 'v.txt'])", "rm v.txt"},
      {"from subprocess import \\\n    run as r\nr(['rm', '-rf', 'x'])", "rm -rf x"},
      {"import subprocess\nprint(subprocess.run(['git', 'status'], capture_output=True).stdout)", "git status"},
      {"import os\nrun = getattr(os, 'system')\nrun('ls -l')", "sh:ls -l"},
      {"__import__('os').system('sudo true')", "sh:sudo true"},
      {"import sys; sys.modules['os'].system('id')", "sh:id"},
      {"import os; os.execvp('git', ['git', 'log'])", "git log"},
      {"import os; os.execl('/bin/ls', 'ls', '-l')", "/bin/ls -l"},
      {"import subprocess as sp; sp.Popen('make all', shell=True)", "sh:make all"},
      {"import subprocess; subprocess.run(f'rm {name}', shell=True)", "?"},
      {"import os; n = 'system'; getattr(os, n)('x')", "opaque"},
      {"import subprocess; todo = [subprocess.run]", "opaque"},
      {"exec('import os')", "opaque"},
      {"print(open('/etc/hostname').read())", ""},
  };
  for (const auto& c : cases) {
    auto r = worker.Read(ctx, c.program);
    ASSERT_TRUE(r) << c.program;
    EXPECT_EQ(shown(*r), c.want) << c.program;
  }
}

// One process answers every program; one that died is started again by the next program, and a
// program Python cannot parse is left to the lister's own reader.
TEST(PythonAstWorkerTest, IsKeptAcrossProgramsAndStartedAgainAfterItDied) {
  if (!haveWorker()) GTEST_SKIP() << "no /usr/bin/python3";
  PythonAstWorker worker;
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(worker.Read(ctx, "import os"));
  const int pid = worker.PID();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(worker.Read(ctx, "import os; os.system('ls')"));
  EXPECT_EQ(worker.PID(), pid);
  EXPECT_FALSE(worker.Read(ctx, "def f(:")) << "unparsable: no answer";
  EXPECT_EQ(worker.PID(), pid);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The first program after the death may meet the dead worker; a later one is answered anew.
  (void)worker.Read(ctx, "import os");
  auto r = worker.Read(ctx, "import os as o; o.system('ls')");
  ASSERT_TRUE(r);
  EXPECT_EQ(shown(*r), "sh:ls");
  EXPECT_NE(worker.PID(), pid);
  EXPECT_FALSE(worker.Read(ctx, std::string("print('\xff')"))) << "not UTF-8: no answer";
}

// The worker runs where it can write no file but the null device and reach no TCP port: a
// stand-in for the interpreter, started as the worker is, answers what it could do as the calls
// of its reply.
TEST(PythonAstWorkerTest, ItsProcessWritesNothingButTheNullDeviceAndConnectsNowhere) {
  if (!haveWorker()) GTEST_SKIP() << "no /usr/bin/python3";
  if (sandbox::landlock::ABI() < sandbox::landlock::NetworkABI)
    GTEST_SKIP() << "this kernel's Landlock (ABI " << sandbox::landlock::ABI()
                 << ") cannot refuse the network";
  testsupport::TempDir dir;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {.s_addr = htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string standIn = dir.Join("python3");
  {
    std::ofstream f(standIn);
    f << "#!/usr/bin/python3 -I\n"
         "import json, socket\n"
         "def attempt(name, f):\n"
         "    try:\n"
         "        f()\n"
         "        return name + '=done'\n"
         "    except OSError:\n"
         "        return name + '=refused'\n"
         "def write(path):\n"
         "    with open(path, 'w') as f: f.write('x')\n"
         "got = [attempt('file', lambda: write('"
      << dir.Join("planted")
      << "')),\n"
         "       attempt('null', lambda: write('/dev/null')),\n"
         "       attempt('tcp', lambda: socket.create_connection(('127.0.0.1', "
      << ntohs(addr.sin_port)
      << "), 2))]\n"
         "ch = socket.socket(fileno=3)\n"
         "ch.recv(65536)\n"
         "reply = {'calls': [{'argv': got, 'shell': None, 'dynamic': False}], 'opaque': False, 'unread': "
         "False}\n"
         "ch.sendall((json.dumps(reply) + '\\n').encode())\n";
  }
  ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
  PythonAstWorker worker({.Python = standIn, .AnswerLimit = std::chrono::seconds(10)});
  auto r = worker.Read(base::Context::Background(), "import os");
  ::close(listener);
  ASSERT_TRUE(r) << "the stand-in answers";
  EXPECT_EQ(shown(*r), "file=refused null=done tcp=refused");
  EXPECT_NE(::access(dir.Join("planted").c_str(), F_OK), 0) << "nothing written";
}

// The lister judges what the worker read as it judges any run; without a worker (no interpreter
// there) it falls back to its own reader, which asks where it is unsure.
TEST(PythonAstWorkerTest, TheListerRunsWhatTheWorkerReadAndFallsBackWithoutIt) {
  PythonAstWorker missing({.Python = "/nonexistent/python3"});
  const auto ctx = base::Context::Background();
  EXPECT_FALSE(missing.Read(ctx, "import os"));
  auto names = [](const ScriptRuns& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Others) out.push_back(c.Name + (c.Args.empty() ? "" : " " + base::Join(c.Args, " ")));
    return base::Join(out, ", ");
  };
  const std::string opaque = "python3 -c 'import os; n = \"system\"; getattr(os, n)(\"x\")'";
  auto fallback = ListRuns(ctx, opaque, &missing);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(names(*fallback), "") << "the unknown run has an empty name";
  ASSERT_EQ(fallback->Others.size(), 1u);
  EXPECT_TRUE(fallback->Others[0].NameDynamic);
  if (!haveWorker()) GTEST_SKIP() << "no /usr/bin/python3";
  PythonAstWorker worker;
  const std::string aliased = "python3 -c 'import subprocess; x = subprocess; x.run([\"rm\", \"v.txt\"])'";
  auto own = ListRuns(ctx, aliased, nullptr);
  ASSERT_TRUE(own);
  EXPECT_EQ(names(*own), "") << "the lister's own reader misses the alias";
  auto read = ListRuns(ctx, aliased, &worker);
  ASSERT_TRUE(read);
  EXPECT_EQ(names(*read), "rm v.txt");
  auto checked = New(checker::NewDefaultChain(true), nullptr, std::make_shared<PythonAstWorker>())
                     ->Check(ctx, "python3 - <<'EOF'\nimport subprocess as s\nx = s\nx.call(['rm', 'v.txt'])\nEOF", {});
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->Blocked()) << "an rm the program starts is judged";
  auto plain = New(checker::NewDefaultChain(true), nullptr, std::make_shared<PythonAstWorker>())
                   ->Check(ctx, "python3 -c 'import subprocess; print(subprocess.run([\"git\", \"status\"]))'", {});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Blocked()) << "a plain read runs";
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash
