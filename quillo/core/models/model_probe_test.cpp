// The connection test of a custom model, over a real local endpoint (the requester's single
// requests) and over a fake factory of chat models that plays scripted streams.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/custom_model_config.h"
#include "quillo/core/models/models.h"
#include "rer-over/ollmagent/llm/anthropic/chat.h"
#include "rer-over/ollmagent/llm/llm_testing.h"
#include "rer-over/ollmagent/llm/openai/chat.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "rer-over/pkg/imageutil/codec.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace quillo::core::models {
namespace {

using json = nlohmann::json;
using rer_over::pkg::httpclient::testing::LocalServer;
namespace llm = ::rer_over::ollmagent::llm;

CustomModelConfig probeDefinition(std::string provider, std::string name, std::string endpoint) {
  CustomModelConfig m;
  m.Provider = std::move(provider);
  m.ModelName = std::move(name);
  m.Endpoint = std::move(endpoint);
  m.APIKey = "sk-secret";
  return m;
}

std::string answerText(const visionAnswer& v) {
  auto s = protocol::Marshal(v);
  EXPECT_OK(s);
  return s.value_or("");
}

// probeQuadrants reads the four quadrant colours of a probe picture through the image library.
visionAnswer probeQuadrants(std::string_view dataURL) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(dataURL.starts_with(prefix));
  std::string png = rer_over::pkg::encrypt::StdDecode(dataURL.substr(prefix.size())).value_or("");
  auto img = rer_over::pkg::imageutil::decodeImage(png, "png", [](int, int) { return base::Error(); });
  EXPECT_OK(img);
  if (!img) return {};
  EXPECT_EQ(img->Width(), 256);
  EXPECT_EQ(img->Height(), 256);
  // The picture is ours: read the colours back from the filtered rows of its stored blocks.
  size_t idat = png.find("IDAT") + 4 + 2;
  std::string raw;
  while (true) {
    bool last = png[idat] & 1;
    size_t n = uint8_t(png[idat + 1]) | size_t(uint8_t(png[idat + 2])) << 8;
    raw += png.substr(idat + 5, n);
    idat += 5 + n;
    if (last) break;
  }
  auto at = [&](int x, int y) {
    const char* p = &raw[size_t(y) * 1025 + 1 + size_t(x) * 4];
    uint8_t r = p[0], g = p[1], b = p[2];
    return r && g ? "yellow" : r ? "red" : g ? "green" : b ? "blue" : "?";
  };
  return {at(10, 10), at(200, 10), at(10, 200), at(200, 200)};
}

