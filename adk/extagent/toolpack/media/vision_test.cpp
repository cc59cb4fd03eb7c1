#include <gtest/gtest.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/media/media_testing.h"
#include "rer-over/configcenter/configcenter.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/configcenter/sources/source_testing.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/llm/llm_testing.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/ollmagent/modelkit/modelkit_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace adk::extagent::toolpack::media {
namespace {

namespace cc = ::rer_over::configcenter;
namespace modelkit = ::rer_over::ollmagent::modelkit;
namespace lt = ::rer_over::ollmagent::llm::testing;
using ScriptedModel = ::rer_over::ollmagent::agents::testing::ScriptedModel;


// visionKitClient serves the named chat models of the catalogue as scripted models.
class visionKitClient final : public modelkit::testing::UnservedClient {
 public:
  visionKitClient() : UnservedClient("aigateway") {}
  std::map<std::string, std::shared_ptr<ScriptedModel>> Models;
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& c) override {
    auto it = Models.find(c.Name());
    return it == Models.end() ? UnservedClient::ChatModel(c) : it->second;
  }
};

// The built-in chain's models, served by scripts; the kit is put back as it was at the end.
class BuiltinVision : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(modelkit::InitModelLayer());
    modelkit::internal::resetForTest();
    modelkit::RegisterClient(kit);
    tool.CtxMgr = host;
  }
  void TearDown() override { modelkit::internal::resetForTest(); }
  std::shared_ptr<ScriptedModel> model(const std::string& name, std::vector<llm::Piece> script) {
    auto m = std::make_shared<ScriptedModel>(std::vector<std::vector<llm::Piece>>{std::move(script)}, name);
    kit->Models[name] = m;
    return m;
  }

  std::shared_ptr<visionKitClient> kit = std::make_shared<visionKitClient>();
  std::shared_ptr<mtest::FakeImageContext> host = std::make_shared<mtest::FakeImageContext>();
  ViewImageTool tool;
  testsupport::ScopedEnv publicDeploy{"DEPLOY_ENV", nullptr};
};

TEST_F(BuiltinVision, TheSecondDefaultModelAnswersWhenTheFirstFails) {
  model("doubao-seed-2.1-lite", {lt::ErrPiece(base::New("upstream 502"))});
  model("Doubao-Seed-2.0-pro", {lt::TextPiece("a cat"), lt::ErrPiece(lt::Finish("stop"))});
  base::Result<std::string> got;
  const std::string log = testsupport::CaptureLog(
      [&] { got = internal::queryVisionModel(tool, base::Context(), {"data:image/png;base64,AA"}, "what?", ""); });
  ASSERT_OK(got);
  EXPECT_EQ(*got, "a cat");
  EXPECT_NE(log.find("view_image: model doubao-seed-2.1-lite failed: upstream 502"), std::string::npos) << log;
  EXPECT_NE(log.find("view_image: succeeded with fallback model Doubao-Seed-2.0-pro after 1 failed attempt(s)"),
            std::string::npos)
      << log;
}

TEST_F(BuiltinVision, OneStreamedCallWithTheUsersIdentityAndTheImagesAfterTheQuestion) {
  auto m = model("doubao-seed-2.1-lite",
                 {lt::TextPiece("ab"), lt::TextPiece(""), lt::TextPiece("c"), lt::ErrPiece(lt::Finish("length"))});
  auto got = internal::callSingleVisionModel(tool, base::Context(), "doubao-seed-2.1-lite",
                                             {"data:image/png;base64,AA", "https://x/b.png"}, "Q");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "abc");
  ASSERT_EQ(m->Calls(), 1u);
  EXPECT_EQ(m->Closes(), 1);
  const auto sent = m->Sent(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Role, llm::Role::System);
  EXPECT_EQ(sent[0].Text(), prompt::ViewImageVisionSystemPrompt());
  auto* mm = std::get_if<llm::MultimodalContent>(sent[1].Content.get());
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mtest::PartsOf(mm->Parts),
            (std::vector<std::string>{"text:Q", "image:data:image/png;base64,AA", "image:https://x/b.png"}));
  const llm::Parameters p = m->SentParams(0);
  EXPECT_EQ(p.UserID, "u1");
  EXPECT_EQ(p.CompanyID, "corp1");
  EXPECT_EQ(p.ProductName, "p");
  EXPECT_EQ(p.Scene, "s");
  EXPECT_EQ(p.Agent, "quillo_perch");
  EXPECT_EQ(p.MaxTokens, 16384);
  EXPECT_DOUBLE_EQ(p.Temperature, 0.5);
  EXPECT_TRUE(p.SessionID.empty());
  ASSERT_EQ(host->GatewayAsks().size(), 1u);
  EXPECT_EQ(host->GatewayAsks()[0].Intention, "ai_vision");
  EXPECT_EQ(host->GatewayAsks()[0].Text, "Q");
}

