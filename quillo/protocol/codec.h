// JSON coding of the wire records. A record lists its fields once, in key order, with a
// template `Fields(self, visitor)`; the same list drives encoding (declared key order, omit-empty
// rules) and decoding (the peers' rules: keys matched exactly or else without regard to case,
// unknown keys ignored, null leaves a field as it is, a later duplicate key wins).
//
//   struct SessionPinRequest {
//     std::string SessionID;
//     bool IsPinned = false;
//     static constexpr std::string_view kRecordName = "SessionPinRequest";
//     template <class S, class V>
//     static void Fields(S& s, V& v) {
//       v("session_id", s.SessionID);
//       v("is_pinned", s.IsPinned);
//     }
//   };
//
// Records of other packages take part through a RecordTraits specialisation.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillo::protocol {

// Field options.
inline constexpr unsigned OmitEmpty = 1;  // left out when empty (empty text, 0, false, no list, absent)
inline constexpr unsigned Raw = 2;  // text holding one encoded JSON value, kept byte for byte (null too)
inline constexpr unsigned AnyObject = 4;  // text holding an encoded JSON object of any values; null is empty
inline constexpr unsigned AnyValue = 8;   // text holding any encoded JSON value; null is empty

// RecordTraits makes a record of another package codable: static constexpr Name (the type's
// short name) and TypeName (with its package, as decode errors name it), and a static template
// Fields(self, visitor) as above.
template <class T>
struct RecordTraits {};

// RawJSON marks text that is already one encoded JSON value; Marshal checks and compacts it.
struct RawJSON {
  std::string_view Text;
};

// Discard<T> is a key that is still read, and must hold a T or null, but whose value is dropped;
// it is never written. A record lists it with the shared instance:
//   v("enable_run_billing", Discarded<bool>);
template <class T>
struct Discard {
  using value_type = T;
};
template <class T>
inline Discard<T> Discarded{};

// DecodeOptions choose how decoding failures read.
struct DecodeOptions {
  // FieldPaths names a value of the wrong type by its path from the top, list indexes in brackets,
  // and by the JSON type the field wants ("object" for a record, "array" for a list), as the
  // configuration file's errors do: "json: cannot unmarshal string into field
  // llm.custom_models[0].provider of type string". A number that is not a 64-bit integer is named
  // with its literal ("number 1.5"). Off: the peers' texts ("... into Go struct field
  // CustomModelConfig.llm.custom_models.provider of type string").
  bool FieldPaths = false;
};

