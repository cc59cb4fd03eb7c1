// Go-style formatting: Sprintf with the verbs %v %+v %s %d %q %x %X %t %T %f %e %g %c %p %w %%,
// flags (+ - # space 0), width and precision (also *). Texts of the system are written with it.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace base {

class FmtState;
class FmtArg;

// A type with a member `std::string String() const` prints that text for %v and %s.
template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// A type with a member `void Format(base::FmtState&, char verb) const` formats itself.
template <class T>
concept GoFormatter = requires(const T& v, FmtState& f, char verb) { v.Format(f, verb); };

// FmtArg is one argument of Sprintf: a non-owning view of the value. It must not outlive it.
class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, Pointer, List, Map, Custom };
  using CustomFn = void (*)(const void* obj, FmtState& state, char verb);
  using ListFn = std::vector<FmtArg> (*)(const void* obj);
  using MapFn = std::vector<std::pair<FmtArg, FmtArg>> (*)(const void* obj);  // sorted by caller

  FmtArg() : kind_(Kind::Nil) {}
  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}
  FmtArg(bool v) : kind_(Kind::Bool) { u_.b = v; }
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::Int), bits_(sizeof(T) * 8) { u_.i = v; }
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), bits_(sizeof(T) * 8) { u_.u = v; }
  FmtArg(char v) : kind_(Kind::Uint), bits_(8) { u_.u = static_cast<unsigned char>(v); }
  FmtArg(float v) : kind_(Kind::Float), bits_(32) { u_.f = v; }
  FmtArg(double v) : kind_(Kind::Float), bits_(64) { u_.f = v; }
  FmtArg(const char* v) : kind_(v ? Kind::String : Kind::Nil) { if (v) s_ = v; }
  FmtArg(std::string_view v) : kind_(Kind::String), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::String), s_(v) {}
  FmtArg(const Error& v) : kind_(v ? Kind::Error : Kind::Nil) { u_.err = &v; }
  template <class T>
    requires(!std::same_as<std::remove_cv_t<T>, char>)
  FmtArg(T* v) : kind_(v ? Kind::Pointer : Kind::Nil) { u_.ptr = v; }
  template <class T>
  FmtArg(const std::optional<T>& v) : FmtArg() {
    if (v) *this = FmtArg(*v);
  }
  template <class T>
  FmtArg(const std::vector<T>& v) : kind_(Kind::List) {
    u_.obj = &v;
    list_ = [](const void* o) {
      std::vector<FmtArg> out;
      for (const auto& e : *static_cast<const std::vector<T>*>(o)) out.emplace_back(e);
      return out;
    };
  }
  // Taken by reference: the span object itself must outlive the call.
  template <class T, size_t N>
  FmtArg(const std::span<T, N>& v) : kind_(Kind::List) {
    u_.obj = &v;
    list_ = [](const void* o) {
      std::vector<FmtArg> out;
      for (const auto& e : *static_cast<const std::span<T, N>*>(o)) out.emplace_back(e);
      return out;
    };
  }
  template <class K, class V, class C, class A>
  FmtArg(const std::map<K, V, C, A>& m) : kind_(Kind::Map) {
    u_.obj = &m;
    map_ = [](const void* o) {
      std::vector<std::pair<FmtArg, FmtArg>> out;
      for (const auto& [k, v] : *static_cast<const std::map<K, V, C, A>*>(o)) out.emplace_back(k, v);
      return out;
    };
  }
  template <Stringer T>
    requires(!std::convertible_to<T, std::string_view> && !GoFormatter<T>)
  FmtArg(const T& v) : kind_(Kind::Custom), s_(typeNameOf<T>()) {
    u_.obj = &v;
    custom_ = [](const void* o, FmtState& f, char verb) {
      StringerFormat(static_cast<const T*>(o)->String(), f, verb);
    };
  }
  template <GoFormatter T>
  FmtArg(const T& v) : kind_(Kind::Custom), s_(typeNameOf<T>()) {
    u_.obj = &v;
    custom_ = [](const void* o, FmtState& f, char verb) { static_cast<const T*>(o)->Format(f, verb); };
  }
  // Custom formatting of any object through a function.
  static FmtArg Custom(const void* obj, CustomFn fn, std::string_view type_name = "") {
    FmtArg a;
    a.kind_ = Kind::Custom;
    a.u_.obj = obj;
    a.custom_ = fn;
    a.s_ = type_name;
    return a;
  }

  Kind kind() const { return kind_; }
  int bits() const { return bits_; }
  bool AsBool() const { return u_.b; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsFloat() const { return u_.f; }
  std::string_view AsString() const { return s_; }
  const Error& AsError() const { return *u_.err; }
  const void* AsPointer() const { return u_.ptr; }
  std::vector<FmtArg> AsList() const { return list_(u_.obj); }
  std::vector<std::pair<FmtArg, FmtArg>> AsMap() const { return map_(u_.obj); }
  void FormatCustom(FmtState& f, char verb) const { custom_(u_.obj, f, verb); }
  std::string_view CustomTypeName() const { return s_; }

 private:
  static void StringerFormat(const std::string& text, FmtState& f, char verb);
  // The readable C++ name of T, made once per type, for %T.
  template <class T>
  static std::string_view typeNameOf() {
    static const std::string name = DemangleTypeName(typeid(T).name());
    return name;
  }

  Kind kind_;
  int bits_ = 64;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const Error* err;
    const void* ptr;
    const void* obj;
  } u_{};
  std::string_view s_;
  ListFn list_ = nullptr;
  MapFn map_ = nullptr;
  CustomFn custom_ = nullptr;
};

// FmtState is what a custom formatter writes to: the flags of the verb being printed and the output.
class FmtState {
 public:
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  std::optional<int> width, precision;
  std::string* out = nullptr;

  void Write(std::string_view s) { out->append(s); }
  // Pad writes s padded to the width according to the flags.
  void Pad(std::string_view s);
  // Print formats a nested value with the current verb and flags.
  void Print(const FmtArg& arg, char verb);
};

// Sprintf formats according to a format with Go's verbs.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> a{FmtArg(args)...};
  return SprintfArgs(format, a);
}

// Errorf formats like Sprintf; every %w operand becomes a wrapped cause of the returned error.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<FmtArg, sizeof...(A)> a{FmtArg(args)...};
  return ErrorfArgs(format, a);
}

// Sprint formats with %v, adding a space between operands when neither is a string.
std::string SprintArgs(std::span<const FmtArg> args);
template <class... A>
std::string Sprint(const A&... args) {
  const std::array<FmtArg, sizeof...(A)> a{FmtArg(args)...};
  return SprintArgs(a);
}

// Sprintln formats with %v, a space between every two operands and a line feed at the end.
std::string SprintlnArgs(std::span<const FmtArg> args);
template <class... A>
std::string Sprintln(const A&... args) {
  const std::array<FmtArg, sizeof...(A)> a{FmtArg(args)...};
  return SprintlnArgs(a);
}

// Quote returns s as a double-quoted literal with Go's escapes (\a \b \f \n \r \t \v \\ \",
// \xHH for invalid UTF-8, \uHHHH / \UHHHHHHHH for non-printable runes).
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// QuoteRune returns r as a single-quoted literal ('a', '\n').
std::string QuoteRune(char32_t r);

}  // namespace base
