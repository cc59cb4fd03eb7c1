// The connection test of a custom model: one short streamed chat that must end with the finish
// signal, then an image probe whose failure only means the model does not take images.
#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "base/fmt.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/models/models.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/ollmagent/httpclient/httpclient.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/configured_chat_model.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::models {

namespace logs = ::rer_over::pkg::logs;
namespace httpclient = ::rer_over::pkg::httpclient;
namespace llm = ::rer_over::ollmagent::llm;
using json = nlohmann::json;

namespace {

constexpr auto kFirstRequestTimeout = std::chrono::seconds(15);
constexpr auto kProbeTimeout = std::chrono::seconds(20);
constexpr int64_t kDefaultMaxNewTokens = llm::DefaultMaxNewTokens;
constexpr int64_t kProbeMaxNewTokens = 4096;
constexpr size_t kAnswerLimit = 8 << 20;

constexpr std::string_view kQuestionHead =
    "The image has four colored quadrants. Return only JSON with keys top_left, top_right, bottom_left, "
    "bottom_right. Each value must be one of red, green, blue, yellow. Do not include Markdown. If you "
    "cannot see an image, return exactly ";
constexpr std::string_view kNoImageAnswer = R"({"error":"no_image"})";
constexpr std::string_view kQuestionTail = " and do not guess.";

uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void putBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += char((v >> s) & 0xFF);
}

void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  putBE32(out, uint32_t(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putBE32(out, crc32(body));
}

// readLenient reads a record from an object's text, a member of another kind left empty.
template <class T>
T readLenient(std::string_view text) {
  T out;
  std::vector<base::Error> mismatches;
  (void)base::record::Unmarshal(text, out, {.Mismatches = &mismatches});
  return out;
}

struct http_answer {
  std::string text;
  bool finished = false;
};

// The answers of the three wire formats, as far as a probe reads them: leniently, a member of
// another kind left empty.
struct probeText {
  std::string Type, Text;
  static constexpr std::string_view kRecordName = "probeText";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("text", s.Text);
  }
};
struct probeChatMessage {
  std::string Content;
  static constexpr std::string_view kRecordName = "probeChatMessage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content);
  }
};
struct probeChoice {
  probeChatMessage Message;
  std::string FinishReason;
  static constexpr std::string_view kRecordName = "probeChoice";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
    v("finish_reason", s.FinishReason);
  }
};
struct probeChatAnswer {
  std::vector<probeChoice> Choices;
  static constexpr std::string_view kRecordName = "probeChatAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("choices", s.Choices);
  }
};
struct probeMessagesAnswer {
  std::vector<probeText> Content;
  std::string StopReason;
  static constexpr std::string_view kRecordName = "probeMessagesAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content);
    v("stop_reason", s.StopReason);
  }
};
struct probeOutputItem {
  std::vector<probeText> Content;
  static constexpr std::string_view kRecordName = "probeOutputItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content);
  }
};
struct probeResponsesAnswer {
  std::vector<probeOutputItem> Output;
  std::string Status;
  static constexpr std::string_view kRecordName = "probeResponsesAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.Output);
    v("status", s.Status);
  }
};
// probeErrorMessage is an error member: an object with a message, or the message as text.
struct probeErrorMessage {
  std::string Message;
  base::Error UnmarshalJSON(std::string_view raw);
};
struct probeErrorObject {
  std::string Message;
  static constexpr std::string_view kRecordName = "probeErrorObject";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("message", s.Message);
  }
};
base::Error probeErrorMessage::UnmarshalJSON(std::string_view raw) {
  const std::string_view kind = base::json::KindName(raw);
  if (kind == "string") {
    Message = base::json::Unquote(raw).value_or("");
  } else if (kind == "object") {
    Message = readLenient<probeErrorObject>(raw).Message;
  }
  return {};
}
struct probeErrorAnswer {
  probeErrorMessage Error;
  std::string Message;
  static constexpr std::string_view kRecordName = "probeErrorAnswer";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
    v("message", s.Message);
  }
};

