#include <gtest/gtest.h>

#include "adk/sandbox/errs/errs.h"
#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace quillo::core::runpipeline {
namespace {

namespace llm = rer_over::ollmagent::llm;

base::Error modelError(std::string code, std::string message = "") {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return llm::NewError(e);
}

TEST(RunTerminalDetail, ModelCodeIsCutWithAMarker) {
  auto d = buildTerminalErrorDetail(base::Errorf("call: %w", modelError(std::string(300, 'C'))), "");
  EXPECT_EQ(d.Code, std::string(128, 'C') + "...[truncated]");
  EXPECT_EQ(buildTerminalErrorDetail(modelError("RateLimit"), "").Code, "RateLimit");
  EXPECT_EQ(buildTerminalErrorDetail(base::New("plain"), "").Code, "");
}

TEST(RunTerminalDetail, ChainIsDepthFirstWithEachErrorOnce) {
  const base::Error shared = base::New("disk full");
  const base::Error joined = base::Join(base::Errorf("a: %w", shared), shared, base::New("b"));
  EXPECT_EQ(terminalErrorChain(joined),
            (std::vector<std::string>{joined.Text(), "a: disk full", "disk full", "b"}));

  // A wrapped model error is listed with its own trimmed message.
  const base::Error wrapped = base::Errorf("agent run: %w", modelError("X", "  upstream said no \n"));
  auto chain = terminalErrorChain(wrapped);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1], "upstream said no");

  base::Error deep = base::New("root");
  for (int i = 0; i < 20; ++i) deep = base::Errorf("level %d: %w", i, deep);
  chain = terminalErrorChain(deep);
  ASSERT_EQ(chain.size(), 16u);
  EXPECT_TRUE(chain[0].starts_with("level 19: "));
}

TEST(RunTerminalDetail, StaysWithinItsLimits) {
  // Sixteen long distinct errors: each entry is cut to 1,024 bytes and the chain is shortened
  // until the whole detail fits in 16,384 bytes.
  base::Error err = base::New(std::string(3000, 'r'));
  for (int i = 0; i < 15; ++i) err = base::Errorf("%s %w", std::string(1500, 'a' + i), err);
  auto d = buildTerminalErrorDetail(err, std::string(10000, 's'));
  EXPECT_LE(d.Message.size(), 2048u);
  EXPECT_LE(d.Stack.size(), 8192u);
  for (const auto& entry : d.Chain) EXPECT_LE(entry.size(), 1024u);
  EXPECT_FALSE(d.Chain.empty());
  EXPECT_LT(d.Chain.size(), 16u);
  nlohmann::json j = {{"kind", d.Kind}, {"type", d.Type}, {"message", d.Message}, {"chain", d.Chain},
                      {"stack", d.Stack}};
  EXPECT_LE(base::json::Marshal(j).size(), 16384u);
  // A cut inside a character keeps only whole characters.
  EXPECT_EQ(truncateTerminal("ab\xe4\xb8\xad", 4), "ab");
  EXPECT_EQ(truncateTerminal("abc", 3), "abc");
}

TEST(RunTerminalDetail, TheAgentKitsGenerationLimitIsMaxGeneration) {
  auto limit = adk::sandbox::errs::New(adk::sandbox::errs::Code::MaxGenerationExceeded, "too many turns");
  EXPECT_EQ(classifyRunError(base::Errorf("agent run: %w", limit), "direct"), "max_generation");
  // Only the first coded error of the chain counts.
  auto other = adk::sandbox::errs::Wrap(static_cast<adk::sandbox::errs::Code>(3), "other", limit);
  EXPECT_EQ(classifyRunError(other, "direct"), "runtime_error");
}

TEST(AnswerAccumulatorLimits, TextStopsAt32000CodePoints) {
  AnswerAccumulator a;
  auto answer = [&](const std::string& id, const std::string& text) {
    a.Observe(RunUIEvent("component.start", base::Sprintf(R"({"id":"%s","type":"c_text"})", id)));
    a.Observe(RunUIEvent("component.content", R"({"id":")" + id + R"(","delta":)" + base::json::Quote(text) + "}"));
    a.Observe(RunUIEvent("component.end", base::Sprintf(R"({"id":"%s"})", id)));
  };
  std::string first;
  for (int i = 0; i < 20000; ++i) first += "\xe4\xb8\xad";  // 20,000 three-byte characters
  answer("c1", first);
  answer("c2", std::string(20000, 'b'));
  EXPECT_EQ(a.Text(), first + "\n" + std::string(11999, 'b'));
}

TEST(AnswerAccumulatorLimits, ARestartedComponentStartsItsTextAgain) {
  AnswerAccumulator a;
  a.Observe(RunUIEvent("component.start", R"({"id":"c1","type":"c_text"})"));
  a.Observe(RunUIEvent("component.content", R"({"id":"c1","delta":"old"})"));
  a.Observe(RunUIEvent("component.start", R"({"id":"c1","type":"c_text"})"));
  a.Observe(RunUIEvent("component.content", R"({"id":"c1","delta":" new "})"));
  a.Observe(RunUIEvent("component.end", R"({"id":"c1"})"));
  a.Observe(RunUIEvent("component.start", R"({"id":"c2","type":"c_text"})"));
  a.Observe(RunUIEvent("component.content", R"({"id":"c2","delta":"streamed"})"));
  a.Observe(RunUIEvent("component.end", R"({"id":"c2","full_content":"final"})"));
  EXPECT_EQ(a.Text(), "new\nfinal");
}

}  // namespace
}  // namespace quillo::core::runpipeline
