// BridgeHost drives one ember-host process for the whole-program tests: the real
// libemberframework.so of build/lib, loaded as the front end's add-on loads it, and called through
// the framework object's interface by commands (emberframework/testing/host_main.cpp). Another host
// that takes the same commands (node with the add-on, tests/e2e/node/ember_host.mjs) is driven the
// same way.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/child_process.h"

namespace tests::e2e {

// The folder of the built libraries (libemberframework.so, libtallylite.so), beside the programs'.
inline std::string BridgeLibDir() { return std::string(QUILLO_TEST_BUILD_DIR) + "/lib"; }

class BridgeHost {
 public:
  explicit BridgeHost(const std::map<std::string, std::string>& env)
      : BridgeHost(BinaryPath("ember-host"), {"--lib", BridgeLibDir()}, env) {}
  BridgeHost(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env)
      : child_(program, args, env) {
    EXPECT_TRUE(child_.Started());
    EXPECT_TRUE(child_.WaitForStdout("loaded\n")) << child_.Stdout() << child_.Stderr();
  }
  // A host still running ends by its uninit, so that the account library closes its channel end.
  ~BridgeHost() {
    if (quit_) return;
    child_.WriteStdin("uninit\n");
    (void)Quit();
  }
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  // Run sends command and returns what the host wrote until it had run it.
  std::string Run(const std::string& command) {
    const std::string token = std::to_string(++pings_);
    const size_t from = child_.Stdout().size();
    child_.WriteStdin(command + "\nping " + token + "\n");
    const std::string pong = "pong " + token + "\n";
    if (!child_.WaitForStdoutFrom(pong, from)) {
      ADD_FAILURE() << "no answer to " << command << " in:\n" << child_.Stdout() << child_.Stderr();
      return "";
    }
    const size_t end = child_.Stdout().find(pong, from);
    return child_.Stdout().substr(from, end - from);
  }
  bool Init(const std::string& params) { return Run("init " + params) == "init true\n"; }
  // The answer text of a synchronous call ("false" when the framework refused it).
  std::string Call(const std::string& method, const std::string& params) {
    const std::string out = Run("call " + method + " " + params);
    return out.rfind("call ", 0) == 0 ? out.substr(5, out.find('\n') - 5) : "(no answer) " + out;
  }
  // The first answer text of an asynchronous call.
  std::string AsynCall(const std::string& method, const std::string& params) {
    const size_t from = child_.Stdout().size();
    const std::string out = Run("asynCall " + method + " " + params);
    if (out.find("asynCall true\n") == std::string::npos) return "(refused) " + out;
    return WaitForLine("answer " + method + " ", from);
  }
  // StartAsynCall sends an asynchronous call and returns the host's "asynCall true|false" line. The
  // answer comes on the bridge's thread, before that line or after the host has run the commands
  // that follow: it is left to WaitFor, WaitForLine or a LineCursor, which find it either way.
  std::string StartAsynCall(const std::string& method, const std::string& params) {
    const std::string out = "\n" + Run("asynCall " + method + " " + params);
    const size_t at = out.find("\nasynCall ");
    if (at == std::string::npos) return "(no answer) " + out.substr(1);
    return out.substr(at + 1, out.find('\n', at + 1) - at);
  }
  // Count is the number of lines of the whole output that begin with prefix.
  int Count(const std::string& prefix) const {
    int n = 0;
    const std::string out = "\n" + child_.Stdout();
    for (size_t at = out.find("\n" + prefix); at != std::string::npos; at = out.find("\n" + prefix, at + 1)) ++n;
    return n;
  }
  // Waits until the host has written text.
  bool WaitFor(const std::string& text) { return child_.WaitForStdout(text); }
  const std::string& Output() const { return child_.Stdout(); }
  int Pid() const { return child_.Pid(); }
  const std::string& Errors() const { return child_.Stderr(); }
  // Ends the host: it closes the library ("bye") and exits.
  ChildResult Quit() {
    quit_ = true;
    child_.WriteStdin("quit\n");
    return child_.Wait();
  }
  // The rest of the first line beginning with prefix that the host wrote from offset from on, once
  // it is there ("answer account.quickLogin " for the answer of an asynchronous call sent by Run).
  std::string WaitForLine(const std::string& prefix, size_t from = 0) {
    const std::string marker = "\n" + prefix;
    const size_t start = from > 0 ? from - 1 : 0;
    if (!child_.WaitForStdoutFrom(marker, start)) {
      ADD_FAILURE() << "no line " << prefix << " in:\n" << child_.Stdout();
      return "";
    }
    const size_t at = child_.Stdout().find(marker, start) + marker.size();
    (void)child_.WaitForStdoutFrom("\n", at);
    return child_.Stdout().substr(at, child_.Stdout().find('\n', at) - at);
  }

 private:
  ChildProcess child_;
  int pings_ = 0;
  bool quit_ = false;
};

// LineCursor reads the lines of one kind that the bridge's host writes, in their order: Next waits
// for the next line beginning with prefix and gives what follows the prefix.
class LineCursor {
 public:
  LineCursor(BridgeHost& host, std::string prefix) : host_(host), prefix_(std::move(prefix)) {}
  std::string Next() {
    const std::string rest = host_.WaitForLine(prefix_, from_);
    const size_t at = host_.Output().find("\n" + prefix_ + rest + "\n", from_ > 0 ? from_ - 1 : 0);
    from_ = at == std::string::npos ? host_.Output().size() : at + 1 + prefix_.size() + rest.size() + 1;
    return rest;
  }

 private:
  BridgeHost& host_;
  std::string prefix_;
  size_t from_ = 0;
};

}  // namespace tests::e2e
