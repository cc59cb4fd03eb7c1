// The JSON records of the gateway's image and search services: request bodies and answers, each
// declared once with its field table for the record codec. Package-private.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/sse/sse.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

constexpr std::string_view JSONRecordPackage(const void*) { return "aigateway"; }

// argumentsJSON is a free argument map as the gateway takes it: an object whose keys are written in
// sorted order. A value with no JSON form fails the encoding.
struct argumentsJSON {
  argumentsJSON();  // no arguments: an empty object
  base::json::Box<nlohmann::ordered_json> Entries;  // keys in sorted order

  static argumentsJSON From(const llm::ArgumentMap& m);
  // From an object of arguments in any order (not an object: no arguments).
  static argumentsJSON From(const llm::JSONMap& m);
  bool empty() const;
  base::Result<std::string> MarshalJSON() const;
};

// secText is the content-security text of a request.
struct secText {
  std::string From;
  std::string Scene;
  base::record::JSONList<std::string> ExtraText;  // null when there is none
  int AnswerFlag = 0;

  static secText Of(const llm::GatewayParameters& p, int answerFlag);

  static constexpr std::string_view kRecordName = "secText";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("from", s.From);
    v("scene", s.Scene);
    v("extra_text", s.ExtraText);
    v("answer_flag", s.AnswerFlag);
  }
};

struct retryStrategyV3 {
  std::string Type;
  int MaxRetries = 0;
  static constexpr std::string_view kRecordName = "retryStrategyV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("max_retries", s.MaxRetries);
  }
};

// ---- Image generation, v2

// imageDataURL is an input image written as a data URL; the bytes are encoded while the body is
// written, so that a request holds each image once.
struct imageDataURL {
  std::string_view Prefix;  // "data:image/png;base64,"
  std::string_view Bytes;
  base::Result<std::string> MarshalJSON() const;
};

struct inputImage {
  imageDataURL ImageData;
  static constexpr std::string_view kRecordName = "inputImage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("image_data", s.ImageData);
  }
};

struct groupProvider {
  std::string Provider;
  std::string Model;
  std::optional<argumentsJSON> LLMArguments;  // absent when empty
  static constexpr std::string_view kRecordName = "groupProvider";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider);
    v("model", s.Model);
    v("llm_arguments", s.LLMArguments, base::record::OmitEmpty);
  }
};

struct imageRequest {
  int Width = 0;
  int Height = 0;
  int ImageNums = 0;
  std::vector<groupProvider> GroupProvider;
  bool Sync = true;
  bool Stream = false;
  secText SecText;
  std::vector<std::string> Prompt;
  std::vector<inputImage> InputImages;
  static constexpr std::string_view kRecordName = "imageRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("width", s.Width);
    v("height", s.Height);
    v("image_nums", s.ImageNums, base::record::OmitEmpty);
    v("group_provider", s.GroupProvider);
    v("sync", s.Sync);
    v("stream", s.Stream);
    v("sec_text", s.SecText);
    v("prompt", s.Prompt);
    v("input_images", s.InputImages);
  }
};

struct artifactExtra {
  int64_t Seed = 0;
  static constexpr std::string_view kRecordName = "ArtifactExtra";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("seed", s.Seed);
  }
};

struct Artifact {
  int64_t ImgID = 0;
  std::string Provider;
  std::string Model;
  std::string Code;
  std::string Message;
  std::string URL;
  artifactExtra Extra;
  static constexpr std::string_view kRecordName = "Artifact";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("img_id", s.ImgID);
    v("provider", s.Provider);
    v("model", s.Model);
    v("code", s.Code);
    v("message", s.Message);
    v("url", s.URL);
    v("extra", s.Extra);
  }
};

