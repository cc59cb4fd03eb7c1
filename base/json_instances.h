// The JSON document types, compiled once. Every unit that includes this header (the precompiled
// headers of the tree do) uses the instances that json_instances.cpp defines instead of compiling
// the document types, their parser for string input and their writer again: each of those costs
// seconds a unit in an unoptimised, sanitized build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The library's two string literals ("..."_json and "..."_json_pointer) are inline functions, so
// every unit that includes it instantiates what their bodies call (the parser of character
// pointers with its lexer and handlers, the JSON Pointer type), whether or not it uses them: most
// of a second a unit in an unoptimised build, for literals the tree never uses. So the header is
// read with each literal declared under another name and its body made a function template that
// nothing instantiates; "..."_json does not compile after this header (base::json::Parse is the
// tree's parse), and neither name is brought into the global namespace.
#undef JSON_USE_GLOBAL_UDLS
#define JSON_USE_GLOBAL_UDLS 0
#define _json                                                                                   \
  _json_left_out(const char*, std::size_t);                                                     \
  template <class>                                                                              \
  nlohmann::json quillo_unused_json_literal
#define _json_pointer                                                                           \
  _json_pointer_left_out(const char*, std::size_t);                                             \
  template <class>                                                                              \
  nlohmann::json::json_pointer quillo_unused_json_pointer_literal
#include <nlohmann/json.hpp>
#undef _json
#undef _json_pointer

// QUILLO_JSON_INSTANCES(X) lists the instances; X receives each as a class declaration.
#define QUILLO_JSON_INSTANCES(X)                                                                \
  X(class nlohmann::basic_json<>)                                                               \
  X(class nlohmann::basic_json<nlohmann::ordered_map>)                                          \
  X(class nlohmann::detail::serializer<nlohmann::json>)                                         \
  X(class nlohmann::detail::serializer<nlohmann::ordered_json>)                                 \
  X(class nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                                \
  X(class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>)                        \
  X(class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)                       \
  X(class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>)               \
  X(class nlohmann::detail::parser<nlohmann::json, QUILLO_JSON_STRING_INPUT>)                   \
  X(class nlohmann::detail::parser<nlohmann::json, QUILLO_JSON_POINTER_INPUT>)                  \
  X(class nlohmann::detail::parser<nlohmann::ordered_json, QUILLO_JSON_STRING_INPUT>)           \
  X(class nlohmann::detail::parser<nlohmann::ordered_json, QUILLO_JSON_POINTER_INPUT>)          \
  X(class nlohmann::detail::lexer<nlohmann::json, QUILLO_JSON_STRING_INPUT>)                    \
  X(class nlohmann::detail::lexer<nlohmann::json, QUILLO_JSON_POINTER_INPUT>)                   \
  X(class nlohmann::detail::lexer<nlohmann::ordered_json, QUILLO_JSON_STRING_INPUT>)            \
  X(class nlohmann::detail::lexer<nlohmann::ordered_json, QUILLO_JSON_POINTER_INPUT>)

// The inputs parse() adapts: a std::string (and what converts to one), and characters by pointer
// (a literal, a std::string_view).
#define QUILLO_JSON_STRING_INPUT nlohmann::detail::iterator_input_adapter<std::string::const_iterator>
#define QUILLO_JSON_POINTER_INPUT nlohmann::detail::iterator_input_adapter<const char*>

// QUILLO_JSON_UNUSED(J) lists the members of document type J that the tree does not use and that
// the instances above therefore leave out: the binary formats (CBOR, MessagePack, UBJSON, BJData,
// BSON), the JSON Pointer look-ups, flatten/unflatten and JSON Patch. Each is declared here as a
// specialisation that nothing defines, so the one compile of the documents skips its code (a third
// of it); a unit that calls one fails to link, naming it. To use one, take its line out: the
// instances then compile it again.
#define QUILLO_JSON_UNUSED(J)                                                                      \
  template <> std::vector<std::uint8_t> J::to_cbor(const J&);                                      \
  template <> void J::to_cbor(const J&, nlohmann::detail::output_adapter<std::uint8_t>);           \
  template <> void J::to_cbor(const J&, nlohmann::detail::output_adapter<char>);                   \
  template <> std::vector<std::uint8_t> J::to_msgpack(const J&);                                   \
  template <> void J::to_msgpack(const J&, nlohmann::detail::output_adapter<std::uint8_t>);        \
  template <> void J::to_msgpack(const J&, nlohmann::detail::output_adapter<char>);                \
  template <> std::vector<std::uint8_t> J::to_ubjson(const J&, bool, bool);                        \
  template <> void J::to_ubjson(const J&, nlohmann::detail::output_adapter<std::uint8_t>, bool, bool); \
  template <> void J::to_ubjson(const J&, nlohmann::detail::output_adapter<char>, bool, bool);     \
  template <> std::vector<std::uint8_t> J::to_bjdata(const J&, bool, bool);                        \
  template <> void J::to_bjdata(const J&, nlohmann::detail::output_adapter<std::uint8_t>, bool, bool); \
  template <> void J::to_bjdata(const J&, nlohmann::detail::output_adapter<char>, bool, bool);     \
  template <> std::vector<std::uint8_t> J::to_bson(const J&);                                      \
  template <> void J::to_bson(const J&, nlohmann::detail::output_adapter<std::uint8_t>);           \
  template <> void J::to_bson(const J&, nlohmann::detail::output_adapter<char>);                   \
  template <> J J::from_cbor(nlohmann::detail::span_input_adapter&&, bool, bool, J::cbor_tag_handler_t); \
  template <> J J::from_msgpack(nlohmann::detail::span_input_adapter&&, bool, bool);               \
  template <> J J::from_ubjson(nlohmann::detail::span_input_adapter&&, bool, bool);                \
  template <> J J::from_bson(nlohmann::detail::span_input_adapter&&, bool, bool);                  \
  template <> J::reference J::operator[](const J::json_pointer&);                                  \
  template <> J::const_reference J::operator[](const J::json_pointer&) const;                      \
  template <> J::reference J::at(const J::json_pointer&);                                          \
  template <> J::const_reference J::at(const J::json_pointer&) const;                              \
  template <> bool J::contains(const J::json_pointer&) const;                                      \
  template <> J J::flatten() const;                                                                \
  template <> J J::unflatten() const;                                                              \
  template <> void J::patch_inplace(const J&);                                                     \
  template <> J J::patch(const J&) const;                                                          \
  template <> J J::diff(const J&, const J&, const std::string&);                                   \
  template <> void J::merge_patch(const J&);
QUILLO_JSON_UNUSED(nlohmann::json)
QUILLO_JSON_UNUSED(nlohmann::ordered_json)
#undef QUILLO_JSON_UNUSED

#define QUILLO_JSON_EXTERN(...) extern template __VA_ARGS__;
QUILLO_JSON_INSTANCES(QUILLO_JSON_EXTERN)
#undef QUILLO_JSON_EXTERN
