#include "rer-over/pkg/logs/adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/fmt.h"
#include "base/fs.h"
#include "rer-over/pkg/logs/formatter.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::logs {
namespace {

using testing::At;

// recordingHook keeps every record as the formatter will see it.
class recordingHook : public Hook {
 public:
  std::vector<EntryLevel> Levels() const override { return AllLevels(); }
  base::Error Fire(Entry& e) override {
    std::lock_guard l(mu);
    entries.push_back(e);
    return {};
  }
  std::vector<Entry> Entries() {
    std::lock_guard l(mu);
    return entries;
  }
  std::mutex mu;
  std::vector<Entry> entries;
};

class failingHook : public Hook {
 public:
  std::vector<EntryLevel> Levels() const override { return AllLevels(); }
  base::Error Fire(Entry&) override { return base::New("boom"); }
};

class detailedError : public base::ErrorValue {
 public:
  std::string Text() const override { return "short"; }
  std::string Detailed() const override { return "short\nat frame 1"; }
};

class deniedError : public base::ErrorValue, public ErrorCoder {
 public:
  std::string Text() const override { return "denied"; }
  std::string Code() const override { return "AUTH_401"; }
};

Config config(std::string level = "INFO", std::string format = "text") {
  Config c;
  c.BaseName = "app";
  c.Level = std::move(level);
  c.Format = std::move(format);
  c.ErrorHandler = "string";
  return c;
}

class ConfiguredLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }

  LoggerPtr make(const Config& cfg = config()) {
    LoggerPtr l = NewLoggerAdapter(cfg);
    StandardLogger().SetOutput(out_);
    StandardLogger().SetClock(&clock_);
    StandardLogger().AddHook(rec_);
    return l;
  }
  std::vector<Entry> entries() { return rec_->Entries(); }
  Entry last() {
    auto e = entries();
    EXPECT_FALSE(e.empty());
    return e.empty() ? Entry{} : e.back();
  }

  testsupport::ScopedEnv truncEnv_{"ZLOG_TRUNCATED_LENGTH", std::nullopt};
  std::shared_ptr<testing::MemoryWriter> out_ = std::make_shared<testing::MemoryWriter>();
  std::shared_ptr<recordingHook> rec_ = std::make_shared<recordingHook>();
  base::FakeClock clock_{At(2024, 3, 5, 14, 7, 9)};
};

TEST_F(ConfiguredLoggerTest, TextLineWithCallSite) {
  LoggerPtr l = make();
  const int line = __LINE__ + 1;
  l->WithFields({"a", "x y"})->Info("hello");
  EXPECT_EQ(out_->Text(),
            "time=\"2024-03-05T14:07:09Z\" level=info msg=hello "
            "func=\"rer_over::pkg::logs::{anonymous}::ConfiguredLoggerTest_TextLineWithCallSite_Test::"
            "TestBody\" file=\"@" __FILE__ ":" +
                std::to_string(line) + "\" a=\"x y\"\n");
}

TEST_F(ConfiguredLoggerTest, PriStdJSONLineWithCallSite) {
  LoggerPtr l = make(config("INFO", "pri_std_json"));
  const int line = __LINE__ + 1;
  l->WithFields({"traceid", "t-1", "component", "startup"})->Warnf("took %dms", 12);
  EXPECT_EQ(out_->Text(),
            "{\"extra\":{\"component\":\"startup\"},\"func\":\"rer_over::pkg::logs::{anonymous}::"
            "ConfiguredLoggerTest_PriStdJSONLineWithCallSite_Test::TestBody\",\"kind\":\"local\","
            "\"level\":\"WARN\",\"msg\":\"took 12ms\",\"pos\":\"@" __FILE__ ":" +
                std::to_string(line) +
                "\",\"request_id\":\"t-1\",\"time\":\"2024-03-05T14:07:09Z\",\"trace_id\":\"t-1\"}\n");
}

