// The record codec: JSON coding of records that list their fields once. A record names its fields,
// in key order, with a template `Fields(self, visitor)`; the same list drives encoding (declared
// key order, omit-empty rules, the peers' escaping) and decoding (the peers' rules: keys matched
// exactly or else without regard to case, unknown keys ignored, null leaves a field as it is, a
// later duplicate key wins, a value of the wrong kind fails with the peers' text).
//
//   struct SessionPinRequest {
//     std::string SessionID;
//     bool IsPinned = false;
//     static constexpr std::string_view kRecordName = "SessionPinRequest";
//     static constexpr std::string_view kRecordPackage = "protocol";  // optional
//     template <class S, class V>
//     static void Fields(S& s, V& v) {
//       v("session_id", s.SessionID);
//       v("is_pinned", s.IsPinned, base::record::OmitEmpty);
//     }
//   };
//
//   auto req = base::record::Decode<SessionPinRequest>(text);   // Result<SessionPinRequest>
//   auto out = base::record::Marshal(*req);                      // Result<std::string>
//
// Decode errors name a record by its package and name ("protocol.SessionPinRequest"). A package
// states its prefix once for all its records with a function found by argument-dependent lookup,
//   constexpr std::string_view JSONRecordPackage(const void*) { return "protocol"; }
// or a record states its own with kRecordPackage. Records of other packages, or ones that cannot
// carry members, take part through a RecordTraits specialisation.
//
// Field types: std::string, bool, integers, floating point, std::optional<T>, std::vector<T>,
// JSONList<T> (tells null from []), std::shared_ptr<const T>, std::map<std::string, T>, records,
// documents (nlohmann::json / ordered_json: arbitrary JSON), RawJSON (encoding only), Discard<T>,
// and types that code themselves (MarshalJSON / AppendJSON, UnmarshalJSON).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_box.h"
#include "base/shared_text.h"

namespace base::record {

// Field options.
inline constexpr unsigned OmitEmpty = 1;  // left out when empty (empty text, 0, false, no list, absent)
inline constexpr unsigned Raw = 2;  // text holding one encoded JSON value, kept byte for byte (null too)
inline constexpr unsigned AnyObject = 4;  // text holding an encoded JSON object of any values; null is empty
inline constexpr unsigned AnyValue = 8;   // text holding any encoded JSON value; null is empty
inline constexpr unsigned EscapeHTML = 32;  // a raw member written with <, >, & (and U+2028/9) escaped
inline constexpr unsigned ReadOnly = 64;    // read and kept, never written (a member of another form of the record)

// RecordTraits makes a record of another package codable: static constexpr Name (the type's
// short name) and TypeName (with its package, as decode errors name it), and a static template
// Fields(self, visitor) as above. Specialise it at namespace scope:
//   template <> struct base::record::RecordTraits<pkg::Thing> { ... };
template <class T>
struct RecordTraits {};

// ValueTraits makes a type codable that cannot carry members of its own (a std::variant of another
// package, say). A specialisation gives
//   static base::Error Encode(base::json::Writer& w, const T& v);  // writes exactly one value
//   static base::Error Decode(std::string_view raw, T& v);          // raw is one valid value, maybe null
//   static bool IsEmpty(const T& v);                                // for OmitEmpty
template <class T>
struct ValueTraits {};

// Shared text is coded as the string it holds; null leaves it as it was, as it does a string.
template <>
struct ValueTraits<SharedText> {
  static Error Encode(json::Writer& w, const SharedText& v);
  static Error Decode(std::string_view raw, SharedText& v);
  static bool IsEmpty(const SharedText& v) { return v.empty(); }
};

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

// JSONList is a list that tells an absent list (written null) from an empty one (written []), as
// the peers' encoder does: a list decoded from [] is written back as [], a list nobody set as null.
// Members that are left out when empty need no such list.
template <class T>
struct JSONList : std::vector<T> {
  using std::vector<T>::vector;
  // Present writes an empty list as [] instead of null; decoding sets it for [] and clears it for null.
  bool Present = false;
};

// DecodeOptions choose how decoding failures read.
struct DecodeOptions {
  // FieldPaths names a value of the wrong type by its path from the top alone, as the
  // configuration file's errors do ("decode llm.custom_models[0].provider: want a string, got a
  // number"), and a number that is not a 64-bit integer by its literal ("got the number 1.5").
  // Off: the record comes first ("decode CustomModelConfig.llm.custom_models[0].provider: ...").
  bool FieldPaths = false;
  // Mismatches, when set, receives every value of the wrong kind in the order met (the error
  // returned is the first of them); a caller that reads leniently decides which ones count.
  std::vector<base::Error>* Mismatches = nullptr;
  // DisallowUnknownFields refuses a key that no field of its record declares: json: unknown field
  // "x". As with a value of the wrong kind, decoding goes on and the first such failure is the
  // answer.
  bool DisallowUnknownFields = false;
  // UnknownFields, when set, receives the path from the top of every key that no field of its
  // record declares ("llm.base_ur"), in the order met; decoding is not failed for them.
  std::vector<std::string>* UnknownFields = nullptr;
};

// TypeMismatch is the error of a value of the wrong kind. Its text is base::json::MismatchText's
// ("decode S.a.b: want an integer, got a string"); a caller that words the failure its own way
// reads the parts: base::As<base::record::TypeMismatch>(err).
class TypeMismatch : public base::ErrorValue {
 public:
  // value describes the JSON value ("array", "number 12x"), type names the type wanted ("string",
  // "object", ...), field (when set) what was decoded ("ObjectProperty.type").
  TypeMismatch(std::string value, std::string type, std::string field = "");
  struct Parts {
    std::string Text, Value, Path, Want;
  };
  explicit TypeMismatch(Parts p)
      : text_(std::move(p.Text)), value_(std::move(p.Value)), path_(std::move(p.Path)), want_(std::move(p.Want)) {}

