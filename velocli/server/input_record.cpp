#include "velocli/server/input_record.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "velocli/addressing/path.h"
#include "velocli/jsapi/jsapi.h"

namespace velocli::server {

namespace internal {

namespace {

using Value = nlohmann::ordered_json;
constexpr base::json::WriteOptions minimal{.Escape = base::json::Escaping::Minimal};

// floatText writes a number as the clients' decoder names it: the shortest decimal that reads back,
// without an exponent, with ".0" when it is whole.
std::string floatText(double v) {
  std::string s = jsapi::js_number(v);
  if (s.find_first_of(".NI") == std::string::npos) s += ".0";
  return s;
}

// found describes a value as the reasons name it.
std::string found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + floatText(v.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + addressing::display_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalidType(const Value& v, std::string_view wanted) {
  return "invalid type: " + found(v) + ", expected " + std::string(wanted);
}

// integerIn reads an integer of the range [lo, hi]: its value, or the reason.
std::expected<int64_t, std::string> integerIn(const Value& v, int64_t lo, int64_t hi,
                                              std::string_view wanted) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi))
      return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(wanted));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi)
      return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(wanted));
    return i;
  }
  return std::unexpected(invalidType(v, wanted));
}

std::optional<std::string> decodeField(const FieldSlot& f, Value& v) {
  const bool null = v.is_null();
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) return invalidType(v, "a string");
      *static_cast<std::string*>(f.member) = std::move(v.get_ref<std::string&>());
      return std::nullopt;
    case Kind::OptText: {
      auto& m = *static_cast<std::optional<std::string>*>(f.member);
      if (null) {
        m.reset();
        return std::nullopt;
      }
      if (!v.is_string()) return invalidType(v, "a string");
      m = std::move(v.get_ref<std::string&>());
      return std::nullopt;
    }
    case Kind::Flag:
      if (!v.is_boolean()) return invalidType(v, "a boolean");
      *static_cast<bool*>(f.member) = v.get<bool>();
      return std::nullopt;
    case Kind::Count: {
      auto n = integerIn(v, 0, std::numeric_limits<uint32_t>::max(), "u32");
      if (!n) return std::move(n.error());
      *static_cast<uint32_t*>(f.member) = static_cast<uint32_t>(*n);
      return std::nullopt;
    }
    case Kind::OptInt: {
      auto& m = *static_cast<std::optional<int32_t>*>(f.member);
      if (null) {
        m.reset();
        return std::nullopt;
      }
      auto n = integerIn(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32");
      if (!n) return std::move(n.error());
      m = static_cast<int32_t>(*n);
      return std::nullopt;
    }
    case Kind::OptNumber: {
      auto& m = *static_cast<std::optional<double>*>(f.member);
      if (null) {
        m.reset();
        return std::nullopt;
      }
      if (!v.is_number()) return invalidType(v, "f64");
      m = v.get<double>();
      return std::nullopt;
    }
    case Kind::OptNumberList: {
      auto& m = *static_cast<std::optional<std::vector<double>>*>(f.member);
      if (null) {
        m.reset();
        return std::nullopt;
      }
      if (!v.is_array()) return invalidType(v, "a sequence");
      std::vector<double> out;
      for (const auto& e : v) {
        if (!e.is_number()) return invalidType(e, "f64");
        out.push_back(e.get<double>());
      }
      m = std::move(out);
      return std::nullopt;
    }
    case Kind::OptJSON: {
      auto& m = *static_cast<std::optional<JSONValue>*>(f.member);
      if (null) {
        m.reset();
        return std::nullopt;
      }
      m = JSONValue{std::make_shared<const Value>(std::move(v))};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Decode(std::string_view record, std::string_view args,
                                  std::span<const FieldSlot> slots) {
  const std::string_view trimmed = base::TrimSpace(args);
  if (trimmed.empty() || trimmed == "null") args = "{}";
  // The members are split off the text and each value is read alone: a text of many megabytes
  // is unquoted once, into its field.
  auto split = base::json::Members(args);
  if (!split) {
    auto doc = base::json::ParseOrdered(args);
    if (!doc) return doc.error().Text();
    return invalidType(*doc, "struct " + std::string(record));
  }
  // A repeated key holds its last value: a stable sort keeps the members of one key in their order.
  std::vector<const base::json::Member*> members;
  for (const auto& m : *split) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* x, const auto* y) { return x->key < y->key; });
  std::vector<std::pair<std::string_view, std::string_view>> last;
  for (const auto* m : members) {
    if (!last.empty() && last.back().first == m->key) {
      last.back().second = m->value;
    } else {
      last.emplace_back(m->key, m->value);
    }
  }

  std::vector<bool> seen(slots.size(), false);
  for (const auto& [key, raw] : last) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].key != key) continue;
      const bool text = slots[i].kind == Kind::Text || slots[i].kind == Kind::OptText;
      if (text && base::json::KindName(raw) == "string") {
        auto s = base::json::Unquote(base::TrimSpace(raw));
        if (!s) return s.error().Text();
        if (slots[i].kind == Kind::Text) {
          *static_cast<std::string*>(slots[i].member) = std::move(*s);
        } else {
          *static_cast<std::optional<std::string>*>(slots[i].member) = std::move(*s);
        }
      } else {
        auto value = base::json::ParseOrdered(raw);
        if (!value) return value.error().Text();
        if (auto reason = decodeField(slots[i], *value)) return reason;
      }
      seen[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!seen[i] && (slots[i].flags & Required)) return "missing field `" + std::string(slots[i].key) + "`";
  }
  return std::nullopt;
}

