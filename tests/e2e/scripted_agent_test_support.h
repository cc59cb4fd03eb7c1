// What the whole-program tests of quillo_scripted_agent share: a fixture that starts the program
// over standard input and output in a fresh home directory, and reads what it wrote as messages.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_backend.h"
#include "testsupport/ok.h"

namespace tests::e2e {

class ScriptedAgentTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-run-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = home_ + "/auth/auth.json";
    env_["QUILLO_VELO_SID"] = "from-env";
    // The credential's account is bound at start: the backend is the fake (a fixture with a
    // backend of its own serves the fake's routes on it).
    cloud_.Start();
    // The model runs name ("p"/"m") is a custom model of the default configuration file.
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json",
                                  R"({"runtime_api":{"base_url":")" + cloud_.URL() +
                                      R"("},"llm":{"custom_models":[{"provider":"p","model_name":"m",)"
                                      R"("endpoint":"https://llm.invalid/v1"}]}})",
                                  0600));
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  // Start runs the program and completes the handshake (announcing command approval).
  std::unique_ptr<ChildProcess> Start() {
    auto child = std::make_unique<ChildProcess>(BinaryPath(program_), args(), env_, cwd_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(std::string(kInitializeWithBashApproval) + "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }

  // args: the program's flags, with --config when configPath_ is set and the data folder dataDir_
  // (home_/state when empty).
  std::vector<std::string> args() const {
    std::vector<std::string> out{"--stdin", "--data-dir", dataDir_.empty() ? home_ + "/state" : dataDir_};
    if (!configPath_.empty()) out.insert(out.end(), {"--config", configPath_});
    return out;
  }

  // FillDisk writes a file at path up to the last byte its disk takes: the disk then refuses
  // every write until the file goes.
  static void FillDisk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    const std::string block(64 * 1024, 'f');
    for (size_t n = block.size(); n > 0;) {
      if (::write(fd, block.data(), n) < 0) n /= 2;
    }
    ::close(fd);
  }

  // Messages is everything the server wrote so far, decoded.
  static std::vector<json> Messages(ChildProcess& child) {
    std::vector<json> out;
    std::istringstream in(child.Stdout());
    for (std::string l; std::getline(in, l);) {
      auto m = base::json::Parse(l).value_or(json());
      if (m.is_object()) out.push_back(std::move(m));
    }
    return out;
  }
  // Find: the index of the first message from `from` on that matches, -1 for none.
  static int Find(const std::vector<json>& ms, const std::function<bool(const json&)>& pred, int from = 0) {
    if (from < 0) return -1;
    for (int i = from; i < static_cast<int>(ms.size()); ++i)
      if (pred(ms[i])) return i;
    return -1;
  }
  static std::function<bool(const json&)> TextEnd(const std::string& text) {
    return [text](const json& m) {
      if (m.value("method", "") != "component.end" || !m.contains("params") || !m["params"].is_object())
        return false;
      auto it = m["params"].find("full_content");
      return it != m["params"].end() && *it == text;
    };
  }
  static std::function<bool(const json&)> Reply(int id) {
    return [id](const json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); };
  }
  static std::function<bool(const json&)> Event(const std::string& method, const std::string& runID) {
    return [=](const json& m) {
      return m.value("method", "") == method && m.contains("params") && m["params"].is_object() &&
             m["params"].value("run_id", "") == runID;
    };
  }

  json Call(ChildProcess& child, int id, const std::string& method, const std::string& params) {
    child.WriteStdin(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                     R"(","params":)" + params + "}\n");
    // The reply's marker shows before a long reply's line is whole: wait for the decoded reply.
    EXPECT_TRUE(WaitFor(child, "\"id\":" + std::to_string(id) + ",", Reply(id))) << child.Stdout();
    const std::vector<json>& ms = Decoded(child);
    int i = Find(ms, Reply(id));
    return i < 0 ? json() : ms[i];
  }
  std::string StartSession(ChildProcess& child, int id = 2) {
    json s = Call(child, id, "session/start", "{}");
    EXPECT_TRUE(s.contains("result")) << s;
    return s.contains("result") ? s["result"]["session_id"].get<std::string>() : "";
  }
  static std::string RunParams(const std::string& sid, const std::string& text) {
    return R"({"session_id":")" + sid + R"(","agent_input":{"text":")" + text +
           R"("},"model":{"provider":"p","model_name":"m"}})";
  }
  // Decoded is Messages without the copy, kept for each child: a line is decoded once, when it is
  // whole. The waits look again after every read of the output, and decoding all of it each time
  // made a test that writes much (fifty sessions' runs) spend minutes of a loaded machine parsing.
  const std::vector<json>& Decoded(ChildProcess& child) {
    DecodedOutput& d = decoded_[&child];
    const std::string& out = child.Stdout();
    if (d.pid != child.Pid() || out.size() < d.bytes) d = DecodedOutput{.pid = child.Pid()};
    for (size_t end; (end = out.find('\n', d.bytes)) != std::string::npos; d.bytes = end + 1) {
      auto m = base::json::Parse(std::string_view(out).substr(d.bytes, end - d.bytes)).value_or(json());
      if (m.is_object()) d.messages.push_back(std::move(m));
    }
    return d.messages;
  }
  // WaitFor waits (with a generous bound) until a written message matches.
  bool WaitFor(ChildProcess& child, const std::string& marker, const std::function<bool(const json&)>& pred,
               std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Each message is asked about once: the ones before the last look are not asked again.
    for (size_t asked = 0;;) {
      const std::vector<json>& ms = Decoded(child);
      for (; asked < ms.size(); ++asked)
        if (pred(ms[asked])) return true;
      // A program that ended (or never started) writes nothing more: no use waiting out the bound.
      if (child.StdoutEnded() || std::chrono::steady_clock::now() >= deadline) return false;
      // Until the marker first shows, wait for it; afterwards for any further output.
      if (child.Stdout().find(marker) == std::string::npos) {
        (void)child.WaitForStdout(marker, std::chrono::seconds(1));
      } else {
        (void)child.WaitForMoreStdout(std::chrono::seconds(1));
      }
    }
  }

  // WaitFor by a deadline: for runs that run at once and end in any order, waited for one after
  // another by one deadline for them all (each gets what is left of it, at least a second).
  bool WaitFor(ChildProcess& child, const std::string& marker, const std::function<bool(const json&)>& pred,
               std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    return WaitFor(child, marker, pred, std::max(left, std::chrono::seconds(1)));
  }

  struct DecodedOutput {
    pid_t pid = -1;        // the child whose output it is (a later child may take its address)
    size_t bytes = 0;      // how much of the output the messages hold
    std::vector<json> messages;
  };
  std::map<const ChildProcess*, DecodedOutput> decoded_;

  std::string home_;
  std::string configPath_;                         // empty: the default file under home_
  std::string dataDir_;                            // empty: home_/state
  std::string program_ = "quillo_scripted_agent";  // the program Start runs
  std::map<std::string, std::string> env_;
  std::string cwd_;    // the program's working folder; empty: the test's
  FakeBackend cloud_;  // the account's backend
};

}  // namespace tests::e2e
