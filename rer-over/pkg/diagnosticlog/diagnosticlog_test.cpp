#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rer_over::pkg::diagnosticlog {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(SafeTextTest, RedactsSecretsAndURLs) {
  const TextCase cases[] = {
      // The bearer token goes first; then "Bearer" itself is the value of the Authorization pair.
      {"Authorization: Bearer abc123", "Authorization: [REDACTED] [REDACTED]"},
      {"retry with Bearer abc.def, then stop", "retry with Bearer [REDACTED], then stop"},
      {"GET /cb?access_token=abc&x=1", "GET /cb?access_token=[REDACTED]&x=1"},
      {"Refresh-Token: xyz; path=/", "Refresh-Token: [REDACTED]; path=/"},
      {"refreshtoken=xyz", "refreshtoken=[REDACTED]"},
      {"api-key = abc def", "api-key = [REDACTED] def"},
      {"X-Api-Key: k1", "X-Api-Key: [REDACTED]"},
      {"Cookie: session=abc; other=def", "Cookie: [REDACTED]; other=def"},
      {"VeloSid: s1, velo_sid=s2", "VeloSid: [REDACTED], velo_sid=[REDACTED]"},
      {"request-id=r1}", "request-id=[REDACTED]}"},
      // URLs keep scheme, host and path, and the punctuation that follows them.
      {"request failed, see https://api.example.com/v1/items?page=2&sort=asc#frag.",
       "request failed, see https://api.example.com/v1/items."},
      {"(at https://h.example/p?q=1)", "(at https://h.example/p)"},
      {"dial https://alice:s3cret@host.example.com/path failed",
       "dial https://user:password@host.example.com/path failed"},
      {"dial https://alice@host.example.com/path", "dial https://user@host.example.com/path"},
      {"see HTTPS://Host.example/p? next", "see https://Host.example/p next"},
      // A redacted query value goes with the query, its mark's "]" included.
      {"fetch https://cdn.example/x.png?access_token=abc failed", "fetch https://cdn.example/x.png failed"},
      {"[https://cdn.example/x.png?token=abc&v=1]", "[https://cdn.example/x.png]"},
      // A quoted URL, as an error of the HTTP client names it, keeps its closing quote outside.
      {"Post \"http://127.0.0.1:41981/v1/responses\": dial tcp 127.0.0.1:41981: connect: connection refused",
       "Post \"http://127.0.0.1:41981/v1/responses\": dial tcp 127.0.0.1:41981: connect: connection refused"},
      {"Get \"https://h.example/p?sig=abc\": EOF", "Get \"https://h.example/p\": EOF"},
      {"fetch 'https://h.example/p?x=1' failed", "fetch 'https://h.example/p' failed"},
      // Without a host, or when it does not parse, the URL is cut at its "?".
      {"open http://user:pw@/x?y=1 failed", "open http://user:password@/x failed"},
      {"GET http://x/%zz?q=1 failed", "GET http://x/%zz failed"},
      {"connection reset by peer", "connection reset by peer"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeText(c.in), c.want) << c.in;
  }
}

// The secret-pair pattern alone misses JSON members (the quote between name and separator) and
// the names password, passwd and token; these forms are redacted too.
TEST(SafeTextTest, RedactsJSONMembersAndPasswordTokenPairs) {
  const TextCase cases[] = {
      {R"({"access_token":"abc","expires_in":3600})", R"({"access_token":"[REDACTED]","expires_in":3600})"},
      {R"({"password": "p@ss w0rd", "user":"bob"})", R"({"password": "[REDACTED]", "user":"bob"})"},
      {R"({"Token":12345})", R"({"Token":[REDACTED]})"},
      {R"({"passwd":true})", R"({"passwd":[REDACTED]})"},
      {R"({"client_secret" : "x\"y"})", R"({"client_secret" : "[REDACTED]"})"},
      {R"({"id_token":"t","x-api-key":"k","Set-Cookie":"c=1"})",
       R"({"id_token":"[REDACTED]","x-api-key":"[REDACTED]","Set-Cookie":"[REDACTED]"})"},
      {R"({"authorization": "Basic dXNlcjpwYXNz"})", R"({"authorization": "[REDACTED]"})"},
      // A JSON body quoted inside a text keeps its escaped quotes.
      {R"(body "{\"refresh_token\":\"abc\",\"n\":1}")",
       R"(body "{\"refresh_token\":\"[REDACTED]\",\"n\":1}")"},
      {"password=hunter2 user=bob", "password=[REDACTED] user=bob"},
      {"db_password: hunter2", "db_password: [REDACTED]"},
      {R"(PASSWORD="a b" next)", R"(PASSWORD="[REDACTED]" next)"},
      {"token=abc&x=1", "token=[REDACTED]&x=1"},
      {"token: abc", "token: [REDACTED]"},
      {"id_token=abc x-auth-token: def", "id_token=[REDACTED] x-auth-token: [REDACTED]"},
      // Counters and words that only contain "token" stay.
      {R"({"max_tokens": 512, "tokens": 3, "tokenizer": "bpe"})",
       R"({"max_tokens": 512, "tokens": 3, "tokenizer": "bpe"})"},
      {"used tokens: 5, mytoken=abc, tokenizer: bpe, max_tokens=9",
       "used tokens: 5, mytoken=abc, tokenizer: bpe, max_tokens=9"},
      {"token count 5", "token count 5"},
      // Credentials after another scheme than Bearer go as well.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: [REDACTED] [REDACTED]"},
      {"proxy-authorization=Negotiate YIIabc", "proxy-authorization=[REDACTED] [REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeText(c.in), c.want) << c.in;
  }
}

TEST(SafeTextTest, CutsAt2048Bytes) {
  const std::string ascii(3000, 'a');
  EXPECT_EQ(SafeText(ascii), std::string(2048, 'a') + "...[truncated]");
  EXPECT_EQ(SafeText(std::string(2048, 'a')), std::string(2048, 'a'));
}

TEST(TruncateTest, NeverSplitsACharacter) {
  const std::string chars[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};  // é € 😀
  for (size_t limit : {size_t{128}, size_t{2048}}) {
    for (const std::string& ch : chars) {
      // Place the character so that the limit falls after each of its bytes in turn.
      for (size_t inside = 1; inside <= ch.size(); ++inside) {
        const std::string prefix(limit - inside, 'a');
        const std::string text = prefix + ch + std::string(50, 'b');
        const std::string want = (inside == ch.size() ? prefix + ch : prefix) + std::string(TruncatedMark);
        EXPECT_EQ(truncate(text, limit), want)
            << "limit " << limit << " width " << ch.size() << " bytes inside " << inside;
      }
    }
  }
}

TEST(TruncateTest, ShortTextsUnchanged) {
  EXPECT_EQ(truncate("", 0), "");
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "abc...[truncated]");
  EXPECT_EQ(truncate("\xC3\xA9", 1), "...[truncated]");
}

