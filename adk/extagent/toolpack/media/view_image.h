// view_image: the model looks at images. In the plain form it names up to five workspace files;
// each is read raw through the host, cut to an optional crop, shrunk to the model-delivery limits
// (long side 2000 px, 5 MiB) and given a source note. A multimodal main model then gets the
// images as parts of the tool result (as the host's short links where it offers them); any other
// model gets a vision service's description as text. Two reference forms name up to nine images
// by storage key, URL or path, resolved by a host resolver, four at a time. Every call that passes
// its argument check shows one "c_view_image" component; every failure is text for the model.
//
//   auto t = std::make_shared<media::ViewImageTool>();
//   t->CtxMgr = media::ImageContextOf(execCtx);  t->State = &state;
//   t->Files = common::FamilyOf<common::FileExecutor>(execCtx);
//   t->VisionQuerier = media::ProviderOf<media::VisionQueryProvider>(execCtx);
//   t->SupportMultimodal = chat->SupportMultimodal();
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/media/image_context.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/configcenter/configs/model_traffic.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/pkg/imageutil/imageutil.h"

namespace adk::extagent::toolpack::media {

namespace agents = ::rer_over::ollmagent::agents;
namespace v3 = ::rer_over::ollmagent::agui::v3;
namespace imageutil = ::rer_over::pkg::imageutil;

constexpr std::string_view JSONRecordPackage(const void*) { return "media"; }

// The plain form takes at most this many images a call, the reference forms RefMaxImages.
inline constexpr int64_t PlainMaxImages = 5;
inline constexpr int64_t RefMaxImages = 9;

// The built-in vision models, tried in this order; a private deployment has one model of its own.
inline constexpr std::string_view DefaultVisionModels[] = {"doubao-seed-2.1-lite", "Doubao-Seed-2.0-pro"};
inline constexpr std::string_view PrivateVisionModel = "Qwen3.6-35B-A3B";

// ---- the vision dependency and what it may also offer

// VisionQuery is one question to a vision provider; an empty Model leaves the choice to it.
struct VisionQuery {
  std::vector<std::string> Images;  // data URIs or URLs
  std::string Question;
  std::string Model;
  std::string System;
  std::string Language;
};

// MainModelImagePreparer is offered by a vision dependency that makes the parts showing images to
// the main model itself (its ImagePreparer).
class MainModelImagePreparer;

// VisionProvider is the vision dependency the tool asks to describe images; what it offers beside
// that, it says itself (the host's VisionQueryProvider says the same of itself).
class VisionProvider {
 public:
  virtual ~VisionProvider() = default;
  virtual base::Result<std::string> Describe(const base::Context& ctx, const VisionQuery& q) = 0;
  // OwnsVisionRetries: the provider falls back between models itself.
  virtual bool OwnsVisionRetries() { return false; }
  // VisionUsesDataURL: its service takes data URIs, so the images need not be uploaded as short
  // links first.
  virtual bool VisionUsesDataURL() { return false; }
  virtual MainModelImagePreparer* ImagePreparer() { return nullptr; }
};

class MainModelImagePreparer {
 public:
  virtual ~MainModelImagePreparer() = default;
  virtual base::Result<std::vector<llm::ContentPtr>> PrepareViewImages(const base::Context& ctx,
                                                                      const std::vector<std::string>& images) = 0;
};

// ---- loading

// LoadedImage is one reference's result: the data URI and source note, or the failure.
struct LoadedImage {
  std::string Ref;
  std::string Image;  // "data:image/<format>;base64,..."; empty on failure
  base::Error Err;
  std::string Description;
};

// ImageLoader replaces the built-in loader (which reads through Files); it cannot crop.
class quilloImageLoader;
class ImageLoader {
 public:
  virtual ~ImageLoader() = default;
  virtual base::Result<std::vector<LoadedImage>> Load(const base::Context& ctx, const std::vector<std::string>& refs) = 0;
  // Builtin is the loader as the built-in one (which also crops), or null for another loader.
  virtual const quilloImageLoader* Builtin() const { return nullptr; }
};

class ViewImageTool;

// quilloImageLoader is the built-in loader: it reads each file raw through its tool's Files,
// prepares it for model delivery (with the crop, when given) and writes the source note. It never
// fails the call: every failure is its image's.
class quilloImageLoader final : public ImageLoader {
 public:
  explicit quilloImageLoader(const ViewImageTool* tool);
  base::Result<std::vector<LoadedImage>> Load(const base::Context& ctx, const std::vector<std::string>& refs) override;
  const quilloImageLoader* Builtin() const override { return this; }
  std::vector<LoadedImage> LoadWithCrop(const base::Context& ctx, const std::vector<std::string>& refs,
                                        const std::optional<imageutil::Rect>& crop) const;

