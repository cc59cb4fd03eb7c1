#include "quillo/core/remotelog/remotelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/fs.h"
#include "base/strings.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/poll.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace quillo::core::remotelog {
namespace {

namespace logs = ::rer_over::pkg::logs;

class discardWriter final : public logs::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// scriptedReporter answers each report from its script (an error, or success with "disabled"),
// then with plain success; it keeps every batch and the clock's time of each call.
class scriptedReporter final : public Reporter {
 public:
  enum class Answer { Fail, Ok, Disabled };
  explicit scriptedReporter(const base::Clock& clock) : clock_(clock) {}

  base::Result<BatchResponse> ReportLogs(const base::Context& ctx, const BatchRequest& batch) override {
    if (auto hold = holdFirst.exchange(nullptr)) {
      {
        std::lock_guard g(mu_);
        entered = true;
        cv_.notify_all();
      }
      EXPECT_TRUE(hold->Wait());
    }
    std::lock_guard g(mu_);
    batches.push_back(batch);
    times.push_back(clock_.Now());
    cv_.notify_all();
    if (ctx.Err()) return std::unexpected(ctx.Err());
    Answer a = failAlways ? Answer::Fail : Answer::Ok;
    if (!script.empty()) {
      a = script.front();
      script.erase(script.begin());
    }
    if (a == Answer::Fail) return std::unexpected(base::New("backend unavailable"));
    return BatchResponse{.BatchID = batch.BatchID, .Accepted = 1, .Disabled = a == Answer::Disabled};
  }
  // WaitCalls waits until n reports were made.
  bool WaitCalls(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kWaitBound, [&] { return batches.size() >= n; });
  }
  size_t Calls() {
    std::lock_guard g(mu_);
    return batches.size();
  }

  // WaitEntered waits until the held first report has begun.
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kWaitBound, [&] { return entered; });
  }

  std::atomic<testsupport::Gate*> holdFirst{nullptr};  // the first report waits for it to open
  bool entered = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> script;
  bool failAlways = false;
  std::vector<BatchRequest> batches;
  std::vector<base::Time> times;

 private:
  const base::Clock& clock_;
};

class RemoteLogTest : public ::testing::Test {
 protected:
  RemoteLogTest() {
    logger_.SetOutput(std::make_shared<discardWriter>());
    logger_.SetFormatter(logs::JSONFormatterInstance());
    logger_.SetLevel(logs::EntryLevel::Trace);
  }
  std::shared_ptr<Uploader> Attached(Options o) {
    if (!o.Reporter) o.Reporter = reporter_;
    if (o.DataDir.empty()) o.DataDir = dir_.path();
    auto up = attachWith("true", &logger_, std::move(o), &clock_);
    EXPECT_TRUE(up.has_value() && *up) << (up ? "no uploader" : up.error().Text());
    // The upload task has armed its ticker: the fake clock's moves reach it from now on.
    EXPECT_TRUE(clock_.BlockUntilWaiters(1, testsupport::kWaitBound));
    return up ? *up : nullptr;
  }
  void Log(logs::EntryLevel level, std::string msg, logs::Fields fields = {}) {
    logger_.Log(level, std::move(fields), std::nullopt, "", std::move(msg), std::source_location::current());
  }
  // Expired is a context that has already ended.
  static base::Context Expired() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    return ctx;
  }

  base::FakeClock clock_;
  testsupport::TempDir dir_{"remotelog-"};
  logs::StructuredLogger logger_;
  std::shared_ptr<scriptedReporter> reporter_ = std::make_shared<scriptedReporter>(clock_);
};

TEST(RemoteLogSwitch, OffInThisBuildAndOnlyATrueTextTurnsItOn) {
  EXPECT_FALSE(internal::remoteUploadEnabled(RemoteLogEnabled));
  for (std::string_view on : {"true", " true ", "1", "T", "TRUE"}) EXPECT_TRUE(internal::remoteUploadEnabled(on)) << on;
  for (std::string_view off : {"false", "", "yes", "on", "0"}) EXPECT_FALSE(internal::remoteUploadEnabled(off)) << off;

  logs::StructuredLogger logger;
  base::Result<std::shared_ptr<Uploader>> up;
  const std::string out = testsupport::CaptureLog([&] { up = Attach(&logger, {}); });
  ASSERT_OK(up);
  EXPECT_EQ(*up, nullptr);  // neither an uploader nor an error, not even without a reporter
  EXPECT_NE(out.find("remotelog: upload disabled by compile-time switch (RemoteLogEnabled)"), std::string::npos)
      << out;
}

