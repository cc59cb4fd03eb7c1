// Protection for diagnostics: Mask hides most of a secret value, MaskHost the host of a URL, and
// SafeDumpRoundTrip logs a redacted dump of each HTTP exchange while debugging is on. The redaction
// helpers are shared with the request dumper of the HTTP client.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/url.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::pkg::masking {

namespace core = httpclient::core;

inline constexpr std::string_view Redacted = "[REDACTED]";
inline constexpr std::string_view JSONBodyOmitted = "[JSON body omitted]";
inline constexpr std::string_view FormBodyOmitted = "[form body omitted]";
inline constexpr std::string_view BodyOmitted = "[body omitted]";
inline constexpr std::string_view NoResponse = "[no response]";

// Mask keeps a few bytes of a secret and stars the rest, one star per byte.
std::string Mask(std::string_view s);
// MaskHost replaces the host (and port) of a URL by "****"; text that is no URL is returned as is.
std::string MaskHost(std::string_view url);

// IsSensitiveKey tells a header, query parameter, form field or JSON member whose value is secret.
bool IsSensitiveKey(std::string_view key);

// Limits are the request and response dump limits in bytes.
struct Limits {
  size_t request = 20480;
  size_t response = 5120;
};
// LimitsFor derives the limits from a MAX_REQUEST_BODY_SIZE value (empty: unset).
Limits LimitsFor(std::string_view max_request_body_size);
// ProcessLimits are the limits read from the environment once per process.
const Limits& ProcessLimits();

// Query is a parsed query or form: each key with its values in order.
using Query = std::map<std::string, std::vector<std::string>>;
// ParseQuery parses "a=1&b=2" as Go's url.ParseQuery does (a ';' or a bad escape is an error).
base::Result<Query> ParseQuery(std::string_view raw);
// EncodeQuery writes the keys sorted, keys and values escaped.
std::string EncodeQuery(const Query& q);
// RedactQuery sets every sensitive key to the single value "[REDACTED]".
void RedactQuery(Query& q);

// SafeQuery is an encoded query with its sensitive parameters redacted, encoded again; none when
// it does not parse.
std::optional<std::string> SafeQuery(std::string_view raw);
// SafeRequestURI is the request URI with sensitive query parameters redacted.
std::string SafeRequestURI(const base::URL& url);
// SafeBodyText renders a body prefix for a dump by content type: JSON and form bodies with their
// secret members redacted, plain text as is, anything else omitted.
std::string SafeBodyText(std::string_view content_type, const core::Prefix& prefix);
// SafeHeaderLines writes "Key: v1, v2\n" per header in byte order, sensitive ones "[REDACTED]".
std::string SafeHeaderLines(const core::Header& h);
// SafeTruncateDump cuts text to limit bytes, the last three of which become "..." (limit > 3).
std::string SafeTruncateDump(std::string text, size_t limit);

// NewDumpID is a fresh random identifier as 32 lower-case hexadecimal digits.
std::string NewDumpID();

// SafeDumpRoundTrip logs a redacted request and response dump per exchange when the logging level
// is debug or DUMP_HTTP_REQUESTS is "1"; otherwise it only forwards.
class SafeDumpRoundTrip : public core::Transport {
 public:
  SafeDumpRoundTrip(core::TransportPtr inner, Limits limits) : RoundTripper(std::move(inner)), limits_(limits) {}
  base::Result<core::Response> RoundTrip(core::Request& req) override;

  core::TransportPtr RoundTripper;

 private:
  Limits limits_;
};

core::TransportPtr NewSafeDumpRoundTrip(core::TransportPtr inner);
// NewSafeDumpRoundTripWithLimits is for callers (and tests) that set the limits themselves.
core::TransportPtr NewSafeDumpRoundTripWithLimits(core::TransportPtr inner, Limits limits);

}  // namespace rer_over::pkg::masking
