#include "rer-over/ollmagent/llm/aigateway/client.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/io.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

using postRecordingGateway = testing::RecordingGateway;

class GatewayClientTest : public ::testing::Test {
 protected:
  void TearDown() override { SetGatewaySettings({}); }

  std::shared_ptr<Client> client() {
    return std::make_shared<Client>(
        ClientOptions{.Endpoint = "http://127.0.0.1:" + std::to_string(gw.server.port()), .Token = "tok"});
  }
  std::string url(const std::string& path = "/api/v3/responses") { return gw.server.URL(path); }

  postRecordingGateway gw;
};

const llm::Error* asGatewayError(const base::Error& err) { return base::As<llm::Error>(err); }

TEST_F(GatewayClientTest, PostReturnsNonJSONErrorAnswersUnlessAllNon200) {
  gw.status = 502;
  gw.contentType = "text/html";
  gw.body = "<html>bad gateway</html>";
  auto resp = client()->Post(base::Context::Background(), url(), "{}", nullptr, nullptr);
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 502);
  auto text = base::ReadAll(*resp->Body);
  ASSERT_OK(text);
  EXPECT_EQ(*text, gw.body);

  PostOptions all{.HandleAllNon200 = true};
  auto failed = client()->Post(base::Context::Background(), url(), "{}", nullptr, &all);
  ASSERT_FALSE(failed);
  const auto* e = asGatewayError(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "GatewayError");
  EXPECT_EQ(e->Message, gw.body);
  EXPECT_EQ(e->HTTPCode, 502);
}

TEST_F(GatewayClientTest, PostParsesJSONErrorAnswer) {
  gw.status = 500;
  gw.contentType = "application/json; charset=utf-8";
  gw.body = R"({"code":"Busy","message":"try later"})";
  gw.extraHeaders = {{"X-Request-Id", "r9"}};
  auto failed = client()->Post(base::Context::Background(), url(), "{}", nullptr, nullptr);
  ASSERT_FALSE(failed);
  const auto* e = asGatewayError(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "Busy");
  EXPECT_EQ(e->Message, "try later");
  EXPECT_EQ(e->RequestID, "r9");
  EXPECT_EQ(e->HTTPCode, 500);
}

TEST_F(GatewayClientTest, PostStreamTurnsEveryNonStreamAnswerIntoAnError) {
  gw.status = 200;
  gw.contentType = "application/json";
  gw.body = R"({"code":"Odd"})";
  int fallbackCalls = 0;
  PostOptions opts{
      .ParseHTTPError = [](const Header&, int, std::string_view) { return base::New("http parser"); },
      .ParseSSEFallback =
          [&](const Header&, int status, std::string_view body) {
            ++fallbackCalls;
            return base::New("fallback " + std::to_string(status) + " " + std::string(body));
          }};
  auto failed = client()->PostStream(base::Context::Background(), url(), "{}", nullptr, &opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), R"(fallback 200 {"code":"Odd"})");
  EXPECT_EQ(fallbackCalls, 1);

  opts.ParseSSEFallback = nullptr;
  auto viaHTTP = client()->PostStream(base::Context::Background(), url(), "{}", nullptr, &opts);
  ASSERT_FALSE(viaHTTP);
  EXPECT_EQ(viaHTTP.error().Text(), "http parser");

  gw.contentType = "text/event-stream";
  auto ok = client()->PostStream(base::Context::Background(), url(), "{}", nullptr, &opts);
  ASSERT_OK(ok);
  EXPECT_EQ(ok->StatusCode, 200);
}

