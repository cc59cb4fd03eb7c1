#include "rer-over/qvoclients/errors/errors.h"

#include "base/fmt.h"

namespace rer_over::qvoclients::errors {

std::string Error::Text() const {
  // The details print as the services' own logs show them: map[k:v ...], texts bare.
  std::string detail = "map[";
  bool first = true;
  for (const auto& [k, v] : Detail) {
    if (!first) detail += ' ';
    first = false;
    detail += k + ":";
    if (const auto* s = std::get_if<std::string>(&v)) {
      detail += *s;
    } else {
      detail += std::to_string(std::get<int64_t>(v));
    }
  }
  detail += "]";
  return base::Sprintf("HTTPStatus: %s, BizStatus: %s, ErrNo: %s, Error: %v, Detail: %s", HTTPStatus,
                       BizStatus, ErrNo, Err.Text(), detail);
}

std::vector<base::Error> Error::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

std::string Error::Code() const {
  if (!BizStatus.empty()) return BizStatus;
  if (!ErrNo.empty()) return ErrNo;
  return HTTPStatus;
}

std::string Code(const Error* e) { return e ? e->Code() : "OK"; }

base::Error NewError(Error e) { return base::Error(std::make_shared<const Error>(std::move(e))); }

const Error& Success() {
  static const Error ok(base::Error{}, "200", "OK", "");
  return ok;
}

QvoErrorNo ErrNoForStatus(int status) {
  if (status == 401) return "UserUnauthorized";
  if (status == 403) return "PermissionDenied";
  return "InternalError";
}

Error ParseError(const base::Error& err) {
  if (!err) return Success();
  if (const Error* coded = base::As<Error>(err)) return *coded;
  // Down the chain of single causes (wrapping, the HTTP client's failure records) to the innermost.
  base::Error inner = err;
  for (;;) {
    auto causes = inner.Unwrap();
    if (causes.size() != 1 || !causes[0]) break;
    inner = causes[0];
  }
  return Error(inner, "500", "InternalError", "InternalError");
}

}  // namespace rer_over::qvoclients::errors
