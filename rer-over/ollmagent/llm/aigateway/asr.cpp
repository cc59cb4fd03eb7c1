// Speech recognition through the gateway over a WebSocket: the caller streams audio frames and
// reads recognised text back; the provider's payloads are read by the model's result parser.
#include <atomic>
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/speech_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/metrics/metrics.h"
#include "rer-over/pkg/httpclient/websocket.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

namespace ws = ::rer_over::pkg::httpclient;

constexpr std::string_view kAudio2TextPath = "/api/v2/ws/audio2text?req=";

// errASRReadTimeout: no message came within the limit after the end of audio.
const base::Error errASRReadTimeout = base::New("read timeout");

base::Error asrError(std::string code, const base::Error& cause) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = cause.Text();
  e.InnerErr = cause;
  return llm::NewError(std::move(e));
}

class asrStream final : public llm::ASRStream {
 public:
  struct Options {
    base::Context Ctx;
    std::unique_ptr<ws::WebSocketConn> Conn;
    llm::ParseASRResultFunc Parse;
    int MaxFrameSize = 0;
    std::string ModelName, Provider;
    const base::Clock* Clock = nullptr;
    base::Duration ReadTimeout{};
  };
  explicit asrStream(Options o) : o_(std::move(o)) {}

  base::Error Close() override {
    base::Error err = o_.Conn->Close();
    std::lock_guard l(mu_);
    err_ = err;
    return err;
  }

  base::Result<std::vector<llm::ASRFrameResultPtr>> ReadEvent() override {
    return read([](const llm::ASRFrameResult& r) { return !r.Text().empty(); });
  }

  base::Result<std::string> ReadResult() override {
    auto got = read([](const llm::ASRFrameResult& r) { return r.IsFinal() && !r.Text().empty(); });
    if (!got) return std::unexpected(got.error());
    std::string text;
    for (const auto& r : *got) text += r->Text();
    return text;
  }

  base::Error SendAudio(base::Reader& audio) override {
    if (auto err = stored()) return err;
    std::string buf(static_cast<size_t>(o_.MaxFrameSize), '\0');  // the one buffer of this call
    for (;;) {
      auto n = audio.Read(std::span<char>(buf.data(), buf.size()));
      if (n && *n > 0) {
        if (auto err = o_.Conn->WriteMessage(o_.Ctx, ws::WebSocketMessageType::Binary,
                                             std::string_view(buf.data(), *n))) {
          pkg::logs::WithContext(o_.Ctx)->WithError(err)->Error("send audio failed");
          store(err);
          return asrError("WebSocketWriteError", err);
        }
        continue;
      }
      if (n) continue;  // nothing read and nothing wrong: read again
      if (base::Is(n.error(), base::ErrEOF)) return {};
      pkg::logs::WithContext(o_.Ctx)->WithError(n.error())->Error("read audio failed");
      store(n.error());
      return asrError("AudioInputError", n.error());
    }
  }

  base::Error SendEnd() override {
    ended_.store(true);
    o_.Conn->SetReadDeadline(o_.Clock->Now() + o_.ReadTimeout);
    return o_.Conn->WriteMessage(o_.Ctx, ws::WebSocketMessageType::Text, R"({"type":"end"})");
  }

 private:
  template <class Keep>
  base::Result<std::vector<llm::ASRFrameResultPtr>> read(Keep keep) {
    if (auto err = stored()) return std::unexpected(err);
    auto log = pkg::logs::WithContext(o_.Ctx);
    for (;;) {
      const bool ended = ended_.load();
      if (ended) o_.Conn->SetReadDeadline(o_.Clock->Now() + o_.ReadTimeout);
      auto msg = o_.Conn->ReadMessage(o_.Ctx);
      if (!msg) {
        const base::Error& err = msg.error();
        if (ws::IsWebSocketCloseError(err,
                                      {ws::CloseNormalClosure, ws::CloseGoingAway, ws::CloseAbnormalClosure}))
          return std::unexpected(base::ErrEOF);
        if (const auto* net = base::As<base::NetError>(err); ended && net && net->Timeout()) {
          store(errASRReadTimeout);
          return std::unexpected(errASRReadTimeout);
        }
        log->WithError(err)->Error("read message failed");
        store(err);
        return std::unexpected(asrError("WebSocketReadError", err));
      }
      log->Debugf("read message: %s", msg->Data);
      auto resp = base::record::Decode<AudioTextResponse>(msg->Data);
      if (!resp) {
        log->WithError(resp.error())->Error("unmarshal message failed");
        store(resp.error());
        return std::unexpected(asrError("WebSocketReadError", resp.error()));
      }
      if (resp->Code != "Success") return std::unexpected(modelError(*resp));
      if (o_.Parse && !resp->ExtendedRespFields.empty()) {
        auto frames = o_.Parse(resp->ExtendedRespFields);
        if (!frames) {
          log->WithError(frames.error())->Error("parse asr result failed");
          store(frames.error());
          return std::unexpected(asrError("ParseResultError", frames.error()));
        }
        std::vector<llm::ASRFrameResultPtr> kept;
        for (auto& f : *frames) {
          if (f && keep(*f)) kept.push_back(std::move(f));
        }
        if (!kept.empty()) return kept;
      }
      if (resp->Final) return std::unexpected(base::ErrEOF);
    }
  }

