#include "quillo/protocol/codec.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::protocol::codec {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimJSONSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Non-finite numbers have no JSON form; the peers' encoder refuses them.
template <class J>
base::Error checkFinite(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (std::isnan(d)) return base::New("json: unsupported value: NaN");
      if (std::isinf(d))
        return base::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return {};
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& e : v) {
        if (base::Error err = checkFinite(e)) return err;
      }
      return {};
    default:
      return {};
  }
}

template <class J>
void writeDocument(base::json::Writer& w, const J& v, base::Error& err) {
  if (err) return;
  if (base::Error e = checkFinite(v)) {
    err = e;
    return;
  }
  w.Value(v);
}

}  // namespace

bool IsNullText(std::string_view raw) { return trimJSONSpace(raw) == "null"; }

bool IsEmptyObjectText(std::string_view raw) {
  raw = trimJSONSpace(raw);
  if (raw.empty() || raw == "null") return true;
  if (raw.size() < 2 || raw.front() != '{' || raw.back() != '}') return false;
  return trimJSONSpace(raw.substr(1, raw.size() - 2)).empty();
}

void WriteRaw(base::json::Writer& w, std::string_view raw, base::Error& err) {
  if (err) return;
  if (raw.empty()) {
    w.Null();
    return;
  }
  w.RawValue(raw);
  // The writer puts null in place of text that is not one JSON value; tell that apart from a real
  // null and refuse it.
  const std::string& out = w.str();
  if (out.size() >= 4 && std::string_view(out).substr(out.size() - 4) == "null" && !IsNullText(raw)) {
    base::Error cause = base::json::Valid(raw);
    if (!cause) cause = base::New("invalid JSON value");
    err = base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", cause);
  }
}

base::Error CheckDocument(const nlohmann::json& v) { return checkFinite(v); }

void WriteDouble(base::json::Writer& w, double v, base::Error& err) {
  if (err) return;
  if (base::Error e = checkFinite(nlohmann::json(v))) {
    err = e;
    return;
  }
  w.Double(v);
}

void WriteDocument(base::json::Writer& w, const nlohmann::json& v, base::Error& err) {
  writeDocument(w, v, err);
}
void WriteDocument(base::json::Writer& w, const nlohmann::ordered_json& v, base::Error& err) {
  writeDocument(w, v, err);
}

bool TypeError(DecodeContext& ctx, std::string_view what, std::string_view type) {
  if (ctx.field_paths) {
    std::string path;
    for (const auto& p : ctx.path) {
      if (p.key.empty()) {
        path += base::Sprintf("[%d]", p.index);
        continue;
      }
      if (!path.empty()) path += '.';
      path += p.key;
    }
    ctx.err = base::New(base::Sprintf("json: cannot unmarshal %s into field %s of type %s", what, path, type));
    return false;
  }
  std::string path;
  for (const auto& p : ctx.path) {
    if (p.key.empty()) continue;  // the peers name no list index
    if (!path.empty()) path += '.';
    path += p.key;
  }
  if (ctx.struct_name.empty() && path.empty()) {
    ctx.err = base::New(base::Sprintf("json: cannot unmarshal %s into Go value of type %s", what, type));
    return false;
  }
  ctx.err = base::New(base::Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what,
                                    ctx.struct_name, path, type));
  return false;
}

namespace {

// kindText names the kind of raw for a type error; field-path errors also give the literal of a
// number that is not a 64-bit integer (signed or not).
std::string kindText(bool field_paths, std::string_view raw) {
  const std::string_view kind = base::json::KindName(raw);
  raw = trimJSONSpace(raw);
  if (field_paths && kind == "number" && !base::ParseInt(raw, 64) && !base::ParseUint(raw, 64)) {
    return "number " + std::string(raw);
  }
  return std::string(kind);
}

}  // namespace

bool KindError(DecodeContext& ctx, std::string_view raw, std::string_view type) {
  return TypeError(ctx, kindText(ctx.field_paths, raw), type);
}

std::string UnquoteText(std::string_view literal) {
  auto s = base::json::Unquote(literal);
  return s ? std::move(*s) : std::string();
}

std::vector<std::string_view> SplitArray(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t pos = 1;  // past '['
  for (;;) {
    while (pos < raw.size() && (isSpace(raw[pos]) || raw[pos] == ',')) ++pos;
    if (pos >= raw.size() || raw[pos] == ']') break;
    size_t end = 0;
    auto v = base::json::FirstValue(raw.substr(pos), &end);
    if (!v) break;
    out.push_back(*v);
    pos += end;
  }
  return out;
}

bool DecodeIntText(std::string_view raw, int64_t& out, int bits) {
  auto v = base::ParseInt(raw, bits);
  if (!v) return false;
  out = *v;
  return true;
}

bool DecodeUintText(std::string_view raw, uint64_t& out, int bits) {
  auto v = base::ParseUint(raw, bits);
  if (!v) return false;
  out = *v;
  return true;
}

bool DecodeFloatText(std::string_view raw, double& out) {
  auto v = base::ParseFloat(raw);
  if (!v) return false;
  out = *v;
  return true;
}

const Slot* FindSlot(const std::vector<Slot>& slots, std::string_view key) {
  for (const auto& s : slots) {
    if (s.key == key) return &s;
  }
  for (const auto& s : slots) {
    if (base::EqualFold(s.key, key)) return &s;
  }
  return nullptr;
}

base::Error TopLevelError(std::string_view data, const base::Error& members_err, std::string_view type,
                          bool field_paths) {
  if (base::As<base::json::SyntaxError>(members_err)) return members_err;
  if (base::json::KindName(data) == "null") return {};
  DecodeContext ctx{.field_paths = field_paths};
  TypeError(ctx, kindText(field_paths, data), type);
  return ctx.err;
}

}  // namespace quillo::protocol::codec
