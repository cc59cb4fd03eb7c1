// Whole-program tests of the quillo app server: they start the built binary as a child process
// with HOME in a temporary directory and check exit codes, output and log files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// isDatedName reports whether name is prefix, a date and suffix.
bool isDatedName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return isDate(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// isVersionLine checks "quillo <version> (commit <commit>, built <time>)" and a line feed, each
// part a non-empty word.
bool isVersionLine(std::string_view s) {
  auto word = [&s](std::string_view until) {
    size_t end = s.find(until);
    if (end == 0 || end == std::string_view::npos) return false;
    if (s.substr(0, end).find(' ') != std::string_view::npos) return false;
    s.remove_prefix(end + until.size());
    return true;
  };
  if (!s.starts_with("quillo ")) return false;
  s.remove_prefix(7);
  return word(" (commit ") && word(", built ") && word(")\n") && s.empty();
}

class QuilloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
    auto child = std::make_unique<ChildProcess>(BinaryPath("quillo"), args, env_);
    EXPECT_TRUE(child->Started()) << BinaryPath("quillo");
    return child;
  }
  // Run starts the program, gives it input, closes its standard input and waits for the end.
  ChildResult Run(const std::vector<std::string>& args, const std::string& input = "") {
    auto child = Start(args);
    child->WriteStdin(input);
    child->CloseStdin();
    return child->Wait();
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = base::fs::Join({home_, name});
    EXPECT_OK(base::fs::WriteFile(path, content));
    return path;
  }
  // AppServerLog returns the text of the one daily log file in dir.
  std::string AppServerLog(const std::string& dir) {
    auto entries = base::fs::ReadDir(dir);
    if (!entries) return "<no directory " + dir + ">";
    std::vector<std::string> logs;
    for (const auto& e : *entries) logs.push_back(e.name);
    if (logs.size() != 1)
      return "<expected one file in " + dir + ", have " + std::to_string(logs.size()) + ">";
    if (!isDatedName(logs[0], "app-server_", ".log")) return "<unexpected file " + logs[0] + ">";
    auto text = base::fs::ReadFile(base::fs::Join({dir, logs[0]}));
    return text ? *text : "<unreadable>";
  }
  // LogLines finds the JSON record with the given message.
  static nlohmann::json Record(const std::string& text, const std::string& msg) {
    for (const auto& line : base::Split(text, "\n")) {
      if (line.empty()) continue;
      auto j = base::json::Parse(line);
      if (j && j->is_object() && j->value("msg", "") == msg) return *j;
    }
    return nullptr;
  }

  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(QuilloTest, RefusedCommandLinesExitTwoWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "quillo: a transport is required; use --stdin\n"},
      {{"--stdin", "--business-type", "2C"}, "quillo: invalid --business-type \"2C\": must be 2c or 2b\n"},
      {{"--stdin", "--auth-storage", "RUNTIME"},
       "quillo: invalid --auth-storage \"RUNTIME\": must be file or runtime\n"},
      {{"--stdin", "extra"}, "quillo: unexpected arguments: [extra]\n"},
      {{"--mac-local-authorize", "--stdin"}, "quillo: --mac-local-authorize must be used alone\n"},
  };
  for (const auto& c : cases) {
    ChildResult r = Run(c.args);
    EXPECT_TRUE(r.exited) << testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(QuilloTest, UnknownFlagPrintsTheUsage) {
  ChildResult r = Run({"--no-such-flag"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, StartsWith("flag provided but not defined: -no-such-flag\nUsage of quillo:\n"));
  EXPECT_THAT(r.err, HasSubstr("  -stdin\n    \tRun JSON-RPC over stdin/stdout\n"));
}

TEST_F(QuilloTest, VersionPrintsTheVersionLineWithoutReadingInput) {
  auto child = Start({"--version", "--stdin"});
  // Standard input stays open: the program must not wait for it.
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(isVersionLine(r.out)) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(QuilloTest, AuthorizationModeAnswersOnceOnStdout) {
  env_["XDG_CONFIG_HOME"] = home_ + "/xdg";
  const std::string request = R"({"version":1,"method":"authorize","params":{"connector_name":"mac_desktop"}})";
  // No Desktop folder yet: the user is sent to the settings.
  auto child = Start({"--mac-local-authorize"});
  child->WriteStdin(request);
  ChildResult r = child->Wait();  // answered without the end of input
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "{\"result\":{\"message\":\"请在系统设置 → 隐私与安全性 → "
            "文件与文件夹中允许Quillo访问桌面目录，并确认该目录可读写，然后重新连接。\",\"status\":\"needs_"
            "settings\"},\"version\":1}\n");

  ASSERT_OK(base::fs::MkdirAll(home_ + "/Desktop"));
  child = Start({"--mac-local-authorize"});
  child->WriteStdin(request);
  r = child->Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "{\"result\":{\"message\":\"已验证本机访问能力；具体资源以实际系统访问结果为准\",\"status\":\"authorized\"},"
            "\"version\":1}\n");
}

// The calendar, reminders and notes live in the program's own stores: the authorisation mode
// grants what the user has not decided yet and records it, owner-only; a write-only reminders
// status is never asked again.
TEST_F(QuilloTest, AuthorizationModeGrantsTheStoresAndRecordsIt) {
  const std::string granted =
      "{\"result\":{\"message\":\"已验证本机访问能力；具体资源以实际系统访问结果为准\",\"status\":\"authorized\"},"
      "\"version\":1}\n";
  for (const char* name : {"apple_calendar", "apple_notes"}) {
    auto child = Start({"--mac-local-authorize"});
    child->WriteStdin(std::string(R"({"version":1,"method":"authorize","params":{"connector_name":")") + name + "\"}}");
    ChildResult r = child->Wait();
    EXPECT_EQ(r.exitCode, 0) << name;
    EXPECT_EQ(r.out, granted) << name;
  }
  const std::string file = home_ + "/.quillo/maclocal/permissions.json";
  auto info = base::fs::Stat(file);
  ASSERT_OK(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto recorded = base::json::Parse(base::fs::ReadFile(file).value_or(""));
  ASSERT_OK(recorded);
  EXPECT_EQ((*recorded)["events"], 3);
  EXPECT_EQ((*recorded)["notes"], 3);
  EXPECT_EQ((*recorded)["reminders"], 0);
  EXPECT_EQ((*recorded)["full_disk"], false);

  ASSERT_OK(base::fs::WriteFile(file, R"({"reminders":4})", 0600));
  auto child = Start({"--mac-local-authorize"});
  child->WriteStdin(R"({"version":1,"method":"authorize","params":{"connector_name":"apple_reminders"}})");
  ChildResult r = child->Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "{\"result\":{\"message\":\"尚未取得所需权限，请在系统设置 → "
            "隐私与安全性中允许Quillo访问对应资源，然后重新连接。\",\"status\":\"needs_settings\"},\"version\":1}\n");
}

TEST_F(QuilloTest, AuthorizationModeRefusesABadRequestAndExitsZero) {
  const std::string cases[] = {
      "",
      R"({"version":2,"method":"authorize","params":{"connector_name":"mac_desktop"}})",
      R"({"version":1,"method":"Authorize","params":{"connector_name":"mac_desktop"}})",
      R"({"version":1,"method":"authorize","params":{"connector_name":"mac_photos"}})",
      "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}",
  };
  for (const auto& c : cases) {
    auto child = Start({"--mac-local-authorize"});
    child->WriteStdin(c);
    child->CloseStdin();
    ChildResult r = child->Wait();
    EXPECT_EQ(r.exitCode, 0) << c.substr(0, 60);
    EXPECT_EQ(r.out, "{\"error\":\"原生授权请求不合法\",\"version\":1}\n") << c.substr(0, 60);
  }
}

TEST_F(QuilloTest, AConfigFileThatDoesNotParseExitsOne) {
  std::string cfg = WriteFile("config.json", "{\"sandbox\": {\"enabled\": \"yes\"}}");
  ChildResult r = Run({"--stdin", "--config", cfg});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "quillo: load config: parse config: " + cfg +
                       ": decode sandbox.enabled: want a boolean, got a string\n");

  cfg = WriteFile("config.json", "{}{}");
  r = Run({"--stdin", "--config", cfg});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "quillo: load config: parse config: trailing data at " + cfg + ":1:3\n");
}

