// Value is the dynamic value of a log field: text, integers, floats, booleans, errors, nested maps,
// lists, nil, and function values (which the logger refuses as fields).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/shared_text.h"

namespace rer_over::pkg::logs {

class Value {
 public:
  using Map = std::map<std::string, Value, std::less<>>;
  using List = std::vector<Value>;
  // Function marks a value that is a function; it prints as "<func>" and cannot be encoded.
  struct Function {
    friend bool operator==(const Function&, const Function&) = default;
  };

  enum class Kind { Nil, String, Int, Uint, Float, Bool, Error, Map, List, Function };

  // The constructors and the copy, move and destructor are compiled once, in value.cpp: a log
  // call is in nearly every unit, and the variant's members inlined in each cost more to compile
  // than a call costs to run.
  Value();
  Value(std::nullptr_t);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  // Shared text (an event's id) is logged as the text it holds.
  Value(const base::SharedText& s) : Value(s.str()) {}
  // A single character is kept as a one-character text.
  Value(char c);
  Value(bool b);
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) Value(T i) : Value(IntTag{}, static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : Value(UintTag{}, static_cast<uint64_t>(u)) {}
  Value(double f);
  Value(float f);
  // An empty error is nil.
  Value(const base::Error& err);
  Value(Map m);
  Value(List l);
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::vector<T>& items)
      : Value(List(items.begin(), items.end())) {}
  template <class T, class C>
  requires std::constructible_from<Value, const T&> Value(const std::map<std::string, T, C>& m)
      : Value(Map(m.begin(), m.end())) {}
  Value(Function);
  template <class R, class... A>
  Value(R (*)(A...)) : Value(Function{}) {}
  // std::function, lambdas and other callable objects count as functions too.
  template <class F>
  requires(std::is_class_v<F>&& requires { &F::operator(); }) Value(const F&) : Value(Function{}) {}

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index() <= 4 ? v_.index() : v_.index() - 1); }
  bool IsNil() const { return v_.index() == 0; }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsError() const { return std::holds_alternative<base::Error>(v_); }
  bool IsMap() const { return std::holds_alternative<std::shared_ptr<const Map>>(v_); }
  bool IsFunction() const { return std::holds_alternative<Function>(v_); }

  // Accessors; each expects the matching kind.
  const std::string& AsString() const { return std::get<std::string>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const;
  bool IsFloat32() const { return std::holds_alternative<float>(v_); }
  bool AsBool() const { return std::get<bool>(v_); }
  const base::Error& AsError() const { return std::get<base::Error>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }

  // Text is the default text form (%v): text as it is, an error as its text, numbers in
  // decimal, "map[k:v ...]", "[a b]", "<nil>".
  std::string Text() const;

  // Arg views the value as a Sprintf operand; the value must outlive it.
  base::FmtArg Arg() const;
  // Format lets nested values print through Sprintf.
  void Format(base::FmtState& f, char verb) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct IntTag {};
  struct UintTag {};
  Value(IntTag, int64_t i);
  Value(UintTag, uint64_t u);

  std::variant<std::monostate, std::string, int64_t, uint64_t, double, float, bool, base::Error,
               std::shared_ptr<const Map>, std::shared_ptr<const List>, Function>
      v_;
};

}  // namespace rer_over::pkg::logs

// The containers of values are compiled once, in value.cpp.
extern template class std::vector<rer_over::pkg::logs::Value>;
extern template class std::map<std::string, rer_over::pkg::logs::Value, std::less<>>;

namespace rer_over::pkg::logs {

// Fields is the unit in which log fields are collected. A published map is never changed: every
// addition builds a new one.
class Fields : public std::map<std::string, Value, std::less<>> {
 public:
  using std::map<std::string, Value, std::less<>>::map;
  // WithValues returns a new map with these entries plus the pairs of the key/value list.
  Fields WithValues(const std::vector<Value>& kvs) const;
};

// KVs is a key/value list: element 2i is a key, element 2i+1 its value. Pairs whose key is not a
// text are skipped, an odd last element is ignored, a later pair wins over an earlier one.
using KVs = std::vector<Value>;

// ForEachPair walks the pairs of a key/value list by the rule above.
void ForEachPair(const KVs& kvs, const std::function<void(const std::string&, const Value&)>& fn);

}  // namespace rer_over::pkg::logs
