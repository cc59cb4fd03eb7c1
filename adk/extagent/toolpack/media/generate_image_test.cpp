#include "adk/extagent/toolpack/media/generate_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "adk/extagent/hostops/test_fakes.h"
#include "adk/extagent/prompt/file_texts.h"
#include "adk/extagent/runctx/runctx.h"
#include "adk/extagent/toolpack/media/media_testing.h"
#include "base/json_record.h"
#include "rer-over/configcenter/configs/llm.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace adk::extagent::toolpack::media {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace configs = ::rer_over::configcenter::configs;

// genFixture: a tool over a fake image host and a fake host generation, its parent from the state.
struct genFixture {
  std::shared_ptr<mtest::FakeImageContext> host = std::make_shared<mtest::FakeImageContext>();
  std::shared_ptr<mtest::FakeGenerator> gen = std::make_shared<mtest::FakeGenerator>();
  common::SharedState state;
  GenerateImageTool tool;
  extagent::testing::EventChannel ch;

  genFixture() {
    host->Gateway = {.ProductName = "quillo", .IntentionCode = "ai_image", .From = "f", .Scene = "s"};
    state.CurrentParentID = "p0";
    tool.CtxMgr = host;
    tool.Files = std::shared_ptr<common::FileExecutor>(host, &host->FS);
    tool.ImageGenerator = gen;
    tool.State = &state;
    tool.Plan = "pro";
    tool.WorkDir = "/w";
  }
  std::string call(std::string_view args, extagent::testing::EventChannel* on = nullptr) {
    auto out = tool.Call(on ? *on : ch, mtest::Args(args));
    EXPECT_FALSE(out.Err) << out.Err.Text();
    return out.Content ? out.Content->Text() : "";
  }
};

// llmConfig is a configuration whose image scene holds the given strategies.
std::shared_ptr<const configs::LLMConfig> llmConfig(std::map<std::string, configs::ModelStrategy> strategies) {
  auto cfg = std::make_shared<configs::LLMConfig>(configs::LLMConfig::Defaults());
  if (!strategies.empty()) cfg->ModelTraffic.Scenes["QuilloPerch"] = std::move(strategies);
  return cfg;
}

configs::ModelStrategy noThink(std::string model) {
  configs::ModelStrategy s;
  s.NoThink.push_back({.Model = std::move(model), .Ratio = 100});
  return s;
}

