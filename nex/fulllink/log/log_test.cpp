#include "nex/fulllink/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <latch>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "nex/fulllink/internal/kvstore/kvstore.h"
#include "nex/fulllink/internal/metrics/metrics.h"
#include "nex/fulllink/internal/traceapi/traceapi.h"
#include "nex/fulllink/metactx/metactx.h"
#include "nex/fulllink/pkg/jsonlog/jsonlog.h"

namespace nex::fulllink::log {
namespace {

namespace metrics = nex::fulllink::internal::metrics;
using nlohmann::json;

// lines collects what a JSON sink writes and lets a test wait for a line.
class lines : public types::WriteSyncer {
 public:
  std::pair<size_t, base::Error> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    all_.emplace_back(line);
    cv_.notify_all();
    return {line.size(), {}};
  }
  base::Error Sync() override { return {}; }
  std::vector<json> parsed() {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& l : all_) out.push_back(base::json::Parse(l).value_or(json()));
    return out;
  }
  std::vector<std::string> raw() {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return all_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> all_;
};

struct fixture {
  std::shared_ptr<lines> out = std::make_shared<lines>();
  base::FakeClock clock;
  std::shared_ptr<Logger> logger;
  explicit fixture(std::initializer_list<Options> extra = {}) {
    logger = newLogger(pkg::jsonlog::NewJSONLogger(out, &clock), {WithClock(&clock)});
    logger->WithOptions(extra);
  }
};

base::Context withMeta(std::vector<std::pair<std::string, std::string>> kvs) {
  auto s = internal::kvstore::NewKVStore();
  for (auto& [k, v] : kvs) {
    internal::kvstore::Kv e{k, v};
    s->AppendInPlace(&e);
  }
  return metactx::WithKvStore(base::Context::Background(), s);
}

std::vector<int> indexes(const std::vector<json>& recs) {
  std::vector<int> out;
  for (const auto& r : recs) out.push_back(r["i"].get<int>());
  return out;
}

std::vector<int> firstThenEveryTenth() {
  std::vector<int> want;
  for (int i = 1; i <= 128; ++i) want.push_back(i);
  want.push_back(138);
  want.push_back(148);
  return want;
}

TEST(DefaultLoggerTest, WritesSanitizedJSONLinesToStandardOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  Default()->WithFields("a", 1).Info("m");
  Default()->Info("call 13812345678");
  WithFields("phone", "13812345678").SkipSanitize().Info("kept");
  const bool flushed = FlushDefault();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  ASSERT_TRUE(flushed);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);

  std::vector<std::string> ls;
  for (size_t start = 0, nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    ls.push_back(got.substr(start, nl - start));
  }
  ASSERT_EQ(ls.size(), 3u) << got;
  // {"level":"INFO","time":"<RFC 3339 UTC>","msg":"m","a":1,"caller":"log/log_test.cpp:<line>"}
  const std::string head = R"({"level":"INFO","time":")";
  ASSERT_TRUE(ls[0].starts_with(head)) << ls[0];
  const size_t timeEnd = ls[0].find('"', head.size());
  const std::string time = ls[0].substr(head.size(), timeEnd - head.size());
  EXPECT_TRUE(time.size() >= 20 && time.size() <= 30 && time[4] == '-' && time[10] == 'T' &&
              time.back() == 'Z')
      << time;
  const std::string rest = ls[0].substr(timeEnd);
  const std::string middle = R"(","msg":"m","a":1,"caller":"log/log_test.cpp:)";
  ASSERT_TRUE(rest.starts_with(middle)) << ls[0];
  EXPECT_TRUE(rest.ends_with("\"}")) << ls[0];
  EXPECT_EQ(rest.find_first_not_of("0123456789", middle.size()), rest.size() - 2) << ls[0];
  EXPECT_NE(ls[1].find(R"("msg":"call 138****5678")"), std::string::npos) << ls[1];
  EXPECT_NE(ls[2].find(R"("phone":"13812345678")"), std::string::npos) << ls[2];
  EXPECT_NE(ls[2].find(R"("_safe_":"*")"), std::string::npos) << ls[2];
  EXPECT_FALSE(Default()->Sync());  // a pipe's sync error counts as success
}

