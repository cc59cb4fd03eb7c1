#include "adk/extagent/toolpack/search/datasource/datasource.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "adk/extagent/toolpack/search/datasource/datasource_testing.h"
#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace adk::extagent::toolpack::search::datasource {
namespace {

using namespace std::chrono_literals;
using dstest::Reply;
using dstest::ScriptedService;
namespace errs = ::adk::sandbox::errs;

base::Error dsError(int status, std::string category = "", std::string source = "http") {
  return base::Error(std::make_shared<DataSourceError>(source, status, "http://x/y", "", std::move(category)));
}

TEST(DataSourceRetryTest, RetriesAfterTwoThenFiveSecondsOnTheInjectedClock) {
  ScriptedService svc({{503, "busy"}, {503, "busy"}, {200, "third"}});
  base::FakeClock clock;
  QueryDataSourceTool client{.Clock = &clock};
  base::Result<std::string> got;
  std::thread call([&] { got = client.httpGetWithRetry(base::Context::Background(), svc.Base() + "/q", nullptr); });
  for (auto wait : {2s, 5s}) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
    clock.Advance(wait - 1ns);
    EXPECT_EQ(clock.Waiters(), 1u) << "still waiting before " << wait.count() << " s";
    clock.Advance(1ns);
  }
  call.join();
  ASSERT_OK(got);
  EXPECT_EQ(*got, "third");
  EXPECT_EQ(svc.Count(), 3u);
}

TEST(DataSourceRetryTest, WhichAnswersAreTriedAgain) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
    size_t attempts;
    int status;  // of the DataSourceError returned
  };
  const Case cases[] = {
      {"404 at once", {{404, "nope"}}, 1, 404},
      {"only 200 is success", {{204, ""}}, 1, 204},
      {"400 at once", {{400, "bad"}}, 1, 400},
      {"429 up to four attempts", {{429, "slow down"}}, 4, 429},
      {"500 up to four attempts", {{500, "oops"}}, 4, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService svc(c.script);
    QueryDataSourceTool client{.Limits = &dstest::NoWaits()};
    auto got = client.httpGetWithRetry(base::Context::Background(), svc.Base() + "/q", nullptr);
    ASSERT_FALSE(got);
    auto d = base::As<DataSourceError>(got.error());
    ASSERT_NE(d, nullptr) << got.error().Text();
    EXPECT_EQ(d->StatusCode, c.status);
    EXPECT_EQ(d->Source, "http");
    EXPECT_EQ(svc.Count(), c.attempts);
  }
}

TEST(DataSourceRetryTest, AnErrorBodyIsCutTo1024BytesAndExtraHeadersAreSent) {
  ScriptedService svc({{404, std::string(3000, 'x')}});
  QueryDataSourceTool client{.RequestOptions = {nullptr, [](httpclient::Request& r) { r.Headers.Set("X-Opt", "1"); }}};
  const std::map<std::string, std::string> headers = {{"x-extra", "e"}};
  auto got = client.httpGetWithRetry(base::Context::Background(), svc.Base() + "/q", &headers);
  ASSERT_FALSE(got);
  const std::string url = svc.Base() + "/q";
  EXPECT_EQ(got.error().Text(), "HTTP 404 from " + url + ": " + std::string(1024, 'x'));
  ASSERT_EQ(svc.Count(), 1u);
  EXPECT_EQ(svc.Seen()[0].Header("X-Extra"), "e");
  EXPECT_EQ(svc.Seen()[0].Header("X-Opt"), "1");
}