TEST(GenerateImageArguments, AreNormalisedAndCheckedInOrder) {
  struct {
    std::string args;
    std::string refusal;  // empty: accepted
    std::string prompt, ratio;
    int64_t width = 0, height = 0;
    std::vector<std::string> types;
  } cases[] = {
      {R"({"prompt":"a cat","brief":"b"})", "", "a cat", "16:9", 2048, 1152},
      {R"({"prompt":"x","aspect_ratio":"21:9","width":5})", "", "x", "21:9", 2016, 864},
      {R"({"prompt":"x","aspect_ratio":"4:5"})", prompt::GenImageUnsupportedRatioResp("4:5")},
      {R"({"prompt":"#ff00aa 0xabc"})", prompt::GenImageNoPromptResp()},
      {R"({"prompt":"a #fff b"})", "", "a  b", "16:9", 2048, 1152},
      {R"({"prompt":"  #12 0XABCDEF12345 tint "})", "", "#12 345 tint", "16:9", 2048, 1152},
      {R"({"prompt":"x","input_images":[{"type":"a"},{"type":"b"},{"type":"c"},{"type":"d"}]})",
       prompt::GenImageInputImagesExceedLimitResp(4, 3)},
      {R"({"prompt":"x","input_images":[{"path":"/p.png","url":"https://u/1.png"},{"path":"/q.png"},)"
       R"({"type":"file","path":"/r.png"}]})",
       "", "x", "16:9", 2048, 1152, {"url", "path", "file"}},
      {R"({"prompt":"x","input_images":[{"type":"path"}]})", prompt::GenImageInputImagesInvalidResp()},
      {R"({"prompt":"x","input_images":[{"type":"url","path":"/p.png"}]})", prompt::GenImageInputImagesInvalidResp()},
      {R"({"prompt":"x","input_images":[{}]})", prompt::GenImageInputImagesInvalidResp()},
  };
  genFixture f;
  for (const auto& c : cases) {
    ParsedImageArguments got = f.tool.DefaultArguments(base::Context::Background(), mtest::Args(c.args));
    EXPECT_EQ(got.Refusal, c.refusal) << c.args;
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(got.Args.Prompt, c.prompt) << c.args;
    EXPECT_EQ(got.Args.AspectRatio, c.ratio) << c.args;
    EXPECT_EQ(got.Args.Width, c.width) << c.args;
    EXPECT_EQ(got.Args.Height, c.height) << c.args;
    std::vector<std::string> types;
    for (const auto& img : got.Args.InputImages) types.push_back(img.Type);
    EXPECT_EQ(types, c.types) << c.args;
  }

  auto bad = f.tool.DefaultArguments(base::Context::Background(), mtest::Args(R"({"prompt":"x","width":"wide"})"));
  EXPECT_THAT(bad.Refusal, StartsWith(prompt::GenImageParseArgsFailedResp("").substr(0, 10)));
  EXPECT_THAT(bad.Refusal, HasSubstr("width"));
}

TEST(GenerateImageArguments, GitBashPathsBecomeWindowsPathsOnWindowsOnly) {
  genFixture f;
  const std::string args = R"({"prompt":"x","input_images":[{"path":"/c/Users/a/r.png"}]})";
  f.state.OsType = "windows/amd64";
  EXPECT_EQ(f.tool.DefaultArguments(base::Context::Background(), mtest::Args(args)).Args.InputImages[0].Path,
            "C:\\Users\\a\\r.png");
  f.state.OsType = "darwin/arm64";
  EXPECT_EQ(f.tool.DefaultArguments(base::Context::Background(), mtest::Args(args)).Args.InputImages[0].Path,
            "/c/Users/a/r.png");
}

TEST(GenerateImageArguments, WithoutTheHostGeneratorTheModelAndItsSizesDecide) {
  genFixture f;
  f.tool.ImageGenerator = nullptr;
  f.tool.LLMConfig = [] { return llmConfig({}); };
  auto got = f.tool.DefaultArguments(base::Context::Background(), mtest::Args(R"({"prompt":"x","aspect_ratio":"3:4"})"));
  EXPECT_EQ(got.Refusal, "");
  EXPECT_EQ(got.Args.ImageModel, FallbackImageModel);
  EXPECT_EQ(got.Args.Width, 1536);
  EXPECT_EQ(got.Args.Height, 2048);

  f.tool.LLMConfig = [] { return llmConfig({{"GenerateImg", noThink("no-such-image-model")}}); };
  got = f.tool.DefaultArguments(base::Context::Background(), mtest::Args(R"({"prompt":"x"})"));
  EXPECT_EQ(got.Refusal, prompt::GenImageGenerateFailedResp("图像模型暂不可用，请稍后重试"));
}

TEST(GenerateImageSignature, OffersTheRatiosSortedAndTheOptionalParts) {
  genFixture f;
  auto encoded = [](const llm::Function& fn) { return base::record::Marshal(fn).value(); };
  const std::string ratios = R"("enum":["16:9","1:1","21:9","2:3","3:2","3:4","4:3","9:16"])";

  llm::Function plain = f.tool.Signature();
  EXPECT_EQ(plain.Name, "generate_image");
  EXPECT_EQ(plain.Description, prompt::GenImageToolDesc());
  EXPECT_EQ(plain.Parameters.Properties->Keys(), (std::vector<std::string>{"prompt", "brief", "aspect_ratio", "input_images"}));
  EXPECT_EQ(plain.Parameters.Required, (std::vector<std::string>{"prompt", "brief"}));
  EXPECT_THAT(encoded(plain), HasSubstr(ratios));
  EXPECT_THAT(encoded(plain), HasSubstr(R"("enum":["path","url"])"));
  EXPECT_THAT(encoded(plain), HasSubstr(R"("required":["type"])"));

  f.tool.MaxGenerateCount = 4;
  f.tool.ImageQuota = ImageQuotaConfig{.DailyLimit = 20};
  llm::Function full = f.tool.Signature();
  EXPECT_EQ(full.Description, prompt::GenImageToolDesc() + "\n\n" + prompt::GenImageQuotaLimitDesc(20));
  EXPECT_EQ(full.Parameters.Properties->Keys(),
            (std::vector<std::string>{"prompt", "brief", "aspect_ratio", "n", "input_images"}));
  EXPECT_THAT(encoded(full), HasSubstr(R"("n":{"type":"integer","description":"Number of images (1-4), default 1."})"));

  // Without the host's generation the ratios are the fallback model's: the same table.
  f.tool.ImageGenerator = nullptr;
  EXPECT_THAT(encoded(f.tool.Signature()), HasSubstr(ratios));
}

TEST(GenerateImageCall, ARefusalShowsNothingAndIsTheWholeAnswer) {
  genFixture f;
  EXPECT_EQ(f.call(R"({"prompt":"x","aspect_ratio":"4:5"})"), prompt::GenImageUnsupportedRatioResp("4:5"));
  EXPECT_TRUE(f.ch.Events().empty());
  EXPECT_TRUE(f.gen->Calls().empty());
}

TEST(GenerateImageCall, WithoutHostOrBackendOnlyTheContainerShowsTheFailure) {
  GenerateImageTool tool;
  extagent::testing::EventChannel ch;
  auto out = tool.Call(ch, mtest::Args(R"({"prompt":"a cat","brief":"b"})"));
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Content->Text(), prompt::GenImageGenerateFailedResp(
                                     "image generation is unavailable: no host context and no image backend was configured"));
  auto lines = mtest::Described(ch);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("start c_image_container "));
  const std::string id = lines[0].substr(std::string("start c_image_container ").size(), 36);
  EXPECT_EQ(lines[1], "end c_image_container " + id + " " +
                          base::record::Marshal(GenerateImageEndPayload{.Err = prompt::GenImageGenerateFailedUserResp()}).value());
}

TEST(GenerateImageCall, TheHostGeneratesOneImageShownInItsContainer) {
  genFixture f;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  extagent::testing::EventChannel ch(runctx::WithRunContext(ctx, runctx::New(nullptr, "run-parent")));
  const std::string text = f.call(R"({"prompt":"a cat","brief":"b"})", &ch);

  auto calls = f.gen->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Prompt, "a cat");
  EXPECT_EQ(calls[0].PlanKey, "plan_pro");
  EXPECT_EQ(calls[0].Ratio, "16:9");
  EXPECT_TRUE(calls[0].References.empty());

  const std::string item = R"({"url":"https://img.test/a.png","width":2048,"height":1152})";
  EXPECT_EQ(mtest::Described(ch),
            (std::vector<std::string>{
                R"(start c_image_container id-1 run-parent {"prompt":"a cat","brief":"b","width":2048,"height":1152,)"
                R"("aspect_ratio":"16:9","input_images":null})",
                "start c_image_item id-2 id-1 -",
                "end c_image_item id-2 " + item,
                R"(end c_image_container id-1 {"images":[)" + item + "]}",
            }));
  EXPECT_EQ(text, prompt::GenImageSuccessResp({prompt::Value::Map{{"URL", "https://img.test/a.png"},
                                                                  {"Path", ""},
                                                                  {"Width", 2048},
                                                                  {"Height", 1152},
                                                                  {"DownloadError", ""}}}));
  cancel();
}