// imageUsage is the gateway's usage record of a v2 answer.
struct imageUsage {
  int64_t CompletionTokens = 0;
  int64_t PromptTokens = 0;
  int64_t TotalTokens = 0;
  double Credits = 0;
  std::string TaskID;
  int64_t CreateCacheTokens = 0;
  int64_t CachedTokens = 0;
  static constexpr std::string_view kRecordName = "Usage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("completion_tokens", s.CompletionTokens);
    v("prompt_tokens", s.PromptTokens);
    v("total_tokens", s.TotalTokens);
    v("credits", s.Credits);
    v("task_id", s.TaskID);
    v("create_cache_tokens", s.CreateCacheTokens);
    v("cached_tokens", s.CachedTokens);
  }
};

struct ImageResponse {
  std::string Code;
  std::string Message;
  std::string TaskID;
  std::vector<std::shared_ptr<const Artifact>> Artifacts;  // an entry may be null
  std::string Status;
  imageUsage Usage;
  static constexpr std::string_view kRecordName = "ImageResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("task_id", s.TaskID);
    v("artifacts", s.Artifacts);
    v("status", s.Status);
    v("usage", s.Usage);
  }
};

// ---- Image generation and editing, v3

struct imageRequestV3 {
  std::string Model;
  std::string Prompt;
  int N = 0;
  std::string Size;
  std::string Quality;
  std::string ResponseFormat;
  std::string Style;
  std::string User;
  std::string AspectRatio;
  std::string NegativePrompt;
  std::optional<int64_t> Seed;
  std::optional<argumentsJSON> ExtendedLLMArguments;
  std::optional<retryStrategyV3> RetryStrategy;
  secText SecText;
  static constexpr std::string_view kRecordName = "imageRequestV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("model", s.Model);
    v("prompt", s.Prompt);
    v("n", s.N, OmitEmpty);
    v("size", s.Size, OmitEmpty);
    v("quality", s.Quality, OmitEmpty);
    v("response_format", s.ResponseFormat, OmitEmpty);
    v("style", s.Style, OmitEmpty);
    v("user", s.User, OmitEmpty);
    v("aspect_ratio", s.AspectRatio, OmitEmpty);
    v("negative_prompt", s.NegativePrompt, OmitEmpty);
    v("seed", s.Seed, OmitEmpty);
    v("extended_llm_arguments", s.ExtendedLLMArguments, OmitEmpty);
    v("retry_strategy", s.RetryStrategy, OmitEmpty);
    v("sec_text", s.SecText);
  }
};

struct promptTokensDetailsV3 {
  int64_t CachedTokens = 0;
  int64_t CreateCacheTokens = 0;
  static constexpr std::string_view kRecordName = "promptTokensDetailsV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cached_tokens", s.CachedTokens);
    v("create_cache_tokens", s.CreateCacheTokens);
  }
};

struct completionTokensDetailsV3 {
  int64_t ReasoningTokens = 0;
  static constexpr std::string_view kRecordName = "completionTokensDetailsV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("reasoning_tokens", s.ReasoningTokens);
  }
};

// imageUsageV3 and imageErrorV3 are the usage and error members of a v3 image answer.
struct imageUsageV3 {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  double Credits = 0;
  std::string TaskID;
  promptTokensDetailsV3 PromptTokensDetails;
  completionTokensDetailsV3 CompletionTokensDetails;
  static constexpr std::string_view kRecordName = "usageV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("prompt_tokens", s.PromptTokens);
    v("completion_tokens", s.CompletionTokens);
    v("total_tokens", s.TotalTokens);
    v("credits", s.Credits);
    v("task_id", s.TaskID);
    v("prompt_tokens_details", s.PromptTokensDetails);
    v("completion_tokens_details", s.CompletionTokensDetails);
  }
};

struct imageErrorV3 {
  std::string Code;
  std::string Message;
  static constexpr std::string_view kRecordName = "errorV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};

struct imageDataV3 {
  std::string URL;
  std::string B64JSON;
  std::string RevisedPrompt;
  int64_t Seed = 0;
  static constexpr std::string_view kRecordName = "imageDataV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("b64_json", s.B64JSON);
    v("revised_prompt", s.RevisedPrompt);
    v("seed", s.Seed);
  }
};

