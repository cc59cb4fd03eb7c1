#include "quillo/internal/hostoverride/hostoverride.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <optional>

#include "base/fs.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/https_server.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace quillo::internal::hostoverride {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

TEST(NormalizeHostname, FoldsAndRefuses) {
  EXPECT_EQ(*NormalizeHostname("Api.Example.Test."), "api.example.test");
  EXPECT_EQ(*NormalizeHostname("a-b.test"), "a-b.test");
  EXPECT_EQ(*NormalizeHostname("10.0.0.5"), "10.0.0.5");
  const std::string label63(63, 'a');
  EXPECT_OK(NormalizeHostname(label63 + ".test"));
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_OK(NormalizeHostname(name253 + "."));
  struct Case {
    std::string name, want;
  } cases[] = {
      {"", "hostname is empty"},
      {".", "hostname is empty"},
      {name253 + "b", "hostname is longer than 253 bytes"},
      {"a..test", "hostname contains an empty label"},
      {"a.test..", "hostname contains an empty label"},
      {std::string(64, 'a') + ".test", "hostname label is longer than 63 bytes"},
      {"a_b.test", "hostname label contains an invalid character"},
      {"-a.test", "hostname label contains an invalid character"},
      {"a-.test", "hostname label contains an invalid character"},
      {"b\xc3\xa4r.test", "hostname label contains an invalid character"},
      {"::1", "hostname label contains an invalid character"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeHostname(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(Parse, CountsFoldsAndKeepsTheLastLineOfAConflict) {
  auto one = Parse("10.0.0.5 api.example.test Api.Example.Test.\n");
  ASSERT_OK(one);
  EXPECT_EQ(one->Report.ActiveEntries, 2);
  EXPECT_EQ(one->Table->Len(), 1u);
  EXPECT_TRUE(one->Report.Conflicts.empty());
  EXPECT_EQ(one->Table->Lookup("API.example.test."), "10.0.0.5");

  auto conflict = Parse("10.0.0.5 a.test\r\n# a comment 10.0.0.7 b.test\n10.0.0.6 a.test  # moved\n::1%lo local.test\n");
  ASSERT_OK(conflict);
  ASSERT_EQ(conflict->Report.Conflicts.size(), 1u);
  const auto& c = conflict->Report.Conflicts[0];
  EXPECT_EQ(c.Hostname, "a.test");
  EXPECT_EQ(c.PreviousIP, "10.0.0.5");
  EXPECT_EQ(c.ReplacementIP, "10.0.0.6");
  EXPECT_EQ(c.Line, 3);
  EXPECT_EQ(conflict->Table->Lookup("a.test"), "10.0.0.6");
  EXPECT_EQ(conflict->Table->Lookup("local.test"), "::1%lo");
  EXPECT_EQ(conflict->Table->Lookup("b.test"), std::nullopt);
  EXPECT_EQ(conflict->Table->Lookup("not a name"), std::nullopt);
}

TEST(Parse, RefusesBadLines) {
  struct Case {
    std::string source, want;
  } cases[] = {
      {"10.0.0.5 # no name\n", "parse hosts line 1: expected an IP address and at least one hostname"},
      {"\n# x\n10.0.0.256 a.test\n", "parse hosts line 3: invalid IP address \"10.0.0.256\""},
      {"a.test 10.0.0.5\n", "parse hosts line 1: invalid IP address \"a.test\""},
      {"10.0.0.5 a_b.test\n",
       "parse hosts line 1: invalid hostname \"a_b.test\": hostname label contains an invalid character"},
      {"# only comments\n\n   \n", "host override source contains no active entries"},
      {"", "host override source contains no active entries"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.source);
    ASSERT_FALSE(got) << c.source;
    EXPECT_EQ(got.error().Text(), c.want) << c.source;
  }
}

TEST(Parse, TakesExactlyOneMebibyte) {
  std::string data = "10.0.0.5 a.test\n";
  data.resize(MaxSourceBytes, '#');
  EXPECT_OK(Parse(data));
  data.push_back('#');
  auto over = Parse(data);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "host override source exceeds 1 MiB");
}

TEST(Parse, DigestIgnoresOrderCommentsAndRepeats) {
  auto a = Parse("10.0.0.5 a.test\n10.0.0.6 b.test\n");
  auto b = Parse("# same\n10.0.0.6 B.test\n10.0.0.9 a.test\n10.0.0.5 a.test b.test.\n10.0.0.6 b.test\n");
  auto other = Parse("10.0.0.5 a.test\n10.0.0.7 b.test\n");
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_OK(other);
  EXPECT_EQ(a->Table->Digest(), b->Table->Digest());
  EXPECT_NE(a->Table->Digest(), other->Table->Digest());
}

TEST(ResolveSource, PathsAndURIs) {
  struct Case {
    std::string source, want, err;
  } cases[] = {
      {"hosts.txt", "/d/conf/hosts.txt", ""},
      {"./x/../hosts.txt", "/d/conf/hosts.txt", ""},
      {"/etc//hosts", "/etc/hosts", ""},
      {"HTTPS://hosts.example.test/h?k=1", "HTTPS://hosts.example.test/h?k=1", ""},
      {"", "", "host override source is empty"},
      {"ftp://hosts.example.test/h", "", "host override source scheme \"ftp\" is not supported"},
      {"file:///etc/hosts", "", "host override source scheme \"file\" is not supported"},
      {"https:///h", "", "host override source URI must include a host"},
  };
  for (const auto& c : cases) {
    auto got = ResolveSource(c.source, "/d/conf");
    if (c.err.empty()) {
      ASSERT_OK(got) << c.source;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.source;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(SanitizeSource, DropsCredentialsQueryAndFragment) {
  EXPECT_EQ(SanitizeSource("https://user:pw@hosts.example.test/list.txt?token=s3cret#frag"),
            "https://hosts.example.test/list.txt");
  EXPECT_EQ(SanitizeSource("http://hosts.example.test/list?"), "http://hosts.example.test/list");
  EXPECT_EQ(SanitizeSource(""), "<empty source>");
  EXPECT_EQ(SanitizeSource("/a//b/../hosts"), "/a/hosts");
  EXPECT_EQ(SanitizeSource("%zz"), "<invalid source>");
}

class LoadTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  base::Context ctx = base::Context::Background();
};

TEST_F(LoadTest, FileAndURIGiveOneDigestAndTheURIsSecretsStayOut) {
  const std::string text = "127.0.0.1 api.example.test\n10.0.0.5 b.test\n";
  const std::string path = dir.path() + "/hosts.txt";
  ASSERT_OK(base::fs::WriteFile(path, text));
  LocalServer s;
  s.srv().Get("/hosts", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
  s.srv().Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  s.srv().Get(R"(/hop(\d))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/hop" + std::to_string(std::stoi(req.matches[1]) + 1));
  });
  s.Start();
  auto fromFile = Load(ctx, path);
  auto fromURI = Load(ctx, s.URL("/hosts?token=s3cret"));
  ASSERT_OK(fromFile);
  ASSERT_OK(fromURI);
  EXPECT_EQ(fromFile->Table->Digest(), fromURI->Table->Digest());
  EXPECT_EQ(fromFile->Report.Source, path);
  EXPECT_EQ(fromURI->Report.Source, s.URL("/hosts"));
  EXPECT_EQ(fromURI->Report.ActiveEntries, 2);
  EXPECT_EQ(fromURI->Report.UniqueHosts, 2);

  auto broken = Load(ctx, s.URL("/broken?token=s3cret"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "load host override source \"" + s.URL("/broken") + "\": HTTP status 500 Internal Server Error");

  auto looping = Load(ctx, s.URL("/hop0"));
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().Text(),
            "load host override source \"" + s.URL("/hop0") + "\": host override source exceeded 3 redirects");
}

TEST_F(LoadTest, Refusals) {
  auto missing = Load(ctx, dir.path() + "/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "load host override source \"" + dir.path() +
                                        "/none.txt\": open local file: open " + dir.path() +
                                        "/none.txt: no such file or directory");
  const std::string bad = dir.path() + "/bad.txt";
  ASSERT_OK(base::fs::WriteFile(bad, "10.0.0.5\n"));
  auto parsed = Load(ctx, bad);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "load host override source \"" + bad +
                                       "\": parse hosts line 1: expected an IP address and at least one hostname");
  auto ftp = Load(ctx, "ftp://h.test/x");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().Text(), "load host override source \"ftp://h.test/x\": scheme \"ftp\" is not supported");
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  auto canceled = Load(ended, bad);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::Canceled)) << canceled.error().Text();
}

