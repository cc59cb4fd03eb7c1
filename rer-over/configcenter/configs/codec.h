// The readers of field tables: document decoding (TOML through its JSON image, and JSON), weakly
// typed decoding of texts by binding key, the emptiness test and the encrypted-field walk. Include
// this only from .cpp files: it brings in nlohmann/json.hpp. CONFIG_RECORD_IMPL(T) defines the
// operations CONFIG_RECORD(T) declared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "rer-over/configcenter/configs/fields.h"
#include "rer-over/configcenter/configs/i18n.h"

namespace rer_over::configcenter::configs::codec {

// ParseTOML parses a TOML document into its JSON image: tables become objects, arrays arrays,
// dates and times their TOML text.
base::Result<nlohmann::json> ParseTOML(std::string_view document);
// ParseJSON parses a JSON document.
base::Result<nlohmann::json> ParseJSON(std::string_view document);

enum class Mode { TOML, JSON };

// GoTypeName names the type of a document value the way decoding messages print it.
std::string GoTypeName(const nlohmann::json& v);

// FindMember finds the member for key: an exact match first, else the first match without regard
// to case; null when none.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

// Weakly typed conversions of texts (automatic base for integers).
base::Result<int64_t> ParseIntAuto(std::string_view text);
base::Result<bool> ParseBoolWeak(std::string_view text);
base::Result<double> ParseFloatWeak(std::string_view text);

// Logging of the encrypted-field walk (kept out of line).
void LogError(const std::string& message);
void LogWarning(const std::string& message);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};

template <class T>
concept HasTOMLHook = requires(T& t, const nlohmann::json& j) {
  { t.UnmarshalTOML(j) } -> std::same_as<base::Error>;
};

template <class T>
std::string TypeLabel() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T>)
    return "int64";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (IsVector<T>::value)
    return "[]" + TypeLabel<typename IsVector<T>::Elem>();
  else if constexpr (IsMap<T>::value)
    return "map[string]" + TypeLabel<typename IsMap<T>::Elem>();
  else if constexpr (IsOptional<T>::value)
    return "*" + TypeLabel<typename IsOptional<T>::Elem>();
  else if constexpr (std::is_same_v<T, AnyValue>)
    return "interface {}";
  else if constexpr (std::is_same_v<T, LanguageTag>)
    return "language.Tag";
  else
    return std::string(T::kTypeName);
}

// ---- document decoding -------------------------------------------------------------------------

template <class T>
base::Error DecodeDoc(const nlohmann::json& j, T& out, Mode mode, const std::string& path);

template <class T>
base::Error DecodeFields(const nlohmann::json& obj, T& rec, Mode mode, const std::string& path) {
  base::Error err;
  auto visit = [&](const FieldInfo& f, auto& field) {
    if (err) return;
    using FT = std::remove_cvref_t<decltype(field)>;
    if (f.Embedded) {
      if constexpr (requires { FT::kTypeName; }) err = DecodeFields(obj, field, mode, path);
      return;
    }
    std::string_view key = mode == Mode::TOML ? f.TOML : f.JSON;
    if (key == "-") return;
    if (key.empty()) key = f.Name;
    const nlohmann::json* m = FindMember(obj, key);
    if (!m) return;
    err = DecodeDoc(*m, field, mode, path.empty() ? std::string(f.Name) : path + "." + std::string(f.Name));
  };
  T::Fields(rec, visit);
  return err;
}

inline base::Error Mismatch(const nlohmann::json& j, std::string_view want, const std::string& path,
                            Mode mode) {
  return base::Errorf("%s: cannot decode %s into field %q of type %s", mode == Mode::TOML ? "toml" : "json",
                      GoTypeName(j), path, want);
}

