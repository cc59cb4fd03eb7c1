#include "rer-over/qvoclients/httputil/httputil.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace rer_over::qvoclients::httputil {

namespace http = ::rer_over::pkg::httpclient;
namespace metrics = ::rer_over::pkg::metrics::api;

const base::Error ErrResponseBodyTooLarge = base::New("HTTP response body exceeds limit");
const base::ContextKey<std::string> WebDeskBranchKey{"webdesk_branch"};

namespace {

// Registered while the program starts, before any request.
const auto orbRequestDuration = metrics::RegisterLatency(
    "webdesk_dochelper_orb_request_duration_seconds_new", {"host", "method", "status", "result"},
    {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 20, 30, 45, 60});
const auto asyncParseFilesDuration =
    metrics::RegisterLatency("cc_async_parse_files_duration_seconds", {"type", "errno"},
                             {1, 2.5, 5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 240, 300});

// fillTemplate puts each argument in place of one "%s"; a "%s" without an argument stays.
std::string fillTemplate(std::string_view target, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(target.size() + 64);
  size_t next = 0;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 1 < target.size()) {
      if (target[i + 1] == 's' && next < args.size()) {
        out += args[next++];
        ++i;
        continue;
      }
      if (target[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += target[i];
  }
  return out;
}

// okReply is the default parser's reply: the status code alone.
struct okReply final : Reply {
  int statusCode = 0;
  std::optional<errors::Error> Status() const override {
    if (statusCode == 200) return std::nullopt;
    return errors::Error(base::Error{}, std::to_string(statusCode), std::string(http::StatusText(statusCode)),
                         errors::ErrNoForStatus(statusCode));
  }
};

std::string branchFromContext(const base::Context& ctx) {
  if (const std::string* v = ctx.Value(WebDeskBranchKey)) return *v;
  if (const std::any* v = ctx.TextValue("webdesk_branch")) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return "";
}

std::string cookieHeader(const std::map<std::string, std::string>& cookies) {
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

// send signs and sends the request (the steps timed by the duration metric).
base::Result<http::Response> send(const HTTPClient& c, const base::Context& ctx, const credentials::Credential& cred,
                                  HTTPRequest& req) {
  if (req.Signer()) req.Signer()->Sign(req);
  const std::optional<std::string>& body = req.Body();
  auto hreq = http::NewRequest(ctx, req.Method(), req.URL(), body.value_or(std::string()));
  if (!hreq) return std::unexpected(hreq.error());
  cred.AttachToRequest(*hreq);
  if (std::string branch = branchFromContext(ctx); !branch.empty()) {
    std::string existing = hreq->Headers.Get("Cookie");
    hreq->Headers.Set("Cookie", (existing.empty() ? "" : existing + "; ") + "webdesk_branch=" + branch);
  }
  // The request's own headers win over what the credential set under the same key.
  for (const auto& [k, vs] : req.Header()) hreq->Headers.map()[k] = vs;
  if (std::string traceID = pkg::logs::TraceIDFromContext(ctx); !traceID.empty())
    hreq->Headers.Set("X-Request-Id", traceID);
  if (!req.Cookies().empty()) {
    std::string existing = hreq->Headers.Get("Cookie");
    hreq->Headers.Set("Cookie", (existing.empty() ? "" : existing + "; ") + cookieHeader(req.Cookies()));
  }
  return c.Client->Do(std::move(*hreq));
}

}  // namespace

HTTPRequest::HTTPRequest(std::string method, std::string target, std::vector<std::string> pathParams)
    : method_(std::move(method)), target_(std::move(target)), pathParams_(std::move(pathParams)) {}

HTTPRequest& HTTPRequest::SetSigner(RequestSignerPtr signer) {
  sign_ = std::move(signer);
  return *this;
}

HTTPRequest& HTTPRequest::SetJSON(base::Result<std::string> encoded) {
  if (!encoded) {
    err_ = encoded.error();
    return *this;
  }
  body_ = std::move(*encoded);
  header_.Set("Content-Type", "application/json");
  return *this;
}

HTTPRequest& HTTPRequest::AddRawBody(std::string body) {
  body_ = std::move(body);
  return *this;
}

HTTPRequest& HTTPRequest::Query(const QueryValues& values) {
  for (const auto& [k, vs] : values) {
    auto& dst = val_[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  return *this;
}

HTTPRequest& HTTPRequest::AddHeader(std::string_view key, std::string value) {
  header_.Add(key, std::move(value));
  return *this;
}

HTTPRequest& HTTPRequest::AddHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [k, v] : headers) AddHeader(k, v);
  return *this;
}

HTTPRequest& HTTPRequest::AddHTTPHeader(const HeaderMap& headers) {
  for (const auto& [k, vs] : headers) {
    for (const auto& v : vs) AddHeader(k, v);
  }
  return *this;
}

HTTPRequest& HTTPRequest::AddOrigin(std::string origin) { return AddHeader("Origin", std::move(origin)); }

HTTPRequest& HTTPRequest::AddCookie(std::string name, std::string value) {
  cookies_[std::move(name)] = std::move(value);
  return *this;
}

HTTPRequest& HTTPRequest::WithMetricURL(std::string metricURL) {
  metricURL_ = std::move(metricURL);
  return *this;
}

std::string HTTPRequest::URL() const {
  std::string url = fillTemplate(target_, pathParams_);
  if (val_.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + pkg::masking::EncodeQuery(val_);
}

std::string HTTPRequest::MetricURL() const {
  if (!metricURL_.empty()) return metricURL_;
  return method_ + "_" + target_;
}

RequestOption WithJSONDecodeParser(JSONReply& reply) {
  return [&reply](Options& o) {
    o.parseFunc = [&reply](http::Response& resp) -> base::Result<const Reply*> {
      std::string body;
      if (resp.Body) {
        auto got = base::ReadAll(*resp.Body);
        if (!got) return std::unexpected(got.error());
        body = std::move(*got);
      }
      auto first = base::json::FirstValue(body);
      if (!first) return std::unexpected(first.error());
      if (auto err = reply.DecodeJSON(*first)) return std::unexpected(err);
      return &reply;
    };
  };
}

RequestOption WithBoundedJSONDecodeParser(JSONReply& reply, int64_t limit) {
  return [&reply, limit](Options& o) {
    o.parseFunc = [&reply, limit](http::Response& resp) -> base::Result<const Reply*> {
      if (limit <= 0) return std::unexpected(base::New("httputil: max response body bytes must be positive"));
      if (resp.ContentLength > limit)
        return std::unexpected(
            base::Errorf("%w: content_length=%d limit=%d", ErrResponseBodyTooLarge, resp.ContentLength, limit));
      std::string body;
      if (resp.Body) {
        auto got = base::ReadAll(*resp.Body, static_cast<size_t>(limit));
        if (!got) return std::unexpected(got.error());
        body = std::move(*got);
      }
      if (static_cast<int64_t>(body.size()) > limit)
        return std::unexpected(base::Errorf("%w: limit=%d", ErrResponseBodyTooLarge, limit));
      if (auto err = base::json::Valid(body)) return std::unexpected(err);
      if (auto err = reply.DecodeJSON(body)) return std::unexpected(err);
      return &reply;
    };
  };
}

RequestOption WithCustomParser(ParseFunc parse) {
  return [parse = std::move(parse)](Options& o) { o.parseFunc = parse; };
}

void CollectDochelperOrbAPI(base::Duration d, const std::string& host, const std::string& method,
                            const std::string& status, const std::string& result) {
  orbRequestDuration->Collect(d, {host, method, status, result});
}

void CollectAsyncParseFilesDuration(base::Duration d, const std::string& type, const std::string& errNo) {
  asyncParseFilesDuration->Collect(d, {type, errNo});
}

base::Error HTTPClient::Do(const base::Context& ctx, const credentials::Credential& cred, HTTPRequest& req,
                           const std::vector<RequestOption>& opts) const {
  if (req.Err()) return req.Err();
  const base::Clock& clock = Clock ? *Clock : base::RealClock();
  const std::string metricURL = req.MetricURL();
  const base::Time start = clock.Now();
  auto resp = send(*this, ctx, cred, req);
  const base::Duration took = clock.Now() - start;

  Options o{.metricsFunc = CollectDochelperOrbAPI};
  for (const auto& opt : opts) opt(o);

  std::string host;
  if (auto u = base::ParseURL(req.URL())) host = u->host;
  std::string status = "unknown", result = "unknown";
  struct recordOnExit {
    const std::function<void()> fn;
    ~recordOnExit() { fn(); }
  } record{[&] {
    if (resp && resp->Body) (void)resp->Body->Close();  // the answer is read; closing loses nothing
    if (o.metricsFunc) o.metricsFunc(took, host, metricURL, status, result);
  }};

  if (!resp) {
    if (base::Is(resp.error(), base::Canceled)) {
      status = "canceled";
      result = "ContextCanceled";
    } else if (base::Is(resp.error(), base::DeadlineExceeded)) {
      status = "timeout";
      result = "ContextDeadlineExceeded";
    }
    return resp.error();
  }
  const std::string code = std::to_string(resp->StatusCode);
  okReply ok;
  base::Result<const Reply*> reply = &ok;
  if (o.parseFunc) {
    reply = o.parseFunc(*resp);
  } else {
    ok.statusCode = resp->StatusCode;
  }
  if (!reply) {
    status = code;
    result = "JSONSyntaxError";
    return reply.error();
  }
  status = code;
  if (auto coded = (*reply)->Status()) {
    pkg::logs::WithContext(ctx)->Debugf("request %v failed: %v", req.Target(), errors::NewError(*coded));
    result = coded->ErrNo;
    coded->HTTPStatus = code;
    return errors::NewError(std::move(*coded));
  }
  if (resp->StatusCode == 200) {
    result = "ok";
    return {};
  }
  pkg::logs::WithContext(ctx)
      ->WithFields({"method", metricURL, "status_code", resp->StatusCode})
      ->Error("StatusCodeNotOK");
  return errors::NewError(
      errors::Error(base::Error{}, code, "unknown", errors::ErrNoForStatus(resp->StatusCode)));
}

}  // namespace rer_over::qvoclients::httputil