TEST(DataSourceRetryTest, AContextEndingDuringAWaitGivesItsError) {
  ScriptedService svc({{503, "busy"}});
  base::FakeClock clock;
  QueryDataSourceTool client{.Clock = &clock};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::string> got;
  std::thread call([&, ctx = ctx] { got = client.httpGetWithRetry(ctx, svc.Base() + "/q", nullptr); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  cancel();
  call.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::Canceled);
  EXPECT_EQ(svc.Count(), 1u);
}

TEST(DataSourceRetryTest, TheTimeoutBoundsAttemptsAndWaitsTogether) {
  ScriptedService svc({{503, "busy"}});
  base::FakeClock clock;
  QueryDataSourceTool client{.Clock = &clock};
  base::Result<std::string> got;
  std::thread call([&] { got = client.httpGetWithTimeout(base::Context::Background(), svc.Base() + "/q", 10s); });
  // The time-out's timer and the first wait.
  ASSERT_TRUE(clock.BlockUntilWaiters(2, testsupport::kWaitBound));
  clock.Advance(2s);  // the first wait ends: the second attempt
  ASSERT_TRUE(clock.BlockUntilWaiters(2, testsupport::kWaitBound));
  clock.Advance(5s);  // the second wait ends: the third attempt, then a 10 s wait
  ASSERT_TRUE(clock.BlockUntilWaiters(2, testsupport::kWaitBound));
  clock.Advance(3s);  // the time-out ends that wait
  call.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Text();
  EXPECT_EQ(svc.Count(), 3u);
}

TEST(DataSourceErrorTest, TextRetryAndClassification) {
  struct Case {
    const char* name;
    DataSourceError err;
    std::string text;
    bool retryable;
    std::string label;
  };
  const Case cases[] = {
      {"http with body", {"http", 404, "http://a/b", "nf"}, "HTTP 404 from http://a/b: nf", false, "http_4xx"},
      {"http without body", {"http", 502, "http://a/b", ""}, "HTTP 502 from http://a/b", true, "http_5xx"},
      {"401", {"http", 401, "u", ""}, "HTTP 401 from u", true, "http_4xx"},
      {"403", {"http", 403, "u", ""}, "HTTP 403 from u", true, "http_4xx"},
      {"408", {"http", 408, "u", ""}, "HTTP 408 from u", true, "http_4xx"},
      {"400", {"http", 400, "u", ""}, "HTTP 400 from u", false, "http_4xx"},
      {"metaso with category", {"metaso", 404, "u", "b", "no_data"},
       "metaso request failed: status_code=404, category=no_data", true, "no_data"},
      {"metaso without", {"metaso", 502, "u", "b"}, "metaso request failed: status_code=502", true, "http_5xx"},
      {"invalid request beats the status", {"metaso", 503, "u", "", "invalid_request"},
       "metaso request failed: status_code=503, category=invalid_request", false, "invalid_request"},
      {"unknown upstream beats 400", {"metaso", 400, "u", "", "unknown_upstream"},
       "metaso request failed: status_code=400, category=unknown_upstream", true, "unknown_upstream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.IsRetryable(), c.retryable);
    EXPECT_EQ(c.err.Classify(), c.label);
  }
}

TEST(DataSourceErrorTest, TheWholeChainIsClassified) {
  const base::Error refused = base::Errorf("dial: %w", base::Errno(ECONNREFUSED));
  struct Case {
    const char* name;
    base::Error err;
    std::string label;
    bool retryable;
  };
  const Case cases[] = {
      {"none", {}, "ok", false},
      {"deadline", base::Errorf("get: %w", base::DeadlineExceeded), "timeout", true},
      {"cancelled", base::Errorf("get: %w", base::Canceled), "canceled", false},
      {"cancelled beats a retryable status", base::Join(base::Canceled, dsError(503)), "canceled", false},
      {"wrapped data-source error", base::Errorf("q: %w", dsError(401)), "http_4xx", true},
      {"category", dsError(404, "no_data", "metaso"), "no_data", true},
      {"connection refused", refused, "error", true},
      {"connection reset", base::Errno(ECONNRESET), "error", true},
      {"broken pipe", base::Errno(EPIPE), "error", true},
      {"no such file is no network failure", base::Errno(ENOENT), "error", false},
      {"a coded error around a refusal", errs::Wrap(errs::Code::ServerError, "x", refused), "error", true},
      {"a coded error alone", errs::New(errs::Code::InvalidArgument, "query is required"), "error", false},
      {"plain", base::New("boom"), "error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyDataSourceError(c.err), c.label);
    EXPECT_EQ(IsRetryableError(c.err), c.retryable);
  }
}

TEST(DataSourceValuesTest, ParametersEnvelopesAndTexts) {
  const Params p = {{"i", int64_t(7)}, {"f", -7.9}, {"s", std::string("12")}, {"bad", std::string("1x")},
                    {"b", true}};
  EXPECT_EQ(internal::getIntParam(p, "i", 10), 7);
  EXPECT_EQ(internal::getIntParam(p, "f", 10), -7);
  EXPECT_EQ(internal::getIntParam(p, "s", 10), 12);
  EXPECT_EQ(internal::getIntParam(p, "bad", 10), 10);
  EXPECT_EQ(internal::getIntParam(p, "b", 10), 10);
  EXPECT_EQ(internal::getIntParam(p, "missing", 10), 10);
  EXPECT_EQ(internal::getStringParam(p, "i"), std::nullopt) << "only text counts as text";
  EXPECT_EQ(internal::getStringParam(p, "s"), "12");

  EXPECT_EQ(MarshalResult(true, RowsJSON({}), "found 0 papers"), R"({"data":null,"message":"found 0 papers","success":true})");
  EXPECT_EQ(MarshalResult(true, RowsJSON({R"({"a":1})", "{}"}), ""), R"({"data":[{"a":1},{}],"success":true})");
  EXPECT_EQ(MarshalResult(true, std::nullopt, "no matching indicators found"),
            R"({"message":"no matching indicators found","success":true})");

  EXPECT_EQ(internal::TruncateRunes("abc", 3), "abc");
  EXPECT_EQ(internal::TruncateRunes("abcd", 3), "abc...");
  EXPECT_EQ(internal::TruncateRunes("中文字符", 2), "中文...");
}

// ---- arXiv

constexpr std::string_view kTwoEntryFeed = R"(<?xml version="1.0"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title>query results</title>
  <entry>
    <id>http://arxiv.org/abs/1</id>
    <published>2021-03-04T00:00:00Z</published>
    <title>Graphs &amp; Trees</title>
    <summary>  An abstract.  </summary>
    <author><name>Ada</name></author>
    <author><name> </name></author>
    <author><name>Bo</name></author>
  </entry>
  <entry>
    <id>http://arxiv.org/abs/2</id>
    <published>99</published>
    <title>Short date</title>
    <summary>S</summary>
  </entry>
</feed>)";

TEST(ArxivTest, SearchReadsTheFeedIntoRows) {
  ScriptedService svc({{200, std::string(kTwoEntryFeed)}});
  const Endpoints addr = svc.Addresses();
  QueryDataSourceTool client{.Addresses = &addr};
  auto got = client.QueryArxiv(base::Context::Background(), "search_papers",
                               {{"query", std::string("graph theory")}, {"max_results", int64_t(80)}, {"sort_by", std::string("submittedDate")}});
  ASSERT_OK(got);
  EXPECT_EQ(svc.Seen()[0].Target, "/api/query?max_results=50&search_query=graph+theory&sortBy=submittedDate");
  ASSERT_EQ(got->Rows.size(), 2u);
  EXPECT_EQ(got->Rows[0],
            R"({"abstract":"An abstract.","authors":["Ada","Bo"],"title":"Graphs \u0026amp; Trees","url":"http://arxiv.org/abs/1","year":2021})");
  EXPECT_EQ(got->Rows[1], R"({"abstract":"S","authors":null,"title":"Short date","url":"http://arxiv.org/abs/2","year":null})");
  EXPECT_EQ(got->Text, R"({"data":[)" + got->Rows[0] + "," + got->Rows[1] + R"(],"message":"found 2 papers","success":true})");
}

TEST(ArxivTest, ParametersAndRefusals) {
  struct Case {
    const char* name;
    Params params;
    std::string target;
  };
  const Case cases[] = {
      {"defaults", {{"query", std::string("q")}}, "/api/query?max_results=10&search_query=q&sortBy=relevance"},
      {"count as text", {{"query", std::string("q")}, {"max_results", std::string("7")}},
       "/api/query?max_results=7&search_query=q&sortBy=relevance"},
      {"count as a boolean is missing", {{"query", std::string("q")}, {"max_results", true}},
       "/api/query?max_results=10&search_query=q&sortBy=relevance"},
      {"query sent unchanged", {{"query", std::string("q AND submittedDate:[20200101 TO 99991231]")}},
       "/api/query?max_results=10&search_query=q+AND+submittedDate%3A%5B20200101+TO+99991231%5D&sortBy=relevance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService svc({{200, "<feed></feed>"}});
    const Endpoints addr = svc.Addresses();
    QueryDataSourceTool client{.Addresses = &addr};
    auto got = client.QueryArxiv(base::Context::Background(), "search_papers", c.params);
    ASSERT_OK(got);
    EXPECT_EQ(got->Text, R"({"data":null,"message":"found 0 papers","success":true})");
    ASSERT_EQ(svc.Count(), 1u);
    EXPECT_EQ(svc.Seen()[0].Target, c.target);
  }
  QueryDataSourceTool client;
  auto missing = client.QueryArxiv(base::Context::Background(), "search_papers", {{"query", int64_t(1)}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "[3] query is required");
  auto unknown = client.QueryArxiv(base::Context::Background(), "list", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "[5] unknown arxiv api: list");
}

TEST(ArxivTest, HandParsedXML) {
  EXPECT_EQ(internal::extractXMLTag(R"(<a x="1"> v </a>)", "a"), "v");
  EXPECT_EQ(internal::extractXMLTag("<a>v", "a"), "") << "no closing tag";
  EXPECT_EQ(internal::extractXMLTag("<ab>first</ab><a>second</a>", "a"), "first</ab><a>second")
      << "an element whose name begins with the tag matches first";
  EXPECT_EQ(internal::extractXMLTag("<![CDATA[x]]><t><![CDATA[y]]></t>", "t"), "<![CDATA[y]]>");
  const auto pieces = internal::splitXMLTag("<e>1</e> junk <e a='b'>2</e><e>3", "e");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "<e>1</e>");
  EXPECT_EQ(pieces[1], "<e a='b'>2</e>");
}

}  // namespace
}  // namespace adk::extagent::toolpack::search::datasource