template <class T>
base::Error DecodeDoc(const nlohmann::json& j, T& out, Mode mode, const std::string& path) {
  if constexpr (HasTOMLHook<T>) {
    if (mode == Mode::TOML) return out.UnmarshalTOML(j);
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null() && mode == Mode::JSON) return {};
    if (!j.is_string()) return Mismatch(j, "string", path, mode);
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null() && mode == Mode::JSON) return {};
    if (!j.is_boolean()) return Mismatch(j, "bool", path, mode);
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null() && mode == Mode::JSON) return {};
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return Mismatch(j, "int64", path, mode);
      out = static_cast<T>(j.get<uint64_t>());
    } else if (j.is_number_integer()) {
      out = static_cast<T>(j.get<int64_t>());
    } else {
      return Mismatch(j, "int64", path, mode);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null() && mode == Mode::JSON) return {};
    if (!j.is_number()) return Mismatch(j, "float64", path, mode);
    out = j.get<double>();
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    out.JSON = j.dump();
  } else if constexpr (std::is_same_v<T, LanguageTag>) {
    if (!j.is_string()) return Mismatch(j, "language.Tag", path, mode);
    auto tag = ParseLanguageTag(j.get<std::string>());
    if (!tag) return tag.error();
    out = *tag;
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null() && mode == Mode::JSON) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return Mismatch(j, TypeLabel<T>(), path, mode);
    T fresh;
    fresh.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename IsVector<T>::Elem e{};
      if (auto err = DecodeDoc(j[i], e, mode, base::Sprintf("%s[%d]", path, i))) return err;
      fresh.push_back(std::move(e));
    }
    out = std::move(fresh);
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null() && mode == Mode::JSON) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return Mismatch(j, TypeLabel<T>(), path, mode);
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename IsMap<T>::Elem e{};
      if (auto err = DecodeDoc(it.value(), e, mode, path + "." + it.key())) return err;
      out[it.key()] = std::move(e);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null() && mode == Mode::JSON) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeDoc(j, *out, mode, path);
  } else {
    if (j.is_null() && mode == Mode::JSON) return {};
    if (!j.is_object()) return Mismatch(j, TypeLabel<T>(), path, mode);
    return DecodeFields(j, out, mode, path);
  }
  return {};
}

template <class T>
base::Error DecodeDocument(std::string_view document, T& rec, Mode mode) {
  auto doc = mode == Mode::TOML ? ParseTOML(document) : ParseJSON(document);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Mismatch(*doc, std::string(T::kTypeName), "", mode);
  return DecodeFields(*doc, rec, mode, "");
}

// ---- binding keys and weakly typed texts -------------------------------------------------------

// BindingKeysOf lists the binding keys of rec (only those allowed bare when bareOnly).
template <class T>
void BindingKeysOf(const T& rec, const std::string& path, std::vector<std::string>& out,
                   bool bareOnly = false, bool bare = false) {
  auto visit = [&](const FieldInfo& f, const auto& field) {
    using FT = std::remove_cvref_t<decltype(field)>;
    if (f.Bind.empty() || f.Bind == "-") return;
    std::string key = path.empty() ? std::string(f.Bind) : path + "." + std::string(f.Bind);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool isBare = bare || f.BareEnv;
    if constexpr (requires { FT::kTypeName; }) {
      if (!f.Embedded) {
        BindingKeysOf(field, key, out, bareOnly, isBare);
        return;
      }
    }
    if (!bareOnly || isBare) out.push_back(key);
  };
  T::Fields(rec, visit);
}

