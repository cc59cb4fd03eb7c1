// generate_image: the model makes images from a prompt alone, or from a prompt with up to three
// reference images. Every call past its argument check is one "c_image_container" component with one
// "c_image_item" per image; the model gets a text. The generation itself is a backend's: the
// built-in one applies the daily quota, loads the references and asks the host's image generation
// or, on a host without one, an image model whose images it stores as cloud documents. Image URLs
// may be shortened through the backend's short-link service before they are shown.
//
//   auto t = std::make_shared<media::GenerateImageTool>();
//   t->CtxMgr = media::ImageContextOf(execCtx);
//   t->Files = common::FamilyOf<common::FileExecutor>(execCtx);
//   t->ImageGenerator = media::ProviderOf<media::ImageGenerationProvider>(execCtx);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/extagent/images/image_load.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/media/image_context.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/qvoclients/httputil/httputil.h"

namespace rer_over::configcenter::configs {
class LLMConfig;
}

namespace adk::extagent::toolpack::media {

namespace agents = ::rer_over::ollmagent::agents;
namespace v3 = ::rer_over::ollmagent::agui::v3;

// ---- what the run may offer

// ImageQuotaStore decides whether a user may have one more image today; Release gives one back.
class ImageQuotaStore {
 public:
  virtual ~ImageQuotaStore() = default;
  virtual base::Result<bool> Consume(const base::Context& ctx, const std::string& userID) = 0;
  virtual base::Error Release(const base::Context& ctx, const std::string& userID) = 0;
};

// ImageQuotaConfig is a run's daily image quota: DailyLimit is told to the model; the store counts.
struct ImageQuotaConfig {
  int64_t DailyLimit = 0;
  std::shared_ptr<ImageQuotaStore> Store;
};

// ---- records

// InputImage is one reference image, an image source whose Type is "path" (a local file) or "url"
// (a web address), with a weight.
struct InputImage : common::ImageSource {
  double Weight = 0;  // carried, not used by any generation road

  static constexpr std::string_view kRecordName = "InputImage";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("path", s.Path);
    v("url", s.URL);
    v("weight", s.Weight, base::record::OmitEmpty);
  }
};

// GenerateImageToolArguments are a call's parsed arguments. Width and Height come from the aspect
// ratio; ImageModel is the model parsing chose when the host generates no images itself; Path and N
// are carried but read by no generation road.
struct GenerateImageToolArguments {
  std::string Prompt;
  std::string Brief;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string AspectRatio;
  base::record::JSONList<InputImage> InputImages;  // null when the call names none
  std::string Path;
  std::string ImageModel;
  int64_t N = 0;

  static constexpr std::string_view kRecordName = "GenerateImageToolArguments";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("prompt", s.Prompt);
    v("brief", s.Brief);
    v("width", s.Width);
    v("height", s.Height);
    v("aspect_ratio", s.AspectRatio);
    v("input_images", s.InputImages);
    v("path", s.Path, OmitEmpty);
    v("n", s.N, OmitEmpty);
  }
};

// ImageResult is one image as the client's item component shows it.
struct ImageResult {
  std::string URL;
  std::string Path;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string DownloadError;

  static constexpr std::string_view kRecordName = "ImageResult";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("url", s.URL);
    v("path", s.Path, OmitEmpty);
    v("width", s.Width);
    v("height", s.Height);
    v("download_error", s.DownloadError, OmitEmpty);
  }
};

// GenerateImageEndPayload ends the container: the user's text when nothing came, else the images.
struct GenerateImageEndPayload {
  std::string Err;
  std::vector<ImageResult> Images;

  static constexpr std::string_view kRecordName = "GenerateImageEndPayload";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("err", s.Err, OmitEmpty);
    v("images", s.Images, OmitEmpty);
  }
};

// GenerateImageImageResult is one image of a call's outcome; Index is its position in what the
// backend returned.
struct GenerateImageImageResult {
  int64_t Index = 0;
  std::string URL;
  std::string AssetID;
  std::string Path;
  std::string MimeType;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string DownloadError;
  std::vector<std::string> Warnings;

  static constexpr std::string_view kRecordName = "GenerateImageImageResult";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("index", s.Index);
    v("url", s.URL, OmitEmpty);
    v("asset_id", s.AssetID, OmitEmpty);
    v("path", s.Path, OmitEmpty);
    v("mime_type", s.MimeType, OmitEmpty);
    v("width", s.Width);
    v("height", s.Height);
    v("download_error", s.DownloadError, OmitEmpty);
    v("warnings", s.Warnings, OmitEmpty);
  }
};

