#include "rer-over/ollmagent/dsml_scrub.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/strings.h"
#include "rer-over/ollmagent/llm/metrics/metrics.h"
#include "rer-over/pkg/metrics/api/recording.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent {
namespace {

const std::string kBlock =
    "<｜｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n<｜DSML｜parameter "
    "name=\"q\">x</｜DSML｜parameter>\n"
    "</｜DSML｜invoke>\n</｜DSML｜tool_calls>";
const std::string kClosing = "</｜DSML｜parameter>\n</｜DSML｜invoke> </｜DSML｜tool_calls>";

TEST(DSMLScrub, Texts) {
  struct scrubCase {
    const char* name;
    std::string in;
    std::string out;
    std::vector<std::string> removed;
  };
  const scrubCase cases[] = {
      {"no DSML, even with the bar", "a ｜ b <｜x｜>", "a ｜ b <｜x｜>", {}},
      {"block in the middle", "before " + kBlock + " after", "before  after", {kBlock}},
      {"cut-off tail", "answer <｜DSML｜invo", "answer ", {"<｜DSML｜invo"}},
      {"stray tags",
       "x</｜DSML｜invoke>y<｜DSML_request｜｜z",
       "xyz",
       {"</｜DSML｜invoke>", "<｜DSML_request｜｜"}},
      {"block then fragment", kBlock + "<｜DSML｜parameter a>", "", {kBlock, "<｜DSML｜parameter a>"}},
      {"the word alone", "DSML is a markup", "DSML is a markup", {}},
  };
  for (const auto& c : cases) {
    auto got = internal::scrubDSMLText(c.in);
    EXPECT_EQ(got.Text, c.out) << c.name;
    EXPECT_EQ(got.Removed, c.removed) << c.name;
  }
}

TEST(DSMLScrub, LogCuts) {
  std::string head;
  for (int i = 0; i < 1100; ++i) head += "中";
  EXPECT_EQ(internal::cutHead(head), std::string(head, 0, 1024 * 3) + "<truncated>");
  EXPECT_EQ(internal::cutHead("short"), "short");
  EXPECT_EQ(internal::cutTail(head), "<truncated>" + std::string(head, 76 * 3));
  EXPECT_EQ(internal::cutTail("short"), "short");
}

llm::Message assistant(std::string text, bool toolCall = false) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  if (toolCall)
    m.ToolCalls = {llm::ToolCall{.Type = "function", .ID = "c", .Index = 0, .Function = {"f", "{}"}}};
  return m;
}

