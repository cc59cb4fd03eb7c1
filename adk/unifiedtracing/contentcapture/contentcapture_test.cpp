#include "adk/unifiedtracing/contentcapture/contentcapture.h"

#include <gtest/gtest.h>

#include "unified-tracing/sdk/encrypt/encrypt_testing.h"

namespace adk::unifiedtracing::contentcapture {
namespace {

namespace ccv = ::unified_tracing::sdk::conventions;

// upperSanitizer writes its text in capitals, so a test sees what was sanitized.
struct upperSanitizer final : Sanitizer {
  std::string Sanitize(const base::Context&, std::string_view text) const override {
    std::string s(text);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

const base::Context kCaptureCtx = base::Context::Background();

std::string onlyText(const std::vector<otel::Attribute>& attrs, const std::string& key) {
  EXPECT_EQ(attrs.size(), 1u);
  if (attrs.size() != 1) return "";
  EXPECT_EQ(attrs[0].Key, key);
  const auto* s = std::get_if<std::string>(&attrs[0].Value);
  return s ? *s : std::string();
}

ccv::ChatMessage textMessage(std::string role, std::string text) {
  return {.Role = std::move(role),
          .Parts = std::vector<ccv::Part>{ccv::TextPart{.Content = std::move(text)}}};
}

TEST(ContentCapture, RolesDecideWhatIsSanitized) {
  const ccv::InputMessages msgs{textMessage("system", "s"), textMessage("user", "u"),
                                textMessage("assistant", "a"), textMessage("tool", "t")};
  struct row {
    std::optional<std::vector<std::string>> roles;
    std::string want;
  };
  for (const auto& c : std::vector<row>{
           {std::nullopt, R"([{"parts":[{"content":"s","type":"text"}],"role":"system"},)"
                          R"({"parts":[{"content":"U","type":"text"}],"role":"user"},)"
                          R"({"parts":[{"content":"A","type":"text"}],"role":"assistant"},)"
                          R"({"parts":[{"content":"T","type":"text"}],"role":"tool"}])"},
           {std::vector<std::string>{}, R"([{"parts":[{"content":"s","type":"text"}],"role":"system"},)"
                                        R"({"parts":[{"content":"u","type":"text"}],"role":"user"},)"
                                        R"({"parts":[{"content":"a","type":"text"}],"role":"assistant"},)"
                                        R"({"parts":[{"content":"t","type":"text"}],"role":"tool"}])"},
           {std::vector<std::string>{"system"},
            R"([{"parts":[{"content":"S","type":"text"}],"role":"system"},)"
            R"({"parts":[{"content":"u","type":"text"}],"role":"user"},)"
            R"({"parts":[{"content":"a","type":"text"}],"role":"assistant"},)"
            R"({"parts":[{"content":"t","type":"text"}],"role":"tool"}])"},
       }) {
    SpanCaptureOptions o{
        .CaptureInput = true, .Sanitizer = std::make_shared<upperSanitizer>(), .SanitizeRoles = c.roles};
    EXPECT_EQ(onlyText(InputMessagesAttributes(kCaptureCtx, msgs, o), "gen_ai.input.messages"), c.want);
  }
  SpanCaptureOptions off{.CaptureOutput = true, .Sanitizer = std::make_shared<upperSanitizer>()};
  EXPECT_TRUE(InputMessagesAttributes(kCaptureCtx, msgs, off).empty());
  EXPECT_TRUE(ToolInputAttributes(kCaptureCtx, "{}", false, off).empty());
  SpanCaptureOptions on{.CaptureInput = true};
  EXPECT_TRUE(InputMessagesAttributes(kCaptureCtx, {}, on).empty());
}

TEST(ContentCapture, ToolsListedAsExemptKeepTheirTextsInsideSanitizedMessages) {
  ccv::InputMessages msgs{
      {.Role = "assistant",
       .Parts =
           std::vector<ccv::Part>{
               ccv::TextPart{.Content = "go"},
               ccv::ToolCallRequestPart{
                   .ID = "c1", .Name = "safe", .Arguments = ccv::RawJSON{R"({"q":"keep"})"}},
               ccv::ToolCallRequestPart{
                   .ID = "c2", .Name = "other", .Arguments = ccv::RawJSON{R"({"q":"mask"})"}}}},
      // No name: the result is matched to its call by the id.
      {.Role = "tool",
       .Parts = std::vector<ccv::Part>{ccv::ToolCallResponsePart{.ID = "c1", .Response = "kept"}}},
      {.Role = "tool",
       .Parts = std::vector<ccv::Part>{ccv::ToolCallResponsePart{.ID = "c2", .Response = "masked"}}}};
  SpanCaptureOptions o{.CaptureInput = true,
                       .Sanitizer = std::make_shared<upperSanitizer>(),
                       .SkipSanitizeToolInputs = {"safe"},
                       .SkipSanitizeToolOutputs = {"safe"}};
  EXPECT_EQ(onlyText(InputMessagesAttributes(kCaptureCtx, msgs, o), "gen_ai.input.messages"),
            R"([{"parts":[{"content":"GO","type":"text"},)"
            R"({"arguments":{"q":"keep"},"id":"c1","name":"safe","type":"tool_call"},)"
            R"({"arguments":{"q":"MASK"},"id":"c2","name":"other","type":"tool_call"}],"role":"assistant"},)"
            R"({"parts":[{"id":"c1","response":"kept","type":"tool_call_response"}],"role":"tool"},)"
            R"({"parts":[{"id":"c2","response":"MASKED","type":"tool_call_response"}],"role":"tool"}])");
  EXPECT_EQ(onlyText(NamedToolInputAttributes(kCaptureCtx, "safe", R"({"q":"x"})", o), "gen_ai.tool.input"),
            R"({"q":"x"})");
  EXPECT_EQ(onlyText(NamedToolInputAttributes(kCaptureCtx, "other", R"({"q":"x"})", o), "gen_ai.tool.input"),
            R"({"q":"X"})");
}

TEST(ContentCapture, Base64DataBecomesASizePlaceholder) {
  const std::string payload(4096, 'A');
  ccv::InputMessages msgs{
      {.Role = "user",
       .Parts = std::vector<ccv::Part>{
           ccv::BlobPart{.MimeType = "image/png", .Modality = "image", .Content = payload},
           ccv::BlobPart{.Modality = "image", .Content = payload}}}};
  SpanCaptureOptions o{.CaptureInput = true};
  EXPECT_EQ(
      onlyText(InputMessagesAttributes(kCaptureCtx, msgs, o), "gen_ai.input.messages"),
      R"([{"parts":[{"content":"\u003cimage/png base64 ~3KB\u003e","mime_type":"image/png",)"
      R"("modality":"image","type":"blob"},)"
      R"({"content":"\u003cblob base64 ~3KB\u003e","modality":"image","type":"blob"}],"role":"user"}])");

  const std::string short99 = "see data:image/png;base64," + std::string(99, 'Q') + " end";
  EXPECT_EQ(RedactBase64DataURLs(short99), short99);
  EXPECT_EQ(RedactBase64DataURLs("see data:application/pdf;base64," + std::string(2000, 'Q') + "== end"),
            "see <application/pdf base64 ~1KB> end");
  // Sanitizing off: the data URL goes all the same.
  SpanCaptureOptions out{.CaptureOutput = true};
  EXPECT_EQ(onlyText(ToolOutputAttributes(kCaptureCtx, "data:image/jpeg;base64," + std::string(100, 'z'),
                                          true, out),
                     "gen_ai.tool.output"),
            "<image/jpeg base64 ~0KB>");
}

TEST(ContentCapture, ToolJSONIsStoredCompactSortedAndMasked) {
  SpanCaptureOptions plain{.CaptureInput = true};
  EXPECT_EQ(
      onlyText(ToolInputAttributes(kCaptureCtx, R"({"b": 1.50, "a": [true, null, "x<y"]})", false, plain),
               "gen_ai.tool.input"),
      R"({"a":[true,null,"x\u003cy"],"b":1.50})");
  SpanCaptureOptions pii{.CaptureInput = true,
                         .Sanitizer = FromTextSanitizer(::unified_tracing::sdk::sanitize::NewPIISanitizer())};
  EXPECT_EQ(onlyText(ToolInputAttributes(kCaptureCtx, R"({"phone":13812345678,"n":7})", false, pii),
                     "gen_ai.tool.input"),
            R"({"n":7,"phone":"138****5678"})");
  // Not JSON: captured as text.
  EXPECT_EQ(onlyText(ToolInputAttributes(kCaptureCtx, "tel 13812345678 {", false, pii), "gen_ai.tool.input"),
            "tel 138****5678 {");
}

TEST(ContentCapture, TextsOverTheBudgetKeepAPreviewDigestAndLength) {
  auto three = BudgetTextAttributes("k", "ééééé12345", 4);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], otel::StringAttribute("k.preview", "éééé"));
  EXPECT_EQ(three[1].Key, "k.sha256");
  EXPECT_EQ(std::get<std::string>(three[1].Value),
            "e05e9d1c695451830e74cdf994e19fb959ff35f487dccf348b4bd23e81b4da55")
      << "sha256 of the whole text";
  EXPECT_EQ(three[2], otel::Int64Attribute("k.chars", 10));
  EXPECT_EQ(BudgetTextAttributes("k", "ééééé12345", 10),
            (std::vector{otel::StringAttribute("k", "ééééé12345")}));
  EXPECT_EQ(BudgetTextAttributes("k", "abc", 0), (std::vector{otel::StringAttribute("k", "abc")}));
}

TEST(ContentCapture, ContentToBeSealedIsNeverStoredReadable) {
  EXPECT_EQ((SpanCaptureOptions{.EncryptEnabled = true}).Validate().Text(),
            "contentcapture: EncryptEnabled requires an Encryptor");
  EXPECT_FALSE((SpanCaptureOptions{}).Validate());
  SpanCaptureOptions noEncryptor{.CaptureInput = true, .EncryptEnabled = true};
  EXPECT_TRUE(ToolInputAttributes(kCaptureCtx, "x", false, noEncryptor).empty());

  namespace etest = ::unified_tracing::sdk::encrypt::testing;
  auto keys = std::make_shared<etest::FixedKeyProvider>();
  SpanCaptureOptions sealed{.CaptureInput = true,
                            .EncryptEnabled = true,
                            .Encryptor = ::unified_tracing::sdk::encrypt::NewEncryptor(keys, "svc", "1"),
                            .UserID = "u1"};
  // The native cipher is missing here: the seal fails and nothing is captured.
  EXPECT_TRUE(ToolInputAttributes(kCaptureCtx, "secret", false, sealed).empty());
  etest::ScopedCipher cipher;
  auto attrs = ToolInputAttributes(kCaptureCtx, "secret", false, sealed);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_TRUE(attrs[0].Key.ends_with(".s")) << attrs[0].Key;
}

}  // namespace
}  // namespace adk::unifiedtracing::contentcapture