// The stages a failure names.
inline constexpr std::string_view StageArguments = "arguments";
inline constexpr std::string_view StageGenerate = "generate";
inline constexpr std::string_view StageQuota = "quota";
inline constexpr std::string_view StageReference = "reference";
inline constexpr std::string_view StageShortLink = "short_link";

// Failure is what went wrong with one image (Index), or with the whole call (Index -1).
struct Failure {
  int64_t Index = 0;
  std::string Stage;
  std::string Message;

  static constexpr std::string_view kRecordName = "Failure";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("stage", s.Stage);
    v("message", s.Message);
  }
};

// The statuses of a call.
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusPartial = "partial";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCancelled = "cancelled";

// GenerateImageResult is the outcome of one call.
struct GenerateImageResult {
  std::string Status;
  std::string Err;
  std::vector<GenerateImageImageResult> Images;
  std::vector<Failure> Failures;

  static constexpr std::string_view kRecordName = "GenerateImageResult";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("status", s.Status);
    v("err", s.Err, OmitEmpty);
    v("images", s.Images, OmitEmpty);
    v("failures", s.Failures, OmitEmpty);
  }
};

// GenerateImageBatch is what a backend made: its images and its failures.
struct GenerateImageBatch {
  std::vector<GenerateImageImageResult> Images;
  std::vector<Failure> Failures;
};

// GenerateImageRender is what the client and the model get: one item payload per image (by
// position), the container's end payload (none: left out) and the model's content.
struct GenerateImageRender {
  std::vector<v3::Value> ItemPayloads;
  std::optional<v3::Value> ContainerPayload;
  rer_over::ollmagent::llm::ContentPtr Content;
};

// LoadedInputImages are a call's reference images as standard base64, and the texts of those that
// failed to load.
struct LoadedInputImages {
  std::vector<std::string> Images;
  std::vector<std::string> Errors;

  static constexpr std::string_view kRecordName = "LoadedInputImages";
  static constexpr std::string_view kRecordPackage = "media";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("images", s.Images);
    v("errors", s.Errors);
  }
};

// CCImageContentRecord carries a generated image's document content as an operation value: the
// bytes with the invisible mark only, and with the visible watermark too. Its JSON form holds both
// as standard base64 under "original" and "watermarked".
class CCImageContentRecord final : public desktop::OpRecord {
 public:
  explicit CCImageContentRecord(desktop::CCImageContent c) : content_(std::move(c)) {}
  const desktop::CCImageContent& Content() const { return content_; }
  void AppendJSON(nlohmann::json& out) const override;
  std::string_view TypeName() const override { return "desktop.CCImageContent"; }

 private:
  desktop::CCImageContent content_;
};

// ---- the parts a caller may replace

// GenerateImagesFunc makes the images instead of both built-in roads; refs is null without
// references.
using GenerateImagesFunc = std::function<base::Result<std::vector<ImageResult>>(
    const base::Context& ctx, const GenerateImageToolArguments& args, const LoadedInputImages* refs)>;

// GenerateImageBackend makes a call's images.
class GenerateImageBackend {
 public:
  virtual ~GenerateImageBackend() = default;
  virtual base::Result<GenerateImageBatch> Generate(const base::Context& ctx,
                                                    const GenerateImageToolArguments& args) = 0;
};

// ParsedImageArguments is a parser's answer: the record (as far as it was filled) and the refusal
// text for the model, empty when the arguments are accepted.
struct ParsedImageArguments {
  GenerateImageToolArguments Args;
  std::string Refusal;
};
using GenerateImageArgumentParser =
    std::function<ParsedImageArguments(const base::Context& ctx, const agents::ToolArguments& args)>;
using GenerateImageResultRenderer = std::function<GenerateImageRender(const GenerateImageResult& result)>;

// ---- short links

// DefaultShortLinkHost is the assistant's backend host whose short-link service shortens image URLs
// when a configuration names no endpoint; ShortLinkPath is the service's path there.
inline constexpr std::string_view DefaultShortLinkHost = "https://quillo.app";
inline constexpr std::string_view ShortLinkPath = "/api/smartdesk/v1/short_link";

// ImageShortLinkConfig is the client of the backend's short-link service. Endpoint is the creation
// call's URL (empty: the host's ShortLinkPath); Prefix begins every short link it hands out (empty:
// that endpoint and "/"); Host is the backend host of both defaults (empty: DefaultShortLinkHost).
// The request carries no user identity.
struct ImageShortLinkConfig {
  std::string Endpoint;
  std::string Prefix;
  std::shared_ptr<const rer_over::qvoclients::httputil::HTTPClient> HTTPClient;
  std::string Host;

