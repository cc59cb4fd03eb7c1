#include "quillo/core/telemetry/reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fmt.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/core/telemetry/reporter_testing.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/metrics/api/metrics.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::telemetry {
namespace {

using testing::MetricsCapture;

// A schema with a counter, a gauge and a histogram of one free label each, and a counter without
// labels.
Schema smallSchema() {
  Schema s;
  s["c_total"] = Definition{.Type = MetricType::Counter, .Labels = {"k"}};
  s["g"] = Definition{.Type = MetricType::Gauge, .Labels = {"k"}};
  s["h_seconds"] = Definition{.Type = MetricType::Histogram, .Labels = {"k"}};
  s["bare_total"] = Definition{.Type = MetricType::Counter};
  return s;
}

class ReporterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Reporter> Make(Schema schema = smallSchema(), std::string region = "") {
    auto r = NewReporter({.Endpoint = "http://metrics.test/base/",
                          .HTTPClient = capture_.Client(),
                          .Schema = std::move(schema),
                          .Region = std::move(region),
                          .Clock = &clock_});
    EXPECT_OK(r);
    return r.value_or(nullptr);
  }
  size_t rowCount(const MetricsCapture::Post& p) {
    size_t n = 0;
    for (const auto& [_, rows] : MetricsCapture::RowsOf(p.Body)) n += rows.size();
    return n;
  }

  base::FakeClock clock_;
  MetricsCapture capture_;
};

TEST_F(ReporterTest, ABatchSumsCountersKeepsTheLastGaugeAndEverySampleInOrder) {
  auto r = Make();
  r->AddCounter("c_total", 1, {"a"});
  r->AddCounter("c_total", 1, {"a"});
  r->AddCounter("c_total", 1, {"a"});
  r->SetGauge("g", 5, {"a"});
  r->SetGauge("g", -2, {"a"});
  r->ObserveHistogram("h_seconds", 0.5, {"a"});
  r->ObserveHistogram("h_seconds", 0, {"b"});
  r->AddCounter("bare_total", 1, {});
  r->AddCounter("c_total", 0, {"a"});   // dropped: a counter adds more than 0
  r->AddCounter("nope_total", 1, {"a"});  // dropped: not in the schema
  EXPECT_EQ(r->Pending(), 5);
  ASSERT_OK(r->Flush(base::Context::Background()));
  auto posts = capture_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].URL, "http://metrics.test/base/api/logs/v1/metrics");
  EXPECT_EQ(posts[0].ContentType, "application/json");
  EXPECT_FALSE(posts[0].HasRegion);
  EXPECT_EQ(posts[0].Body,
            R"({"metrics":[{"name":"bare_total","data":[[1]]},{"name":"c_total","data":[[3,"a"]]},)"
            R"({"name":"g","data":[[-2,"a"]]},{"name":"h_seconds","data":[[0.5,"a"],[0,"b"]]}]})");
  EXPECT_EQ(r->Pending(), 0);

  // Reported rows are gone: a series not touched again is not sent again, nothing pending posts nothing.
  ASSERT_OK(r->Flush(base::Context::Background()));
  EXPECT_EQ(capture_.Posts().size(), 1u);
  r->AddCounter("c_total", 2, {"b"});
  ASSERT_OK(r->Flush(base::Context::Background()));
  ASSERT_EQ(capture_.Posts().size(), 2u);
  EXPECT_EQ(capture_.Posts()[1].Body, R"({"metrics":[{"name":"c_total","data":[[2,"b"]]}]})");
}

TEST_F(ReporterTest, AnEmptyLabelValueStaysInItsRow) {
  auto r = Make();
  r->AddCounter("c_total", 1, {""});
  ASSERT_OK(r->Flush(base::Context::Background()));
  EXPECT_EQ(capture_.Rows("c_total"), (std::vector<std::string>{R"([1,""])"}));
}

TEST_F(ReporterTest, PostsCarryAtMostTwoHundredRows) {
  auto r = Make();
  for (int i = 0; i < 350; ++i) r->AddCounter("c_total", 1, {std::to_string(i)});
  ASSERT_OK(r->Flush(base::Context::Background()));
  auto posts = capture_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(rowCount(posts[0]), 200u);
  EXPECT_EQ(rowCount(posts[1]), 150u);
  EXPECT_EQ(capture_.Rows("c_total").size(), 350u);
}

TEST_F(ReporterTest, TheLimitStopsNewSeriesButAPendingSeriesStillAdds) {
  auto r = Make();
  for (int i = 0; i < 10000; ++i) r->AddCounter("c_total", 1, {std::to_string(i)});
  r->AddCounter("c_total", 1, {"10000"});       // the 10,001st series: dropped
  r->ObserveHistogram("h_seconds", 1, {"x"});   // a sample is a new entry too: dropped
  r->AddCounter("c_total", 4, {"7"});           // pending already: adds
  EXPECT_EQ(r->Pending(), 10000);
  ASSERT_OK(r->Flush(base::Context::Background()));
  const auto rows = capture_.Rows("c_total");
  EXPECT_EQ(rows.size(), 10000u);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), R"([5,"7"])"), 1);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), R"([1,"10000"])"), 0);
  EXPECT_TRUE(capture_.Rows("h_seconds").empty());
}

