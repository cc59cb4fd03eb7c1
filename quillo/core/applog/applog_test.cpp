#include "quillo/core/applog/applog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "base/time.h"
#include "quillo/core/applog/plain_logger.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::applog {
namespace {

namespace logs = rer_over::pkg::logs;

class memoryWriter : public logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

using testsupport::ScopedEnv;

// The fixture gives both loggers outputs of its own, so a test can tell them apart from what a
// runtime installs and check that closing puts them back.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("applog-runtime");
    ASSERT_OK(dir);
    dir_ = *dir;
    oldPlainOut_ = StandardPlainLogger().Output();
    oldPlainPrefix_ = StandardPlainLogger().Prefix();
    oldStructuredOut_ = logs::StandardLogger().Output();
    StandardPlainLogger().SetOutput(plainOut_);
    StandardPlainLogger().SetPrefix("old: ");
    logs::StandardLogger().SetOutput(structuredOut_);
  }
  void TearDown() override {
    StandardPlainLogger().SetOutput(oldPlainOut_);
    StandardPlainLogger().SetPrefix(oldPlainPrefix_);
    logs::StandardLogger().SetOutput(oldStructuredOut_);
    (void)base::fs::RemoveAll(dir_);
  }

  void ExpectOriginalOutputs() {
    EXPECT_EQ(StandardPlainLogger().Output(), plainOut_);
    EXPECT_EQ(StandardPlainLogger().Prefix(), "old: ");
    EXPECT_EQ(logs::StandardLogger().Output(), structuredOut_);
  }
  void ExpectOutputsOf(const Runtime& rt) {
    EXPECT_EQ(StandardPlainLogger().Output(), rt.Output());
    EXPECT_EQ(StandardPlainLogger().Prefix(), rt.LogPrefix());
    EXPECT_EQ(logs::StandardLogger().Output(), rt.Output());
  }

  std::string dir_;
  std::shared_ptr<memoryWriter> plainOut_ = std::make_shared<memoryWriter>();
  std::shared_ptr<memoryWriter> structuredOut_ = std::make_shared<memoryWriter>();
  std::shared_ptr<logs::Writer> oldPlainOut_, oldStructuredOut_;
  std::string oldPlainPrefix_;
  ScopedEnv traceID_{"TRACE_ID", nullptr};
};

TEST_F(RuntimeTest, ConfigureSendsBothLoggersToTheDailyFileUntilClosed) {
  std::string dir = base::fs::Join({dir_, "logs", "app-server"});
  auto rt = Configure(base::Context::Background(), dir);
  ASSERT_OK(rt);
  ExpectOutputsOf(**rt);
  EXPECT_EQ((*rt)->LogPrefix(), "old: ");

  logs::StandardLogger().Log(logs::EntryLevel::Info, {}, std::nullopt, "", "structured line",
                             std::source_location::current());
  StandardPlainLogger().Print("plain line");
  std::string path =
      base::fs::Join({dir, "app-server_" + base::FormatDate(base::RealClock().Now()) + ".log"});
  auto text = base::fs::ReadFile(path);
  ASSERT_OK(text) << path;
  EXPECT_NE(text->find("structured line"), std::string::npos) << *text;
  EXPECT_NE(text->find("old: "), std::string::npos) << *text;
  EXPECT_NE(text->find("plain line\n"), std::string::npos) << *text;
  EXPECT_EQ(structuredOut_->text, "");
  EXPECT_EQ(plainOut_->text, "");

  EXPECT_OK((*rt)->Close());
  ExpectOriginalOutputs();
  EXPECT_FALSE((*rt)->Close());  // a second close does nothing
}

TEST_F(RuntimeTest, ConfigureFailureRedirectsNothing) {
  std::string file = base::fs::Join({dir_, "file"});
  ASSERT_OK(base::fs::WriteFile(file, "x"));
  auto rt = Configure(base::Context::Background(), base::fs::Join({file, "app-server"}));
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().Text().starts_with("create log dir: ")) << rt.error().Text();
  ExpectOriginalOutputs();
}

