#include <gtest/gtest.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/media/media_testing.h"
#include "base/json.h"
#include "rer-over/pkg/imageutil/test_images.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::media {
namespace {

namespace imgs = ::rer_over::pkg::imageutil::testimages;

// viewFixture: a tool over a host holding a.png and b.png (12×12), the agent's state tracking the
// images it was shown.
struct viewFixture {
  std::shared_ptr<mtest::FakeImageContext> host = std::make_shared<mtest::FakeImageContext>();
  std::shared_ptr<ViewImageTool> tool = std::make_shared<ViewImageTool>();
  common::SharedState state;
  extagent::testing::EventChannel ch;
  explicit viewFixture(bool multimodal = true, base::Context ctx = base::Context()) : ch(std::move(ctx)) {
    host->Disk["a.png"] = imgs::Encode(imgs::Quadrants(12, 12), "png");
    host->Disk["b.png"] = imgs::Encode(imgs::Quadrants(12, 12, imgs::kBlue, imgs::kBlue), "png");
    state.CurrentParentID = "parent-1";
    state.TrackMultimodalHistoryImages = true;
    tool->CtxMgr = host;
    tool->Files = host;
    tool->State = &state;
    tool->SupportMultimodal = multimodal;
  }
  agents::ToolOutput call(std::string_view args) { return tool->Call(ch, mtest::Args(args)); }
  std::vector<std::string> cards() const { return cards::testing::Described(ch); }
  // end is the payload of the component's end, or "" when there is none.
  std::string end() const {
    for (const auto& line : cards())
      if (line.starts_with("end c_view_image ")) return line.substr(line.find('{'));
    return "";
  }
  std::string note(const std::string& path) {
    auto loaded = internal::loadWithCrop(*tool, base::Context(), {path}, std::nullopt);
    return loaded ? (*loaded)[0].Description : "";
  }
};

std::string endPayload(std::string err, std::vector<std::string> paths, std::string output = "") {
  return base::record::Marshal(ViewImageEndPayload{.Err = std::move(err), .Paths = std::move(paths), .Output = std::move(output)})
      .value();
}

TEST(ViewImageTool, TheSignatureFollowsTheFormAndTheModel) {
  ViewImageTool t;
  auto keys = [](const llm::Function& f) { return f.Parameters.Properties->Keys(); };
  auto f = t.Signature();
  EXPECT_EQ(f.Name, "view_image");
  EXPECT_EQ(keys(f), (std::vector<std::string>{"question", "paths", "brief", "crop"}));
  EXPECT_EQ(f.Parameters.Required, (std::vector<std::string>{"brief", "paths", "question"}));
  EXPECT_EQ(f.Description, prompt::ViewImageToolDesc(5, false));
  const std::string schema = base::record::Marshal(f).value();
  EXPECT_NE(schema.find(R"("crop":{"type":"array","description":)" + base::json::Quote(prompt::ViewImageCropArgDesc()) +
                        R"(,"items":{"type":"integer"}})"),
            std::string::npos)
      << schema;

  t.SupportMultimodal = true;
  t.DescriptionExtra = "  more  ";
  f = t.Signature();
  EXPECT_EQ(f.Parameters.Required, (std::vector<std::string>{"brief", "paths"}));
  EXPECT_EQ(f.Description, prompt::ViewImageToolDesc(5, true) + "\n\nmore");

  t.RemoteRefs = true;
  t.Description = "D";
  f = t.Signature();
  EXPECT_EQ(keys(f), (std::vector<std::string>{"relative_key", "image_url", "prompt", "language"}));
  EXPECT_FALSE(f.Parameters.Required);
  EXPECT_EQ(f.Description, "D\n\nmore");

  t.BatchRefs = true;
  t.Description.clear();
  t.DescriptionExtra.clear();
  f = t.Signature();
  EXPECT_EQ(keys(f), (std::vector<std::string>{"relative_keys", "image_urls", "prompt", "language"}));
  EXPECT_TRUE(f.Description.str().starts_with("Inspect up to 9 images supplied as relative_keys or image_urls in one call."));
}

TEST(ViewImageTool, PlainArgumentsNameEachFileOnce) {
  struct row {
    const char* args;
    std::vector<std::string> reads;
  };
  const std::vector<row> rows = {
      {R"({"path":"a.png","brief":"x"})", {"a.png raw"}},
      {R"({"path":"b.png","paths":["a.png"]})", {"a.png raw"}},
      {R"({"paths":"[\"a.png\",\"b.png\"]"})", {"a.png raw", "b.png raw"}},
      {R"({"paths":["a.png","./a.png"," a.png ","","b.png"]})", {"a.png raw", "b.png raw"}},
  };
  for (const auto& r : rows) {
    viewFixture f;
    auto out = f.call(r.args);
    EXPECT_EQ(f.host->Reads(), r.reads) << r.args;
    EXPECT_FALSE(out.Err) << r.args;
  }
  viewFixture f;
  (void)f.call(R"({"paths":["a.png","./a.png"," a.png "],"brief":"look"})");
  const auto lines = f.cards();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], R"(start c_view_image id-1 parent-1 {"question":"","paths":["a.png"],"brief":"look"})");
}