// Each wire format reads its answer's text and whether it ended normally.
http_answer readChatCompletions(std::string_view body) {
  http_answer a;
  const auto c = readLenient<probeChatAnswer>(body);
  if (c.Choices.empty()) return a;
  a.text = c.Choices[0].Message.Content;
  a.finished = !c.Choices[0].FinishReason.empty();
  return a;
}

http_answer readMessages(std::string_view body) {
  http_answer a;
  const auto m = readLenient<probeMessagesAnswer>(body);
  for (const auto& part : m.Content)
    if (part.Type == "text") a.text += part.Text;
  a.finished = !m.StopReason.empty();
  return a;
}

http_answer readResponses(std::string_view body) {
  http_answer a;
  const auto r = readLenient<probeResponsesAnswer>(body);
  for (const auto& item : r.Output)
    for (const auto& part : item.Content)
      if (part.Type == "output_text") a.text += part.Text;
  a.finished = r.Status == "completed";
  return a;
}

// probeFailureText is what a log may say of a failed probe: an endpoint URL or an error text can
// carry the key, so the key is masked before the text passes the log redaction (the rules of
// SafeError).
std::string probeFailureText(const base::Error& err, std::string_view apiKey) {
  std::string text = err.Text();
  for (size_t at; !apiKey.empty() && (at = text.find(apiKey)) != std::string::npos;)
    text.replace(at, apiKey.size(), "***");
  return quillo::internal::diagnosticlog::SafeText(text);
}

// endpointError is the error of a refused call: the status and the endpoint's own message, with
// the key masked should the endpoint quote it back.
base::Error endpointError(int status, std::string_view body, std::string_view apiKey) {
  std::string msg;
  if (!base::json::Valid(body) && base::json::KindName(body) == "object") {
    const auto answer = readLenient<probeErrorAnswer>(body);
    msg = answer.Error.Message.empty() ? answer.Message : answer.Error.Message;
  }
  if (msg.empty()) msg = std::string(body.substr(0, 512));
  for (size_t at; !apiKey.empty() && (at = msg.find(apiKey)) != std::string::npos;)
    msg.replace(at, apiKey.size(), "***");
  return base::Errorf("model endpoint answered status %d: %s", status, msg);
}

