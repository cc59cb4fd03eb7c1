#include "papyra-cli/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "papyra-cli/client/identity.h"
#include "papyra-cli/client/trace.h"
#include "papyra-cli/sys/system_testing.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/rsa.h"
#include "testsupport/ok.h"

namespace papyra_cli::client {
namespace {

using testing::Fake;
using testing::Gateway;
using testsupport::HTTPRequest;
using testsupport::HTTPResponse;

TEST(ExtractResultData, PicksTheEventThatCarriesTheResult) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"data between fillers",
       "data: {\"type\":\"heartbeat\"}\n\ndata: {\"code\":0,\"data\":{\"a\":1}}\n\ndata: "
       "{\"type\":\"finish\"}\n",
       R"({"code":0,"data":{"a":1}})"},
      {"an early error wins",
       "data: {\"code\":500,\"message\":\"x\"}\ndata: {\"code\":0,\"data\":{\"a\":1}}\n",
       R"({"code":500,"message":"x"})"},
      {"only heartbeats: the last",
       "data: {\"type\":\"heartbeat\",\"n\":1}\ndata: {\"type\":\"heartbeat\",\"n\":2}\n",
       R"({"type":"heartbeat","n":2})"},
      {"null data passes to the last non-filler",
       "data: {\"data\":{\"x\":1}}\ndata: {\"data\":null,\"y\":2}\n", R"({"data":{"x":1}})"},
      {"no data anywhere: the last non-filler", "data: {\"y\":1}\ndata: {\"type\":\"finish\"}\n",
       R"({"y":1})"},
      {"plain JSON after blank lines, trimmed", "\n\n  {\"code\":0}  \n", R"({"code":0})"},
      {"plain text unchanged", "  not json\n", "  not json\n"},
      {"an array event", "data: [1,2]\n", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractResultData(c.body), c.want) << c.name;
}