 private:
  const ViewImageTool* tool_;
};

// ---- references

using ImageReferenceKind = std::string;
inline constexpr std::string_view ImageReferencePath = "path";
inline constexpr std::string_view ImageReferenceURL = "url";
inline constexpr std::string_view ImageReferenceKey = "key";

// ImageReference is one classified reference: Value is what the resolver gets (the path, URL or
// key; the decoded path of a file URL), Original the trimmed text the model wrote, Index its
// position from 1 in a call of Count references.
struct ImageReference {
  ImageReferenceKind Kind;
  std::string Value;
  std::string Original;
  int64_t Index = 0;
  int64_t Count = 0;
};

// ViewImageRoute is where a resolved image goes: "main_model" or "vision_service".
using ViewImageRoute = std::string;
inline constexpr std::string_view ViewImageRouteMainModel = "main_model";
inline constexpr std::string_view ViewImageRouteVisionService = "vision_service";

// ResolvedViewImage: the parts that show the image to the main model, or the input the vision
// service gets for it.
struct ResolvedViewImage {
  std::vector<llm::ContentPtr> Content;
  std::string VisionInput;
};

class ImageReferenceResolver {
 public:
  virtual ~ImageReferenceResolver() = default;
  // ResolveImage may answer no image and no error.
  virtual base::Result<std::optional<ResolvedViewImage>> ResolveImage(const base::Context& ctx,
                                                                      const ImageReference& ref,
                                                                      const ViewImageRoute& route) = 0;
};

// ParseImageReference classifies one reference text (Index and Count stay zero). osType "windows"
// turns a file URL's "/C:/x" into "C:/x".
base::Result<ImageReference> ParseImageReference(std::string_view ref, std::string_view osType);

// ---- the tool

// ViewImagePresentation: optional rewrites of a text result and of a failure for the model.
struct ViewImagePresentation {
  std::function<std::string(const std::string&)> Text;
  std::function<std::string(const base::Error&)> Error;
};

// The arguments of the plain form.
struct ViewImageToolArguments {
  std::string Question;
  std::vector<std::string> Paths;
  std::string Brief;
  std::vector<int64_t> Crop;

  static constexpr std::string_view kRecordName = "ViewImageToolArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("question", s.Question);
    v("paths", s.Paths);
    v("brief", s.Brief);
    v("crop", s.Crop, base::record::OmitEmpty);
  }
};

// The arguments of the single reference form.
struct ReferenceViewImageArguments {
  std::string RelativeKey;
  std::string ImageURL;
  std::string Prompt;
  std::string Language;

  static constexpr std::string_view kRecordName = "ReferenceViewImageArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("relative_key", s.RelativeKey);
    v("image_url", s.ImageURL);
    v("prompt", s.Prompt);
    v("language", s.Language);
  }
};

// The arguments of the batch reference form.
struct BatchReferenceViewImageArguments {
  std::vector<std::string> RelativeKeys;
  std::vector<std::string> ImageURLs;
  std::string Prompt;
  std::string Language;

  static constexpr std::string_view kRecordName = "BatchReferenceViewImageArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("relative_keys", s.RelativeKeys);
    v("image_urls", s.ImageURLs);
    v("prompt", s.Prompt);
    v("language", s.Language);
  }
};

// ViewImageEndPayload ends a "c_view_image" component.
struct ViewImageEndPayload {
  std::string Err;
  std::vector<std::string> Paths;
  std::string Output;

  static constexpr std::string_view kRecordName = "ViewImageEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("err", s.Err, OmitEmpty);
    v("paths", s.Paths, OmitEmpty);
    v("output", s.Output, OmitEmpty);
  }
};

// parsedArgs are a call's arguments in every form: the decoded record (the component's start
// payload), the references, the question, the answer language and the crop [x, y, width, height].
struct parsedArgs {
  v3::Value Payload;
  std::vector<std::string> Refs;
  std::string Question;
  std::string Language;
  std::optional<std::vector<int64_t>> Crop;
};

// viewImagePresentedError is a failure as the model was shown it: its text is what the model saw,
// and it unwraps to the failure.
class viewImagePresentedError final : public base::ErrorValue {
 public:
  viewImagePresentedError(std::string text, base::Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  std::string TypeName() const override { return "*media.viewImagePresentedError"; }

 private:
  std::string text_;
  base::Error cause_;
};

class ViewImageTool final : public agents::Tool, public agents::ParallelSafeTool {
 public:
  std::shared_ptr<ImageContext> CtxMgr;
  // Files reads the images raw; without it a path is "image context is not available".
  std::shared_ptr<common::FileExecutor> Files;
  std::string WorkDir;
  common::SharedState* State = nullptr;
  std::shared_ptr<VisionQueryProvider> VisionQuerier;
  std::shared_ptr<VisionProvider> LegacyVisionQuerier;
  std::shared_ptr<ImageKeyUploader> ImageUploader;
  std::shared_ptr<media::ImageUploader> ShortLinkUploader;
  std::vector<std::string> ShortLinkOrigins;
  bool SupportMultimodal = false;
  bool BatchRefs = false;
  std::shared_ptr<ImageReferenceResolver> ReferenceResolver;
  std::shared_ptr<ImageLoader> Loader;
  std::vector<std::string> VisionModels;
  bool RemoteRefs = false;
  std::string Description;
  std::string DescriptionExtra;
  ViewImagePresentation Presentation;
  base::Duration Timeout{0};