struct imageResponseV3 {
  int64_t Created = 0;
  std::vector<imageDataV3> Data;
  std::string Object;
  std::string Model;
  std::string TaskID;
  std::optional<imageUsageV3> Usage;
  std::optional<imageErrorV3> Error;
  static constexpr std::string_view kRecordName = "imageResponseV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("created", s.Created);
    v("data", s.Data);
    v("object", s.Object);
    v("model", s.Model);
    v("task_id", s.TaskID);
    v("usage", s.Usage);
    v("error", s.Error);
  }
};

struct imageEditImage {
  std::string ImageURL;
  static constexpr std::string_view kRecordName = "imageEditImage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("image_url", s.ImageURL);
  }
};

struct imageEditRequestV3 {
  std::string Model;
  std::string Prompt;
  std::vector<imageEditImage> Images;
  std::string Size;
  argumentsJSON ExtendedLLMArguments;
  secText SecText;
  std::optional<retryStrategyV3> RetryStrategy;
  static constexpr std::string_view kRecordName = "imageEditRequestV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("prompt", s.Prompt);
    v("images", s.Images);
    v("size", s.Size, base::record::OmitEmpty);
    v("extended_llm_arguments", s.ExtendedLLMArguments);
    v("sec_text", s.SecText);
    v("retry_strategy", s.RetryStrategy, base::record::OmitEmpty);
  }
};

struct imageEditDataV3 {
  std::string URL;
  std::string B64JSON;
  std::string RevisedPrompt;
  int64_t Seed = 0;
  std::string Name;
  std::string Description;
  std::string BoundingBox;  // kept as sent; empty when absent
  static constexpr std::string_view kRecordName = "imageEditDataV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("b64_json", s.B64JSON);
    v("revised_prompt", s.RevisedPrompt);
    v("seed", s.Seed);
    v("name", s.Name);
    v("description", s.Description);
    v("bounding_box", s.BoundingBox, base::record::Raw);
  }
};

struct imageEditResponseV3 {
  int64_t Created = 0;
  std::vector<imageEditDataV3> Data;
  std::string Object;
  std::string Model;
  std::string TaskID;
  std::optional<imageUsageV3> Usage;
  std::optional<imageErrorV3> Error;
  static constexpr std::string_view kRecordName = "imageEditResponseV3";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("created", s.Created);
    v("data", s.Data);
    v("object", s.Object);
    v("model", s.Model);
    v("task_id", s.TaskID);
    v("usage", s.Usage);
    v("error", s.Error);
  }
};

// normalizedBox is the object form of a bounding box.
struct normalizedBox {
  std::vector<int> Normalized;
  static constexpr std::string_view kRecordName = "normalizedBox";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("normalized", s.Normalized);
  }
};

// ---- Web and image search

// baseLLMArguments are the sampling arguments of a chat request; search sets none of them.
struct baseLLMArguments {
  double TopP = 0;
  int TopK = 0;
  int MaxTokens = 0;
  double Temperature = 0;
  std::vector<std::string> Stop;
  static constexpr std::string_view kRecordName = "baseLLMArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("top_p", s.TopP, OmitEmpty);
    v("top_k", s.TopK, OmitEmpty);
    v("max_tokens", s.MaxTokens, OmitEmpty);
    v("temperature", s.Temperature, OmitEmpty);
    v("stop", s.Stop, OmitEmpty);
  }
};

// chatRequest is the chat v2 body as the search services send it.
struct chatRequest {
  bool Stream = false;
  std::string Model;
  std::string Provider;
  std::string Context;
  std::vector<chatMessage> Messages;
  baseLLMArguments BaseLLMArguments;
  std::map<std::string, argumentsJSON> ExtendedLLMArguments;
  secText SecText;
  static constexpr std::string_view kRecordName = "chatRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("stream", s.Stream);
    v("model", s.Model);
    v("provider", s.Provider);
    v("context", s.Context);
    v("messages", s.Messages);
    v("base_llm_arguments", s.BaseLLMArguments);
    v("extended_llm_arguments", s.ExtendedLLMArguments);
    v("sec_text", s.SecText);
  }
};

