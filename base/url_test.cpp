#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testsupport/ok.h"

namespace base {
namespace {

struct ParseCase {
  std::string raw;
  URL want;
  std::string str;  // String() of the parsed URL
};

// Field-by-field comparison so that a failure names the field that differs.
void ExpectURL(const URL& got, const URL& want) {
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.opaque, want.opaque);
  EXPECT_EQ(got.user, want.user);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.raw_path, want.raw_path);
  EXPECT_EQ(got.force_query, want.force_query);
  EXPECT_EQ(got.raw_query, want.raw_query);
  EXPECT_EQ(got.fragment, want.fragment);
  EXPECT_EQ(got.raw_fragment, want.raw_fragment);
}

TEST(ParseURLTest, ParsesAndWritesBack) {
  const ParseCase cases[] = {
      {"http://www.example.com", {.scheme = "http", .host = "www.example.com"}, "http://www.example.com"},
      {"http://www.example.com/",
       {.scheme = "http", .host = "www.example.com", .path = "/"},
       "http://www.example.com/"},
      {"HTTP://Example.com/a",
       {.scheme = "http", .host = "Example.com", .path = "/a"},
       "http://Example.com/a"},
      {"http://user:pass@host:8080/p?q=1&r=2#frag",
       {.scheme = "http",
        .user = "user",
        .password = "pass",
        .host = "host:8080",
        .path = "/p",
        .raw_query = "q=1&r=2",
        .fragment = "frag"},
       "http://user:pass@host:8080/p?q=1&r=2#frag"},
      {"https://alice@host/",
       {.scheme = "https", .user = "alice", .host = "host", .path = "/"},
       "https://alice@host/"},
      {"http://user:@host",
       {.scheme = "http", .user = "user", .password = "", .host = "host"},
       "http://user:@host"},
      // The last "@" ends the user-info; the "@" inside it is escaped on the way out.
      {"http://a@b@host/",
       {.scheme = "http", .user = "a@b", .host = "host", .path = "/"},
       "http://a%40b@host/"},
      {"http://us%20er:p%3Aw@host/",
       {.scheme = "http", .user = "us er", .password = "p:w", .host = "host", .path = "/"},
       "http://us%20er:p%3Aw@host/"},
      {"http://[fe80::1%25en0]:8080/",
       {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"},
       "http://[fe80::1%25en0]:8080/"},
      {"http://[::1]:80/x", {.scheme = "http", .host = "[::1]:80", .path = "/x"}, "http://[::1]:80/x"},
      // A bare "?" is kept as ForceQuery; a second "?" belongs to the query.
      {"http://h/p?", {.scheme = "http", .host = "h", .path = "/p", .force_query = true}, "http://h/p?"},
      {"http://h/?a=b?", {.scheme = "http", .host = "h", .path = "/", .raw_query = "a=b?"}, "http://h/?a=b?"},
      {"mailto:someone@example.com",
       {.scheme = "mailto", .opaque = "someone@example.com"},
       "mailto:someone@example.com"},
      {"http:opaque?q", {.scheme = "http", .opaque = "opaque", .raw_query = "q"}, "http:opaque?q"},
      {"/relative/path?x=1#y",
       {.path = "/relative/path", .raw_query = "x=1", .fragment = "y"},
       "/relative/path?x=1#y"},
      {"//host/path", {.host = "host", .path = "/path"}, "//host/path"},
      {"///triple", {.path = "///triple"}, "///triple"},
      {"file:///etc/hosts", {.scheme = "file", .path = "/etc/hosts"}, "file:///etc/hosts"},
      {"./a:b", {.path = "./a:b"}, "./a:b"},
      {"*", {.path = "*"}, "*"},
      {"", {}, ""},
      // Path encodings: the raw form is kept only when it differs from the default one.
      {"http://h/file%20one%26two",
       {.scheme = "http", .host = "h", .path = "/file one&two", .raw_path = "/file%20one%26two"},
       "http://h/file%20one%26two"},
      {"http://h/a%2Fb",
       {.scheme = "http", .host = "h", .path = "/a/b", .raw_path = "/a%2Fb"},
       "http://h/a%2Fb"},
      {"http://h/a%20b", {.scheme = "http", .host = "h", .path = "/a b"}, "http://h/a%20b"},
      {"http://h/a b", {.scheme = "http", .host = "h", .path = "/a b", .raw_path = "/a b"}, "http://h/a%20b"},
      {"http://h/%C3%A9", {.scheme = "http", .host = "h", .path = "/\xC3\xA9"}, "http://h/%C3%A9"},
      // Fragments.
      {"http://h/#a%20b", {.scheme = "http", .host = "h", .path = "/", .fragment = "a b"}, "http://h/#a%20b"},
      {"http://h/#a%2fb",
       {.scheme = "http", .host = "h", .path = "/", .fragment = "a/b", .raw_fragment = "a%2fb"},
       "http://h/#a%2fb"},
      {"http://h/#", {.scheme = "http", .host = "h", .path = "/"}, "http://h/"},
      {"http://h/#!(x)", {.scheme = "http", .host = "h", .path = "/", .fragment = "!(x)"}, "http://h/#!(x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ParseURL(c.raw);
    ASSERT_OK(got);
    ExpectURL(*got, c.want);
    EXPECT_EQ(got->String(), c.str);
  }
}

TEST(ParseURLTest, ErrorsReadAsGo) {
  const struct {
    std::string raw;
    std::string text;
  } cases[] = {
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"://x#frag", R"(parse "://x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"a b:c/d", R"(parse "a b:c/d": first path segment in URL cannot contain colon)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
      // A fragment error quotes the whole text, fragment included.
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
      // A host may only percent-encode non-ASCII bytes.
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {"http://x/a\nb", R"(parse "http://x/a\nb": net/url: invalid control character in URL)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://u:%zz@host/", R"(parse "http://u:%zz@host/": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = ParseURL(c.raw);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(ParseURLTest, ErrorWrapsTheReason) {
  auto got = ParseURL("://x");
  ASSERT_FALSE(got.has_value());
  const auto causes = got.error().Unwrap();
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].Text(), "missing protocol scheme");
}

TEST(URLTest, StringOfBuiltURLs) {
  const struct {
    URL u;
    std::string want;
  } cases[] = {
      // A rootless path after a host gets its slash.
      {{.scheme = "http", .host = "h", .path = "a"}, "http://h/a"},
      // A colon in the first segment of a relative path is protected by "./".
      {{.path = "a:b/c"}, "./a:b/c"},
      {{.scheme = "https", .user = "user", .host = "h", .path = "/p"}, "https://user@h/p"},
      {{.scheme = "https", .user = "user", .password = "password", .host = "h"}, "https://user:password@h"},
      {{.scheme = "http", .host = "h", .path = "/a?b#c"}, "http://h/a%3Fb%23c"},
      {{.scheme = "http", .host = "h", .raw_query = "a=1", .fragment = "x y"}, "http://h?a=1#x%20y"},
      // A raw path that does not decode to the path is ignored.
      {{.scheme = "http", .host = "h", .path = "/a/b", .raw_path = "/x"}, "http://h/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.u.String(), c.want);
  }
}

std::string keyNames(std::string_view raw) { return raw.empty() ? "empty" : "named:" + std::string(raw); }

TEST(URLTest, RedactURLTakesOutWhatCanCarryACredential) {
  const URLMarks marked{.UserInfo = true, .Query = keyNames, .Fragment = "#section"};
  const struct {
    std::string in;
    URLMarks marks;
    std::string want;
  } cases[] = {
      {"https://h.example/p", {}, "https://h.example/p"},
      {"https://alice:s3cret@h.example:8443/a/b?token=t&x=1#frag", {}, "https://h.example:8443/a/b"},
      {"https://alice@h.example/p", {}, "https://h.example/p"},
      // A password without a user name goes too.
      {"https://:s3cret@h.example/p", {}, "https://h.example/p"},
      // A bare "?" and an empty fragment leave no mark behind.
      {"https://h.example/p?#", {}, "https://h.example/p"},
      // An escaped path stays as it was written.
      {"https://h.example/a%2Fb?k=v", {}, "https://h.example/a%2Fb"},
      {"https://alice:s3cret@h.example/p?k=v#frag", marked, "https://user:password@h.example/p?named:k=v#section"},
      {"https://alice@h.example/p", marked, "https://user@h.example/p"},
      {"https://:s3cret@h.example/p", marked, "https://user:password@h.example/p"},
      {"https://h.example/p?", marked, "https://h.example/p?empty"},
      {"https://h.example/p#", marked, "https://h.example/p"},
      // Marks for the user-info alone: the query and the fragment still go.
      {"https://alice:s3cret@h.example/p?k=v#frag", {.UserInfo = true}, "https://user:password@h.example/p"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_OK(u) << c.in;
    EXPECT_EQ(RedactURL(*u, c.marks), c.want) << c.in;
  }
}

TEST(URLTest, HostnameAndPort) {
  const struct {
    std::string host, hostname, port;
  } cases[] = {
      {"example.com:8080", "example.com", "8080"},
      {"example.com", "example.com", ""},
      {"example.com:", "example.com", ""},
      {"[::1]:443", "::1", "443"},
      {"[::1]", "::1", ""},
      {"[fe80::1%en0]:80", "fe80::1%en0", "80"},
  };
  for (const auto& c : cases) {
    URL u{.host = c.host};
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(EscapeTest, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xC3\xA9~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(QueryEscape(""), "");
  EXPECT_EQ(PathEscape("a b/c;d,e?f:g@h"), "a%20b%2Fc%3Bd%2Ce%3Ff:g@h");
}

TEST(EscapeTest, QueryUnescape) {
  EXPECT_EQ(QueryUnescape("a+b%26c%3d").value(), "a b&c=");
  EXPECT_EQ(QueryUnescape("plain").value(), "plain");
  const struct {
    std::string in, text;
  } bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"ab%", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")"},
  };
  for (const auto& c : bad) {
    auto got = QueryUnescape(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(QueryValuesTest, ParseAndEncodeKeepValuesAndSortKeys) {
  base::QueryValues v = base::ParseQuery("b=2&a=x%20y&b=1&bad=%zz&semi=1;2&&flag");
  EXPECT_EQ(v, (base::QueryValues{{"a", {"x y"}}, {"b", {"2", "1"}}, {"flag", {""}}}));
  EXPECT_EQ(base::EncodeQuery(v), "a=x+y&b=2&b=1&flag=");
  EXPECT_EQ(base::EncodeQuery({}), "");
}

}  // namespace
}  // namespace base