  llm::Function Signature() const override;
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  agents::ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context&, const agents::ToolArguments&) override {
    return {true, ""};
  }

  // ComponentID: CtxMgr's id when it gives one, else the run context's next id, else a random UUID.
  std::string ComponentID(const base::Context& ctx) const;
  // ParentID: the state's current parent when set, else the run context's.
  std::string ParentID(const base::Context& ctx) const;
  // QueryVision asks the vision service about the images with the arguments' question.
  base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                        const parsedArgs& args) const;
};

namespace internal {

// ---- loading and cropping

// toIntStrict: an integer, or a floating-point number without fraction within the 32-bit range.
std::optional<int64_t> toIntStrict(const nlohmann::ordered_json& value);
// parseCropArgument reads the raw crop value (present tells whether the key was there): the four
// integers, or none, and the refusal text (empty when usable).
std::pair<std::optional<std::vector<int64_t>>, std::string> parseCropArgument(const nlohmann::ordered_json& value,
                                                                              bool present);
// prepareCrop checks a crop against the references: the rectangle, or none, and the refusal text.
std::pair<std::optional<imageutil::Rect>, std::string> prepareCrop(const std::vector<std::string>& refs,
                                                                   const std::optional<std::vector<int64_t>>& crop);
// loadWithCrop is the tool's way to its loader.
base::Result<std::vector<LoadedImage>> loadWithCrop(const ViewImageTool& t, const base::Context& ctx,
                                                    const std::vector<std::string>& refs,
                                                    const std::optional<imageutil::Rect>& crop);
// cropFailureReason is the text shown for a failed preparation.
std::string cropFailureReason(const base::Error& err);
struct splitImages {
  std::vector<std::string> Images;
  std::vector<std::string> Notes;
  std::vector<std::string> Failures;
};
splitImages splitLoaded(const std::vector<LoadedImage>& loaded);

// ---- vision and delivery

std::vector<std::string> orderedVisionModels(const std::vector<rer_over::configcenter::configs::ModelTraffic>& entries);
std::vector<std::string> visionModels(const ViewImageTool& t);
std::string buildVisionPayload(const std::string& text, const std::vector<std::string>& notes);
base::Result<std::string> queryVisionModel(const ViewImageTool& t, const base::Context& ctx,
                                           const std::vector<std::string>& images, const std::string& question,
                                           const std::string& language);
base::Result<std::string> callSingleVisionModel(const ViewImageTool& t, const base::Context& ctx,
                                                const std::string& model, const std::vector<std::string>& images,
                                                const std::string& question);
// Delivered is the parts for the main model, or the model-facing message of a failed delivery.
using Delivered = std::expected<std::vector<llm::ContentPtr>, std::string>;
Delivered deliverImages(const ViewImageTool& t, const base::Context& ctx, const std::vector<std::string>& images,
                        const std::vector<std::string>& notes);
bool visionNeedsShortLink(const ViewImageTool& t);
std::expected<std::vector<std::string>, std::string> deliverShortLinkURLs(const ViewImageTool& t,
                                                                          const base::Context& ctx,
                                                                          const std::vector<std::string>& images);
bool isDeliveredImageURL(const ViewImageTool& t, std::string_view url);

// ---- arguments and references

// parseArguments picks the form's parser; a non-empty text is the model-facing refusal.
std::pair<parsedArgs, std::string> parseArguments(const ViewImageTool& t, const agents::ToolArguments& args);
std::pair<parsedArgs, std::string> parseReferenceArguments(const agents::ToolArguments& args);
std::pair<parsedArgs, std::string> parseBatchReferenceArguments(const agents::ToolArguments& args);
bool hasViewImage(const std::vector<llm::ContentPtr>& parts);
// handleResolvedReferences serves a call through the reference resolver; it ends the component.
agents::ToolOutput handleResolvedReferences(const ViewImageTool& t, const base::Context& ctx, agents::Channel& ch,
                                            v3::Component& comp, const parsedArgs& args);

}  // namespace internal

}  // namespace adk::extagent::toolpack::media