TEST_F(BuiltinVision, ABrokenOrEmptyStreamIsThatModelsFailure) {
  model("Doubao-Seed-1.8", {lt::TextPiece("ab"), lt::ErrPiece(base::New("connection reset"))});
  model("Doubao-Seed-1.6", {lt::ErrPiece(lt::Finish("stop"))});
  auto broken = internal::callSingleVisionModel(tool, base::Context(), "Doubao-Seed-1.8", {}, "Q");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "connection reset");
  auto empty = internal::callSingleVisionModel(tool, base::Context(), "Doubao-Seed-1.6", {}, "Q");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "model Doubao-Seed-1.6 returned empty response");

  host->User.reset();
  EXPECT_FALSE(internal::callSingleVisionModel(tool, base::Context(), "Doubao-Seed-1.8", {}, "Q"))
      << "no signed-in user";
}

TEST_F(BuiltinVision, EveryModelOfTheListFailingNamesThemAll) {
  tool.VisionModels = {"not-a-catalogue-model", "Doubao-Seed-1.8"};
  model("Doubao-Seed-1.8", {lt::ErrPiece(base::New("e2"))});
  auto got = internal::queryVisionModel(tool, base::Context(), {}, "Q", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "all vision models failed — not-a-catalogue-model: invalid model: not-a-catalogue-model; Doubao-Seed-1.8: e2");
}

TEST(ViewImageVision, AHostQuerierIsAskedOnceWithTheFirstDefaultModel) {
  ViewImageTool t;
  auto vision = std::make_shared<mtest::FakeVision>();
  t.VisionQuerier = vision;
  t.VisionModels = {"m1", "m2"};
  auto got = internal::queryVisionModel(t, base::Context(), {"img"}, "Q", "en");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "a picture");
  ASSERT_EQ(vision->Asks().size(), 1u);
  EXPECT_EQ(vision->Asks()[0].Model, "doubao-seed-2.1-lite");
  EXPECT_EQ(vision->Asks()[0].System, prompt::ViewImageVisionSystemPrompt());
  EXPECT_EQ(vision->Asks()[0].Images, std::vector<std::string>{"img"});

  vision->Err = base::New("vision query: boom");
  got = internal::queryVisionModel(t, base::Context(), {"img"}, "Q", "en");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "vision query: boom");
}

// recordingProvider answers from a table of models (absent: fails with "<model> down").
class recordingProvider : public VisionProvider {
 public:
  std::map<std::string, std::string> Answers;
  std::vector<VisionQuery> Asked;
  base::Result<std::string> Describe(const base::Context&, const VisionQuery& q) override {
    Asked.push_back(q);
    auto it = Answers.find(q.Model);
    if (it == Answers.end()) return std::unexpected(base::New(q.Model + " down"));
    return it->second;
  }
};
class retryOwningProvider final : public recordingProvider {
 public:
  bool OwnsVisionRetries() override { return true; }
};

TEST(ViewImageVision, AProviderOfTheToolIsTheChainOrItsOwnFallback) {
  ViewImageTool t;
  auto chain = std::make_shared<recordingProvider>();
  chain->Answers["m2"] = "seen";
  t.LegacyVisionQuerier = chain;
  t.VisionModels = {"m1", "m2", "m3"};
  auto got = internal::queryVisionModel(t, base::Context(), {"img"}, "Q", "fr");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "seen");
  ASSERT_EQ(chain->Asked.size(), 2u);
  EXPECT_EQ(chain->Asked[1].Model, "m2");
  EXPECT_EQ(chain->Asked[1].Language, "fr");

  auto owner = std::make_shared<retryOwningProvider>();
  owner->Answers[""] = "own choice";
  t.LegacyVisionQuerier = owner;
  got = internal::queryVisionModel(t, base::Context(), {"img"}, "Q", "");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "own choice");
  EXPECT_EQ(owner->Asked.size(), 1u);
}

