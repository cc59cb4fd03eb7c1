#include "rer-over/qvoclients/errors/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/fmt.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"

namespace rer_over::qvoclients::errors {
namespace {

TEST(CodedError, CodePrefersBusinessStatusThenErrorNumberThenHTTPStatus) {
  struct Case {
    const char *http, *biz, *errNo, *want;
  } cases[] = {
      {"404", "SessionNotExisted", "SessionNotExisted", "SessionNotExisted"},
      {"403", "", "PermissionDenied", "PermissionDenied"},
      {"502", "", "", "502"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    Error e(base::Error{}, c.http, c.biz, c.errNo);
    EXPECT_EQ(e.Code(), c.want) << c.http << "/" << c.biz << "/" << c.errNo;
    EXPECT_EQ(Code(&e), c.want);
  }
  EXPECT_EQ(Code(nullptr), "OK");
  EXPECT_EQ(Success().Code(), "OK");
}

TEST(CodedError, TextListsEveryFieldAndTheDetailsInKeyOrder) {
  Error e(base::New("boom"), "404", "SessionNotExisted", "SessionNotExisted",
          {{"msg", "no session"}, {"v7code", int64_t{40401}}, {"hint", ""}});
  EXPECT_EQ(NewError(e).Text(),
            "HTTPStatus: 404, BizStatus: SessionNotExisted, ErrNo: SessionNotExisted, Error: boom, "
            "Detail: map[hint: msg:no session v7code:40401]");
  EXPECT_EQ(Success().Text(), "HTTPStatus: 200, BizStatus: OK, ErrNo: , Error: <nil>, Detail: map[]");
}

TEST(CodedError, ErrNoForStatus) {
  EXPECT_EQ(ErrNoForStatus(401), "UserUnauthorized");
  EXPECT_EQ(ErrNoForStatus(403), "PermissionDenied");
  for (int status : {200, 402, 404, 500}) EXPECT_EQ(ErrNoForStatus(status), "InternalError") << status;
}

TEST(CodedError, ParseErrorFindsTheCarriedErrorOrMakesAnInternalOne) {
  Error parsed = ParseError(base::Error{});
  EXPECT_EQ(parsed.HTTPStatus, "200");
  EXPECT_EQ(parsed.BizStatus, "OK");
  EXPECT_EQ(parsed.Code(), "OK");

  base::Error coded = NewError(Error(base::Error{}, "404", "SessionNotExisted", "SessionNotExisted"));
  base::Error wrapped = base::Errorf("upload: %w", base::Errorf("chunk: %w", coded));
  parsed = ParseError(wrapped);
  EXPECT_EQ(parsed.BizStatus, "SessionNotExisted");
  EXPECT_EQ(parsed.HTTPStatus, "404");
  EXPECT_FALSE(parsed.Err);

  // A transport failure around the context's deadline: the deadline failure itself is kept.
  base::Error urlErr(std::make_shared<pkg::httpclient::core::URLError>(
      "Get", "http://127.0.0.1/x", base::Errorf("read: %w", base::DeadlineExceeded)));
  parsed = ParseError(urlErr);
  EXPECT_EQ(parsed.Err, base::DeadlineExceeded);
  EXPECT_EQ(parsed.HTTPStatus, "500");
  EXPECT_EQ(parsed.BizStatus, "InternalError");
  EXPECT_EQ(parsed.ErrNo, "InternalError");

  // A joined error has no single cause: it is kept whole.
  base::Error joined = base::Join(base::New("a"), base::New("b"));
  EXPECT_EQ(ParseError(joined).Err, joined);
}

TEST(CodedError, UnwrapsToItsCause) {
  base::Error e = NewError(Error(base::Canceled, "500", "InternalError", "InternalError"));
  EXPECT_TRUE(base::Is(e, base::Canceled));
  EXPECT_TRUE(NewError(Error()).Unwrap().empty());
}

}  // namespace
}  // namespace rer_over::qvoclients::errors
