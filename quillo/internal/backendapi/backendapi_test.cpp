#include "quillo/internal/backendapi/backendapi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/fmt.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "testsupport/ok.h"

namespace quillo::internal::backendapi {
namespace {

TEST(BusinessErrorData, MarshalGolden) {
  struct Case {
    BusinessErrorData data;
    std::string want;
  };
  const Case cases[] = {
      {{400433001, "SessionNotExisted", "SessionNotExisted（40002）", "会话不存在", ""},
       R"({"v7code":400433001,"result":"SessionNotExisted","msg":"SessionNotExisted（40002）","hint":"会话不存在"})"},
      {{403433002, "SignFail", "SignFail（40302）", "", ""},
       R"({"v7code":403433002,"result":"SignFail","msg":"SignFail（40302）"})"},
      // A backend's detail is written compact, with HTML-sensitive characters escaped.
      {{1, "R", "<m>", "", "{ \"a\" : [1, 2.50],\n \"b\": \"x<y & z\" }"},
       R"({"v7code":1,"result":"R","msg":"\u003cm\u003e","detail":{"a":[1,2.50],"b":"x\u003cy \u0026 z"}})"},
      // A detail that is not JSON cannot be embedded.
      {{1, "R", "m", "", "{broken"}, R"({"v7code":1,"result":"R","msg":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.data.MarshalJSON(), c.want);
}

TEST(BusinessErrorData, UnmarshalKeepsDetailRaw) {
  auto d = UnmarshalBusinessErrorData(
      R"({"v7code":400433001,"Result":"SessionNotExisted","msg":"m","hint":null,"detail":{"k": 1.50},"extra":true})");
  ASSERT_OK(d);
  EXPECT_EQ(d->V7Code, 400433001);
  EXPECT_EQ(d->Result, "SessionNotExisted");
  EXPECT_EQ(d->Msg, "m");
  EXPECT_EQ(d->Hint, "");
  EXPECT_EQ(d->Detail, R"({"k": 1.50})");

  EXPECT_EQ(UnmarshalBusinessErrorData(" null ").value(), BusinessErrorData{});
  for (const char* bad : {"", "{", "[1]", R"({"v7code":"1"})", R"({"v7code":1.5})", R"({"msg":3})"}) {
    EXPECT_FALSE(UnmarshalBusinessErrorData(bad).has_value()) << bad;
  }
}

TEST(NewError, ChecksTheEnvelope) {
  struct Case {
    int64_t v7code;
    std::string result, msg, hint, detail;
    bool ok;
  };
  const Case cases[] = {
      {400433001, "SessionNotExisted", "会话不存在", "", "", true},
      {400433001, "SessionNotExisted", "会话不存在", "hint", R"({"a":1})", true},
      {0, "SessionNotExisted", "会话不存在", "", "", false},
      {400433001, " \t", "m", "", "", false},
      {400433001, "R", "   ", "", "", false},
      {400433001, "R", "m", "", R"({"a":)", false},
  };
  for (const auto& c : cases) {
    auto e = NewError(404, c.v7code, c.result, c.msg, c.hint, c.detail);
    EXPECT_EQ(e.has_value(), c.ok) << c.result << "|" << c.msg << "|" << c.detail;
    if (!e) {
      EXPECT_EQ(e.error().Text(), "invalid backend API V3 error envelope");
      continue;
    }
    const Error* rec = base::As<Error>(*e);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->HTTPStatus(), 404);
    EXPECT_EQ(rec->Data(), (BusinessErrorData{c.v7code, c.result, c.msg, c.hint, c.detail}));
  }
}

TEST(Error, MessageIsTheFirstNonBlankText) {
  struct Case {
    std::string hint, msg, result, want;
  };
  const Case cases[] = {
      {" 请重试 ", "m", "r", "请重试"},
      {"  ", " 会话不存在 ", "r", "会话不存在"},
      {"", "", " SessionNotExisted\n", "SessionNotExisted"},
      {" ", "\t", "", "backend API error"},
  };
  for (const auto& c : cases) {
    Error e(400, {1, c.result, c.msg, c.hint, ""});
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(e.Text(), c.want);
  }
  EXPECT_EQ(ErrorMessage(nullptr), "backend API error");
}

TEST(HTTPStatusError, TextAndEmptyResponses) {
  EXPECT_EQ(NewHTTPStatusError(502).Text(), "backend API HTTP error 502");

  struct Case {
    int status;
    std::string body;
    bool failure;
  };
  const Case cases[] = {
      {502, "  \n", true}, {300, "", true},  {599, "", true},  {502, "{}", false},
      {200, "", false},    {299, "", false}, {600, "", false}, {404, "not found", false},
  };
  for (const auto& c : cases) {
    auto err = EmptyResponseError(c.status, c.body);
    ASSERT_EQ(static_cast<bool>(err), c.failure) << c.status << " " << c.body;
    if (err) {
      EXPECT_EQ(base::As<HTTPStatusError>(err)->HTTPStatus(), c.status);
    }
  }
}

TEST(HTTPStatusResult, NamesTheEntry) {
  const std::pair<int, std::string> cases[] = {
      {401, "UserUnauthorized"}, {403, "PermissionDenied"}, {429, "RateLimiter"}, {500, "InternalError"},
      {503, "InternalError"},    {599, "InternalError"},    {404, "Unavailable"}, {302, "Unavailable"},
      {600, "Unavailable"},      {0, "Unavailable"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(HTTPStatusResult(status), want) << status;
}

// chunkReader hands out its input a few bytes at a time, then fails or ends.
class chunkReader : public base::Reader {
 public:
  chunkReader(std::string data, size_t chunk, base::Error end = base::ErrEOF)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return std::unexpected(end_);
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_, pos_ = 0;
  base::Error end_;
};

TEST(ReadLimitedResponseBody, ReadsUpToTheLimit) {
  chunkReader exact(std::string(10, 'x'), 3);
  auto body = ReadLimitedResponseBody(exact, 10);
  ASSERT_OK(body);
  EXPECT_EQ(*body, std::string(10, 'x'));

  base::StringReader empty("");
  EXPECT_EQ(ReadLimitedResponseBody(empty, 0).value(), "");
}

TEST(ReadLimitedResponseBody, RefusesALongerBodyWithoutReadingIt) {
  chunkReader longer(std::string(1000, 'x'), 4);
  auto body = ReadLimitedResponseBody(longer, 10);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(base::Is(body.error(), ErrResponseTooLarge));
  EXPECT_EQ(body.error().Text(), "API response too large (limit 10 bytes)");
  EXPECT_LE(longer.consumed(), 11u);

  base::StringReader eleven(std::string(11, 'y'));
  auto e = ReadLimitedResponseBody(eleven, 10);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "API response too large (limit 10 bytes)");

  base::StringReader big(std::string(70, 'z'));
  EXPECT_EQ(ReadLimitedResponseBody(big, 67108864).value().size(), 70u);
  // The largest limit means "no limit"; one more byte must not overflow into a zero limit.
  base::StringReader unbounded("abc");
  EXPECT_EQ(ReadLimitedResponseBody(unbounded, INT64_MAX).value(), "abc");
  base::StringReader one("a");
  EXPECT_EQ(ReadLimitedResponseBody(one, 0).error().Text(), "API response too large (limit 0 bytes)");
}

TEST(ReadLimitedResponseBody, ReturnsAReadErrorUnchanged) {
  auto failure = base::New("connection reset");
  chunkReader broken("abc", 2, failure);
  auto body = ReadLimitedResponseBody(broken, 100);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), failure);
}

TEST(ResponseSummary, CutsRedactsAndMarks) {
  const std::string mark = "...[truncated]";
  const std::string ascii1000(1000, 'a');
  EXPECT_EQ(ResponseSummary(ascii1000), std::string(300, 'a') + mark);
  const std::string ascii200(200, 'b');
  EXPECT_EQ(ResponseSummary(ascii200), ascii200);
  EXPECT_EQ(ResponseSummary(std::string(300, 'c')), std::string(300, 'c'));
  EXPECT_EQ(ResponseSummary(""), "");

  // An invalid first byte leaves nothing to show.
  EXPECT_EQ(ResponseSummary("\xff" + std::string(100, 'a')), "");
  EXPECT_EQ(ResponseSummary("\xff" + std::string(400, 'a')), mark);
  // An invalid byte inside the prefix ends it.
  EXPECT_EQ(ResponseSummary("abc\x80xyz"), "abc");

  // A character crossing byte 300 is left out whole: 299 ASCII bytes, then "中" (3 bytes).
  const std::string crossing = std::string(299, 'd') + "中" + "tail";
  EXPECT_EQ(ResponseSummary(crossing), std::string(299, 'd') + mark);

  // Secrets are redacted.
  const std::string secret = R"({"error":"bad","token":"abc123secret"})";
  const std::string summary = ResponseSummary(secret);
  EXPECT_EQ(summary, diagnosticlog::SafeText(secret));
  EXPECT_EQ(summary.find("abc123secret"), std::string::npos);
}

TEST(ResponseSummary, RedactionThatLengthensIsCutAgain) {
  // Each "token=x " grows by nine bytes when redacted, so 300 bytes of them exceed 300 after.
  std::string body;
  while (body.size() < 296) body += "token=x ";
  ASSERT_EQ(body.size(), 296u);
  const std::string redacted = diagnosticlog::SafeText(body);
  ASSERT_GT(redacted.size(), 300u);
  EXPECT_EQ(ResponseSummary(body), redacted.substr(0, 300) + "...[truncated]");
}

}  // namespace
}  // namespace quillo::internal::backendapi