TEST_F(ReporterTest, AFailedPostLosesItsBatchAndTheRestGoesNextTime) {
  auto r = Make();
  for (int i = 0; i < 350; ++i) r->AddCounter("c_total", 1, {std::to_string(i)});
  capture_.AnswerNext(500, " \n");
  base::Error err = r->Flush(base::Context::Background());
  EXPECT_EQ(err.Text(), "backend API HTTP error 500");
  const auto* status = base::As<::quillo::internal::backendapi::HTTPStatusError>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->HTTPStatus(), 500);
  EXPECT_EQ(r->Pending(), 150);
  ASSERT_OK(r->Flush(base::Context::Background()));
  auto posts = capture_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(rowCount(posts[1]), 150u);
  EXPECT_EQ(r->Pending(), 0);
}

TEST_F(ReporterTest, EveryAnswerBut200And204IsAFailure) {
  struct Case {
    int status;
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {200, "ignored", ""},
      {204, "", ""},
      {201, "", "metrics response status: 201"},
      {202, "accepted", "metrics response status: 202"},
      {302, "", "backend API HTTP error 302"},
      {400, R"({"error":"bad row"})", "metrics response status: 400"},
      {503, "", "backend API HTTP error 503"},
      {0, "", "send metrics: Post \"http://metrics.test/base/api/logs/v1/metrics\": connection refused"},
  };
  auto r = Make();
  for (const auto& c : cases) {
    r->AddCounter("c_total", 1, {"a"});
    capture_.AnswerNext(c.status, c.body);
    const base::Error err = r->Flush(base::Context::Background());
    EXPECT_EQ(err ? err.Text() : std::string(), c.err) << c.status;
  }
}

TEST_F(ReporterTest, TheRegionHeaderIsSentWhenNotBlank) {
  for (const auto& [region, want] : std::vector<std::pair<std::string, std::string>>{{" cn ", "cn"}, {"  ", ""}}) {
    MetricsCapture capture;
    auto r = NewReporter({.Endpoint = "http://m.test",
                          .HTTPClient = capture.Client(),
                          .Schema = smallSchema(),
                          .Region = region,
                          .Clock = &clock_});
    ASSERT_OK(r);
    (*r)->AddCounter("bare_total", 1, {});
    ASSERT_OK((*r)->Flush(base::Context::Background()));
    ASSERT_EQ(capture.Posts().size(), 1u);
    EXPECT_EQ(capture.Posts()[0].HasRegion, !want.empty()) << region;
    EXPECT_EQ(capture.Posts()[0].Region, want);
  }
}