TEST(GenerateImageCall, TheContainerHangsUnderTheStateWithoutARunParent) {
  genFixture f;
  f.gen->Answer = {.URL = "https://img.test/b.png", .Width = 640, .Height = 480};
  f.call(R"({"prompt":"a cat","brief":"b"})");
  auto lines = mtest::Described(f.ch);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("start c_image_container id-1 p0 "));
  EXPECT_EQ(lines[2], R"(end c_image_item id-2 {"url":"https://img.test/b.png","width":640,"height":480})");
}

// The backend's outcomes with the daily quota: what is generated, what the model reads and what
// the quota store is asked.
TEST(GenerateImageBackend, QuotaIsHeldForTheCallAndGivenBackWithoutImages) {
  struct {
    std::string name;
    std::function<void(genFixture&, mtest::FakeQuota&)> setup;
    std::string args;
    std::optional<std::string> text;  // none: the image is shown
    int generated, consumed, released;
  } cases[] = {
      {"refused", [](genFixture&, mtest::FakeQuota& q) { q.Allowed = false; }, R"({"prompt":"a"})",
       prompt::GenImageQuotaExceededResp(20), 0, 1, 0},
      {"store failing", [](genFixture&, mtest::FakeQuota& q) { q.ConsumeErr = base::New("redis down"); },
       R"({"prompt":"a"})", std::nullopt, 1, 1, 0},
      {"kept with an image", [](genFixture&, mtest::FakeQuota&) {}, R"({"prompt":"a"})", std::nullopt, 1, 1, 0},
      {"generation failing", [](genFixture& f, mtest::FakeQuota&) { f.gen->Err = base::New("boom"); },
       R"({"prompt":"a"})", prompt::GenImageGenerateFailedResp("boom"), 1, 1, 1},
      {"empty URL", [](genFixture& f, mtest::FakeQuota&) { f.gen->Answer.URL = ""; }, R"({"prompt":"a"})",
       prompt::GenImageGenerateFailedResp("image generation provider returned an empty URL"), 1, 1, 1},
      {"reference failing", [](genFixture&, mtest::FakeQuota&) {},
       R"({"prompt":"a","input_images":[{"type":"path","path":"missing.png"}]})",
       prompt::GenImageGenerateFailedResp("参考图加载失败: [加载参考图片失败(missing.png): 读取图片失败: file not found]"),
       0, 1, 1},
      {"no user", [](genFixture& f, mtest::FakeQuota&) { f.host->User.reset(); }, R"({"prompt":"a"})",
       std::nullopt, 1, 0, 0},
  };
  for (const auto& c : cases) {
    genFixture f;
    auto quota = std::make_shared<mtest::FakeQuota>();
    f.tool.ImageQuota = ImageQuotaConfig{.DailyLimit = 20, .Store = quota};
    c.setup(f, *quota);
    const std::string text = f.call(c.args);
    if (c.text) {
      EXPECT_EQ(text, *c.text) << c.name;
    } else {
      EXPECT_THAT(text, HasSubstr("https://img.test/a.png")) << c.name;
    }
    EXPECT_EQ(int(f.gen->Calls().size()), c.generated) << c.name;
    EXPECT_EQ(quota->Consumed.load(), c.consumed) << c.name;
    EXPECT_EQ(quota->Released.load(), c.released) << c.name;
  }
}