TEST(GatewayDefaultHTTPError, FromBodyAndHeaders) {
  const base::FakeClock clock;
  struct errCase {
    std::string name;
    Header header;
    int status;
    std::string body;
    std::string code, message, taskID;
    int64_t retryAfterMs;
  };
  const std::vector<errCase> cases = {
      {"plain text", {}, 504, "upstream timed out", "GatewayError", "upstream timed out", "", 0},
      {"body task id wins",
       {{"Aigc-Gateway-Taskid", "t1"}},
       429,
       R"({"code":"Busy","task_id":"t2"})",
       "Busy",
       "",
       "t2",
       0},
      {"header task id kept",
       {{"Aigc-Gateway-Taskid", "t1"}},
       429,
       R"({"code":"Busy"})",
       "Busy",
       "",
       "t1",
       0},
      {"retry after from header",
       {{"Retry-After", "3"}},
       429,
       R"({"code":"Busy","retry_after_ms":0})",
       "Busy",
       "",
       "",
       3000},
      {"retry after as a date",
       {{"Retry-After", testing::HTTPDate(clock.Now() + std::chrono::seconds(7))}},
       503,
       R"({"code":"Busy"})",
       "Busy",
       "",
       "",
       7000},
      {"retry after from body",
       {{"Retry-After", "3"}},
       429,
       R"({"code":"Busy","retry_after_ms":1500})",
       "Busy",
       "",
       "",
       1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = internal::parseDefaultHTTPError(c.header, c.status, c.body, clock);
    const auto* e = asGatewayError(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->TaskID, c.taskID);
    EXPECT_EQ(e->HTTPCode, c.status);
    EXPECT_EQ(e->RetryAfterMs, c.retryAfterMs);
  }
}

TEST_F(GatewayClientTest, SessionHeaderOnlyForGlm5ModelsWithASession) {
  struct sessionCase {
    std::string model;
    std::string session;
    bool setHeader;
    std::string want;
  };
  const std::vector<sessionCase> cases = {{"glm-5.1", "s1", true, "s1"},
                                          {"glm-4", "s1", true, "<absent>"},
                                          {"glm-5.1", "", true, "<absent>"},
                                          {"glm-5.1", "s1", false, "<absent>"}};
  for (const auto& c : cases) {
    llm::GatewayParameters p{.UserID = "u1", .SessionID = c.session};
    PostOptions opts{.ModelName = c.model, .SetSessionHeader = c.setHeader};
    ASSERT_OK(client()->Post(base::Context::Background(), url(), "{}", &p, &opts));
    EXPECT_EQ(gw.header("X-Session-Id"), c.want) << c.model << " " << c.session;
  }
}

TEST_F(GatewayClientTest, HeadersAndBodyReachTheGateway) {
  llm::GatewayParameters p{.UserID = "u1", .ProductName = "prod", .Language = "en"};
  PostOptions opts{.Async = true};
  ASSERT_OK(client()->Post(base::Context::Background(), url("/api/v2/llm/chat"), R"({"a":1})", &p, &opts));
  EXPECT_EQ(gw.lastPath, "/api/v2/llm/chat");
  EXPECT_EQ(gw.lastBody, R"({"a":1})");
  EXPECT_EQ(gw.header("Authorization"), "Bearer tok");
  EXPECT_EQ(gw.header("Ai-Gateway-Uid"), "u1");
  EXPECT_EQ(gw.header("Ai-Gateway-Product-Name"), "prod");
  EXPECT_EQ(gw.header("Ai-Gateway-Language"), "en-US");
  EXPECT_EQ(gw.header("Ai-Gateway-Async"), "1");
}

// replacingHook rewrites the body and a header, and sees the answer's request id.
struct replacingHook final : llm::ProviderHook {
  base::Error AfterProviderResponseHTTP(const base::Context&, llm::HTTPResponseHookEvent& ev) override {
    seenRequestID = ev.RequestID;
    seenStatus = ev.Status;
    return base::New("ignored");
  }
  base::Error BeforeProviderHeaders(const base::Context&, Header& h) override {
    h.Set("Ai-Gateway-Uid", "hooked");
    return {};
  }
  base::Error BeforeProviderRequestHTTP(const base::Context&, llm::HTTPRequestHookEvent& ev) override {
    ev.Body = R"({"replaced":true})";
    ev.URL = "http://elsewhere.test/";
    return {};
  }
  std::string seenRequestID;
  int seenStatus = 0;
};

TEST_F(GatewayClientTest, ProviderHooksRewriteBodyAndHeadersButNotURL) {
  auto hook = std::make_shared<replacingHook>();
  gw.extraHeaders = {{"X-Request-Id", "req-7"}};
  auto ctx = llm::WithProviderHooks(base::Context::Background(), {hook});
  llm::GatewayParameters p{.UserID = "u1"};
  ASSERT_OK(client()->Post(ctx, url(), "{}", &p, nullptr));
  EXPECT_EQ(gw.lastPath, "/api/v3/responses");
  EXPECT_EQ(gw.lastBody, R"({"replaced":true})");
  EXPECT_EQ(gw.header("Ai-Gateway-Uid"), "hooked");
  EXPECT_EQ(hook->seenRequestID, "req-7");
  EXPECT_EQ(hook->seenStatus, 200);
}

TEST_F(GatewayClientTest, FixedEndpointOnlyWhenConfigured) {
  llm::GatewayParameters p{.UserID = "u1"};
  PostOptions opts{.HandleFixedEndpoint = true};
  ASSERT_OK(client()->Post(base::Context::Background(), url(), "{}", &p, &opts));
  EXPECT_EQ(gw.header("Ai-Gateway-Uid"), "u1");
  EXPECT_EQ(gw.header("Host"), "127.0.0.1:" + std::to_string(gw.server.port()));

  SetGatewaySettings({.FixedEndpoint = client()->Endpoint(), .PublicHost = "gw.public.test"});
  ASSERT_OK(client()->Post(base::Context::Background(), url(), "{}", &p, &opts));
  EXPECT_EQ(gw.header("Host"), "gw.public.test");
  EXPECT_EQ(gw.header("Ai-Gateway-Uid"), "6960");

  PostOptions plain;
  ASSERT_OK(client()->Post(base::Context::Background(), url(), "{}", &p, &plain));
  EXPECT_EQ(gw.header("Ai-Gateway-Uid"), "u1");
}

TEST(GatewayTransport, UnreachableGatewayIsGatewayError) {
  auto cli = std::make_shared<Client>(ClientOptions{.Endpoint = "http://127.0.0.1:1", .Token = "t"});
  auto failed =
      cli->Post(base::Context::Background(), "http://127.0.0.1:1/api/v3/responses", "{}", nullptr, nullptr);
  ASSERT_FALSE(failed);
  const auto* e = asGatewayError(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "GatewayError");
  EXPECT_EQ(e->HTTPCode, 0);
  EXPECT_TRUE(e->InnerErr);
}

TEST(GatewayChatModel, DialectByAPIVersion) {
  postRecordingGateway gw;
  auto cli = std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "t"});
  struct dialectCase {
    std::string kind, apiVersion, wantPath, wantError;
  };
  const std::vector<dialectCase> cases = {
      {"chat", "chat_api", "/api/v2/llm/chat", ""},
      {"chat", "", "/api/v2/llm/chat", ""},
      {"chat", "CHAT_API_V3", "/api/v2/llm/chat", ""},
      {"chat", "chat_api_v3", "/api/v3/chat/completions", ""},
      // A Responses model sends a call without the cache override as chat v2.
      {"chat", "response_api", "/api/v2/llm/chat", ""},
      {"image", "", "", "invalid model: m1"},
  };
  for (const auto& c : cases) {
    auto entry =
        llm::ModelConfig(llm::ModelConfigFields{.kind = c.kind, .name = "m1", .apiVersion = c.apiVersion});
    auto model = cli->ChatModel(entry);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->Name(), "m1");
    const int before = gw.Posts();
    auto piece = model->Generate(base::Context::Background(), {}, {})->Delta();
    EXPECT_EQ(gw.Posts() - before, c.wantPath.empty() ? 0 : 1) << c.apiVersion;
    if (!c.wantPath.empty()) {
      EXPECT_EQ(gw.LastPath(), c.wantPath) << c.apiVersion;
    } else {
      EXPECT_NE(piece.Err.Text().find(c.wantError), std::string::npos)
          << c.apiVersion << ": " << piece.Err.Text();
    }
  }
  EXPECT_EQ(cli->Vender(), "aigateway");
  EXPECT_NE(cli->GetTracer(), nullptr);
}