TEST(ViewImageVision, TheModelListComesFromTheToolTheDeploymentTheConfigurationOrTheDefaults) {
  using Traffic = rer_over::configcenter::configs::ModelTraffic;
  EXPECT_EQ(internal::orderedVisionModels({Traffic{.Model = " m1 ", .Ratio = 10}, Traffic{.Model = "m2", .Ratio = 30},
                                           Traffic{.Model = "m1", .Ratio = 50}, Traffic{.Model = "", .Ratio = 90}}),
            (std::vector<std::string>{"m2", "m1"}));

  auto source = std::make_shared<cc::sources::testing::LLMOnlySource>();
  auto llmCfg = std::make_shared<cc::configs::LLMConfig>(cc::configs::LLMConfig::Defaults());
  llmCfg->ModelTraffic.Scenes["QuilloPerch"]["NonMultimodalImage"].NoThink = {Traffic{.Model = "c1", .Ratio = 1},
                                                                              Traffic{.Model = "c2", .Ratio = 5}};
  source->llm = llmCfg;
  cc::SetDefault(source);
  struct resetDefault {
    ~resetDefault() { cc::ResetDefaultForTesting(); }
  } reset;

  const std::vector<std::string> defaults{"doubao-seed-2.1-lite", "Doubao-Seed-2.0-pro"};
  ViewImageTool t;
  {
    testsupport::ScopedEnv env("DEPLOY_ENV", nullptr);
    EXPECT_EQ(internal::visionModels(t), (std::vector<std::string>{"c2", "c1"}));
    t.VisionQuerier = std::make_shared<mtest::FakeVision>();
    EXPECT_EQ(internal::visionModels(t), defaults) << "the configuration serves only the built-in chain";
    t.VisionModels = {"mine"};
    EXPECT_EQ(internal::visionModels(t), std::vector<std::string>{"mine"});
  }
  testsupport::ScopedEnv priv("DEPLOY_ENV", " private ");
  EXPECT_EQ(internal::visionModels(t), std::vector<std::string>{"mine"});
  t.VisionModels.clear();
  EXPECT_EQ(internal::visionModels(t), std::vector<std::string>{"Qwen3.6-35B-A3B"});
}

TEST(ViewImageVision, NotesAreNumberedOverAllImagesBeforeTheText) {
  EXPECT_EQ(internal::buildVisionPayload("Q", {}), "Q");
  EXPECT_EQ(internal::buildVisionPayload("Q", {"", "B"}), "[图 2] B\n\nQ");
  EXPECT_EQ(internal::buildVisionPayload("Q", {"", ""}), "Q");
  EXPECT_EQ(internal::buildVisionPayload("Q", {"A", "B"}), "[图 1] A\n\n[图 2] B\n\nQ");
}