TEST(VisionAnswerTest, Verify) {
  const visionAnswer want{"red", "green", "blue", "yellow"};
  struct Case {
    const char* reply;
    bool ok;
  } cases[] = {
      {R"({"top_left":"red","top_right":"green","bottom_left":"blue","bottom_right":"yellow"})", true},
      {"```json\n{\"top_left\":\"red\",\"top_right\":\"green\",\"bottom_left\":\"blue\",\"bottom_right\":"
       "\"yellow\"}\n```",
       true},
      {"```\n{\"top_left\":\" RED "
       "\",\"top_right\":\"Green\",\"bottom_left\":\"blue\",\"bottom_right\":\"yellow\",\"x\":1}```",
       true},
      {R"({"top_left":"red","top_right":"green","bottom_left":"yellow","bottom_right":"blue"})", false},
      {R"({"error":"no_image"})", false},
      {"the colours are red, green, blue, yellow", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyVisionAnswer(c.reply, want), c.ok) << c.reply;
}

TEST(VisionProbeTest, PictureMatchesExpectedAnswer) {
  auto probe = makeVisionProbe();
  ASSERT_OK(probe);
  visionAnswer seen = probeQuadrants(probe->DataURL);
  EXPECT_EQ(answerText(seen), answerText(probe->Expected));
  EXPECT_EQ(
      probe->Question,
      "The image has four colored quadrants. Return only JSON with keys top_left, top_right, bottom_left, "
      "bottom_right. Each value must be one of red, green, blue, yellow. Do not include Markdown. If you "
      "cannot see an image, return exactly {\"error\":\"no_image\"} and do not guess.");
}

// ModelTestEndpoint runs a chat-completions endpoint on 127.0.0.1. The catalog's requests go
// through a plain client of the test's own.
class ModelTestEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog->SetChatModelFactory(
        RequesterChatModels(HTTPChatRequester(rer_over::pkg::httpclient::NewClient())));
    server.srv().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      json body = base::json::Parse(req.body).value_or(json());
      std::lock_guard g(mu);
      bodies.push_back(body);
      auth = req.get_header_value("Authorization");
      if (auth == "Bearer sk-bad") {
        res.status = 401;
        res.set_content(R"({"error":{"message":"invalid key sk-bad"}})", "application/json");
        return;
      }
      json content = body["messages"][0]["content"];
      std::string text;
      std::string finish = "stop";
      if (content.is_string()) {
        text = "hi";
        if (!finishFirst) finish = "";
      } else if (vision == "see") {
        visionAnswer a = probeQuadrants(content[1]["image_url"]["url"].get<std::string>());
        text = answerText(a);
      } else if (vision == "blind") {
        text = R"({"error":"no_image"})";
      } else {
        res.status = 400;
        res.set_content(R"({"error":{"message":"images not supported"}})", "application/json");
        return;
      }
      json choice = {{"message", {{"role", "assistant"}, {"content", text}}}};
      choice["finish_reason"] = finish.empty() ? json() : json(finish);
      res.set_content(base::json::Marshal(json{{"choices", json::array({choice})}}), "application/json");
    });
    server.Start();
  }
  CustomModelConfig model() { return probeDefinition("myco", "m1", server.URL("/v1/")); }

  LocalServer server;
  std::mutex mu;
  std::vector<json> bodies;
  std::string auth;
  std::string vision = "see";
  bool finishFirst = true;
  std::shared_ptr<ModelCatalog> catalog = NewModelCatalog(nullptr, nullptr, nullptr, "");
  base::Context ctx = base::Context::Background();
};

// shippedAdapters gives the model kit the protocol adapters the server installs at start, for one
// test, and puts back what it replaced.
class shippedAdapters {
 public:
  shippedAdapters() : saved_(rer_over::ollmagent::modelkit::GetClientConstructors()) {
    namespace modelkit = ::rer_over::ollmagent::modelkit;
    modelkit::ClientConstructors c = saved_;
    c.NewAnthropicClient = [](const std::string& v, const std::string& e, const std::string& t) {
      return modelkit::ClientPtr(llm::anthropic::NewClient(v, e, t));
    };
    c.NewOpenAICompatibleClient = [](const std::string& v, const std::string& e, const std::string& t) {
      return modelkit::ClientPtr(llm::openai::NewClient(v, e, t));
    };
    modelkit::SetClientConstructors(std::move(c));
  }
  ~shippedAdapters() { rer_over::ollmagent::modelkit::SetClientConstructors(saved_); }
  shippedAdapters(const shippedAdapters&) = delete;
  shippedAdapters& operator=(const shippedAdapters&) = delete;

 private:
  rer_over::ollmagent::modelkit::ClientConstructors saved_;
};

// The user's endpoint at a link-local (metadata) address, through the default requester: refused
// before anything is sent, so neither the key nor the prompt leaves.
TEST_F(ModelTestEndpoint, TheDefaultRequesterRefusesALinkLocalAddress) {
  shippedAdapters adapters;
  auto shipped = NewModelCatalog(nullptr, nullptr, nullptr, "");
  for (const char* format : {"", "anthropic", "responses"}) {
    auto m = model();
    m.Endpoint = "http://169.254.169.254/v1";
    m.APIFormat = format;
    auto got = shipped->Test(ctx, m);
    ASSERT_FALSE(got.has_value()) << format;
    EXPECT_NE(got.error().Text().find("private IP"), std::string::npos) << got.error().Text();
  }
  std::lock_guard g(mu);
  EXPECT_TRUE(bodies.empty());
  EXPECT_EQ(auth, "");
}