TEST(ViewImageTool, RefusedArgumentsShowNothingAndLoadNothing) {
  struct row {
    const char* args;
    bool multimodal;
    std::string want;  // empty: the parse failure's text
  };
  const std::string parseFailed = prompt::ViewImageParseArgsFailedResp("X");
  const std::string parseFailedPrefix = parseFailed.substr(0, parseFailed.size() - 1);
  const std::vector<row> rows = {
      {R"({"paths":"not json"})", true, ""},
      {R"({"paths":["a.png"]})", false, prompt::ViewImageQuestionRequiredResp()},
      {R"({"paths":[" ",""],"question":"q"})", true, prompt::ViewImagePathRequiredResp()},
      {R"({"paths":["a.png"],"crop":null})", true, prompt::ViewImageCropInvalidResp("crop 不能为 null，省略该参数表示读取整图")},
      {R"({"paths":["a.png"],"crop":[0,0,10.5,10]})", true, ""},
      {R"({"paths":["a.png"],"crop":[0,0,10]})", true, prompt::ViewImageCropInvalidResp("需要 4 个整数，实际 3 个")},
      {R"({"paths":7})", true, ""},
  };
  for (const auto& r : rows) {
    viewFixture f(r.multimodal);
    const std::string text = mtest::TextOf(f.call(r.args));
    if (r.want.empty()) {
      EXPECT_TRUE(text.starts_with(parseFailedPrefix)) << r.args << ": " << text;
    } else {
      EXPECT_EQ(text, r.want) << r.args;
    }
    EXPECT_TRUE(f.cards().empty()) << r.args;
    EXPECT_TRUE(f.host->Reads().empty()) << r.args;
  }
}

TEST(ViewImageTool, RefusalsAfterTheStartEndTheComponentWithTheUsersText) {
  viewFixture f;
  auto out = f.call(R"({"paths":["1.png","2.png","3.png","4.png","5.png","6.png"]})");
  EXPECT_EQ(mtest::TextOf(out), prompt::ViewImageTooManyImagesResp(6, 5));
  EXPECT_TRUE(f.host->Reads().empty());
  EXPECT_EQ(f.end(), endPayload(prompt::ViewImageTooManyImagesUserResp(6, 5), {"1.png", "2.png", "3.png", "4.png", "5.png", "6.png"}));

  viewFixture two;
  out = two.call(R"({"paths":["a.png","b.png"],"crop":[0,0,1,1]})");
  EXPECT_EQ(mtest::TextOf(out), prompt::ViewImageCropInvalidResp("crop 只支持一张图片"));
  EXPECT_TRUE(two.host->Reads().empty());

  viewFixture none;
  out = none.call(R"({"paths":["x.png","y.png"]})");
  EXPECT_EQ(mtest::TextOf(out), prompt::ViewImageAllLoadFailedResp("x.png: open /ws/x.png: no such file or directory; "
                                                                    "y.png: open /ws/y.png: no such file or directory"));
  EXPECT_EQ(none.end(), endPayload(prompt::ViewImageAllLoadFailedUserResp(), {"x.png", "y.png"}));
}

