#include "rer-over/qvoclients/publicapi/client.h"

#include <zlib.h>

#include <mutex>

#include "base/fmt.h"
#include "base/json.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "rer-over/qvoclients/publicapi/decode.h"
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

  static constexpr std::string_view kRecordName = "publicAPIResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("v7code", s.V7Code);
    v("result", s.Result);
    v("msg", s.Msg);
    v("hint", s.Hint, base::record::OmitEmpty);
    v("data", s.Data, base::record::Raw);
  }
};

base::Result<envelope> decodeEnvelope(std::string_view body) {
  auto first = base::json::FirstValue(body);
  if (!first) return std::unexpected(first.error());
  envelope env;
  if (auto err = base::record::UnmarshalValue(*first, env)) return std::unexpected(err);
  return env;
}

// envelopeReply is the answer judged by the service's rule; an answer that is no envelope carries
// the coded error of its status instead.
struct envelopeReply final : httputil::Reply {
  envelope env;
  std::optional<errors::Error> notEnvelope;
  std::optional<errors::Error> Status() const override {
    if (notEnvelope) return notEnvelope;
    if (env.Result == "ok") return std::nullopt;
    return errors::Error(base::Error{}, "", env.Result, env.Result,
                         {{"msg", env.Msg}, {"hint", env.Hint}, {"v7code", env.V7Code}});
  }
};

// parseEnvelope reads at most MaxResponseBytes of the answer; a read failure (cancellation too)
// comes back as it is. A non-200 answer that is no envelope (a gateway's error page) is judged by
// its status alone; a 200 one fails to decode.
httputil::ParseFunc parseEnvelope(envelopeReply& reply) {
  return [&reply](pkg::httpclient::Response& resp) -> base::Result<const httputil::Reply*> {
    if (resp.ContentLength > MaxResponseBytes)
      return std::unexpected(base::Errorf("%w: content_length=%d limit=%d", ErrResponseBodyTooLarge,
                                          resp.ContentLength, MaxResponseBytes));
    std::string body;
    if (resp.Body) {
      auto got = base::ReadAll(*resp.Body, static_cast<size_t>(MaxResponseBytes));
      if (!got) return std::unexpected(got.error());
      if (static_cast<int64_t>(got->size()) > MaxResponseBytes)
        return std::unexpected(base::Errorf("%w: limit=%d", ErrResponseBodyTooLarge, MaxResponseBytes));
      body = std::move(*got);
    }
    auto env = decodeEnvelope(body);
    if (!env) {
      if (resp.StatusCode == 200) return std::unexpected(base::Errorf("publicapi: decode response: %w", env.error()));
      reply.notEnvelope = errors::Error(env.error(), "", "unknown", errors::ErrNoForStatus(resp.StatusCode));
      return &reply;
    }
    reply.env = std::move(*env);
    return &reply;
  };
}

const std::string_view agentRuntimePrefix = "/api/public/v1/agent-runtime";

struct packageClients {
  std::mutex mu;
  bool transportInstalled = false;
  pkg::httpclient::HTTPClientPtr plain = pkg::httpclient::NewClient(
      {.TransportWrapper = [](pkg::httpclient::TransportPtr t) { return pkg::masking::NewSafeDumpRoundTrip(t); }});
  pkg::httpclient::HTTPClientPtr traced = pkg::httpclient::NewClient(
      {.TransportWrapper = [](pkg::httpclient::TransportPtr t) { return pkg::masking::NewSafeDumpRoundTrip(t); },
       .OTelEnabled = true});
};

packageClients& clients() {
  static packageClients c;
  return c;
}

}  // namespace

namespace internal {

base::Result<std::string> GzipJSON(std::string_view json) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(base::Errorf("publicapi: marshal gzip payload: %w",
                                        base::New(zs.msg ? zs.msg : "deflate init failed")));
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // The value, then the newline the encoder ends it with, without copying the value.
  static const char newline = '\n';
  for (std::string_view part : {json, std::string_view(&newline, 1)}) {
    const bool last = part.data() == &newline;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    zs.avail_in = static_cast<uInt>(part.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) break;
      out.append(buf, sizeof buf - zs.avail_out);
    } while (last ? rc != Z_STREAM_END : (zs.avail_in > 0 || zs.avail_out == 0));
    if (rc == Z_STREAM_ERROR) break;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return std::unexpected(base::Errorf("publicapi: close gzip payload stream: %w", base::New(zError(rc))));
  return out;
}

base::Result<std::string> SendEnvelope(const httputil::HTTPClient& client, const base::Context& ctx,
                                       const credentials::Credential& cred, httputil::HTTPRequest& req) {
  envelopeReply reply;
  if (auto err = client.Do(ctx, cred, req, {httputil::WithCustomParser(parseEnvelope(reply))}))
    return std::unexpected(err);
  return std::move(reply.env.Data);
}

