// Speech synthesis through the gateway: Generate asks for a finished audio file, GenerateStream
// for the audio as server-sent events, ended by the provider's finishing event.
#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/speech_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kTTSPath = "/api/v2/tts/base";

// The two models whose volume and pitch are sent as numbers.
bool ttsTakesVolumeAndPitch(std::string_view model) {
  return model == "seed-tts-2.0-standard" || model == "seed-tts-2.0-expressive";
}

constexpr std::string_view kTTSCustom = "__custom:";

double doubaoTTSBaseVolume(std::string_view v) {
  if (v == "x-soft") return -50;
  if (v == "soft") return -25;
  if (v == "medium") return 0;
  if (v == "loud") return 50;
  if (v == "x-loud") return 100;
  if (v.starts_with(kTTSCustom)) {
    if (auto n = base::ParseFloat(v.substr(kTTSCustom.size()))) return *n;
  }
  return 0;
}

int64_t doubaoTTSBasePitch(std::string_view v) {
  if (v == "x-low") return -4;
  if (v == "low") return -2;
  if (v == "medium") return 0;
  if (v == "high") return 2;
  if (v == "x-high") return 4;
  if (v.starts_with(kTTSCustom)) {
    if (auto n = base::ParseInt(v.substr(kTTSCustom.size()))) return *n;
  }
  return 0;
}

// ttsText is the text a raw value holds, when it is a string.
std::optional<std::string> ttsText(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  std::string out;
  if (base::record::UnmarshalValue(raw, out)) return std::nullopt;
  return out;
}

// anyToInt64 reads a raw value as an integer: a decimal string, an integer, or a number truncated
// toward zero.
std::optional<int64_t> anyToInt64(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '"') {
    auto text = ttsText(raw);
    if (!text) return std::nullopt;
    auto n = base::ParseInt(*text);
    return n ? std::optional<int64_t>(*n) : std::nullopt;
  }
  if (raw.front() != '-' && (raw.front() < '0' || raw.front() > '9')) return std::nullopt;
  if (auto n = base::ParseInt(raw)) return *n;
  if (auto d = base::ParseFloat(raw)) return static_cast<int64_t>(*d);
  return std::nullopt;
}

// ttsRecord is a decoded record with its provider part read.
struct ttsRecord {
  ttsResponse R;
  ttsProviderFields Provider;
  std::string EventType;  // empty unless the provider sent a string
};

base::Result<ttsRecord> decodeTTSRecord(std::string_view body) {
  auto r = base::record::Decode<ttsResponse>(body);
  if (!r) return std::unexpected(r.error());
  ttsRecord out{.R = std::move(*r), .Provider = {}, .EventType = {}};
  if (!out.R.ExtendedRespFields.empty()) {
    if (auto err = base::record::Unmarshal(out.R.ExtendedRespFields, out.Provider))
      return std::unexpected(err);
  }
  out.EventType = ttsText(out.Provider.EventType).value_or("");
  return out;
}

std::optional<int64_t> extendedCode(const ttsRecord& r) { return anyToInt64(r.Provider.Code); }

std::optional<int64_t> textWords(const ttsRecord& r) {
  if (r.Provider.Usage.empty()) return std::nullopt;
  ttsProviderUsage u;
  if (base::record::Unmarshal(r.Provider.Usage, u)) return std::nullopt;
  return anyToInt64(u.TextWords);
}

// ttsProviderError is the error a record's provider fields describe.
base::Error ttsProviderError(const ttsRecord& r) {
  llm::Error e;
  if (auto code = extendedCode(r)) {
    e.Code = base::Sprintf("%d", *code);
  } else {
    e.Code = r.R.Code;
  }
  if (auto msg = ttsText(r.Provider.Message); msg && !msg->empty()) {
    e.Message = *msg;
  } else if (!r.R.Message.empty()) {
    e.Message = r.R.Message;
  } else {
    e.Message = "tts stream failed";
  }
  e.TaskID = r.R.TaskID;
  return llm::NewError(std::move(e));
}

llm::Error ttsAnswerError(const Header& header, const base::Clock& clock) {
  llm::Error e;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
  return e;
}

// parseTTSResponse reads a whole answer: one with audio, or the error it names.
base::Result<ttsRecord> parseTTSResponse(const Header& header, std::string_view body,
                                         const base::Clock& clock) {
  auto r = decodeTTSRecord(body);
  if (!r) return r;
  if (r->R.Code == "Success") {
    if (!r->R.AudioURL.empty() || !r->R.Audio.empty()) return r;
    llm::Error e = ttsAnswerError(header, clock);
    e.Code = "NoAudio";
    e.Message = "no audio url or audio";
    return std::unexpected(llm::NewError(std::move(e)));
  }
  llm::Error e = ttsAnswerError(header, clock);
  e.Code = r->R.Code;
  e.Message = r->R.Message;
  return std::unexpected(llm::NewError(std::move(e)));
}