TEST_F(RemoteLogTest, AttachNeedsAReporterAndAWritableDataDir) {
  auto none = attachWith("true", &logger_, {.DataDir = dir_.path()}, &clock_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "remotelog: reporter is required");

  ASSERT_OK(base::fs::WriteFile(dir_.Join("file"), "x"));
  auto blocked = attachWith("true", &logger_, {.Reporter = reporter_, .DataDir = dir_.Join("file/sub")}, &clock_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Text().starts_with("remotelog: instance id: ")) << blocked.error().Text();
}

TEST_F(RemoteLogTest, TheInstanceIDIsKeptOrReplaced) {
  const std::string path = dir_.Join(std::string(InstanceIDFile));
  const std::string uuid = "0b8a3c2e-6f1d-4d59-9a8e-3c5f1e2d7a90";
  struct Case {
    const char* what;
    std::string content;
    bool kept;
  };
  const Case cases[] = {
      {"a UUID and a line end", uuid + "\n", true},
      {"an empty file", "", false},
      {"129 bytes", std::string(129, 'a'), false},
      {"128 bytes", std::string(128, 'a'), true},
  };
  for (const auto& c : cases) {
    ASSERT_OK(base::fs::WriteFile(path, c.content));
    auto id = internal::loadOrCreateInstanceID(dir_.path());
    ASSERT_OK(id);
    if (c.kept) {
      EXPECT_EQ(*id, std::string(base::TrimSpace(c.content))) << c.what;
      continue;
    }
    EXPECT_EQ(id->size(), 36u) << c.what;
    auto stored = base::fs::ReadFile(path);
    ASSERT_OK(stored);
    EXPECT_EQ(*stored, *id) << c.what;  // the bare id, no line end
    auto again = internal::loadOrCreateInstanceID(dir_.path());
    EXPECT_EQ(again.value_or(""), *id) << c.what;
  }
  auto missing = internal::loadOrCreateInstanceID(dir_.Join("new/dir"));
  ASSERT_OK(missing);
  EXPECT_EQ(base::fs::ReadFile(dir_.Join("new/dir/" + std::string(InstanceIDFile))).value_or(""), *missing);
}

TEST(RemoteLogLevels, FromTheNamedLevelUp) {
  using L = logs::EntryLevel;
  const std::vector<L> all = {L::Panic, L::Fatal, L::Error, L::Warn, L::Info, L::Debug, L::Trace};
  EXPECT_EQ(internal::parseHookLevels("warn"), (std::vector<L>{L::Panic, L::Fatal, L::Error, L::Warn}));
  EXPECT_EQ(internal::parseHookLevels(" WARNING "), (std::vector<L>{L::Panic, L::Fatal, L::Error, L::Warn}));
  EXPECT_EQ(internal::parseHookLevels("panic"), (std::vector<L>{L::Panic}));
  EXPECT_EQ(internal::parseHookLevels(""), all);
  EXPECT_EQ(internal::parseHookLevels("warnn"), all);
}

TEST(RemoteLogFields, SecretsAreRedactedAndTheRestMadeSafe) {
  struct Case {
    std::string key;
    bool redacted;
  };
  const Case cases[] = {
      {"token", true},       {"api_key", true},        {"apikey", true},     {"X_Session_Sid", true},
      {"password_hash", true}, {"Authorization", true}, {"accessToken", true}, {"userSessionId", true},
      {"client_secret", true}, {"tokens", false},       {"passwords", false},  {"sidebar", false},
      {"session_id", false},   {"key", false},
  };
  for (const auto& c : cases) {
    auto out = internal::sanitizeFields(logs::Fields{{c.key, logs::Value("v-123")}});
    EXPECT_EQ(out.at(c.key), c.redacted ? "[REDACTED]" : "v-123") << c.key;
  }
  auto typed = internal::sanitizeFields(logs::Fields{{"n", logs::Value(int64_t{42})},
                                                     {"err", logs::Value(base::New("dial failed"))},
                                                     {"auth", logs::Value("Bearer abcdefghijklmnop")}});
  EXPECT_EQ(typed.at("n"), "42");
  EXPECT_EQ(typed.at("err"), "dial failed");
  EXPECT_EQ(typed.at("auth").find("abcdefghijklmnop"), std::string::npos) << typed.at("auth");
  EXPECT_TRUE(internal::sanitizeFields({}).empty());
}