TEST_F(ModelTestEndpoint, ImageSupportFollowsTheProbe) {
  for (const char* mode : {"see", "blind", "refuse"}) {
    {
      std::lock_guard g(mu);
      vision = mode;
    }
    auto got = catalog->Test(ctx, model());
    ASSERT_OK(got) << mode;
    EXPECT_EQ(*got, std::string(mode) == "see") << mode;
  }
  std::lock_guard g(mu);
  EXPECT_EQ(auth, "Bearer sk-secret");
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_EQ(bodies[0]["messages"][0]["content"], "hello");
  EXPECT_EQ(bodies[0]["thinking"]["type"], "disabled");
  EXPECT_EQ(bodies[1]["max_tokens"], 4096);
}

TEST_F(ModelTestEndpoint, FirstRequestMustFinish) {
  finishFirst = false;
  auto got = catalog->Test(ctx, model());
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(base::Is(got.error(), errInvalidCustomModel));
  std::lock_guard g(mu);
  EXPECT_EQ(bodies.size(), 1u) << "no probe after a failed first request";
}

TEST_F(ModelTestEndpoint, RefusedKeyIsNotQuoted) {
  auto m = model();
  m.APIKey = "sk-bad";
  auto got = catalog->Test(ctx, m);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "model endpoint answered status 401: invalid key ***");
}

TEST_F(ModelTestEndpoint, ReasoningEffort) {
  struct Case {
    std::optional<bool> reasoning;
    const char* effort;
    const char* err;        // "" when the test runs
    const char* sent = "";  // reasoning_effort sent, "" for none
    const char* thinking = "disabled";
  } cases[] = {
      {true, " High ", "", "high", "enabled"},
      {true, "default", "", "", "enabled"},
      {true, "extreme", R"(invalid custom model configuration: invalid reasoning_effort "extreme")"},
      {false, "extreme", ""},
      {std::nullopt, "extreme", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(mu);
      bodies.clear();
    }
    auto m = model();
    m.Reasoning = c.reasoning;
    m.ReasoningEffort = c.effort;
    auto got = catalog->Test(ctx, m);
    std::lock_guard g(mu);
    if (*c.err) {
      ASSERT_FALSE(got.has_value()) << c.effort;
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_TRUE(base::Is(got.error(), errInvalidCustomModel));
      EXPECT_TRUE(bodies.empty());
      continue;
    }
    ASSERT_OK(got) << c.effort;
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies[0]["thinking"]["type"], c.thinking) << c.effort;
    EXPECT_EQ(bodies[0].value("reasoning_effort", ""), c.sent) << c.effort;
  }
}

TEST_F(ModelTestEndpoint, InvalidDefinitionMakesNoRequest) {
  auto m = model();
  m.Endpoint = "llm.test/v1";
  auto got = catalog->Test(ctx, m);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "invalid custom model configuration: endpoint must be an absolute http(s) URL");
  EXPECT_TRUE(base::Is(got.error(), errInvalidCustomModel));
  std::lock_guard g(mu);
  EXPECT_TRUE(bodies.empty());
}

// ---- over a fake factory of chat models

// generateCall is one Generate a fake model saw.
struct generateCall {
  ChatEndpoint endpoint;
  ModelConfig cfg;
  std::vector<llm::Message> messages;
  llm::Parameters params;
  base::Context ctx;
};
using scriptedReply = std::function<std::vector<llm::Piece>(const generateCall&)>;

// scriptedChatModels builds fake chat models that record what they are given and answer each
// Generate with the next reply in line (none left: end of stream at once).
class scriptedChatModels {
 public:
  std::vector<std::pair<ChatEndpoint, ModelConfig>> built;
  std::vector<generateCall> calls;
  std::deque<scriptedReply> replies;
  std::deque<base::Error> buildErrors;  // the next builds fail with these
  int closes = 0;

