// The hang report of a test binary: when the test command gives each entry a time limit
// (QUILLO_TEST_TIMEOUT, seconds, which scripts/test exports), a process still running a tenth of
// that limit before it ends writes, to its error stream, the test it is in, the processes it
// started (state, what each waits in, its system call and command line) and the stack of each of
// its threads (gdb, where the machine has it). The limit's kill leaves nothing but the last lines
// of output; this report says where a test hung. Linked into every test binary; nothing happens
// where the variable is unset (a test binary run by hand).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The descendants of pid, each with its parent, from /proc.
std::vector<std::pair<int, int>> descendants(int root) {
  std::map<int, std::vector<int>> children;
  auto entries = base::fs::ReadDir("/proc");
  if (!entries) return {};
  for (const auto& e : *entries) {
    const int pid = std::atoi(e.name.c_str());
    if (pid <= 0) continue;
    // The parent is the fourth field, after the command's name in parentheses.
    const std::string stat = firstLine(base::Sprintf("/proc/%d/stat", pid));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(pid);
  }
  std::vector<std::pair<int, int>> out;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      out.emplace_back(c, p);
      todo.push_back(c);
    }
  }
  return out;
}

std::string describe(int pid, int parent) {
  std::string cmd = base::fs::ReadFile(base::Sprintf("/proc/%d/cmdline", pid)).value_or("");
  for (char& ch : cmd)
    if (ch == '\0') ch = ' ';
  if (cmd.size() > 300) cmd = cmd.substr(0, 300) + "...";
  std::string state;
  for (std::ifstream in(base::Sprintf("/proc/%d/status", pid)); std::getline(in, state);)
    if (state.starts_with("State:")) break;
  return base::Sprintf("  pid %d (parent %d) %s, waits in %s, system call: %s\n    %s\n", pid, parent,
                       std::string(base::TrimSpace(state.substr(state.find(':') + 1))),
                       firstLine(base::Sprintf("/proc/%d/wchan", pid)),
                       firstLine(base::Sprintf("/proc/%d/syscall", pid)), cmd);
}

// The stacks of the threads of process pid, from gdb, within seconds.
void stacks(int pid, int seconds) {
  const std::string target = std::to_string(pid);
  std::vector<std::string> args = {"timeout", std::to_string(seconds), "gdb", "-batch", "-nx", "-p", target,
                                   "-ex", "set pagination off", "-ex", "thread apply all bt 40"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t debugger = -1;
  const int err = posix_spawnp(&debugger, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    say(base::Sprintf("hang report: no stacks (%s)\n", std::strerror(err)));
    return;
  }
  int status = 0;
  while (::waitpid(debugger, &status, 0) < 0 && errno == EINTR) {
  }
}

// ownServers are the children of this process that are other programs of this build (the servers a
// whole-program test started): their executables lie in the folder the test binary's folder is in
// (a child that is this binary, as the process loop's guard, is none). Where a test hangs on a
// server, its threads say where the server waits.
std::vector<int> ownServers(const std::vector<std::pair<int, int>>& kids) {
  std::vector<int> out;
  auto self = base::fs::Readlink("/proc/self/exe");
  if (!self) return out;
  const std::string root = base::fs::Dir(base::fs::Dir(*self)) + "/";
  for (const auto& [pid, parent] : kids) {
    if (parent != ::getpid()) continue;
    auto exe = base::fs::Readlink(base::Sprintf("/proc/%d/exe", pid));
    if (exe && *exe != *self && exe->starts_with(root)) out.push_back(pid);
  }
  return out;
}

// What the report says of the test running; never freed, since the watching thread may read it
// while the process ends.
struct Watched {
  std::mutex mu;
  std::string test = "(before the first test)";
  Clock::time_point testStart = Clock::now();
};

void watch(Watched* w, Clock::time_point due, std::chrono::seconds after) {
  // The report is due at one time, and the process usually ends before it.
  std::this_thread::sleep_until(due);
  std::unique_lock l(w->mu);
  const auto inTest = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - w->testStart);
  std::string text = base::Sprintf(
      "\nhang report: this process has run for %d s, near its time limit; %s has run for %d s\n",
      static_cast<int>(after.count()), w->test, static_cast<int>(inTest.count()));
  l.unlock();
  const auto kids = descendants(::getpid());
  text += base::Sprintf("hang report: %d processes started by this one\n", static_cast<int>(kids.size()));
  for (const auto& [pid, parent] : kids) text += describe(pid, parent);
  say(text);
  // The servers' threads first (a whole-program test waits on them), a few seconds each, then this
  // process's: the time limit's kill comes a tenth of the limit after the report began.
  std::vector<int> servers = ownServers(kids);
  if (servers.size() > 2) servers.resize(2);
  for (int pid : servers) {
    say(base::Sprintf("hang report: the threads of server %d\n", pid));
    stacks(pid, 10);
  }
  // A debugger started by this process may attach to it where the system lets only a process's
  // ancestors trace it.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  say("hang report: the threads of this process\n");
  stacks(::getpid(), 60);
  say("hang report: end\n");
}

class HangReport : public ::testing::EmptyTestEventListener {
 public:
  explicit HangReport(Watched* w) : w_(w) {}
  void OnTestStart(const ::testing::TestInfo& t) override {
    std::lock_guard l(w_->mu);
    w_->test = std::string(t.test_suite_name()) + "." + t.name();
    w_->testStart = Clock::now();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard l(w_->mu);
    w_->test = "(between tests)";
  }

 private:
  Watched* w_;
};

// Registered before main runs; the listeners own the listener, the watching thread only Watched.
[[maybe_unused]] const bool registered = [] {
  const char* limit = std::getenv("QUILLO_TEST_TIMEOUT");
  const int seconds = limit ? std::atoi(limit) : 0;
  if (seconds < 10) return false;
  static Watched* const w = new Watched;
  const auto after = std::chrono::seconds(seconds - std::max(seconds / 10, 5));
  // The watch lasts as long as the process: its thread is never joined, nor destroyed.
  static std::thread* const watcher = new std::thread(watch, w, Clock::now() + after, after);
  (void)watcher;
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangReport(w));
  return true;
}();

}  // namespace
}  // namespace testsupport
