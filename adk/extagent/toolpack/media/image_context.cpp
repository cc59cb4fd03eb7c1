#include "adk/extagent/toolpack/media/image_context.h"

namespace adk::extagent::toolpack::media {

namespace {

// The member of the record that names each service.
template <class Provider>
Provider* desktop::HostCapabilities::*memberOf();
template <>
VisionQueryProvider* desktop::HostCapabilities::*memberOf<VisionQueryProvider>() { return &desktop::HostCapabilities::Vision; }
template <>
ImageKeyUploader* desktop::HostCapabilities::*memberOf<ImageKeyUploader>() { return &desktop::HostCapabilities::ImageKeys; }
template <>
ImageUploader* desktop::HostCapabilities::*memberOf<ImageUploader>() { return &desktop::HostCapabilities::ImageLinks; }
template <>
ShortLinkOriginProvider* desktop::HostCapabilities::*memberOf<ShortLinkOriginProvider>() {
  return &desktop::HostCapabilities::ShortLinkOrigins;
}
template <>
ImageGenerationProvider* desktop::HostCapabilities::*memberOf<ImageGenerationProvider>() {
  return &desktop::HostCapabilities::ImageGeneration;
}

}  // namespace

std::shared_ptr<ImageContext> ImageContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return common::ManagerOf(m);
}

template <class Provider>
std::shared_ptr<Provider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>& m) {
  if (!m) return nullptr;
  Provider* p = m->Manager().Capabilities().*memberOf<Provider>();
  if (!p) return nullptr;
  // The adapter owns the host whose part the provider is, so it lives as long as the adapter.
  return std::shared_ptr<Provider>(m, p);
}

template std::shared_ptr<VisionQueryProvider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ImageKeyUploader> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ImageUploader> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ShortLinkOriginProvider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);
template std::shared_ptr<ImageGenerationProvider> ProviderOf(const std::shared_ptr<common::ExecutionContextManager>&);

}  // namespace adk::extagent::toolpack::media
