#include "quillo/core/agent/telemetry_chat_model.h"

#include <gtest/gtest.h>

#include "quillo/core/telemetry/outbound.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "testsupport/ok.h"

namespace quillo::core::agent {
namespace {

using telemetry::RecordingRecorder;

// scriptedStream returns its pieces in order, the clock moving one second before each.
class scriptedStream final : public llm::ChatStream {
 public:
  scriptedStream(std::vector<llm::Piece> pieces, base::FakeClock& clock, base::Error closeErr)
      : pieces_(std::move(pieces)), clock_(clock), closeErr_(std::move(closeErr)) {}
  llm::Piece Delta() override {
    clock_.Advance(std::chrono::seconds(1));
    if (next_ >= pieces_.size()) return {.Message = {}, .Err = base::ErrEOF};
    return pieces_[next_++];
  }
  base::Error Close() override { return closeErr_; }

 private:
  std::vector<llm::Piece> pieces_;
  size_t next_ = 0;
  base::FakeClock& clock_;
  base::Error closeErr_;
};

class scriptedModel final : public llm::ChatModel {
 public:
  scriptedModel(std::vector<llm::Piece> pieces, base::FakeClock& clock, base::Error closeErr = {})
      : pieces_(std::move(pieces)), clock_(clock), closeErr_(std::move(closeErr)) {}
  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>&, const llm::Parameters&) override {
    return std::make_unique<scriptedStream>(pieces_, clock_, closeErr_);
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 1; }
  int64_t MaxNewTokens() const override { return 1; }
  std::string Name() const override { return "m"; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return "keep_all"; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return true; }
  std::string Vender() const override { return "v"; }

 private:
  std::vector<llm::Piece> pieces_;
  base::FakeClock& clock_;
  base::Error closeErr_;
};

llm::Piece textPiece(std::string t) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.Content = llm::MakeContent<llm::TextContent>(std::move(t));
  return {.Message = std::move(m), .Err = {}};
}
llm::Piece finishPiece(llm::Usage u) {
  llm::FinishError f;
  f.SetReason("stop");
  f.Usage = std::move(u);
  return {.Message = {}, .Err = llm::NewFinishError(std::move(f))};
}

// outbound is what one recorded outbound call writes.
std::vector<std::string> outbound(double secs, const base::Error& err) {
  RecordingRecorder r;
  telemetry::RecordOutbound(&r, "llm", "chat_completions", "POST",
                            std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs)), 0, err);
  return r.Lines(true);
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TelemetryChatModel, OneOutcomePerStream) {
  ASSERT_EQ(outbound(1, {}).size(), 2u);  // the outbound counter and its duration
  const base::Error refused = base::New("connection refused");
  const base::Error closeFailed = base::New("close failed");
  llm::Usage usage{.CompletionTokens = 0, .PromptTokens = 12, .TotalTokens = 12};
  usage.CacheTokens = llm::CacheTokens{.CreateCacheTokens = 2, .CachedTokens = 5};
  struct Case {
    const char* name;
    std::vector<llm::Piece> pieces;
    bool readToEnd;
    bool cancel;
    base::Error closeErr;
    bool collect;
    std::vector<std::string> want;
  } cases[] = {
      {"text then end of stream", {textPiece("hi")}, true, false, {}, true,
       joined({"counter app_server_llm_requests_total 1 custom success",
               "histogram app_server_llm_duration_seconds 2 custom success",
               "histogram app_server_llm_ttft_seconds 1 custom success"},
              outbound(2, {}))},
      {"a finish with usage, then closed", {textPiece(""), finishPiece(usage)}, true, false, {}, true,
       joined({"counter app_server_llm_requests_total 1 custom success",
               "histogram app_server_llm_duration_seconds 2 custom success",
               "histogram app_server_llm_ttft_seconds 1 custom success",
               "counter app_server_llm_tokens_total 12 custom input",
               "counter app_server_llm_tokens_total 5 custom cache_read",
               "counter app_server_llm_tokens_total 2 custom cache_write"},
              outbound(2, {}))},
      {"first delta fails", {{.Message = {}, .Err = refused}}, true, false, {}, true,
       joined({"counter app_server_llm_requests_total 1 custom failure",
               "histogram app_server_llm_duration_seconds 1 custom failure"},
              outbound(1, refused))},
      {"closed early under a cancelled context", {textPiece("hi")}, false, true, {}, true,
       joined({"counter app_server_llm_requests_total 1 custom failure",
               "histogram app_server_llm_duration_seconds 1 custom failure",
               "histogram app_server_llm_ttft_seconds 1 custom failure"},
              outbound(1, base::Canceled))},
      {"a close error", {textPiece("hi")}, false, false, closeFailed, true,
       joined({"counter app_server_llm_requests_total 1 custom failure",
               "histogram app_server_llm_duration_seconds 1 custom failure",
               "histogram app_server_llm_ttft_seconds 1 custom failure"},
              outbound(1, closeFailed))},
      {"switched off: outbound only", {textPiece("hi"), finishPiece(usage)}, true, false, {}, false, outbound(2, {})},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    base::FakeClock clock;
    auto recorder = std::make_shared<RecordingRecorder>();
    auto model = NewTelemetryChatModel(std::make_shared<scriptedModel>(t.pieces, clock, t.closeErr),
                                       {.Recorder = recorder, .CollectLLMMetrics = t.collect, .Clock = &clock});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto s = model->Generate(ctx, {llm::UserMessage("hi")}, {});
    if (t.readToEnd) {
      while (!s->Delta().Err) {
      }
    } else {
      (void)s->Delta();
    }
    if (t.cancel) cancel();
    EXPECT_EQ(s->Close().Text(), t.closeErr.Text());
    cancel();
    EXPECT_EQ(recorder->Lines(true), t.want);
  }
}

}  // namespace
}  // namespace quillo::core::agent