TEST(GenerateImageBackend, TheQuotaRefusalShowsItsOwnTexts) {
  genFixture f;
  auto quota = std::make_shared<mtest::FakeQuota>();
  quota->Allowed = false;
  f.tool.ImageQuota = ImageQuotaConfig{.DailyLimit = 7, .Store = quota};
  EXPECT_EQ(f.call(R"({"prompt":"a"})"), prompt::GenImageQuotaExceededResp(7));
  auto lines = mtest::Described(f.ch);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "end c_image_container id-1 " +
                          base::record::Marshal(GenerateImageEndPayload{.Err = prompt::GenImageQuotaExceededUserResp()}).value());
}

TEST(GenerateImageBackend, ReferencesAreLoadedThroughTheHostFilesUnderTheWorkDir) {
  genFixture f;
  const std::string png = common::testing::SolidImage(8, 6, "png", 10, 200, 30);
  f.host->FS.Files["/w/refs/r.png"] = png;
  f.call(R"({"prompt":"a","input_images":[{"type":"path","path":"refs/r.png"}]})");
  auto calls = f.gen->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].References.size(), 1u);
  auto bytes = rer_over::pkg::encrypt::StdDecode(calls[0].References[0]);
  ASSERT_OK(bytes);
  EXPECT_TRUE(bytes->starts_with("\x89PNG"));
}

TEST(GenerateImageBackend, AReferenceAddressOnThisMachineIsNeverFetched) {
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::atomic<int> hits{0};
  server.srv().Get("/r.png", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(common::testing::SolidImage(4, 4, "png", 1, 2, 3), "image/png");
  });
  server.Start();
  genFixture f;
  const std::string text =
      f.call(R"({"prompt":"a","input_images":[{"type":"url","url":")" + server.URL("/r.png") + R"("}]})");
  EXPECT_THAT(text, HasSubstr("参考图加载失败"));
  EXPECT_EQ(hits.load(), 0);
  EXPECT_TRUE(f.gen->Calls().empty());
}

// twoImages is a backend with two images.
class twoImages final : public GenerateImageBackend {
 public:
  base::Error Err;
  base::Result<GenerateImageBatch> Generate(const base::Context&, const GenerateImageToolArguments&) override {
    if (Err) return std::unexpected(Err);
    GenerateImageBatch b;
    b.Images.push_back({.Index = 0, .URL = "https://img.test/one", .Width = 10, .Height = 10});
    b.Images.push_back({.Index = 1, .URL = "https://img.test/fail", .Width = 10, .Height = 10});
    return b;
  }
};

