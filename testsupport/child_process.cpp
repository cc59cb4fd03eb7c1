#include "testsupport/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "base/fs.h"

extern char** environ;

namespace testsupport {

namespace {

// Variables the program reads for its configuration; a child gets only what a test gives it.
bool isConfigVariable(std::string_view key) {
  return key.starts_with("ZLOG_") || key.starts_with("QUILLO_") || key == "ZIM_APP_LOG_DIR" ||
         key == "log_dir" || key == "TRACE_ID" || key == "HOME" || key.starts_with("PAPYRA_") ||
         key == "ORVANE_DOCS_TOKEN" || key == "TMP_QU_UUID" || key == "VELO_SID" || key == "velo_sid" ||
         key == "QVO_SID" || key == "qvo_sid" || key == "XDG_CONFIG_HOME" || key == "WEBDESK_BRANCH" ||
         key == "AGENT";
}

}  // namespace

std::string BinaryPath(const std::string& name) {
  const char* dir = std::getenv("QUILLO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/bin/" + name;
}

std::string SanitizerRuntime() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.find("/libasan.so", at) != std::string::npos) return line.substr(at);
  }
  return "";
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd) {
  // A child that exits without reading its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    if (!isConfigVariable(key) && !env.contains(std::string(key))) envStrings.emplace_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  // A program named relative to the test's folder is found there, wherever the child starts.
  const std::string program = cwd.empty() ? path : base::fs::Abs(path).value_or(path);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::WriteStdin(const std::string& data) {
  std::string_view rest = data;
  while (!rest.empty() && in_ >= 0) {
    ssize_t n = write(in_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::CloseStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && kill(pid_, sig) == 0) sent_ = sig;
}

bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0 && err_ < 0) return false;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return true;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int n = poll(fds, 2, static_cast<int>(left.count()));
  if (n <= 0) return true;
  int* fdsRef[2] = {&out_, &err_};
  std::string* texts[2] = {&outText_, &errText_};
  for (int i = 0; i < 2; ++i) {
    if (*fdsRef[i] < 0 || fds[i].revents == 0) continue;
    char buf[8192];
    ssize_t got = read(*fdsRef[i], buf, sizeof buf);
    if (got > 0) {
      texts[i]->append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(*fdsRef[i]);
      *fdsRef[i] = -1;
    }
  }
  return true;
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (errText_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(deadline)) return errText_.find(text) != std::string::npos;
  }
  return true;
}

bool ChildProcess::WaitForStdout(const std::string& text, std::chrono::seconds bound) {
  return WaitForStdoutFrom(text, 0, bound);
}

bool ChildProcess::WaitForStdoutFrom(const std::string& text, size_t from, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (outText_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(deadline)) return outText_.find(text, from) != std::string::npos;
  }
  return true;
}

bool ChildProcess::WaitForMoreStdout(std::chrono::milliseconds bound) {
  const size_t from = outText_.size();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (outText_.size() == from) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(deadline)) return outText_.size() > from;
  }
  return true;
}

ChildResult ChildProcess::Wait(std::chrono::seconds bound) {
  ChildResult r;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline && pump(deadline)) {
  }
  if (out_ >= 0 || err_ >= 0) {
    r.timedOut = true;
    kill(pid_, SIGKILL);
  }
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
    if (WIFEXITED(status)) {
      r.exited = true;
      r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
      // A child that crashed (no test sent it that signal) says so in the test's output with the
      // end of what it wrote to its standard error (a sanitizer's report, say), whatever the test
      // then checks of it.
      const int crash[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
      if (r.signal != sent_ && std::find(std::begin(crash), std::end(crash), r.signal) != std::end(crash)) {
        constexpr size_t tail = 16 * 1024;
        const size_t from = errText_.size() > tail ? errText_.size() - tail : 0;
        ADD_FAILURE() << "child " << pid_ << " ended by signal " << r.signal << " (" << strsignal(r.signal)
                      << "); the end of its standard error:\n"
                      << std::string_view(errText_).substr(from);
      } else if (r.signal != sent_ && !r.timedOut) {
        // Any other signal the test did not send is told, for whoever reads a failure later.
        std::cerr << "child " << pid_ << " ended by signal " << r.signal << " (" << strsignal(r.signal) << ")\n";
      }
    }
  }
  pid_ = -1;
  r.out = outText_;
  r.err = errText_;
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace testsupport