TEST(FormatOutput, WritesEachFormKeepingEveryDigit) {
  const std::string big = R"({"data":{"id":12345678901234567890,"b":"<x>"},"code":0} trailing)";
  struct Case {
    std::string name, result;
    bool compact, silent;
    std::string output, want;
  } cases[] = {
      {"indented, sorted, digits kept, first value only", big, false, false, "",
       "{\n  \"code\": 0,\n  \"data\": {\n    \"b\": \"\\u003cx\\u003e\",\n    \"id\": "
       "12345678901234567890\n  }\n}"},
      {"compact", big, true, false, "",
       R"({"code":0,"data":{"b":"\u003cx\u003e","id":12345678901234567890}})"},
      {"silent keeps data", R"({"data":[1.50,2],"code":0})", true, true, "json", "[1.50,2]"},
      {"silent without data keeps all", R"({"x":1})", true, true, "", R"({"x":1})"},
      {"raw ignores the rest", big, true, true, "raw", big},
      {"not JSON unchanged", "plain words", false, false, "", "plain words"},
      {"text: a string data", R"({"data":"line\nnext"})", false, false, "text", "line\nnext"},
      {"text: other data indented", R"({"data":{"n":12345678901234567890}})", false, false, "text",
       "{\n  \"n\": 12345678901234567890\n}"},
      {"text: no data unchanged", R"({"x":1})", false, false, "text", R"({"x":1})"},
      {"markdown: content", R"({"data":{"content":"# T"}})", false, false, "markdown", "# T"},
      {"markdown: markdown member", R"({"data":{"markdown":"m"}})", false, false, "markdown", "m"},
      {"markdown: fenced otherwise", R"({"data":[1]})", false, false, "markdown", "```json\n[\n  1\n]\n```"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatOutput(c.result, c.compact, c.silent, c.output), c.want) << c.name;
}

TEST(IsAuthError, IsTheNumber400006Only) {
  EXPECT_TRUE(IsAuthError(R"({"code":400006,"message":"expired"})"));
  for (const char* no : {R"({"code":"400006"})", R"({"code":0})", "[400006]", "", "400006", R"({"msg":1})"}) {
    EXPECT_FALSE(IsAuthError(no)) << no;
  }
}

TEST(Identity, NamesTheCallingAgentAndTheRun) {
  Fake f;
  struct Case {
    std::map<std::string, std::string> env;
    std::string cwd, want;
  } cases[] = {
      {{{"AGENT", "MyAgent"}}, "/x/.cursor", "myagent"},
      {{{"CURSOR_TRACE_ID", "1"}}, "/x", "cursor"},
      {{{"CLAUDECODE", "1"}}, "/x", "claude-code"},
      {{{"GIT_ASKPASS", "/opt/Windsurf/askpass"}}, "/x", "windsurf"},
      {{}, "/home/u/.codeium/windsurf/w", "windsurf"},
      {{}, "/home/u/.Claude/p", "claude-code"},
      {{}, "/home/u/.ab/x", "ab"},
      {{}, "/home/u/.a/.git/.zz", "zz"},
      {{}, "/home/u/.a/p", "unknown"},
  };
  for (const auto& c : cases) {
    sys::Environment env(c.env);
    f.s.Env = &env;
    f.Cwd = c.cwd;
    EXPECT_EQ(DetectClientSource(f.s), c.want) << c.cwd;
  }
  const auto sha = [](std::string_view t) {
    return rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(t).substr(0, 8));
  };
  EXPECT_EQ(RunID(77, "/w"), sha("77|/w"));
  EXPECT_EQ(ChatID("/w/plain"), "");
  EXPECT_EQ(ChatID("/tmp/Workspace-Agent-7/x"), sha("/tmp/Workspace-Agent-7/x"));
}

TEST(ClientID, IsKeptAndReplacedWhenMalformed) {
  Fake f;
  const std::string path = ClientIDPath(f.s);
  const std::string first = LoadOrCreateClientID(f.s);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(base::fs::ReadFile(path).value_or(""), first);
  EXPECT_EQ(LoadOrCreateClientID(f.s), first);
  for (const char* bad : {"ABCDEF0123456789", "0123456789abcde", "0123456789abcdefg"}) {
    ASSERT_OK(base::fs::WriteFile(path, bad));
    const std::string next = LoadOrCreateClientID(f.s);
    EXPECT_NE(next, bad);
    EXPECT_EQ(base::fs::ReadFile(path).value_or(""), next);
  }
  f.RandomFails = true;
  EXPECT_EQ(GenerateClientID(f.s), "0000000000000000");
}

// A client over the test gateway.
struct CallFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(gw.ca && gw.cert);
    f.Trust(gw.ca->CertFile());
  }
  ToolCall call(std::string token = "") {
    return {.Endpoint = gw.URL("/"),
            .Tool = "search_files",
            .Args = R"({"keyword": "<x>"})",
            .Token = std::move(token)};
  }
  Fake f;
  Gateway gw;
};

TEST_F(CallFixture, PostsTheToolWithTheIdentifyingHeadersAndTheProof) {
  gw.server->Handle("POST", "/skill_depot/api/v1/tool",
                    [](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"code":0,"data":1})"; });
  ASSERT_TRUE(gw.Start());
  f.env.Set("AGENT", "e2e");
  f.env.Set("WEBDESK_BRANCH", " b1 ");
  Client c(f.s);
  c.SetAppID("  app-7 ");
  ToolCall tc = call("tok-1");
  tc.Host = "gateway.example";
  auto got = c.CallTool(tc);
  ASSERT_OK(got);
  EXPECT_EQ(*got, R"({"code":0,"data":1})");
  auto reqs = gw.server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HTTPRequest& r = reqs[0];
  EXPECT_EQ(r.Body, R"({"args":{"keyword":"\u003cx\u003e"},"tool":"search_files"})");
  EXPECT_EQ(r.Header("Host"), "gateway.example");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "papyra-cli/2.7.1 (linux/amd64)");
  EXPECT_EQ(r.Header("X-Cli-Version"), "2.7.1");
  EXPECT_EQ(r.Header("X-Client-Id"), c.ClientID());
  EXPECT_EQ(r.Header("X-Client-Source"), "e2e");
  EXPECT_EQ(r.Header("X-Run-Id"), RunID(4242, "/home/user/plain"));
  EXPECT_FALSE(r.HasHeader("X-Chat-Id"));
  EXPECT_EQ(r.Header("X-App-Id"), "app-7");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.Header("Cookie"), "webdesk_branch=b1");
  EXPECT_EQ(r.Header("X-Request-Source"), "quillo");
  const std::string enc = r.Header("X-Request-Source-Enc");
  ASSERT_TRUE(enc.starts_with("test-key-0001_")) << enc;
  EXPECT_EQ(enc.size(), 14u + 342u);
}

