#include <gtest/gtest.h>

#include "testsupport/ok.h"
#include "unified-tracing/sdk/pipeline/budget.h"

namespace unified_tracing::sdk::pipeline {
namespace {

namespace scv = ::unified_tracing::sdk::conventions;

// markSanitizer shows which texts went through masking.
struct markSanitizer final : sanitize::Sanitizer {
  std::string Sanitize(std::string_view text) const override { return "M(" + std::string(text) + ")"; }
};

scv::ChatMessage selMsg(const std::string& role, std::vector<scv::Part> parts, const std::string& name = "") {
  return {.Role = role, .Parts = std::move(parts), .Name = name};
}

std::string pngURL(size_t base64Chars) { return "data:image/png;base64," + std::string(base64Chars, 'A'); }

TEST(SelectiveSanitizeTest, InlineImagesGoFromUserAndSystemText) {
  const markSanitizer mark;
  const std::string text = "see " + pngURL(4096) + " here";
  struct Case {
    std::string role;
    std::string want;
  } cases[] = {
      {"user", "M(see <image/png base64 ~3KB> here)"},  // masked, then the image replaced
      {"assistant", "M(" + text + ")"},
      {"system", "see <image/png base64 ~3KB> here"},
  };
  for (const auto& c : cases) {
    auto parts = internal::sanitizeParts({scv::TextPart{.Content = text}}, c.role != "system", c.role, &mark);
    EXPECT_EQ(std::get<scv::TextPart>(parts[0]).Content, c.want) << c.role;
  }
  EXPECT_EQ(RedactBase64DataURLs("a " + pngURL(99)), "a " + pngURL(99));
  EXPECT_EQ(RedactBase64DataURLs("data:image/" + std::string(21, 'x') + ";base64," + std::string(200, 'A')),
            "data:image/" + std::string(21, 'x') + ";base64," + std::string(200, 'A'));
  EXPECT_EQ(RedactBase64DataURLs(pngURL(100) + "!" + "data:image/jpeg;base64," + std::string(2048, 'B')),
            "<image/png base64 ~0KB>!<image/jpeg base64 ~1KB>");
}

TEST(SelectiveSanitizeTest, ExemptToolsAndStructuredValuesStayUnmasked) {
  auto s = std::make_shared<markSanitizer>();
  const scv::InputMessages msgs{
      selMsg("tool", {scv::TextPart{.Content = "t"}, scv::ToolCallResponsePart{.ID = "c1", .Response = std::string("r")}}, "calc"),
      selMsg("tool", {scv::TextPart{.Content = "t"}, scv::ReasoningPart{.Content = "why"},
                      scv::ToolCallResponsePart{.ID = "c2", .Response = std::string("r")}},
             "web"),
      selMsg("assistant", {scv::ToolCallRequestPart{.ID = "c1", .Name = "calc", .Arguments = scv::RawJSON{R"({"q":"tel 13812345678"})"}},
                           scv::ToolCallRequestPart{.ID = "c2", .Name = "web", .Arguments = std::string("q=1")}}),
      selMsg("system", {scv::TextPart{.Content = "sys"}}),
  };
  auto out = internal::encodeInputMessagesSelective(msgs, s.get(), {"calc"});
  ASSERT_OK(out);
  EXPECT_EQ(*out,
            R"j([{"role":"tool","parts":[{"type":"text","content":"t"},{"type":"tool_call_response","id":"c1","response":"r"}],"name":"calc"},)j"
            R"j({"role":"tool","parts":[{"type":"text","content":"M(t)"},{"type":"reasoning","content":"M(why)"},{"type":"tool_call_response","id":"c2","response":"M(r)"}],"name":"web"},)j"
            R"j({"role":"assistant","parts":[{"type":"tool_call","id":"c1","name":"calc","arguments":{"q":"tel 13812345678"}},{"type":"tool_call","id":"c2","name":"web","arguments":"M(q=1)"}]},)j"
            R"j({"role":"system","parts":[{"type":"text","content":"sys"}]}])j");
  EXPECT_EQ(msgs[1].Parts->size(), 3u);
  EXPECT_EQ(std::get<scv::TextPart>(msgs[1].Parts->front()).Content, "t");  // the caller's records stay as they were
  // Without a sanitizer only the images go; a rebuilt text part gets its type back.
  auto parts = internal::sanitizeParts({scv::TextPart{.Type = "", .Content = pngURL(200)}, scv::FilePart{.Type = "file"}}, true,
                                       "user", nullptr);
  EXPECT_EQ(parts[0], scv::Part(scv::TextPart{.Content = "<image/png base64 ~0KB>"}));
  EXPECT_EQ(parts[1], scv::Part(scv::FilePart{.Type = "file"}));
  EXPECT_EQ(*internal::encodeOutputMessagesSelective({}, s.get(), {}), "");
}

TEST(ToolOutputCapTest, KeepsHeadMarkerAndTailWithinTheCap) {
  const std::string exact(200000, 'a');
  EXPECT_EQ(CapToolOutputJSON(exact), (std::pair<std::string, bool>{exact, false}));
  std::string over = std::string(100000, 'h') + "X" + std::string(100000, 't');
  auto [capped, cut] = CapToolOutputJSON(over);
  EXPECT_TRUE(cut);
  EXPECT_EQ(capped, std::string(99986, 'h') + "…[truncated]" + std::string(100000, 't'));
  // A tail that would start inside a character starts at the next one.
  std::string wide = std::string(150000, 'h') + "中" + std::string(99998, 't');
  auto [w, wcut] = CapToolOutputJSON(wide);
  EXPECT_TRUE(wcut);
  EXPECT_TRUE(w.ends_with("…[truncated]" + std::string(99998, 't')));
  EXPECT_LE(w.size(), 200000u);
}

}  // namespace
}  // namespace unified_tracing::sdk::pipeline