  ChatModelFactory Factory() {
    return [this](const ChatEndpoint& endpoint, const ModelConfig& cfg) -> base::Result<ChatModelPtr> {
      built.emplace_back(endpoint, cfg);
      if (!buildErrors.empty()) {
        base::Error err = buildErrors.front();
        buildErrors.pop_front();
        if (err) return std::unexpected(err);
      }
      return std::make_shared<model>(this, endpoint, cfg);
    };
  }

 private:
  class model final : public llm::ChatModel {
   public:
    model(scriptedChatModels* owner, ChatEndpoint endpoint, ModelConfig cfg)
        : owner_(owner), endpoint_(std::move(endpoint)), cfg_(std::move(cfg)) {}
    llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                const llm::Parameters& params) override {
      owner_->calls.push_back({endpoint_, cfg_, messages, params, ctx});
      std::vector<llm::Piece> script;
      if (!owner_->replies.empty()) {
        script = owner_->replies.front()(owner_->calls.back());
        owner_->replies.pop_front();
      }
      return std::make_unique<llm::testing::ScriptedStream>(std::move(script), &owner_->closes);
    }
    llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
    int64_t MaxContextTokens() const override { return cfg_.MaxContextTokens(); }
    int64_t MaxNewTokens() const override { return cfg_.MaxNewTokens(); }
    std::string Name() const override { return cfg_.Name(); }
    llm::ReasoningContentMode ReasoningContentMode() const override { return cfg_.ReasoningContentMode(); }
    bool SupportMultimodal() const override { return cfg_.SupportMultimodal(); }
    bool SupportReasoningInHistory() const override { return cfg_.SupportReasoningInHistory(); }
    std::string Vender() const override { return cfg_.Vendor(); }

   private:
    scriptedChatModels* owner_;
    ChatEndpoint endpoint_;
    ModelConfig cfg_;
  };
};

scriptedReply says(std::vector<llm::Piece> pieces) {
  return [pieces = std::move(pieces)](const generateCall&) { return pieces; };
}
scriptedReply greets() {
  return says({llm::testing::TextPiece("hi"), llm::testing::ErrPiece(llm::testing::Finish("stop"))});
}

// probeImage is the data URL of the picture a probe request carries; empty when it has none.
std::string probeImage(const generateCall& call) {
  if (call.messages.size() != 1) return "";
  auto* parts = std::get_if<llm::MultimodalContent>(call.messages[0].Content.get());
  if (!parts || parts->Parts.size() != 2) return "";
  auto* image = std::get_if<llm::ImageContent>(parts->Parts[1].get());
  return image ? image->URL : "";
}

// seesWith answers the probe with the picture's colours, written by shape.
scriptedReply seesWith(std::function<std::string(const std::string&)> shape) {
  return [shape = std::move(shape)](const generateCall& call) {
    return std::vector<llm::Piece>{
        llm::testing::TextPiece(shape(answerText(probeQuadrants(probeImage(call))))),
        llm::testing::ErrPiece(llm::testing::Finish("stop"))};
  };
}

class ModelTestFake : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog->SetChatModelFactory(models.Factory());
    catalog->SetClock(clock);
  }
  CustomModelConfig model() { return probeDefinition("myco", "m1", "https://llm.test/v1"); }
  std::string vendor() {
    return customVendor(*normalizeDirectModel(ModelRef{
        .Provider = "myco", .ModelName = "m1", .Endpoint = "https://llm.test/v1", .APIKey = "sk-secret"}));
  }

  base::FakeClock clock;
  scriptedChatModels models;
  std::shared_ptr<ModelCatalog> catalog = NewModelCatalog(nullptr, nullptr, nullptr, "");
  base::Context ctx = base::WithTextValue(base::Context::Background(), "request", std::string("r1"));
};

