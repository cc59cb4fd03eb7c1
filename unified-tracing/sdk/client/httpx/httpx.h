// Posting one sealed payload to the trace collector and classifying the answer: success, worth
// retrying at once, too large, to be discarded, or none of these (kept for a later flush). Every
// request carries a request id, the tracing source in its query and the client environment header;
// the application's modifier runs last (it attaches the credential). One log line per exchange.
//
//   auto t = httpx::NewTransportForSource(endpoint, "clientv2", client, modifier);
//   httpx::Result r = t->Post(httpx::WithBatchInfo(ctx, {requestID, 1}), sealed);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::client::httpx {

namespace http = ::rer_over::pkg::httpclient;

// RequestModifier may change the outgoing request (its headers) before it is sent.
using RequestModifier = std::function<void(http::Request&)>;

// BatchInfo is the request id and attempt of a post, carried in its context by the caller.
struct BatchInfo {
  std::string RequestID;
  int Attempt = 0;
};
base::Context WithBatchInfo(const base::Context& ctx, BatchInfo info);
std::optional<BatchInfo> BatchInfoFromContext(const base::Context& ctx);

// Result is the outcome of one post; every failure is in Err.
struct Result {
  int StatusCode = 0;  // 0 when no response arrived
  bool Success = false;
  bool Retryable = false;
  bool PayloadTooLarge = false;
  bool Discard = false;  // sending it again is pointless
  std::string Body;      // for a status outside 200 to 299, at most 65,536 bytes of it
  base::Error Err;
};

inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr size_t kMaxErrorBodyBytes = 512;

// Transport posts to one endpoint; immutable but for its logger, safe from any thread.
class Transport {
 public:
  Transport(http::HTTPClientPtr client, std::string endpoint, std::string tracingSource,
            RequestModifier modifier);
  void SetLogger(log::LoggerPtr logger);
  const std::string& TracingSource() const { return tracingSource_; }
  // Post never retries by itself.
  Result Post(const base::Context& ctx, std::string_view payload) const;

 private:
  void logSent(const std::string& requestID, int attempt, const Result& r,
               const std::string& responseID) const;

  http::HTTPClientPtr client_;
  std::string endpoint_;
  std::string tracingSource_;
  RequestModifier modifier_;
  std::atomic<std::shared_ptr<log::Logger>> log_;
};
using TransportPtr = std::shared_ptr<Transport>;

// NewTransportForSource: an empty source means "client".
TransportPtr NewTransportForSource(std::string endpoint, std::string tracingSource,
                                   http::HTTPClientPtr client, RequestModifier modifier);

// NewRequestID is 16 random bytes as 32 lower-case hexadecimal digits; "" when the random source fails.
std::string NewRequestID();

namespace internal {
// ensureTracingSource sets tracing_source in the endpoint's query when it is missing or empty.
base::Result<std::string> ensureTracingSource(std::string_view endpoint, std::string_view source);
bool isTimeoutErr(const base::Error& err);
// statusErr is the error of a status outside 200 to 299 with its body.
base::Error statusErr(int status, std::string_view body);
}  // namespace internal

}  // namespace unified_tracing::sdk::client::httpx