  base::Error modelError(const AudioTextResponse& r) {
    llm::Error gateway;
    gateway.Code = r.Code;
    gateway.Message = r.Message;
    gateway.TaskID = r.TaskID;
    gateway.ExternalID = r.ExternalID;
    gateway.RequestID = o_.Conn->ResponseHeader().Get("X-Request-Id");
    const base::Error inner = llm::NewError(gateway);
    pkg::logs::WithContext(o_.Ctx)
        ->WithFields({"model", o_.ModelName, "provider", o_.Provider, "gateway_code", r.Code})
        ->WithError(inner)
        ->Error("asr gateway model error");
    llm::metrics::ASRErrorTotal().Collect({o_.ModelName, o_.Provider, r.Code, "ASRModelError"});
    llm::Error e = gateway;
    e.Code = "ASRModelError";
    e.InnerErr = inner;
    base::Error err = llm::NewError(std::move(e));
    store(err);
    return err;
  }

  base::Error stored() {
    std::lock_guard l(mu_);
    return err_;
  }
  void store(base::Error err) {
    std::lock_guard l(mu_);
    err_ = std::move(err);
  }

  Options o_;
  std::mutex mu_;
  base::Error err_;
  std::atomic<bool> ended_{false};
};

class asrModel final : public llm::ASRModel {
 public:
  asrModel(std::shared_ptr<const Client> cli, ModelConfig cfg)
      : cli_(std::move(cli)), config_(std::move(cfg)) {}

  base::Result<std::string> Recognize(const base::Context& ctx, base::Reader& audio,
                                      const llm::ASRParameters& p) override {
    auto stream = RecognizeStream(ctx, p);
    if (!stream) return std::unexpected(stream.error());
    auto& s = **stream;
    auto text = [&]() -> base::Result<std::string> {
      if (auto err = s.SendAudio(audio)) return std::unexpected(err);
      if (auto err = s.SendEnd()) return std::unexpected(err);
      std::string all;
      for (;;) {
        auto got = s.ReadResult();
        if (!got) {
          if (base::Is(got.error(), base::ErrEOF)) return all;
          return std::unexpected(got.error());
        }
        all += *got;
      }
    }();
    (void)s.Close();  // the outcome is decided; closing only frees the connection
    return text;
  }

  base::Result<std::unique_ptr<llm::ASRStream>> RecognizeStream(const base::Context& ctx,
                                                                const llm::ASRParameters& p) override {
    auto log = pkg::logs::WithContext(ctx);
    auto args = nlohmann::ordered_json::object();
    if (auto build = config_.BuildASRParametersFunc()) build(args, p);
    auto query = base::record::Marshal(Audio2TextRequest{.Provider = config_.Provider(),
                                                         .Model = config_.Name(),
                                                         .ExtendedWSArguments = argumentsJSON::From(args)});
    if (!query) {
      log->WithError(query.error())->Error("marshal query failed");
      return std::unexpected(asrError("InvalidParameters", query.error()));
    }
    const std::string url = config_.Endpoint + std::string(kAudio2TextPath) + base::QueryEscape(*query);

    ws::Header h;
    h.Set("Authorization", "Bearer " + config_.Token);
    h.Set("X-Client-Request-ID", pkg::logs::TraceIDFromContext(ctx));
    h.Set("X-Client-Product", "VELO");
    h.Set("AI-Gateway-Uid", p.UserID);
    if (!p.CompanyID.empty()) h.Set("AI-Gateway-Company-Id", p.CompanyID);
    h.Set("AI-Gateway-Product-Name", p.ProductName);
    h.Set("Ai-Gateway-Intention-Code", p.IntentionCode);
    if (auto ip = clientIPFromContext(&ctx); !ip.empty()) h.Set("X-Client-IP", ip);

    auto conn = ws::DialWebSocket(ctx, url, {.Headers = std::move(h), .Clock = &cli_->Clock()});
    if (!conn) {
      base::Error err = conn.error();
      if (const auto* refused = base::As<ws::WebSocketHandshakeError>(err);
          refused && !refused->Body.empty()) {
        llm::Error answer;
        if (!answer.DecodeJSON(refused->Body) && !answer.Code.empty()) {
          if (answer.RetryAfterMs == 0)
            answer.RetryAfterMs = llm::RetryAfterMsFromHeader(&refused->Headers, cli_->Clock());
          err = llm::NewError(std::move(answer));
        }
      }
      log->WithError(err)->Error("dial websocket failed");
      return std::unexpected(asrError("WebSocketError", err));
    }
    return std::make_unique<asrStream>(asrStream::Options{.Ctx = ctx,
                                                          .Conn = std::move(*conn),
                                                          .Parse = config_.ParseASRResultFunc(),
                                                          .MaxFrameSize = config_.MaxFrameSize(),
                                                          .ModelName = config_.Name(),
                                                          .Provider = config_.Provider(),
                                                          .Clock = &cli_->Clock(),
                                                          .ReadTimeout = cli_->ASRReadTimeout()});
  }

 private:
  std::shared_ptr<const Client> cli_;
  ModelConfig config_;
};

}  // namespace

std::shared_ptr<llm::ASRModel> newASRModel(std::shared_ptr<const Client> cli, ModelConfig cfg) {
  return std::make_shared<asrModel>(std::move(cli), std::move(cfg));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
