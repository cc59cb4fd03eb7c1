// The standard library's string types, compiled once. For the language version this tree is
// built with, the library's headers declare no compiled copies of the string members (and never
// of string_view's), so every unit compiles and emits each member it uses: several megabytes of
// identical code in an unoptimised, sanitized build. Every unit that includes this header (the
// precompiled headers of the tree do) uses the members that std_instances.cpp defines instead;
// inlining in an optimised build is unaffected.
#pragma once

#include <string>
#include <string_view>

extern template class std::basic_string<char>;
extern template class std::basic_string_view<char>;
