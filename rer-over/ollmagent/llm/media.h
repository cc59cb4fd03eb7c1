// The media models of the model layer: image generation and editing, speech synthesis and
// recognition (streamed and of whole files), embeddings, video tasks, web and image search; their
// parameter and result records, the builder and parser function types the catalogue stores, and
// the placeholder of each kind, handed out when a configuration does not fit that kind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/parameters.h"

namespace rer_over::ollmagent::llm {

// Image generation.
struct ImageParameters : GatewayParameters {
  int Width = 0;
  int Height = 0;
  std::string Ratio;
  int ImageNums = 0;
  std::string Prompt;
  std::string Image;                // one input image
  std::vector<std::string> Images;  // further input images
  std::optional<int64_t> Seed;
  int AnswerFlag = 0;
  ArgumentMap LLMArguments;
};
struct Image {
  std::string URL;
  int64_t Seed = 0;
};

// Image editing.
struct ImageEditRequest {
  std::string Model;
  std::string Operation;
  std::string Prompt;
  std::vector<std::string> Images;
  int Width = 0;
  int Height = 0;
  std::string AspectRatio;
  llm::GatewayParameters GatewayParameters;
  bool Watermark = false;
  bool LayerDecomposition = false;
  std::optional<int64_t> Seed;
};
struct ImageEditBoundingBox {
  std::vector<int> Normalized;
};
struct ImageEditArtifact {
  std::string URL;
  std::string B64JSON;
  std::string Name;
  std::string Description;
  std::optional<ImageEditBoundingBox> BoundingBox;
  int64_t Seed = 0;
};
struct ImageEditResult {
  std::vector<ImageEditArtifact> Artifacts;
  std::string TaskID;
  std::string Model;
  llm::Usage Usage;
  std::string RawResponse;
};

// Speech synthesis. Volume and Pitch are a named level or "__custom:" followed by a number.
using Volume = std::string;
using Pitch = std::string;
struct TTSParameters : GatewayParameters {
  std::string VoiceID;
  double Speed = 0;
  llm::Volume Volume;
  llm::Pitch Pitch;
  int64_t SampleRate = 0;
  std::string OutputFormat;
  std::string Emotion;
  std::optional<int64_t> EmotionScale;
  std::string ExplicitLanguage;
  std::string ExplicitDialect;
  std::optional<int64_t> PostProcessPitch;
  std::string ContextText;
  ArgumentMap ExtendedTTSArguments;
};
struct TTSResult {
  std::string AudioURL;
  llm::Usage Usage;  // left out of the JSON when empty

  void AppendJSON(std::string& out) const;
};
struct TTSChunk {
  std::string Audio;
  base::Error Err;
};
class TTSStream {
 public:
  virtual ~TTSStream() = default;
  virtual base::Error Close() = 0;
  // Delta returns the next audio chunk; a normal end is a FinishError.
  virtual TTSChunk Delta() = 0;
};

// Streaming speech recognition.
struct ASRParameters : GatewayParameters {
  std::string MediaEncoding;
  int SampleRate = 0;
  bool IdentifyLanguage = false;
  std::string Language;
};
class ASRFrameResult {
 public:
  virtual ~ASRFrameResult() = default;
  virtual int64_t EndTime() const = 0;
  virtual bool IsFinal() const = 0;
  virtual int64_t StartTime() const = 0;
  virtual std::string Text() const = 0;
};
using ASRFrameResultPtr = std::shared_ptr<const ASRFrameResult>;
// NewASRFrameResult is the layer's own frame: a record of the four values.
ASRFrameResultPtr NewASRFrameResult(std::string text, bool isFinal, int64_t startTime, int64_t endTime);

class ASRStream {
 public:
  virtual ~ASRStream() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<std::vector<ASRFrameResultPtr>> ReadEvent() = 0;
  virtual base::Result<std::string> ReadResult() = 0;
  virtual base::Error SendAudio(base::Reader& audio) = 0;
  virtual base::Error SendEnd() = 0;
};

// Speech recognition of audio files.
using ASRFileSpeakerScene = std::string;
struct ASRFileOptions {
  ASRFileSpeakerScene SpeakerScene;  // empty: "long_meeting"
  std::optional<bool> SemanticSmoothing;
};
// NormalizeASRFileOptions defaults the scene and the smoothing and checks the scene; the input is
// not changed.
base::Result<ASRFileOptions> NormalizeASRFileOptions(const ASRFileOptions& in);

struct ASRFileParameters : GatewayParameters {
  std::string SourceURL;
  std::string MediaEncoding;
  ASRFileOptions Options;
  ArgumentMap Extended;
};
struct ASRFileTask {
  std::string Code, Message, TaskID, ExternalID;
  int64_t Created = 0;
};
struct ASRFileSegment {
  int64_t StartTimeMs = 0;
  int64_t EndTimeMs = 0;
  std::string Text;
  std::string SpeakerID;  // left out of the JSON when empty