base::Result<std::string> httpChat(const httpclient::HTTPClientPtr& client, const base::Context& ctx,
                                   const ModelRef& model, std::string_view text,
                                   std::string_view imageDataURL, const ChatOptions& opts) {
  const std::string base(base::TrimRight(model.Endpoint, "/"));
  const int64_t maxTokens = opts.MaxNewTokens > 0 ? opts.MaxNewTokens : kDefaultMaxNewTokens;
  json body;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  enum class Wire { Chat, Messages, Responses } wire = Wire::Chat;
  if (model.APIFormat == "anthropic") {
    wire = Wire::Messages;
    url = base + (base.ends_with("/v1") ? "/messages" : "/v1/messages");
    headers = {{"x-api-key", model.APIKey}, {"anthropic-version", "2023-06-01"}};
    json content = json::array({{{"type", "text"}, {"text", text}}});
    if (!imageDataURL.empty()) {
      std::string_view data = imageDataURL.substr(imageDataURL.find(',') + 1);
      content.push_back(
          {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}});
    }
    body = {{"model", model.ModelName},
            {"max_tokens", maxTokens},
            {"messages", json::array({{{"role", "user"}, {"content", content}}})}};
    if (opts.Thinking)
      body["thinking"] = {{"type", "enabled"}, {"budget_tokens", std::min<int64_t>(maxTokens / 2, 16384)}};
  } else if (model.APIFormat == "responses") {
    wire = Wire::Responses;
    url = base + "/responses";
    headers = {{"Authorization", "Bearer " + model.APIKey}};
    json content = json::array({{{"type", "input_text"}, {"text", text}}});
    if (!imageDataURL.empty()) content.push_back({{"type", "input_image"}, {"image_url", imageDataURL}});
    body = {{"model", model.ModelName},
            {"max_output_tokens", maxTokens},
            {"input", json::array({{{"role", "user"}, {"content", content}}})}};
    if (opts.Thinking && !opts.ReasoningEffort.empty())
      body["reasoning"] = {{"effort", opts.ReasoningEffort}};
  } else {
    url = base + "/chat/completions";
    headers = {{"Authorization", "Bearer " + model.APIKey}};
    json content = text;
    if (!imageDataURL.empty()) {
      content = json::array({{{"type", "text"}, {"text", text}},
                             {{"type", "image_url"}, {"image_url", {{"url", imageDataURL}}}}});
    }
    body = {{"model", model.ModelName},
            {"max_tokens", maxTokens},
            {"stream", false},
            {"messages", json::array({{{"role", "user"}, {"content", content}}})},
            {"thinking", {{"type", opts.Thinking ? "enabled" : "disabled"}}}};
    if (opts.Thinking && !opts.ReasoningEffort.empty()) body["reasoning_effort"] = opts.ReasoningEffort;
  }
  auto req = httpclient::NewRequest(ctx, "POST", url, base::json::Marshal(body));
  if (!req) return std::unexpected(req.error());
  req->Headers.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) {
    if (!model.APIKey.empty() || (k != "Authorization" && k != "x-api-key")) req->Headers.Set(k, v);
  }
  auto resp = client->Do(std::move(*req));
  if (!resp) return std::unexpected(resp.error());
  auto raw = base::ReadAll(*resp->Body, kAnswerLimit);
  if (!raw) return std::unexpected(raw.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299)
    return std::unexpected(endpointError(resp->StatusCode, *raw, model.APIKey));
  if (base::json::Valid(*raw) || base::json::KindName(*raw) != "object")
    return std::unexpected(base::New("model endpoint answered with something other than a JSON object"));
  http_answer a = wire == Wire::Messages    ? readMessages(*raw)
                  : wire == Wire::Responses ? readResponses(*raw)
                                            : readChatCompletions(*raw);
  if (!a.finished) return std::unexpected(base::New("model answer ended without finishing"));
  return a.text;
}

// answerStream plays a whole answer as one delta followed by the finish signal.
class answerStream final : public llm::ChatStream {
 public:
  explicit answerStream(std::string text) : text_(std::move(text)) {}
  llm::Piece Delta() override {
    if (!sent_) {
      sent_ = true;
      llm::Message m;
      m.Role = llm::Role::Assistant;
      m.Content = llm::MakeContent<llm::TextContent>(std::move(text_));
      return llm::Piece{.Message = std::move(m), .Err = {}};
    }
    llm::FinishError f;
    f.Reason = llm::FinishReason::Stop;
    return llm::Piece{.Message = {}, .Err = llm::NewFinishError(std::move(f))};
  }
  base::Error Close() override { return {}; }

 private:
  std::string text_;
  bool sent_ = false;
};

