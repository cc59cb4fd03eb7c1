#include "adk/runtime/desktop/host.h"

#include "base/fmt.h"

namespace adk::runtime::desktop {

const base::Error ErrWikiPageConflict = base::New("wiki page conflict");
const base::Error ErrWikiPageNotFound = base::New("wiki page not found");
const base::Error ErrWikiPatchNotFound = base::New("wiki patch: old_text not found in page");
const base::Error ErrWikiPatchAmbiguous = base::New("wiki patch: old_text matches multiple locations");
const base::Error ErrWikiFrontMatterInvalid = base::New("wiki page: invalid front matter");
const base::Error ErrProjectInsightNotFound = base::New("project insight not found");
const base::Error ErrImageEditTaskNotDeliverable = base::New("image edit task is not deliverable");
const base::Error ErrImageEditTaskNoImages = base::New("image edit task has no deliverable images");
const base::Error ErrNotSupported = base::New("not supported by this host");

namespace {

base::Error unsupported(std::string_view operation) {
  return base::Errorf("desktop: %s: %w", operation, ErrNotSupported);
}

}  // namespace

base::Result<DocumentPtr> SessionContext::CreateDocument(const base::Context&, const std::string&,
                                                         const DocumentOrigin&) {
  return std::unexpected(unsupported("CreateDocument"));
}
base::Result<SandboxPtr> SessionContext::CreateSandBox(const base::Context&) {
  return std::unexpected(unsupported("CreateSandBox"));
}
base::Result<DocumentPtr> SessionContext::GetDocumentByFullname(const base::Context&, const std::string&) {
  return std::unexpected(unsupported("GetDocumentByFullname"));
}
base::Result<DocumentPtr> SessionContext::GetDocumentByID(const base::Context&, const std::string&) {
  return std::unexpected(unsupported("GetDocumentByID"));
}
base::Result<std::string> SessionContext::GetRecommendedTemplatesSummaryJSON(const base::Context& ctx,
                                                                             const std::vector<std::string>& excluded) {
  if (auto* templates = Capabilities().Templates) return templates->GetRecommendedTemplatesSummaryJSON(ctx, excluded);
  return std::unexpected(unsupported("GetRecommendedTemplatesSummaryJSON"));
}
base::Result<PPTTemplateInfo> SessionContext::GetTemplateById(const base::Context& ctx, const std::string& templateID) {
  if (auto* templates = Capabilities().Templates) return templates->GetTemplateById(ctx, templateID);
  return std::unexpected(unsupported("GetTemplateById"));
}
base::Result<std::string> SessionContext::GetTemplatesSummaryJSON(const base::Context& ctx,
                                                                  const std::vector<std::string>& excluded) {
  if (auto* templates = Capabilities().Templates) return templates->GetTemplatesSummaryJSON(ctx, excluded);
  return std::unexpected(unsupported("GetTemplatesSummaryJSON"));
}
base::Result<std::vector<DocumentPtr>> SessionContext::ListDocuments(const base::Context&) {
  return std::unexpected(unsupported("ListDocuments"));
}
base::Result<std::unique_ptr<Operation>> SessionContext::NewOperation(const base::Context&,
                                                                      const OperationType& kind) {
  return std::unexpected(unsupported(base::Sprintf("NewOperation(%s)", kind)));
}

base::Error ContextManager::DeleteArtifact(const base::Context&, const std::string&, const std::string&) {
  return unsupported("DeleteArtifact");
}
base::Result<std::string> ContextManager::GetArtifact(const base::Context&, const std::string&, const std::string&) {
  return std::unexpected(unsupported("GetArtifact"));
}
base::Result<std::string> ContextManager::GetDownloadUrl(const base::Context& ctx, const std::string& key) {
  if (auto* storage = Capabilities().Storage) return storage->GetDownloadUrl(ctx, key);
  return std::unexpected(unsupported("GetDownloadUrl"));
}
rer_over::ollmagent::llm::GatewayParameters ContextManager::GetGatewayParameters(const base::Context& ctx,
                                                                                 const std::string& scene,
                                                                                 const std::string& text,
                                                                                 const std::string&,
                                                                                 const std::string& uiPosition) {
  return GetGatewayParams(ctx, scene, text, uiPosition);
}
base::Result<ImageSearchResult> ContextManager::ImageSearch(const base::Context&, const ImageSearchReq&) {
  return std::unexpected(unsupported("ImageSearch"));
}
base::Error ContextManager::UploadObject(const base::Context& ctx, const std::string& key, std::string_view bytes) {
  if (auto* storage = Capabilities().Storage) return storage->UploadObject(ctx, key, bytes);
  return unsupported("UploadObject");
}
base::Result<std::vector<Reference>> ContextManager::WebSearch(const base::Context&, const WebSearchReq&) {
  return std::unexpected(unsupported("WebSearch"));
}

}  // namespace adk::runtime::desktop
