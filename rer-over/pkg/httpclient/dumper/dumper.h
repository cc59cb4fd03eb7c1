// A transport wrapper that logs outbound exchanges as a request record and a response record with
// their wire text, cut to a size limit and with credentials masked. At debug level (or with
// DUMP_HTTP_REQUESTS=1) every exchange is logged with its textual bodies; otherwise only exchanges
// whose status is not 200, without the request body. Secret header values, query parameters and
// JSON or form members never reach the log in clear.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::pkg::httpclient::dumper {

// SkipRule suppresses the log of expected failures; an empty field matches anything.
struct SkipRule {
  std::string Method;
  std::string Path;
  std::vector<int> StatusCodes;
};

// DefaultContentTypes are the content types whose bodies are dumped by default.
const std::vector<std::string>& DefaultContentTypes();
// MaskedHeaders lists the header names (lower case) whose values are always masked; any other
// credential-bearing name (see IsMaskedHeader) is masked too.
const std::vector<std::string>& MaskedHeaders();
// IsMaskedHeader tells a header whose value the dump masks.
bool IsMaskedHeader(std::string_view name);

// Limits are the dump limits: the request limit (81,920 or MAX_REQUEST_BODY_SIZE) and a quarter
// of it, at least 1,024, for responses.
struct Limits {
  size_t request = 81920;
  size_t response = 20480;
};
Limits LimitsFor(std::string_view max_request_body_size);
const Limits& ProcessLimits();

// MustTruncateBytes cuts text to limit bytes, the last three replaced by "...".
std::string MustTruncateBytes(std::string text, size_t limit);

class DumpRoundTripper : public core::Transport {
 public:
  DumpRoundTripper(core::TransportPtr inner, std::vector<std::string> content_types, bool dump_always, Limits limits);
  base::Result<core::Response> RoundTrip(core::Request& req) override;

  core::TransportPtr inner;
  std::vector<std::string> contentTypes;
  bool dumpAlways;
  std::vector<SkipRule> skipRules;
  Limits limits;

 private:
  bool isDumpBody(const core::Header& h) const;
  bool skipped(const core::Request& req, const base::Result<core::Response>& resp) const;
};

using Option = std::function<void(DumpRoundTripper&)>;
Option WithSkipRules(std::vector<SkipRule> rules);

// NewDumpRoundTripWithOptions wraps inner with the default content types and applies the options.
core::TransportPtr NewDumpRoundTripWithOptions(core::TransportPtr inner, const std::vector<Option>& opts = {});
// NewDumpRoundTripper wraps inner with the given content types (the defaults when empty). Whether
// every exchange is logged is fixed now, from the logging level and DUMP_HTTP_REQUESTS.
core::TransportPtr NewDumpRoundTripper(core::TransportPtr inner, std::vector<std::string> content_types);

// DumpRequestOut is the request's wire text with masked header values and a redacted query; the
// body (when asked for) is read ahead and put back so the request still sends it whole.
std::string DumpRequestOut(core::Request& req, bool body, size_t body_limit = ProcessLimits().request);

}  // namespace rer_over::pkg::httpclient::dumper