TEST_F(ModelTestFake, FirstRequest) {
  struct Case {
    std::optional<bool> reasoning;
    const char* effort;
    const char* err;  // "" when the test runs
    const char* thinking = "disabled";
    const char* sent = "";  // the effort sent
  } cases[] = {
      {true, " High ", "", "enabled", "high"},
      {true, "default", "", "enabled", ""},
      {true, "", "", "enabled", ""},
      {true, "extreme", R"(invalid custom model configuration: invalid reasoning_effort "extreme")"},
      {false, "extreme", ""},
      {std::nullopt, "extreme", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.effort) + (c.reasoning ? *c.reasoning ? " on" : " off" : " absent"));
    models.built.clear();
    models.calls.clear();
    models.replies = {greets(), seesWith([](const std::string& s) { return s; })};
    auto m = model();
    m.Reasoning = c.reasoning;
    m.ReasoningEffort = c.effort;
    auto got = catalog->Test(ctx, m);
    if (*c.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_TRUE(base::Is(got.error(), errInvalidCustomModel));
      EXPECT_TRUE(models.built.empty()) << "no model for an invalid definition";
      continue;
    }
    ASSERT_OK(got);
    ASSERT_FALSE(models.calls.empty());
    const generateCall& first = models.calls[0];
    EXPECT_EQ(first.endpoint.Vendor, vendor());
    EXPECT_EQ(first.endpoint.Endpoint, "https://llm.test/v1");
    EXPECT_EQ(first.endpoint.APIKey, "sk-secret");
    EXPECT_EQ(first.cfg.Kind(), "chat");
    EXPECT_EQ(first.cfg.Name(), "m1");
    EXPECT_EQ(first.cfg.Provider(), vendor());
    EXPECT_EQ(first.cfg.Vendor(), vendor());
    EXPECT_FALSE(first.cfg.SupportMultimodal());
    const bool on = c.reasoning.value_or(false);
    EXPECT_EQ(first.cfg.SupportReasoningInHistory(), on);
    EXPECT_EQ(first.cfg.ReasoningContentMode(), on ? "discard_previous_turns" : "discard_all");
    ASSERT_EQ(first.messages.size(), 1u);
    EXPECT_EQ(first.messages[0].Role, llm::Role::User);
    auto* text = std::get_if<llm::TextContent>(first.messages[0].Content.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Value, "hello");
    EXPECT_EQ(first.params.MaxTokens, 32768);
    EXPECT_EQ(first.params.Thinking, c.thinking);
    EXPECT_EQ(first.params.ReasoningEffort, c.sent);
  }
}

TEST_F(ModelTestFake, FirstStreamMustEndWithTheFinishSignal) {
  const base::Error refused = base::New("status 401");
  struct Case {
    const char* name;
    std::vector<llm::Piece> script;
    base::Error want;  // empty: the test goes on to the probe
  } cases[] = {
      {"finish", {llm::testing::TextPiece("hi"), llm::testing::ErrPiece(llm::testing::Finish("length"))}, {}},
      {"finish alone", {llm::testing::ErrPiece(llm::testing::Finish("stop"))}, {}},
      {"end of stream after text", {llm::testing::TextPiece("hi")}, base::ErrEOF},
      {"failure", {llm::testing::TextPiece("hi"), llm::testing::ErrPiece(refused)}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models.calls.clear();
    models.closes = 0;
    models.replies = {says(c.script), seesWith([](const std::string& s) { return s; })};
    auto got = catalog->Test(ctx, model());
    if (c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Text();
      EXPECT_EQ(models.calls.size(), 1u) << "no probe after a failed first request";
    } else {
      ASSERT_OK(got);
      EXPECT_TRUE(*got);
      EXPECT_EQ(models.calls.size(), 2u);
    }
    EXPECT_EQ(models.closes, int(models.calls.size())) << "every stream is closed";
    for (const auto& call : models.calls) EXPECT_TRUE(call.ctx.Err()) << "its context ends with the test";
  }
}

TEST_F(ModelTestFake, FailedFactoryNamesTheFormat) {
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"anthropic", "create anthropic chat model: no route"},
      {" Responses ", "create responses chat model: no route"},
      {"chat_completions", "create direct chat model: no route"},
      {"", "create direct chat model: no route"},
  };
  const base::Error noRoute = base::New("no route");
  for (const auto& c : cases) {
    models.buildErrors = {noRoute};
    auto m = model();
    m.APIFormat = c.format;
    auto got = catalog->Test(ctx, m);
    ASSERT_FALSE(got.has_value()) << c.format;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(base::Is(got.error(), noRoute));
    EXPECT_FALSE(base::Is(got.error(), errInvalidCustomModel));
  }
}