TEST(GenerateImageCall, AShortLinkFailureKeepsTheImageAndMakesTheCallPartial) {
  rer_over::pkg::httpclient::testing::LocalServer server;
  server.srv().Post("/sl", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("original_url").ends_with("/fail")) {
      res.status = 500;
      return;
    }
    res.set_content(R"({"short_link":"k1"})", "application/json");
  });
  server.Start();
  genFixture f;
  f.tool.ImageBackend = std::make_shared<twoImages>();
  auto sl = std::make_shared<ImageShortLinkConfig>();
  sl->Endpoint = server.URL("/sl");
  sl->Prefix = "https://s.test/l";
  sl->HTTPClient = std::make_shared<rer_over::qvoclients::httputil::HTTPClient>(
      rer_over::qvoclients::httputil::HTTPClient{.Client = rer_over::pkg::httpclient::NewClient()});
  f.tool.ShortLink = sl;
  GenerateImageResult seen;
  f.tool.RenderResult = [&](const GenerateImageResult& r) {
    seen = r;
    return f.tool.DefaultRenderer(r);
  };
  const std::string text = f.call(R"({"prompt":"a"})");

  EXPECT_EQ(seen.Status, "partial");
  EXPECT_EQ(seen.Err, "image short link unavailable: short link: HTTP 500");
  EXPECT_THAT(text, HasSubstr("https://s.test/l/k1"));
  EXPECT_THAT(text, HasSubstr("https://img.test/fail"));
  int items = 0;
  for (const auto& l : mtest::Described(f.ch)) items += l.starts_with("end c_image_item ");
  EXPECT_EQ(items, 2);
}

TEST(GenerateImageCall, CancellationAndTimeOutsEndTheCallAsTheirCauseSays) {
  {  // A backend that reports the cancellation as its error: cancelled, and the error returned.
    genFixture f;
    auto backend = std::make_shared<twoImages>();
    backend->Err = base::Errorf("generate: %w", base::Canceled);
    f.tool.ImageBackend = backend;
    GenerateImageResult seen;
    f.tool.RenderResult = [&](const GenerateImageResult& r) {
      seen = r;
      return f.tool.DefaultRenderer(r);
    };
    auto out = f.tool.Call(f.ch, mtest::Args(R"({"prompt":"a"})"));
    EXPECT_TRUE(base::Is(out.Err, base::Canceled));
    EXPECT_EQ(seen.Status, "cancelled");
    EXPECT_EQ(seen.Err, "generate: " + base::Canceled.Text());
  }
  for (bool shortLinks : {false, true}) {
    // The built-in backend reports the expired generation as a failure.
    genFixture f;
    f.gen->Block = true;
    f.tool.Timeout = std::chrono::milliseconds(20);
    if (shortLinks) f.tool.ShortLink = std::make_shared<ImageShortLinkConfig>();
    GenerateImageResult seen;
    f.tool.RenderResult = [&](const GenerateImageResult& r) {
      seen = r;
      return f.tool.DefaultRenderer(r);
    };
    auto out = f.tool.Call(f.ch, mtest::Args(R"({"prompt":"a"})"));
    if (shortLinks) {
      EXPECT_EQ(seen.Status, "cancelled");
      EXPECT_TRUE(base::Is(out.Err, base::DeadlineExceeded)) << out.Err.Text();
    } else {
      EXPECT_EQ(seen.Status, "failed");
      EXPECT_FALSE(out.Err);
    }
    ASSERT_EQ(seen.Failures.size(), 1u);
    EXPECT_EQ(seen.Failures[0].Stage, "generate");
  }
}

