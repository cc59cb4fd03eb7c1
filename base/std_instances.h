// The standard library's string types and the containers of them most units use, compiled once.
// For the language version this tree is built with, the library's headers declare no compiled
// copies of the string members (and never of string_view's, nor of any container's), so every
// unit compiles and emits each member it uses: several megabytes of identical code in an
// unoptimised, sanitized build. Every unit that includes this header (the precompiled headers of
// the tree do) uses the members that std_instances.cpp defines instead; inlining in an optimised
// build is unaffected.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

extern template class std::basic_string<char>;
extern template class std::basic_string_view<char>;
extern template class std::vector<std::string>;
extern template class std::map<std::string, std::string>;
extern template class std::expected<std::string, base::Error>;