// Each media factory serves its own kind and hands the invalid model of its kind, named after the
// entry, to any other; the speech, video and embedding factories serve nothing yet.
TEST(GatewayMediaFactories, ServeTheirKindOnly) {
  postRecordingGateway gw;
  {
    std::lock_guard l(gw.mu);
    gw.contentType = "application/json";
    gw.body =
        R"({"code":"Success","task_id":"t","data":[{"url":"u"}],"artifacts":[{"code":"Success","url":"u"}],)"
        R"("choices":[{"references":[]}]})";
  }
  auto cli = std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "t"});
  const auto ctx = base::Context::Background();
  auto entry = [](std::string kind, std::string name = "m1", std::string api = "") {
    return testing::Entry({.kind = std::move(kind),
                           .name = std::move(name),
                           .apiVersion = std::move(api),
                           .supportText2Image = true});
  };
  auto invalid = [](const base::Error& err) {
    const auto* e = base::As<llm::Error>(err);
    return e && e->Code == "InvalidModel" && e->Message.find("invalid") == 0 ? e->Message : std::string();
  };
  auto text2image = [&](const llm::ModelConfig& c) {
    auto got = cli->ImageModel(c)->Text2Image(ctx, {});
    return got ? gw.LastPath() : invalid(got.error());
  };
  EXPECT_EQ(text2image(entry("image")), "/api/v2/aigc/text2images/create");
  EXPECT_EQ(text2image(entry("image", "m1", "image_api_v3")), "/api/v3/images/generations");
  EXPECT_EQ(text2image(entry("image", "m1", "IMAGE_API_V3")), "/api/v2/aigc/text2images/create");
  EXPECT_EQ(text2image(entry("chat")), "invalid image model:m1");

  const std::string editName = "doubao/Doubao-image-seedream-v5.0-pro";
  llm::ImageEditRequest edit{.Model = "m", .Prompt = "p", .Images = {"https://i"}};
  const llm::ModelConfig editable = entry("image", editName);
  auto edited = cli->ImageEditModel(editable)->EditImage(ctx, edit);
  ASSERT_OK(edited);
  EXPECT_EQ(gw.LastPath(), "/api/v3/images/edits");
  EXPECT_EQ(editable.APIVersion(), "");
  EXPECT_EQ(
      invalid(
          cli->ImageEditModel(entry("image", "Doubao-image-seedream-v4.5"))->EditImage(ctx, edit).error()),
      "invalid image edit model:Doubao-image-seedream-v4.5");
  EXPECT_EQ(invalid(cli->ImageEditModel(entry("chat", editName))->EditImage(ctx, edit).error()),
            "invalid image edit model:" + editName);

  ASSERT_OK(cli->SearchModel(entry("search"))->SearchReferences(ctx, {}, {}));
  EXPECT_EQ(invalid(cli->SearchModel(entry("image_search"))->SearchReferences(ctx, {}, {}).error()),
            "invalid search model: m1");
  EXPECT_EQ(invalid(cli->ImageSearchModel(entry("search"))->SearchImages(ctx, {}, {}).error()),
            "invalid image search model: m1");

  EXPECT_EQ(invalid(cli->VideoModel(entry("image"))->CreateTask(ctx, {}).error()), "invalid video model: m1");
  EXPECT_EQ(invalid(cli->EmbeddingModel(entry("video"))->Embed(ctx, {}).error()),
            "invalid embedding model:m1");
  EXPECT_EQ(invalid(cli->TTSModel(entry("embedding"))->Generate(ctx, "hi", {}).error()),
            "invalid tts model:m1");
  // Speech recognition needs its builder and parser: a bare entry is not served.
  EXPECT_FALSE(invalid(cli->ASRModel(entry("asr"))->RecognizeStream(ctx, {}).error()).empty());
  EXPECT_FALSE(invalid(cli->ASRFileModel(entry("asr_file"))->CreateTask(ctx, {}).error()).empty());
}

