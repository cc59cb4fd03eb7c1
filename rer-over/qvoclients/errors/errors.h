// The coded error of the backend service clients: every client returns its failures as an Error
// (an HTTP status, the service's own status, an error number and details), and ParseError turns
// any error into one, so that callers classify failures by Code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace rer_over::qvoclients::errors {

// QvoErrorNo is an error number: "InternalError", "UserUnauthorized", "PermissionDenied", ...
using QvoErrorNo = std::string;

// DetailValue is one service detail: a text (a message) or an integer (a code).
using DetailValue = std::variant<std::string, int64_t>;
// DetailMap holds the service details by name; empty when there are none.
using DetailMap = std::map<std::string, DetailValue>;

class Error : public base::ErrorValue {
 public:
  Error() = default;
  Error(base::Error err, std::string httpStatus, std::string bizStatus, QvoErrorNo errNo,
        DetailMap detail = {})
      : Err(std::move(err)),
        HTTPStatus(std::move(httpStatus)),
        BizStatus(std::move(bizStatus)),
        ErrNo(std::move(errNo)),
        Detail(std::move(detail)) {}

  // Text: "HTTPStatus: %s, BizStatus: %s, ErrNo: %s, Error: %v, Detail: %v", the details printed
  // as map[k:v ...] in key order.
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "errors::Error"; }
  // Code: BizStatus when not empty, else ErrNo when not empty, else HTTPStatus.
  std::string Code() const;

  base::Error Err;
  std::string HTTPStatus;  // decimal, such as "403"
  std::string BizStatus;
  QvoErrorNo ErrNo;
  DetailMap Detail;
};

// Code is the code of a coded error that may be missing: "OK" for none.
std::string Code(const Error* e);

// NewError wraps a coded error record into an error value.
base::Error NewError(Error e);

// Success is the shared coded value of no error: HTTPStatus "200", BizStatus "OK".
const Error& Success();

// ErrNoForStatus: "UserUnauthorized" for 401, "PermissionDenied" for 403, else "InternalError".
QvoErrorNo ErrNoForStatus(int status);

// ParseError is the coded error an error carries: Success for no error; the first coded error in
// its chain (through wrapping and the HTTP client's failure records); else a new "InternalError"
// (HTTP status "500") holding the innermost error.
Error ParseError(const base::Error& err);

}  // namespace rer_over::qvoclients::errors