// requesterChatModel serves each Generate with one non-streamed request: the text parts of the
// messages and their first image.
class requesterChatModel final : public llm::ConfiguredChatModel {
 public:
  requesterChatModel(ChatRequester requester, ChatEndpoint endpoint, ModelConfig cfg)
      : ConfiguredChatModel(cfg),
        requester_(std::move(requester)),
        endpoint_(std::move(endpoint)),
        cfg_(std::move(cfg)) {
    // The request carries the messages' text and first image as they are, and its answer is one
    // whole text: no processor of the configuration applies.
    toolCallsProcessor_ = nullptr;
    messageProcessor_ = nullptr;
  }

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    std::string text, image;
    auto add = [&](const llm::ContentPtr& c) {
      if (auto* t = std::get_if<llm::TextContent>(c.get())) text += t->Value;
      if (auto* i = std::get_if<llm::ImageContent>(c.get()); i && image.empty()) image = i->URL;
    };
    for (const auto& m : messages) {
      if (auto* parts = std::get_if<llm::MultimodalContent>(m.Content.get())) {
        for (const auto& part : parts->Parts) add(part);
      } else {
        add(m.Content);
      }
    }
    ModelRef ref{.Provider = cfg_.Provider(),
                 .ModelName = cfg_.Name(),
                 .Endpoint = endpoint_.Endpoint,
                 .APIKey = endpoint_.APIKey,
                 .APIFormat = endpoint_.APIFormat,
                 .SupportMultimodal = cfg_.SupportMultimodal()};
    ChatOptions opts{.MaxNewTokens = params.MaxTokens,
                     .Thinking = params.Thinking == "enabled",
                     .ReasoningEffort = params.ReasoningEffort};
    auto answer = requester_(ctx, ref, text, image, opts);
    if (!answer) return llm::NewErrorMessageStream(answer.error());
    return std::make_unique<answerStream>(std::move(*answer));
  }
  std::string Vender() const override { return cfg_.Vendor(); }

 private:
  ChatRequester requester_;
  ChatEndpoint endpoint_;
  ModelConfig cfg_;
};

// madeModel checks a factory's answer: a null model is a failure too.
base::Result<ChatModelPtr> madeModel(base::Result<ChatModelPtr> got) {
  if (got && !*got) return std::unexpected(base::New("no chat model"));
  return got;
}

// createFailure names the kind of chat model that could not be built.
base::Error createFailure(std::string_view apiFormat, const base::Error& err) {
  if (apiFormat == "anthropic") return base::Errorf("create anthropic chat model: %w", err);
  if (apiFormat == "responses") return base::Errorf("create responses chat model: %w", err);
  return base::Errorf("create direct chat model: %w", err);
}

}  // namespace

ChatRequester HTTPChatRequester(httpclient::HTTPClientPtr client) {
  return [client = std::move(client)](const base::Context& ctx, const ModelRef& model, std::string_view text,
                                      std::string_view imageDataURL, const ChatOptions& opts) {
    // Without a client of its own it sends through the process's user-endpoint client, read at
    // each call: the start-up may install it after this requester was made.
    return httpChat(client ? client : rer_over::ollmagent::httpclient::UserEndpointClient(), ctx, model, text,
                    imageDataURL, opts);
  };
}

ChatModelFactory RequesterChatModels(ChatRequester requester) {
  return [requester = std::move(requester)](const ChatEndpoint& endpoint,
                                            const ModelConfig& cfg) -> base::Result<ChatModelPtr> {
    if (!requester) return std::unexpected(base::New("chat models are unavailable"));
    return std::make_shared<requesterChatModel>(requester, endpoint, cfg);
  };
}

ModelConfig DirectModelConfig(std::string_view vendor, std::string_view modelName, bool reasoning,
                              std::string_view reasoningContentMode, bool multimodal) {
  return NewChatModelConfigFromOptions({.Provider = std::string(vendor),
                                        .Name = std::string(modelName),
                                        .SupportMultimodal = multimodal,
                                        .SupportReasoningInHistory = reasoning,
                                        .ReasoningContentMode = std::string(reasoningContentMode)})
      .WithVendor(vendor);
}