TEST(GenerateImageModelChoice, PlanThenSceneStrategiesThenTheFallback) {
  configs::ModelStrategy imageList;
  imageList.Image.push_back({.Model = "m-image", .Ratio = 100});
  struct {
    std::string plan;
    std::map<std::string, configs::ModelStrategy> strategies;
    std::string want;
  } cases[] = {
      {"pro", {}, std::string(FallbackImageModel)},
      {"pro", {{"GenerateImg_plan_pro", noThink("m-legacy")}, {"GenerateImg", noThink("m-default")}}, "m-legacy"},
      {"max", {{"GenerateImg_plan_max", imageList}, {"GenerateImg", noThink("m-default")}}, "m-image"},
      {"pro", {{"GenerateImg_plan_max", imageList}, {"GenerateImg", noThink("m-default")}}, "m-default"},
      {"enterprise", {{"GenerateImg_plan_pro", noThink("m-legacy")}, {"GenerateImg", noThink("m-default")}},
       "m-default"},
      {"pro", {{"GenerateImg_plan_pro", configs::ModelStrategy{}}}, std::string(FallbackImageModel)},
  };
  for (const auto& c : cases) {
    genFixture f;
    f.tool.Plan = c.plan;
    f.tool.LLMConfig = [&] { return llmConfig(c.strategies); };
    EXPECT_EQ(f.tool.ResolveImageModel(base::Context::Background()), c.want) << c.plan;
  }

  GenerateImageTool t;
  for (auto [plan, key] : std::vector<std::pair<std::string, std::string>>{
           {" max ", "plan_max"}, {"plan_pro", "plan_pro"}, {"Pro", ""}, {"", ""}, {"ultra", ""}}) {
    t.Plan = plan;
    EXPECT_EQ(t.PlanKey(), key) << plan;
  }
}

// ---- the model road: a fake image model of the gateway client, its images served on 127.0.0.1

class fakeImageModel final : public llm::ImageModel {
 public:
  std::string URL;
  std::mutex mu;
  std::vector<std::string> calls;
  llm::ImageParameters last;
  base::Result<std::vector<std::shared_ptr<const llm::Image>>> Image2Image(const base::Context&,
                                                                           const llm::ImageParameters& p) override {
    return answer("image2image", p);
  }
  base::Result<std::vector<std::shared_ptr<const llm::Image>>> Text2Image(const base::Context&,
                                                                          const llm::ImageParameters& p) override {
    return answer("text2image", p);
  }
  std::string Name() const override { return "fake"; }

 private:
  base::Result<std::vector<std::shared_ptr<const llm::Image>>> answer(std::string kind, const llm::ImageParameters& p) {
    std::lock_guard g(mu);
    calls.push_back(std::move(kind));
    last = p;
    return std::vector<std::shared_ptr<const llm::Image>>{std::make_shared<llm::Image>(llm::Image{.URL = URL})};
  }
};

class fakeGatewayClient final : public rer_over::ollmagent::modelkit::Client {
 public:
  explicit fakeGatewayClient(std::shared_ptr<fakeImageModel> m) : model_(std::move(m)) {}
  std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig&) override { return nullptr; }
  std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig&) override { return nullptr; }
  llm::ChatModelPtr ChatModel(const llm::ModelConfig&) override { return nullptr; }
  std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig&) override { return nullptr; }
  rer_over::ollmagent::modelkit::TracerPtr GetTracer() const override { return nullptr; }
  std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig&) override { return nullptr; }
  std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig&) override { return model_; }
  std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig&) override { return nullptr; }
  std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig&) override { return nullptr; }
  void SetTracer(rer_over::ollmagent::modelkit::TracerPtr) override {}
  std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig&) override { return nullptr; }
  std::string Vender() const override { return std::string(rer_over::ollmagent::modelkit::DefaultVendor); }
  std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig&) override { return nullptr; }

 private:
  std::shared_ptr<fakeImageModel> model_;
};

class GenerateImageModelRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get("/gen.png", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(png, "image/png");
    });
    server.srv().Get("/gen.jpg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(jpeg, "image/jpeg");
    });
    server.Start();
    model->URL = server.URL("/gen.png");
    rer_over::ollmagent::modelkit::RegisterClient(std::make_shared<fakeGatewayClient>(model));
    f.tool.ImageGenerator = nullptr;
    f.tool.LLMConfig = [] { return llmConfig({}); };
  }
  void TearDown() override { rer_over::ollmagent::modelkit::internal::resetForTest(); }

  const std::string png = common::testing::SolidImage(64, 48, "png", 200, 40, 40);
  const std::string jpeg = common::testing::SolidImage(64, 48, "jpeg", 40, 200, 40);
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::shared_ptr<fakeImageModel> model = std::make_shared<fakeImageModel>();
  genFixture f;
};