TEST_F(CallFixture, ReportsStatusTransportAndProofFailures) {
  gw.server->Handle("POST", "/skill_depot/api/v1/tool", [](const HTTPRequest&, HTTPResponse& w) {
    w.Status = 500;
    w.Body = "boom";
  });
  ASSERT_TRUE(gw.Start());
  Client c(f.s);
  auto status = c.CallTool(call());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "HTTP 500: boom");

  // A token goes over plain http to this machine only.
  ToolCall plain = call("t");
  plain.Endpoint = "http://papyra.invalid";
  auto refused = c.CallTool(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "request failed: refusing to send a token or session id over plain http to papyra.invalid");

  ToolCall args = call();
  args.Args = "{bad";
  auto body = c.CallTool(args);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Text().starts_with("failed to build request body: ")) << body.error().Text();

  f.settings.RequestSourceProofPublicKeyDERBase64 = "%%%";
  Client broken(f.s);
  auto proof = broken.CallTool(call());
  ASSERT_FALSE(proof.has_value());
  EXPECT_TRUE(proof.error().Text().starts_with("decode request-source public key: ")) << proof.error().Text();
  EXPECT_EQ(gw.server->Requests().size(), 1u) << "nothing was sent but the first";

  f.settings.RequestSourceProofDisabled = "1";
  Client off(f.s);
  ASSERT_FALSE(off.CallTool(call()).has_value());
  auto reqs = gw.server->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("X-Request-Source"), "unknown");
  EXPECT_FALSE(reqs[1].HasHeader("X-Request-Source-Enc"));
}

