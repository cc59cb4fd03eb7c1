// Transcription of audio files as gateway tasks: CreateTask submits a file by URL, GetTask polls
// the task; the provider's arguments and results are the model configuration's builder and parser.
#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/speech_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

base::Error asrFileError(std::string code, std::string message) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return llm::NewError(std::move(e));
}

class asrFileModel final : public llm::ASRFileModel {
 public:
  asrFileModel(std::shared_ptr<const Client> cli, ModelConfig cfg)
      : cli_(std::move(cli)), config_(std::move(cfg)) {}

  std::string Name() const override { return config_.Name(); }

  base::Result<llm::ASRFileTask> CreateTask(const base::Context& ctx,
                                            const llm::ASRFileParameters& p) override {
    const std::string model = config_.GatewayModel();
    if (p.SourceURL.empty())
      return std::unexpected(asrFileError("InvalidASRFileParameter", "source_url is required"));
    auto build = config_.BuildASRFileParametersFunc();
    if (!build || config_.ASRFileSubmitPath().empty())
      return std::unexpected(
          asrFileError("InvalidModel", "asr file request builder is not configured: " + Name()));
    auto args = nlohmann::ordered_json::object();
    if (auto err = build(args, p))
      return std::unexpected(asrFileError("InvalidASRFileParameter", err.Text()));

    asrFileTaskResponse answer;
    auto got = submit(ctx, p, model, std::move(args), answer);
    auto log = pkg::logs::WithContext(ctx);
    if (!got) {
      log->WithError(got.error())
          ->Errorf(
              "[asr_file] create task failed: model=%s provider=%s task_id=%s external_id=%s "
              "gateway_status=%s",
              model, config_.Provider(), answer.TaskID, answer.ExternalID, answer.ExtendedRespFields.Code);
      return got;
    }
    log->Debugf("[asr_file] create task: model=%s provider=%s task_id=%s external_id=%s gateway_status=%s",
                model, config_.Provider(), answer.TaskID, answer.ExternalID, answer.ExtendedRespFields.Code);
    return got;
  }

  base::Result<llm::ASRFileTaskResult> GetTask(const base::Context& ctx, std::string_view taskID,
                                               const llm::GatewayParameters& g) override {
    if (taskID.empty())
      return std::unexpected(asrFileError("InvalidASRFileParameter", "task_id is required"));
    if (config_.ASRFileResultPath().empty())
      return std::unexpected(
          asrFileError("InvalidModel", "asr file result path is not configured: " + Name()));
    const base::Clock& clock = cli_->Clock();
    auto resp = cli_->Get(
        ctx, config_.Endpoint + config_.ASRFileResultPath() + "?task_id=" + base::QueryEscape(taskID), &g);
    if (!resp) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = resp.error().Text();
      e.TaskID = std::string(taskID);
      e.InnerErr = resp.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    // Every error from here on names the answer.
    llm::Error base;
    base.TaskID = std::string(taskID);
    base.RequestID = resp->Headers.Get("X-Request-Id");
    base.HTTPCode = resp->StatusCode;
    base.RetryAfterMs = llm::RetryAfterMsFromHeader(&resp->Headers, clock);
    auto failed = [&base](std::string code, std::string message, base::Error inner = {}) {
      llm::Error e = base;
      e.Code = std::move(code);
      e.Message = std::move(message);
      e.InnerErr = std::move(inner);
      return std::unexpected(llm::NewError(std::move(e)));
    };

    auto body = base::ReadAll(*resp->Body);
    if (!body) return failed("GatewayError", body.error().Text(), body.error());
    auto r = base::record::Decode<asrFileTaskResultResponse>(*body);
    if (!r) return failed("GatewayError", *body, r.error());
    if (!r->TaskID.empty()) base.TaskID = r->TaskID;
    base.ExternalID = r->ExternalID;

    auto unexpectedState = [&] {
      pkg::logs::WithContext(ctx)
          ->WithFields({"task_id", base.TaskID, "code", r->Code, "status", r->Status})
          ->Error("[asr_file] unexpected task state");
      return failed("GatewayError", "unexpected asr task state: code=" + r->Code + " status=" + r->Status);
    };
    if (r->Code != "Success" && r->Code != "TaskNotCompleted") {
      if (r->Code.empty()) return unexpectedState();
      return failed(r->Code, r->Message);
    }
    auto parse = config_.ParseASRFileResultFunc();
    if (!parse) return failed("InvalidModel", "asr file result parser is not configured: " + Name());
    auto data = parse(r->ExtendedRespFields);
    if (!data) {
      llm::Error e = base;
      e.RequestID.clear();  // the parser's failure is not the answer's
      e.Code = "GatewayError";
      e.Message = data.error().Text();
      e.InnerErr = data.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }

    llm::ASRFileTaskResult out;
    out.Code = r->Code;
    out.Message = r->Message;
    out.Status = r->Status;
    out.TaskID = base.TaskID;
    out.Text = !r->Choices.empty() && !r->Choices.front().Text.empty() ? r->Choices.front().Text : data->Text;
    out.AudioTime = data->AudioTime >= 1 ? data->AudioTime : r->Usage.AudioTime;
    out.DetectedLanguage = data->DetectedLanguage;
    out.Segments = data->Segments;
    out.ExternalID = r->ExternalID;

    if (r->Code == "TaskNotCompleted") return out;
    const std::string& status = r->Status;
    if (status == "20000000" || status == "20000003") return out;
    if (status == "20000001" || status == "20000002") {
      pkg::logs::WithContext(ctx)
          ->WithFields({"task_id", base.TaskID, "code", r->Code, "status", status})
          ->Warn("[asr_file] task not completed yet, keep polling");
      out.Code = "TaskNotCompleted";
      return out;
    }
    if (status.empty() && !out.Text.empty()) return out;
    return unexpectedState();
  }