  std::string Text() const override { return text_; }
  std::string TypeName() const override { return "base::record::TypeMismatch"; }
  // Value is what was found: "string", "number", "number 1.5" (a number out of range or not whole).
  const std::string& Value() const { return value_; }
  // Path names the field from the top: keys joined with dots, list indexes in brackets
  // ("llm.custom_models[0].provider"); empty for the top-level value.
  const std::string& Path() const { return path_; }
  // Want is the JSON type the field holds: "string", "bool", "object", "array", or a number type
  // ("int64", "uint8", "float64"); for an error made from parts, the type given.
  const std::string& Want() const { return want_; }
  // Type and Field are Want and Path under other names.
  const std::string& Type() const { return want_; }
  const std::string& Field() const { return path_; }

 private:
  std::string text_, value_, path_, want_;
};

// Never found: keeps the argument-dependent lookup of a package's prefix well formed.
void JSONRecordPackage() = delete;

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

// A type with `MarshalJSON() const` returning its encoded form (text or Result of text), or with
// `AppendJSON(std::string&) const` appending it, writes itself; one with
// `UnmarshalJSON(std::string_view)` returning base::Error reads itself.
template <class T>
concept Marshaler = requires(const T& v) {
  v.MarshalJSON();
};
template <class T>
concept Appender = requires(const T& v, std::string& out) {
  v.AppendJSON(out);
};
template <class T>
concept Unmarshaler = requires(T& v, std::string_view raw) {
  { v.UnmarshalJSON(raw) } -> std::same_as<base::Error>;
};
template <class T>
concept TraitValue = requires(T& v, std::string_view raw) {
  { ValueTraits<T>::Decode(raw, v) } -> std::same_as<base::Error>;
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
struct IsJSONList : std::false_type {};
template <class T>
struct IsJSONList<JSONList<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsDiscard : std::false_type {};
template <class T>
struct IsDiscard<Discard<T>> : std::true_type {};
template <class T>
struct IsSharedConst : std::false_type {};
template <class T>
struct IsSharedConst<std::shared_ptr<T>> : std::true_type {
  using element_type = std::remove_const_t<T>;
};
template <class T>
concept Document = base::json::Document<T>;
// A boxed document (base/json_box.h) is coded as the document it holds.
template <class T>
struct IsBoxedDocument : std::false_type {};
template <class J>
struct IsBoxedDocument<base::json::Box<J>> : std::true_type {};

template <Record T>
constexpr std::string_view RecordName() {
  if constexpr (OwnRecord<T>) {
    return T::kRecordName;
  } else {
    return RecordTraits<T>::Name;
  }
}

// RecordPackage is the package prefix of an own record: kRecordPackage, else its namespace's
// JSONRecordPackage, else none.
template <OwnRecord T>
constexpr std::string_view RecordPackage() {
  if constexpr (requires { T::kRecordPackage; }) {
    return T::kRecordPackage;
  } else if constexpr (requires { JSONRecordPackage(static_cast<const T*>(nullptr)); }) {
    return JSONRecordPackage(static_cast<const T*>(nullptr));
  } else {
    return {};
  }
}

// RecordTypeName names a record as decode errors do: "protocol.SessionPinRequest".
template <Record T>
std::string RecordTypeName() {
  if constexpr (OwnRecord<T>) {
    constexpr std::string_view pkg = RecordPackage<T>();
    if (pkg.empty()) return std::string(T::kRecordName);
    return std::string(pkg) + "." + std::string(T::kRecordName);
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

// FieldTypeName names the JSON type a field holds, as decode errors do: records and maps
// "object", lists "array", text "string", a flag "bool", numbers by their C type ("int64",
// "uint8", "float64"), what reads itself "value".
template <class T>
std::string FieldTypeName() {
  if constexpr (IsOptional<T>::value || IsDiscard<T>::value) {
    return FieldTypeName<typename T::value_type>();
  } else if constexpr (IsSharedConst<T>::value) {
    return FieldTypeName<typename IsSharedConst<T>::element_type>();
  } else if constexpr (IsVector<T>::value || IsJSONList<T>::value) {
    return "array";
  } else if constexpr (Record<T> || IsStringMap<T>::value) {
    return "object";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::floating_point<T>) {
    return "float64";
  } else if constexpr (std::integral<T>) {
    return std::string(std::signed_integral<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else {
    return "value";
  }
}

// CheckDocument fails for what has no JSON form (a number that is not finite).
base::Error CheckDocument(const nlohmann::json& v);
base::Error CheckDocument(const nlohmann::ordered_json& v);
// IsEmptyDocument: a document is empty, and left out by OmitEmpty, when it is null.
bool IsEmptyDocument(const nlohmann::json& v);
bool IsEmptyDocument(const nlohmann::ordered_json& v);
// SplitArray returns the elements of an encoded array (already validated).
std::vector<std::string_view> SplitArray(std::string_view raw);
// IsEmptyObjectText: empty, null or an object without members.
bool IsEmptyObjectText(std::string_view raw);
bool IsNullText(std::string_view raw);

namespace internal {

// ---- Encoding

// WriteRaw writes encoded JSON compacted; empty text is null. Text that is not one JSON value
// fails the encoding, as the peers' encoder does.
void WriteRaw(base::json::Writer& w, std::string_view raw, base::Error& err, bool html = false);
void WriteDouble(base::json::Writer& w, double v, base::Error& err);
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
    } else if constexpr (IsOptional<F>::value || IsSharedConst<F>::value) {
      return !f;
    } else if constexpr (IsVector<F>::value || IsJSONList<F>::value || IsStringMap<F>::value) {
      return f.empty();
    } else if constexpr (Document<F>) {
      return IsEmptyDocument(f);
    } else if constexpr (IsBoxedDocument<F>::value) {
      return IsEmptyDocument(*f);
    } else if constexpr (TraitValue<F>) {
      return ValueTraits<F>::IsEmpty(f);
    } else {
      return false;  // a nested record is never empty
    }
  }

  template <class F>
  void operator()(std::string_view key, const F& f, unsigned opts = 0) {
    if constexpr (!IsDiscard<F>::value) {
      if (err || (opts & ReadOnly)) return;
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
      WriteRaw(w, v, err, opts & EscapeHTML);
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
  } else if constexpr (Document<T>) {
    WriteDocument(w, v, err);
  } else if constexpr (IsBoxedDocument<T>::value) {
    WriteDocument(w, *v, err);
  } else if constexpr (IsOptional<T>::value || IsSharedConst<T>::value) {
    if (!v) {
      w.Null();
    } else {
      EncodeValue(w, *v, inner, err);
    }
  } else if constexpr (IsJSONList<T>::value) {
    if (v.empty() && !v.Present) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e, inner, err);
    w.EndArray();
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
  } else if constexpr (TraitValue<T>) {
    if (base::Error e = ValueTraits<T>::Encode(w, v)) err = e;
  } else if constexpr (Marshaler<T>) {
    WriteMarshaled(w, v.MarshalJSON(), err);
  } else if constexpr (Appender<T>) {
    std::string encoded;
    v.AppendJSON(encoded);
    WriteRaw(w, encoded, err);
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

// A value of the wrong kind does not stop decoding, as in the peers' decoder: the first one is
// kept (mismatch) and the rest of the data is still read; a failure of another kind (err: a
// syntax error, a type that reads itself refusing) ends it.
struct DecodeContext {
  std::string_view top_name;     // the record decoding started with (empty: another value)
  std::vector<PathElem> path;    // keys and list indexes from the outermost value
  bool field_paths = false;      // DecodeOptions::FieldPaths
  std::vector<base::Error>* all_mismatches = nullptr;  // DecodeOptions::Mismatches
  bool disallow_unknown = false;                        // DecodeOptions::DisallowUnknownFields
  std::vector<std::string>* unknown_fields = nullptr;   // DecodeOptions::UnknownFields
  base::Error err;
  base::Error mismatch;

  base::Error Result() const { return err ? err : mismatch; }
};

// TypeError records a TypeMismatch, "decode S.a.b[2].c: want <fieldType>, got <what>" (with
// field paths the path alone; a value of the wrong kind where the record itself belongs names the
// record), unless one is recorded already, and returns true: decoding goes on.
bool TypeError(DecodeContext& ctx, std::string_view what, std::string_view fieldType, std::string_view record = {});
// KindError is TypeError for the value raw: its kind, with field paths also the literal of a
// number that is not a 64-bit integer.
bool KindError(DecodeContext& ctx, std::string_view raw, std::string_view fieldType, std::string_view record = {});
// UnknownField records "json: unknown field %q" unless a failure is recorded already.
void UnknownField(DecodeContext& ctx, std::string_view key);

template <class T>
bool KindErrorFor(DecodeContext& ctx, std::string_view raw) {
  if constexpr (Record<T>) {
    return KindError(ctx, raw, FieldTypeName<T>(), RecordName<T>());
  } else {
    return KindError(ctx, raw, FieldTypeName<T>());
  }
}
template <class T>
bool NumberError(DecodeContext& ctx, std::string_view raw) {
  return TypeError(ctx, "number " + std::string(raw), FieldTypeName<T>());
}
// UnquoteText decodes a string literal (invalid UTF-8 replaced).
std::string UnquoteText(std::string_view literal);
bool DecodeIntText(std::string_view raw, int64_t& out, int bits);
bool DecodeUintText(std::string_view raw, uint64_t& out, int bits);
bool DecodeFloatText(std::string_view raw, double& out);
// DecodeDocument reads any JSON value (already validated) into a document; null gives null.
bool DecodeDocument(std::string_view raw, nlohmann::json& out, DecodeContext& ctx);
bool DecodeDocument(std::string_view raw, nlohmann::ordered_json& out, DecodeContext& ctx);
// ObjectMembers splits an object (already validated) into its members.
bool ObjectMembers(std::string_view raw, std::vector<base::json::Member>& out, DecodeContext& ctx);

template <class T>
bool DecodeValue(std::string_view raw, T& v, unsigned opts, DecodeContext& ctx);

template <Record T>
bool DecodeMembers(std::span<const base::json::Member> members, T& rec, DecodeContext& ctx);

template <class T>
bool DecodeList(std::string_view raw, T& v, unsigned opts, DecodeContext& ctx) {
  v.clear();
  for (std::string_view e : SplitArray(raw)) {
    typename T::value_type item{};
    ctx.path.push_back({.index = v.size()});
    if (!DecodeValue(e, item, opts, ctx)) return false;
    ctx.path.pop_back();
    v.push_back(std::move(item));
  }
  return true;
}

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
  } else if constexpr (TraitValue<T>) {
    if (base::Error err = ValueTraits<T>::Decode(raw, v)) {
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
        return KindError(ctx, raw, "object");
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
    if (c != '-' && (c < '0' || c > '9')) return KindErrorFor<T>(ctx, raw);
    double d;
    if (!DecodeFloatText(raw, d)) return NumberError<T>(ctx, raw);
    v = static_cast<T>(d);
    return true;
  } else if constexpr (std::integral<T>) {
    if (null) return true;
    if (c != '-' && (c < '0' || c > '9')) return KindErrorFor<T>(ctx, raw);
    if constexpr (std::signed_integral<T>) {
      int64_t n;
      if (!DecodeIntText(raw, n, sizeof(T) * 8)) return NumberError<T>(ctx, raw);
      v = static_cast<T>(n);
    } else {
      uint64_t n;
      if (!DecodeUintText(raw, n, sizeof(T) * 8)) return NumberError<T>(ctx, raw);
      v = static_cast<T>(n);
    }
    return true;
  } else if constexpr (Document<T>) {
    return DecodeDocument(raw, v, ctx);
  } else if constexpr (IsBoxedDocument<T>::value) {
    return DecodeDocument(raw, *v, ctx);
  } else if constexpr (IsOptional<T>::value) {
    if (null) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return DecodeValue(raw, *v, opts, ctx);
  } else if constexpr (IsSharedConst<T>::value) {
    if (null) {
      v.reset();
      return true;
    }
    using E = typename IsSharedConst<T>::element_type;
    auto next = v ? std::make_shared<E>(*v) : std::make_shared<E>();
    if (!DecodeValue(raw, *next, opts, ctx)) return false;
    v = std::move(next);
    return true;
  } else if constexpr (IsJSONList<T>::value) {
    if (null) {
      v.clear();
      v.Present = false;
      return true;
    }
    if (c != '[') return KindErrorFor<T>(ctx, raw);
    v.Present = true;
    return DecodeList(raw, v, opts, ctx);
  } else if constexpr (IsVector<T>::value) {
    if (null) {
      v.clear();
      return true;
    }
    if (c != '[') return KindErrorFor<T>(ctx, raw);
    return DecodeList(raw, v, opts, ctx);
  } else if constexpr (IsStringMap<T>::value) {
    if (null) {
      v.clear();
      return true;
    }
    if (c != '{') return KindErrorFor<T>(ctx, raw);
    std::vector<base::json::Member> members;
    if (!ObjectMembers(raw, members, ctx)) return false;
    for (auto& m : members) {
      typename T::mapped_type item{};
      ctx.path.push_back({.key = m.key});
      if (!DecodeValue(m.value, item, opts, ctx)) return false;
      ctx.path.pop_back();
      v[std::move(m.key)] = std::move(item);
    }
    return true;
  } else if constexpr (Record<T>) {
    if (null) return true;
    if (c != '{') return KindErrorFor<T>(ctx, raw);
    std::vector<base::json::Member> members;
    if (!ObjectMembers(raw, members, ctx)) return false;
    return DecodeMembers(members, v, ctx);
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

// DecodeSlot decodes into the field a slot points at, of type F.
template <class F>
bool DecodeSlot(std::string_view raw, void* field, unsigned opts, DecodeContext& ctx) {
  return DecodeValue(raw, *static_cast<F*>(field), opts, ctx);
}

// SlotCollector lists a record's fields as slots. What a field adds is a call with its decoder:
// the list is grown out of line, so that a record's field list compiles to little more than one
// call a field.
struct SlotCollector {
  std::vector<Slot>& slots;
  template <class F>
  void operator()(std::string_view key, F& f, unsigned opts = 0) {
    Add(key, &f, opts, &DecodeSlot<F>);
  }
  void Add(std::string_view key, void* field, unsigned opts,
           bool (*decode)(std::string_view raw, void* field, unsigned opts, DecodeContext& ctx));
};

// FindSlot: the field named exactly by key, else the first whose name matches it without regard
// to case.
const Slot* FindSlot(std::span<const Slot> slots, std::string_view key);

// DecodeSlots decodes the members of an object into the fields its slots point at; record names
// the record for errors when decoding started with it.
bool DecodeSlots(std::span<const base::json::Member> members, std::span<const Slot> slots,
                 std::string_view record, DecodeContext& ctx);

template <Record T>
bool DecodeMembers(std::span<const base::json::Member> members, T& rec, DecodeContext& ctx) {
  std::vector<Slot> slots;
  SlotCollector collect{slots};
  VisitFields<T>(rec, collect);
  return DecodeSlots(members, slots, RecordName<T>(), ctx);
}

// TopLevelError explains why Members refused data: its syntax error, or the kind that is not an
// object (named as field-path errors do when asked). Returns no error for the literal null (which
// decodes to nothing).
base::Error TopLevelError(std::string_view data, const base::Error& members_err, std::string_view record,
                          bool field_paths = false);

// TrimSpace drops JSON white space around data.
std::string_view TrimSpace(std::string_view data);

}  // namespace internal

// Marshal encodes a record, a list, a string map, a document, RawJSON, a scalar or nullptr; the
// options choose the escaping of its strings (raw members are copied as they are).
template <class T>
base::Result<std::string> Marshal(const T& v, const base::json::WriteOptions& opts = {}) {
  base::json::Writer w(opts);
  base::Error err;
  internal::EncodeValue(w, v, 0, err);
  if (err) return std::unexpected(err);
  return w.Take();
}

// UnmarshalValue decodes data (one JSON value) into any codable value.
template <class T>
base::Error UnmarshalValue(std::string_view data, T& out, const DecodeOptions& opts = {}) {
  if (base::Error err = base::json::Valid(data)) return err;
  internal::DecodeContext ctx{.field_paths = opts.FieldPaths,
                              .all_mismatches = opts.Mismatches,
                              .disallow_unknown = opts.DisallowUnknownFields,
                              .unknown_fields = opts.UnknownFields};
  (void)internal::DecodeValue(internal::TrimSpace(data), out, 0, ctx);  // the outcome is in ctx
  return ctx.Result();
}

// UnmarshalMembers decodes an object already split into members into rec.
template <Record T>
base::Error UnmarshalMembers(std::span<const base::json::Member> members, T& rec) {
  internal::DecodeContext ctx;
  (void)internal::DecodeMembers(members, rec, ctx);  // the outcome is in ctx
  return ctx.Result();
}

// Unmarshal decodes data into rec; fields that data does not name keep their values. On failure
// rec may hold part of data: decode into a fresh record (Decode, DecodeInto) to keep it whole.
template <Record T>
base::Error Unmarshal(std::string_view data, T& rec, const DecodeOptions& opts = {}) {
  auto members = base::json::Members(data);
  if (!members) {
    return internal::TopLevelError(data, members.error(), RecordName<T>(), opts.FieldPaths);
  }
  internal::DecodeContext ctx{.field_paths = opts.FieldPaths,
                              .all_mismatches = opts.Mismatches,
                              .disallow_unknown = opts.DisallowUnknownFields,
                              .unknown_fields = opts.UnknownFields};
  (void)internal::DecodeMembers(*members, rec, ctx);  // the outcome is in ctx
  return ctx.Result();
}

// Decode is Unmarshal into a fresh record.
template <Record T>
base::Result<T> Decode(std::string_view data, const DecodeOptions& opts = {}) {
  T rec{};
  if (base::Error err = Unmarshal(data, rec, opts)) return std::unexpected(err);
  return rec;
}

// DecodeInto decodes data into a fresh record and replaces rec with it; on failure rec stays as it
// was.
template <Record T>
base::Error DecodeInto(std::string_view data, T& rec, const DecodeOptions& opts = {}) {
  auto got = Decode<T>(data, opts);
  if (!got) return got.error();
  rec = std::move(*got);
  return {};
}

}  // namespace base::record

namespace base::record {

// A time is written as RFC 3339 text with up to nine fraction digits, and read from RFC 3339 text;
// null and empty text leave it as it is.
template <>
struct ValueTraits<base::Time> {
  static base::Error Encode(base::json::Writer& w, const base::Time& v);
  static base::Error Decode(std::string_view raw, base::Time& v);
  static bool IsEmpty(const base::Time&) { return false; }
};

}  // namespace base::record
