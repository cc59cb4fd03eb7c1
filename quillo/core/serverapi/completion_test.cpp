#include "quillo/core/serverapi/completion.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>

#include "base/fmt.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::serverapi {
namespace {

// completionParse is what the reader made of one input: the events it sent and how it ended.
struct completionParse {
  std::vector<CompletionEvent> events;
  base::Error err;
};

completionParse parseCompletion(std::string input, int64_t lineLimit = 1 << 20, int64_t eventLimit = 1 << 20,
                                const base::Context& ctx = base::Context::Background()) {
  base::StringReader body(std::move(input));
  base::Chan<CompletionEvent> events(64);
  completionParse out;
  out.err = internal::readCompletionSSEWithLimits(ctx, body, events, lineLimit, eventLimit);
  while (auto ev = events.TryRecv()) out.events.push_back(std::move(*ev));
  return out;
}

std::vector<std::pair<std::string, std::string>> completionPairs(const std::vector<CompletionEvent>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : events) out.emplace_back(e.Event, e.Data);
  return out;
}

// completionFailingReader hands out its text, then fails with its error.
class completionFailingReader : public base::Reader {
 public:
  completionFailingReader(std::string text, base::Error err) : text_(std::move(text)), err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= text_.size()) return std::unexpected(err_);
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  base::Error err_;
};

TEST(CompletionSSETest, EventsAreFramedByBlankLines) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string input;
    Pairs want;
  } cases[] = {
      {"names, multi-line data, comments and CRLF",
       ": hello\r\nevent: delta\r\ndata: {\"a\":\r\ndata: 1}\r\n\r\ndata:[1,2]\nid: 7\nretry\n\n",
       {{"delta", "{\"a\":\n1}"}, {"message", "[1,2]"}}},
      {"the last event needs no blank line",
       "data: 1\n\nevent: done\ndata: \"end\"",
       {{"message", "1"}, {"done", "\"end\""}}},
      {"an event with only a name is dropped and its name forgotten",
       "event: lonely\n\ndata: 2\n\n",
       {{"message", "2"}}},
      {"an empty event name keeps the one before", "event: x\nevent:\ndata: 3\n\n", {{"x", "3"}}},
      {"one blank is dropped from a value, one CR from a line twice over",
       "data:  4\r\r\n\n",
       {{"message", " 4"}}},
      {"unknown fields are ignored", "foo: bar\nid\nevent\ndata: 5\n\n", {{"message", "5"}}},
      {"a line without colon is a field with an empty value", "data\ndata: 6\n\n", {{"message", "\n6"}}},
      {"nothing at all", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseCompletion(c.input);
    EXPECT_OK(got.err);
    EXPECT_EQ(completionPairs(got.events), c.want);
  }
}

TEST(CompletionSSETest, DataThatIsNotJSONStopsTheStream) {
  for (std::string input :
       {"data: 1\n\ndata: {oops\n\ndata: 2\n\n", "data: 1\n\ndata:\n\n", "data: 1\n\ndata: 2 3"}) {
    SCOPED_TRACE(input);
    auto got = parseCompletion(input);
    EXPECT_EQ(got.err, ErrInvalidResponse) << got.err.Text();
    EXPECT_EQ(completionPairs(got.events),
              (std::vector<std::pair<std::string, std::string>>{{"message", "1"}}));
  }
}

