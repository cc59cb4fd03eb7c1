#include <gtest/gtest.h>

#include <algorithm>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/cards/cards_testing.h"
#include "adk/extagent/toolpack/media/media_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::media {
namespace {

TEST(ViewImageReference, EachReferenceIsAPathAURLOrAKey) {
  struct row {
    const char* ref;
    const char* os;
    std::string kind;   // empty: refused
    std::string value;  // or the refusal
  };
  const std::string badFile = "invalid image file URL; use a local absolute file:// URL";
  const std::vector<row> rows = {
      {"  ", "", "", "empty image reference"},
      {" /abs/a.png ", "", "path", "/abs/a.png"},
      {"./a.png", "", "path", "./a.png"},
      {"..\\a.png", "", "path", "..\\a.png"},
      {"\\\\server\\a.png", "", "path", "\\\\server\\a.png"},
      {"C:\\img\\a.png", "", "path", "C:\\img\\a.png"},
      {"d:/a.png", "", "path", "d:/a.png"},
      {"file:///tmp/a%20b.png", "", "path", "/tmp/a b.png"},
      {"FILE://localhost/tmp/a.png", "", "path", "/tmp/a.png"},
      {"file://LocalHost/tmp/a.png", "", "path", "/tmp/a.png"},
      {"file:///C:/x/a.png", "windows", "path", "C:/x/a.png"},
      {"file:///C:/x/a.png", "darwin", "path", "/C:/x/a.png"},
      {"file://h/tmp/a.png", "", "", badFile},
      {"file:///tmp/a.png?x=1", "", "", badFile},
      {"file:///tmp/a.png?", "", "", badFile},
      {"file:///tmp/a.png#f", "", "", badFile},
      {"file://u@localhost/tmp/a.png", "", "", badFile},
      {"file:a.png", "", "", badFile},
      {"file://", "", "", badFile},
      {"https://img.example/a.png", "", "url", "https://img.example/a.png"},
      {"HTTP://img.example/a.png", "", "url", "HTTP://img.example/a.png"},
      {"https://u:p@img.example/a.png", "", "", "unsupported image reference"},
      {"ftp://img.example/a.png", "", "", "unsupported image reference"},
      {"https:///a.png", "", "", "unsupported image reference"},
      {"assets/2024/a.png", "", "key", "assets/2024/a.png"},
      {"a.png", "", "key", "a.png"},
  };
  for (const auto& r : rows) {
    auto got = ParseImageReference(r.ref, r.os);
    if (r.kind.empty()) {
      ASSERT_FALSE(got) << r.ref;
      EXPECT_EQ(got.error().Text(), r.value) << r.ref;
      continue;
    }
    ASSERT_TRUE(got) << r.ref << ": " << got.error().Text();
    EXPECT_EQ(got->Kind, r.kind) << r.ref;
    EXPECT_EQ(got->Value, r.value) << r.ref;
    EXPECT_EQ(got->Original, std::string(base::TrimSpace(r.ref))) << r.ref;
  }
}

TEST(ViewImageReference, TheBatchFormChecksItsArgumentsInOrder) {
  const std::string prefix = "view_image failed: [INVALID_REQUEST] ";
  struct row {
    const char* args;
    std::string refusal;  // empty: accepted with refs
    std::vector<std::string> refs;
  };
  const std::vector<row> rows = {
      {R"({"path":"a","prompt":7})", "use relative_keys or image_urls arrays", {}},
      {R"({"relative_keys":["k"],"image_url":"u"})", "use relative_keys or image_urls arrays", {}},
      {R"({"relative_keys":["k"],"prompt":7})", "prompt must be a string", {}},
      {R"({"relative_keys":["k"],"language":{}})", "language must be a string", {}},
      {R"({"relative_keys":["k",3]})", "relative_keys must contain only strings", {}},
      {R"({"image_urls":[null]})", "image_urls must contain only strings", {}},
      {R"({"relative_keys":"k"})", "invalid argument types", {}},
      {R"({"relative_keys":[" ",""]})", "relative_keys or image_urls is required", {}},
      {R"({"relative_keys":["0","1","2","3","4"],"image_urls":["5","6","7","8","9"]})", "at most 9 images", {}},
      {R"({"relative_keys":["k1"," https://x/a.png "],"image_urls":["https://x/a.png","./b.png"],"prompt":null})",
       "",
       {"k1", "https://x/a.png", "./b.png"}},
  };
  for (const auto& r : rows) {
    auto [parsed, refusal] = internal::parseBatchReferenceArguments(mtest::Args(r.args));
    if (!r.refusal.empty()) {
      EXPECT_EQ(refusal, prefix + r.refusal) << r.args;
      continue;
    }
    EXPECT_EQ(refusal, "") << r.args;
    EXPECT_EQ(parsed.Refs, r.refs) << r.args;
  }
}

TEST(ViewImageReference, TheSingleFormTakesTheKeyThenTheURL) {
  auto [parsed, refusal] = internal::parseReferenceArguments(
      mtest::Args(R"({"relative_key":" k ","image_url":"https://x/a.png","prompt":" what? ","language":" en "})"));
  ASSERT_EQ(refusal, "");
  EXPECT_EQ(parsed.Refs, (std::vector<std::string>{"k", "https://x/a.png"}));
  EXPECT_EQ(parsed.Question, "what?");
  EXPECT_EQ(parsed.Language, "en");
  EXPECT_EQ(extagent::testing::RawOf(parsed.Payload),
            R"({"relative_key":"k","image_url":"https://x/a.png","prompt":" what? ","language":" en "})");

  EXPECT_EQ(internal::parseReferenceArguments(mtest::Args(R"({"relative_key":"  "})")).second,
            prompt::ViewImagePathRequiredResp());
}

// scriptedResolver resolves each reference by its value: "bad..." fails, "none..." gives nothing,
// "blank..." gives nothing to see; others an image (main model) or a description (vision).
class scriptedResolver final : public ImageReferenceResolver {
 public:
  base::Result<std::optional<ResolvedViewImage>> ResolveImage(const base::Context&, const ImageReference& ref,
                                                              const ViewImageRoute& route) override {
    {
      std::lock_guard g(mu_);
      seen_.push_back(ref.Kind + " " + ref.Value + " " + std::to_string(ref.Index) + "/" + std::to_string(ref.Count) +
                      " " + route);
    }
    if (ref.Value.starts_with("bad")) return std::unexpected(base::New("not found: " + ref.Value));
    if (ref.Value.starts_with("none")) return std::optional<ResolvedViewImage>();
    if (ref.Value.starts_with("blank"))
      return ResolvedViewImage{.Content = {llm::MakeContent<llm::ImageContent>(" ")}, .VisionInput = "  "};
    return ResolvedViewImage{.Content = {llm::MakeContent<llm::ImageRefContent>("", "key-" + ref.Value)},
                             .VisionInput = "input-" + ref.Value};
  }
  std::vector<std::string> Seen() const {
    std::lock_guard g(mu_);
    auto out = seen_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

struct refsFixture {
  std::shared_ptr<scriptedResolver> resolver = std::make_shared<scriptedResolver>();
  std::shared_ptr<mtest::FakeVision> vision = std::make_shared<mtest::FakeVision>();
  ViewImageTool tool;
  extagent::testing::EventChannel ch;
  refsFixture(bool multimodal) {
    tool.BatchRefs = true;
    tool.SupportMultimodal = multimodal;
    tool.ReferenceResolver = resolver;
    tool.VisionQuerier = vision;
  }
  std::string end() const {
    for (const auto& line : cards::testing::Described(ch))
      if (line.starts_with("end c_view_image ")) return line.substr(line.find('{'));
    return "";
  }
};

TEST(ViewImageResolved, AnImageThatCannotBeResolvedIsAWarningBesideTheOthers) {
  refsFixture f(true);
  auto out = f.tool.Call(f.ch, mtest::Args(R"({"relative_keys":["k1","bad2"],"image_urls":["https://x/c.png"]})"));
  const std::string warning = "[Warning: some images failed to load: image 2: not found: bad2]";
  EXPECT_EQ(mtest::PartsOf(out), (std::vector<std::string>{"text:Image 1:", "ref:key-k1:", "text:Image 3:",
                                                           "ref:key-https://x/c.png:", "text:" + warning}));
  EXPECT_EQ(f.resolver->Seen(), (std::vector<std::string>{"key bad2 2/3 main_model", "key k1 1/3 main_model",
                                                          "url https://x/c.png 3/3 main_model"}));
  EXPECT_EQ(f.end(), R"({"paths":["k1","bad2","https://x/c.png"],"output":)" + base::json::Quote(warning) + "}");
}

TEST(ViewImageResolved, WithoutMultimodalTheVisionServiceGetsTheInputs) {
  refsFixture f(false);
  auto out = f.tool.Call(f.ch, mtest::Args(R"({"relative_keys":["k1","none2","blank3"],"prompt":" Q "})"));
  EXPECT_EQ(mtest::TextOf(out), "a picture\n\n[Warning: some images failed to load: image 2: empty image result; "
                                "image 3: empty vision input]");
  ASSERT_EQ(f.vision->Asks().size(), 1u);
  EXPECT_EQ(f.vision->Asks()[0].Images, std::vector<std::string>{"input-k1"});
  EXPECT_EQ(f.vision->Asks()[0].Question, "Q");
}

TEST(ViewImageResolved, NothingUsableEndsWithEveryFailureAndTheModelIsTold) {
  refsFixture f(true);
  auto out = f.tool.Call(f.ch, mtest::Args(R"({"relative_keys":["bad1","blank2"]})"));
  const std::string joined = "image 1: not found: bad1\nimage 2: no model-visible image";
  EXPECT_EQ(mtest::TextOf(out), prompt::ViewImageVisionFailedResp(joined));
  EXPECT_EQ(f.end(), R"({"err":)" + base::json::Quote(joined) + R"(,"paths":["bad1","blank2"]})");

  // The error hook words it instead; a plain-form call with a resolver sends paths.
  refsFixture hooked(true);
  hooked.tool.BatchRefs = false;
  hooked.tool.Presentation.Error = [](const base::Error& e) { return "hook: " + e.Text(); };
  out = hooked.tool.Call(hooked.ch, mtest::Args(R"({"paths":["bad-a.png"]})"));
  EXPECT_EQ(mtest::TextOf(out), "hook: image 1: not found: bad-a.png");
  EXPECT_EQ(hooked.resolver->Seen(), std::vector<std::string>{"path bad-a.png 1/1 main_model"});
}

TEST(ViewImageResolved, ACancelledRunKeepsItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  refsFixture f(true);
  extagent::testing::EventChannel ch(ctx);
  auto out = f.tool.Call(ch, mtest::Args(R"({"relative_keys":["k1"]})"));
  EXPECT_TRUE(base::Is(out.Err, base::Canceled)) << out.Err.Text();
  EXPECT_TRUE(f.resolver->Seen().empty());
}

}  // namespace
}  // namespace adk::extagent::toolpack::media
