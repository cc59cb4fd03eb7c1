// TallyHost drives one tallylite-host process (the account library loaded as the bridge loads it)
// for the whole-program tests: a command, and what the host wrote until it had run it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace tests::e2e {

// TallyHost is one tallylite-host process of the application app.
class TallyHost {
 public:
  explicit TallyHost(const std::string& app, const std::map<std::string, std::string>& env = {})
      : child_(BinaryPath("tallylite-host"), {"--app", app}, env) {
    EXPECT_TRUE(child_.Started());
    EXPECT_TRUE(child_.WaitForStdout("loaded\n")) << child_.Stdout();
  }

  // A host still running ends as it would by itself, so that it closes its channel end (a killed one
  // leaves its lock file and alive marker behind).
  ~TallyHost() {
    if (!quit_) (void)Quit();
  }
  TallyHost(const TallyHost&) = delete;
  TallyHost& operator=(const TallyHost&) = delete;

  // Run sends command and returns what the host wrote until it had run it (its answer, and the
  // events and log lines before it).
  std::string Run(const std::string& command) {
    const std::string token = std::to_string(++pings_);
    const size_t from = child_.Stdout().size();
    child_.WriteStdin(command + "\nping " + token + "\n");
    const std::string pong = "pong " + token + "\n";
    if (!child_.WaitForStdout(pong)) {
      ADD_FAILURE() << "no answer to " << command << " in:\n" << child_.Stdout();
      return "";
    }
    const std::string& out = child_.Stdout();
    const size_t end = out.find(pong, from);
    seen_ = end + pong.size();
    return out.substr(from, end - from);
  }
  // Init is InitInterface, GetInterface and init with params.
  std::string Init(const std::string& params) {
    std::string out = Run("InitInterface");
    out += Run("GetInterface");
    out += Run("init " + params);
    return out;
  }
  // WaitForNext waits for text written after what Run or WaitForNext have seen so far, at most
  // bound.
  bool WaitForNext(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
    if (!child_.WaitForStdoutFrom(text, seen_, bound)) return false;
    seen_ = child_.Stdout().find(text, seen_) + text.size();
    return true;
  }
  // WaitForLine waits for the next line beginning with prefix and returns it (without its end).
  std::string WaitForLine(const std::string& prefix) {
    const std::string marker = "\n" + prefix;
    if (!child_.WaitForStdoutFrom(marker, seen_ > 0 ? seen_ - 1 : 0)) return "";
    const std::string& out = child_.Stdout();
    const size_t at = out.find(marker, seen_ > 0 ? seen_ - 1 : 0) + 1;
    if (out.find('\n', at) == std::string::npos) (void)child_.WaitForStdoutFrom("\n", at);
    const size_t end = child_.Stdout().find('\n', at);
    seen_ = end + 1;
    return child_.Stdout().substr(at, end - at);
  }
  const std::string& Output() const { return child_.Stdout(); }
  int Pid() const { return child_.Pid(); }
  ChildResult Quit() {
    quit_ = true;
    child_.WriteStdin("quit\n");
    return child_.Wait();
  }

 private:
  ChildProcess child_;
  int pings_ = 0;
  size_t seen_ = 0;
  bool quit_ = false;
};

// SignInAsPeer leaves userId signed in and current in the account files under storage, as another
// process of the suite would (tallylite-peer): its sign-in from cookies (uid=userId first), then
// its user id in default.ini.
inline void SignInAsPeer(const std::string& storage, const std::string& userId,
                         const std::vector<std::string>& cookies) {
  std::vector<std::string> signin{"--storage", storage, "signin", userId};
  signin.insert(signin.end(), cookies.begin(), cookies.end());
  for (const std::vector<std::string>& args :
       {signin, std::vector<std::string>{"--storage", storage, "set-default", userId}}) {
    ChildProcess peer(BinaryPath("tallylite-peer"), args, {});
    const ChildResult r = peer.Wait();
    ASSERT_TRUE(r.exited && r.exitCode == 0) << r.out << r.err;
  }
}

}  // namespace tests::e2e
