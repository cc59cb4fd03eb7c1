// What the image tools reach of their host beside its files: ImageContext, the narrow view of the
// host's context manager (ids, the signed-in user, gateway parameters, documents), and the
// image services a host may offer beside it (a vision question, uploads to object storage and to
// image short links, the origins of those links, image generation), which the host names in its
// capabilities record (adk/runtime/desktop/host.h); a host that does not offer one leaves it empty.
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

// ImageContext is the image tools' view of the host's context manager, which implements it.
using desktop::ImageContext;

// ImageContextOf is the adapter's context manager as the image tools' view, sharing the adapter's
// ownership (null for null).
std::shared_ptr<ImageContext> ImageContextOf(std::shared_ptr<common::ExecutionContextManager> m);

// The image services, declared with the host's other capabilities.
using desktop::GeneratedImage;
using desktop::ImageGenerationProvider;
using desktop::ImageIndexMap;
using desktop::ImageKeyUploader;
using desktop::ImageUploader;
using desktop::ShortLinkOriginProvider;
using desktop::VisionQueryProvider;

// ProviderOf is the service the adapter's capabilities name (the host's, as the adapter stands in
// front of it), sharing the adapter's ownership; null when it offers none. Instantiated for the
// five services above.
template <class Provider>
std::shared_ptr<Provider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>& m);

}  // namespace adk::extagent::toolpack::media