TEST(DefaultLoggerTest, SetDefaultLoggerKeepsLevelAndOptions) {
  auto original = Default();
  auto out = std::make_shared<lines>();
  original->SetLevel(WarnLevel);
  SetDefaultLogger(nullptr);
  EXPECT_EQ(Default(), original);
  SetDefaultLogger(pkg::jsonlog::NewJSONLogger(out));
  auto replaced = Default();
  EXPECT_NE(replaced, original);
  EXPECT_EQ(replaced->GetLevel(), WarnLevel);
  WithFields("k", "v").Info("filtered");
  WithFields("k", "v").Warn("kept");
  ASSERT_EQ(out->parsed().size(), 1u);
  EXPECT_EQ(out->parsed()[0]["msg"], "kept");
  original->SetLevel(InfoLevel);
  SetDefaultLogger(original->LogSink());
  Default()->SetLevel(InfoLevel);
}

TEST(LoggerTest, RateSamplingPassesFirst128ThenEveryTenth) {
  fixture f;
  const uint64_t droppedBefore = metrics::DroppedTotal().Value({"INFO"});
  for (int i = 1; i <= 150; ++i) f.logger->WithFields("i", i).Info("same message");
  EXPECT_EQ(indexes(f.out->parsed()), firstThenEveryTenth());
  EXPECT_EQ(metrics::DroppedTotal().Value({"INFO"}), droppedBefore + 20);

  f.clock.Advance(std::chrono::seconds(1));
  auto before = f.out->parsed().size();
  for (int i = 1; i <= 150; ++i) f.logger->WithFields("i", i).Info("same message");
  auto all = f.out->parsed();
  EXPECT_EQ(indexes(std::vector<json>(all.begin() + static_cast<long>(before), all.end())),
            firstThenEveryTenth());
}

TEST(LoggerTest, FormattedMessagesShareTheirFormatAsKey) {
  fixture f;
  for (int i = 1; i <= 150; ++i) f.logger->WithFields("i", i).Infof("n=%d", i);
  auto recs = f.out->parsed();
  EXPECT_EQ(indexes(recs), firstThenEveryTenth());
  ASSERT_EQ(recs.size(), 130u);
  EXPECT_EQ(recs[128]["msg"], "n=138");
}

TEST(LoggerTest, WithOptionsStartsAFreshSampler) {
  fixture f;
  for (int i = 0; i < 200; ++i) f.logger->Info("x");
  const size_t n = f.out->raw().size();
  f.logger->WithOptions({WithSamplingConfig(SamplingConfig{1, 0})});
  f.logger->Info("x");
  f.logger->Info("x");
  EXPECT_EQ(f.out->raw().size(), n + 1);
  f.logger->WithOptions({WithSamplingEnable(false)});
  for (int i = 0; i < 5; ++i) f.logger->Info("x");
  EXPECT_EQ(f.out->raw().size(), n + 6);
}

TEST(LoggerTest, LevelAndDyeFiltering) {
  fixture f;
  const uint64_t debugTotal = metrics::LogTotal().Value({"DEBUG"});
  f.logger->Debug("plain");
  f.logger->WithCtx(base::Context::Background()).Debug("plain");
  EXPECT_TRUE(f.out->raw().empty());
  EXPECT_EQ(metrics::LogTotal().Value({"DEBUG"}), debugTotal);  // level-filtered records are not counted

  base::Context dyed = withMeta({{"dye", "obs/*/L"}});
  for (int i = 0; i < 200; ++i) f.logger->WithCtx(dyed).Debug("dyed");  // no rate sampling either
  f.logger->WithCtx(dyed).Trace("dyed trace");
  EXPECT_EQ(f.out->raw().size(), 200u);
  EXPECT_EQ(metrics::LogTotal().Value({"DEBUG"}), debugTotal + 200);

  f.logger->WithOptions({WithObsDyeingLogEnable(false)});
  f.logger->WithCtx(dyed).Debug("dye ignored");
  EXPECT_EQ(f.out->raw().size(), 200u);
}