template <class T>
base::Error DecodeText(const std::string& key, const std::string& text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = ParseBoolWeak(text);
    if (!v) return base::Errorf("cannot parse '%s' as bool: %w", key, v.error());
    out = *v;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = ParseIntAuto(text);
    if (!v) return base::Errorf("cannot parse '%s' as int: %w", key, v.error());
    out = static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = ParseFloatWeak(text);
    if (!v) return base::Errorf("cannot parse '%s' as float: %w", key, v.error());
    out = *v;
  } else if constexpr (std::is_same_v<T, AnyValue>) {
    out.JSON = nlohmann::json(text).dump();
  } else if constexpr (IsVector<T>::value) {
    T fresh;
    if (!text.empty()) {
      size_t start = 0;
      while (true) {
        const size_t comma = text.find(',', start);
        typename IsVector<T>::Elem e{};
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (auto err = DecodeText(base::Sprintf("%s[%d]", key, fresh.size()), part, e)) return err;
        fresh.push_back(std::move(e));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    out = std::move(fresh);
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeText(key, text, *out);
  } else if constexpr (IsMap<T>::value) {
    return base::Errorf("'%s' expected a map, got 'string'", key);
  } else {
    return base::Errorf("'%s' expected a map, got 'string'", key);
  }
  return {};
}

template <class T>
base::Error DecodeTexts(T& rec, const std::string& path, const std::map<std::string, std::string>& values) {
  base::Error err;
  auto visit = [&](const FieldInfo& f, auto& field) {
    if (err) return;
    using FT = std::remove_cvref_t<decltype(field)>;
    if (f.Bind.empty() || f.Bind == "-") return;
    std::string key = path.empty() ? std::string(f.Bind) : path + "." + std::string(f.Bind);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if constexpr (requires { FT::kTypeName; }) {
      if (!f.Embedded) {
        err = DecodeTexts(field, key, values);
        return;
      }
    }
    auto it = values.find(key);
    if (it == values.end()) return;
    err = DecodeText(key, it->second, field);
  };
  T::Fields(rec, visit);
  return err;
}

// ---- emptiness -----------------------------------------------------------------------------------

template <class T>
bool IsZero(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (std::is_same_v<T, AnyValue>)
    return v.JSON.empty();
  else if constexpr (std::is_same_v<T, LanguageTag>)
    return v.empty();
  else if constexpr (IsVector<T>::value || IsMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else {
    bool zero = true;
    auto visit = [&](const FieldInfo&, const auto& field) { zero = zero && IsZero(field); };
    T::Fields(v, visit);
    return zero;
  }
}

// ---- encrypted fields ----------------------------------------------------------------------------

// FieldSlot is one field of a record as the encrypted-field walk finds it: its declared name, its
// type and where it lives.
struct FieldSlot {
  std::string_view Name;
  const std::type_info* Type;
  std::string (*Label)();
  void* Field;
};

// DecryptRecord walks rec: nested records (by value, through a present optional, or as entries of
// a list) first, then the field's own decrypt_to annotation. Map values are not entered. Returns the joined
// failures of single fields; a fatal table error (type mismatch) ends the walk of this record.
template <class T>
base::Error DecryptRecord(T& rec, const FieldDecryptor& open) {
  const std::string typeName(T::kTypeName);
  // The targets of encrypted fields are looked up by name in this list, so each field type is
  // instantiated once instead of once per pair of fields.
  std::vector<FieldSlot> slots;
  auto collect = [&](const FieldInfo& g, auto& field) {
    using FT = std::remove_cvref_t<decltype(field)>;
    slots.push_back({g.Name, &typeid(FT), &TypeLabel<FT>, &field});
  };
  T::Fields(rec, collect);
  std::vector<base::Error> failures;
  base::Error fatal;
  auto visit = [&](const FieldInfo& f, auto& field) {
    if (fatal) return;
    using FT = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsOptional<FT>::value) {
      if (!field.has_value()) return;
      if constexpr (requires { IsOptional<FT>::Elem::kTypeName; }) {
        if (auto err = DecryptRecord(*field, open)) {
          LogError(base::Sprintf("%s: decrypt struct fail: %v", typeName, err));
          failures.push_back(err);
        }
      }
    } else if constexpr (requires { FT::kTypeName; }) {
      if (auto err = DecryptRecord(field, open)) {
        LogError(base::Sprintf("%s: decrypt struct fail: %v", typeName, err));
        failures.push_back(err);
      }
    } else if constexpr (IsVector<FT>::value) {
      // Records in lists (the Doubao entries of the LLM record) carry encrypted tokens too; left
      // closed they would hand out an empty token.
      if constexpr (requires { IsVector<FT>::Elem::kTypeName; }) {
        for (auto& e : field) {
          if (auto err = DecryptRecord(e, open)) {
            LogError(base::Sprintf("%s: decrypt struct fail: %v", typeName, err));
            failures.push_back(err);
          }
        }
      }
    }
    if (f.DecryptTo.empty() || f.DecryptTo == "-") return;
    // Find the target by its declared name in the same record.
    const FieldSlot* target = nullptr;
    for (const auto& s : slots) {
      if (s.Name == f.DecryptTo) {
        target = &s;
        break;
      }
    }
    if (!target) {
      LogWarning(base::Sprintf("%s: target field %s does not exist", typeName, f.DecryptTo));
      return;
    }
    if (*target->Type != typeid(FT)) {
      fatal = base::Errorf("%s: target field type mismatch: %s != %s", typeName, TypeLabel<FT>(),
                           target->Label());
    } else if constexpr (std::is_same_v<FT, std::string>) {
      if (field.empty()) return;
      auto plain = open(field);
      if (!plain) {
        LogError(
            base::Sprintf("%s: target field %s Decrypt error: %v", typeName, f.DecryptTo, plain.error()));
        failures.push_back(
            base::Errorf("%s: target field %s Decrypt error: %w", typeName, f.DecryptTo, plain.error()));
        return;
      }
      *static_cast<std::string*>(target->Field) = std::move(*plain);
    } else if constexpr (IsVector<FT>::value) {
      LogWarning(base::Sprintf("%s: target field %s is not []byte type", typeName, f.DecryptTo));
    } else {
      LogWarning(base::Sprintf("%s: target field %s is not supported to Decrypt", typeName, f.DecryptTo));
    }
  };
  T::Fields(rec, visit);
  if (fatal) return fatal;
  return base::Join(std::move(failures));
}

}  // namespace rer_over::configcenter::configs::codec

