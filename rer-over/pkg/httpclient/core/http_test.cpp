#include "rer-over/pkg/httpclient/core/http.h"
#include "rer-over/pkg/httpclient/core/shared_body.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::pkg::httpclient::core {
namespace {

TEST(CanonicalHeaderKey, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"X-API-KEY", "X-Api-Key"}, {"x-qvo-token", "X-Qvo-Token"},
      {"host", "Host"},                 {"bad name", "bad name"},   {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, NamesAreCaseInsensitiveAndPrintInOrder) {
  Header h;
  h.Add("x-b", "1");
  h.Add("X-B", "2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-b"), "1");
  EXPECT_EQ(h.Values("x-b"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.String(), "map[Content-Type:[text/plain] X-B:[1 2]]");
  h.Del("X-B");
  EXPECT_FALSE(h.Has("x-b"));
}

TEST(WireRequest, GoldenForm) {
  auto req = NewRequest(base::Context::Background(), "POST", "http://api.example.com/v1/x?a=1", "{}");
  ASSERT_OK(req);
  req->Headers.Set("Content-Type", "application/json");
  EXPECT_EQ(WireRequest(*req, req->Headers, "{}"),
            "POST /v1/x?a=1 HTTP/1.1\r\nHost: api.example.com\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
  req->Host = "named.example.com";
  EXPECT_TRUE(WireRequest(*req, req->Headers, "{}").starts_with("POST /v1/x?a=1 HTTP/1.1\r\nHost: named.example.com\r\n"));
}

TEST(WireResponse, GoldenForm) {
  Response r;
  r.StatusCode = 404;
  r.Headers.Set("X-Request-Id", "abc");
  EXPECT_EQ(WireResponse(r, "gone"), "HTTP/1.1 404 Not Found\r\nX-Request-Id: abc\r\n\r\ngone");
}

TEST(ReadPrefix, CutsAtLimitAndReplayGivesEverythingBack) {
  auto src = std::make_shared<base::StringReader>("0123456789");
  auto p = ReadPrefix(*src, 4);
  EXPECT_EQ(p.bytes, "0123");
  EXPECT_TRUE(p.cut);
  EXPECT_EQ(p.read, "01234");
  ReplayBody replay(p.read, src);
  auto all = base::ReadAll(replay);
  ASSERT_OK(all);
  EXPECT_EQ(*all, "0123456789");

  base::StringReader small("abc");
  auto q = ReadPrefix(small, 4);
  EXPECT_EQ(q.bytes, "abc");
  EXPECT_FALSE(q.cut);
  EXPECT_OK(q.err);
}

TEST(Request, RequestURIKeepsEscapedPathAndQuery) {
  auto req = NewRequest(base::Context::Background(), "GET", "https://h/a%20b?q=1");
  ASSERT_OK(req);
  EXPECT_EQ(req->RequestURI(), "/a%20b?q=1");
  auto bare = NewRequest(base::Context::Background(), "GET", "https://h");
  EXPECT_EQ(bare->RequestURI(), "/");
}

// The request reads the caller's one copy of the body: sent and replayed whole, still readable
// once the caller let its copy go, and never a second copy.
TEST(Request, ASharedBodyIsSentAndReplayedFromTheCallersCopy) {
  auto body = std::make_shared<const std::string>(std::string(100000, 'b') + "end");
  const std::string* bytes = body.get();
  auto req = NewSharedBodyRequest(base::Context::Background(), "POST", "https://h/x", body);
  ASSERT_OK(req);
  EXPECT_EQ(req->ContentLength, 100003);
  body.reset();
  ASSERT_TRUE(req->Body);
  auto sent = base::ReadAll(*req->Body);
  ASSERT_OK(sent);
  EXPECT_EQ(sent->size(), 100003u);
  EXPECT_TRUE(sent->ends_with("end"));
  ASSERT_TRUE(req->GetBody);
  auto again = req->GetBody();
  ASSERT_OK(again);
  auto replayed = base::ReadAll(**again);
  ASSERT_OK(replayed);
  EXPECT_EQ(*replayed, *sent);
  EXPECT_EQ(std::string_view(*bytes).substr(0, 3), "bbb");  // the string the caller made is the one kept

  for (auto none : {std::shared_ptr<const std::string>(), std::make_shared<const std::string>()}) {
    auto empty = NewSharedBodyRequest(base::Context::Background(), "POST", "https://h/x", none);
    ASSERT_OK(empty);
    EXPECT_FALSE(empty->Body);
    EXPECT_EQ(empty->ContentLength, 0);
    EXPECT_FALSE(empty->GetBody);
  }
}

// A body of parts is sent and replayed as the parts one after the other, empty ones left out; a
// part that two requests have alike is the one object, held by both.
TEST(Request, ABodyOfPartsIsSentWholeAndItsCommonPartHeldOnce) {
  auto common = std::make_shared<const std::string>(std::string(70000, 't'));
  auto made = [&](std::string head) {
    return NewSharedBodyRequest(base::Context::Background(), "POST", "https://h/x",
                                {std::make_shared<const std::string>(std::move(head)), nullptr, common,
                                 std::make_shared<const std::string>(), std::make_shared<const std::string>("}")});
  };
  auto a = made("{a"), b = made("{bb");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(common.use_count(), 3) << "the caller's and one for each request";
  EXPECT_EQ(a->ContentLength, 70003);
  EXPECT_EQ(b->ContentLength, 70004);
  auto sent = base::ReadAll(*a->Body);
  ASSERT_OK(sent);
  EXPECT_EQ(*sent, "{a" + *common + "}");
  auto again = b->GetBody();
  ASSERT_OK(again);
  auto replayed = base::ReadAll(**again);
  ASSERT_OK(replayed);
  EXPECT_EQ(*replayed, "{bb" + *common + "}");

  auto none = NewSharedBodyRequest(base::Context::Background(), "POST", "https://h/x",
                                   std::vector<std::shared_ptr<const std::string>>{nullptr, std::make_shared<const std::string>()});
  ASSERT_OK(none);
  EXPECT_FALSE(none->Body);
  EXPECT_EQ(none->ContentLength, 0);
}

}  // namespace
}  // namespace rer_over::pkg::httpclient::core
