// The one HTTP layer under the backend service clients: HTTPRequest builds a request (template and
// path arguments, query, headers, cookies, body, signer); HTTPClient::Do sends it with the caller's
// credential, decodes the answer through a parser option, judges it by the reply's own status rule,
// maps failures onto the coded error and records one duration observation per sent request.
//
//   httputil::HTTPRequest req("GET", "%s/api/v5/files/%s/metadata", {base, id});
//   req.Query({{"with_link", {"true"}}}).WithMetricURL("GET_/api/v5/files/:file_id/metadata");
//   myReply reply;                                   // a JSONReply of the service's envelope
//   if (auto err = client.Do(ctx, *cred, req, {httputil::WithJSONDecodeParser(reply)})) ...
//
// VELO2 (velo2 below) is the request signature of the signed backend services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/credentials/credentials.h"
#include "rer-over/qvoclients/errors/errors.h"

namespace rer_over::qvoclients::httputil {

using QueryValues = credentials::QueryValues;
using HeaderMap = credentials::HeaderMap;

// ErrResponseBodyTooLarge: "HTTP response body exceeds limit"; the bounded parser wraps it.
extern const base::Error ErrResponseBodyTooLarge;

// WebDeskBranchKey holds the branch a request is routed to (cookie "webdesk_branch"); a text value
// under the plain text key "webdesk_branch" is read as well.
extern const base::ContextKey<std::string> WebDeskBranchKey;

class HTTPRequest;

// RequestSigner adds its headers to a request just before it is sent.
class RequestSigner {
 public:
  virtual ~RequestSigner() = default;
  virtual void Sign(HTTPRequest& req) const = 0;
};
using RequestSignerPtr = std::shared_ptr<const RequestSigner>;

// Reply is a decoded answer; Status is its coded error, none when the answer reports success.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual std::optional<errors::Error> Status() const = 0;
};

// JSONReply is a reply read from the JSON answer body.
class JSONReply : public Reply {
 public:
  // DecodeJSON reads one JSON value into the record.
  virtual base::Error DecodeJSON(std::string_view raw) = 0;
};

class HTTPRequest {
 public:
  // target is a URL template whose each "%s" takes one path argument, in order ("%%" is a percent
  // sign); the arguments are inserted as they are, without escaping.
  HTTPRequest(std::string method, std::string target, std::vector<std::string> pathParams);

  HTTPRequest& SetSigner(RequestSignerPtr signer);
  // SetJSON sets the body to encoded JSON and "Content-Type: application/json"; a failed encoding is
  // kept instead, and Do returns it without sending anything.
  HTTPRequest& SetJSON(base::Result<std::string> encoded);
  HTTPRequest& AddRawBody(std::string body);
  // Query appends every value under its key; existing values stay.
  HTTPRequest& Query(const QueryValues& values);
  // AddHeader appends a value under the canonical form of the key.
  HTTPRequest& AddHeader(std::string_view key, std::string value);
  HTTPRequest& AddHeaders(const std::map<std::string, std::string>& headers);
  HTTPRequest& AddHTTPHeader(const HeaderMap& headers);
  HTTPRequest& AddOrigin(std::string origin);
  // AddCookie sets a cookie; a later call with the same name replaces it.
  HTTPRequest& AddCookie(std::string name, std::string value);
  HTTPRequest& WithMetricURL(std::string metricURL);

  // Header is the request's header map (canonical keys); changes through it take effect.
  pkg::httpclient::Header& Header() { return header_; }
  const pkg::httpclient::Header& Header() const { return header_; }
  // URL fills the template and appends the encoded query (keys sorted, values in order added)
  // after "?", or "&" when the filled template already holds a "?".
  std::string URL() const;
  // Body is the request body; none differs from an empty one.
  const std::optional<std::string>& Body() const { return body_; }
  const std::string& Method() const { return method_; }
  const std::string& Target() const { return target_; }
  const base::Error& Err() const { return err_; }
  const std::map<std::string, std::string>& Cookies() const { return cookies_; }
  const RequestSignerPtr& Signer() const { return sign_; }
  // MetricURL is the metric URL when set, else method + "_" + the unfilled template.
  std::string MetricURL() const;

 private:
  std::string method_;
  std::string target_;
  std::vector<std::string> pathParams_;
  QueryValues val_;
  pkg::httpclient::Header header_;
  std::optional<std::string> body_;
  RequestSignerPtr sign_;
  base::Error err_;
  std::map<std::string, std::string> cookies_;
  std::string metricURL_;
};

// ParseFunc decodes a response into a reply that stays valid for the rest of the call.
using ParseFunc = std::function<base::Result<const Reply*>(pkg::httpclient::Response& resp)>;
// MetricFunc records one observation with the labels host, method, status, result.
using MetricFunc = std::function<void(base::Duration d, const std::string& host, const std::string& method,
                                      const std::string& status, const std::string& result)>;

struct Options {
  ParseFunc parseFunc;  // none: the default parser (status code only, body unread)
  MetricFunc metricsFunc;
};
using RequestOption = std::function<void(Options&)>;

// WithJSONDecodeParser decodes the first JSON value of the body into reply; the status is not
// looked at by the parser.
RequestOption WithJSONDecodeParser(JSONReply& reply);
// WithBoundedJSONDecodeParser reads at most limit bytes and decodes them as one JSON value.
RequestOption WithBoundedJSONDecodeParser(JSONReply& reply, int64_t limit);
RequestOption WithCustomParser(ParseFunc parse);

// HTTPClient sends backend requests; one value serves any number of concurrent calls.
struct HTTPClient {
  pkg::httpclient::HTTPClientPtr Client;
  // Clock times each request; the real clock when null.
  const base::Clock* Clock = nullptr;

  // Do sends req with cred attached and judges the answer (see the package comment): a build
  // failure held in req, a transport failure and a parser failure come back as they are; a reply
  // whose Status fails is that coded error with HTTPStatus set; a success reply with a status other
  // than 200 is {code, "unknown", ErrNoForStatus(code)}.
  base::Error Do(const base::Context& ctx, const credentials::Credential& cred, HTTPRequest& req,
                 const std::vector<RequestOption>& opts = {}) const;
};

// The duration metrics of the backend requests.
void CollectDochelperOrbAPI(base::Duration d, const std::string& host, const std::string& method,
                            const std::string& status, const std::string& result);
void CollectAsyncParseFilesDuration(base::Duration d, const std::string& type, const std::string& errNo);

// Getter returns a key; the signer asks for it at every signature.
using Getter = std::function<std::string()>;

// VELO2 signs a request: "Date" (the signing time as an HTTP date in GMT), "Content-Md5" (the MD5
// of the body, or of the request URI when there is no body), "Authorization" ("VELO-2:" + access
// key + ":" + hex SHA-1 of secret key, digest, content type and date) and "Access-Id".
class VELO2 final : public RequestSigner {
 public:
  VELO2(Getter accessKey, Getter secretKey, const base::Clock* clock);
  void Sign(HTTPRequest& req) const override;

 private:
  Getter accessKey_;
  Getter secretKey_;
  const base::Clock* clock_;
};

// NewVELO2Signer makes a signer; a missing getter reads as empty text, a null clock is the real one.
std::shared_ptr<const VELO2> NewVELO2Signer(Getter accessKey, Getter secretKey, const base::Clock* clock = nullptr);

namespace internal {
// HTTPDate writes t in UTC as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(base::Time t);
}  // namespace internal

}  // namespace rer_over::qvoclients::httputil