#define CONFIG_RECORD_IMPL(T)                                                                     \
  std::shared_ptr<::rer_over::configcenter::configs::DefaultValue> T::Default() const {           \
    return std::make_shared<T>(T::Defaults());                                                    \
  }                                                                                               \
  ::base::Error T::DecodeTOML(std::string_view document) {                                        \
    return ::rer_over::configcenter::configs::codec::DecodeDocument(                              \
        document, *this, ::rer_over::configcenter::configs::codec::Mode::TOML);                   \
  }                                                                                               \
  ::base::Error T::DecodeJSON(std::string_view document) {                                        \
    return ::rer_over::configcenter::configs::codec::DecodeDocument(                              \
        document, *this, ::rer_over::configcenter::configs::codec::Mode::JSON);                   \
  }                                                                                               \
  std::shared_ptr<::rer_over::configcenter::configs::DefaultValue> T::NewZero() const {           \
    return std::make_shared<T>();                                                                 \
  }                                                                                               \
  std::string T::TypeName() const { return std::string(T::kTypeName); }                           \
  std::vector<std::string> T::BindingKeys() const {                                               \
    std::vector<std::string> keys;                                                                \
    ::rer_over::configcenter::configs::codec::BindingKeysOf(*this, "", keys);                     \
    return keys;                                                                                  \
  }                                                                                               \
  std::vector<std::string> T::BareBindingKeys() const {                                           \
    std::vector<std::string> keys;                                                                \
    ::rer_over::configcenter::configs::codec::BindingKeysOf(*this, "", keys, true);               \
    return keys;                                                                                  \
  }                                                                                               \
  ::base::Error T::DecodeStrings(const std::map<std::string, std::string>& values) {              \
    return ::rer_over::configcenter::configs::codec::DecodeTexts(*this, "", values);              \
  }                                                                                               \
  bool T::IsEmpty() const { return ::rer_over::configcenter::configs::codec::IsZero(*this); }     \
  ::base::Error T::DecryptFields(const ::rer_over::configcenter::configs::FieldDecryptor& open) { \
    return ::rer_over::configcenter::configs::codec::DecryptRecord(*this, open);                  \
  }
