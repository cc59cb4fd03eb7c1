// The locale's own names in a started program's environment: what every program the server
// starts with an environment built from exact names (a confined command, velocli under the broker)
// is given of the server's language, and nothing named like it.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace adk::sandbox::pty {

// IsLocaleVariable: key is one of the locale's own names (LANGUAGE, LC_ALL, LC_CTYPE, LC_TIME and
// the C library's other categories), by exact name: LC_API_TOKEN is none. LANG is not among them
// (a name of its own in each list of names passed).
inline bool IsLocaleVariable(std::string_view key) {
  static constexpr std::string_view names[] = {
      "LANGUAGE",    "LC_ALL",   "LC_CTYPE", "LC_NUMERIC", "LC_TIME",      "LC_COLLATE",     "LC_MONETARY",
      "LC_MESSAGES", "LC_PAPER", "LC_NAME",  "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
  return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

}  // namespace adk::sandbox::pty