// tencentChatRequest is the body for the Tencent search provider, which takes no context.
struct tencentChatRequest {
  bool Stream = false;
  std::string Model;
  std::string Provider;
  std::vector<chatMessage> Messages;
  std::map<std::string, argumentsJSON> ExtendedLLMArguments;
  secText SecText;
  static constexpr std::string_view kRecordName = "tencentChatRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("stream", s.Stream);
    v("model", s.Model);
    v("provider", s.Provider);
    v("messages", s.Messages);
    v("extended_llm_arguments", s.ExtendedLLMArguments);
    v("sec_text", s.SecText);
  }
};

// searchResponse is the envelope every provider's answer shares; Ref is its reference record.
template <class Ref>
struct searchChoice {
  std::string Text;
  std::vector<Ref> References;
  static constexpr std::string_view kRecordName = "Choice";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("references", s.References);
  }
};

template <class Ref>
struct searchResponse {
  std::string Code;
  std::string Message;
  std::vector<searchChoice<Ref>> Choices;
  static constexpr std::string_view kRecordName = "SearchResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("choices", s.Choices);
  }
};

struct tencentReference {
  std::string Title, URL, Date, Passage, Content, Site, Favicon;
  static constexpr std::string_view kRecordName = "tencentReference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("url", s.URL);
    v("date", s.Date);
    v("passage", s.Passage);
    v("content", s.Content);
    v("site", s.Site);
    v("favicon", s.Favicon);
  }
};

struct baiduReference {
  int64_t ID = 0;
  std::string Type, Website, Title, Content, Date, URL;
  static constexpr std::string_view kRecordName = "baiduReference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("website", s.Website);
    v("title", s.Title);
    v("content", s.Content);
    v("date", s.Date);
    v("url", s.URL);
  }
};

struct ruyiInfo {
  std::string Type;
  static constexpr std::string_view kRecordName = "RuyiInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Type", s.Type);
  }
};

struct doubaoWebSearchReference {
  std::string ID, Title, URL, SiteName, Content, Snippet, Summary, PublishTime;
  double RankScore = 0;
  std::optional<ruyiInfo> RuyiInfo;
  static constexpr std::string_view kRecordName = "doubaoWebSearchReference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Id", s.ID);
    v("Title", s.Title);
    v("Url", s.URL);
    v("SiteName", s.SiteName);
    v("Content", s.Content);
    v("Snippet", s.Snippet);
    v("Summary", s.Summary);
    v("PublishTime", s.PublishTime);
    v("RankScore", s.RankScore);
    v("RuyiInfo", s.RuyiInfo);
  }
};

struct genericReference {
  std::string ID, SourceType, SiteName, Title, Summary;
  int64_t PublishTime = 0;
  std::string URL;
  static constexpr std::string_view kRecordName = "genericReference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("source_type", s.SourceType);
    v("site_name", s.SiteName);
    v("title", s.Title);
    v("summary", s.Summary);
    v("publish_time", s.PublishTime);
    v("url", s.URL);
  }
};

struct imageSearchNestedImage {
  std::string URL;
  int Width = 0;
  int Height = 0;
  std::string Watermark, BlurDes, Category, Shape;
  static constexpr std::string_view kRecordName = "imageSearchNestedImage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Url", s.URL);
    v("Width", s.Width);
    v("Height", s.Height);
    v("Watermark", s.Watermark);
    v("BlurDes", s.BlurDes);
    v("Category", s.Category);
    v("Shape", s.Shape);
  }
};

struct imageSearchReference {
  std::string ID, Title, SiteName, PublishTime, URL;
  std::optional<imageSearchNestedImage> Image;
  static constexpr std::string_view kRecordName = "imageSearchReference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Id", s.ID);
    v("Title", s.Title);
    v("SiteName", s.SiteName);
    v("PublishTime", s.PublishTime);
    v("Url", s.URL);
    v("Image", s.Image);
  }
};

struct baiduImageSearchImage {
  std::string URL, Width, Height;
  static constexpr std::string_view kRecordName = "baiduImageSearchImage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("width", s.Width);
    v("height", s.Height);
  }
};

