#include "base/json_record.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/time.h"

namespace base::record {
namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

template <class J>
bool decodeDocument(std::string_view raw, J& out, internal::DecodeContext& ctx) {
  if (raw.empty()) {
    out = nullptr;
    return true;
  }
  auto doc = [&] {
    if constexpr (std::same_as<J, nlohmann::json>) {
      return base::json::Parse(raw);
    } else {
      return base::json::ParseOrdered(raw);
    }
  }();
  if (!doc) {
    ctx.err = doc.error();
    return false;
  }
  out = std::move(*doc);
  return true;
}

// kindText names the kind of raw for a type error; field-path errors also give the literal of a
// number that is not a 64-bit integer (signed or not).
std::string kindText(bool field_paths, std::string_view raw) {
  const std::string_view kind = base::json::KindName(raw);
  raw = internal::TrimSpace(raw);
  if (field_paths && kind == "number" && !base::ParseInt(raw, 64) && !base::ParseUint(raw, 64)) {
    return "number " + std::string(raw);
  }
  return std::string(kind);
}

}  // namespace

TypeMismatch::TypeMismatch(std::string value, std::string type, std::string field)
    : text_(base::json::MismatchText(field, type, value)),
      value_(std::move(value)),
      path_(std::move(field)),
      want_(std::move(type)) {}

base::Error CheckDocument(const nlohmann::json& v) { return checkFinite(v); }
bool IsEmptyDocument(const nlohmann::json& v) { return v.is_null(); }
bool IsEmptyDocument(const nlohmann::ordered_json& v) { return v.is_null(); }
base::Error CheckDocument(const nlohmann::ordered_json& v) { return checkFinite(v); }

bool IsNullText(std::string_view raw) { return internal::TrimSpace(raw) == "null"; }

bool IsEmptyObjectText(std::string_view raw) {
  raw = internal::TrimSpace(raw);
  if (raw.empty() || raw == "null") return true;
  if (raw.size() < 2 || raw.front() != '{' || raw.back() != '}') return false;
  return internal::TrimSpace(raw.substr(1, raw.size() - 2)).empty();
}

std::vector<std::string_view> SplitArray(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t pos = 1;  // past '['
  for (;;) {
    while (pos < raw.size() && (isJSONSpace(raw[pos]) || raw[pos] == ',')) ++pos;
    if (pos >= raw.size() || raw[pos] == ']') break;
    size_t end = 0;
    auto v = base::json::FirstValue(raw.substr(pos), &end);
    if (!v) break;
    out.push_back(*v);
    pos += end;
  }
  return out;
}