TEST_F(ConfiguredLoggerTest, JSONLine) {
  LoggerPtr l = make(config("INFO", "json"));
  l->WithDetails({"k", "v"})->Error("");
  const std::string text = out_->Text();
  EXPECT_TRUE(text.starts_with("{\"file\":\"@" __FILE__ ":")) << text;
  EXPECT_TRUE(
      text.ends_with(",\"level\":\"error\",\"msg\":\"\",\"timestamp\":\"2024-03-05T14:07:09Z\","
                     "\"view_detail\":{\"k\":\"v\"}}\n"))
      << text;
}

TEST_F(ConfiguredLoggerTest, MessagesFromValuesAndFormats) {
  LoggerPtr l = make();
  l->Info("a", "b");
  l->Info(1, 2);
  l->Info("n", 1, 2, "x");
  l->Info();
  l->Infof("%s-%d %q", "x", 3, "q");
  l->Infof("100%%");
  std::vector<std::string> msgs;
  for (const auto& e : entries()) msgs.push_back(e.message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"ab", "1 2", "n1 2x", "", "x-3 \"q\"", "100%"}));
}

TEST_F(ConfiguredLoggerTest, EveryPrintOperationAtItsLevel) {
  LoggerPtr l = make(config("DEBUG"));
  l->Debug("d");
  l->Debugf("d");
  l->Info("i");
  l->Infof("i");
  l->Warn("w");
  l->Warnf("w");
  l->Error("e");
  l->Errorf("e");
  l->Log("warning", "lw");
  l->Logf("ERROR", "le%d", 1);
  l->Log("bogus", "unknown level");
  l->Log("panic", "the process goes on");
  std::vector<std::pair<EntryLevel, std::string>> got;
  for (const auto& e : entries()) got.emplace_back(e.level, e.message);
  EXPECT_EQ(got, (std::vector<std::pair<EntryLevel, std::string>>{
                     {EntryLevel::Debug, "d"},
                     {EntryLevel::Debug, "d"},
                     {EntryLevel::Info, "i"},
                     {EntryLevel::Info, "i"},
                     {EntryLevel::Warn, "w"},
                     {EntryLevel::Warn, "w"},
                     {EntryLevel::Error, "e"},
                     {EntryLevel::Error, "e"},
                     {EntryLevel::Warn, "lw"},
                     {EntryLevel::Error, "le1"},
                     {EntryLevel::Info, "unknown level"},
                     {EntryLevel::Panic, "the process goes on"},
                 }));
}

TEST_F(ConfiguredLoggerTest, LevelFiltering) {
  LoggerPtr l = make(config("WARN"));
  l->Debug("d");
  l->Info("i");
  l->WithFields({"k", 1})->Infof("i");
  l->Warn("w");
  l->Log("trace", "t");
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(last().message, "w");
  EXPECT_EQ(out_->Records().size(), 1u);
}

TEST_F(ConfiguredLoggerTest, InitialLevel) {
  const std::pair<std::string, std::string> cases[] = {{"", "DEBUG"},     {"bogus", "DEBUG"},
                                                       {"INFO", "INFO"},  {"warn", "WARN"},
                                                       {"Trace", "INFO"}, {"FATAL", "FATAL"}};
  for (const auto& [initial, want] : cases) {
    ResetForTesting();
    EXPECT_EQ(make(config(initial))->GetLevel(), want) << initial;
  }
}

TEST_F(ConfiguredLoggerTest, SetLevelAndGetLevel) {
  LoggerPtr l = make();
  LoggerPtr derived = l->WithFields({"a", 1});
  const std::pair<std::string, std::string> cases[] = {
      {"trace", "INFO"}, {"warn", "WARN"},    {"DEBUG", "DEBUG"}, {"WARN", "WARN"},   {"bogus", "WARN"},
      {"panic", "INFO"}, {"warning", "WARN"}, {"Error", "ERROR"}, {" info", "ERROR"}, {"fatal", "FATAL"}};
  for (const auto& [set, want] : cases) {
    derived->SetLevel(set);  // one shared level
    EXPECT_EQ(l->GetLevel(), want) << set;
    EXPECT_EQ(derived->GetLevel(), want) << set;
  }
}