TEST(ViewImageTool, AMultimodalModelGetsTheImagesAndAWarningForTheOnesThatFailed) {
  viewFixture f;
  const std::string note = f.note("a.png");
  auto out = f.call(R"({"paths":["a.png","gone.png"]})");
  const std::string warning = "[Warning: some images failed to load: gone.png: open /ws/gone.png: no such file or directory]";
  // Inline images go without their notes.
  const auto parts = mtest::PartsOf(out);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].starts_with("image:data:image/png;base64,")) << parts[0];
  EXPECT_EQ(parts[1], "text:" + warning);
  EXPECT_EQ(f.end(), endPayload("", {"a.png", "gone.png"}, warning));
  EXPECT_EQ(f.state.MultimodalHistoryImageCount.load(), 1);

  // Through the host's short links the note stays and the link replaces the data URI.
  viewFixture linked;
  auto uploads = std::make_shared<mtest::FakeUploads>();
  linked.tool->ShortLinkUploader = uploads;
  EXPECT_EQ(mtest::PartsOf(linked.call(R"({"paths":["a.png"]})")),
            (std::vector<std::string>{"text:" + note, "image:https://img.test/api/smartdesk/v1/short_link/k0"}));

  // A link the system does not own is refused, and nothing is shown.
  uploads->Links = [](const ImageIndexMap&) {
    return base::Result<ImageIndexMap>(ImageIndexMap{{"0", "https://elsewhere.test/x.png"}});
  };
  viewFixture refused;
  refused.tool->ShortLinkUploader = uploads;
  EXPECT_EQ(mtest::TextOf(refused.call(R"({"paths":["a.png"]})")),
            prompt::ViewImageDeliveryFailedResp("第 1 张图片的上传地址不是本系统短链"));
  EXPECT_EQ(refused.end(), endPayload(prompt::ViewImageDeliveryFailedUserResp(), {"a.png"}));
  EXPECT_EQ(refused.state.MultimodalHistoryImageCount.load(), 0);
}

TEST(ViewImageTool, AnyOtherModelGetsTheVisionTextWithTheNotes) {
  viewFixture f(false);
  auto vision = std::make_shared<mtest::FakeVision>();
  vision->Answer = "two squares";
  f.tool->VisionQuerier = vision;
  const std::string note = f.note("a.png");
  const std::string text = mtest::TextOf(f.call(R"({"paths":["a.png","gone.png"],"question":"what is it?"})"));
  const std::string want = "[图 1] " + note + "\n\ntwo squares\n\n" +
                           "[Warning: some images failed to load: gone.png: open /ws/gone.png: no such file or directory]";
  EXPECT_EQ(text, want);
  ASSERT_EQ(vision->Asks().size(), 1u);
  EXPECT_EQ(vision->Asks()[0].Question, "[图 1] " + note + "\n\nwhat is it?");
  ASSERT_EQ(vision->Asks()[0].Images.size(), 1u);
  EXPECT_TRUE(vision->Asks()[0].Images[0].starts_with("data:image/png;base64,"));
  EXPECT_EQ(f.end(), endPayload("", {"a.png", "gone.png"}, want));

  // With short links the vision service gets the links.
  viewFixture linked(false);
  linked.tool->VisionQuerier = vision;
  linked.tool->ShortLinkUploader = std::make_shared<mtest::FakeUploads>();
  (void)linked.call(R"({"paths":["a.png"],"question":"q"})");
  EXPECT_EQ(vision->Asks().back().Images, std::vector<std::string>{"https://img.test/api/smartdesk/v1/short_link/k0"});

  viewFixture failing(false);
  vision->Err = base::New("vision query: empty answer");
  failing.tool->VisionQuerier = vision;
  EXPECT_EQ(mtest::TextOf(failing.call(R"({"paths":["a.png"],"question":"q"})")),
            prompt::ViewImageVisionFailedResp("vision query: empty answer"));
  EXPECT_EQ(failing.end(), endPayload(prompt::ViewImageVisionFailedUserResp(), {"a.png"}));
}

