#include "quillo/internal/diagnosticlog/diagnosticlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::internal::diagnosticlog {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(SafeURLTest, Rewrites) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://alice:s3cret@example.com/a/b?token=abc&page=2#frag",
       "https://user:password@example.com/a/b?token=token&page=page#section"},
      {"https://alice@example.com/a", "https://user@example.com/a"},
      {"https://u:p@example.com:8443/x", "https://user:password@example.com:8443/x"},
      {"https://example.com/a?", "https://example.com/a?query"},
      {"https://example.com/a?&&b", "https://example.com/a?query&query&b"},
      {"https://example.com/a?=v&k", "https://example.com/a?query=query&k"},
      {"https://example.com/p#", "https://example.com/p"},
      {"https://example.com", "https://example.com"},
      {"HTTPS://Example.com/P", "https://Example.com/P"},
      {"  https://example.com/p?a=1  ", "https://example.com/p?a=a"},
      // Not an absolute URL: rewritten by pattern, secrets first.
      {"/api/v1/items?token=abc&x#frag", "/api/v1/items?token=token&x#section"},
      {"example.com/path?q=1", "example.com/path?q=q"},
      {"http://x/%zz?a=1#frag", "http://x/%zz?a=a#section"},
      {"http://bob:pw@/p?x=1", "http://user:password@/p?x=x"},
      {"/cb Authorization: Bearer abc", "/cb Authorization: [REDACTED] [REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeURL(c.in), c.want) << c.in;
  }
}

TEST(SafeURLTest, CutsAt2048Bytes) {
  const std::string path(3000, 'a');
  const std::string got = SafeURL("https://example.com/" + path);
  EXPECT_EQ(got, ("https://example.com/" + path).substr(0, 2048) + "...[truncated]");
}

TEST(SafeRequestIDTest, Renders) {
  const std::string long200(200, 'r');
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"7", "7"},
      {"1.50", "1.50"},
      {"-3e2", "-3e2"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"7 trailing", "7"},
      {" \"abc\"", "abc"},
      {R"("a\u0062")", "ab"},
      {"\"" + long200 + "\"", std::string(128, 'r') + "...[truncated]"},
      {"null", "null"},
      {R"({"a":1})", "invalid"},
      {"[1]", "invalid"},
      {"true", "invalid"},
      {"\"unterminated", "invalid"},
      {"   ", "invalid"},
      {"x", "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeRequestID(c.in), c.want) << c.in;
  }
}

TEST(ContextFieldsTest, ReportsRunMetadata) {
  using adk::sandbox::runmeta::WithMetadata;
  const base::Context bg = base::Context::Background();
  const struct {
    const char* name;
    base::Context ctx;
    Fields want;
  } cases[] = {
      {"no metadata", bg, {}},
      {"run id only", WithMetadata(bg, {.RunID = "r1"}), {{"run_id", "r1"}}},
      {"all ids",
       WithMetadata(bg, {.SessionID = "s1", .RunID = "r1", .RequestID = "q1"}),
       {{"session_id", "s1"}, {"run_id", "r1"}, {"upstream_request_id", "q1"}}},
      {"all empty", WithMetadata(bg, {}), {}},
      {"long id",
       WithMetadata(bg, {.SessionID = std::string(200, 's')}),
       {{"session_id", std::string(128, 's') + "...[truncated]"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContextFields(c.ctx), c.want) << c.name;
  }
}

TEST(ErrorKindsTest, ListsEveryKind) {
  const std::vector<std::string> want = {"none",       "canceled",  "timeout", "io",
                                         "permission", "not_found", "network", "internal"};
  EXPECT_EQ(ErrorKinds(), want);
  for (const base::Error& err : {base::Error(), base::Canceled, base::ErrEOF, base::New("x")}) {
    const std::string kind = ErrorKind(err);
    EXPECT_NE(std::find(want.begin(), want.end(), kind), want.end()) << kind;
  }
}

// The shared rules apply unchanged.
TEST(SharedRulesTest, Delegate) {
  EXPECT_EQ(SafeText(R"({"password":"x"})"), R"({"password":"[REDACTED]"})");
  EXPECT_EQ(SafeError(base::New("Cookie: a=b")), "Cookie: [REDACTED]");
  EXPECT_EQ(ErrorKind(base::ErrUnexpectedEOF), "io");
  EXPECT_EQ(SafeValue(std::string(130, 'v')), std::string(128, 'v') + "...[truncated]");
}

}  // namespace
}  // namespace quillo::internal::diagnosticlog