base::Result<ttsRecord> parseTTSStreamResponse(const Header& header, std::string_view data,
                                               const base::Clock& clock) {
  auto r = decodeTTSRecord(data);
  if (!r || r->R.Code == "Success") return r;
  llm::Error e = ttsAnswerError(header, clock);
  e.Code = r->R.Code;
  e.Message = r->R.Message;
  return std::unexpected(llm::NewError(std::move(e)));
}

// parseTTSSSEFallback is the error of an answer to a streaming request that is not an event
// stream.
base::Error parseTTSSSEFallback(const Header& header, int status, std::string_view body,
                                const base::Clock& clock) {
  auto r = parseTTSResponse(header, body, clock);
  llm::Error e = ttsAnswerError(header, clock);
  e.HTTPCode = status;
  if (!r) {
    if (const auto* model = base::As<llm::Error>(r.error())) {
      llm::Error copy = *model;
      if (copy.RetryAfterMs == 0) copy.RetryAfterMs = e.RetryAfterMs;
      return llm::NewError(std::move(copy));
    }
    e.Code = "GatewayError";
    e.Message = r.error().Text();
    e.InnerErr = r.error();
    return llm::NewError(std::move(e));
  }
  e.Code = "GatewayError";
  e.Message = base::Sprintf("content-type unexpected. got: %s", header.Get("Content-Type"));
  return llm::NewError(std::move(e));
}

// errorTTSStream is a stream that holds one error.
class errorTTSStream final : public llm::TTSStream {
 public:
  explicit errorTTSStream(base::Error err) : err_(std::move(err)) {}
  base::Error Close() override { return {}; }
  llm::TTSChunk Delta() override { return {.Audio = "", .Err = err_}; }

 private:
  base::Error err_;
};

class ttsStream final : public llm::TTSStream {
 public:
  struct Options {
    base::Context Ctx;
    std::string Model, Provider;
    std::unique_ptr<pkg::sse::GenericReader<ttsRecord>> Reader;
    std::string VoiceID;
    int64_t SampleRate = 0;
    std::string OutputFormat;
  };
  explicit ttsStream(Options o) : o_(std::move(o)) {}

  base::Error Close() override { return o_.Reader->Close(); }

  llm::TTSChunk Delta() override {
    while (!err_) {
      auto rec = o_.Reader->Read();
      if (!rec) {
        err_ = rec.error();
        if (base::Is(err_, base::ErrEOF)) err_ = finish("");
        break;
      }
      const std::string& event = rec->EventType;
      if (event == "151" || event == "153") {
        err_ = ttsProviderError(*rec);
        break;
      }
      if (event == "152") {
        if (auto code = extendedCode(*rec); code && *code != 20000000) {
          err_ = ttsProviderError(*rec);
          break;
        }
        updateUsage(*rec);
        emitUsageSpan(*rec);
        err_ = finish(rec->R.ExternalID);
        break;
      }
      if (event == "352" && rec->R.Audio.empty()) {
        llm::Error e;
        e.Code = "NoAudio";
        e.Message = "tts response event has empty audio";
        e.TaskID = rec->R.TaskID;
        err_ = llm::NewError(std::move(e));
        break;
      }
      if (event == "351" || event == "364") continue;  // not audio for the caller
      updateUsage(*rec);
      if (!rec->R.Audio.empty()) {
        ++audioChunks_;
        return {.Audio = std::move(rec->R.Audio), .Err = {}};
      }
    }
    return {.Audio = "", .Err = err_};
  }

 private:
  base::Error finish(std::string externalID) const {
    llm::FinishError f;
    f.Reason = llm::FinishReason::Stop;
    f.Usage = usage_;
    f.ExternalID = std::move(externalID);
    return llm::NewFinishError(std::move(f));
  }

  void updateUsage(const ttsRecord& r) {
    if (r.R.Usage.TotalTokens > 0) {
      usage_ = llm::Usage{};
      usage_.CompletionTokens = r.R.Usage.CompletionTokens;
      usage_.PromptTokens = r.R.Usage.PromptTokens;
      usage_.TotalTokens = r.R.Usage.TotalTokens;
    }
    if (auto words = textWords(r); words && *words > 0) totalTextUsage_ = *words;
  }

  void emitUsageSpan(const ttsRecord& r) const {
    if (usage_.TotalTokens <= 0 && totalTextUsage_ <= 0) return;
    auto [ctx, span] = tracing::GlobalTracer()->StartSpan(
        o_.Ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
        {tracing::WithAttributes("llm.model", o_.Model, "llm.provider", o_.Provider, "llm.input_tokens",
                                 usage_.PromptTokens, "llm.output_tokens", usage_.CompletionTokens,
                                 "llm.total_tokens", usage_.TotalTokens, "tts.total_text", totalTextUsage_,
                                 "tts.task_id", r.R.TaskID, "tts.external_id", r.R.ExternalID, "tts.voice_id",
                                 o_.VoiceID, "tts.sample_rate", o_.SampleRate, "tts.format", o_.OutputFormat,
                                 "tts.audio_chunks", audioChunks_, "tts.finish_event_type", r.EventType)});
    span->End();
  }

