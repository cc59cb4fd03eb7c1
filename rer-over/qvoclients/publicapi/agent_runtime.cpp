// The agent-runtime calls of the public API.
#include "base/strings.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/decode.h"

namespace rer_over::qvoclients::publicapi {

base::Result<WebSearchResponse> Client::SearchWeb(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                  const WebSearchRequest& r) {
  return internal::DecodeData<WebSearchResponse>(call(ctx, cred,
                                                      {.Method = "POST",
                                                       .Path = "/api/public/v1/agent-runtime/search/web",
                                                       .Metric = "POST_/api/public/v1/agent-runtime/search/web",
                                                       .JSON = base::record::Marshal(r)}));
}

base::Result<ImageSearchResponse> Client::SearchImages(const base::Context& ctx,
                                                       const credentials::CredentialPtr& cred,
                                                       const ImageSearchRequest& r) {
  return internal::DecodeData<ImageSearchResponse>(call(ctx, cred,
                                                        {.Method = "POST",
                                                         .Path = "/api/public/v1/agent-runtime/search/image",
                                                         .Metric = "POST_/api/public/v1/agent-runtime/search/image",
                                                         .JSON = base::record::Marshal(r)}));
}

base::Result<URLFetchResponse> Client::FetchURLs(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                 const URLFetchRequest& r) {
  // The fetch path is configuration, not an id: it goes into the template as it is, a percent
  // sign doubled so that it is no verb.
  return internal::DecodeData<URLFetchResponse>(call(ctx, cred,
                                                     {.Method = "POST",
                                                      .Path = base::ReplaceAll(urlFetchPath_, "%", "%%"),
                                                      .Metric = "POST_" + urlFetchPath_,
                                                      .JSON = base::record::Marshal(r)}));
}

base::Result<PPTTemplateListResponse> Client::listPPTTemplates(const base::Context& ctx,
                                                               const credentials::CredentialPtr& cred,
                                                               std::string path,
                                                               const PPTTemplateListOptions& opts) {
  credentials::QueryValues q;
  if (!opts.ExcludeFields.empty()) q["exclude_fields"].push_back(base::Join(opts.ExcludeFields, ","));
  std::string metric = "GET_" + path;
  return internal::DecodeData<PPTTemplateListResponse>(
      call(ctx, cred, {.Method = "GET", .Path = std::move(path), .Metric = std::move(metric), .Query = std::move(q)}));
}

base::Result<PPTTemplateListResponse> Client::ListPPTTemplates(const base::Context& ctx,
                                                               const credentials::CredentialPtr& cred,
                                                               const PPTTemplateListOptions& opts) {
  return listPPTTemplates(ctx, cred, "/api/public/v1/agent-runtime/ppt/templates", opts);
}

base::Result<PPTTemplateListResponse> Client::ListRecommendedPPTTemplates(const base::Context& ctx,
                                                                          const credentials::CredentialPtr& cred,
                                                                          const PPTTemplateListOptions& opts) {
  return listPPTTemplates(ctx, cred, "/api/public/v1/agent-runtime/ppt/templates/recommended", opts);
}

base::Result<PPTTemplateDetailResponse> Client::GetPPTTemplate(const base::Context& ctx,
                                                               const credentials::CredentialPtr& cred,
                                                               const std::string& templateID) {
  return internal::DecodeData<PPTTemplateDetailResponse>(
      call(ctx, cred,
           {.Method = "GET",
            .Path = "/api/public/v1/agent-runtime/ppt/templates/%s",
            .Args = {{.What = "template id", .Value = templateID}},
            .Metric = "GET_/api/public/v1/agent-runtime/ppt/templates/:template_id"}));
}

}  // namespace rer_over::qvoclients::publicapi
