#include "rer-over/pkg/collections/ordered_map.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace rer_over::pkg::collections {

Any::Any(const std::vector<std::string>& v) {
  List list;
  list.reserve(v.size());
  for (const auto& s : v) list.emplace_back(s);
  v_ = std::move(list);
}

Any Any::RawJSON(std::string encoded) {
  Any a;
  a.v_ = RawJSONText{std::move(encoded)};
  return a;
}

namespace detail {

namespace {

// UnsupportedValueError: a value that has no JSON form, such as a NaN.
class UnsupportedValueError : public base::ErrorValue {
 public:
  explicit UnsupportedValueError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return "json: unsupported value: " + text_; }
  std::string TypeName() const override { return "*json.UnsupportedValueError"; }

 private:
  std::string text_;
};

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
}

// splitArray returns the raw elements of one JSON array, in order.
base::Result<std::vector<std::string_view>> splitArray(std::string_view s) {
  if (base::Error err = base::json::Valid(s)) return std::unexpected(err);
  s = base::TrimSpace(s);
  s.remove_prefix(1);  // '['
  std::vector<std::string_view> out;
  skipSpace(s);
  if (!s.empty() && s.front() == ']') return out;
  for (;;) {
    size_t end = 0;
    auto v = base::json::FirstValue(s, &end);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
    s.remove_prefix(end);
    skipSpace(s);
    if (s.empty())
      return std::unexpected(
          base::Error(std::make_shared<base::json::SyntaxError>("unexpected end of JSON input", 0)));
    if (s.front() == ']') return out;
    s.remove_prefix(1);  // ','
  }
}

base::Error decodeScalar(std::string_view t, Any& out) {
  if (base::Error err = base::json::Valid(t)) return err;
  switch (t.front()) {
    case 'n':
      out = Any();
      return {};
    case 't':
      out = Any(true);
      return {};
    case 'f':
      out = Any(false);
      return {};
    case '"': {
      auto s = base::json::Unquote(t);
      if (!s) return s.error();
      out = Any(std::move(*s));
      return {};
    }
    default: {
      // Numbers come back as doubles; one beyond the double range does not decode.
      const std::string text(t);
      errno = 0;
      const double v = std::strtod(text.c_str(), nullptr);
      if (std::isinf(v)) return typeMismatch("number " + text, "float64");
      out = Any(v);
      return {};
    }
  }
}

}  // namespace

base::Error typeMismatch(std::string value, std::string type) {
  return base::Error(std::make_shared<UnmarshalTypeError>(std::move(value), std::move(type)));
}

base::Error emptyDynamicValueError() { return base::New("decode empty dynamic JSON value"); }

base::Error appendAny(std::string& out, const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Null:
      out += "null";
      return {};
    case Any::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Any::Kind::Int:
      out += std::to_string(v.AsInt());
      return {};
    case Any::Kind::Uint:
      out += std::to_string(v.AsUint());
      return {};
    case Any::Kind::Double: {
      const double d = v.AsDouble();
      if (!std::isfinite(d)) {
        return base::Error(
            std::make_shared<UnsupportedValueError>(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      base::json::AppendFloat(out, d);
      return {};
    }
    case Any::Kind::String:
      base::json::AppendString(out, v.AsString());
      return {};
    case Any::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (base::Error err = appendAny(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case Any::Kind::Map:
      if (!v.AsMap()) {
        out += "null";
        return {};
      }
      return v.AsMap()->AppendJSON(out);
    case Any::Kind::Raw:
      out += v.RawText();
      return {};
  }
  return {};
}

base::Error decodeOrderedAny(std::string_view raw, Any& out) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return emptyDynamicValueError();
  if (t.front() == '[') {
    auto elems = splitArray(t);
    if (!elems) return elems.error();
    Any::List list;
    list.reserve(elems->size());
    for (auto e : *elems) {
      Any item;
      if (base::Error err = decodeOrderedAny(e, item)) return err;
      list.push_back(std::move(item));
    }
    out = Any(std::move(list));
    return {};
  }
  if (t.front() == '{') {
    auto m = NewOrderedMap<std::string, Any>(0);
    if (base::Error err = m->UnmarshalJSON(t)) return err;
    out = Any(std::move(m));
    return {};
  }
  return decodeScalar(t, out);
}

}  // namespace detail

}  // namespace rer_over::pkg::collections
