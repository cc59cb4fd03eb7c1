#include "unified-tracing/sdk/log/log.h"

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::log {
namespace {

namespace logs = ::rer_over::pkg::logs;

// capturingHandler also fails each record, which the logger ignores.
class capturingHandler final : public Handler {
 public:
  base::Error Handle(const Record& r) override {
    (void)inner_.Handle(r);
    return base::New("a sink failure is ignored");
  }
  std::vector<Record> Records() const { return inner_.Records(); }

 private:
  testing::RecordingHandler inner_;
};

// countedText counts how often it is printed.
struct countedText {
  int* calls;
  std::string String() const {
    ++*calls;
    return "built";
  }
};

struct logFixture {
  std::shared_ptr<capturingHandler> sink = std::make_shared<capturingHandler>();
  DepthLoggerPtr logger = NewSlogLogger({WithHandler(sink)});
};

TEST(SdkLogTest, LevelTextsAndSinkLevels) {
  struct Case {
    int32_t level;
    std::string text;
    int sink;
  } cases[] = {{0, "DEBUG", -4}, {1, "INFO", 0}, {2, "WARN", 4}, {3, "ERROR", 8},
               {4, "FATAL", 12}, {7, "Level(7)", 0}, {-1, "Level(-1)", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(Level(c.level).String(), c.text);
    EXPECT_EQ(Level(c.level).SinkLevel(), c.sink) << c.text;
    EXPECT_EQ(base::Sprintf("%v", Level(c.level)), c.text);
  }
}

TEST(SdkLogTest, RecordsCarryMessageLevelAndFields) {
  logFixture f;
  f.logger->Infof("n=%d s=%q", 3, "x");
  f.logger->Info("a", 1, 2, "b");
  f.logger->WithFields({"a", 1, 2, "b", "c"})->Warn("w");
  EXPECT_EQ(f.logger->WithFields({}), f.logger);
  auto recs = f.sink->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Message, "n=3 s=\"x\"");
  EXPECT_EQ(recs[0].Level, 0);
  EXPECT_EQ(recs[1].Message, "a1 2b");  // a blank only between two values that are not strings
  EXPECT_EQ(recs[2].Level, 4);
  ASSERT_EQ(recs[2].Attrs.size(), 2u);
  EXPECT_EQ(recs[2].Attrs[0].first, "a");
  EXPECT_EQ(recs[2].Attrs[0].second.AsInt(), 1);
  // A key that is not a string is the empty key; the trailing value without a partner is dropped.
  EXPECT_EQ(recs[2].Attrs[1].first, "");
  EXPECT_EQ(recs[2].Attrs[1].second.AsString(), "b");
}

TEST(SdkLogTest, NothingIsBuiltBelowTheLevel) {
  logFixture f;
  int printed = 0, built = 0;
  f.logger->Debugf("%v", countedText{&printed});
  f.logger->Debug(countedText{&printed});
  auto craft = NewCraftLogger(f.logger);
  craft->Debugable(base::Context::Background(), [&] {
    ++built;
    return std::string("text");
  });
  EXPECT_EQ(printed, 0);
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(f.sink->Records().empty());

  craft->SetLevel(DEBUG);
  EXPECT_EQ(f.logger->GetLevel(), DEBUG);
  craft->Debugable(base::Context::Background(), nullptr);
  craft->Debugable([&] {
    ++built;
    return std::string("text");
  });
  EXPECT_EQ(built, 1);
  auto recs = f.sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Message, "text");
  EXPECT_EQ(recs[0].Level, -4);

  f.logger->SetLevel(ERROR);
  f.logger->Warnf("dropped");
  EXPECT_EQ(f.sink->Records().size(), 1u);
}

void warnFromHere(int* line) {
  *line = __LINE__ + 1;
  Warnf("from %s", "the caller");
}

TEST(SdkLogTest, PackageWarnfRecordsItsCallersLocation) {
  logFixture f;
  SetLogger(f.logger);
  int line = 0;
  warnFromHere(&line);
  Errorf("second");
  SetLogger(nullptr);
  auto recs = f.sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Message, "from the caller");
  EXPECT_EQ(recs[0].Level, 4);
  EXPECT_EQ(recs[0].Location.line(), static_cast<uint_least32_t>(line));
  EXPECT_NE(std::string(recs[0].Location.function_name()).find("warnFromHere"), std::string::npos);
  EXPECT_NE(std::string(recs[0].Location.file_name()).find("log_test.cpp"), std::string::npos);
  EXPECT_EQ(recs[1].Level, 8);
  EXPECT_NE(BusinessLogger(), f.logger);
}

TEST(SdkLogTest, FatalEndsWithStatusOneEvenWhenSuppressed) {
  logFixture f;
  f.logger->SetLevel(Level(9));
  EXPECT_EXIT(f.logger->Fatalf("bye %d", 1), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(f.logger->Fatal("bye"), ::testing::ExitedWithCode(1), "");
}

TEST(SdkLogTest, DefaultSinkWritesToTheServiceLog) {
  std::string out = testsupport::CaptureLog([] {
    auto l = NewSlogLogger();
    l->WithFields({"component", "sdk"})->Warnf("codec %s failed", "lz4");
    l->Debugf("not at INFO");
  });
  EXPECT_NE(out.find("codec lz4 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("\"component\":\"sdk\""), std::string::npos) << out;
  EXPECT_NE(out.find("warning"), std::string::npos) << out;
  EXPECT_EQ(out.find("not at INFO"), std::string::npos) << out;

  // A handler installed as the default serves the loggers made after it.
  auto sink = std::make_shared<capturingHandler>();
  SetDefaultHandler(sink);
  NewSlogLogger()->Error("to the new sink");
  SetDefaultHandler(nullptr);
  EXPECT_EQ(sink->Records().size(), 1u);
}

}  // namespace
}  // namespace unified_tracing::sdk::log
