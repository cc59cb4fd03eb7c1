// The JSON records of the gateway's speech, video and embedding services, each declared once with
// its field table for the record codec. Package-private.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "rer-over/ollmagent/llm/aigateway/media_records.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

// anyJSON is one free JSON value.
struct anyJSON {
  nlohmann::ordered_json Value;
  base::Result<std::string> MarshalJSON() const;
};

// ---- Speech recognition over a WebSocket

struct Audio2TextRequest {
  std::string Provider;
  std::string Model;
  argumentsJSON ExtendedWSArguments;
  static constexpr std::string_view kRecordName = "Audio2TextRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider);
    v("model", s.Model);
    v("extended_ws_arguments", s.ExtendedWSArguments);
  }
};

struct AudioTextResponse {
  std::string Code;
  std::string Message;
  std::string ExternalID;
  std::string TaskID;
  std::string ExtendedRespFields;  // the provider's payload, kept as sent
  bool Final = false;
  static constexpr std::string_view kRecordName = "AudioTextResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("external_id", s.ExternalID);
    v("task_id", s.TaskID);
    v("extended_resp_fields", s.ExtendedRespFields, base::record::AnyValue);
    v("final", s.Final);
  }
};

// ---- File transcription tasks

struct baseASRArguments {
  int SourceType = 0;
  std::string URL;
  static constexpr std::string_view kRecordName = "baseASRArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("SourceType", s.SourceType);
    v("Url", s.URL);
  }
};

struct asrFileRequest {
  std::string Provider;
  std::string Model;
  baseASRArguments BaseASRArguments;
  std::map<std::string, argumentsJSON> ExtendedASRArguments;
  static constexpr std::string_view kRecordName = "asrFileRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider);
    v("model", s.Model);
    v("base_asr_arguments", s.BaseASRArguments);
    v("extended_asr_arguments", s.ExtendedASRArguments);
  }
};

struct asrFileStatusFields {
  std::string Code;
  std::string Message;
  static constexpr std::string_view kRecordName = "asrFileStatusFields";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};

struct asrFileTaskResponse {
  std::string Code, Message, TaskID, ExternalID;
  int64_t Created = 0;
  asrFileStatusFields ExtendedRespFields;
  static constexpr std::string_view kRecordName = "asrFileTaskResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("task_id", s.TaskID);
    v("external_id", s.ExternalID);
    v("created", s.Created);
    v("extended_resp_fields", s.ExtendedRespFields);
  }
};

struct asrFileChoice {
  int64_t Index = 0;
  std::string Text, FinishReason;
  static constexpr std::string_view kRecordName = "asrFileChoice";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("text", s.Text);
    v("finish_reason", s.FinishReason);
  }
};

struct asrFileUsage {
  int64_t AudioTime = 0;
  static constexpr std::string_view kRecordName = "asrFileUsage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("audio_time", s.AudioTime);
  }
};

struct asrFileTaskResultResponse {
  std::string Code, Message, Status, TaskID, ExternalID;
  int64_t Created = 0;
  std::vector<asrFileChoice> Choices;
  asrFileUsage Usage;
  std::string ExtendedRespFields;  // handed to the model's parser as sent
  static constexpr std::string_view kRecordName = "asrFileTaskResultResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("status", s.Status);
    v("task_id", s.TaskID);
    v("external_id", s.ExternalID);
    v("created", s.Created);
    v("choices", s.Choices);
    v("usage", s.Usage);
    v("extended_resp_fields", s.ExtendedRespFields, base::record::AnyValue);
  }
};

// ---- Speech synthesis

struct ttsParameters {
  double Speed = 0;
  std::optional<double> Vol;
  std::optional<int64_t> Pitch;
  int64_t SampleRate = 0;
  static constexpr std::string_view kRecordName = "ttsParameters";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("speed", s.Speed);
    v("vol", s.Vol, base::record::OmitEmpty);
    v("pitch", s.Pitch, base::record::OmitEmpty);
    v("sample_rate", s.SampleRate);
  }
};

