// Regular expressions for tests, in RE2's syntax (\d, (?:...), {m,n}; no back-references): whether
// a text matches a pattern, what its groups caught, every match of it, and a text with each match
// replaced. They are compiled here once for all tests, instead of the standard library's regular
// expression templates in each test unit that uses one. A pattern that does not compile fails the
// test that gave it and matches nothing.
//
//   EXPECT_TRUE(testsupport::Matches(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
//   auto got = testsupport::Captures(path, R"(images_([0-9a-f]{8})_1)");  // got->at(0): the hex
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Matches says whether the whole text matches the pattern.
bool Matches(std::string_view text, std::string_view pattern);

// Contains says whether a part of the text matches the pattern.
bool Contains(std::string_view text, std::string_view pattern);

// Captures gives the pattern's groups (the first group first) when the whole text matches it.
std::optional<std::vector<std::string>> Captures(std::string_view text, std::string_view pattern);

// FindCaptures gives the groups of the pattern's first match in the text.
std::optional<std::vector<std::string>> FindCaptures(std::string_view text, std::string_view pattern);

// FindAll gives the groups of each match in the text, from left to right, matches not overlapping.
std::vector<std::vector<std::string>> FindAll(std::string_view text, std::string_view pattern);

// ReplaceAll gives the text with each match replaced by the rewrite, in which \1 to \9 stand for
// the groups and \0 for the whole match.
std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view rewrite);

}  // namespace testsupport
