// The codec of the records that list their JSON members with Fields (json_fields.h): writing
// through base::json::Writer, reading from a parsed document. For .cpp files only: it brings
// nlohmann/json.hpp, which stays out of public headers.
//
//   std::string text = common::internal::MarshalRecord(payload);
//   base::Error err = common::internal::DecodeRecord(text, "TodoPayload", payload);
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adk/extagent/common/json_fields.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/json.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace adk::extagent::common::internal {

template <class T>
struct isJSONList : std::false_type {};
template <class T>
struct isJSONList<JSONList<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

// ---- writing

template <class T>
bool emptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (isJSONList<T>::value || isVector<T>::value) {
    return v.empty();
  } else if constexpr (requires { static_cast<bool>(v); }) {
    return !v;  // optional or shared_ptr: absent
  } else {
    return false;  // a record held by value is never empty
  }
}

struct recordWriter {
  base::json::Writer& w;

  template <class T>
  void operator()(std::string_view key, const T& v, int flags = 0) {
    if ((flags & Omit) && emptyValue(v)) return;
    w.Key(key);
    value(v);
  }

  void value(bool v) { w.Bool(v); }
  void value(int64_t v) { w.Int(v); }
  void value(const std::string& v) { w.String(v); }
  void value(const rer_over::ollmagent::modelkit::CustomModel& m) {
    std::string raw;
    m.AppendJSON(raw);
    w.RawValue(raw);
  }
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      w.Null();
    }
  }
  template <class T>
  void value(const std::shared_ptr<const T>& v) {
    if (v) {
      value(*v);
    } else {
      w.Null();
    }
  }
  template <class T>
  void value(const JSONList<T>& v) {
    if (v.empty() && !v.Present) {
      w.Null();
      return;
    }
    list(v);
  }
  template <class T>
  void value(const std::vector<T>& v) {
    list(v);
  }
  template <class T>
  void list(const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& e : v) value(e);
    w.EndArray();
  }
  template <class T>
  requires requires(const T& s, recordWriter& x) { T::Fields(s, x); }
  void value(const T& rec) {
    w.BeginObject();
    T::Fields(rec, *this);
    w.EndObject();
  }
};

// ---- reading

inline std::string kindOf(const nlohmann::json& j) { return std::string(base::json::KindName(j)); }

struct recordReader {
  const nlohmann::json& obj;
  std::string_view record;
  base::Error err;

  template <class T>
  void operator()(std::string_view key, T& v, int = 0) {
    if (err) return;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;  // absent or null: left as it is
    err = read(*it, v, key);
  }

  base::Error mismatch(const nlohmann::json& j, std::string_view key, std::string_view type) const {
    return base::Errorf("json: cannot unmarshal %s into field %s.%s of type %s", kindOf(j), record, key,
                        type);
  }

  base::Error read(const nlohmann::json& j, bool& v, std::string_view key) {
    if (!j.is_boolean()) return mismatch(j, key, "bool");
    v = j.get<bool>();
    return {};
  }
  base::Error read(const nlohmann::json& j, int64_t& v, std::string_view key) {
    if (j.is_number_integer()) {
      v = j.get<int64_t>();
      return {};
    }
    if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      v = int64_t(j.get<uint64_t>());
      return {};
    }
    return mismatch(j, key, "int64");
  }
  base::Error read(const nlohmann::json& j, std::string& v, std::string_view key) {
    if (!j.is_string()) return mismatch(j, key, "string");
    v = j.get<std::string>();
    return {};
  }
  base::Error read(const nlohmann::json& j, rer_over::ollmagent::modelkit::CustomModel& m,
                   std::string_view key) {
    if (!j.is_object()) return mismatch(j, key, "CustomModel");
    return m.DecodeJSON(base::json::Marshal(j));
  }
  template <class T>
  base::Error read(const nlohmann::json& j, std::optional<T>& v, std::string_view key) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    T next{};
    if (auto e = read(j, next, key)) return e;
    v = std::move(next);
    return {};
  }
  template <class T>
  base::Error read(const nlohmann::json& j, std::shared_ptr<const T>& v, std::string_view key) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    auto next = std::make_shared<T>();
    if (auto e = read(j, *next, key)) return e;
    v = std::move(next);
    return {};
  }
  template <class T>
  base::Error read(const nlohmann::json& j, JSONList<T>& v, std::string_view key) {
    if (j.is_null()) {
      v = {};
      return {};
    }
    if (auto e = readList(j, static_cast<std::vector<T>&>(v), key)) return e;
    v.Present = true;
    return {};
  }
  template <class T>
  base::Error read(const nlohmann::json& j, std::vector<T>& v, std::string_view key) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    return readList(j, v, key);
  }
  template <class T>
  base::Error readList(const nlohmann::json& j, std::vector<T>& v, std::string_view key) {
    if (!j.is_array()) return mismatch(j, key, "list");
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& e : j) {
      T item{};
      if (!e.is_null()) {
        if (auto err = read(e, item, key)) return err;
      }
      out.push_back(std::move(item));
    }
    static_cast<std::vector<T>&>(v) = std::move(out);
    return {};
  }
  template <class T>
  requires requires(T& s, recordReader& x) { T::Fields(s, x); }
  base::Error read(const nlohmann::json& j, T& rec, std::string_view key) {
    if (!j.is_object()) return mismatch(j, key, "object");
    T next{};
    recordReader inner{j, key, {}};
    T::Fields(next, inner);
    if (inner.err) return inner.err;
    rec = std::move(next);
    return {};
  }
};

// MarshalRecord writes a record's JSON form.
template <class T>
std::string MarshalRecord(const T& rec) {
  base::json::Writer w;
  recordWriter{w}.value(rec);
  return w.Take();
}

// DecodeRecordDocument reads a record from a parsed document; the record is left as it was on
// failure. name is the record's name in error texts.
template <class T>
base::Error DecodeRecordDocument(const nlohmann::json& doc, std::string_view name, T& rec) {
  if (!doc.is_object()) return base::Errorf("json: cannot unmarshal %s into %s", kindOf(doc), name);
  T next{};
  recordReader r{doc, name, {}};
  T::Fields(next, r);
  if (r.err) return r.err;
  rec = std::move(next);
  return {};
}

// DecodeRecord reads a record from JSON text.
template <class T>
base::Error DecodeRecord(std::string_view raw, std::string_view name, T& rec) {
  auto doc = base::json::Parse(raw);
  if (!doc) return doc.error();
  return DecodeRecordDocument(*doc, name, rec);
}

}  // namespace adk::extagent::common::internal