TEST(LoggerTest, PropagatedSamplingFlag) {
  class anySampler : public pkg::sampler::ContextSampler {
   public:
    bool Decide(const base::Context&, std::initializer_list<pkg::sampler::DecideOption>) const override {
      return true;
    }
  };
  struct Case {
    const char* flag;
    std::vector<std::string> want;
  } cases[] = {
      {"false", {"ERROR"}},
      {"False", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}},
      {"0", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}},
  };
  for (const Case& c : cases) {
    fixture f({WithContextSamplerConfig({std::make_shared<anySampler>(), TraceLevel, WarnLevel})});
    f.logger->SetLevel(TraceLevel);
    EXPECT_NE(f.logger->GetContextSampler(), nullptr);
    base::Context ctx = withMeta({{"x-nex-log-sampled", c.flag}});
    f.logger->WithCtx(ctx).Trace("t");
    f.logger->WithCtx(ctx).Debug("d");
    f.logger->WithCtx(ctx).Info("i");
    f.logger->WithCtx(ctx).Warn("w");
    f.logger->WithCtx(ctx).Error("e");
    std::vector<std::string> got;
    for (const auto& r : f.out->parsed()) got.push_back(r["level"]);
    EXPECT_EQ(got, c.want) << c.flag;
  }
}

TEST(LoggerTest, ReservedKeysArePrefixed) {
  fixture f;
  f.logger->WithCtxValuer("traceid", types::Value("mine"));
  f.logger->WithCtxValuer("k",
                          types::CtxValuerFn([](const base::Context&) { return types::Value("from ctx"); }));
  f.logger->WithCtxValuer("", types::Value("ignored"));
  f.logger->WithFields("msg", "x", "level", "y", "ok", 1).Info("m");
  f.logger->WithFields("dangling").Info("odd");
  auto recs = f.out->parsed();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["u_msg"], "x");
  EXPECT_EQ(recs[0]["u_level"], "y");
  EXPECT_EQ(recs[0]["u_traceid"], "mine");
  EXPECT_EQ(recs[0]["k"], "from ctx");
  EXPECT_EQ(recs[0]["msg"], "m");
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_FALSE(recs[0].contains("traceid"));
  EXPECT_TRUE(recs[1].contains("dangling"));
  EXPECT_TRUE(recs[1]["dangling"].is_null());

  f.logger->WithOptions({WithOverwriteReservedKeyEnable(true)});
  f.logger->WithFields("caller", "kept as given").WithDisableCaller().Info("m2");
  EXPECT_EQ(f.out->parsed()[2]["caller"], "kept as given");
  auto named = f.logger->WithName("child");
  EXPECT_FALSE(named->GetOptions().OverwriteReservedKeyEnable);
  EXPECT_EQ(named->GetName(), "child");
  named->WithFields("caller", "x").WithDisableCaller().Info("m3");
  auto last = f.out->parsed().back();
  EXPECT_EQ(last["u_caller"], "x");
  EXPECT_EQ(last["logger"], "child");
}