base::Result<std::string> PathSegment(std::string_view what, const std::string& id) {
  if (id == "." || id == "..")
    return std::unexpected(base::Errorf("%w: %s %q", ErrInvalidPathSegment, what, id));
  return base::PathEscape(id);
}

base::Result<std::string> PathSegments(std::string_view what, const std::string& path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "." || seg == "..")
      return std::unexpected(base::Errorf("%w: %s %q", ErrInvalidPathSegment, what, path));
    out += base::PathEscape(seg);
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace internal

pkg::httpclient::HTTPClientPtr PlainHTTPClient() { return clients().plain; }
pkg::httpclient::HTTPClientPtr TracedHTTPClient() { return clients().traced; }

base::Error SetTransport(pkg::httpclient::TransportPtr transport) {
  if (!transport) return base::New("publicapi: transport must not be nil");
  auto& c = clients();
  std::lock_guard g(c.mu);
  if (c.transportInstalled) {
    if (c.plain->Transport == transport && c.traced->Transport == transport) return {};
    return base::New("publicapi: transport already set to a different value");
  }
  c.plain->Transport = transport;
  c.traced->Transport = transport;
  c.transportInstalled = true;
  return {};
}

Client::Client(ClientOptions opts)
    : host_(std::move(opts.Host)),
      httpClient_{.Client = opts.HTTPClient ? std::move(opts.HTTPClient) : TracedHTTPClient(), .Clock = opts.Clock},
      defaultQueryParams_(std::move(opts.DefaultQueryParams)),
      runtimeAccessKey_(std::move(opts.RuntimeAccessKey)),
      runtimeSecretKey_(std::move(opts.RuntimeSecretKey)),
      urlFetchPath_(opts.URLFetchPath.empty() ? "/api/public/v1/agent-runtime/fetch/urls" : std::move(opts.URLFetchPath)),
      dmc_(std::move(opts.DMC)) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

std::shared_ptr<Client> Client::WithDMC(std::shared_ptr<const DMCClient> dmc) const {
  auto out = std::make_shared<Client>(*this);
  out->dmc_ = std::move(dmc);
  return out;
}

std::shared_ptr<Client> NewClient(ClientOptions opts) { return std::make_shared<Client>(std::move(opts)); }

httputil::HTTPRequest Client::newRequest(const credentials::Credential& cred, std::string method,
                                         std::string_view pathFormat, std::vector<std::string> ids,
                                         std::string metricURL) const {
  ids.insert(ids.begin(), host_);
  httputil::HTTPRequest req(std::move(method), "%s" + std::string(pathFormat), std::move(ids));
  // A key the credential supplies replaces the default of the same name instead of joining it.
  const credentials::QueryValues credQuery = cred.GetQueryParams();
  credentials::QueryValues defaults;
  for (const auto& [k, vs] : defaultQueryParams_) {
    if (!credQuery.contains(k)) defaults[k] = vs;
  }
  req.Query(defaults);
  req.AddHTTPHeader(cred.GetXHeaders());
  req.Query(credQuery);
  req.WithMetricURL(std::move(metricURL));
  attachRuntimeSigner(req);
  return req;
}

void Client::attachRuntimeSigner(httputil::HTTPRequest& req) const {
  auto u = base::ParseURL(req.URL());
  if (!u) return;
  const std::string& path = u->path;
  if (!path.starts_with(agentRuntimePrefix)) return;
  if (path.size() != agentRuntimePrefix.size() && path[agentRuntimePrefix.size()] != '/') return;
  if (runtimeAccessKey_.empty() || runtimeSecretKey_.empty()) return;
  req.SetSigner(httputil::NewVELO2Signer([ak = runtimeAccessKey_] { return ak; },
                                         [sk = runtimeSecretKey_] { return sk; }, httpClient_.Clock));
}

base::Result<std::string> Client::send(const base::Context& ctx, const credentials::Credential& cred,
                                       httputil::HTTPRequest& req) const {
  return internal::SendEnvelope(httpClient_, ctx, cred, req);
}

base::Result<std::string> Client::call(const base::Context& ctx, const credentials::CredentialPtr& cred,
                                       internal::Call c) const {
  if (!cred) return std::unexpected(ErrCredentialRequired);
  std::vector<std::string> args;
  args.reserve(c.Args.size());
  for (const auto& a : c.Args) {
    auto escaped = a.Segments ? internal::PathSegments(a.What, a.Value) : internal::PathSegment(a.What, a.Value);
    if (!escaped) return std::unexpected(escaped.error());
    args.push_back(std::move(*escaped));
  }
  auto req = newRequest(*cred, std::move(c.Method), c.Path, std::move(args), std::move(c.Metric));
  if (c.JSON) req.SetJSON(std::move(*c.JSON));
  if (!c.Query.empty()) req.Query(c.Query);
  for (auto& [k, v] : c.Headers) req.AddHeader(k, std::move(v));
  return send(ctx, *cred, req);
}

}  // namespace rer_over::qvoclients::publicapi