TEST_F(CallFixture, RedirectsKeepCredentialsAndProofOnTheirOwnServerOnly) {
  const auto& srv = *gw.server;
  auto redirect = [&](std::string to) {
    return [&srv, to](const HTTPRequest&, HTTPResponse& w) {
      w.Status = 307;
      std::string target = to;
      if (auto at = target.find("PORT"); at != std::string::npos)
        target.replace(at, 4, std::to_string(srv.Port()));
      w.Headers.emplace_back("Location", target);
    };
  };
  gw.server->Handle("POST", "/same/skill_depot/api/v1/tool", redirect("/final"));
  gw.server->Handle("POST", "/other/skill_depot/api/v1/tool", redirect("https://localhost:PORT/final"));
  gw.server->Handle("POST", "/plain/skill_depot/api/v1/tool", redirect("http://127.0.0.1:PORT/final"));
  gw.server->Handle("POST", "/loop/skill_depot/api/v1/tool", redirect("/loop/skill_depot/api/v1/tool"));
  gw.server->Handle("POST", "/final", [](const HTTPRequest&, HTTPResponse& w) { w.Body = R"({"code":0})"; });
  ASSERT_TRUE(gw.Start());
  Client c(f.s);
  auto via = [&](const std::string& prefix) {
    ToolCall tc = call("tok");
    tc.Endpoint = gw.URL(prefix);
    return c.CallTool(tc);
  };
  ASSERT_OK(via("/same"));
  ASSERT_OK(via("/other"));
  auto reqs = gw.server->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok");
  EXPECT_TRUE(reqs[1].HasHeader("X-Request-Source-Enc"));
  EXPECT_EQ(reqs[3].Header("Host"), "localhost:" + std::to_string(gw.server->Port()));
  EXPECT_FALSE(reqs[3].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[3].HasHeader("X-Request-Source"));
  EXPECT_FALSE(reqs[3].HasHeader("X-Request-Source-Enc"));

  auto down = via("/plain");
  ASSERT_FALSE(down.has_value());
  EXPECT_NE(down.error().Text().find("refusing a redirect from https to http://127.0.0.1:"),
            std::string::npos)
      << down.error().Text();
  const size_t before = gw.server->Requests().size();
  auto loop = via("/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_TRUE(loop.error().Text().ends_with(": stopped after 10 redirects")) << loop.error().Text();
  EXPECT_EQ(gw.server->Requests().size() - before, 10u) << "ten requests made, the tenth answer not followed";
}

TEST(AppendTrace, RecordsEachCallOnOneLine) {
  Fake f;
  const std::string path = f.home.Join("trace.jsonl");
  AppendTrace(f.s, path, "t1", R"({"a": 1})", std::chrono::milliseconds(12) + std::chrono::microseconds(900),
              R"({"code":400006,"data":null})", {});
  AppendTrace(f.s, path, "t2", "", std::chrono::milliseconds(3), "", base::New("request failed: x"));
  AppendTrace(f.s, path, "t3", "{}", {}, "plain \xff text", {});
  AppendTrace(f.s, path, "t4", "{}", {}, R"({"code":"1"})", {});
  AppendTrace(f.s, path, "t5", "{}", {}, "[1]", {});
  const std::string big = "[" + std::string(9998, '1') + "]";
  AppendTrace(f.s, path, "t6", "{}", {}, big, {});
  auto text = base::fs::ReadFile(path);
  ASSERT_OK(text);
  const auto lines = base::Split(*text, "\n");
  ASSERT_EQ(lines.size(), 7u);
  const std::string ts = base::FormatRFC3339UTC(f.clock.Now());
  EXPECT_EQ(
      lines[0],
      R"({"ts":")" + ts +
          R"(","tool":"t1","args":{"a":1},"response":{"code":400006,"data":null},"code":400006,"elapsed_ms":12})");
  EXPECT_EQ(lines[1],
            R"({"ts":")" + ts + R"(","tool":"t2","args":null,"elapsed_ms":3,"error":"request failed: x"})");
  EXPECT_EQ(lines[2],
            R"({"ts":")" + ts + R"(","tool":"t3","args":{},"response":"plain \ufffd text","elapsed_ms":0})");
  EXPECT_EQ(lines[3],
            R"({"ts":")" + ts + R"(","tool":"t4","args":{},"response":{"code":"1"},"elapsed_ms":0})");
  EXPECT_EQ(lines[4], R"({"ts":")" + ts + R"(","tool":"t5","args":{},"response":[1],"elapsed_ms":0})");
  EXPECT_EQ(lines[5], R"({"ts":")" + ts + R"(","tool":"t6","args":{},"response":")" + big.substr(0, 8192) +
                          R"(...","elapsed_ms":0})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  AppendTrace(f.s, f.home.Join("none/trace.jsonl"), "t", "{}", {}, "", {});
  EXPECT_EQ(f.err.str(), "trace: open " + f.home.Join("none/trace.jsonl") + " failed: open " +
                             f.home.Join("none/trace.jsonl") + ": no such file or directory\n");
  base::StringWriter none;
  f.s.Err = &none;
  AppendTrace(f.s, path, "bad", "{x", {}, "", {});
  EXPECT_EQ(none.str(), "trace: marshal error: invalid character 'x' looking for beginning of object key string\n");
}

}  // namespace
}  // namespace papyra_cli::client