TEST(LoggerTest, TraceFieldsComeOnlyFromTheRecordContext) {
  fixture f;
  internal::traceapi::SpanContext sc;
  sc.traceID.bytes[15] = 1;
  sc.spanID.bytes[7] = 2;
  base::Context ctx = internal::traceapi::ContextWithSpanContext(base::Context::Background(), sc);
  f.logger->Info("level op");
  f.logger->WithCtx(ctx).Info("with ctx");
  f.logger->WithCtx(base::Context::Background()).Info("empty ctx");
  auto recs = f.out->parsed();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_FALSE(recs[0].contains("traceid"));
  EXPECT_EQ(recs[1]["traceid"], "00000000000000000000000000000001");
  EXPECT_EQ(recs[1]["spanid"], "0000000000000002");
  EXPECT_FALSE(recs[2].contains("traceid") || recs[2].contains("spanid"));
  // Key order: level, time, msg, then the valuers before the caller's fields.
  EXPECT_TRUE(f.out->raw()[1].starts_with(R"({"level":"INFO","time":")"));
  ASSERT_NE(f.out->raw()[1].find("\"caller\""), std::string::npos) << f.out->raw()[1];
  EXPECT_LT(f.out->raw()[1].find("\"traceid\""), f.out->raw()[1].find("\"caller\""));
}

TEST(LoggerTest, SizeLimit) {
  struct Case {
    std::string name;
    size_t msgLen;
    std::vector<std::pair<std::string, size_t>> fields;  // key, value length
    size_t wantMsgLen;
    std::vector<std::string> nulled;
  } cases[] = {
      {"long message", 5000, {}, 4096, {}},
      {"one huge field", 100, {{"big", 4997}}, 100, {"big"}},
      {"excess below message length",
       2000,
       {{"k01", 250},
        {"k02", 250},
        {"k03", 250},
        {"k04", 250},
        {"k05", 250},
        {"k06", 250},
        {"k07", 250},
        {"k08", 250},
        {"k09", 250}},
       1819,
       {}},
      {"excess above message length",
       100,
       {{"k01", 250},
        {"k02", 250},
        {"k03", 250},
        {"k04", 250},
        {"k05", 250},
        {"k06", 250},
        {"k07", 250},
        {"k08", 250},
        {"k09", 250},
        {"k10", 250},
        {"k11", 250},
        {"k12", 250},
        {"k13", 250},
        {"k14", 250},
        {"k15", 250},
        {"k16", 250},
        {"k17", 250}},
       100,
       {}},
  };
  for (const Case& c : cases) {
    fixture f;
    const uint64_t before = metrics::TruncatedTotal().Value({"INFO"});
    Record r = f.logger->WithCtx(base::Context::Background());
    for (const auto& [k, n] : c.fields) r.WithFields(k, std::string(n, 'v'));
    r.Info(std::string(c.msgLen, 'm'));
    auto recs = f.out->parsed();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0]["msg"].get<std::string>().size(), c.wantMsgLen) << c.name;
    EXPECT_EQ(recs[0]["_truncated"], true) << c.name;
    for (const auto& k : c.nulled) EXPECT_TRUE(recs[0][k].is_null()) << c.name;
    EXPECT_EQ(metrics::TruncatedTotal().Value({"INFO"}), before + 1) << c.name;
  }
  fixture small;
  small.logger->WithFields("k", std::string(3000, 'v')).Info(std::string(1000, 'm'));
  EXPECT_FALSE(small.out->parsed()[0].contains("_truncated"));
}

TEST(LoggerTest, CallerAndStack) {
  fixture f;
  const int line = __LINE__ + 1;
  f.logger->WithStack().Error("with stack");
  f.logger->WithDisableCaller().Info("no caller");
  auto recs = f.out->parsed();
  ASSERT_EQ(recs.size(), 2u);
  const std::string where = base::Sprintf("log_test.cpp:%d", line);
  EXPECT_EQ(recs[0]["caller"], "log/" + where);
  const std::string stack = recs[0]["stack"];
  EXPECT_LE(std::count(stack.begin(), stack.end(), '\n'), 3);
  EXPECT_NE(stack.find("CallerAndStack"), std::string::npos) << stack;
  EXPECT_NE(stack.find(where), std::string::npos) << stack;
  EXPECT_FALSE(recs[1].contains("caller"));
  EXPECT_FALSE(recs[1].contains("stack"));

  f.logger->WithOptions({WithStackLevel(ErrorLevel)});
  f.logger->Error("stack by level");
  EXPECT_TRUE(f.out->parsed()[2].contains("stack"));
}