struct ttsRequest {
  std::string Provider, Model, Version, Text, VoiceID;
  ttsParameters BaseTTSArguments;
  std::map<std::string, argumentsJSON> ExtendedTTSArguments;
  secText SecText;
  static constexpr std::string_view kRecordName = "ttsRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider);
    v("model", s.Model);
    v("version", s.Version, base::record::OmitEmpty);
    v("text", s.Text);
    v("voice_id", s.VoiceID);
    v("base_tts_arguments", s.BaseTTSArguments);
    v("extended_tts_arguments", s.ExtendedTTSArguments);
    v("sec_text", s.SecText);
  }
};

// tokenUsage is the usage record of the gateway's answers; only the token counts are read.
struct tokenUsage {
  int64_t CompletionTokens = 0;
  int64_t PromptTokens = 0;
  int64_t TotalTokens = 0;
  static constexpr std::string_view kRecordName = "Usage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("completion_tokens", s.CompletionTokens);
    v("prompt_tokens", s.PromptTokens);
    v("total_tokens", s.TotalTokens);
    v("credits", base::record::Discarded<double>);
    v("task_id", base::record::Discarded<std::string>);
    v("create_cache_tokens", base::record::Discarded<int64_t>);
    v("cached_tokens", base::record::Discarded<int64_t>);
  }
};

// ttsProviderUsage and ttsProviderFields are the provider's part of a synthesis record; the values
// whose kind varies are kept as sent.
struct ttsProviderUsage {
  std::string TextWords;
  static constexpr std::string_view kRecordName = "ttsProviderUsage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text_words", s.TextWords, base::record::Raw);
  }
};

struct ttsProviderFields {
  std::string EventType;  // raw: a string or another kind
  std::string Code;       // raw: a number or a numeric string
  std::string Message;    // raw
  std::string Usage;      // raw object
  static constexpr std::string_view kRecordName = "ttsProviderFields";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event_type", s.EventType, base::record::Raw);
    v("code", s.Code, base::record::Raw);
    v("message", s.Message, base::record::Raw);
    v("usage", s.Usage, base::record::Raw);
  }
};

struct ttsResponse {
  std::string Code, Message, ExternalID, TaskID, AudioURL, Audio;
  std::string ExtendedRespFields;  // raw object
  tokenUsage Usage;
  static constexpr std::string_view kRecordName = "ttsResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("external_id", s.ExternalID);
    v("task_id", s.TaskID);
    v("audio_url", s.AudioURL);
    v("audio", s.Audio);
    v("extended_resp_fields", s.ExtendedRespFields, base::record::AnyObject);
    v("usage", s.Usage);
  }
};

// ---- Video tasks

struct videoInput {
  std::string VideoURL;
  static constexpr std::string_view kRecordName = "videoInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("video_url", s.VideoURL);
  }
};

struct videoAudio {
  std::string URL;
  static constexpr std::string_view kRecordName = "videoAudio";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
  }
};

struct videoSecText {
  std::string From, Scene;
  static constexpr std::string_view kRecordName = "videoSecText";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("from", s.From);
    v("scene", s.Scene);
  }
};

struct videoRetryStrategy {
  int RetryCount = 0;
  int Timeout = 0;
  static constexpr std::string_view kRecordName = "videoRetryStrategy";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("retry_count", s.RetryCount);
    v("timeout", s.Timeout);
  }
};