  void AppendJSON(std::string& out) const;
};
struct ASRFileTaskResult {
  std::string Code, Message, TaskID, Status, Text;
  int64_t AudioTime = 0;
  std::string DetectedLanguage;
  std::vector<ASRFileSegment> Segments;
  std::string ExternalID;
};
struct ASRFileResultData {
  std::string Text;
  int64_t AudioTime = 0;
  std::string DetectedLanguage;
  std::vector<ASRFileSegment> Segments;
};

// Embedding.
struct EmbeddingParameters : GatewayParameters {
  std::optional<std::vector<std::string>> Source;  // absent is sent as null, empty as []
};
struct EmbeddingResult {
  std::vector<std::vector<double>> Vectors;
  llm::Usage Usage;
  std::string TaskID;
};

// Video generation.
struct VideoRetryStrategy {
  int RetryCount = 0;
  int Timeout = 0;
};
struct VideoParameters : GatewayParameters {
  std::string Prompt, InputReference, LastFrame;
  std::vector<std::string> ReferenceImages;
  bool ReturnLastFrame = false;
  std::vector<std::string> InputVideos, AudioURLs;
  std::string Size, Seconds, Ratio;
  std::optional<VideoRetryStrategy> RetryStrategy;
  ArgumentMap ExtendedLLMArguments;
};
struct VideoTask {
  std::string Code, Message, TaskID;
};
struct Video {
  std::string ID, URL, LastFrameURL;
};
struct VideoTaskResult {
  std::string Model, Status, ModelStatus;
  int64_t CreatedAt = 0, CompletedAt = 0;
  std::vector<std::shared_ptr<const Video>> Choices;
  std::string Size;
  int Seconds = 0;
  llm::Usage Usage;
  std::string Code, Message, ExternalID, TaskID;
};

// Search.
struct SearchParameters : GatewayParameters {
  ArgumentMap ExtendedArguments;
  int AnswerFlag = 0;
};
struct ImageSearchParameters : SearchParameters {};
struct SearchReference {
  std::string ID, SourceType, SiteName, Title, Summary, PublishTime, URL;

  void AppendJSON(std::string& out) const;
};
struct SearchResponse {
  std::vector<SearchReference> References;
};
struct ImageSearchImage {
  std::string ID, ImageURL, URL, Title, SiteName, PublishTime;
  int Width = 0, Height = 0;
  std::string Watermark, BlurDes;