  Options o_;
  base::Error err_;
  llm::Usage usage_;
  int64_t audioChunks_ = 0;
  int64_t totalTextUsage_ = 0;
};

class ttsModel final : public llm::TTSModel {
 public:
  ttsModel(std::shared_ptr<const Client> cli, ModelConfig cfg)
      : cli_(std::move(cli)), config_(std::move(cfg)) {}

  base::Result<llm::TTSResult> Generate(const base::Context& ctx, std::string_view text,
                                        const llm::TTSParameters& p) override {
    auto body = buildRequest(text, p);
    if (!body) return std::unexpected(body.error());
    auto resp = cli_->Post(ctx, config_.Endpoint + std::string(kTTSPath), std::move(*body), &p, nullptr);
    if (!resp) {
      pkg::logs::WithContext(ctx)->WithError(resp.error())->Error("TTS generate failed");
      return std::unexpected(resp.error());
    }
    auto all = base::ReadAll(*resp->Body);
    if (!all) return std::unexpected(all.error());
    auto r = parseTTSResponse(resp->Headers, *all, cli_->Clock());
    if (!r) return std::unexpected(r.error());
    llm::TTSResult out;
    out.AudioURL = r->R.AudioURL;
    out.Usage.CompletionTokens = r->R.Usage.CompletionTokens;
    out.Usage.PromptTokens = r->R.Usage.PromptTokens;
    out.Usage.TotalTokens = r->R.Usage.TotalTokens;
    return out;
  }

  std::unique_ptr<llm::TTSStream> GenerateStream(const base::Context& ctx, std::string_view text,
                                                 const llm::TTSParameters& p) override {
    auto body = buildRequest(text, p);
    if (!body) return std::make_unique<errorTTSStream>(body.error());
    const base::Clock& clock = cli_->Clock();
    const PostOptions opts{.ParseSSEFallback = [&clock](const Header& h, int status, std::string_view b) {
      return parseTTSSSEFallback(h, status, b, clock);
    }};
    auto resp = cli_->PostStream(ctx, config_.Endpoint + std::string(kTTSPath), std::move(*body), &p, &opts);
    if (!resp) {
      pkg::logs::WithContext(ctx)->WithError(resp.error())->Error("TTS generate failed");
      return std::make_unique<errorTTSStream>(resp.error());
    }
    auto header = std::make_shared<const Header>(resp->Headers);
    pkg::sse::EventFunc<ttsRecord> decode = [header, &clock](const pkg::sse::Event& ev) {
      return parseTTSStreamResponse(*header, ev.Data, clock);
    };
    return std::make_unique<ttsStream>(ttsStream::Options{
        .Ctx = ctx,
        .Model = config_.Name(),
        .Provider = config_.Provider(),
        .Reader = pkg::sse::NewGenericReader<ttsRecord>(std::move(resp->Body), std::move(decode)),
        .VoiceID = p.VoiceID,
        .SampleRate = p.SampleRate,
        .OutputFormat = p.OutputFormat});
  }

 private:
  base::Result<std::string> buildRequest(std::string_view text, const llm::TTSParameters& p) const {
    const std::string model = config_.GatewayModel();
    auto args = nlohmann::ordered_json::object();
    if (auto build = config_.BuildTTSParamsFunc()) build(args, p);
    ttsRequest req{.Provider = config_.Provider(),
                   .Model = model,
                   .Version = config_.Version(),
                   .Text = std::string(text),
                   .VoiceID = p.VoiceID,
                   .BaseTTSArguments = {.Speed = p.Speed,
                                        .Vol = std::nullopt,
                                        .Pitch = std::nullopt,
                                        .SampleRate = p.SampleRate},
                   .ExtendedTTSArguments = {},
                   .SecText = {.From = p.From, .Scene = p.Scene, .ExtraText = {}, .AnswerFlag = 0}};
    req.ExtendedTTSArguments[config_.Provider() + "_" + model] = argumentsJSON::From(args);
    if (ttsTakesVolumeAndPitch(model)) {
      req.BaseTTSArguments.Vol = doubaoTTSBaseVolume(p.Volume);
      req.BaseTTSArguments.Pitch = doubaoTTSBasePitch(p.Pitch);
    }
    auto encoded = base::record::Marshal(req);
    if (!encoded) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = encoded.error().Text();
      e.InnerErr = encoded.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    return encoded;
  }

  std::shared_ptr<const Client> cli_;
  ModelConfig config_;
};

}  // namespace

std::shared_ptr<llm::TTSModel> newTTSModel(std::shared_ptr<const Client> cli, ModelConfig cfg) {
  return std::make_shared<ttsModel>(std::move(cli), std::move(cfg));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