TEST(ViewImageTool, TheSixteenthImageOfTheAgentBringsTheHistoryReminder) {
  viewFixture f;
  f.state.MultimodalHistoryImageCount = 14;
  auto parts = mtest::PartsOf(f.call(R"({"paths":["a.png"]})"));
  EXPECT_EQ(f.state.MultimodalHistoryImageCount.load(), 15);
  EXPECT_EQ(parts.size(), 1u) << "no reminder at 15";
  parts = mtest::PartsOf(f.call(R"({"paths":["b.png"]})"));
  EXPECT_EQ(f.state.MultimodalHistoryImageCount.load(), 16);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], "text:<system_reminder>\n" +
                          prompt::ViewImageHistoryImagesReminder(16, 10, "Old tool result content cleared") +
                          "\n</system_reminder>");

  f.state.TrackMultimodalHistoryImages = false;
  EXPECT_EQ(mtest::PartsOf(f.call(R"({"paths":["a.png"]})")).size(), 1u);
  EXPECT_EQ(f.state.MultimodalHistoryImageCount.load(), 16);
}

// preparingVision makes the main model's parts itself: each image as a detailed image and a tag.
class preparingVision final : public mtest::FakeVision, public MainModelImagePreparer {
 public:
  MainModelImagePreparer* ImagePreparer() override { return this; }
  bool nothing = false;
  base::Result<std::vector<llm::ContentPtr>> PrepareViewImages(const base::Context&,
                                                              const std::vector<std::string>& images) override {
    std::vector<llm::ContentPtr> out;
    if (nothing) return out;
    for (const auto& img : images) {
      out.push_back(llm::MakeContent<llm::ImageDetailContent>("prepared:" + img.substr(0, 10), "high"));
      out.push_back(llm::MakeContent<llm::TextContent>("tag"));
    }
    return out;
  }
};

TEST(ViewImageTool, AHostThatPreparesTheImagesGetsTheNotesPlacedBeforeThem) {
  viewFixture f;
  auto vision = std::make_shared<preparingVision>();
  f.tool->VisionQuerier = vision;
  const std::string a = f.note("a.png"), b = f.note("b.png");
  EXPECT_EQ(mtest::PartsOf(f.call(R"({"paths":["a.png","b.png"]})")),
            (std::vector<std::string>{"text:" + a, "image:prepared:data:image", "text:tag", "text:" + b,
                                      "image:prepared:data:image", "text:tag"}));
  vision->nothing = true;
  EXPECT_EQ(mtest::TextOf(f.call(R"({"paths":["a.png"]})")), prompt::ViewImageDeliveryFailedUserResp());
}

// cancellingLoader loads every reference, then the call's end comes.
class cancellingLoader final : public ImageLoader {
 public:
  base::CancelFunc cancel;
  base::Result<std::vector<LoadedImage>> Load(const base::Context&, const std::vector<std::string>& refs) override {
    cancel();
    return std::vector<LoadedImage>{{.Ref = refs[0], .Image = "data:image/png;base64,AA"}};
  }
};

TEST(ViewImageTool, ARunCancelledAfterLoadingIsTold) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  viewFixture f(true, ctx);
  auto loader = std::make_shared<cancellingLoader>();
  loader->cancel = cancel;
  f.tool->Loader = loader;
  EXPECT_EQ(mtest::TextOf(f.call(R"({"paths":["a.png"]})")), prompt::ViewImageCancelledResp("context canceled"));
  EXPECT_EQ(f.end(), endPayload(prompt::ViewImageCancelledUserResp(), {"a.png"}));
}

TEST(ViewImageTool, ATextHookRewritesTextResults) {
  viewFixture f(false);
  f.tool->VisionQuerier = std::make_shared<mtest::FakeVision>();
  f.tool->Presentation.Text = [](const std::string& s) { return "<<" + s + ">>"; };
  const std::string text = mtest::TextOf(f.call(R"({"paths":["a.png"],"question":"q"})"));
  EXPECT_TRUE(text.starts_with("<<[图 1] ")) << text;
  EXPECT_TRUE(text.ends_with("a picture>>")) << text;
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