TEST_F(RemoteLogTest, ABatchCarriesItsIdentityAndTheCapturedLevelsOnly) {
  auto up = Attached({.Level = "warn", .App = {.Version = "1.2.3", .Commit = "abc", .Platform = "linux"}});
  ASSERT_NE(up, nullptr);
  Log(logs::EntryLevel::Info, "skipped");
  Log(logs::EntryLevel::Error, "kept", logs::Fields{{"token", logs::Value("t1")}, {"n", logs::Value(int64_t{3})}});
  Log(logs::EntryLevel::Warn, "kept too");
  clock_.Advance(std::chrono::seconds(15));  // the tick seals the buffer
  ASSERT_TRUE(reporter_->WaitCalls(1));
  const BatchRequest b = reporter_->batches[0];
  EXPECT_EQ(b.SchemaVersion, "app_server_log_v1");
  EXPECT_EQ(b.Source, "quillo_app_server");
  EXPECT_EQ(b.Seq, 0);
  EXPECT_EQ(b.BatchID, "log:" + up->InstanceID() + ":" + up->BootID() + ":0");
  EXPECT_EQ(b.InstanceID, up->InstanceID());
  EXPECT_EQ(b.App.Platform, "linux");
  ASSERT_EQ(b.Lines.size(), 2u);
  EXPECT_EQ(b.Lines[0].Level, "error");
  EXPECT_EQ(b.Lines[0].Msg, "kept");
  EXPECT_EQ(b.Lines[0].FieldMap, (std::map<std::string, std::string>{{"n", "3"}, {"token", "[REDACTED]"}}));
  EXPECT_EQ(b.Lines[1].Level, "warning");
  EXPECT_TRUE(b.Lines[1].FieldMap.empty());
  up->Close(base::Context::Background());
  EXPECT_EQ(up->DroppedChunks(), 0);
}

TEST_F(RemoteLogTest, AFullBufferIsSealedAtOnceAndWakesTheUpload) {
  // One record of this size reaches the limit: it is sealed with the records before it.
  auto up = Attached({.MaxChunkBytes = 300});
  ASSERT_NE(up, nullptr);
  Log(logs::EntryLevel::Info, "first");
  EXPECT_EQ(reporter_->Calls(), 0u);
  Log(logs::EntryLevel::Info, std::string(200, 'x'));
  ASSERT_TRUE(reporter_->WaitCalls(1));  // no tick needed
  EXPECT_EQ(reporter_->batches[0].Lines.size(), 2u);
  up->Close(base::Context::Background());
}

TEST_F(RemoteLogTest, TheQueueKeepsTheNewestChunks) {
  reporter_->failAlways = true;
  auto up = Attached({.MaxChunkBytes = 1});  // every record is a chunk
  ASSERT_NE(up, nullptr);
  // The first chunk's upload fails before the others come: the upload then waits out its backoff
  // on the test's clock, which stands still, and holds no chunk of the queue in flight.
  Log(logs::EntryLevel::Info, "line 0");
  ASSERT_TRUE(reporter_->WaitCalls(1));
  // The failure is taken in once the upload waits on the clock beside the ticker: until then the
  // chunk is still in flight, and one let go of then counts only once its send is known to fail.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, testsupport::kWaitBound));
  for (int i = 1; i < 49; ++i) Log(logs::EntryLevel::Info, "line " + std::to_string(i));
  EXPECT_EQ(up->DroppedChunks(), 1);
  {
    std::lock_guard g(reporter_->mu_);
    reporter_->failAlways = false;
  }
  const size_t before = reporter_->Calls();
  up->Close(base::Context::Background());
  EXPECT_EQ(up->DroppedChunks(), 1);
  std::lock_guard g(reporter_->mu_);
  ASSERT_EQ(reporter_->batches.size(), before + 48);
  EXPECT_EQ(reporter_->batches[before].Seq, 1);  // the oldest kept
  EXPECT_EQ(reporter_->batches.back().Seq, 48);
}

// A chunk the full queue lets go of while it is being sent counts as dropped only if that send
// fails: one that got through was delivered.
TEST_F(RemoteLogTest, AChunkLetGoOfWhileItIsSentIsDroppedOnlyIfTheSendFails) {
  using A = scriptedReporter::Answer;
  for (A answer : {A::Ok, A::Fail}) {
    SCOPED_TRACE(answer == A::Ok ? "delivered" : "failed");
    reporter_ = std::make_shared<scriptedReporter>(clock_);
    reporter_->script = {answer};
    testsupport::Gate sent;
    reporter_->holdFirst = &sent;
    auto up = Attached({.MaxChunkBytes = 1, .MaxPendingChunk = 2});  // every record is a chunk
    ASSERT_NE(up, nullptr);
    Log(logs::EntryLevel::Info, "line 0");
    ASSERT_TRUE(reporter_->WaitEntered());
    Log(logs::EntryLevel::Info, "line 1");
    Log(logs::EntryLevel::Info, "line 2");  // the queue of two lets go of chunk 0
    EXPECT_EQ(up->DroppedChunks(), 0) << "not known yet";
    sent.Open();
    if (answer == A::Ok) {
      ASSERT_TRUE(reporter_->WaitCalls(3));
    } else {
      // The failed send is counted; the upload then waits out its backoff on the test's clock.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return up->DroppedChunks() == 1; }));
    }
    up->Close(base::Context::Background());
    EXPECT_EQ(up->DroppedChunks(), answer == A::Ok ? 0 : 1);
    std::lock_guard g(reporter_->mu_);
    std::vector<int64_t> seqs;
    for (const auto& b : reporter_->batches) seqs.push_back(b.Seq);
    EXPECT_EQ(seqs, (std::vector<int64_t>{0, 1, 2})) << "each chunk sent once";
  }
}

