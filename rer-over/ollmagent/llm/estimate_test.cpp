#include "rer-over/ollmagent/llm/estimate.h"

#include <gtest/gtest.h>

#include <limits>

#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm {
namespace estimate_test {

TEST(StringTokenLength, WeighsEachClassOfCharacter) {
  const auto tok = NewTokenizer("any");
  struct Case {
    std::string text;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"", 0},
           {"hello world", 3},    // 10 letters; the blank between two letters is free
           {"hello, world", 5},   // 3.0 + 1.0 (comma) + 0.7 (blank after a comma) = 4.7
           {" hi", 1},            // a blank at the start counts: 0.7 + 0.6
           {"中", 1},             // 0.6
           {"中文", 1},           // 1.2
           {"中文字", 2},         // 1.8
           {"123", 3},            // decimal digits
           {"٣٤", 2},             // Arabic-Indic digits are Nd too
           {"\n\n\n", 2},         // 1.8
           {"é", 1},              // a letter above ASCII counts as other
           {"\xff", 1},           // an invalid byte is U+FFFD, a symbol
           {"a  b", 2},           // neither blank has letters on both sides: 0.6 + 1.4
       }) {
    EXPECT_EQ(tok->StringTokenLength(c.text), c.want) << c.text;
  }
}

TEST(NewTokenizer, EveryInstanceEstimatesAlike) {
  for (const char* name : {"Doubao-Seed-1.8", "deepseek-chat", "DOUBAO-X", ""}) {
    const auto tok = NewTokenizer(name);
    EXPECT_EQ(tok->StringTokenLength("hello, world"), 5) << name;
    EXPECT_EQ(tok->ImageTokenLength("png bytes"), 4096) << name;
  }
  EXPECT_NE(NewTokenizer("deepseek-chat"), NewTokenizer("Doubao-Seed-1.8"));
  EXPECT_EQ(NewTokenizer("doubao-x"), NewTokenizer("Doubao-Seed-1.8"));
  EXPECT_EQ(NewTokenizer("DOUBAO-X"), NewTokenizer("other"));
}

TEST(InputTokenLength, CountsMessageTextsAndToolDescriptions) {
  Parameters p;
  p.Tools.push_back(FunctionTool{.Type = "function", .Function = {.Name = "ignored_name", .Description = "hello world", .Parameters = {}}, .CacheEnabled = false});
  Message withReasoning = UserMessage("中文字");
  withReasoning.ReasoningContent = "not counted at all";
  EXPECT_EQ(NewTokenizer("x")->InputTokenLength({UserMessage("hello, world"), withReasoning}, p), 5 + 2 + 3);
}

TEST(RetryAfterMsFromHeader, ReadsSecondsAndDates) {
  base::FakeClock clock(std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(250));
  struct Case {
    std::string value;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"2", 2000},
           {" 2 ", 2000},
           {"+3", 3000},
           {"0", 0},
           {"-5", 0},
           {"1.5", 0},
           {"", 0},
           {"soon", 0},
           {"Tue, 14 Nov 2023 22:13:30 GMT", 9750},      // ten seconds after the whole second
           {"Tuesday, 14-Nov-23 22:13:30 GMT", 9750},
           {"Tue Nov 14 22:13:30 2023", 9750},
           {"Tue, 14 Nov 2023 22:13:00 GMT", 0},          // in the past
           {"9223372036854775", 9223372036854775000},     // the largest that fits
           {"9223372036854776", std::numeric_limits<int64_t>::max()},
           {"99999999999999999999", std::numeric_limits<int64_t>::max()},
           {"-99999999999999999999", 0},
       }) {
    Header h;
    h.Set("Retry-After", c.value);
    EXPECT_EQ(RetryAfterMsFromHeader(&h, clock), c.want) << c.value;
  }
  EXPECT_EQ(RetryAfterMsFromHeader(nullptr, clock), 0);
  Header none;
  EXPECT_EQ(RetryAfterMsFromHeader(&none, clock), 0);
}

TEST(SupportsImageEdit, OnlyTheEditModelBareOrUnderDoubao) {
  EXPECT_TRUE(SupportsImageEdit("Doubao-image-seedream-v5.0-pro"));
  EXPECT_TRUE(SupportsImageEdit(" doubao/Doubao-image-seedream-v5.0-pro "));
  EXPECT_TRUE(SupportsImageEdit("/Doubao-image-seedream-v5.0-pro"));
  EXPECT_FALSE(SupportsImageEdit("Doubao/Doubao-image-seedream-v5.0-pro"));
  EXPECT_FALSE(SupportsImageEdit("Doubao-image-seedream-v4.5"));
  EXPECT_FALSE(SupportsImageEdit("  "));
}

TEST(ValidateImageEditRequest, ChecksInOrder) {
  auto valid = [] {
    return ImageEditRequest{.Model = "m", .Prompt = "p", .Images = {"a.png"}};
  };
  struct Case {
    std::string label;
    std::function<void(ImageEditRequest&)> edit;
    std::string want;
  };
  const std::vector<Case> cases{
      {"valid", [](ImageEditRequest&) {}, ""},
      {"no model before anything else",
       [](ImageEditRequest& r) {
         r.Model = " ";
         r.Prompt = "";
       },
       "image edit model is required"},
      {"no prompt", [](ImageEditRequest& r) { r.Prompt = "\t"; }, "image edit prompt is required"},
      {"no images", [](ImageEditRequest& r) { r.Images.clear(); }, "image edit requires at least one input image"},
      {"blank second image", [](ImageEditRequest& r) { r.Images = {"a", " ", ""}; }, "image edit input image 1 is empty"},
      {"negative", [](ImageEditRequest& r) { r.Width = -1; }, "image edit size must not be negative"},
      {"width only", [](ImageEditRequest& r) { r.Width = 512; }, "image edit size requires both width and height"},
      {"layers with one image", [](ImageEditRequest& r) { r.LayerDecomposition = true; }, ""},
      {"layers with a size",
       [](ImageEditRequest& r) {
         r.LayerDecomposition = true;
         r.Width = r.Height = 512;
       },
       "layer decomposition does not accept an output size"},
  };
  for (const auto& c : cases) {
    ImageEditRequest r = valid();
    c.edit(r);
    base::Error err = ValidateImageEditRequest(r);
    if (c.want.empty()) {
      EXPECT_OK(err) << c.label;
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.label;
    }
  }
  ImageEditRequest two = valid();
  two.Images.push_back("b.png");
  two.LayerDecomposition = true;
  EXPECT_TRUE(base::Is(ValidateImageEditRequest(two), ErrLayerDecompositionImages));
}

}  // namespace estimate_test
}  // namespace rer_over::ollmagent::llm
