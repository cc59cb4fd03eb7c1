// Redaction of error texts and free texts before they reach a log record, a trace attribute or a
// diagnostic summary: bearer tokens, secret name/value pairs (plain and as JSON members), and the
// user-info, query and fragment of URLs are removed, and the result is bounded in size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::pkg::diagnosticlog {

// MaxTextBytes bounds redacted texts and errors; MaxValueBytes bounds identifiers and short values.
inline constexpr size_t MaxTextBytes = 2048;
inline constexpr size_t MaxValueBytes = 128;
// TruncatedMark follows a text that was cut.
inline constexpr std::string_view TruncatedMark = "...[truncated]";

// SafeText redacts secrets and URL queries in text and cuts it to MaxTextBytes.
std::string SafeText(std::string_view text);

// SafeError is SafeText of the error's text; empty for no error. When the error's text cannot be
// produced (it throws), the error's type name is returned instead, unredacted.
std::string SafeError(const base::Error& err);

// ErrorKind reduces an error to one of "none", "canceled", "timeout", "io", "permission",
// "not_found", "network", "internal".
std::string ErrorKind(const base::Error& err);

// SafeValue cuts an identifier or short value to MaxValueBytes; it does not redact.
std::string SafeValue(std::string_view text);

// truncate returns text unchanged when it has at most limit bytes, otherwise a prefix of at most
// limit bytes that does not split a UTF-8 character, followed by TruncatedMark.
std::string truncate(std::string_view text, size_t limit);

// stripURLQuery rewrites one URL found in a text: query and fragment dropped, user-info replaced
// by "user" or "user:password"; trailing punctuation is kept.
std::string stripURLQuery(std::string_view url);

// The building blocks below let the app server's redaction apply the same rules.

// RedactSecrets applies the bearer-token and secret-pair replacements of SafeText (its first two
// steps) without touching URLs or cutting the text.
std::string RedactSecrets(std::string_view text);

// RedactURLUserInfo replaces the user-info of every http(s) URL in text by "user:password@".
std::string RedactURLUserInfo(std::string_view text);

// ReplaceURLQueries replaces every "?query" (up to a "#" or white space) in text by "?" followed
// by replace(query), the query given without its "?".
std::string ReplaceURLQueries(std::string_view text,
                              const std::function<std::string(std::string_view)>& replace);

// ReplaceURLFragments replaces every "#fragment" (up to white space) in text by replacement.
std::string ReplaceURLFragments(std::string_view text, std::string_view replacement);

}  // namespace rer_over::pkg::diagnosticlog