namespace codec {

template <class T>
concept OwnRecord = requires {
  T::kRecordName;
};
template <class T>
concept TraitRecord = requires {
  RecordTraits<T>::Name;
};
template <class T>
concept Record = OwnRecord<T> || TraitRecord<T>;

// A type with `MarshalJSON() const` returning its encoded form (text or Result of text) writes
// itself; one with `UnmarshalJSON(std::string_view)` returning base::Error reads itself.
template <class T>
concept Marshaler = requires(const T& v) {
  v.MarshalJSON();
};
template <class T>
concept Unmarshaler = requires(T& v, std::string_view raw) {
  { v.UnmarshalJSON(raw) } -> std::same_as<base::Error>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsDiscard : std::false_type {};
template <class T>
struct IsDiscard<Discard<T>> : std::true_type {};

template <Record T>
constexpr std::string_view RecordName() {
  if constexpr (OwnRecord<T>) {
    return T::kRecordName;
  } else {
    return RecordTraits<T>::Name;
  }
}

template <Record T>
std::string RecordTypeName() {
  if constexpr (OwnRecord<T>) {
    return "protocol." + std::string(T::kRecordName);
  } else {
    return std::string(RecordTraits<T>::TypeName);
  }
}

template <Record T, class S, class V>
void VisitFields(S& s, V& v) {
  if constexpr (OwnRecord<T>) {
    T::Fields(s, v);
  } else {
    RecordTraits<T>::Fields(s, v);
  }
}

// GoTypeName names a field type the way decode errors do ("int64", "[]string", "protocol.X").
template <class T>
std::string GoTypeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::floating_point<T>) {
    return "float64";
  } else if constexpr (std::integral<T>) {
    if constexpr (std::same_as<T, int>) return "int";
    return std::string(std::signed_integral<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (IsOptional<T>::value || IsDiscard<T>::value) {
    return GoTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else if constexpr (Record<T>) {
    return RecordTypeName<T>();
  } else {
    return "interface {}";
  }
}

// FieldTypeName names a field type the way field-path errors do: records and maps "object",
// lists "array", scalars as GoTypeName.
template <class T>
std::string FieldTypeName() {
  if constexpr (IsOptional<T>::value || IsDiscard<T>::value) {
    return FieldTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else if constexpr (Record<T> || IsStringMap<T>::value) {
    return "object";
  } else {
    return GoTypeName<T>();
  }
}

// ---- Encoding

// WriteRaw writes encoded JSON compacted; empty text is null. Text that is not one JSON value
// fails the encoding, as the peers' encoder does.
void WriteRaw(base::json::Writer& w, std::string_view raw, base::Error& err);
void WriteDouble(base::json::Writer& w, double v, base::Error& err);
// CheckDocument fails for what has no JSON form (a number that is not finite).
base::Error CheckDocument(const nlohmann::json& v);
void WriteDocument(base::json::Writer& w, const nlohmann::json& v, base::Error& err);
void WriteDocument(base::json::Writer& w, const nlohmann::ordered_json& v, base::Error& err);
inline void WriteMarshaled(base::json::Writer& w, const std::string& encoded, base::Error& err) {
  WriteRaw(w, encoded, err);
}
inline void WriteMarshaled(base::json::Writer& w, const base::Result<std::string>& encoded,
                           base::Error& err) {
  if (!encoded) {
    if (!err) err = encoded.error();
    return;
  }
  WriteRaw(w, *encoded, err);
}
// IsEmptyObjectText: empty, null or an object without members.
bool IsEmptyObjectText(std::string_view raw);
bool IsNullText(std::string_view raw);

template <class T>
void EncodeValue(base::json::Writer& w, const T& v, unsigned opts, base::Error& err);

struct Encoder {
  base::json::Writer& w;
  base::Error& err;

  template <class F>
  static bool IsEmpty(const F& f, unsigned opts) {
    if constexpr (std::same_as<F, std::string>) {
      if (opts & AnyObject) return IsEmptyObjectText(f);
      if (opts & AnyValue) return f.empty() || IsNullText(f);
      return f.empty();
    } else if constexpr (std::same_as<F, bool>) {
      return !f;
    } else if constexpr (std::integral<F> || std::floating_point<F>) {
      return f == 0;
    } else if constexpr (IsOptional<F>::value) {
      return !f.has_value();
    } else if constexpr (IsVector<F>::value || IsStringMap<F>::value) {
      return f.empty();
    } else {
      return false;  // a nested record is never empty
    }
  }

  template <class F>
  void operator()(std::string_view key, const F& f, unsigned opts = 0) {
    if constexpr (!IsDiscard<F>::value) {
      if (err) return;
      if ((opts & OmitEmpty) && IsEmpty(f, opts)) return;
      w.Key(key);
      EncodeValue(w, f, opts, err);
    }
  }
};

template <class T>
void EncodeValue(base::json::Writer& w, const T& v, unsigned opts, base::Error& err) {
  if (err) return;
  const unsigned inner = opts & ~OmitEmpty;
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    if (opts & (Raw | AnyObject | AnyValue)) {
      WriteRaw(w, v, err);
    } else {
      w.String(v);
    }
  } else if constexpr (std::same_as<T, RawJSON>) {
    WriteRaw(w, v.Text, err);
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::signed_integral<T>) {
    w.Int(v);
  } else if constexpr (std::unsigned_integral<T>) {
    w.Uint(v);
  } else if constexpr (std::floating_point<T>) {
    WriteDouble(w, v, err);
  } else if constexpr (std::same_as<T, nlohmann::json> || std::same_as<T, nlohmann::ordered_json>) {
    WriteDocument(w, v, err);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
    } else {
      EncodeValue(w, *v, inner, err);
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e, inner, err);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e, inner, err);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    Encoder enc{w, err};
    VisitFields<T>(v, enc);
    w.EndObject();
  } else if constexpr (Marshaler<T>) {
    WriteMarshaled(w, v.MarshalJSON(), err);
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

// ---- Decoding

// PathElem is a key of a record, or the index of a list element (key empty).
struct PathElem {
  std::string_view key;
  size_t index = 0;
};

struct DecodeContext {
  std::string_view struct_name;  // innermost record being decoded
  std::vector<PathElem> path;    // keys and list indexes from the outermost value
  bool field_paths = false;      // DecodeOptions::FieldPaths
  base::Error err;
};

// TypeError records "json: cannot unmarshal <what> into Go struct field S.a.b of type T" (or
// "into Go value of type T" outside any record; with field paths "into field a.b[2].c of type T")
// and returns false.
bool TypeError(DecodeContext& ctx, std::string_view what, std::string_view type);
// KindError is TypeError for the value raw: its kind, with field paths also the literal of a
// number that is not a 64-bit integer.
bool KindError(DecodeContext& ctx, std::string_view raw, std::string_view type);

template <class T>
std::string TypeNameIn(const DecodeContext& ctx) {
  return ctx.field_paths ? FieldTypeName<T>() : GoTypeName<T>();
}
// UnquoteText decodes a string literal (invalid UTF-8 replaced).
std::string UnquoteText(std::string_view literal);
// SplitArray returns the elements of an encoded array (already validated).
std::vector<std::string_view> SplitArray(std::string_view raw);
bool DecodeIntText(std::string_view raw, int64_t& out, int bits);
bool DecodeUintText(std::string_view raw, uint64_t& out, int bits);
bool DecodeFloatText(std::string_view raw, double& out);

template <class T>
bool DecodeValue(std::string_view raw, T& v, unsigned opts, DecodeContext& ctx);

template <Record T>
bool DecodeMembers(std::span<const base::json::Member> members, T& rec, DecodeContext& ctx);

template <class T>
bool DecodeValue(std::string_view raw, T& v, unsigned opts, DecodeContext& ctx) {
  const char c = raw.empty() ? 'n' : raw[0];
  const bool null = c == 'n';
  if constexpr (Unmarshaler<T> && !Record<T>) {
    if (base::Error err = v.UnmarshalJSON(raw)) {
      ctx.err = err;
      return false;
    }
    return true;
  } else if constexpr (IsDiscard<T>::value) {
    typename T::value_type dropped{};
    return DecodeValue(raw, dropped, opts, ctx);
  } else if constexpr (std::same_as<T, std::string>) {
    if (opts & Raw) {
      v.assign(raw);
    } else if (opts & AnyObject) {
      if (null) {
        v.clear();
      } else if (c == '{') {
        v.assign(raw);
      } else {
        return KindError(ctx, raw, ctx.field_paths ? "object" : "map[string]interface {}");
      }
    } else if (opts & AnyValue) {
      if (null) {
        v.clear();
      } else {
        v.assign(raw);
      }
    } else if (c == '"') {
      v = UnquoteText(raw);
    } else if (!null) {
      return KindError(ctx, raw, "string");
    }
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    if (c == 't' || c == 'f') {
      v = c == 't';
    } else if (!null) {
      return KindError(ctx, raw, "bool");
    }
    return true;
  } else if constexpr (std::floating_point<T>) {
    if (null) return true;
    if (c != '-' && (c < '0' || c > '9')) return KindError(ctx, raw, TypeNameIn<T>(ctx));
    double d;
    if (!DecodeFloatText(raw, d)) return TypeError(ctx, "number " + std::string(raw), TypeNameIn<T>(ctx));
    v = static_cast<T>(d);
    return true;
  } else if constexpr (std::integral<T>) {
    if (null) return true;
    if (c != '-' && (c < '0' || c > '9')) return KindError(ctx, raw, TypeNameIn<T>(ctx));
    if constexpr (std::signed_integral<T>) {
      int64_t n;
      if (!DecodeIntText(raw, n, sizeof(T) * 8)) {
        return TypeError(ctx, "number " + std::string(raw), TypeNameIn<T>(ctx));
      }
      v = static_cast<T>(n);
    } else {
      uint64_t n;
      if (!DecodeUintText(raw, n, sizeof(T) * 8)) {
        return TypeError(ctx, "number " + std::string(raw), TypeNameIn<T>(ctx));
      }
      v = static_cast<T>(n);
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (null) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return DecodeValue(raw, *v, opts, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (null) {
      v.clear();
      return true;
    }
    if (c != '[') return KindError(ctx, raw, TypeNameIn<T>(ctx));
    v.clear();
    for (std::string_view e : SplitArray(raw)) {
      typename T::value_type item{};
      ctx.path.push_back({.index = v.size()});
      if (!DecodeValue(e, item, opts, ctx)) return false;
      ctx.path.pop_back();
      v.push_back(std::move(item));
    }
    return true;
  } else if constexpr (Record<T>) {
    if (null) return true;
    if (c != '{') return KindError(ctx, raw, TypeNameIn<T>(ctx));
    auto members = base::json::Members(raw);
    if (!members) {
      ctx.err = members.error();
      return false;
    }
    return DecodeMembers(*members, v, ctx);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

struct Slot {
  std::string_view key;
  void* field;
  unsigned opts;
  bool (*decode)(std::string_view raw, void* field, unsigned opts, DecodeContext& ctx);
};

struct SlotCollector {
  std::vector<Slot>& slots;
  template <class F>
  void operator()(std::string_view key, F& f, unsigned opts = 0) {
    slots.push_back({key, &f, opts, [](std::string_view raw, void* p, unsigned o, DecodeContext& ctx) {
                       return DecodeValue(raw, *static_cast<F*>(p), o, ctx);
                     }});
  }
};

// FindSlot: the field named exactly by key, else the first whose name matches it without regard
// to ASCII case.
const Slot* FindSlot(const std::vector<Slot>& slots, std::string_view key);

template <Record T>
bool DecodeMembers(std::span<const base::json::Member> members, T& rec, DecodeContext& ctx) {
  std::vector<Slot> slots;
  SlotCollector collect{slots};
  VisitFields<T>(rec, collect);
  const std::string_view outer = ctx.struct_name;
  for (const auto& m : members) {
    const Slot* slot = FindSlot(slots, m.key);
    if (!slot) continue;
    ctx.struct_name = RecordName<T>();
    ctx.path.push_back({.key = slot->key});
    const bool ok = slot->decode(m.value, slot->field, slot->opts, ctx);
    ctx.path.pop_back();
    if (!ok) return false;
  }
  ctx.struct_name = outer;
  return true;
}

// TopLevelError explains why Members refused data: its syntax error, or the kind that is not an
// object (named as field-path errors do when asked). Returns no error for the literal null (which
// decodes to nothing).
base::Error TopLevelError(std::string_view data, const base::Error& members_err, std::string_view type,
                          bool field_paths = false);

}  // namespace codec

// Marshal encodes a record, a list, a string map, a document, RawJSON, a scalar or nullptr.
template <class T>
base::Result<std::string> Marshal(const T& v) {
  base::json::Writer w;
  base::Error err;
  codec::EncodeValue(w, v, 0, err);
  if (err) return std::unexpected(err);
  return w.Take();
}

// UnmarshalValue decodes data (one JSON value) into any codable value.
template <class T>
base::Error UnmarshalValue(std::string_view data, T& out, const DecodeOptions& opts = {}) {
  if (base::Error err = base::json::Valid(data)) return err;
  codec::DecodeContext ctx{.field_paths = opts.FieldPaths};
  size_t b = 0;
  while (b < data.size() && (data[b] == ' ' || data[b] == '\t' || data[b] == '\n' || data[b] == '\r')) ++b;
  size_t e = data.size();
  while (e > b && (data[e - 1] == ' ' || data[e - 1] == '\t' || data[e - 1] == '\n' || data[e - 1] == '\r'))
    --e;
  if (!codec::DecodeValue(data.substr(b, e - b), out, 0, ctx)) return ctx.err;
  return {};
}

// UnmarshalMembers decodes an object already split into members into rec.
template <codec::Record T>
base::Error UnmarshalMembers(std::span<const base::json::Member> members, T& rec) {
  codec::DecodeContext ctx;
  if (!codec::DecodeMembers(members, rec, ctx)) return ctx.err;
  return {};
}

// Unmarshal decodes data into rec; fields that data does not name keep their values.
template <codec::Record T>
base::Error Unmarshal(std::string_view data, T& rec, const DecodeOptions& opts = {}) {
  auto members = base::json::Members(data);
  if (!members) {
    return codec::TopLevelError(data, members.error(),
                                opts.FieldPaths ? codec::FieldTypeName<T>() : codec::RecordTypeName<T>(),
                                opts.FieldPaths);
  }
  codec::DecodeContext ctx{.field_paths = opts.FieldPaths};
  if (!codec::DecodeMembers(*members, rec, ctx)) return ctx.err;
  return {};
}

// Decode is Unmarshal into a fresh record.
template <codec::Record T>
base::Result<T> Decode(std::string_view data) {
  T rec{};
  if (base::Error err = Unmarshal(data, rec)) return std::unexpected(err);
  return rec;
}

}  // namespace quillo::protocol