TEST(CompletionSSETest, SizeLimits) {
  const std::string longName(65'537, 'n');
  struct Case {
    const char* name;
    std::string input;
    int64_t lineLimit, eventLimit;
    std::string wantErr;  // empty: the input is read through
  } cases[] = {
      {"a line at the limit", "data: 12\n\n", 8, 100, ""},
      {"a line over the limit", "data: 123\n\n", 8, 100,
       "completion SSE line exceeds byte limit (limit 8 bytes)"},
      {"an event at the limit, joining LF counted", "data: [1,\ndata: 2]\n\n", 100, 6, ""},
      {"an event over the limit", "data: [1,\ndata: 22]\n\n", 100, 6,
       "completion SSE event exceeds byte limit (limit 6 bytes)"},
      {"an event name at the limit", "event: " + std::string(65'536, 'n') + "\ndata: 1\n\n", 1 << 20, 100,
       ""},
      {"an event name over the limit", "event: " + longName + "\ndata: 1\n\n", 1 << 20, 100,
       "completion SSE event_name exceeds byte limit (limit 65536 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseCompletion(c.input, c.lineLimit, c.eventLimit);
    if (c.wantErr.empty()) {
      EXPECT_OK(got.err);
      EXPECT_EQ(got.events.size(), 1u);
      continue;
    }
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    EXPECT_TRUE(base::Is(got.err, ErrResponseTooLarge));
    EXPECT_NE(base::As<CompletionSizeError>(got.err), nullptr);
    EXPECT_EQ(CompletionErrorKind(got.err), "response_too_large");
    EXPECT_TRUE(got.events.empty());
  }
}

TEST(CompletionSSETest, AFailedReadIsAnInvalidResponseThatKeepsItsCause) {
  const base::Error reset = base::New("connection reset");
  completionFailingReader body("data: 1\n\ndata: 2\n", reset);
  base::Chan<CompletionEvent> events(8);
  base::Error err =
      internal::readCompletionSSEWithLimits(base::Context::Background(), body, events, 1 << 20, 1 << 20);
  EXPECT_EQ(err.Text(), "read completion stream: invalid server API response");
  EXPECT_TRUE(base::Is(err, ErrInvalidResponse));
  EXPECT_TRUE(base::Is(err, reset));
  EXPECT_EQ(CompletionErrorKind(err), "read_error");
  EXPECT_EQ(events.Len(), 1u) << "the event left unfinished by the failure is not delivered";
}

TEST(CompletionSSETest, AnEndedContextWins) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = parseCompletion("data: 1\n\n", 1 << 20, 1 << 20, ctx);
  EXPECT_EQ(got.err, base::Canceled);
  EXPECT_TRUE(got.events.empty());

  // A read failing because the stream was stopped reports the stop, not a broken answer.
  completionFailingReader body("data: 1\n", base::ErrClosed);
  base::Chan<CompletionEvent> events(8);
  EXPECT_EQ(internal::readCompletionSSEWithLimits(ctx, body, events, 1 << 20, 1 << 20), base::Canceled);
  EXPECT_EQ(events.Len(), 0u);
}

TEST(CompletionErrorKindTest, Kinds) {
  const base::Error sizeErr(std::make_shared<CompletionSizeError>("line", 8));
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"none", base::Error(), "none"},
      {"size error", sizeErr, "response_too_large"},
      {"wrapped too large", base::Errorf("x: %w", ErrResponseTooLarge), "response_too_large"},
      {"failed read",
       base::Errorf("read completion stream: %w", internal::invalidResponse(base::New("boom"))),
       "read_error"},
      {"failed read with a known cause", internal::invalidResponse(base::ErrUnexpectedEOF), "io"},
      {"invalid response", ErrInvalidResponse, "invalid_response"},
      {"wrapped invalid response", base::Errorf("x: %w", ErrInvalidResponse), "invalid_response"},
      {"invalid response without cause", internal::invalidResponse(base::Error()), "invalid_response"},
      {"request failure", internal::requestFailure(base::New("boom")), "internal"},
      {"canceled", base::Canceled, "canceled"},
      {"deadline", base::DeadlineExceeded, "timeout"},
      {"other", base::New("boom"), "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompletionErrorKind(c.err), c.want) << c.name;
  }
}

// completionSeen is what the fake backend saw of the last request.
struct completionSeen {
  int requests = 0;
  std::string target, accept, contentType, clientType, cookie, extra;
};

class completionCredential : public Credential {
 public:
  void AttachToRequest(httpclient::Request& req) const override { req.Headers.Set("Cookie", "sid=abc"); }
  std::vector<std::pair<std::string, std::string>> GetXHeaders() const override { return {{"X-Extra", "1"}}; }
  std::vector<std::pair<std::string, std::string>> GetQueryParams() const override {
    return {{"lang", "zh"}};
  }
};

// completionMetrics keeps the request counters.
class completionMetrics : public telemetry::Recorder {
 public:
  void AddCounter(std::string_view name, double, const std::vector<std::string>& labels) override {
    std::lock_guard g(mu);
    if (name == "app_server_server_api_requests_total") counters.push_back(labels);
  }
  void ObserveHistogram(std::string_view, double, const std::vector<std::string>&) override {}
  void SetGauge(std::string_view, double, const std::vector<std::string>&) override {}
  std::mutex mu;
  std::vector<std::vector<std::string>> counters;
};

class CompletionStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu);
        ++seen.requests;
        seen.target = req.target;
        seen.accept = req.get_header_value("Accept");
        seen.contentType = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>";
        seen.clientType = req.has_header("X-Client-Type") ? req.get_header_value("X-Client-Type") : "<none>";
        seen.cookie = req.get_header_value("Cookie");
        seen.extra = req.get_header_value("X-Extra");
      }
      res.status = status;
      if (!hold) {
        res.set_content(answer, "text/event-stream");
        return;
      }
      // Sends the answer, then keeps the stream open until the test ends.
      res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write(answer.data(), answer.size());
          return true;
        }
        (void)release.Wait();
        sink.done();
        return true;
      });
    });
    server.Start();
  }
  void TearDown() override { release.Open(); }

  std::shared_ptr<Client> newClient(std::string prefix = "", CredentialProvider cred = nullptr) {
    auto c = New(server.URL(prefix), nullptr, std::move(cred));
    EXPECT_OK(c);
    return c.value_or(nullptr);
  }
  completionSeen lastSeen() {
    std::lock_guard g(mu);
    return seen;
  }

  // drain takes every event until Events is closed (bounded), then the error left in Errors.
  struct drained {
    std::vector<CompletionEvent> events;
    std::optional<base::Error> err;
    bool closed = false;
  };
  static drained drain(const CompletionStream& s) {
    auto [bound, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    drained out;
    for (;;) {
      auto ev = s.Events.Recv(bound);
      if (!ev) {
        out.closed = ev.error() == base::ErrChanClosed;
        break;
      }
      out.events.push_back(std::move(*ev));
    }
    EXPECT_TRUE(s.Errors.Closed()) << "Errors is closed before Events";
    out.err = s.Errors.TryRecv();
    cancel();
    return out;
  }

  base::Context ctx = base::Context::Background();
  testsupport::Gate release;
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  completionSeen seen;
  int status = 200;
  std::string answer;
  bool hold = false;
};