TEST_F(GenerateImageModelRoad, AGeneratedPNGBecomesAMarkedDocument) {
  const std::string text = f.call(R"({"prompt":"a cat","brief":"b"})");

  ASSERT_EQ(model->calls, std::vector<std::string>{"text2image"});
  const llm::ImageParameters& p = model->last;
  EXPECT_EQ(p.UserID, "u1");
  EXPECT_EQ(p.CompanyID, "corp1");
  EXPECT_EQ(p.ProductName, "quillo");
  EXPECT_EQ(p.IntentionCode, "ai_image");
  EXPECT_EQ(p.From, "f");
  EXPECT_EQ(p.Scene, "s");
  EXPECT_EQ(p.Width, 2048);
  EXPECT_EQ(p.Height, 1152);
  EXPECT_EQ(p.Ratio, "16:9");
  EXPECT_EQ(p.Prompt, "a cat");
  EXPECT_EQ(p.LLMArguments.size(), 2u);
  auto asks = f.host->GatewayAsks();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].Intention, "ai_image");
  EXPECT_EQ(asks[0].Text, "a cat");
  EXPECT_EQ(asks[0].Extra, "");

  auto created = f.host->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(testsupport::Matches(created[0], "generated_[2-9A-HJ-NP-Za-km-z]{22}\\.png generated")) << created[0];
  auto doc = f.host->LastDocument();
  ASSERT_TRUE(doc->Written);
  EXPECT_TRUE(doc->Written->Original.starts_with("\x89PNG"));
  EXPECT_NE(doc->Written->Original, png);  // marked
  EXPECT_NE(doc->Written->Watermarked, doc->Written->Original);
  EXPECT_EQ(doc->readAs, "image_url -1");

  EXPECT_THAT(text, HasSubstr("https://docs.test/img/1"));
  auto lines = mtest::Described(f.ch);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"(end c_image_item id-2 {"url":"https://docs.test/img/1","width":2048,"height":1152})");
}

TEST_F(GenerateImageModelRoad, AJPEGIsNamedJpgAndReferencesAskForImageToImage) {
  model->URL = server.URL("/gen.jpg");
  f.host->FS.Files["/w/r.png"] = png;
  f.call(R"({"prompt":"a cat","input_images":[{"path":"r.png"}]})");
  ASSERT_EQ(model->calls, std::vector<std::string>{"image2image"});
  ASSERT_EQ(model->last.Images.size(), 1u);
  EXPECT_TRUE(model->last.Images[0].starts_with("\x89PNG"));
  auto created = f.host->Created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(created[0], ::testing::EndsWith(".jpg generated"));
}

TEST_F(GenerateImageModelRoad, ADocumentThatCannotBeMadeDropsTheImage) {
  auto quota = std::make_shared<mtest::FakeQuota>();
  f.tool.ImageQuota = ImageQuotaConfig{.DailyLimit = 5, .Store = quota};
  f.host->CreateErr = base::New("CreateDocument not yet implemented in local mode");
  EXPECT_EQ(f.call(R"({"prompt":"a cat"})"), prompt::GenImageNoImagesResp());
  auto lines = mtest::Described(f.ch);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "end c_image_container id-1 " +
                          base::record::Marshal(GenerateImageEndPayload{.Err = prompt::GenImageNoImagesUserResp()}).value());
  EXPECT_EQ(quota->Released.load(), 1);
}

TEST_F(GenerateImageModelRoad, WithoutASignedInUserTheModelIsNotAsked) {
  f.host->User.reset();
  EXPECT_EQ(f.call(R"({"prompt":"a cat"})"),
            prompt::GenImageGenerateFailedResp("image generation: no signed-in user for the image model"));
  EXPECT_TRUE(model->calls.empty());
}

TEST(GenerateImageHelpers, ShortIDsAndSniffedExtensions) {
  const std::string a = internal::shortUUID(), b = internal::shortUUID();
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"), std::string::npos);

  EXPECT_EQ(internal::detectImageExt(common::testing::SolidImage(2, 2, "jpeg", 1, 2, 3)), "jpg");
  EXPECT_EQ(internal::detectImageExt(common::testing::SolidImage(2, 2, "png", 1, 2, 3)), "png");
  EXPECT_EQ(internal::detectImageExt(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(internal::detectImageExt("GIF89a"), "png");
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