 private:
  base::Result<llm::ASRFileTask> submit(const base::Context& ctx, const llm::ASRFileParameters& p,
                                        const std::string& model, nlohmann::ordered_json args,
                                        asrFileTaskResponse& answer) {
    asrFileRequest req{.Provider = config_.Provider(),
                       .Model = model,
                       .BaseASRArguments = {.SourceType = 0, .URL = p.SourceURL},
                       .ExtendedASRArguments = {}};
    req.ExtendedASRArguments[config_.Provider() + "_" + model] = argumentsJSON::From(args);
    auto body = base::record::Marshal(req);
    if (!body) return std::unexpected(asrFileError("GatewayError", body.error().Text()));
    const PostOptions opts{.HandleAllNon200 = true};
    auto resp = cli_->Post(ctx, config_.Endpoint + config_.ASRFileSubmitPath(), std::move(*body), &p, &opts);
    if (!resp) return std::unexpected(resp.error());

    llm::Error e;
    e.RequestID = resp->Headers.Get("X-Request-Id");
    e.HTTPCode = resp->StatusCode;
    e.RetryAfterMs = llm::RetryAfterMsFromHeader(&resp->Headers, cli_->Clock());
    auto text = base::ReadAll(*resp->Body);
    base::Result<asrFileTaskResponse> decoded =
        text ? base::record::Decode<asrFileTaskResponse>(*text)
             : base::Result<asrFileTaskResponse>(std::unexpected(text.error()));
    if (!decoded) {
      e.Code = "GatewayError";
      e.Message = decoded.error().Text();
      e.InnerErr = decoded.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    answer = *decoded;
    if (answer.Code != "Success") {
      e.Code = answer.Code;
      e.Message = answer.Message;
      e.TaskID = answer.TaskID;
      e.ExternalID = answer.ExternalID;
      return std::unexpected(llm::NewError(std::move(e)));
    }
    return llm::ASRFileTask{.Code = answer.Code,
                            .Message = answer.Message,
                            .TaskID = answer.TaskID,
                            .ExternalID = answer.ExternalID,
                            .Created = answer.Created};
  }

  std::shared_ptr<const Client> cli_;
  ModelConfig config_;
};

}  // namespace

std::shared_ptr<llm::ASRFileModel> newASRFileModel(std::shared_ptr<const Client> cli, ModelConfig cfg) {
  return std::make_shared<asrFileModel>(std::move(cli), std::move(cfg));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
