#include "unified-tracing/sdk/client/httpx/httpx.h"

#include <cstdlib>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace unified_tracing::sdk::client::httpx {

namespace {

const base::ContextKey<BatchInfo> kBatchInfoKey{"httpx.batch_info"};

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// setClientEnvHeader names the client's environment when QUILLO_TRACING_CLIENT_ENV says one.
void setClientEnvHeader(http::Request& req) {
  const char* v = std::getenv("QUILLO_TRACING_CLIENT_ENV");
  if (!v) return;
  const std::string env(base::TrimSpace(v));
  if (!env.empty()) req.Headers.Set("x-client-env", env);
}

}  // namespace

base::Context WithBatchInfo(const base::Context& ctx, BatchInfo info) {
  return base::WithValue(ctx, kBatchInfoKey, std::move(info));
}

std::optional<BatchInfo> BatchInfoFromContext(const base::Context& ctx) {
  const BatchInfo* v = ctx.Value(kBatchInfoKey);
  if (!v) return std::nullopt;
  return *v;
}

std::string NewRequestID() {
  auto b = rer_over::pkg::encrypt::RandomBytes(16);
  if (!b) return "";
  return rer_over::pkg::encrypt::HexEncode(*b);
}

namespace internal {

base::Result<std::string> ensureTracingSource(std::string_view endpoint, std::string_view source) {
  auto u = base::ParseURL(endpoint);
  if (!u) return std::unexpected(base::Errorf("httpx: endpoint: %w", u.error()));
  base::QueryValues q = base::ParseQuery(u->raw_query);
  auto it = q.find("tracing_source");
  if (it == q.end() || it->second.empty() || it->second.front().empty()) {
    q["tracing_source"] = {std::string(source)};
    u->raw_query = base::EncodeQuery(q);
  }
  return u->String();
}

bool isTimeoutErr(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded) || base::Is(err, base::Canceled)) return true;
  const auto* net = base::As<base::NetError>(err);
  return net && net->Timeout();
}

base::Error statusErr(int status, std::string_view body) {
  std::string text(base::TrimSpace(body));
  if (text.empty()) return base::Errorf("httpx: status %d", static_cast<int64_t>(status));
  if (text.size() > kMaxErrorBodyBytes) {
    text.resize(kMaxErrorBodyBytes);
    text += "…";
  }
  return base::Errorf("httpx: status %d: %s", static_cast<int64_t>(status), text);
}

}  // namespace internal

Transport::Transport(http::HTTPClientPtr client, std::string endpoint, std::string tracingSource,
                     RequestModifier modifier)
    : client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      tracingSource_(tracingSource.empty() ? "client" : std::move(tracingSource)),
      modifier_(std::move(modifier)) {
  log_.store(log::NewSlogLogger());
}

void Transport::SetLogger(log::LoggerPtr logger) {
  if (logger) log_.store(std::move(logger));
}

TransportPtr NewTransportForSource(std::string endpoint, std::string tracingSource,
                                   http::HTTPClientPtr client, RequestModifier modifier) {
  return std::make_shared<Transport>(std::move(client), std::move(endpoint), std::move(tracingSource),
                                     std::move(modifier));
}

Result Transport::Post(const base::Context& ctx, std::string_view payload) const {
  Result r;
  if (endpoint_.empty() || !client_) {
    r.Err = base::New("httpx: nil transport or empty endpoint");
    return r;
  }
  auto url = internal::ensureTracingSource(endpoint_, tracingSource_);
  if (!url) {
    r.Err = url.error();
    return r;
  }
  auto req = http::NewRequest(ctx, "POST", *url, std::string(payload));
  if (!req) {
    r.Retryable = true;
    r.Err = req.error();
    return r;
  }
  req->Headers.Set("Content-Type", "application/octet-stream");
  std::string id;
  int attempt = 1;
  if (auto info = BatchInfoFromContext(ctx); info && !info->RequestID.empty()) {
    id = info->RequestID;
    attempt = info->Attempt > 0 ? info->Attempt : 1;
  } else {
    id = NewRequestID();
  }
  if (!req->Headers.Has("x-request-id") && !id.empty()) req->Headers.Set("x-request-id", id);
  setClientEnvHeader(*req);
  if (modifier_) modifier_(*req);
  std::string logged = req->Headers.Get("x-request-id");
  if (logged.empty()) logged = id;

  auto resp = client_->Do(std::move(*req));
  if (!resp) {
    r.Err = resp.error();
    r.Retryable = !internal::isTimeoutErr(resp.error());
    logSent(logged, attempt, r, "");
    return r;
  }
  r.StatusCode = resp->StatusCode;
  base::Error readErr;
  if (resp->Body) {
    auto body = base::ReadAll(*resp->Body, kMaxBodyBytes);
    if (body) {
      r.Body = std::move(*body);
      if (r.Body.size() > kMaxBodyBytes) r.Body.resize(kMaxBodyBytes);
    } else {
      readErr = body.error();
    }
    (void)resp->Body->Close();
  }
  const int s = resp->StatusCode;
  if (s >= 200 && s <= 299) {
    r.Success = true;
    r.Body.clear();
  } else {
    const std::string text = lower(resp->Status);
    if (s == 413 || text.find("too large") != std::string::npos) {
      r.PayloadTooLarge = true;
    } else if (s == 500) {
      r.Discard = true;
    } else if (s == 408 || s == 504) {
      // Neither retried at once nor dropped: left for a later flush.
    } else if (s == 429 || s >= 501) {
      r.Retryable = true;
    } else {
      r.Discard = true;
    }
    r.Err = internal::statusErr(s, r.Body);
    if (readErr) r.Err = base::Errorf("%w (read body: %v)", r.Err, readErr);
  }
  logSent(logged, attempt, r, resp->Headers.Get("x-request-id"));
  return r;
}

void Transport::logSent(const std::string& requestID, int attempt, const Result& r,
                        const std::string& responseID) const {
  std::string msg =
      base::Sprintf("[TRACELOG] report_sent request_id=%s attempt=%d status=%d x-request-id=%s", requestID,
                    static_cast<int64_t>(attempt), static_cast<int64_t>(r.StatusCode), responseID);
  if (r.Err) {
    msg += base::Sprintf(" err=%v", r.Err);
    if (!r.Body.empty()) msg += " body=" + r.Body;
  }
  auto l = log_.load();
  if (r.Discard) {
    l->Error(msg);
  } else if (r.Err) {
    l->Warn(msg);
  } else {
    l->Info(msg);
  }
}

}  // namespace unified_tracing::sdk::client::httpx
