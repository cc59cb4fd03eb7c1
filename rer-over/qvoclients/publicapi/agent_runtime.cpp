// The agent-runtime calls of the public API.
#include "base/json.h"
#include "rer-over/qvoclients/publicapi/client.h"
#include "rer-over/qvoclients/publicapi/wire.h"

namespace rer_over::qvoclients::publicapi {

namespace {

std::string marshalURLFetch(const URLFetchRequest& r) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("urls").BeginArray();
  for (const auto& u : r.URLs) w.String(u);
  w.EndArray();
  if (!r.Brief.empty()) w.Key("brief").String(r.Brief);
  w.EndObject();
  return w.Take();
}

base::Error readURLFetchResult(std::string_view raw, URLFetchResult& r) {
  return internal::ReadObject(raw, {{"url", internal::Text(r.URL)},
                                    {"title", internal::Text(r.Title)},
                                    {"content", internal::Text(r.Content)},
                                    {"content_length", internal::Int64(r.ContentLength)},
                                    {"success", internal::Bool(r.Success)}});
}

}  // namespace

base::Result<URLFetchResponse> Client::FetchURLs(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                                 const URLFetchRequest& r) {
  if (!cred) return std::unexpected(ErrCredentialRequired);
  auto req = newRequest(*cred, "POST", "%s", {urlFetchPath_}, "POST_" + urlFetchPath_);
  req.SetJSON(marshalURLFetch(r));
  auto data = send(ctx, *cred, req);
  if (!data) return std::unexpected(data.error());
  URLFetchResponse out;
  if (data->empty()) return out;
  if (auto err = internal::ReadObject(*data, {{"results", internal::List<URLFetchResult>(out.Results, readURLFetchResult)}}))
    return std::unexpected(base::Errorf("publicapi: decode response: %w", err));
  return out;
}

}  // namespace rer_over::qvoclients::publicapi
