// Box holds one JSON document by value without the document type's definition, so that a header
// can declare a record member or a map value of any JSON (a tool's item schema, a model call's
// free arguments) through <nlohmann/json_fwd.hpp> alone: the whole JSON library costs every unit
// that includes it seconds to parse, and only the units that read or write the document include
// it. Copies copy the document; an empty box (default made, or moved from) reads as null.
//
//   struct Property { base::json::Box<nlohmann::ordered_json> Items; };   // in a header
//   p.Items = cards::Object(...);                    // in a .cpp file with <nlohmann/json.hpp>
//   if (!p.Items->is_null()) w.Value(*p.Items);
//
// The record codec (base/json_record.h) codes a box as the document it holds.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The element type of a document's braced list, declared as the library declares it, so that a box
// is braced exactly as its document is ({{"action", "list"}} is an object of one member).
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <typename>
class json_ref;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace base::json {

template <class J>
class Box {
 public:
  Box() noexcept;
  Box(const J& doc);  // NOLINT(google-explicit-constructor): a document is a value
  Box(J&& doc);       // NOLINT(google-explicit-constructor)
  Box(std::initializer_list<nlohmann::detail::json_ref<J>> init);  // NOLINT(google-explicit-constructor)
  // A box of a scalar document: a null, a bool, a number or a text. A document of anything else
  // is made as the document first (a unit that has its definition), then boxed.
  Box(std::nullptr_t);                   // NOLINT(google-explicit-constructor)
  Box(bool v);                           // NOLINT(google-explicit-constructor)
  Box(int v);                            // NOLINT(google-explicit-constructor)
  Box(unsigned v);                       // NOLINT(google-explicit-constructor)
  Box(long v);                           // NOLINT(google-explicit-constructor)
  Box(unsigned long v);                  // NOLINT(google-explicit-constructor)
  Box(long long v);                      // NOLINT(google-explicit-constructor)
  Box(unsigned long long v);             // NOLINT(google-explicit-constructor)
  Box(double v);                         // NOLINT(google-explicit-constructor)
  Box(const char* v);                    // NOLINT(google-explicit-constructor)
  Box(std::string v);                    // NOLINT(google-explicit-constructor)
  Box(std::string_view v);               // NOLINT(google-explicit-constructor)
  Box(const Box& other);
  Box(Box&& other) noexcept;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  // The document; null when the box is empty.
  const J& operator*() const;
  const J* operator->() const { return &**this; }
  // The document to change; an empty box is given a null document first.
  J& operator*();
  J* operator->() { return &**this; }
  operator const J&() const { return **this; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Box& a, const Box& b) { return Equal(a, *b); }
  friend bool operator==(const Box& a, const J& b) { return Equal(a, b); }

 private:
  static bool Equal(const Box& a, const J& b);
  std::unique_ptr<J> doc_;
};

}  // namespace base::json