struct videoRequest {
  bool Stream = false;
  std::string Provider, Model, Prompt, InputReference, LastFrame;
  std::vector<std::string> ReferenceImages;
  bool ReturnLastFrame = false;
  std::vector<videoInput> InputVideos;
  std::vector<videoAudio> AudioURLs;
  std::string Size, Seconds, Ratio;
  videoSecText SecText;
  std::optional<videoRetryStrategy> RetryStrategy;
  std::optional<argumentsJSON> ExtendedLLMArguments;
  static constexpr std::string_view kRecordName = "videoRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("stream", s.Stream);
    v("provider", s.Provider);
    v("model", s.Model);
    v("prompt", s.Prompt, OmitEmpty);
    v("input_reference", s.InputReference, OmitEmpty);
    v("last_frame", s.LastFrame, OmitEmpty);
    v("reference_images", s.ReferenceImages, OmitEmpty);
    v("return_last_frame", s.ReturnLastFrame, OmitEmpty);
    v("input_videos", s.InputVideos, OmitEmpty);
    v("audio_urls", s.AudioURLs, OmitEmpty);
    v("size", s.Size);
    v("seconds", s.Seconds, OmitEmpty);
    v("ratio", s.Ratio, OmitEmpty);
    v("sec_text", s.SecText);
    v("retry_strategy", s.RetryStrategy, OmitEmpty);
    v("extended_llm_arguments", s.ExtendedLLMArguments, OmitEmpty);
  }
};

struct videoTaskResponse {
  std::string Code, Message, TaskID;
  static constexpr std::string_view kRecordName = "videoTaskResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("task_id", s.TaskID);
  }
};

struct videoChoice {
  std::string VideoID, VideoURL, LastFrameURL;
  static constexpr std::string_view kRecordName = "videoChoice";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("video_id", s.VideoID);
    v("video_url", s.VideoURL);
    v("last_frame_url", s.LastFrameURL);
  }
};

struct videoCacheTokens {
  int64_t CreateCacheTokens = 0;
  int64_t CachedTokens = 0;
  static constexpr std::string_view kRecordName = "CacheTokens";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("create_cache_tokens", s.CreateCacheTokens);
    v("cached_tokens", s.CachedTokens);
  }
};

struct videoUsage {
  int64_t CompletionTokens = 0, PromptTokens = 0, TotalTokens = 0, ReasoningTokens = 0;
  double Credits = 0;
  std::string TaskID;
  std::optional<videoCacheTokens> CacheTokens;
  static constexpr std::string_view kRecordName = "Usage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("completion_tokens", s.CompletionTokens);
    v("prompt_tokens", s.PromptTokens);
    v("total_tokens", s.TotalTokens);
    v("reasoning_tokens", s.ReasoningTokens);
    v("credits", s.Credits);
    v("task_id", s.TaskID);
    v("cache_tokens", s.CacheTokens);
  }
};

struct videoTaskResultResponse {
  std::string Model, Status, ModelStatus;
  int64_t CreatedAt = 0, CompletedAt = 0;
  std::vector<videoChoice> Choice;
  std::string Size;
  int Seconds = 0;
  videoUsage Usage;
  std::string Code, Message, ExternalID, TaskID;
  static constexpr std::string_view kRecordName = "videoTaskResultResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("status", s.Status);
    v("model_status", s.ModelStatus);
    v("created_at", s.CreatedAt);
    v("completed_at", s.CompletedAt);
    v("choice", s.Choice);
    v("size", s.Size);
    v("seconds", s.Seconds);
    v("usage", s.Usage);
    v("code", s.Code);
    v("message", s.Message);
    v("external_id", s.ExternalID);
    v("task_id", s.TaskID);
  }
};

// ---- Embeddings

struct embeddingRequest {
  std::string Provider, Model, Version;
  anyJSON Source;
  std::optional<argumentsJSON> ExtendedReqArguments;
  secText SecText;
  static constexpr std::string_view kRecordName = "embeddingRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider);
    v("model", s.Model);
    v("version", s.Version, base::record::OmitEmpty);
    v("source", s.Source);
    v("extended_req_arguments", s.ExtendedReqArguments, base::record::OmitEmpty);
    v("sec_text", s.SecText);
  }
};

struct embeddingResponse {
  std::string Code, Message, ExternalID;
  int64_t Created = 0;
  std::string TaskID;
  std::vector<std::vector<double>> Vectors;
  tokenUsage Usage;
  static constexpr std::string_view kRecordName = "embeddingResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
    v("external_id", s.ExternalID);
    v("created", s.Created);
    v("task_id", s.TaskID);
    v("vectors", s.Vectors);
    v("usage", s.Usage);
  }
};

}  // namespace rer_over::ollmagent::llm::aigateway::internal
