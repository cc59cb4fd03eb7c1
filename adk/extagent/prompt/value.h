// Value: what a template reads. A render's data is a Value (most often a Map of keys to values);
// records with named fields are handed to templates as maps of their field names.
//
//   prompt::Value data = prompt::Value::Map{{"output", out}, {"exit_code", 0}, {"cwd_reset", false}};
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace adk::extagent::prompt {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  enum class Kind { Nil, Bool, Int, String, List, Map };

  // The empty value: a null reference, or a key the data lacks.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : v_(int64_t(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  Kind kind() const { return Kind(v_.index()); }
  bool IsNil() const { return kind() == Kind::Nil; }
  // The accessors give nullptr for a value of another kind.
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const int64_t* Int() const { return std::get_if<int64_t>(&v_); }
  const std::string* String() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const {
    auto p = std::get_if<std::shared_ptr<const List>>(&v_);
    return p ? p->get() : nullptr;
  }
  const Map* AsMap() const {
    auto p = std::get_if<std::shared_ptr<const Map>>(&v_);
    return p ? p->get() : nullptr;
  }

  // Truth as conditions see it: false, 0, "", an empty list or map and nil are false.
  bool Truth() const;
  // Field is the value under a map key; nil for a key the map lacks or a value that is no map.
  const Value& Field(std::string_view key) const;
  // KindName names the kind in error texts ("int", "string", ...).
  std::string_view KindName() const;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      v_;
};

// PrintValue writes a value the way the templates print it: lists as "[a b]", maps as "map[k:v]", nil as
// nil_text (the templates print nothing; the client's decoded JSON prints "<nil>").
void PrintValue(const Value& v, std::string& out, std::string_view nil_text = {});

}  // namespace adk::extagent::prompt