std::string encodeRGBAPNG(int width, int height, std::string_view rgba) {
  // Filter byte 0 before each row, then stored (uncompressed) deflate blocks: the picture is
  // small and only has to be valid.
  std::string raw;
  const size_t row = size_t(width) * 4;
  raw.reserve((row + 1) * size_t(height));
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    raw += rgba.substr(size_t(y) * row, row);
  }
  std::string z = "\x78\x01";
  for (size_t off = 0; off < raw.size() || off == 0; off += 65535) {
    size_t n = std::min<size_t>(65535, raw.size() - off);
    bool last = off + n >= raw.size();
    z += char(last ? 1 : 0);
    z += char(n & 0xFF);
    z += char(n >> 8);
    z += char(~n & 0xFF);
    z += char((~n >> 8) & 0xFF);
    z += raw.substr(off, n);
    if (last) break;
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBE32(z, b << 16 | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBE32(ihdr, uint32_t(width));
  putBE32(ihdr, uint32_t(height));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  pngChunk(png, "IHDR", ihdr);
  pngChunk(png, "IDAT", z);
  pngChunk(png, "IEND", "");
  return png;
}

base::Result<visionProbe> makeVisionProbe() {
  struct colour {
    const char* name;
    uint8_t r, g, b;
  };
  std::array<colour, 4> colours{
      {{"red", 255, 0, 0}, {"green", 0, 255, 0}, {"blue", 0, 0, 255}, {"yellow", 255, 255, 0}}};
  std::mt19937_64 rng(uint64_t(std::chrono::system_clock::now().time_since_epoch().count()));
  std::shuffle(colours.begin(), colours.end(), rng);
  constexpr int side = 256, half = 128;
  std::string pixels(size_t(side) * side * 4, '\0');
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const colour& c = colours[(y < half ? 0 : 2) + (x < half ? 0 : 1)];
      char* p = &pixels[(size_t(y) * side + size_t(x)) * 4];
      p[0] = char(c.r);
      p[1] = char(c.g);
      p[2] = char(c.b);
      p[3] = char(255);
    }
  }
  visionProbe probe;
  probe.DataURL =
      "data:image/png;base64," + rer_over::pkg::encrypt::StdEncode(encodeRGBAPNG(side, side, pixels));
  probe.Question = std::string(kQuestionHead) + std::string(kNoImageAnswer) + std::string(kQuestionTail);
  probe.Expected = {colours[0].name, colours[1].name, colours[2].name, colours[3].name};
  return probe;
}

bool verifyVisionAnswer(std::string_view reply, const visionAnswer& expected) {
  std::string_view s = base::TrimSpace(reply);
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  s = base::TrimSpace(s);
  visionAnswer got;
  if (protocol::Unmarshal(s, got)) return false;
  auto same = [](const std::string& v, const std::string& want) {
    return base::ToLower(base::TrimSpace(v)) == want;
  };
  return same(got.TopLeft, expected.TopLeft) && same(got.TopRight, expected.TopRight) &&
         same(got.BottomLeft, expected.BottomLeft) && same(got.BottomRight, expected.BottomRight);
}

base::Result<std::string> collectStreamText(llm::ChatStreamPtr stream) {
  if (!stream) return std::unexpected(base::New("no chat stream"));
  std::string text;
  base::Error end;
  while (true) {
    llm::Piece p = stream->Delta();
    if (p.Err) {
      end = std::move(p.Err);
      break;
    }
    if (p.Message.Content) text += p.Message.Content->Text();
  }
  (void)stream->Close();  // the answer is complete; a failed release changes nothing of it
  if (llm::IsFinishError(end) || base::Is(end, base::ErrEOF)) return text;
  return std::unexpected(std::move(end));
}