// The table's transport dials a pinned name at its address; the request keeps the name.
TEST(Transport, DialsAPinnedHostAtItsAddressAndNeverThroughAProxy) {
  std::atomic<int> proxied{0};
  LocalServer proxy;
  proxy.srv().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  std::string host;
  LocalServer s;
  s.srv().Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content("pinned", "text/plain");
  });
  s.Start();
  auto table = Parse("127.0.0.1 api.example.test\n");
  ASSERT_OK(table);
  testsupport::ScopedEnvSet env;
  env.Set("http_proxy", proxy.URL(""));
  env.Set("no_proxy", std::nullopt);
  env.Set("NO_PROXY", std::nullopt);
  auto client = rer_over::pkg::httpclient::NewClientWithTransport(NewTransport(table->Table), false, nullptr, {}, nullptr);
  ASSERT_OK(client);
  const std::string port = std::to_string(s.port());
  auto pinned = (*client)->Get(base::Context::Background(), "http://Api.Example.Test:" + port + "/who");
  ASSERT_OK(pinned);
  EXPECT_EQ(*base::ReadAll(*pinned->Body), "pinned");
  EXPECT_EQ(host, "Api.Example.Test:" + port);
  EXPECT_EQ(proxied.load(), 0);

  // An unmapped host goes the environment's way: here, the proxy.
  auto other = (*client)->Get(base::Context::Background(), "http://elsewhere.test/x");
  ASSERT_OK(other);
  EXPECT_EQ(*base::ReadAll(*other->Body), "via proxy");
  EXPECT_EQ(proxied.load(), 1);
}

