#include <gtest/gtest.h>

#include "base/json_record.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/gateway_testing.h"
#include "testsupport/ok.h"

namespace rer_over::ollmagent::llm::aigateway {
namespace {

// The provider result of these tests: {"text":"...","audio_time":N}.
struct asrFileTestResult {
  std::string Text;
  int64_t AudioTime = 0;
  static constexpr std::string_view kRecordName = "asrFileTestResult";
  static constexpr std::string_view kRecordPackage = "aigateway";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("audio_time", s.AudioTime);
  }
};

class ASRFileModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<llm::ASRFileModel> fileModel(std::string gatewayModel = "gw-m") {
    llm::ModelConfigFields f{
        .kind = "asr_file", .name = "file-m", .gatewayModel = std::move(gatewayModel), .provider = "p"};
    f.buildASRFileParametersFunc = [](llm::JSONMap& m, const llm::ASRFileParameters& p) -> base::Error {
      if (p.MediaEncoding == "bad") return base::New("unsupported encoding bad");
      m["format"] = p.MediaEncoding;
      return {};
    };
    f.parseASRFileResultFunc = [](std::string_view raw) -> base::Result<llm::ASRFileResultData> {
      auto r = base::record::Decode<asrFileTestResult>(raw);
      if (!r) return std::unexpected(r.error());
      return llm::ASRFileResultData{
          .Text = r->Text, .AudioTime = r->AudioTime, .DetectedLanguage = "zh", .Segments = {}};
    };
    f.asrFileSubmitPath = "/api/v2/asr/submit";
    f.asrFileResultPath = "/api/v2/asr/result";
    return cli->ASRFileModel(llm::ModelConfig(std::move(f)));
  }
  void answer(std::string body, int status = 200) {
    std::lock_guard l(gw.mu);
    gw.status = status;
    gw.contentType = "application/json";
    gw.body = std::move(body);
    gw.extraHeaders = {{"X-Request-Id", "rq"}};
  }
  static const llm::Error& fileFailure(const base::Error& err) {
    static const llm::Error none;
    const auto* e = base::As<llm::Error>(err);
    EXPECT_NE(e, nullptr) << err.Text();
    return e ? *e : none;
  }

  testing::RecordingGateway gw;
  std::shared_ptr<Client> cli =
      std::make_shared<Client>(ClientOptions{.Endpoint = gw.Endpoint(), .Token = "tok"});
  const base::Context ctx = base::Context::Background();
};

TEST_F(ASRFileModelTest, CreateTaskBodyAndAnswers) {
  llm::ASRFileParameters p;
  auto empty = fileModel()->CreateTask(ctx, p);
  ASSERT_FALSE(empty);
  EXPECT_EQ(fileFailure(empty.error()).Code, "InvalidASRFileParameter");
  EXPECT_EQ(fileFailure(empty.error()).Message, "source_url is required");
  p.SourceURL = "https://a/x.mp3";
  p.MediaEncoding = "bad";
  auto refused = fileModel()->CreateTask(ctx, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fileFailure(refused.error()).Message, "unsupported encoding bad");
  EXPECT_EQ(gw.Posts(), 0);

  p.MediaEncoding = "mp3";
  answer(
      R"({"code":"Success","message":"ok","task_id":"t1","external_id":"x1","created":17,"extended_resp_fields":{"code":"20000000"}})");
  auto task = fileModel()->CreateTask(ctx, p);
  ASSERT_OK(task);
  EXPECT_EQ(task->TaskID, "t1");
  EXPECT_EQ(task->ExternalID, "x1");
  EXPECT_EQ(task->Created, 17);
  EXPECT_EQ(gw.LastPath(), "/api/v2/asr/submit");
  EXPECT_EQ(gw.LastBody(),
            R"({"provider":"p","model":"gw-m","base_asr_arguments":{"SourceType":0,"Url":"https://a/x.mp3"},)"
            R"("extended_asr_arguments":{"p_gw-m":{"format":"mp3"}}})");
  ASSERT_OK(fileModel("")->CreateTask(ctx, p));
  EXPECT_NE(gw.LastBody().find(R"("model":"file-m")"), std::string::npos);
  EXPECT_NE(gw.LastBody().find(R"({"p_file-m":{"format":"mp3"}})"), std::string::npos);

  answer(R"({"code":"QuotaExceeded","message":"no quota","task_id":"t2","external_id":"x2"})");
  auto failed = fileModel()->CreateTask(ctx, p);
  ASSERT_FALSE(failed);
  const llm::Error& e = fileFailure(failed.error());
  EXPECT_EQ(e.Code, "QuotaExceeded");
  EXPECT_EQ(e.TaskID, "t2");
  EXPECT_EQ(e.ExternalID, "x2");
  EXPECT_EQ(e.RequestID, "rq");
  EXPECT_EQ(e.HTTPCode, 200);
}

