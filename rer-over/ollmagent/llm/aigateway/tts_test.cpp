#include <gtest/gtest.h>

#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

class TTSModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::TTSModel> ttsModel(std::string gatewayModel = "seed-tts-2.0-standard",
                                          std::string version = "") {
    llm::ModelConfigFields f{.kind = "tts",
                             .name = "voice",
                             .gatewayModel = std::move(gatewayModel),
                             .version = std::move(version),
                             .provider = "volc"};
    f.buildTTSParamsFunc = [](llm::JSONMap& m, const llm::TTSParameters& p) {
      if (!p.Emotion.empty()) m["emotion"] = p.Emotion;
    };
    return cli->TTSModel(llm::ModelConfig(std::move(f)));
  }
  void answer(std::string body, std::string contentType = "application/json") {
    std::lock_guard l(gw.mu);
    gw.contentType = std::move(contentType);
    gw.body = std::move(body);
    gw.extraHeaders = {{"Aigc-Gateway-Taskid", "ht"}, {"X-Request-Id", "rq"}};
  }
  void events(const std::vector<std::string>& records) {
    std::string body;
    for (const auto& r : records) body += "data: " + r + "\n\n";
    answer(std::move(body), "text/event-stream");
  }
  // drain reads a stream to its end: the chunks and the last result.
  static std::pair<std::vector<std::string>, base::Error> drain(llm::TTSStream& s) {
    std::vector<std::string> chunks;
    for (;;) {
      auto c = s.Delta();
      if (c.Err) return {chunks, c.Err};
      chunks.push_back(c.Audio);
    }
  }
  static const llm::Error& ttsFailure(const base::Error& err) {
    static const llm::Error none;
    const auto* e = base::As<llm::Error>(err);
    EXPECT_NE(e, nullptr) << err.Text();
    return e ? *e : none;
  }

  testing::RecordingGateway gw;
  std::shared_ptr<Client> cli =
      std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok"});
  testing::RecordingSpans spans;
  const base::Context ctx = base::Context::Background();
};

TEST_F(TTSModelTest, BodyMapsVolumeAndPitchForTheNamedModels) {
  answer(
      R"({"code":"Success","audio_url":"https://a/1.mp3","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":0.5}})");
  const struct {
    std::string model, volume, pitch, wantBase;
  } cases[] = {
      {"seed-tts-2.0-standard", "x-loud", "x-low",
       R"({"speed":1.5,"vol":100,"pitch":-4,"sample_rate":24000})"},
      {"seed-tts-2.0-expressive", "__custom:12.5", "__custom:3",
       R"({"speed":1.5,"vol":12.5,"pitch":3,"sample_rate":24000})"},
      {"seed-tts-2.0-standard", "booming", "__custom:x",
       R"({"speed":1.5,"vol":0,"pitch":0,"sample_rate":24000})"},
      {"other-tts", "x-loud", "x-low", R"({"speed":1.5,"sample_rate":24000})"},
  };
  for (const auto& c : cases) {
    llm::TTSParameters p;
    p.VoiceID = "v1";
    p.Speed = 1.5;
    p.SampleRate = 24000;
    p.Volume = c.volume;
    p.Pitch = c.pitch;
    p.Emotion = "happy";
    p.From = "f";
    auto got = ttsModel(c.model)->Generate(ctx, "你好", p);
    ASSERT_OK(got);
    EXPECT_EQ(gw.LastPath(), "/api/v2/tts/base");
    EXPECT_EQ(
        gw.LastBody(),
        R"({"provider":"volc","model":")" + c.model +
            R"(","text":"你好","voice_id":"v1","base_tts_arguments":)" + c.wantBase +
            R"(,"extended_tts_arguments":{"volc_)" + c.model +
            R"(":{"emotion":"happy"}},"sec_text":{"from":"f","scene":"","extra_text":null,"answer_flag":0}})");
  }
  ASSERT_OK(ttsModel("", "v2")->Generate(ctx, "x", {}));
  EXPECT_NE(gw.LastBody().find(R"("model":"voice","version":"v2")"), std::string::npos) << gw.LastBody();
  EXPECT_NE(gw.LastBody().find(R"({"volc_voice":{}})"), std::string::npos) << gw.LastBody();
}