TEST_F(ConfiguredLoggerTest, TruncationByDefault) {
  LoggerPtr l = make(config("DEBUG"));
  const std::string long5000(5000, 'x');
  l->Info(long5000);
  EXPECT_EQ(last().message, std::string(4085, 'x') + "(truncated)");
  l->Debug(long5000);
  EXPECT_EQ(last().message, long5000);
}

TEST_F(ConfiguredLoggerTest, TruncationLengthFromTheEnvironment) {
  const struct {
    const char* env;
    std::string notice;
    std::string want;
  } cases[] = {
      {"10",
       "[quillo-env/pkg/logs] logs: ZLOG_TRUNCATED_LENGTH 无效（hint length is greater than "
       "limit），回退为默认值 4096\n",
       std::string(4085, 'x') + "(truncated)"},
      {"11", "", "(truncated)"},
      {"abc", "", std::string(4085, 'x') + "(truncated)"},
      {"4200", "", std::string(4200 - 11, 'x') + "(truncated)"},
  };
  for (const auto& c : cases) {
    ResetForTesting();
    testsupport::ScopedEnv env("ZLOG_TRUNCATED_LENGTH", c.env);
    ::testing::internal::CaptureStderr();
    LoggerPtr l = make();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.notice) << c.env;
    l->Info(std::string(5000, 'x'));
    EXPECT_EQ(last().message, c.want) << c.env;
  }
}

TEST_F(ConfiguredLoggerTest, ProcessNameReplacedExceptAtTrace) {
  Config cfg = config("trace");
  cfg.PrintProcessName = true;
  LoggerPtr l = make(cfg);
  const std::string name = base::fs::Base(base::fs::Executable().value_or(""));
  l->WithFields({"process_name", "mine"})->Info("i");
  EXPECT_EQ(last().data.at("process_name"), Value(name));
  l->WithFields({"process_name", "mine"})->Log("trace", "t");
  EXPECT_EQ(last().data.at("process_name"), Value("mine"));
  l->Debug("d");
  EXPECT_EQ(last().data.at("process_name"), Value(name));
}

TEST_F(ConfiguredLoggerTest, ContextFieldsAndLoggerFields) {
  LoggerPtr l = make();
  base::Context ctx = InjectContext(base::Context::Background(), "op.run", "trace-ctx", {"session", "s1"});
  l->WithContext(ctx)->Info("c");
  EXPECT_EQ(last().data, (Fields{{"operation", "op.run"}, {"session", "s1"}, {"traceid", "trace-ctx"}}));
  l->WithContext(ctx)->WithFields({"traceid", "own"})->Info("c");
  EXPECT_EQ(last().data.at("traceid"), Value("own"));

  LoggerPtr first = l->WithFields({"a", 1});
  LoggerPtr second = first->WithContext(ctx);
  second->Info("both");
  EXPECT_EQ(last().data,
            (Fields{{"a", 1}, {"operation", "op.run"}, {"session", "s1"}, {"traceid", "trace-ctx"}}));
  first->Info("fields only");
  EXPECT_EQ(last().data, (Fields{{"a", 1}}));
  EXPECT_FALSE(last().context.has_value());

  // Fields added to the context later are seen by loggers already bound to it.
  AppendKVs(ctx, {"late", true});
  second->Info("late");
  EXPECT_EQ(last().data.at("late"), Value(true));
}