namespace internal {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

void WriteRaw(base::json::Writer& w, std::string_view raw, base::Error& err, bool html) {
  if (err) return;
  if (raw.empty()) {
    w.Null();
    return;
  }
  if (html) {
    std::string escaped;
    if (base::Error cause = base::json::AppendCompact(escaped, raw)) {
      err = base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", cause);
      return;
    }
    w.RawValue(escaped);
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

void WriteDouble(base::json::Writer& w, double v, base::Error& err) {
  if (err) return;
  if (std::isnan(v)) {
    err = base::New("json: unsupported value: NaN");
    return;
  }
  if (std::isinf(v)) {
    err = base::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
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

namespace {
// pathText is the keys and list indexes from the top: "llm.custom_models[0].provider".
std::string pathText(const std::vector<PathElem>& elems) {
  std::string path;
  for (const auto& p : elems) {
    if (p.key.empty()) {
      path += base::Sprintf("[%d]", p.index);
      continue;
    }
    if (!path.empty()) path += '.';
    path += p.key;
  }
  return path;
}
}  // namespace

bool TypeError(DecodeContext& ctx, std::string_view what, std::string_view fieldType,
               std::string_view record) {
  std::string path = pathText(ctx.path);
  // Field paths name the field from the top of the file; otherwise the record decoding started
  // with comes first. A value where a record belongs names the record.
  std::string target = ctx.field_paths || ctx.top_name.empty() ? std::string() : std::string(ctx.top_name);
  if (path.empty()) {
    if (target.empty()) target = record;
  } else {
    if (!target.empty() && path.front() != '[') target += '.';
    target += path;
  }
  base::Error mismatch(std::make_shared<TypeMismatch>(TypeMismatch::Parts{
      .Text = base::json::MismatchText(target, fieldType, what),
      .Value = std::string(what),
      .Path = std::move(path),
      .Want = std::string(fieldType)}));
  if (ctx.all_mismatches) ctx.all_mismatches->push_back(mismatch);
  if (!ctx.mismatch) ctx.mismatch = std::move(mismatch);
  return true;
}

void UnknownField(DecodeContext& ctx, std::string_view key) {
  if (!ctx.mismatch) ctx.mismatch = base::New(base::Sprintf("json: unknown field %q", key));
}

bool KindError(DecodeContext& ctx, std::string_view raw, std::string_view fieldType, std::string_view record) {
  return TypeError(ctx, kindText(ctx.field_paths, raw), fieldType, record);
}

std::string UnquoteText(std::string_view literal) {
  auto s = base::json::Unquote(literal);
  return s ? std::move(*s) : std::string();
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

bool DecodeDocument(std::string_view raw, nlohmann::json& out, DecodeContext& ctx) {
  return decodeDocument(raw, out, ctx);
}
bool DecodeDocument(std::string_view raw, nlohmann::ordered_json& out, DecodeContext& ctx) {
  return decodeDocument(raw, out, ctx);
}

bool ObjectMembers(std::string_view raw, std::vector<base::json::Member>& out, DecodeContext& ctx) {
  auto members = base::json::Members(raw);
  if (!members) {
    ctx.err = members.error();
    return false;
  }
  out = std::move(*members);
  return true;
}

const Slot* FindSlot(std::span<const Slot> slots, std::string_view key) {
  for (const auto& s : slots) {
    if (s.key == key) return &s;
  }
  for (const auto& s : slots) {
    if (base::EqualFold(s.key, key)) return &s;
  }
  return nullptr;
}

void SlotCollector::Add(std::string_view key, void* field, unsigned opts,
                        bool (*decode)(std::string_view raw, void* field, unsigned opts,
                                       DecodeContext& ctx)) {
  // Most records have fewer fields than this; a larger one grows the list once or twice more.
  if (slots.empty()) slots.reserve(16);
  slots.push_back({key, field, opts, decode});
}

bool DecodeSlots(std::span<const base::json::Member> members, std::span<const Slot> slots,
                 std::string_view record, DecodeContext& ctx) {
  if (ctx.path.empty() && ctx.top_name.empty()) ctx.top_name = record;
  for (const auto& m : members) {
    const Slot* match = FindSlot(slots, m.key);
    if (!match) {
      if (ctx.disallow_unknown) UnknownField(ctx, m.key);
      if (ctx.unknown_fields) {
        std::string path = pathText(ctx.path);
        ctx.unknown_fields->push_back(path.empty() ? std::string(m.key) : path + "." + std::string(m.key));
      }
      continue;
    }
    // A key a record lists twice (a typed view and its raw bytes) feeds both fields.
    for (const Slot& slot : slots) {
      if (&slot != match && slot.key != match->key) continue;
      ctx.path.push_back({.key = slot.key});
      const bool ok = slot.decode(m.value, slot.field, slot.opts, ctx);
      ctx.path.pop_back();
      if (!ok) return false;
    }
  }
  return true;
}

base::Error TopLevelError(std::string_view data, const base::Error& members_err, std::string_view record,
                          bool field_paths) {
  if (base::As<base::json::SyntaxError>(members_err)) return members_err;
  if (base::json::KindName(data) == "null") return {};
  DecodeContext ctx{.field_paths = field_paths};
  KindError(ctx, data, "object", record);
  return ctx.Result();
}

}  // namespace internal
}  // namespace base::record

namespace base::record {

base::Error ValueTraits<base::Time>::Encode(base::json::Writer& w, const base::Time& v) {
  w.String(base::FormatRFC3339(v, true));
  return {};
}

base::Error ValueTraits<base::Time>::Decode(std::string_view raw, base::Time& v) {
  raw = internal::TrimSpace(raw);
  if (raw == "null") return {};
  if (base::json::KindName(raw) != "string") return base::New("Time.UnmarshalJSON: input is not a JSON string");
  auto text = base::json::Unquote(raw);
  if (!text) return text.error();
  if (text->empty()) return {};
  auto t = base::ParseRFC3339(*text);
  if (!t) return t.error();
  v = *t;
  return {};
}

}  // namespace base::record

base::Error base::record::ValueTraits<base::SharedText>::Encode(base::json::Writer& w, const base::SharedText& v) {
  w.String(v.str());
  return {};
}

base::Error base::record::ValueTraits<base::SharedText>::Decode(std::string_view raw, base::SharedText& v) {
  std::string text;
  if (base::Error err = base::record::UnmarshalValue(raw, text)) return err;
  if (!text.empty() || base::TrimSpace(raw) != "null") v = std::move(text);
  return {};
}