TEST_F(QuilloTest, StartsOnDefaultsAndStopsAtTheEndOfInput) {
  ChildResult r = Run({"--stdin", "--data-dir", base::fs::Join({home_, "state"})},
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  // Standard error says where the log is (and, on some machines, the sandbox's form).
  EXPECT_THAT(r.err, StartsWith(LogStartLine(base::fs::Join({home_, ".quillo", "logs", "app-server"}))));
  // With --data-dir given the log still goes below the default data directory.
  std::string log = AppServerLog(base::fs::Join({home_, ".quillo", "logs", "app-server"}));
  EXPECT_THAT(log, HasSubstr("app-server starting"));
  EXPECT_THAT(log, HasSubstr("data_dir_explicit=true"));
  EXPECT_THAT(log, HasSubstr("app-server stopped"));
  EXPECT_FALSE(base::fs::Exists(base::fs::Join({home_, "state", "logs"})));
}

// What the log says of the configuration is said on standard error too: a --config file that is not
// there, and each key no setting declares, while the server starts on what it has.
TEST_F(QuilloTest, ConfigurationNotesGoToStandardErrorAsWellAsTheLog) {
  const std::string missing = base::fs::Join({home_, "no-such-config.json"});
  ChildResult r = Run({"--stdin", "--config", missing});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("quillo: config file " + missing + " not found: using the built-in defaults\n"));

  std::string cfg = WriteFile("config.json", R"({"llm":{"base_ur":"x"},"sandboxx":{}})");
  r = Run({"--stdin", "--config", cfg});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("quillo: unknown config key \"llm.base_ur\" ignored (" + cfg + ")\n"));
  EXPECT_THAT(r.err, HasSubstr("quillo: unknown config key \"sandboxx\" ignored (" + cfg + ")\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("not found")));
  EXPECT_THAT(AppServerLog(base::fs::Join({home_, ".quillo", "logs", "app-server"})),
              HasSubstr("unknown config key ignored"));
}

TEST_F(QuilloTest, TheLogDirectoryComesFromTheEnvironmentFirst) {
  std::string cfg = WriteFile("config.json", "{\"log_dir\": \"" + home_ + "/cfg-logs\"}");
  ChildResult r = Run({"--stdin", "--config", cfg});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(AppServerLog(home_ + "/cfg-logs/app-server"), HasSubstr("app-server starting"));

  env_["log_dir"] = home_ + "/env-logs";
  r = Run({"--stdin", "--config", cfg});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(AppServerLog(home_ + "/env-logs/app-server"), HasSubstr("app-server starting"));
}

TEST_F(QuilloTest, RecordsTakeTheFormatChosenInTheEnvironment) {
  env_["ZLOG_DIR"] = home_ + "/zlog";
  env_["ZLOG_FORMATTER"] = "json";
  env_["ZLOG_SIZE"] = "1048576";
  env_["log_dir"] = home_ + "/logs";
  env_["TRACE_ID"] = " trace-abc ";
  ChildResult r = Run({"--stdin", "--client-type", "pc_velo", "--auth-storage", "runtime"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string log = AppServerLog(home_ + "/logs/app-server");
  nlohmann::json start = Record(log, "app-server starting");
  ASSERT_TRUE(start.is_object()) << log;
  EXPECT_EQ(start["level"], "info");
  EXPECT_EQ(start["component"], "startup");
  EXPECT_EQ(start["operation"], "app_server.start");
  EXPECT_EQ(start["transport"], "stdio");
  EXPECT_EQ(start["auth_storage"], "runtime");
  EXPECT_EQ(start["client_type"], "pc_velo");
  EXPECT_EQ(start["data_dir_explicit"], false);
  EXPECT_EQ(start["trace_id"], "trace-abc");
  EXPECT_TRUE(start.contains("timestamp"));
  nlohmann::json stop = Record(log, "app-server stopped");
  ASSERT_TRUE(stop.is_object()) << log;
  EXPECT_EQ(stop["reason"], "stdio_completed");
  EXPECT_EQ(stop["component"], "shutdown");
  // The facade's own rotating file is set up in ZLOG_DIR under the program's name.
  auto zlog = base::fs::ReadDir(home_ + "/zlog");
  ASSERT_OK(zlog);
  ASSERT_EQ(zlog->size(), 1u);
  EXPECT_TRUE(isDatedName((*zlog)[0].name, "quillo.", ".log")) << (*zlog)[0].name;
}

TEST_F(QuilloTest, PriStdJSONRecordsKeepStandardFieldsOnTop) {
  env_["ZLOG_DIR"] = home_ + "/zlog";
  env_["ZLOG_FORMATTER"] = "pri_std_json";
  env_["log_dir"] = home_ + "/logs";
  ChildResult r = Run({"--stdin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json start = Record(AppServerLog(home_ + "/logs/app-server"), "app-server starting");
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["level"], "INFO");
  EXPECT_EQ(start["kind"], "local");
  EXPECT_EQ(start["extra"]["component"], "startup");
  EXPECT_EQ(start["extra"]["transport"], "stdio");
}

TEST_F(QuilloTest, TextRecordsByDefault) {
  env_["log_dir"] = home_ + "/logs";
  ChildResult r = Run({"--stdin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string log = AppServerLog(home_ + "/logs/app-server");
  EXPECT_THAT(log, HasSubstr("level=info msg=\"app-server starting\""));
  EXPECT_THAT(log, HasSubstr("component=startup"));
  EXPECT_THAT(log, HasSubstr("transport=stdio"));
}

TEST_F(QuilloTest, TheConfiguredLogLevelAppliesBeforeTheFirstRecord) {
  env_["log_dir"] = home_ + "/logs";
  std::string cfg = WriteFile("config.json", "{\"log_level\": \" WARN \"}");
  ChildResult r = Run({"--stdin", "--config", cfg});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string log = AppServerLog(home_ + "/logs/app-server");
  EXPECT_THAT(log, Not(HasSubstr("app-server starting")));
  EXPECT_THAT(log, Not(HasSubstr("app-server stopped")));

  cfg = WriteFile("config.json", "{\"log_level\": \"debug\"}");
  r = Run({"--stdin", "--config", cfg});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(AppServerLog(home_ + "/logs/app-server"), HasSubstr("app-server starting"));
}

TEST_F(QuilloTest, SIGTERMStopsInOrderAndExitsZero) {
  // The broker notice on standard error tells that start-up has passed signal set-up (the bundled
  // proxy lies beside quillo; the configured velocli is not there).
  std::string cfg = WriteFile("config.json", "{\"sandbox\": {\"velo_cli_path\": \"/opt/velocli\"}}");
  env_["log_dir"] = home_ + "/logs";
  auto child = Start({"--stdin", "--config", cfg});
  const std::string notice = "quillo: embedded velocli broker disabled: real velocli is not a file: /opt/velocli\n";
  ASSERT_TRUE(child->WaitForStderr(notice));
  // Every thread blocks the stop signals, so they reach the signal task and nothing else: a thread
  // started before the mask was set would take SIGTERM's default action and end the process at once.
  // The signal task itself shows them unblocked while it waits in sigwait.
  auto tasks = base::fs::ReadDir(base::Sprintf("/proc/%d/task", child->Pid()));
  ASSERT_OK(tasks);
  EXPECT_GT(tasks->size(), 2u);
  std::vector<std::string> unblocked;
  for (const auto& task : *tasks) {
    auto status = base::fs::ReadFile(base::Sprintf("/proc/%d/task/%s/status", child->Pid(), task.name));
    if (!status) continue;  // the thread has ended
    const size_t at = status->find("\nSigBlk:\t");
    ASSERT_NE(at, std::string::npos) << *status;
    const uint64_t blocked = std::stoull(status->substr(at + 9, 16), nullptr, 16);
    const uint64_t stop = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
    if ((blocked & stop) != stop) unblocked.push_back(task.name);
  }
  EXPECT_LE(unblocked.size(), 1u) << "threads taking the stop signals: " << base::Join(unblocked, ", ");
  child->Signal(SIGTERM);
  child->Signal(SIGTERM);  // absorbed
  ChildResult r = child->Wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.exitCode, 0);
  // After the start-up notes (where the log is), the broker's.
  EXPECT_THAT(r.err, StartsWith(LogStartLine(home_ + "/logs/app-server") + notice));
  EXPECT_THAT(AppServerLog(home_ + "/logs/app-server"), HasSubstr("app-server stopped"));
}

}  // namespace
}  // namespace tests::e2e