TEST_F(RemoteLogTest, FailedUploadsWaitLongerEachTimeAndSuccessResetsTheWait) {
  using A = scriptedReporter::Answer;
  reporter_->script = {A::Fail, A::Fail, A::Ok, A::Fail, A::Ok};
  auto up = Attached({.MaxChunkBytes = 1});
  ASSERT_NE(up, nullptr);
  const base::Time t0 = clock_.Now();
  Log(logs::EntryLevel::Info, "a");
  ASSERT_TRUE(reporter_->WaitCalls(1));
  // The ticker and the wait after the failure.
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, testsupport::kWaitBound));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(reporter_->WaitCalls(2));
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, testsupport::kWaitBound));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(reporter_->Calls(), 2u);  // the second wait is two seconds
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(reporter_->WaitCalls(3));  // delivered
  Log(logs::EntryLevel::Info, "b");
  ASSERT_TRUE(reporter_->WaitCalls(4));
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, testsupport::kWaitBound));
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(reporter_->WaitCalls(5));
  {
    std::lock_guard g(reporter_->mu_);
    const auto& ts = reporter_->times;
    EXPECT_EQ(ts[1] - ts[0], std::chrono::seconds(1));
    EXPECT_EQ(ts[2] - ts[1], std::chrono::seconds(2));
    EXPECT_EQ(ts[4] - ts[3], std::chrono::seconds(1));
    EXPECT_EQ(ts[0], t0);
    // Every attempt for one chunk has the same id.
    EXPECT_EQ(reporter_->batches[0].BatchID, reporter_->batches[2].BatchID);
    EXPECT_EQ(reporter_->batches[3].Seq, 1);
  }
  up->Close(base::Context::Background());
  EXPECT_EQ(up->DroppedChunks(), 0);
}

TEST_F(RemoteLogTest, ADisabledAnswerPausesTheUploadTenMinutes) {
  using A = scriptedReporter::Answer;
  reporter_->script = {A::Disabled};
  auto up = Attached({.MaxChunkBytes = 1});
  ASSERT_NE(up, nullptr);
  Log(logs::EntryLevel::Info, "a");
  ASSERT_TRUE(reporter_->WaitCalls(1));
  ASSERT_TRUE(clock_.BlockUntilWaiters(2, testsupport::kWaitBound));
  Log(logs::EntryLevel::Info, "b");  // queued, not sent during the pause
  clock_.Advance(std::chrono::seconds(599));
  EXPECT_EQ(reporter_->Calls(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(reporter_->WaitCalls(2));
  EXPECT_EQ(reporter_->batches[1].Seq, 1);
  up->Close(base::Context::Background());
  EXPECT_EQ(up->DroppedChunks(), 0);  // the disabled chunk counts as delivered
}

TEST_F(RemoteLogTest, CloseSendsWhatIsLeftOrCountsItDropped) {
  {
    auto up = Attached({});
    ASSERT_NE(up, nullptr);
    Log(logs::EntryLevel::Info, "buffered");
    up->Close(base::Context::Background());
    ASSERT_EQ(reporter_->Calls(), 1u);
    EXPECT_EQ(reporter_->batches[0].Lines.at(0).Msg, "buffered");
    Log(logs::EntryLevel::Info, "after close");  // not captured
    up->Close(base::Context::Background());      // once only
    EXPECT_EQ(reporter_->Calls(), 1u);
  }
  {
    reporter_->failAlways = true;
    auto up = Attached({.MaxChunkBytes = 1});
    ASSERT_NE(up, nullptr);
    for (int i = 0; i < 3; ++i) Log(logs::EntryLevel::Info, "x");
    // The upload task has tried the first chunk and waits out its back-off (ticker and pause).
    ASSERT_TRUE(reporter_->WaitCalls(2));
    ASSERT_TRUE(clock_.BlockUntilWaiters(2, testsupport::kWaitBound));
    const size_t before = reporter_->Calls();
    up->Close(Expired());
    EXPECT_EQ(reporter_->Calls(), before);  // nothing reported
    EXPECT_EQ(up->DroppedChunks(), 3);
  }
}

}  // namespace
}  // namespace quillo::core::remotelog