// The kit finds the client under its vendor name and serves catalogue names through it.
TEST(GatewayMediaFactories, RegisteredClientServesTheKit) {
  postRecordingGateway gw;
  {
    std::lock_guard l(gw.mu);
    gw.contentType = "application/json";
    gw.body = R"({"code":"Success","artifacts":[{"code":"Success","url":"https://img/1"}]})";
  }
  modelkit::RegisterClient(std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "t"}));
  auto got = modelkit::ImageModel("Doubao-image-general-v3.0")->Text2Image(base::Context::Background(), {});
  modelkit::internal::resetForTest();
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(0)->URL, "https://img/1");
  EXPECT_NE(gw.LastBody().find(R"("provider":"doubao","model":"Doubao-image-general-v3.0")"),
            std::string::npos)
      << gw.LastBody();
}

TEST(GatewayChatModel, ReasoningContentModeOfEntry) {
  auto cli = std::make_shared<Client>(ClientOptions{});
  auto mode = [&](llm::ModelConfigFields e) {
    e.kind = "chat";
    e.apiVersion = "response_api";
    auto m = cli->ChatModel(llm::ModelConfig(e));
    return std::make_pair(m->ReasoningContentMode(), m->SupportReasoningInHistory());
  };
  EXPECT_EQ(mode({}), std::make_pair(std::string("discard_all"), false));
  EXPECT_EQ(mode({.supportReasoningInHistory = true}),
            std::make_pair(std::string("discard_previous_turns"), true));
  EXPECT_EQ(mode({.reasoningContentMode = "keep_all"}), std::make_pair(std::string("keep_all"), true));
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