TEST_F(ModelTestFake, ProbeRequest) {
  auto m = model();
  m.Reasoning = true;
  m.ReasoningEffort = "high";
  m.ReasoningContentMode = "keep_all";
  models.replies = {greets(), seesWith([](const std::string& s) { return s; })};
  auto got = catalog->Test(ctx, m);
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  ASSERT_EQ(models.calls.size(), 2u);
  const generateCall& probe = models.calls[1];
  EXPECT_EQ(probe.endpoint.Endpoint, "https://llm.test/v1");
  EXPECT_EQ(probe.endpoint.APIKey, "sk-secret");
  EXPECT_EQ(probe.cfg.Name(), "m1");
  EXPECT_EQ(probe.cfg.Provider(), vendor());
  EXPECT_EQ(probe.cfg.Vendor(), vendor());
  EXPECT_TRUE(probe.cfg.SupportMultimodal());
  EXPECT_FALSE(probe.cfg.Fields().supportReasoningInHistory);
  EXPECT_EQ(probe.cfg.ReasoningContentMode(), "keep_all");
  EXPECT_EQ(probe.params.MaxTokens, 4096);
  EXPECT_EQ(probe.params.Thinking, "disabled");
  EXPECT_EQ(probe.params.ReasoningEffort, "");
  ASSERT_EQ(probe.messages.size(), 1u);
  EXPECT_EQ(probe.messages[0].Role, llm::Role::User);
  auto* parts = std::get_if<llm::MultimodalContent>(probe.messages[0].Content.get());
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->Parts.size(), 2u);
  auto* question = std::get_if<llm::TextContent>(parts->Parts[0].get());
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(
      question->Value,
      "The image has four colored quadrants. Return only JSON with keys top_left, top_right, bottom_left, "
      "bottom_right. Each value must be one of red, green, blue, yellow. Do not include Markdown. If you "
      "cannot see an image, return exactly {\"error\":\"no_image\"} and do not guess.");
  EXPECT_TRUE(probeImage(probe).starts_with("data:image/png;base64,"));  // probeQuadrants checked its size
}

