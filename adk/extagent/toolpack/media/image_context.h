// What the image tools reach of their host: ImageContext, the narrow view of the execution-context
// adapter (ids, the signed-in user, gateway parameters, documents and raw file reads), and the
// image services a host may offer beside it (a vision question, uploads to object storage and to
// image short links, the origins of those links). A service is found on the adapter or on the
// host behind it; a host that does not offer one leaves it absent.
//
//   auto images = media::ImageContextOf(execCtx);
//   auto vision = media::ProviderOf<media::VisionQueryProvider>(execCtx);   // null when not offered
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/gateway.h"

namespace adk::extagent::toolpack::media {

namespace llm = ::rer_over::ollmagent::llm;
namespace desktop = ::adk::runtime::desktop;

// ImageContext is the image tools' view of the execution-context adapter.
class ImageContext {
 public:
  virtual ~ImageContext() = default;
  // ID is a fresh component id on every call.
  virtual std::string ID() = 0;
  virtual std::optional<common::HostUser> CurrentUser() = 0;
  // GetGatewayParams: the gateway parameters for an intention, the input text and an extra text.
  virtual llm::GatewayParameters GetGatewayParams(const base::Context& ctx, const std::string& intention,
                                                  const std::string& text, const std::string& extra) = 0;
  virtual base::Result<desktop::DocumentPtr> CreateDocument(const base::Context& ctx, const std::string& name,
                                                            const desktop::DocumentOrigin& origin) = 0;
  virtual base::Result<common::ReadFileResult> ReadFile(const base::Context& ctx, const common::ReadFileParams& p) = 0;
  // Files is the host's file operations for loaders that read through them, or null.
  virtual common::VirtualOSFileSystem* Files() = 0;
};

// ImageContextOf shows the execution-context adapter as an ImageContext (null for null).
std::shared_ptr<ImageContext> ImageContextOf(std::shared_ptr<common::ExecutionContextManager> m);

// ImageIndexMap maps an image's position from 0, in decimal ("0", "1", ...), to an image (a data
// URI) or to what the host made of it.
using ImageIndexMap = std::map<std::string, std::string>;

// VisionQueryProvider answers a question about images with a vision model of the host's service.
class VisionQueryProvider {
 public:
  virtual ~VisionQueryProvider() = default;
  virtual base::Result<std::string> QueryVision(const base::Context& ctx, const std::vector<std::string>& images,
                                                const std::string& question, const std::string& systemPrompt,
                                                const std::string& model) = 0;
};

// ImageKeyUploader stores images in object storage and names the key each was stored under.
class ImageKeyUploader {
 public:
  virtual ~ImageKeyUploader() = default;
  virtual base::Result<ImageIndexMap> UploadImageKeys(const base::Context& ctx, const ImageIndexMap& images) = 0;
};

// ImageUploader uploads images and names the short-link URL of each.
class ImageUploader {
 public:
  virtual ~ImageUploader() = default;
  virtual base::Result<ImageIndexMap> UploadImages(const base::Context& ctx, const ImageIndexMap& images) = 0;
};

// ShortLinkOriginProvider names the origins ("https://host") whose image short links are trusted.
class ShortLinkOriginProvider {
 public:
  virtual ~ShortLinkOriginProvider() = default;
  virtual std::vector<std::string> ShortLinkOrigins() = 0;
};

// GeneratedImage is one image the host made: where it is and its size (0 when not reported).
struct GeneratedImage {
  std::string URL;
  int64_t Width = 0;
  int64_t Height = 0;
};

// ImageGenerationProvider is the host's own image generation: one image for a prompt, a plan key,
// an aspect ratio and reference images (standard base64).
class ImageGenerationProvider {
 public:
  virtual ~ImageGenerationProvider() = default;
  virtual base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, const std::string& prompt,
                                                     const std::string& planKey, const std::string& aspectRatio,
                                                     const std::vector<std::string>& references) = 0;
};

// ProviderOf is the service the adapter offers, itself or through the host it stands in front of,
// sharing the adapter's ownership; null when neither offers it. Instantiated for the five
// services above.
template <class Provider>
std::shared_ptr<Provider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>& m);

}  // namespace adk::extagent::toolpack::media