TEST_F(ConfiguredLoggerTest, WithFieldsPairsWinAndKeepTheContext) {
  LoggerPtr l = make();
  base::Context ctx = AppendKVs(base::Context::Background(), {"c", 1});
  LoggerPtr a = l->WithContext(ctx)->WithFields({"k", 1, "j", 1});
  LoggerPtr b = a->WithFields({"k", 2, 3, "skipped", "odd"});
  b->Info("m");
  EXPECT_EQ(last().data, (Fields{{"c", 1}, {"j", 1}, {"k", 2}}));
  a->Info("m");
  EXPECT_EQ(last().data.at("k"), Value(1));
}

TEST_F(ConfiguredLoggerTest, FunctionFieldsAreRefused) {
  LoggerPtr l = make();
  auto cb = [] {};
  LoggerPtr a = l->WithFields({"ok", 1, "cb", cb, "fn", std::function<int()>()});
  a->WithFields({"more", cb})->Info("m");
  Entry e = last();
  EXPECT_EQ(e.data, (Fields{{"ok", 1}}));
  EXPECT_EQ(e.err, "can not add field \"cb\", can not add field \"fn\", can not add field \"more\"");
  EXPECT_TRUE(
      out_->Records().back().find(" log_error=\"can not add field \\\"cb\\\", can not add field \\\"fn\\\", "
                                  "can not add field \\\"more\\\"\" ") != std::string::npos)
      << out_->Records().back();
}

TEST_F(ConfiguredLoggerTest, WithDetails) {
  LoggerPtr l = make();
  EXPECT_EQ(l->WithDetails({"only"}), l);
  EXPECT_EQ(l->WithDetails({1, 2}), l);
  LoggerPtr d = l->WithDetails({"k", "v"});
  d->Info("m");
  EXPECT_EQ(last().data, (Fields{{"view_detail", Value::Map{{"k", "v"}}}}));
  EXPECT_EQ(d->WithDetails({"x"}), d);
  d->WithDetails({"k", "w", "j", 1})->Info("m");
  EXPECT_EQ(last().data, (Fields{{"view_detail", Value::Map{{"j", 1}, {"k", "w"}}}}));
  d->Info("m");  // unchanged
  EXPECT_EQ(last().data, (Fields{{"view_detail", Value::Map{{"k", "v"}}}}));
  EXPECT_TRUE(out_->Records().back().ends_with(" view_detail=\"map[k:v]\"\n"));
}

TEST_F(ConfiguredLoggerTest, WithErrorStringHandler) {
  LoggerPtr l = make();
  l->WithError(base::Error(std::make_shared<detailedError>()))->Error("failed");
  EXPECT_EQ(last().data.at("err"), Value("short\nat frame 1"));
  l->WithError(base::Error())->Error("failed");
  EXPECT_EQ(last().data.at("err"), Value("<nil>"));
}

TEST_F(ConfiguredLoggerTest, WithErrorRawHandlerGivesErrorCodes) {
  Config cfg = config("INFO", "pri_std_json");
  cfg.ErrorHandler = "raw";
  LoggerPtr l = make(cfg);
  const base::Error err = base::Errorf("login: %w", base::Error(std::make_shared<deniedError>()));
  l->WithError(err)->Error("failed");
  EXPECT_EQ(last().data.at("err"), Value(err));
  EXPECT_NE(out_->Records().back().find("\"error_code\":\"AUTH_401\",\"extra\":{\"err\":\"login: denied\"}"),
            std::string::npos)
      << out_->Records().back();
  l->WithError(base::New("plain"))->Error("failed");
  EXPECT_NE(out_->Records().back().find("\"error_code\":\"unknown\""), std::string::npos);
}

TEST_F(ConfiguredLoggerTest, StringHandlerHasNoErrorCode) {
  LoggerPtr l = make(config("INFO", "pri_std_json"));
  l->WithError(base::Error(std::make_shared<deniedError>()))->Error("failed");
  EXPECT_EQ(out_->Records().back().find("error_code"), std::string::npos);
}

