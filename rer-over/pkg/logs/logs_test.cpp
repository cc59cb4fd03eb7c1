#include "rer-over/pkg/logs/logs.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "rer-over/pkg/logs/adapter.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::logs {
namespace {

TEST(ConfigFromEnvTest, Defaults) {
  testsupport::ScopedEnv a("ZLOG_DIR", std::nullopt), b("ZLOG_LEVEL", std::nullopt),
      c("ZLOG_FORMATTER", std::nullopt), d("ZLOG_SIZE", std::nullopt),
      e("ZLOG_PRINT_PROCESS_NAME", std::nullopt), f("ZLOG_ERROR_HANDLER", std::nullopt);
  const Config cfg = ConfigFromEnv();
  EXPECT_EQ(cfg.BaseName, "");
  EXPECT_EQ(cfg.Dir, "");
  EXPECT_EQ(cfg.Level, "INFO");
  EXPECT_EQ(cfg.Format, "text");
  EXPECT_EQ(cfg.MaxSize, 524288000);
  EXPECT_FALSE(cfg.PrintProcessName);
  EXPECT_EQ(cfg.ErrorHandler, "string");
}

TEST(ConfigFromEnvTest, EachVariable) {
  const struct {
    const char* var;
    const char* value;
    std::function<std::string(const Config&)> field;
    std::string want;
  } cases[] = {
      {"ZLOG_LEVEL", "warning", [](const Config& c) { return c.Level; }, "WARN"},
      {"ZLOG_LEVEL", "Warn", [](const Config& c) { return c.Level; }, "WARN"},
      {"ZLOG_LEVEL", "WARN", [](const Config& c) { return c.Level; }, "WARN"},
      {"ZLOG_LEVEL", "debug", [](const Config& c) { return c.Level; }, "DEBUG"},
      {"ZLOG_LEVEL", "error", [](const Config& c) { return c.Level; }, "ERROR"},
      {"ZLOG_LEVEL", "fatal", [](const Config& c) { return c.Level; }, "FATAL"},
      {"ZLOG_LEVEL", "trace", [](const Config& c) { return c.Level; }, "INFO"},
      {"ZLOG_LEVEL", " debug", [](const Config& c) { return c.Level; }, "INFO"},
      {"ZLOG_LEVEL", "", [](const Config& c) { return c.Level; }, "INFO"},
      {"ZLOG_FORMATTER", "JSON", [](const Config& c) { return c.Format; }, "text"},
      {"ZLOG_FORMATTER", "json", [](const Config& c) { return c.Format; }, "json"},
      {"ZLOG_FORMATTER", "pri_std_json", [](const Config& c) { return c.Format; }, "pri_std_json"},
      {"ZLOG_FORMATTER", " json", [](const Config& c) { return c.Format; }, "text"},
      {"ZLOG_PRINT_PROCESS_NAME", "  Yes\t",
       [](const Config& c) { return std::to_string(c.PrintProcessName); }, "1"},
      {"ZLOG_PRINT_PROCESS_NAME", "ENABLED",
       [](const Config& c) { return std::to_string(c.PrintProcessName); }, "1"},
      {"ZLOG_PRINT_PROCESS_NAME", "on", [](const Config& c) { return std::to_string(c.PrintProcessName); },
       "1"},
      {"ZLOG_PRINT_PROCESS_NAME", "2", [](const Config& c) { return std::to_string(c.PrintProcessName); },
       "0"},
      {"ZLOG_SIZE", "abc", [](const Config& c) { return std::to_string(c.MaxSize); }, "524288000"},
      {"ZLOG_SIZE", "0", [](const Config& c) { return std::to_string(c.MaxSize); }, "0"},
      {"ZLOG_SIZE", "-5", [](const Config& c) { return std::to_string(c.MaxSize); }, "-5"},
      {"ZLOG_SIZE", "+1024", [](const Config& c) { return std::to_string(c.MaxSize); }, "1024"},
      {"ZLOG_SIZE", " 1024", [](const Config& c) { return std::to_string(c.MaxSize); }, "524288000"},
      {"ZLOG_SIZE", "1_024", [](const Config& c) { return std::to_string(c.MaxSize); }, "524288000"},
      {"ZLOG_SIZE", "99999999999999999999", [](const Config& c) { return std::to_string(c.MaxSize); },
       "524288000"},
      {"ZLOG_DIR", " /var/log/x ", [](const Config& c) { return c.Dir; }, " /var/log/x "},
      {"ZLOG_ERROR_HANDLER", " RAW ", [](const Config& c) { return c.ErrorHandler; }, "raw"},
      {"ZLOG_ERROR_HANDLER", "rawr", [](const Config& c) { return c.ErrorHandler; }, "string"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env(c.var, c.value);
    EXPECT_EQ(c.field(ConfigFromEnv()), c.want) << c.var << "=" << c.value;
  }
}

TEST(LevelOrderTest, RanksAndNormalising) {
  EXPECT_EQ(LevelOrder, (std::map<std::string, int, std::less<>>{
                            {"DEBUG", 0}, {"INFO", 1}, {"WARN", 2}, {"ERROR", 3}, {"FATAL", 4}}));
  EXPECT_EQ(LevelRank("WARN"), 2);
  EXPECT_EQ(LevelRank("warn"), 0);
  EXPECT_EQ(LevelRank("TRACE"), 0);
  EXPECT_EQ(NormalizeLevel("warning"), "WARN");
  EXPECT_EQ(NormalizeLevel("Panic"), "INFO");
}

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
  testsupport::ScopedEnv trunc_{"ZLOG_TRUNCATED_LENGTH", std::nullopt};
};

TEST_F(FacadeTest, UnconfiguredLoggerPrintsPlainLines) {
  ::testing::internal::CaptureStderr();
  Info("a", "b");
  Debug(1, 2);
  Warnf("x=%d", 3);
  Error();
  WithFields({"k", "v"})->Info("fields dropped");
  Current().Log("bogus", "any", "level");
  Current().Logf("debug", "n=%d", 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a b\n1 2\nx=3\n\nfields dropped\nany level\nn=4\n");
}

TEST_F(FacadeTest, UnconfiguredLoggerIgnoresFieldsAndLevels) {
  LoggerPtr l = WithFields({"k", "v"});
  EXPECT_EQ(l.get(), &Current());
  EXPECT_EQ(WithContext(base::Context::Background()), l);
  EXPECT_EQ(WithDetails({"k", "v"}), l);
  EXPECT_EQ(WithError(base::New("e")), l);
  SetLevel("ERROR");
  EXPECT_EQ(GetLevel(), "INFO");
}

TEST_F(FacadeTest, UnconfiguredFatalExits) {
  EXPECT_EXIT(Fatalf("stop %s", "now"), ::testing::ExitedWithCode(1), "^stop now\n$");
}

TEST_F(FacadeTest, SetupOnce) {
  EXPECT_TRUE(base::Is(logs::Setup(nullptr), ErrNilConfig));
  EXPECT_EQ(logs::Setup(nullptr).Text(), "logs: nil config");

  Config first;
  first.Level = "WARN";
  ASSERT_OK(logs::Setup(&first));
  EXPECT_EQ(first.BaseName, base::fs::Base(program_invocation_name));
  EXPECT_EQ(GetLevel(), "WARN");

  Config second;
  second.Level = "DEBUG";
  base::Error err = logs::Setup(&second);
  EXPECT_TRUE(base::Is(err, ErrAlreadySetUp));
  EXPECT_EQ(err.Text(), "logs: already set up");
  EXPECT_EQ(second.BaseName, "");
  MustSetup(second);  // quietly ignored
  EXPECT_EQ(GetLevel(), "WARN");
}

TEST_F(FacadeTest, SetupRebindsTheFreeOperations) {
  LoggerPtr before = WithFields({"k", "v"});
  Config cfg;
  cfg.Level = "INFO";
  cfg.Format = "json";
  cfg.BaseName = "svc";
  MustSetup(cfg);
  auto out = std::make_shared<testing::MemoryWriter>();
  StandardLogger().SetOutput(out);

  WithFields({"k", "v"})->Info("configured");
  Debug("filtered");
  ::testing::internal::CaptureStderr();
  before->Info("still unconfigured");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "still unconfigured\n");
  ASSERT_EQ(out->Records().size(), 1u);
  EXPECT_NE(out->Records()[0].find("\"k\":\"v\""), std::string::npos);
  EXPECT_NE(out->Records()[0].find("\"msg\":\"configured\""), std::string::npos);
  SetLevel("debug");
  EXPECT_EQ(GetLevel(), "DEBUG");

  // The caller is the code that called the free operation.
  const int line = __LINE__ + 1;
  Infof("free %d", 1);
  const std::string rec = out->Records().back();
  EXPECT_NE(rec.find("\"file\":\"@" __FILE__ ":" + std::to_string(line) + "\""), std::string::npos) << rec;
  EXPECT_NE(
      rec.find("\"func\":\"rer_over::pkg::logs::{anonymous}::FacadeTest_SetupRebindsTheFreeOperations_Test::"
               "TestBody\""),
      std::string::npos)
      << rec;
  EXPECT_NE(rec.find("\"msg\":\"free 1\""), std::string::npos) << rec;
  const int warnLine = __LINE__ + 1;
  Warn("free", "values");
  EXPECT_NE(out->Records().back().find("\"file\":\"@" __FILE__ ":" + std::to_string(warnLine) + "\""),
            std::string::npos)
      << out->Records().back();
}

TEST_F(FacadeTest, ConcurrentSetupSucceedsOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      Config cfg;
      cfg.BaseName = "svc";
      if (!logs::Setup(&cfg)) ++ok;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST(ContextFieldsTest, AppendKVsSharesTheHolder) {
  base::Context parent = AppendKVs(base::Context::Background(), {"a", 1});
  auto [child, cancel] = base::WithCancel(parent);
  base::Context same = AppendKVs(child, {"b", 2});
  EXPECT_EQ(same.node(), child.node());
  EXPECT_EQ(FieldFromContext(parent, "b"), Value(2));  // the parent sees the new field
  EXPECT_EQ(ContextFieldsOf(parent)->GetFields()->size(), 2u);
  cancel();
}

TEST(ContextFieldsTest, AppendKVsWithoutHolderMakesADerivedContext) {
  base::Context bg = base::Context::Background();
  base::Context ctx = AppendKVs(bg, {"a", 1, 2, "skipped", "odd"});
  EXPECT_NE(ctx.node(), bg.node());
  EXPECT_EQ(*ContextFieldsOf(ctx)->GetFields(), (Fields{{"a", 1}}));
  EXPECT_EQ(ContextFieldsOf(bg), nullptr);
}

TEST(ContextFieldsTest, ConcurrentAppendsKeepEveryField) {
  base::Context ctx = AppendKVs(base::Context::Background(), {});
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([ctx, t] {
      for (int i = 0; i < 50; ++i) AppendKVs(ctx, {"k" + std::to_string(t) + "_" + std::to_string(i), i});
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ContextFieldsOf(ctx)->GetFields()->size(), 400u);
}

TEST(ContextFieldsTest, InjectContext) {
  base::Context ctx = InjectContext(base::Context::Background(), "op.a", "", {"traceid", "caller's", "x", 1});
  const std::string id = TraceIDFromContext(ctx);
  // 32 lower-case hex digits of a version-4 random UUID.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(id[12], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
  EXPECT_EQ(FieldFromContext(ctx, "operation"), Value("op.a"));
  EXPECT_EQ(FieldFromContext(ctx, "x"), Value(1));
  EXPECT_NE(TraceIDFromContext(InjectContext(base::Context::Background(), "op", "")), id);

  base::Context given = InjectContext(base::Context::Background(), "op.b", "t-9");
  EXPECT_EQ(TraceIDFromContext(given), "t-9");
}

// An odd caller list must not shift the pairing of the trace id and the operation.
TEST(ContextFieldsTest, InjectContextWithAnOddList) {
  base::Context ctx = InjectContext(base::Context::Background(), "op", "t-1", {"a", 1, "lone"});
  EXPECT_EQ(*ContextFieldsOf(ctx)->GetFields(), (Fields{{"a", 1}, {"operation", "op"}, {"traceid", "t-1"}}));
}

TEST(ContextFieldsTest, FieldFromContextLookups) {
  base::Context plain = base::WithTextValue(base::Context::Background(), "traceid", std::string("plain-id"));
  EXPECT_EQ(FieldFromContext(plain, "traceid"), Value("plain-id"));
  EXPECT_EQ(TraceIDFromContext(plain), "plain-id");
  EXPECT_EQ(FieldFromContext(plain, "other"), std::nullopt);

  // With a holder, a key it lacks is not looked up anywhere else.
  base::Context held = AppendKVs(plain, {"a", 1});
  EXPECT_EQ(FieldFromContext(held, "traceid"), std::nullopt);
  EXPECT_EQ(FieldFromContext(held, "a"), Value(1));

  base::Context number = AppendKVs(base::Context::Background(), {"traceid", 42});
  EXPECT_EQ(TraceIDFromContext(number), "");
  EXPECT_EQ(TraceIDFromContext(base::Context::Background()), "");

  base::Context n = base::WithTextValue(base::Context::Background(), "n", 7);
  EXPECT_EQ(FieldFromContext(n, "n"), Value(7));
}

}  // namespace
}  // namespace rer_over::pkg::logs