std::string Schema(std::string_view title, std::span<const FieldSlot> slots) {
  std::vector<const FieldSlot*> byKey;
  for (const auto& s : slots) byKey.push_back(&s);
  std::sort(byKey.begin(), byKey.end(), [](const auto* a, const auto* b) { return a->key < b->key; });

  base::json::Writer w(minimal);
  w.BeginObject().Key("$schema").String("https://json-schema.org/draft/2020-12/schema");
  w.Key("properties").BeginObject();
  for (const FieldSlot* f : byKey) {
    w.Key(f->key).BeginObject();
    // Keys in ascending order: default, description, format, items, minimum, type.
    if (!(f->flags & (Required | HideDefault))) {
      w.Key("default");
      switch (f->kind) {
        case Kind::Text:
          w.String(*static_cast<const std::string*>(f->member));
          break;
        case Kind::OptText: {
          const auto& m = *static_cast<const std::optional<std::string>*>(f->member);
          m ? (void)w.String(*m) : (void)w.Null();
          break;
        }
        case Kind::Flag:
          w.Bool(*static_cast<const bool*>(f->member));
          break;
        case Kind::Count:
          w.Uint(*static_cast<const uint32_t*>(f->member));
          break;
        default:  // the other optional kinds start empty
          w.Null();
      }
    }
    w.Key("description").String(f->description);
    switch (f->kind) {
      case Kind::Text:
        w.Key("type").String("string");
        break;
      case Kind::OptText:
        w.Key("type").BeginArray().String("string").String("null").EndArray();
        break;
      case Kind::Flag:
        w.Key("type").String("boolean");
        break;
      case Kind::Count:
        w.Key("format").String("uint32").Key("minimum").Uint(0).Key("type").String("integer");
        break;
      case Kind::OptInt:
        w.Key("format").String("int32").Key("type").BeginArray().String("integer").String("null").EndArray();
        break;
      case Kind::OptNumber:
        w.Key("format").String("double").Key("type").BeginArray().String("number").String("null").EndArray();
        break;
      case Kind::OptNumberList:
        w.Key("items").BeginObject().Key("format").String("double").Key("type").String("number").EndObject();
        w.Key("type").BeginArray().String("array").String("null").EndArray();
        break;
      case Kind::OptJSON:
        break;  // any value
    }
    w.EndObject();
  }
  w.EndObject().Key("required").BeginArray();
  for (const auto& s : slots) {
    if (s.flags & Required) w.String(s.key);
  }
  w.EndArray().Key("title").String(title).Key("type").String("object").EndObject();
  return w.Take();
}

}  // namespace internal

std::string_view EmptyObjectSchema() { return R"({"properties":{},"type":"object"})"; }

}  // namespace velocli::server
