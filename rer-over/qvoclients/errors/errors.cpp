#include "rer-over/qvoclients/errors/errors.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/json.h"

namespace rer_over::qvoclients::errors {

namespace {

// goValue prints a detail value the way the service's logs show it: texts bare, other values as
// JSON, objects as map[k:v ...] with their keys in order.
std::string goValue(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    std::vector<std::pair<std::string, const nlohmann::ordered_json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "map[";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += ' ';
      out += members[i].first + ":" + goValue(*members[i].second);
    }
    return out + "]";
  }
  if (v.is_null()) return "<nil>";
  return base::json::Marshal(v);
}

}  // namespace

std::string Error::Text() const {
  std::string detail = Detail.is_object() ? goValue(Detail) : "map[]";
  return base::Sprintf("HTTPStatus: %s, BizStatus: %s, ErrNo: %s, Error: %v, Detail: %s", HTTPStatus, BizStatus,
                       ErrNo, Err.Text(), detail);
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