// An invalid byte early in the text must not pull the cut back to it: the text would lose
// everything after that byte.
TEST(TruncateTest, InvalidBytesBeforeTheCutAreKept) {
  const std::string text = "ab\xFF" + std::string(3000, 'c');
  const std::string got = truncate(text, 2048);
  EXPECT_EQ(got, text.substr(0, 2048) + "...[truncated]");
}

TEST(SafeValueTest, CutsAt128BytesWithoutRedacting) {
  EXPECT_EQ(SafeValue("token=abc"), "token=abc");
  EXPECT_EQ(SafeValue(std::string(200, 'x')), std::string(128, 'x') + "...[truncated]");
  EXPECT_EQ(SafeValue(std::string(127, 'x') + "\xE2\x82\xAC"), std::string(127, 'x') + "...[truncated]");
}

TEST(StripURLQueryTest, RewritesOneURL) {
  const TextCase cases[] = {
      {"https://h/p?q=1#f).", "https://h/p)."},
      {"https://h/p]}", "https://h/p]}"},
      {"https://h/p?q=1\":", "https://h/p\":"},
      {"https://u:p@h:8443/p?x", "https://user:password@h:8443/p"},
      {"https://u@h", "https://user@h"},
      {"https://h/a%2Fb?x=1", "https://h/a%2Fb"},
      {"http://x/%zz?q#f", "http://x/%zz"},
      {"http:///path?q=1", "http:///path"},
      // Without a "?" there is nothing to cut: a fragment stays when the URL does not parse.
      {"https://a:b@/p#frag", "https://user:password@/p#frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripURLQuery(c.in), c.want) << c.in;
  }
}

// ThrowingTextError fails when asked for its text.
class ThrowingTextError : public base::ErrorValue {
 public:
  std::string Text() const override { throw std::runtime_error("no text"); }
  std::string TypeName() const override { return "diagnosticlog.throwingTextError"; }
};

// ThrowingChainError fails when its chain is walked.
class ThrowingChainError : public base::ErrorValue {
 public:
  std::string Text() const override { return "broken chain"; }
  std::vector<base::Error> Unwrap() const override { throw std::runtime_error("no chain"); }
  bool Is(const base::Error&) const override { throw std::runtime_error("no chain"); }
};

class FakeNetError : public base::NetError {
 public:
  explicit FakeNetError(bool timeout) : timeout_(timeout) {}
  std::string Text() const override { return timeout_ ? "i/o timeout" : "connection refused"; }
  bool Timeout() const override { return timeout_; }

 private:
  bool timeout_;
};

base::Error netErr(bool timeout) { return base::Error(std::make_shared<const FakeNetError>(timeout)); }

base::Error wrap(const base::Error& err) { return base::Wrap("outer: " + err.Text(), {err}); }

TEST(SafeErrorTest, RedactsTheText) {
  EXPECT_EQ(SafeError(base::Error()), "");
  EXPECT_EQ(SafeError(base::New("call https://h/p?page=1 failed: Authorization: Bearer abc")),
            "call https://h/p failed: Authorization: [REDACTED] [REDACTED]");
  EXPECT_EQ(SafeError(base::New(std::string(3000, 'e'))), std::string(2048, 'e') + "...[truncated]");
}

TEST(SafeErrorTest, ThrowingTextGivesTheTypeName) {
  const base::Error err(std::make_shared<const ThrowingTextError>());
  EXPECT_EQ(SafeError(err), "diagnosticlog.throwingTextError");
}

TEST(ErrorKindTest, Classifies) {
  const struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"no error", base::Error(), "none"},
      {"canceled", base::Canceled, "canceled"},
      {"wrapped canceled", wrap(base::Canceled), "canceled"},
      {"deadline", wrap(base::DeadlineExceeded), "timeout"},
      {"eof", base::ErrEOF, "io"},
      {"unexpected eof", wrap(base::ErrUnexpectedEOF), "io"},
      {"permission errno", base::Errno(EACCES), "permission"},
      {"permission path", base::PathErr("open", "/x", EACCES), "permission"},
      // Not-found is tested before the path error that carries it.
      {"not found path", wrap(base::PathErr("open", "/x", ENOENT)), "not_found"},
      {"net timeout", wrap(netErr(true)), "timeout"},
      {"net", wrap(netErr(false)), "network"},
      {"other path error", base::PathErr("read", "/x", EIO), "io"},
      {"plain", base::New("boom"), "internal"},
      {"throwing chain", base::Error(std::make_shared<const ThrowingChainError>()), "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorKind(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace rer_over::pkg::diagnosticlog
