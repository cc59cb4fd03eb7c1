// Error records of the backend service clients, and the two helpers every such client uses when it
// reads an HTTP answer: a bounded body reader and a redacted one-line body summary for logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace quillo::internal::backendapi {

// BusinessErrorData is the localised business data of one error. Its JSON form is an object with
// the keys v7code, result, msg, hint (left out when empty) and detail (raw JSON, left out when
// empty), in this order.
struct BusinessErrorData {
  int64_t V7Code = 0;
  std::string Result;
  std::string Msg;
  std::string Hint;
  std::string Detail;  // raw JSON; empty for none

  // MarshalJSON writes the JSON form; a detail that is not valid JSON is left out.
  std::string MarshalJSON() const;
  friend bool operator==(const BusinessErrorData&, const BusinessErrorData&) = default;
};

// UnmarshalBusinessErrorData decodes the JSON form; keys match without regard to case, unknown keys
// are ignored and detail is kept as its raw bytes.
base::Result<BusinessErrorData> UnmarshalBusinessErrorData(std::string_view json);

// AppendCompactJSON appends one valid JSON value without insignificant white space and with <, >, &,
// U+2028 and U+2029 inside strings escaped, as embedded raw values are written to peers.
void AppendCompactJSON(std::string& out, std::string_view raw);

// Error is a business error returned by the backend in its common error envelope.
class Error : public base::ErrorValue {
 public:
  Error(int http_status, BusinessErrorData data) : http_status_(http_status), data_(std::move(data)) {}
  int HTTPStatus() const { return http_status_; }
  const BusinessErrorData& Data() const { return data_; }
  // Message is the first of hint, msg and result that is not blank, trimmed; "backend API error"
  // when all are blank.
  std::string Message() const;
  std::string Text() const override { return Message(); }
  std::string TypeName() const override { return "backendapi::Error"; }

 private:
  int http_status_;
  BusinessErrorData data_;
};

// NewError checks a backend error envelope and builds the error; it fails with "invalid backend API
// V3 error envelope" for a zero v7code, a blank result or msg, or a detail that is not valid JSON.
base::Result<base::Error> NewError(int http_status, int64_t v7code, std::string_view result,
                                   std::string_view msg, std::string_view hint, std::string_view detail);

// ErrorMessage is Message of the backend error record, "backend API error" for none.
std::string ErrorMessage(const Error* e);

// HTTPStatusError is a failed answer without a usable business envelope.
class HTTPStatusError : public base::ErrorValue {
 public:
  explicit HTTPStatusError(int http_status) : http_status_(http_status) {}
  int HTTPStatus() const { return http_status_; }
  std::string Text() const override;  // "backend API HTTP error %d"
  std::string TypeName() const override { return "backendapi::HTTPStatusError"; }

 private:
  int http_status_;
};
base::Error NewHTTPStatusError(int http_status);

// ErrResponseTooLarge: "API response too large".
extern const base::Error ErrResponseTooLarge;

// EmptyResponseError returns an HTTPStatusError for a status from 300 to 599 whose body is empty
// or white space only; no error otherwise.
base::Error EmptyResponseError(int http_status, std::string_view body);

// HTTPStatusResult names the catalog entry of a bare HTTP status.
std::string HTTPStatusResult(int http_status);

// ReadLimitedResponseBody reads the whole stream when it holds at most limit bytes; a longer stream
// fails with an error wrapping ErrResponseTooLarge.
base::Result<std::string> ReadLimitedResponseBody(base::Reader& body, int64_t limit);

// ResponseSummaryLimit is the byte length of a body summary before its truncation mark.
inline constexpr size_t ResponseSummaryLimit = 300;

// ResponseSummary is a redacted one-line prefix of a body for logs.
std::string ResponseSummary(std::string_view body);

}  // namespace quillo::internal::backendapi
