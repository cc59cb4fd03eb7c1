#include "rer-over/qvoclients/publicapi/client.h"

#include <zlib.h>

#include "base/fmt.h"
#include "base/json.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/publicapi/wire.h"

namespace rer_over::qvoclients::publicapi {

const base::Error ErrMessagesEmpty = base::New("publicapi: messages must not be empty");
const base::Error ErrMessageGroupViewRequired = base::New("publicapi: message group view is required");
const base::Error ErrInvalidMessageGroupPagination =
    base::New("publicapi: invalid message group pagination response");
const base::Error ErrCredentialRequired = base::New("publicapi: credential is required");
const base::Error ErrInvalidPathSegment = base::New("publicapi: id is not a path segment");
const base::Error ErrResponseBodyTooLarge = base::New("HTTP response body exceeds limit");

namespace {

// envelope is the service's common answer; Data stays raw for the call's own record.
struct envelope {
  int64_t V7Code = 0;
  std::string Result;
  std::string Msg;
  std::string Hint;
  std::string Data;
};

base::Result<envelope> decodeEnvelope(std::string_view body) {
  auto first = base::json::FirstValue(body);
  if (!first) return std::unexpected(first.error());
  envelope env;
  if (auto err = internal::ReadObject(*first, {{"v7code", internal::Int64(env.V7Code)},
                                               {"result", internal::Text(env.Result)},
                                               {"msg", internal::Text(env.Msg)},
                                               {"hint", internal::Text(env.Hint)},
                                               {"data", internal::Raw(env.Data)}}))
    return std::unexpected(err);
  return env;
}

// readBody reads at most MaxResponseBytes; a read failure (cancellation too) comes back as it is.
base::Result<std::string> readBody(base::Reader& body) {
  auto got = base::ReadAll(body, static_cast<size_t>(MaxResponseBytes));
  if (!got) return got;
  if (static_cast<int64_t>(got->size()) > MaxResponseBytes)
    return std::unexpected(base::Errorf("%w: limit=%d", ErrResponseBodyTooLarge, MaxResponseBytes));
  return got;
}

}  // namespace

namespace internal {

base::Result<std::string> GzipJSON(std::string_view json) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(base::Errorf("publicapi: marshal gzip payload: %w",
                                        base::New(zs.msg ? zs.msg : "deflate init failed")));
  std::string out;
  // The encoder ends the value with one newline.
  std::string in = std::string(json) + "\n";
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return std::unexpected(base::Errorf("publicapi: close gzip payload stream: %w", base::New(zError(rc))));
  return out;
}

}  // namespace internal

Client::Client(ClientOptions opts)
    : host_(std::move(opts.Host)),
      httpClient_(opts.HTTPClient ? std::move(opts.HTTPClient) : pkg::httpclient::SharedTracedClient()),
      defaultQueryParams_(std::move(opts.DefaultQueryParams)) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

std::shared_ptr<Client> NewClient(ClientOptions opts) { return std::make_shared<Client>(std::move(opts)); }

internal::Request Client::newRequest(const credentials::Credential& cred, std::string method,
                                     std::string_view path) const {
  internal::Request req{.Method = std::move(method), .URL = host_ + std::string(path)};
  // A key the credential supplies replaces the default of the same name instead of joining it.
  const credentials::QueryValues credQuery = cred.GetQueryParams();
  for (const auto& [k, vs] : defaultQueryParams_) {
    if (credQuery.contains(k)) continue;
    auto& dst = req.Query[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  for (const auto& [k, vs] : cred.GetXHeaders()) {
    auto& dst = req.Headers[pkg::httpclient::CanonicalHeaderKey(k)];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  for (const auto& [k, vs] : credQuery) {
    auto& dst = req.Query[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  return req;
}

base::Result<std::string> Client::send(const base::Context& ctx, const credentials::Credential& cred,
                                       internal::Request r) const {
  std::string url = std::move(r.URL);
  if (!r.Query.empty())
    url += (url.find('?') == std::string::npos ? "?" : "&") + pkg::masking::EncodeQuery(r.Query);
  auto req = pkg::httpclient::NewRequest(ctx, r.Method, url, r.Body.value_or(std::string()));
  if (!req) return std::unexpected(req.error());
  cred.AttachToRequest(*req);
  // The call's own headers win over what the token set under the same name.
  for (auto& [k, vs] : r.Headers) req->Headers.map()[k] = std::move(vs);
  if (std::string traceID = pkg::logs::TraceIDFromContext(ctx); !traceID.empty())
    req->Headers.Set("X-Request-Id", traceID);

  auto resp = httpClient_->Do(std::move(*req));
  if (!resp) return std::unexpected(resp.error());
  const int status = resp->StatusCode;
  std::string body;
  if (resp->Body) {
    auto got = readBody(*resp->Body);
    (void)resp->Body->Close();  // the body is read; closing cannot lose anything
    if (!got) return std::unexpected(got.error());
    body = std::move(*got);
  }
  const std::string httpStatus = std::to_string(status);
  auto env = decodeEnvelope(body);
  if (!env) {
    // An answer that is no envelope (a gateway's error page) is judged by its status alone.
    if (status != 200)
      return std::unexpected(errors::NewError(
          errors::Error(env.error(), httpStatus, "unknown", errors::ErrNoForStatus(status))));
    return std::unexpected(base::Errorf("publicapi: decode response: %w", env.error()));
  }
  if (env->Result != "ok") {
    return std::unexpected(
        errors::NewError(errors::Error(base::Error{}, httpStatus, env->Result, env->Result,
                                       {{"msg", env->Msg}, {"hint", env->Hint}, {"v7code", env->V7Code}})));
  }
  if (status != 200)
    return std::unexpected(errors::NewError(
        errors::Error(base::Error{}, httpStatus, "unknown", errors::ErrNoForStatus(status))));
  return std::move(env->Data);
}

}  // namespace rer_over::qvoclients::publicapi
