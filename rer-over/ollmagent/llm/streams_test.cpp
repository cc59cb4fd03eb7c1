#include "rer-over/ollmagent/llm/streams.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rer-over/ollmagent/llm/llm_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm {
namespace {

using testing::ErrPiece;
using testing::Finish;
using testing::Fragment;
using testing::ScriptedStream;
using testing::TextPiece;

std::string repeatEnd(int32_t length, double threshold, const std::string& text, std::string* log = nullptr) {
  int closes = 0;
  auto d = NewLLMAgentRepeatDetector(
      std::make_unique<ScriptedStream>(std::vector<Piece>{TextPiece(text)}, &closes), length, threshold);
  Piece p;
  std::string captured = testsupport::CaptureLog([&] { p = d->Delta(); });
  if (log) *log = captured;
  EXPECT_OK(d->Close());
  EXPECT_EQ(closes, 1);
  if (!p.Err) return "passed:" + p.Message.Text();
  EXPECT_EQ(p.Message.Content, nullptr);
  if (auto f = FindFinishError(p.Err)) return f->ReasonText();
  return "error " + p.Err.Text();
}

TEST(LLMAgentRepeatDetector, StopsDegenerateText) {
  const std::string same(20, 'a');
  const std::string distinct = "abcdefghijklmnopqrst";
  std::string log;
  EXPECT_EQ(repeatEnd(10, 0.5, same, &log), "stop");
  EXPECT_NE(
      log.find("LLMAgentRepeatDetector break Detector Length And GetRepeatness: 20,0.09523809523809523"),
      std::string::npos)
      << log;
  EXPECT_EQ(repeatEnd(10, 0.5, distinct), "passed:" + distinct);
  EXPECT_EQ(repeatEnd(10, 0.5, std::string(10, 'a')), "passed:aaaaaaaaaa");
  EXPECT_EQ(repeatEnd(0, 0.5, same), "passed:" + same);
  EXPECT_EQ(repeatEnd(10, 0, same), "passed:" + same);
}

TEST(LLMAgentRepeatDetector, JudgesTheWholeAnswerAndPassesErrorsWithAnEmptyMessage) {
  std::vector<Piece> script;
  for (int i = 0; i < 4; ++i) script.push_back(TextPiece("aaaaa"));
  auto d = NewLLMAgentRepeatDetector(std::make_unique<ScriptedStream>(std::move(script)), 10, 0.5);
  EXPECT_OK(d->Delta().Err);
  EXPECT_OK(d->Delta().Err);  // n = 10: not yet judged
  Piece stop;
  (void)testsupport::CaptureLog([&] { stop = d->Delta(); });
  EXPECT_EQ(IsFinishError(stop.Err).value_or(FinishReason::None), FinishReason::Stop);
  EXPECT_EQ(d->Detector.Automaton->Length(), 0);  // reset at the stop

  auto boom = base::New("boom");
  auto e = NewLLMAgentRepeatDetector(
      std::make_unique<ScriptedStream>(std::vector<Piece>{ErrPiece(boom, TextPiece("kept?").Message)}), 10,
      0.5);
  auto p = e->Delta();
  EXPECT_EQ(p.Err, boom);
  EXPECT_EQ(p.Message.Content, nullptr);
}

TEST(AnomalyStream, Classification) {
  struct anomalyCase {
    const char* name;
    const char* reason;
    base::Error err;
    bool text, tools;
    const char* cls;
  };
  const anomalyCase cases[] = {
      {"stop after text", "stop", {}, true, false, ""},
      {"stop after tools", "stop", {}, false, true, ""},
      {"stop with nothing", "stop", {}, false, false, "not_output"},
      {"length", "length", {}, false, false, ""},
      {"content filter", "content_filter", {}, false, false, ""},
      {"network error", "", base::New("read: connection reset"), true, false, "not_stop"},
      {"cancelled", "", base::Errorf("read: %w", base::Canceled), false, false, ""},
      {"deadline", "", base::DeadlineExceeded, true, false, "not_stop"},
      {"unknown reason", "weird", {}, true, false, "not_stop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::anomalyClass(ParseFinishReason(c.reason), c.err, c.text, c.tools), c.cls) << c.name;
  }
}

TEST(AnomalyStream, NotesTheEndingAndLogsAnAbnormalOne) {
  Message stopPiece;
  stopPiece.FinishReason = FinishReason::Stop;
  std::unique_ptr<AnomalyStream> s;
  int closes = 0;
  const std::string log = testsupport::CaptureLog([&] {
    s = NewAnomalyStream(base::Context::Background(),
                         std::make_unique<ScriptedStream>(
                             std::vector<Piece>{Piece{stopPiece, {}}, ErrPiece(Finish("length"))}, &closes),
                         "m1");
    EXPECT_OK(s->Delta().Err);
    EXPECT_EQ(s->LastFinishReason, FinishReason::Stop);
    EXPECT_TRUE(s->Delta().Err);
    EXPECT_EQ(s->LastFinishReason, FinishReason::Length);
    EXPECT_OK(s->Close());
  });
  EXPECT_EQ(log, "");  // "length" is a normal end
  EXPECT_EQ(closes, 1);

  const std::string abnormal = testsupport::CaptureLog([&] {
    auto empty = NewAnomalyStream(
        base::Context::Background(),
        std::make_unique<ScriptedStream>(std::vector<Piece>{ErrPiece(Finish("stop"))}), "m2");
    EXPECT_TRUE(empty->Delta().Err);
    EXPECT_OK(empty->Close());
  });
  auto rec = base::json::Parse(base::TrimSpace(abnormal));
  ASSERT_OK(rec) << abnormal;
  EXPECT_EQ(base::json::TextMember(*rec, "msg"), "AIGCNotNormal");
  EXPECT_EQ(base::json::TextMember(*rec, "reason"), "not_output");
  EXPECT_EQ(base::json::TextMember(*rec, "model"), "m2");
  EXPECT_EQ(base::json::TextMember(*rec, "level"), "error");
}

class upperRedactor : public Redactor {
 public:
  std::string Redact(const base::Context&, std::string_view text) const override {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
};

Piece toolPiece(std::vector<ToolCall> calls, std::string reasoning = "") {
  Message m;
  m.Role = Role::Assistant;
  m.ToolCalls = std::move(calls);
  m.ReasoningContent = std::move(reasoning);
  return Piece{m, {}};
}

nlohmann::json aigcRecord(const std::string& log) {
  auto rec = base::json::Parse(base::TrimSpace(log));
  EXPECT_OK(rec) << log;
  return rec.value_or(nlohmann::json());
}

TEST(StreamLogger, LogsTheWholeAnswerOnceAtClose) {
  base::FakeClock clock;
  const auto start = clock.Now();
  auto ctx = WithRedactor(base::Context::Background(), std::make_shared<upperRedactor>());
  int closes = 0;
  std::string log = testsupport::CaptureLog([&] {
    auto s = NewStreamLogger(
        ctx,
        std::make_unique<ScriptedStream>(
            std::vector<Piece>{TextPiece("hel"), toolPiece({Fragment(0, "c", "f", "{\"a\"")}, "why"),
                               toolPiece({Fragment(0, "", "", ":1}")}), TextPiece("lo"),
                               ErrPiece(Finish("stop"))},
            &closes),
        start, &clock);
    ChatStream* outer = s->WithToolCallsProcessor(IndexBasedToolCallsProcessor());
    EXPECT_EQ(outer, s.get());
    auto r = ConsumeGenerate(std::move(s));
    (void)r;
    clock.Advance(std::chrono::milliseconds(1500));
  });
  // ConsumeGenerate closed the logger before the clock moved: the cost is what had passed by then.
  auto rec = aigcRecord(log);
  EXPECT_EQ(base::json::TextMember(rec, "msg"), "AIGC");
  EXPECT_EQ(base::json::TextMember(rec, "level"), "info");
  EXPECT_EQ(base::json::TextMember(rec, "text"), "HELLO");
  EXPECT_EQ(base::json::TextMember(rec, "reasoning_content"), "WHY");
  EXPECT_EQ(rec.value("cost_ms", -1), 0);
  ASSERT_TRUE(rec["tools"].is_array());
  ASSERT_EQ(rec["tools"].size(), 1u);
  EXPECT_EQ(rec["tools"][0]["function"]["arguments"], "{\"A\":1}");
  EXPECT_EQ(rec["tools"][0]["function"]["name"], "f");
  EXPECT_EQ(closes, 1);
}

TEST(StreamLogger, RawFragmentsWithoutAProcessorAndSecretsKeptOutWithoutARedactor) {
  base::FakeClock clock;
  const auto start = clock.Now();
  clock.Advance(std::chrono::milliseconds(42));
  std::string log = testsupport::CaptureLog([&] {
    auto s =
        NewStreamLogger(base::Context::Background(),
                        std::make_unique<ScriptedStream>(std::vector<Piece>{
                            TextPiece("use Authorization: Bearer abcdef0123456789abcdef"),
                            toolPiece({Fragment(0, "c", "f", "{")}), toolPiece({Fragment(0, "", "", "}")})}),
                        start, &clock);
    (void)ConsumeGenerate(std::move(s));
  });
  auto rec = aigcRecord(log);
  EXPECT_EQ(rec.value("cost_ms", -1), 42);
  EXPECT_EQ(rec["tools"].size(), 2u);
  EXPECT_EQ(base::json::TextMember(rec, "text").find("abcdef0123456789abcdef"), std::string::npos) << log;
}

TEST(Redaction, WithAndWithoutARedactor) {
  const auto plain = base::Context::Background();
  const std::vector<ToolCall> calls = {Fragment(0, "c", "f", "{\"k\":\"v\"}")};
  EXPECT_EQ(RedactString(plain, "abc"), "abc");
  EXPECT_EQ(RedactToolCalls(plain, calls), calls);

  auto r = std::make_shared<upperRedactor>();
  const auto ctx = WithRedactor(plain, r);
  EXPECT_EQ(RedactString(ctx, "abc"), "ABC");
  auto redacted = RedactToolCalls(ctx, calls);
  EXPECT_EQ(redacted[0].Function.Arguments, "{\"K\":\"V\"}");
  EXPECT_EQ(redacted[0].Function.Name, "f");

  auto image = MakeContent<ImageContent>("http://x/a.png");
  ContentPtr mixed = MakeContent<MultimodalContent>(std::vector<ContentPtr>{
      MakeContent<TextContent>("t"), image, MakeContent<DocumentContent>("s", "d")});
  auto out = RedactContent(ctx, r, mixed);
  auto parts = ContentAs<MultimodalContent>(out)->Parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]->Text(), "T");
  EXPECT_EQ(parts[1], image);
  EXPECT_EQ(ContentAs<DocumentContent>(parts[2])->Source, "s");
  EXPECT_EQ(parts[2]->Text(), "D");
  EXPECT_EQ(RedactContent(ctx, nullptr, mixed), mixed);
  EXPECT_EQ(RedactContent(ctx, r, nullptr), nullptr);
}

}  // namespace
}  // namespace rer_over::ollmagent::llm