TEST_F(ASRFileModelTest, GetTaskByCodeAndStatus) {
  const struct {
    std::string name, body;
    std::string code;     // the result's code, when there is no error
    std::string errCode;  // the error's code
    std::string text;     // the result's text, or the error's message
    int64_t audioTime = 0;
  } cases[] = {
      {"still queued", R"({"code":"Success","status":"20000001","extended_resp_fields":{"text":"partial"}})",
       "TaskNotCompleted", "", "partial"},
      {"still running", R"({"code":"Success","status":"20000002","extended_resp_fields":{}})",
       "TaskNotCompleted", "", ""},
      {"not completed", R"({"code":"TaskNotCompleted","status":"x","extended_resp_fields":{}})",
       "TaskNotCompleted", "", ""},
      {"finished",
       R"({"code":"Success","status":"20000000","extended_resp_fields":{"text":"hello","audio_time":5}})",
       "Success", "", "hello", 5},
      {"choice text wins, usage time fills",
       R"({"code":"Success","status":"20000003","choices":[{"text":"from choice"}],)"
       R"("usage":{"audio_time":9},"extended_resp_fields":{"text":"parser"}})",
       "Success", "", "from choice", 9},
      {"no status with text", R"({"code":"Success","choices":[{"text":"done"}],"extended_resp_fields":{}})",
       "Success", "", "done"},
      {"no status without text", R"({"code":"Success","extended_resp_fields":{}})", "", "GatewayError",
       "unexpected asr task state: code=Success status="},
      {"unknown status", R"({"code":"Success","status":"20000009","extended_resp_fields":{}})", "",
       "GatewayError", "unexpected asr task state: code=Success status=20000009"},
      {"empty code", R"({"status":"20000000"})", "", "GatewayError",
       "unexpected asr task state: code= status=20000000"},
      {"gateway code", R"({"code":"Busy","message":"later"})", "", "Busy", "later"},
      {"not json", "oops", "", "GatewayError", "oops"},
  };
  for (const auto& c : cases) {
    answer(c.body);
    auto got = fileModel()->GetTask(ctx, "t 1", {});
    EXPECT_EQ(gw.LastMethod(), "GET");
    EXPECT_EQ(gw.LastTarget(), "/api/v2/asr/result?task_id=t+1");
    EXPECT_EQ(gw.header("Authorization"), "Bearer tok");
    if (!c.errCode.empty()) {
      ASSERT_FALSE(got) << c.name;
      const llm::Error& e = fileFailure(got.error());
      EXPECT_EQ(e.Code, c.errCode) << c.name;
      EXPECT_EQ(e.Message, c.text) << c.name;
      EXPECT_EQ(e.TaskID, "t 1") << c.name;
      EXPECT_EQ(e.RequestID, "rq") << c.name;
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->Code, c.code) << c.name;
    EXPECT_EQ(got->Text, c.text) << c.name;
    EXPECT_EQ(got->AudioTime, c.audioTime) << c.name;
    EXPECT_EQ(got->TaskID, "t 1") << c.name;
  }
  answer(R"({"code":"Success","status":"20000000","task_id":"real","extended_resp_fields":{"text":"x"}})");
  EXPECT_EQ(fileModel()->GetTask(ctx, "t1", {})->TaskID, "real");
  auto noID = fileModel()->GetTask(ctx, "", {});
  ASSERT_FALSE(noID);
  EXPECT_EQ(fileFailure(noID.error()).Message, "task_id is required");
}

}  // namespace
}  // namespace rer_over::ollmagent::llm::aigateway