// The metrics backend is process-wide and set once: the counted behaviours are one test.
TEST(DSMLScrubProcessor, PostProcessRejectsClosedLeaksAndScrubsTheRest) {
  auto counter = std::make_shared<pkg::metrics::api::RecordingFactory>();
  const bool counting = !pkg::metrics::api::SetBackend(counter);
  auto p = NewDSMLScrubMessageProcessor("ds");
  const auto ctx = base::Context::Background();

  llm::ProcessedMessages rejected;
  std::string log = testsupport::CaptureLog([&] {
    rejected = p->PostProcess(ctx, {llm::UserMessage("q"), assistant("I call " + kClosing)});
  });
  ASSERT_TRUE(rejected.Err);
  const auto* e = base::As<llm::Error>(rejected.Err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "DSMLLeakClosed");
  EXPECT_EQ(e->Message, "closed DSML leak detected");
  EXPECT_EQ(e->InnerErr.Text(), "closed DSML leak in generated content, tool call likely not executed");
  EXPECT_EQ(rejected.Messages.back().Text(), "I call " + kClosing);
  EXPECT_NE(log.find("DSMLClosedLeakDetected: I call"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("model":"ds")"), std::string::npos) << log;

  auto withCalls = p->PostProcess(ctx, {assistant("ok " + kClosing, true)});
  EXPECT_OK(withCalls.Err);
  EXPECT_EQ(withCalls.Messages.back().Text(), "ok \n ");

  auto opening = p->PostProcess(ctx, {assistant("x<｜｜DSML｜tool_calls>\n<｜DSML｜invoke")});
  EXPECT_OK(opening.Err);
  EXPECT_EQ(opening.Messages.back().Text(), "x\n");

  std::string scrubLog = testsupport::CaptureLog([&] {
    auto user = p->PostProcess(ctx, {assistant("a"), llm::UserMessage(kClosing)});
    EXPECT_OK(user.Err);
    EXPECT_EQ(user.Messages.back().Text(), kClosing);
    auto clean = p->PostProcess(ctx, {assistant("plain")});
    EXPECT_OK(clean.Err);
  });
  EXPECT_EQ(scrubLog, "");

  if (counting) {
    std::vector<std::string> leaks;
    for (auto& line : counter->Take())
      if (line.find("webdesk_llm_dsml_leak_detect_total") != std::string::npos) leaks.push_back(line);
    EXPECT_EQ(leaks, (std::vector<std::string>{"add webdesk_llm_dsml_leak_detect_total 1 {ds,closing}",
                                               "add webdesk_llm_dsml_leak_detect_total 1 {ds,closing}",
                                               "add webdesk_llm_dsml_leak_detect_total 1 {ds,opening}"}));
  }
}

TEST(DSMLScrubProcessor, PreProcessCleansAssistantMessagesOnly) {
  auto p = NewDSMLScrubMessageProcessor("ds");
  llm::Message multi;
  multi.Role = llm::Role::Assistant;
  auto image = llm::MakeContent<llm::ImageContent>("u");
  multi.Content = llm::MakeContent<llm::MultimodalContent>(
      std::vector<llm::ContentPtr>{llm::MakeContent<llm::TextContent>("t<｜DSML｜invoke>"), image});
  const std::vector<llm::Message> in = {llm::UserMessage("<｜DSML｜x>"), assistant("a" + kBlock + "b"), multi,
                                        assistant("clean")};
  llm::ProcessedMessages out;
  std::string log = testsupport::CaptureLog([&] { out = p->PreProcess(base::Context::Background(), in); });
  EXPECT_OK(out.Err);
  ASSERT_EQ(out.Messages.size(), 4u);
  EXPECT_EQ(out.Messages[0].Text(), "<｜DSML｜x>");
  EXPECT_EQ(out.Messages[1].Text(), "ab");
  auto parts = llm::ContentAs<llm::MultimodalContent>(out.Messages[2].Content)->Parts;
  EXPECT_EQ(parts[0]->Text(), "t");
  EXPECT_EQ(parts[1], image);
  EXPECT_EQ(out.Messages[3].Content, in[3].Content);
  // The log writes < as \u003c.
  EXPECT_NE(log.find(R"(DSMLLeakScrubbed removed: \u003c｜｜DSML｜tool_calls)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(\u003c｜DSML｜invoke\u003e")"), std::string::npos) << log;
}

TEST(DSMLScrubProcessor, LongRemovalsAreLoggedCut) {
  std::string leaky;
  for (int i = 0; i < 200; ++i) leaky += "x</｜DSML｜invoke>";
  llm::ProcessedMessages out;
  std::string log = testsupport::CaptureLog([&] {
    out = NewDSMLScrubMessageProcessor("ds")->PreProcess(base::Context::Background(), {assistant(leaky)});
  });
  EXPECT_EQ(out.Messages[0].Text(), std::string(200, 'x'));
  // A removed tag and its separating blank are 16 code points: 1,024 of them are 64 tags and blanks.
  std::string pieces;
  for (int i = 0; i < 64; ++i) pieces += R"(\u003c/｜DSML｜invoke\u003e )";
  const std::string want = "DSMLLeakScrubbed removed: " + pieces + R"(\u003ctruncated\u003e")";
  EXPECT_NE(log.find(want), std::string::npos) << log;
}

}  // namespace
}  // namespace rer_over::ollmagent
