// The app server's redaction operations, applied before anything is logged: errors, free texts,
// URLs, JSON-RPC request ids, short values, error kinds, and the run metadata of a context.
// The text and error rules are those of rer_over::pkg::diagnosticlog; this package adds the
// operations only the server needs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::internal::diagnosticlog {

std::string SafeError(const base::Error& err);
std::string SafeText(std::string_view text);
std::string ErrorKind(const base::Error& err);
std::string SafeValue(std::string_view text);

// ErrorKinds lists every value ErrorKind can return.
const std::vector<std::string>& ErrorKinds();

// SafeURL keeps a URL's scheme, host and path; user-info becomes "user" or "user:password", each
// query value is replaced by its key's name and a fragment becomes "#section". A text that is not
// an absolute URL is rewritten with the same aims by pattern.
std::string SafeURL(std::string_view raw);

// SafeRequestID renders the raw JSON of a request id for a log: a string or a number as written,
// "null", or "invalid"; empty for empty input.
std::string SafeRequestID(std::string_view raw);

// ContextFields returns the context's run metadata as log fields ("session_id", "run_id",
// "upstream_request_id", only the non-empty ones); empty when the context carries none.
std::vector<std::pair<std::string, std::string>> ContextFields(const base::Context& ctx);

}  // namespace quillo::internal::diagnosticlog