TEST_F(CompletionStreamTest, TheRequestAsksForEventsUnderTheBasePath) {
  answer = "data: 1\n\n";
  auto c = newClient("/api/", [] { return std::make_shared<completionCredential>(); });
  c->SetXCCRegion(" eu ");
  auto s = c->SubscribeCompletion(ctx, " a/b c");
  ASSERT_OK(s);
  (void)drain(*s);
  auto got = lastSeen();
  EXPECT_EQ(got.target, "/api/sessions/%20a%2Fb%20c/completions?lang=zh&x_cc_region=eu");
  EXPECT_EQ(got.accept, "text/event-stream");
  EXPECT_EQ(got.contentType, "<none>");
  EXPECT_EQ(got.clientType, "<none>");
  EXPECT_EQ(got.cookie, "sid=abc");
  EXPECT_EQ(got.extra, "1");
}

TEST_F(CompletionStreamTest, TheServerEndingTheStreamClosesBothQueuesWithoutError) {
  answer = ": ping\n\nevent: delta\ndata: {\"a\":1}\n\ndata: [2]";
  auto c = newClient();
  auto s = c->SubscribeCompletion(ctx, "s1");
  ASSERT_OK(s);
  auto got = drain(*s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.err, std::nullopt);
  EXPECT_EQ(completionPairs(got.events),
            (std::vector<std::pair<std::string, std::string>>{{"delta", "{\"a\":1}"}, {"message", "[2]"}}));
}

TEST_F(CompletionStreamTest, AStreamFailureIsLeftInErrors) {
  answer = "data: 1\n\ndata: {oops\n\n";
  auto c = newClient();
  auto s = c->SubscribeCompletion(ctx, "s1");
  ASSERT_OK(s);
  auto got = drain(*s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.events.size(), 1u);
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(*got.err, ErrInvalidResponse);
  EXPECT_EQ(CompletionErrorKind(*got.err), "invalid_response");
}