TEST(NormalizeEndpoint, KeepsThePathAndDropsQueryAndFragment) {
  struct Case {
    std::string in;
    std::string want;  // "" for refused
  };
  const Case cases[] = {
      {"https://m.example/x/?q=1#f", "https://m.example/x/api/logs/v1/metrics"},
      {"  http://127.0.0.1:8080//  ", "http://127.0.0.1:8080/api/logs/v1/metrics"},
      {"HTTPS://m.example", "https://m.example/api/logs/v1/metrics"},
      {"https://m.example/base", "https://m.example/base/api/logs/v1/metrics"},
      {"ftp://m.example", ""},
      {"http:///nohost", ""},
      {"", ""},
      {"   ", ""},
      {"m.example/x", ""},
  };
  for (const auto& c : cases) {
    auto got = internal::normalizeEndpoint(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().Text(), "invalid metrics endpoint");
      EXPECT_FALSE(NewReporter({.Endpoint = c.in}).has_value());
    } else {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ReporterTest, RunFlushesOnEachTickAndWhenTwoHundredEntriesGathered) {
  auto r = NewReporter({.Endpoint = "http://m.test",
                        .HTTPClient = capture_.Client(),
                        .FlushInterval = std::chrono::seconds(10),
                        .Schema = smallSchema(),
                        .Clock = &clock_});
  ASSERT_OK(r);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, rep = *r, ctx = ctx] { rep->Run(ctx); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the ticker
  // A flush drains until nothing is pending, under its own timeout timer: once only the ticker is
  // left, the loop waits again and what is added next is not taken by the flush before.
  auto flushEnded = [&] { return clock_.BlockUntilWaitersAtMost(1, testsupport::kWaitBound); };

  (*r)->AddCounter("c_total", 1, {"tick"});
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(capture_.WaitPosts(1));
  EXPECT_EQ(capture_.Rows("c_total"), (std::vector<std::string>{R"([1,"tick"])"}));
  ASSERT_TRUE(flushEnded());

  // 200 pending entries wake the loop before the timer.
  for (int i = 0; i < 200; ++i) (*r)->AddCounter("c_total", 1, {std::to_string(i)});
  ASSERT_TRUE(capture_.WaitPosts(2));
  EXPECT_EQ(rowCount(capture_.Posts()[1]), 200u);
  ASSERT_TRUE(flushEnded());

  // The end of the context ends the loop without a flush.
  (*r)->AddCounter("c_total", 1, {"left"});
  cancel();
  loop.join();
  EXPECT_EQ(capture_.Posts().size(), 2u);
  EXPECT_EQ((*r)->Pending(), 1);
}

TEST_F(ReporterTest, TheMetricsAPIReachesTheReporterUnderTheSchemasNames) {
  namespace api = ::rer_over::pkg::metrics::api;
  auto r = Make(AppServerSchema());
  api::internal::Registry registry;
  // Declared before the backend, as the agent kit's metrics are.
  auto stage = registry.RegisterLatencyRaw("quillo_agents_skill_stage_duration_seconds", {"skill", "stage"}, {1, 2});
  auto turn = registry.RegisterLatencyRaw("quillo_agents_cc_turn_duration_seconds", {"agent"}, {});
  ASSERT_OK(registry.SetBackend(std::make_shared<ReporterFactory>(r)));
  auto prepare = registry.RegisterLatency("quillo_agents_pptx_template_prepare_duration_seconds", {"phase", "result"}, {});
  auto starts = registry.RegisterCounter("app_server_process_starts_total", {"transport"});
  auto gauge = registry.RegisterGauge("app_server_process_starts_total", {"transport"});

  stage->Collect(1.25, {"template_ppt", "plan"});
  turn->Collect(3.0, {"perch"});  // unknown to the schema: dropped
  prepare->Collect(std::chrono::milliseconds(1500), {"total", "success"});
  starts->Collect({"stdio"});
  starts->CollectWithCount(2, {"stdio"});
  starts->CollectWithCount(0, {"stdio"});
  starts->CollectWithCountFloat(-1, {"stdio"});
  starts->CollectWithCountFloat(0.5, {"stdio"});
  EXPECT_EQ(starts->Value({"stdio"}), 0);
  gauge->Collect(4, {"stdio"});  // a gauge under this schema: dropped

  ASSERT_OK(r->Flush(base::Context::Background()));
  EXPECT_EQ(capture_.Rows("quillo_agents_skill_stage_duration_seconds"),
            (std::vector<std::string>{R"([1.25,"template_ppt","plan"])"}));
  EXPECT_EQ(capture_.Rows("quillo_agents_pptx_template_prepare_duration_seconds"),
            (std::vector<std::string>{R"([1.5,"total","success"])"}));
  EXPECT_EQ(capture_.Rows("app_server_process_starts_total"), (std::vector<std::string>{R"([3.5,"stdio"])"}));
  EXPECT_TRUE(capture_.Rows("quillo_agents_cc_turn_duration_seconds").empty());
}

// memoryLines keeps what the plain logger writes.
class memoryLines : public rer_over::pkg::logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard g(mu);
    text.append(bytes);
    return {};
  }
  std::mutex mu;
  std::string text;
};

TEST_F(ReporterTest, GaugeStepsAreDroppedAndTheFirstOfEachIsNotedOnce) {
  auto r = Make();
  auto lines = std::make_shared<memoryLines>();
  auto& plain = applog::StandardPlainLogger();
  const auto oldOut = plain.Output();
  const std::string oldPrefix = plain.Prefix();
  plain.SetOutput(lines);
  plain.SetPrefix("");
  internal::resetGaugeStepNotes();
  ReporterFactory f(r);
  auto g = f.NewGauge("g", {"k"});
  g->Inc({"a", "b"});
  g->Inc({"c"});
  g->Dec({"d"});
  g->Dec({"e"});
  g->Collect(7, {"a"});
  plain.SetOutput(oldOut);
  plain.SetPrefix(oldPrefix);

  const std::string inc = "[telemetry] Gauge.Inc 未桥接（Reporter 无自增语义）被丢弃: name=g labels=[a b]；如需观测请改走 SetGauge 通道";
  const std::string dec = "[telemetry] Gauge.Dec 未桥接（Reporter 无自减语义）被丢弃: name=g labels=[d]；如需观测请改走 SetGauge 通道";
  EXPECT_NE(lines->text.find(inc), std::string::npos) << lines->text;
  EXPECT_NE(lines->text.find(dec), std::string::npos) << lines->text;
  EXPECT_EQ(lines->text.find("labels=[c]"), std::string::npos);
  EXPECT_EQ(lines->text.find("labels=[e]"), std::string::npos);
  ASSERT_OK(r->Flush(base::Context::Background()));
  EXPECT_EQ(capture_.Rows("g"), (std::vector<std::string>{R"([7,"a"])"}));
}

}  // namespace
}  // namespace quillo::core::telemetry