TEST_F(RuntimeTest, TraceIDBecomesThePlainPrefix) {
  ScopedEnv trace("TRACE_ID", "  abc  ");
  auto rt = Configure(base::Context::Background(), dir_);
  ASSERT_OK(rt);
  EXPECT_EQ((*rt)->LogPrefix(), "trace_id=abc old: ");
  EXPECT_EQ(StandardPlainLogger().Prefix(), "trace_id=abc old: ");
  ASSERT_OK((*rt)->Close());
  ExpectOriginalOutputs();
}

TEST_F(RuntimeTest, BlankTraceIDAddsNoPrefix) {
  ScopedEnv trace("TRACE_ID", "   ");
  auto rt = Configure(base::Context::Background(), dir_);
  ASSERT_OK(rt);
  EXPECT_EQ((*rt)->LogPrefix(), "old: ");
  ASSERT_OK((*rt)->Close());
}

TEST_F(RuntimeTest, DiscardSilencesBothLoggersUntilClosed) {
  ScopedEnv trace("TRACE_ID", "abc");
  auto rt = ConfigureDiscard();
  ExpectOutputsOf(*rt);
  EXPECT_EQ(rt->LogPrefix(), "old: ");  // no trace prefix for a discarding runtime
  StandardPlainLogger().Print("gone");
  logs::StandardLogger().Log(logs::EntryLevel::Error, {}, std::nullopt, "", "gone",
                             std::source_location::current());
  EXPECT_EQ(plainOut_->text, "");
  EXPECT_EQ(structuredOut_->text, "");
  EXPECT_OK(rt->Close());
  ExpectOriginalOutputs();
}

TEST_F(RuntimeTest, RuntimesStack) {
  auto a = ConfigureDiscard();
  auto b = ConfigureDiscard();
  ExpectOutputsOf(*b);
  ASSERT_FALSE(a->Close());  // closing a shadowed runtime leaves the top one in force
  ExpectOutputsOf(*b);
  ASSERT_OK(b->Close());
  ExpectOriginalOutputs();

  auto c = ConfigureDiscard();
  auto d = ConfigureDiscard();
  ASSERT_FALSE(d->Close());  // the one below comes back
  ExpectOutputsOf(*c);
  ASSERT_OK(c->Close());
  ExpectOriginalOutputs();
}

TEST(TraceIDHook, StampsRecordsWithoutTheirOwnTraceID) {
  TraceIDHook hook;
  EXPECT_EQ(hook.Levels(), logs::AllLevels());
  {
    ScopedEnv trace("TRACE_ID", " abc ");
    logs::Entry plain;
    ASSERT_OK(hook.Fire(plain));
    ASSERT_TRUE(plain.HasField("trace_id"));
    EXPECT_EQ(plain.data.at("trace_id"), logs::Value("abc"));

    logs::Entry own;
    own.data["trace_id"] = "mine";
    ASSERT_OK(hook.Fire(own));
    EXPECT_EQ(own.data.at("trace_id"), logs::Value("mine"));
  }
  for (const char* v : {static_cast<const char*>(nullptr), "", "  "}) {
    ScopedEnv trace("TRACE_ID", v);
    logs::Entry e;
    ASSERT_OK(hook.Fire(e));
    EXPECT_FALSE(e.HasField("trace_id"));
  }
}

TEST(PlainLoggerTest, LinesCarryThePrefixTheTimeAndOnRequestItsMicroseconds) {
  PlainLogger logger;
  auto out = std::make_shared<rer_over::pkg::logs::testing::MemoryWriter>();
  logger.SetOutput(out);
  logger.SetPrefix("[p] ");
  logger.Print("plain");
  logger.SetMicroseconds(true);
  logger.Print("fine\n");
  auto records = out->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(testsupport::Matches(records[0], R"(\[p\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d plain\n)")) << records[0];
  EXPECT_TRUE(testsupport::Matches(records[1], R"(\[p\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} fine\n)"))
      << records[1];
}

}  // namespace
}  // namespace quillo::core::applog