TEST_F(ModelTestFake, TimeOutsRunFromTheRequestsContext) {
  struct Case {
    const char* name;
    base::Duration requestLimit;  // 0: none
    base::Duration first, probe;
  } cases[] = {
      {"no limit", base::Duration(0), std::chrono::seconds(15), std::chrono::seconds(20)},
      {"limit between", std::chrono::seconds(17), std::chrono::seconds(15), std::chrono::seconds(17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models.calls.clear();
    models.replies = {greets(), seesWith([](const std::string& s) { return s; })};
    base::Context request = ctx;
    base::CancelFunc cancel = [] {};
    if (c.requestLimit.count()) std::tie(request, cancel) = base::WithTimeout(ctx, c.requestLimit, clock);
    ASSERT_OK(catalog->Test(request, model()));
    cancel();
    ASSERT_EQ(models.calls.size(), 2u);
    for (const auto& call : models.calls) {
      auto* value = call.ctx.TextValue("request");
      ASSERT_NE(value, nullptr) << "derived from the request's context";
      EXPECT_EQ(std::any_cast<std::string>(*value), "r1");
    }
    EXPECT_EQ(models.calls[0].ctx.Deadline(), clock.Now() + c.first);
    EXPECT_EQ(models.calls[1].ctx.Deadline(), clock.Now() + c.probe);
  }
}

TEST_F(ModelTestFake, ProbeAnswers) {
  struct Case {
    const char* name;
    scriptedReply reply;
    bool sees;
    const char* warning;  // "" for none
  } cases[] = {
      {"plain", seesWith([](const std::string& s) { return s; }), true, ""},
      {"fenced as json", seesWith([](const std::string& s) { return "```json\n" + s + "\n```"; }), true, ""},
      {"fenced", seesWith([](const std::string& s) { return " ```" + s + "``` "; }), true, ""},
      {"in pieces, ended by end of stream",
       [](const generateCall& call) {
         std::string a = answerText(probeQuadrants(probeImage(call)));
         return std::vector<llm::Piece>{llm::testing::TextPiece(a.substr(0, 9)), llm::Piece{},
                                        llm::testing::TextPiece(a.substr(9))};
       },
       true, ""},
      {"one wrong colour",
       [](const generateCall& call) {
         visionAnswer a = probeQuadrants(probeImage(call));
         a.BottomRight = a.TopLeft;  // the four colours differ
         return std::vector<llm::Piece>{llm::testing::TextPiece(answerText(a)),
                                        llm::testing::ErrPiece(llm::testing::Finish("stop"))};
       },
       false, "custom model vision probe answer mismatch"},
      {"no image",
       says({llm::testing::TextPiece(R"({"error":"no_image"})"),
             llm::testing::ErrPiece(llm::testing::Finish("stop"))}),
       false, "custom model vision probe answer mismatch"},
      {"failed stream", says({llm::testing::ErrPiece(base::New("images not supported"))}), false,
       "custom model vision probe degraded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models.replies = {greets(), c.reply};
    base::Result<bool> got = false;
    std::string log = testsupport::CaptureLog([&] { got = catalog->Test(ctx, model()); });
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.sees);
    if (*c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("vision probe"), std::string::npos) << log;
    }
  }
}

TEST_F(ModelTestFake, FailedProbeModelOnlyMeansNoImages) {
  models.replies = {greets()};
  models.buildErrors = {base::Error(), base::New("no vision route")};
  base::Result<bool> got = true;
  std::string log = testsupport::CaptureLog([&] { got = catalog->Test(ctx, model()); });
  ASSERT_OK(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(models.calls.size(), 1u);
  EXPECT_NE(log.find("custom model vision probe degraded"), std::string::npos) << log;
  EXPECT_NE(log.find("no vision route"), std::string::npos) << log;
}

TEST_F(ModelTestFake, FailedProbeLogNamesNoKey) {
  auto m = model();
  m.Endpoint = "https://llm.test/v1?key=sk-secret";
  models.replies = {greets(), [](const generateCall& call) {
                      return std::vector<llm::Piece>{llm::testing::ErrPiece(base::Errorf(
                          "Post \"%s\": refused (key %s)", call.endpoint.Endpoint, call.endpoint.APIKey))};
                    }};
  base::Result<bool> got = true;
  std::string log = testsupport::CaptureLog([&] { got = catalog->Test(ctx, m); });
  ASSERT_OK(got);
  EXPECT_FALSE(*got);
  EXPECT_NE(log.find("custom model vision probe degraded"), std::string::npos) << log;
  EXPECT_NE(log.find("llm.test/v1"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-secret"), std::string::npos) << log;
}

TEST_F(ModelTestFake, BuiltinProviderIsTested) {
  models.replies = {greets(), seesWith([](const std::string& s) { return s; })};
  auto got = catalog->Test(ctx, probeDefinition(" Quillo ", "m1", "https://llm.test/v1"));
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
}

TEST(CollectStreamTextTest, Ends) {
  const base::Error broken = base::New("connection reset");
  struct Case {
    const char* name;
    std::vector<llm::Piece> script;
    const char* text;  // when it succeeds
    base::Error err;
  } cases[] = {
      {"finish",
       {llm::testing::TextPiece("a"), llm::Piece{}, llm::testing::TextPiece("b"),
        llm::testing::ErrPiece(llm::testing::Finish("stop"))},
       "ab",
       {}},
      {"end of stream", {llm::testing::TextPiece("a")}, "a", {}},
      {"failure drops the text",
       {llm::testing::TextPiece("a"), llm::testing::ErrPiece(broken, llm::testing::TextPiece("x").Message)},
       "",
       broken},
  };
  for (const auto& c : cases) {
    int closes = 0;
    auto got = collectStreamText(std::make_unique<llm::testing::ScriptedStream>(c.script, &closes));
    EXPECT_EQ(closes, 1) << c.name;
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), c.err)) << c.name;
    } else {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.text) << c.name;
    }
  }
}