TEST_F(CompletionStreamTest, CancellingEndsTheStreamWithoutError) {
  hold = true;
  answer = "data: 1\n\n";
  auto [sctx, cancel] = base::WithCancel(ctx);
  auto c = newClient();
  auto s = c->SubscribeCompletion(sctx, "s1");
  ASSERT_OK(s);
  auto [bound, stop] = base::WithTimeout(ctx, testsupport::kWaitBound);
  auto first = s->Events.Recv(bound);
  ASSERT_OK(first);
  EXPECT_EQ(first->Data, "1");
  cancel();  // the server still holds the stream open
  auto got = drain(*s);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.events.empty());
  EXPECT_EQ(got.err, std::nullopt);
  stop();
}

TEST_F(CompletionStreamTest, DestroyingTheClientEndsItsStreams) {
  hold = true;
  answer = "data: 1\n\n";
  auto c = newClient();
  auto s = c->SubscribeCompletion(ctx, "s1");
  ASSERT_OK(s);
  c.reset();  // joins the reader, which must not wait for the subscriber's context
  EXPECT_TRUE(s->Events.Closed());
  auto got = drain(*s);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.err, std::nullopt);
}

TEST_F(CompletionStreamTest, RefusedSubscriptions) {
  auto c = newClient();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string id;
    std::function<void(const base::Error&)> check;
    bool sent;
  } cases[] = {
      {"empty id", 200, "", "",
       [](const base::Error& err) { EXPECT_EQ(err.Text(), "session ID is required"); }, false},
      {"blank id", 200, "", " \t\n",
       [](const base::Error& err) { EXPECT_EQ(err.Text(), "session ID is required"); }, false},
      {"dot segment", 200, "", "..",
       [](const base::Error& err) { EXPECT_TRUE(base::Is(err, ErrInvalidSessionID)) << err.Text(); }, false},
      {"error envelope", 403, R"({"v7code":40301,"result":"PermissionDenied","msg":"m","hint":"h"})", "s1",
       [](const base::Error& err) {
         const auto* e = base::As<quillo::internal::backendapi::Error>(err);
         ASSERT_NE(e, nullptr) << err.Text();
         EXPECT_EQ(e->HTTPStatus(), 403);
         EXPECT_EQ(err.Text(), "h");
       },
       true},
      {"empty error answer", 404, "", "s1",
       [](const base::Error& err) {
         const auto* e = base::As<quillo::internal::backendapi::HTTPStatusError>(err);
         ASSERT_NE(e, nullptr) << err.Text();
         EXPECT_EQ(e->HTTPStatus(), 404);
       },
       true},
      {"an answer that is not an envelope", 502, "<html>", "s1",
       [](const base::Error& err) { EXPECT_EQ(err, decodeV3Error("<html>", 502)); }, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    status = cs.status;
    answer = cs.body;
    const int before = lastSeen().requests;
    auto s = c->SubscribeCompletion(ctx, cs.id);
    ASSERT_FALSE(s.has_value());
    cs.check(s.error());
    EXPECT_EQ(lastSeen().requests - before, cs.sent ? 1 : 0);
  }
}

TEST_F(CompletionStreamTest, TransportFailuresAndCancellation) {
  auto dead = New("http://127.0.0.1:1", nullptr, nullptr);
  ASSERT_OK(dead);
  auto refused = (*dead)->SubscribeCompletion(ctx, "s1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRequestFailed)) << refused.error().Text();

  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  auto canceled = newClient()->SubscribeCompletion(cctx, "s1");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error(), base::Canceled);
}

TEST_F(CompletionStreamTest, EachSubscriptionIsCountedWithItsRoute) {
  auto metrics = std::make_shared<completionMetrics>();
  auto c = newClient();
  c->SetTelemetryRecorder(metrics);
  answer = "data: 1\n\n";
  auto s = c->SubscribeCompletion(ctx, "s1");
  ASSERT_OK(s);
  (void)drain(*s);
  status = 404;
  answer = "";
  EXPECT_FALSE(c->SubscribeCompletion(ctx, "s1").has_value());
  const std::string route = "/sessions/{session_id}/completions";
  std::lock_guard g(metrics->mu);
  EXPECT_EQ(metrics->counters, (std::vector<std::vector<std::string>>{
                                   {route, "GET", "success", "200", "2xx", "none"},
                                   {route, "GET", "failure", "404", "4xx", "http"},
                               }));
}

}  // namespace
}  // namespace quillo::core::serverapi