struct baiduImageSearchReference {
  int64_t ID = 0;
  std::string Type, Title, URL, Website, WebAnchor, Date;
  std::optional<baiduImageSearchImage> Image;
  static constexpr std::string_view kRecordName = "baiduImageSearchReference";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("title", s.Title);
    v("url", s.URL);
    v("website", s.Website);
    v("web_anchor", s.WebAnchor);
    v("date", s.Date);
    v("image", s.Image);
  }
};

// The search bodies. buildSearchBody writes the web-search form (the Tencent form for the provider
// "tencent"); modelID names the model in "model" and in the argument key.
struct searchBodyInput {
  bool Stream = false;
  std::string ModelID;
  std::string Provider;
  bool TencentForm = false;
  const std::vector<llm::Message>* Messages = nullptr;
  const llm::GatewayParameters* Gateway = nullptr;
  const llm::ArgumentMap* ExtendedArguments = nullptr;
  int AnswerFlag = 0;
};
base::Result<std::string> buildSearchBody(const searchBodyInput& in);

// requestSearchStream posts a streaming search and opens its event reader: every event decoded by
// ParseResponse. An answer that is not an event stream is read whole and turned into the error of
// its body, or "content-type unexpected. got: %s".
using searchReader = pkg::sse::GenericReader<ChatResponse>;
base::Result<std::unique_ptr<searchReader>> requestSearchStream(const Client& cli, const base::Context& ctx,
                                                                std::string body,
                                                                const llm::GatewayParameters& params);

// imageSearchMetricCode labels an image search's outcome: "ok", the code of the model error it is
// or wraps, else "error".
std::string imageSearchMetricCode(const base::Error& err);

// formatArguments writes an argument map as Go's %+v does ("map[k:v ...]"), for logs.
std::string formatArguments(const llm::ArgumentMap& args);
// formatChatChunk describes a chat chunk for logs.
std::string formatChatChunk(const ChatResponse& r);

// ---- Shared steps of the image calls

// v3ModelID is provider "/" name, then "/" version when the entry has one.
std::string v3ModelID(const llm::ModelConfig& cfg);

// withRetryAfter returns the error with a zero retry delay of a model error filled from the
// answer's "Retry-After"; other errors pass unchanged.
base::Error withRetryAfter(base::Error err, const Header& header, const base::Clock& clock);

// imageCall is the accounting of one image call: its span, the request count once the answer's
// provider is known, and at the end the duration, the token counts and the span's end. Finish runs
// once; the destructor runs it when the call left without it.
class imageCall {
 public:
  struct Options {
    const Client* Cli = nullptr;
    const llm::Tracer* Tracer = nullptr;
    std::string Model;
    std::string Provider;
    std::string SpanName;
    std::string API;  // "image_api" or "image_api_v3"
    const llm::GatewayParameters* Gateway = nullptr;
    std::optional<std::string> Operation;  // the span's "llm.image_operation" when set
  };
  imageCall(const base::Context& ctx, Options o);
  ~imageCall();
  imageCall(const imageCall&) = delete;
  imageCall& operator=(const imageCall&) = delete;

  // Ctx is the span's context, in which the request is sent.
  const base::Context& Ctx() const { return ctx_; }
  tracing::Span& Span() { return *span_; }
  // Answered takes the provider label from the answer, counts the request and names the API
  // provider on the span.
  void Answered(const Header& header);
  // Tokens records the token counts reported at the end, in order.
  void Tokens(std::vector<std::pair<std::string, int64_t>> counts) { tokens_ = std::move(counts); }
  // Fail records the error the span and the duration get; the first one stays.
  void Fail(const base::Error& err) {
    if (!err_) err_ = err;
  }
  void Finish();

 private:
  Options o_;
  base::Context ctx_;
  tracing::SpanPtr span_;
  base::Time start_;
  std::string provider_ = "unknown";
  std::optional<std::vector<std::pair<std::string, int64_t>>> tokens_;
  base::Error err_;
  bool finished_ = false;
};

}  // namespace rer_over::ollmagent::llm::aigateway::internal