  // Shorten gives the short URL of url; a URL that already is one of its short links comes back
  // unchanged without a request.
  base::Result<std::string> Shorten(const base::Context& ctx, std::string_view url) const;
  // apply shortens the result's image URLs in place; an image that cannot be shortened keeps its
  // URL and gets a warning and a "short_link" failure.
  void apply(const base::Context& ctx, GenerateImageResult& result) const;

 private:
  std::string endpoint() const;
  std::string prefix() const;
};

// ---- the tool

// MaxInputImages is the most reference images one call takes.
inline constexpr int64_t MaxInputImages = 3;
// FallbackImageModel is the image model used when the configuration names none.
inline constexpr std::string_view FallbackImageModel = "doubao-seedream-5-0-flash";

// HostAspectRatios are the sizes of the host's image generation, by aspect ratio.
const std::map<std::string, llm::ImageSize>& HostAspectRatios();

class quilloImageBackend;

class GenerateImageTool final : public agents::Tool {
 public:
  std::shared_ptr<ImageContext> CtxMgr;
  // Files reads the reference images given by path; without it such a reference fails.
  std::shared_ptr<common::FileExecutor> Files;
  // WorkDir is the base of relative reference paths.
  std::string WorkDir;
  std::string ModelName;
  // Plan is the plan or model tier the host reports ("max", "pro", ...).
  std::string Plan;
  common::SharedState* State = nullptr;
  media::GenerateImagesFunc GenerateImagesFunc;
  // ImageGenerator is the host's image generation; it also fixes the aspect-ratio table.
  std::shared_ptr<ImageGenerationProvider> ImageGenerator;
  std::optional<ImageQuotaConfig> ImageQuota;
  std::shared_ptr<GenerateImageBackend> ImageBackend;
  GenerateImageArgumentParser ParseArguments;
  GenerateImageResultRenderer RenderResult;
  std::shared_ptr<const ImageShortLinkConfig> ShortLink;
  // MaxGenerateCount above 0 offers the argument n.
  int64_t MaxGenerateCount = 0;
  // Timeout above 0 bounds the whole call.
  base::Duration Timeout{0};
  // LLMConfig gives the model-traffic configuration that chooses the image model; the
  // configuration center's when unset.
  std::function<std::shared_ptr<const rer_over::configcenter::configs::LLMConfig>()> LLMConfig;

  llm::Function Signature() const override;
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;

  // DefaultArguments is the built-in parser.
  ParsedImageArguments DefaultArguments(const base::Context& ctx, const agents::ToolArguments& args) const;
  // DefaultRenderer is the built-in renderer.
  GenerateImageRender DefaultRenderer(const GenerateImageResult& result) const;
  // ResolveImageModel is the image model the plan and the model-traffic configuration choose.
  std::string ResolveImageModel(const base::Context& ctx) const;
  // PlanKey is "plan_max", "plan_pro", or empty for an empty or unsupported plan.
  std::string PlanKey() const;
  // GenerateWithProvider asks the host's image generation for one image.
  base::Result<std::vector<ImageResult>> GenerateWithProvider(const base::Context& ctx, const LoadedInputImages* refs,
                                                              const GenerateImageToolArguments& args) const;

 private:
  friend class quilloImageBackend;
  std::string componentID(const base::Context& ctx) const;
  agents::ToolOutput finish(const base::Context& ctx, agents::Channel& ch, v3::Component& container,
                            GenerateImageResult result, base::Error err) const;
  GenerateImageRender render(const GenerateImageResult& result) const;
  base::Result<std::vector<ImageResult>> generateWithModel(const base::Context& ctx, const LoadedInputImages* refs,
                                                           const GenerateImageToolArguments& args) const;
  base::Result<std::string> uploadToDocument(const base::Context& ctx, const std::string& url) const;
};

// quilloImageBackend is the built-in backend: the daily quota, the references, then the host's
// image generation or an image model whose images become cloud documents. It reports every
// failure in its batch, never as an error.
class quilloImageBackend final : public GenerateImageBackend {
 public:
  explicit quilloImageBackend(const GenerateImageTool& tool) : t(tool) {}
  base::Result<GenerateImageBatch> Generate(const base::Context& ctx, const GenerateImageToolArguments& args) override;

 private:
  const GenerateImageTool& t;
};

namespace internal {
// stripColorCodes deletes every "#" or "0x" followed by 3 to 8 hexadecimal digits (any case) and
// trims the ends.
std::string stripColorCodes(std::string_view prompt);
// shortUUID is a random UUID in 22 base-57 characters.
std::string shortUUID();
// detectImageExt is "jpg", "webp" or "png" by the bytes' sniffed content type.
std::string detectImageExt(std::string_view data);
}  // namespace internal

}  // namespace adk::extagent::toolpack::media