  // AppendJSON writes id, image_url and title always, the other members when not empty.
  void AppendJSON(std::string& out) const;
};
struct ImageSearchResponse {
  std::vector<ImageSearchImage> Images;
  std::string Text;
};

// The media model interfaces.
class ImageModel {
 public:
  virtual ~ImageModel() = default;
  virtual base::Result<std::vector<std::shared_ptr<const Image>>> Image2Image(const base::Context& ctx,
                                                                              const ImageParameters& p) = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::vector<std::shared_ptr<const Image>>> Text2Image(const base::Context& ctx,
                                                                             const ImageParameters& p) = 0;
};
class ImageEditModel {
 public:
  virtual ~ImageEditModel() = default;
  virtual base::Result<ImageEditResult> EditImage(const base::Context& ctx, const ImageEditRequest& req) = 0;
  virtual std::string Name() const = 0;
};
class TTSModel {
 public:
  virtual ~TTSModel() = default;
  virtual base::Result<TTSResult> Generate(const base::Context& ctx, std::string_view text,
                                           const TTSParameters& p) = 0;
  // GenerateStream never fails itself: its failures come out of the stream.
  virtual std::unique_ptr<TTSStream> GenerateStream(const base::Context& ctx, std::string_view text,
                                                    const TTSParameters& p) = 0;
};
class ASRModel {
 public:
  virtual ~ASRModel() = default;
  virtual base::Result<std::string> Recognize(const base::Context& ctx, base::Reader& audio,
                                              const ASRParameters& p) = 0;
  virtual base::Result<std::unique_ptr<ASRStream>> RecognizeStream(const base::Context& ctx,
                                                                   const ASRParameters& p) = 0;
};
class ASRFileModel {
 public:
  virtual ~ASRFileModel() = default;
  virtual base::Result<ASRFileTask> CreateTask(const base::Context& ctx, const ASRFileParameters& p) = 0;
  virtual base::Result<ASRFileTaskResult> GetTask(const base::Context& ctx, std::string_view taskID,
                                                  const GatewayParameters& g) = 0;
  virtual std::string Name() const = 0;
};
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  virtual base::Result<EmbeddingResult> Embed(const base::Context& ctx, const EmbeddingParameters& p) = 0;
  virtual std::string Name() const = 0;
};
class VideoModel {
 public:
  virtual ~VideoModel() = default;
  virtual base::Result<VideoTask> CreateTask(const base::Context& ctx, const VideoParameters& p) = 0;
  virtual base::Result<VideoTaskResult> GetTask(const base::Context& ctx, std::string_view taskID,
                                                const GatewayParameters& g) = 0;
  virtual std::string Name() const = 0;
};
class SearchModel {
 public:
  virtual ~SearchModel() = default;
  virtual base::Result<SearchResponse> SearchReferences(const base::Context& ctx,
                                                        const std::vector<Message>& messages,
                                                        const SearchParameters& p) = 0;
};
class ImageSearchModel {
 public:
  virtual ~ImageSearchModel() = default;
  virtual base::Result<ImageSearchResponse> SearchImages(const base::Context& ctx,
                                                         const std::vector<Message>& messages,
                                                         const ImageSearchParameters& p) = 0;
};

// Builder and parser function types stored in a model configuration. A builder writes its keys into
// the caller's map and keeps neither argument.
// JSONMap is an object of free arguments a builder adds to, in the order it sets them.
using JSONMap = nlohmann::ordered_json;
using BuildImageParametersFunc = std::function<void(JSONMap&, const ImageParameters&)>;
using BuildTTSParametersFunc = std::function<void(JSONMap&, const TTSParameters&)>;
using BuildASRParametersFunc = std::function<void(JSONMap&, const ASRParameters&)>;
using ParseASRResultFunc = std::function<base::Result<std::vector<ASRFrameResultPtr>>(std::string_view raw)>;
// A recognition parser may keep state across one stream's messages: configurations store a factory.
using ParseASRResultFactory = std::function<ParseASRResultFunc()>;
using BuildASRFileParametersFunc = std::function<base::Error(JSONMap&, const ASRFileParameters&)>;
using ParseASRFileResultFunc = std::function<base::Result<ASRFileResultData>(std::string_view raw)>;
using BuildEmbeddingParametersFunc = std::function<void(JSONMap&, const EmbeddingParameters&)>;
using BuildEmbeddingSourceFunc = std::function<nlohmann::ordered_json(const std::vector<std::string>&)>;

// Placeholders: every operation fails with an Error of code "InvalidModel".
std::shared_ptr<ImageModel> NewInvalidImageModel(std::string name);
std::shared_ptr<ImageEditModel> NewInvalidImageEditModel(std::string name);
std::shared_ptr<SearchModel> NewInvalidSearchModel(std::string name);
std::shared_ptr<ImageSearchModel> NewInvalidImageSearchModel(std::string name);
std::shared_ptr<VideoModel> NewInvalidVideoModel(std::string name);
std::shared_ptr<ASRFileModel> NewInvalidASRFileModel(std::string name);
std::shared_ptr<TTSModel> NewInvalidTTSModel(std::string name);
std::shared_ptr<EmbeddingModel> NewInvalidEmbeddingModel(std::string name);
std::shared_ptr<ASRModel> NewInvalidASRModel();

}  // namespace rer_over::ollmagent::llm