// A requester model answers for itself from its configuration, under the vendor the configuration
// is served by. It takes none of the configuration's processors: it sends the messages' text as
// it is and reads one whole answer.
TEST(RequesterChatModelTest, AnswersFromItsConfigurationWithoutItsProcessors) {
  struct keepAll final : llm::MessageProcessor {
    llm::ProcessedMessages PostProcess(const base::Context&, std::vector<llm::Message> m) const override {
      return {std::move(m), {}};
    }
    llm::ProcessedMessages PreProcess(const base::Context&, std::vector<llm::Message> m) const override {
      return {std::move(m), {}};
    }
  };
  llm::ModelConfigFields f = NewChatModelConfigFromOptions({.Provider = "p",
                                                            .Name = "n",
                                                            .SupportMultimodal = true,
                                                            .SupportReasoningInHistory = true,
                                                            .MaxContextTokens = 1000,
                                                            .MaxNewTokens = 10})
                                 .WithVendor("quillo_custom_ab12")
                                 .Fields();
  f.toolCallsProcessor = llm::NameBasedToolCallsProcessor();
  f.messageProcessor = std::make_shared<keepAll>();
  ChatRequester answers = [](const base::Context&, const ModelRef&, std::string_view, std::string_view,
                             const ChatOptions&) -> base::Result<std::string> { return std::string("hi"); };
  auto made = RequesterChatModels(answers)(ChatEndpoint{}, ModelConfig(f));
  ASSERT_OK(made);
  const llm::ChatModel& m = **made;
  EXPECT_EQ(m.Name(), "n");
  EXPECT_EQ(m.MaxContextTokens(), 1000);
  EXPECT_EQ(m.MaxNewTokens(), 10);
  EXPECT_TRUE(m.SupportMultimodal());
  EXPECT_TRUE(m.SupportReasoningInHistory());
  EXPECT_EQ(m.ReasoningContentMode(), "discard_previous_turns");
  EXPECT_EQ(m.Vender(), "quillo_custom_ab12");
  EXPECT_EQ(m.GetToolCallsProcessor(), nullptr);
  const llm::MessageProcessorSource* source = m.MessageProcessors();
  EXPECT_TRUE(source == nullptr || source->GetMessageProcessor() == nullptr);
}

TEST(ChatModelConfigTest, Defaults) {
  ModelConfig dflt = NewChatModelConfigFromOptions({.Provider = "p", .Name = "n"});
  EXPECT_EQ(dflt.Kind(), "chat");
  EXPECT_EQ(dflt.MaxContextTokens(), 262144);
  EXPECT_EQ(dflt.MaxInputTokens(), 262144);
  EXPECT_EQ(dflt.MaxNewTokens(), 32768);
  EXPECT_EQ(dflt.ReasoningContentMode(), "discard_all");
  ModelConfig set = NewChatModelConfigFromOptions({.Provider = "p",
                                                   .Name = "n",
                                                   .SupportReasoningInHistory = true,
                                                   .MaxContextTokens = 1000,
                                                   .MaxInputTokens = -1,
                                                   .MaxNewTokens = 10});
  EXPECT_EQ(set.MaxContextTokens(), 1000);
  EXPECT_EQ(set.MaxInputTokens(), 262144);
  EXPECT_EQ(set.MaxNewTokens(), 10);
  EXPECT_EQ(set.ReasoningContentMode(), "discard_previous_turns");
  EXPECT_EQ(NewChatModelConfigFromOptions(
                {.Provider = "p", .Name = "n", .SupportReasoningInHistory = true, .ReasoningContentMode = "keep_all"})
                .ReasoningContentMode(),
            "keep_all");
}

}  // namespace
}  // namespace quillo::core::models
