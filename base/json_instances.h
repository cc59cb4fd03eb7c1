// The JSON document types, compiled once. Every unit that includes this header (the precompiled
// headers of the tree do) uses the instances that json_instances.cpp defines instead of compiling
// the document types, their parser for string input and their writer again: each of those costs
// seconds a unit in an unoptimised, sanitized build.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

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

#define QUILLO_JSON_EXTERN(...) extern template __VA_ARGS__;
QUILLO_JSON_INSTANCES(QUILLO_JSON_EXTERN)
#undef QUILLO_JSON_EXTERN