TEST_F(TTSModelTest, GenerateAnswers) {
  answer(
      R"({"code":"Success","audio_url":"https://a/1.mp3","usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  auto url = ttsModel()->Generate(ctx, "x", {});
  ASSERT_OK(url);
  EXPECT_EQ(url->AudioURL, "https://a/1.mp3");
  EXPECT_EQ(url->Usage.TotalTokens, 3);
  answer(R"({"code":"Success","audio":"QUJD"})");
  auto inline_ = ttsModel()->Generate(ctx, "x", {});
  ASSERT_OK(inline_);
  EXPECT_EQ(inline_->AudioURL, "");

  const struct {
    std::string body, code, message;
  } failures[] = {
      {R"({"code":"Success"})", "NoAudio", "no audio url or audio"},
      {R"({"code":"Audit","message":"blocked"})", "Audit", "blocked"},
  };
  for (const auto& f : failures) {
    answer(f.body);
    auto got = ttsModel()->Generate(ctx, "x", {});
    ASSERT_FALSE(got);
    const llm::Error& e = ttsFailure(got.error());
    EXPECT_EQ(e.Code, f.code);
    EXPECT_EQ(e.Message, f.message);
    EXPECT_EQ(e.TaskID, "ht");
    EXPECT_EQ(e.RequestID, "rq");
  }
}

// Audio chunks in order, skipped and failed events, the last positive usage, and the finishing
// event's span.
TEST_F(TTSModelTest, StreamEventsAndTheFinish) {
  events({
      R"({"code":"Success","audio":"A1","usage":{"prompt_tokens":4,"completion_tokens":6,"total_tokens":10}})",
      R"({"code":"Success","audio":"skipped","extended_resp_fields":{"event_type":"351"}})",
      R"({"code":"Success","audio":"A2","usage":{"total_tokens":0}})",
      R"({"code":"Success","audio":"A3","extended_resp_fields":{"event_type":"352","usage":{"text_words":"7"}},)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})",
      R"({"code":"Success","audio":"not handed out","task_id":"t9","external_id":"ext",)"
      R"("extended_resp_fields":{"event_type":"152","code":20000000}})",
  });
  llm::TTSParameters p;
  p.VoiceID = "v1";
  p.SampleRate = 16000;
  p.OutputFormat = "mp3";
  auto stream = ttsModel()->GenerateStream(ctx, "hello", p);
  auto [chunks, end] = drain(*stream);
  EXPECT_EQ(chunks, (std::vector<std::string>{"A1", "A2", "A3"}));
  auto finish = llm::FindFinishError(end);
  ASSERT_NE(finish, nullptr) << end.Text();
  EXPECT_EQ(finish->ReasonText(), "stop");
  EXPECT_EQ(finish->Usage.TotalTokens, 12);
  EXPECT_EQ(finish->ExternalID, "ext");
  EXPECT_EQ(stream->Delta().Err.Text(), end.Text());  // the end stays
  EXPECT_OK(stream->Close());

  auto recorded = spans.Spans();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& a = recorded[0].Attributes;
  EXPECT_EQ(recorded[0].Name, "LLMGenerate");
  EXPECT_EQ(tracing::GetString(&a, "llm.model"), "voice");
  EXPECT_EQ(tracing::GetInt(&a, "llm.total_tokens"), 12);
  EXPECT_EQ(tracing::GetInt(&a, "tts.total_text"), 7);
  EXPECT_EQ(tracing::GetInt(&a, "tts.audio_chunks"), 3);
  EXPECT_EQ(tracing::GetInt(&a, "tts.sample_rate"), 16000);
  EXPECT_EQ(tracing::GetString(&a, "tts.voice_id"), "v1");
  EXPECT_EQ(tracing::GetString(&a, "tts.format"), "mp3");
  EXPECT_EQ(tracing::GetString(&a, "tts.task_id"), "t9");
  EXPECT_EQ(tracing::GetString(&a, "tts.external_id"), "ext");
  EXPECT_EQ(tracing::GetString(&a, "tts.finish_event_type"), "152");
}

TEST_F(TTSModelTest, StreamFailuresAndPlainEnds) {
  const struct {
    std::string name;
    std::vector<std::string> records;
    std::vector<std::string> chunks;
    std::string code, message;  // empty code: a normal end
  } cases[] = {
      {"provider code on finish",
       {R"({"code":"Success","task_id":"t","extended_resp_fields":{"event_type":"152","code":"45000001","message":"bad voice"}})"},
       {},
       "45000001",
       "bad voice"},
      {"failure event without texts",
       {R"({"code":"Success","extended_resp_fields":{"event_type":"151"}})"},
       {},
       "Success",
       "tts stream failed"},
      {"failure event with the record's message",
       {R"({"code":"Success","message":"m","extended_resp_fields":{"event_type":"153","code":1.9}})"},
       {},
       "1",
       "m"},
      {"audio event without audio",
       {R"({"code":"Success","task_id":"t3","extended_resp_fields":{"event_type":"352"}})"},
       {},
       "NoAudio",
       "tts response event has empty audio"},
      {"failed record", {R"({"code":"Busy","message":"later"})"}, {}, "Busy", "later"},
      {"finish without provider code",
       {R"({"code":"Success","extended_resp_fields":{"event_type":"152"}})"},
       {},
       "",
       ""},
      {"event type as a number",
       {R"({"code":"Success","audio":"N","extended_resp_fields":{"event_type":152}})"},
       {"N"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    events(c.records);
    auto stream = ttsModel()->GenerateStream(ctx, "x", {});
    auto [chunks, end] = drain(*stream);
    EXPECT_EQ(chunks, c.chunks) << c.name;
    if (c.code.empty()) {
      EXPECT_NE(llm::FindFinishError(end), nullptr) << c.name << ": " << end.Text();
    } else {
      const llm::Error& e = ttsFailure(end);
      EXPECT_EQ(e.Code, c.code) << c.name;
      EXPECT_EQ(e.Message, c.message) << c.name;
    }
    EXPECT_OK(stream->Close());
  }
  EXPECT_TRUE(spans.Spans().empty());  // no usage, no span
}

TEST_F(TTSModelTest, StreamAnsweredWithoutEvents) {
  answer(R"({"code":"Success","audio_url":"https://a/1.mp3"})");
  auto [chunks, end] = drain(*ttsModel()->GenerateStream(ctx, "x", {}));
  EXPECT_TRUE(chunks.empty());
  const llm::Error& e = ttsFailure(end);
  EXPECT_EQ(e.Code, "GatewayError");
  EXPECT_EQ(e.Message, "content-type unexpected. got: application/json");
  EXPECT_EQ(e.HTTPCode, 200);
  EXPECT_EQ(e.TaskID, "ht");

  answer(R"({"code":"Audit","message":"no"})");
  auto [none, audit] = drain(*ttsModel()->GenerateStream(ctx, "x", {}));
  EXPECT_EQ(ttsFailure(audit).Code, "Audit");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