TEST(Transport, TLSKeepsTheNameOfThePinnedHost) {
  testsupport::TempDir dir;
  auto ca = testsupport::TestCA::Make(dir.path());
  ASSERT_TRUE(ca);
  auto leaf = ca->Issue("local", {.DNSNames = {"local.test"}});
  auto stranger = ca->Issue("stranger", {.DNSNames = {"other.test"}});
  ASSERT_TRUE(leaf && stranger);
  testsupport::HTTPSServer good(*leaf), bad(*stranger);
  for (auto* srv : {&good, &bad}) {
    srv->Handle("GET", "/ok", [](const testsupport::HTTPRequest&, testsupport::HTTPResponse& w) { w.Body = "tls"; });
    ASSERT_TRUE(srv->Start());
  }
  auto table = Parse("127.0.0.1 local.test\n");
  ASSERT_OK(table);
  auto transport = NewTransportWithBase(table->Table, {.TLSCAFile = ca->CertFile()});
  auto client = *rer_over::pkg::httpclient::NewClientWithTransport(transport, false, nullptr, {}, nullptr);
  auto got = client->Get(base::Context::Background(), "https://local.test:" + std::to_string(good.Port()) + "/ok");
  ASSERT_OK(got);
  EXPECT_EQ(*base::ReadAll(*got->Body), "tls");
  ASSERT_EQ(good.Requests().size(), 1u);
  EXPECT_EQ(good.Requests()[0].Header("Host"), "local.test:" + std::to_string(good.Port()));

  // A server whose certificate names another host is refused though the table pins the name to it.
  auto refused = client->Get(base::Context::Background(), "https://local.test:" + std::to_string(bad.Port()) + "/ok");
  ASSERT_FALSE(refused);
  EXPECT_NE(base::As<rer_over::pkg::httpclient::TLSError>(refused.error()), nullptr) << refused.error().Text();
  EXPECT_TRUE(bad.Requests().empty());
}

}  // namespace
}  // namespace quillo::internal::hostoverride
