#include "testsupport/pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>

namespace testsupport {
namespace {

// compiled gives the pattern compiled, or null after failing the test that gave it.
std::unique_ptr<RE2> compiled(std::string_view pattern) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re->ok()) {
    ADD_FAILURE() << "bad pattern \"" << pattern << "\": " << re->error();
    return nullptr;
  }
  return re;
}

// groups runs the pattern once over text from pos, anchored as asked, and gives its groups; the
// whole match lands in whole.
std::optional<std::vector<std::string>> groups(const RE2& re, std::string_view text, size_t pos,
                                               RE2::Anchor anchor, re2::StringPiece* whole = nullptr) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(n + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), anchor, found.data(), n + 1))
    return std::nullopt;
  if (whole) *whole = found[0];
  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 1; i <= n; ++i) out.emplace_back(found[i].data() ? std::string(found[i]) : std::string());
  return out;
}

}  // namespace

bool Matches(std::string_view text, std::string_view pattern) { return Captures(text, pattern).has_value(); }

bool Contains(std::string_view text, std::string_view pattern) {
  return FindCaptures(text, pattern).has_value();
}

std::optional<std::vector<std::string>> Captures(std::string_view text, std::string_view pattern) {
  auto re = compiled(pattern);
  if (!re) return std::nullopt;
  return groups(*re, text, 0, RE2::ANCHOR_BOTH);
}

std::optional<std::vector<std::string>> FindCaptures(std::string_view text, std::string_view pattern) {
  auto re = compiled(pattern);
  if (!re) return std::nullopt;
  return groups(*re, text, 0, RE2::UNANCHORED);
}

std::vector<std::vector<std::string>> FindAll(std::string_view text, std::string_view pattern) {
  std::vector<std::vector<std::string>> all;
  auto re = compiled(pattern);
  if (!re) return all;
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece whole;
    auto got = groups(*re, text, pos, RE2::UNANCHORED, &whole);
    if (!got) break;
    all.push_back(std::move(*got));
    const size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    pos = whole.empty() ? end + 1 : end;  // an empty match moves on by one character
  }
  return all;
}

std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view rewrite) {
  std::string out(text);
  auto re = compiled(pattern);
  if (!re) return out;
  RE2::GlobalReplace(&out, *re, re2::StringPiece(rewrite.data(), rewrite.size()));
  return out;
}

}  // namespace testsupport