TEST_F(ConfiguredLoggerTest, UnusableDirectoryFallsBackToStandardError) {
  testing::TempDir tmp;
  testsupport::ScopedEnv zim("ZIM_APP_LOG_DIR", std::nullopt);
  ASSERT_OK(base::fs::WriteFile(tmp.Join("file"), "x"));
  Config cfg = config();
  cfg.Dir = tmp.Join("file/logs");
  ::testing::internal::CaptureStderr();
  NewLoggerAdapter(cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quillo-env/pkg/logs] logs: 日志目录 \"" + cfg.Dir +
                                                          "\" 不可用（failed to setup log directory: "
                                                          "failed to create log directory " +
                                                          cfg.Dir + ": mkdir " + tmp.Join("file") +
                                                          ": not a directory），降级为 stderr 输出\n");
  EXPECT_EQ(StandardLogger().Output(), Stderr());
}

TEST_F(ConfiguredLoggerTest, DirectoryGetsRotatingFiles) {
  testing::TempDir tmp;
  testsupport::ScopedEnv zim("ZIM_APP_LOG_DIR", std::nullopt);
  Config cfg = config("INFO", "json");
  cfg.Dir = tmp.Join("logs");
  LoggerPtr l = NewLoggerAdapter(cfg);
  l->Info("to the file");
  auto files = base::fs::ReadDir(cfg.Dir);
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_TRUE((*files)[0].name.starts_with("app.")) << (*files)[0].name;
  EXPECT_TRUE((*files)[0].name.ends_with(".log"));
  const std::string text = base::fs::ReadFile(cfg.Dir + "/" + (*files)[0].name).value_or("");
  EXPECT_NE(text.find("\"msg\":\"to the file\""), std::string::npos) << text;
  ResetForTesting();  // the writer stops before the directory goes
}

TEST_F(ConfiguredLoggerTest, PipelineFailuresAreReportedPerRecord) {
  LoggerPtr l = make(config("INFO", "json"));
  auto after = std::make_shared<recordingHook>();
  StandardLogger().AddHook(std::make_shared<failingHook>());
  StandardLogger().AddHook(after);

  ::testing::internal::CaptureStderr();
  l->Info("hooked");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: boom\n");
  EXPECT_EQ(out_->Records().size(), 1u);  // still written
  EXPECT_TRUE(after->Entries().empty());  // later hooks skipped

  ::testing::internal::CaptureStderr();
  l->WithFields({"bad", std::nan("")})->Info("dropped");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to fire hook: boom\n"
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: NaN\n");
  EXPECT_EQ(out_->Records().size(), 1u);

  out_->FailWith(base::New("disk full"));
  ::testing::internal::CaptureStderr();
  l->Info("lost");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to fire hook: boom\nFailed to write to log, disk full\n");
}

TEST_F(ConfiguredLoggerTest, ConcurrentRecordsNeverInterleave) {
  LoggerPtr l = make();
  constexpr int kTasks = 8, kEach = 200;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      LoggerPtr mine = l->WithFields({"task", t});
      for (int i = 0; i < kEach; ++i) mine->Infof("record %d of task %d with some length to it", i, t);
    });
  }
  for (auto& t : tasks) t.join();
  const auto records = out_->Records();
  ASSERT_EQ(records.size(), size_t{kTasks * kEach});
  for (const auto& r : records) {
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 1);
    EXPECT_TRUE(r.ends_with("\n"));
  }
}

TEST_F(ConfiguredLoggerTest, FatalWritesThenExitsWithStatusOne) {
  LoggerPtr l = make();
  StandardLogger().SetOutput(Stderr());
  EXPECT_EXIT(l->WithFields({"k", "v"})->Fatalf("bye %d", 1), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"bye 1\" .* k=v");
  EXPECT_EXIT(l->Fatal("bye"), ::testing::ExitedWithCode(1), "level=fatal msg=bye");
}

}  // namespace
}  // namespace rer_over::pkg::logs