TEST(ViewImageDelivery, OnlyTheSystemsOwnShortLinksAreAccepted) {
  ViewImageTool open;
  ViewImageTool pinned;
  pinned.ShortLinkOrigins = {" HTTPS://Img.Test/ "};
  struct row {
    const char* url;
    bool open, pinned;
  };
  const std::vector<row> rows = {
      {"https://any.example/api/smartdesk/v1/short_link/abc", true, false},
      {"https://img.test/api/smartdesk/v1/short_link/abc", true, true},
      {"HTTPS://IMG.TEST/api/smartdesk/v1/short_link/abc", true, true},
      {"https://img.test:8443/api/smartdesk/v1/short_link/abc", true, false},
      {"https://img.test/api/smartdesk/v1/short_link/abc?x=1", false, false},
      {"https://img.test/api/smartdesk/v1/short_link/abc#top", false, false},
      {"https://u:p@img.test/api/smartdesk/v1/short_link/abc", false, false},
      {"https://img.test/api/smartdesk/v1/short_link/a/b", false, false},
      {"https://img.test/api/smartdesk/v1/short_link/a%2Fb", false, false},
      {"https://img.test/api/smartdesk/v1/short_link/a@b", false, false},
      {"https://img.test/api/smartdesk/v1/short_link/", false, false},
      {"http://img.test/api/smartdesk/v1/short_link/abc", false, false},
      {"https://img.test/other/abc", false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(internal::isDeliveredImageURL(open, r.url), r.open) << r.url;
    EXPECT_EQ(internal::isDeliveredImageURL(pinned, r.url), r.pinned) << r.url;
  }
}

TEST(ViewImageDelivery, ShortLinksCarryTheNotesAndEveryLinkIsChecked) {
  ViewImageTool t;
  auto uploads = std::make_shared<mtest::FakeUploads>();
  t.ShortLinkUploader = uploads;
  t.ShortLinkOrigins = {"https://img.test"};
  auto parts = internal::deliverImages(t, base::Context(), {"data:a", "data:b"}, {"note a", ""});
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(mtest::PartsOf(*parts),
            (std::vector<std::string>{"text:note a", "image:https://img.test/api/smartdesk/v1/short_link/k0",
                                      "image:https://img.test/api/smartdesk/v1/short_link/k1"}));
  ASSERT_EQ(uploads->Sent().size(), 1u);
  EXPECT_EQ(uploads->Sent()[0], (ImageIndexMap{{"0", "data:a"}, {"1", "data:b"}}));

  uploads->Links = [](const ImageIndexMap&) {
    return base::Result<ImageIndexMap>(ImageIndexMap{{"0", " https://img.test/api/smartdesk/v1/short_link/k0 "}});
  };
  parts = internal::deliverImages(t, base::Context(), {"data:a", "data:b"}, {});
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error(), prompt::ViewImageDeliveryFailedResp("第 2 张图片的上传地址不是本系统短链"));

  uploads->Links = [](const ImageIndexMap&) { return base::Result<ImageIndexMap>(std::unexpected(base::New("image upload: 500"))); };
  parts = internal::deliverImages(t, base::Context(), {"data:a"}, {});
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.error(), prompt::ViewImageDeliveryFailedResp("image upload: 500"));
  auto urls = internal::deliverShortLinkURLs(t, base::Context(), {"data:a"});
  ASSERT_FALSE(urls);
  EXPECT_EQ(urls.error(), prompt::ViewImageDeliveryFailedResp("image upload: 500"));
}

TEST(ViewImageDelivery, WithoutShortLinksImagesGoInlineTaggedWithTheirKeys) {
  ViewImageTool t;
  auto uploads = std::make_shared<mtest::FakeUploads>();
  auto parts = internal::deliverImages(t, base::Context(), {"data:a", "data:b"}, {"note", "note"});
  ASSERT_TRUE(parts);
  EXPECT_EQ(mtest::PartsOf(*parts), (std::vector<std::string>{"image:data:a", "image:data:b"}));

  t.ImageUploader = uploads;
  uploads->Keys = [](const ImageIndexMap&) { return base::Result<ImageIndexMap>(ImageIndexMap{{"0", "k/a.png"}}); };
  parts = internal::deliverImages(t, base::Context(), {"data:a", "data:b"}, {});
  ASSERT_TRUE(parts);
  EXPECT_EQ(mtest::PartsOf(*parts), (std::vector<std::string>{"ref:k/a.png:data:a", "image:data:b"}));

  uploads->Keys = [](const ImageIndexMap&) { return base::Result<ImageIndexMap>(std::unexpected(base::New("down"))); };
  parts = internal::deliverImages(t, base::Context(), {"data:a"}, {});
  ASSERT_TRUE(parts);
  EXPECT_EQ(mtest::PartsOf(*parts), std::vector<std::string>{"image:data:a"});
}

class dataURLVision final : public mtest::FakeVision {
 public:
  bool takes = true;
  bool VisionUsesDataURL() override { return takes; }
};

TEST(ViewImageDelivery, TheVisionServiceGetsShortLinksUnlessItTakesDataURIs) {
  ViewImageTool t;
  EXPECT_FALSE(internal::visionNeedsShortLink(t));
  t.ShortLinkUploader = std::make_shared<mtest::FakeUploads>();
  EXPECT_TRUE(internal::visionNeedsShortLink(t)) << "no vision dependency";
  auto vision = std::make_shared<dataURLVision>();
  t.VisionQuerier = vision;
  EXPECT_FALSE(internal::visionNeedsShortLink(t));
  vision->takes = false;
  EXPECT_TRUE(internal::visionNeedsShortLink(t));
  t.VisionQuerier = std::make_shared<mtest::FakeVision>();
  EXPECT_TRUE(internal::visionNeedsShortLink(t));
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