base::Result<bool> probeVision(const base::Context& ctx, std::string_view vendor,
                               const ProbeModelFactory& factory, const ModelRef& ref,
                               const base::Clock& clock) {
  auto probe = makeVisionProbe();
  if (!probe) return std::unexpected(probe.error());
  const ModelConfig cfg = NewChatModelConfigFromOptions({.Provider = std::string(vendor),
                                                         .Name = ref.ModelName,
                                                         .SupportMultimodal = true,
                                                         .ReasoningContentMode = ref.ReasoningContentMode})
                              .WithVendor(vendor);
  auto model = madeModel(factory(cfg));
  if (!model) return std::unexpected(model.error());

  llm::Message question;
  question.Role = llm::Role::User;
  question.Content = llm::MakeContent<llm::MultimodalContent>(
      std::vector<llm::ContentPtr>{llm::MakeContent<llm::TextContent>(probe->Question),
                                   llm::MakeContent<llm::ImageContent>(probe->DataURL)});
  llm::Parameters params;
  params.MaxTokens = int(kProbeMaxNewTokens);
  params.Thinking = "disabled";
  auto [c, cancel] = base::WithTimeout(ctx, kProbeTimeout, clock);
  auto reply = collectStreamText((*model)->Generate(c, {std::move(question)}, params));
  cancel();
  if (!reply) return std::unexpected(reply.error());
  if (verifyVisionAnswer(*reply, probe->Expected)) return true;
  logs::Warn("custom model vision probe answer mismatch");
  return false;
}

base::Result<bool> ModelCatalog::Test(const base::Context& ctx, const CustomModelConfig& def) {
  auto invalid = [](const base::Error& cause) {
    return std::unexpected(base::Errorf("%w: %v", errInvalidCustomModel, cause));
  };
  auto ref = normalizeDirectModel(ModelRef{.Provider = def.Provider,
                                           .ModelName = def.ModelName,
                                           .Endpoint = def.Endpoint,
                                           .APIKey = def.APIKey,
                                           .Reasoning = def.Reasoning,
                                           .ReasoningContentMode = def.ReasoningContentMode,
                                           .APIFormat = def.APIFormat,
                                           .SupportMultimodal = def.SupportMultimodal});
  if (!ref) return invalid(ref.error());
  const std::string vendor = customVendor(*ref);
  const bool reasoning = def.Reasoning.value_or(false);
  std::string effort;
  if (reasoning) {
    auto normalized = normalizeReasoningEffort(def.ReasoningEffort);
    if (!normalized) return invalid(normalized.error());
    effort = std::move(*normalized);
  }
  const ModelConfig cfg =
      DirectModelConfig(vendor, ref->ModelName, reasoning, ref->ReasoningContentMode, false);

  ChatModelFactory factory;
  const base::Clock* clock;
  ChatEndpoint endpoint{
      .APIFormat = ref->APIFormat, .Vendor = vendor, .Endpoint = ref->Endpoint, .APIKey = ref->APIKey};
  {
    std::shared_lock g(mu_);
    factory = chatModels_;
    clock = clock_;
    endpoint.Recorder = recorder_;
  }

  auto model = madeModel(factory(endpoint, cfg));
  if (!model) return std::unexpected(createFailure(ref->APIFormat, model.error()));
  {
    llm::Parameters params;
    params.MaxTokens = int(cfg.MaxNewTokens());
    params.Thinking = reasoning ? "enabled" : "disabled";
    params.ReasoningEffort = effort;
    auto [c, cancel] = base::WithTimeout(ctx, kFirstRequestTimeout, *clock);
    llm::ChatStreamPtr stream = (*model)->Generate(c, {llm::UserMessage("hello")}, params);
    base::Error end = stream ? base::Error() : base::New("no chat stream");
    while (!end) end = stream->Delta().Err;
    if (stream) (void)stream->Close();  // only how the stream ended matters
    cancel();
    // Only the finish signal proves the endpoint answered in full; a stream that just stops does not.
    if (!llm::IsFinishError(end)) return std::unexpected(std::move(end));
  }

  auto seesImages = probeVision(
      ctx, vendor, [&factory, &endpoint](const ModelConfig& probeCfg) { return factory(endpoint, probeCfg); },
      *ref, *clock);
  if (!seesImages) {
    logs::WithFields({"error", probeFailureText(seesImages.error(), ref->APIKey)})
        ->Warn("custom model vision probe degraded");
    return false;
  }
  return *seesImages;
}

}  // namespace quillo::core::models