TEST(LoggerTest, WithErrorAndValueKinds) {
  fixture f;
  f.logger->WithCtx(base::Context::Background())
      .WithError(base::New("boom"))
      .WithError(base::Error())
      .WithFields("empty", "", "map", types::StringMap{}, "absent", types::Value())
      .Warnf("%s=%d", "n", 3);
  auto recs = f.out->parsed();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["error"], "boom");
  EXPECT_EQ(recs[0]["msg"], "n=3");
  EXPECT_FALSE(recs[0].contains("empty"));
  EXPECT_FALSE(recs[0].contains("map"));
  EXPECT_TRUE(recs[0].contains("absent"));

  // Arguments of a formatted message are resolved against the record's context.
  base::Context ctx = withMeta({{"x-request-id", "r-9"}});
  f.logger->WithCtx(ctx).Infof("request %s", types::CtxValuerFn([](const base::Context& c) {
                                 return types::Value(metactx::GetTraceID(c));
                               }));
  EXPECT_EQ(f.out->parsed().back()["msg"], "request r-9");
}

TEST(StatsTest, ReportsOnlyDropsAndTruncations) {
  auto original = Default();
  auto out = std::make_shared<lines>();
  SetDefaultLogger(pkg::jsonlog::NewJSONLogger(out));

  metrics::TakeIntervalStats();
  metrics::RecordAsyncBufferDrop();
  metrics::RecordTotal("INFO");
  PrintLogStatsOnce();
  EXPECT_TRUE(out->raw().empty());
  EXPECT_EQ(metrics::PeekIntervalStats().AsyncDrop, 0u);  // zeroed all the same

  metrics::RecordTotal("INFO");
  metrics::RecordDrop("INFO");
  metrics::RecordTruncation("INFO");
  PrintLogStatsOnce();
  auto recs = out->parsed();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "nex/log drop/truncate stats");
  EXPECT_EQ(recs[0]["log_rejects"],
            base::json::Parse(R"({"total":1,"drop":1,"truncate":1,"async_drop":0,"sampled":0})").value());
  EXPECT_EQ(metrics::PeekIntervalStats().Total, 1u);  // the report itself counts in the next interval

  SetDefaultLogger(original->LogSink());
}

TEST(StatsTest, TaskTicksWithItsClockAndStops) {
  auto original = Default();
  auto out = std::make_shared<lines>();
  SetDefaultLogger(pkg::jsonlog::NewJSONLogger(out));
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto task = StatsTask::Start(ctx, std::chrono::seconds(10), &clock);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  metrics::TakeIntervalStats();
  metrics::RecordDrop("WARN");
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(out->waitFor(1));
  EXPECT_EQ(out->parsed()[0]["log_rejects"]["drop"], 1);
  cancel();
  task->Stop();
  task->Stop();
  SetDefaultLogger(original->LogSink());
}

TEST(LoggerTest, ConcurrentLoggingWhileOptionsChange) {
  fixture f({WithSamplingEnable(false)});
  constexpr int kThreads = 8, kRecords = 200;
  {
    std::latch start(kThreads + 1);
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRecords; ++i) f.logger->WithFields("t", t).Infof("r %d", i);
      });
    }
    start.arrive_and_wait();
    for (int i = 0; i < 50; ++i) {
      f.logger->WithCtxValuer("v", types::Value(i));
      f.logger->WithOptions({WithCallerEnable(i % 2 == 0), WithSamplingEnable(false)});
      f.logger->SetLevel(InfoLevel);
    }
  }
  EXPECT_EQ(f.out->raw().size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace nex::fulllink::log
