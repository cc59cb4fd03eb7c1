#include "adk/sandbox/domain/path_uri.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/fmt.h"
#include "base/utf8.h"
#include "rer-over/pkg/libicu/libicu.h"

namespace adk::sandbox::domain {

namespace {

bool isWindows(std::string_view convention) { return convention == ConventionWindows; }

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isSeparator(char c, std::string_view convention) {
  return c == '/' || (isWindows(convention) && c == '\\');
}

// lowerComponent is the full Unicode lower-case mapping of a component. A text that is not valid
// UTF-8 has only its ASCII letters lowered: two different invalid spellings must not compare equal.
std::string lowerComponent(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || !base::utf8::Valid(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return rer_over::pkg::libicu::ToLower(s);
}

// firstRunes are the first n code points of s (fewer when s is shorter).
std::vector<char32_t> firstRunes(std::string_view s, size_t n) {
  std::vector<char32_t> out;
  while (!s.empty() && out.size() < n) {
    auto d = base::utf8::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(std::max<size_t>(d.size, 1));
  }
  return out;
}

bool equalFoldRunes(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (u_foldCase(static_cast<UChar32>(a[i]), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(b[i]), U_FOLD_CASE_DEFAULT))
      return false;
  }
  return true;
}

bool isAbsoluteNative(std::string_view text, std::string_view convention) {
  if (!isWindows(convention)) return !text.empty() && text[0] == '/';
  if (text.size() >= 3 && isASCIILetter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\'))
    return true;
  return text.starts_with("\\\\") || text.starts_with("//");
}

std::vector<std::string_view> splitPieces(std::string_view text, std::string_view convention) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isSeparator(text[i], convention)) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::string Separator(std::string_view convention) { return isWindows(convention) ? "\\" : "/"; }

PathConvention HostConvention() { return std::string(ConventionPosix); }

PathURI::rep& PathURI::mut() {
  if (!r_) {
    r_ = std::make_shared<rep>();
  } else if (r_.use_count() > 1) {
    r_ = std::make_shared<rep>(*r_);
  }
  return *r_;
}

PathURI PathURI::Opaque(std::string raw, PathConvention convention) {
  PathURI p;
  rep& m = p.mut();
  m.convention = std::move(convention);
  m.opaque = true;
  m.raw = std::move(raw);
  return p;
}

base::Result<PathURI> NewPathURI(std::string_view text, std::string_view convention) {
  if (text.empty()) return std::unexpected(base::New("path must not be empty"));
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(base::New("path must not contain NUL"));
  if (!isAbsoluteNative(text, convention))
    return std::unexpected(base::Errorf("path must be absolute: %q", text));
  PathURI p;
  PathURI::rep& m = p.mut();
  m.convention = std::string(convention);
  std::string_view rest = text;
  if (isWindows(convention) && (text.starts_with("\\\\") || text.starts_with("//"))) {
    rest = text.substr(2);
    size_t sep = rest.find_first_of("/\\");
    std::string_view host = rest.substr(0, sep);
    m.host = lowerComponent(host);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep);
  }
  const size_t keepAtLeast = isWindows(convention) ? 1 : 0;
  const auto pieces = splitPieces(rest, convention);
  // A path is kept as long as its holder (a profile's entry): its list is no longer than its pieces.
  m.segments.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (m.segments.size() > keepAtLeast) {
        if (m.folded) m.display.pop_back();
        m.segments.pop_back();
      }
      continue;
    }
    p.append(piece);
  }
  return p;
}

base::Result<PathURI> NewHostPathURI(std::string_view text) { return NewPathURI(text, HostConvention()); }

void PathURI::append(std::string_view piece) {
  rep& m = mut();
  std::string compared = isWindows(m.convention) ? lowerComponent(piece) : std::string(piece);
  if (!m.folded && compared != piece) {
    m.folded = true;
    m.display = m.segments;  // the spelling so far is the comparison form
  }
  if (m.folded) m.display.emplace_back(piece);
  m.segments.push_back(std::move(compared));
}

bool operator==(const PathURI& a, const PathURI& b) {
  if (a.r_ == b.r_) return true;
  return a.r().convention == b.r().convention && a.r().host == b.r().host && a.r().segments == b.r().segments &&
         a.Display() == b.Display() && a.r().opaque == b.r().opaque && a.r().raw == b.r().raw;
}

bool PathURI::Equal(const PathURI& o) const {
  if (r().opaque || o.r().opaque) return r().opaque && o.r().opaque && r().raw == o.r().raw && r().convention == o.r().convention;
  return r().convention == o.r().convention && r().host == o.r().host && r().segments == o.r().segments;
}

std::optional<size_t> PathURI::LexicalDepth() const {
  if (r().opaque || IsZero()) return std::nullopt;
  return r().segments.size();
}

bool PathURI::StartsWith(const PathURI& prefix) const {
  if (r().opaque || prefix.r().opaque || IsZero() || prefix.IsZero()) return false;
  if (r().convention != prefix.r().convention || r().host != prefix.r().host) return false;
  if (prefix.r().segments.size() > r().segments.size()) return false;
  return std::equal(prefix.r().segments.begin(), prefix.r().segments.end(), r().segments.begin());
}

bool PathURI::ParentExists() const {
  if (r().opaque || r().segments.empty()) return false;
  return !(isWindows(r().convention) && r().segments.size() <= 1);
}

std::optional<PathURI> PathURI::Parent() const {
  if (!ParentExists()) return std::nullopt;
  PathURI p = *this;
  rep& m = p.mut();
  m.segments.pop_back();
  if (m.folded) m.display.pop_back();
  return p;
}

base::Result<PathURI> PathURI::Join(std::string_view text) const {
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(base::New("path must not contain NUL"));
  if (text.empty()) return *this;
  if (r().opaque) return std::unexpected(base::Errorf("cannot join onto an opaque path %q", r().raw));
  if (isAbsoluteNative(text, r().convention)) return NewPathURI(text, r().convention);
  std::string_view rest = text;
  if (isWindows(r().convention) && rest.size() >= 2 && isASCIILetter(rest[0]) && rest[1] == ':') {
    if (Display().empty() || !equalFoldRunes(firstRunes(Display().front(), 2), firstRunes(rest, 2)))
      return std::unexpected(base::Errorf("relative path %q targets a different drive", text));
    rest.remove_prefix(2);
  }
  PathURI p = *this;
  for (std::string_view piece : splitPieces(rest, r().convention)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (auto parent = p.Parent()) p = std::move(*parent);
      continue;
    }
    p.append(piece);
  }
  return p;
}

base::Result<PathURI> PathURI::JoinDescendant(std::string_view text) const {
  auto joined = Join(text);
  if (!joined) return joined;
  if (text.starts_with('/') || (isWindows(r().convention) && text.starts_with('\\')))
    return std::unexpected(base::Errorf("path %q must be a descendant", text));
  if (!joined->StartsWith(*this)) return std::unexpected(base::Errorf("path %q escapes its base", text));
  return joined;
}

std::optional<std::string> PathURI::RelativePathFrom(const PathURI& base) const {
  if (Equal(base)) return std::string();
  if (!StartsWith(base)) return std::nullopt;
  std::string out;
  const std::string sep = Separator(r().convention);
  const std::vector<std::string>& display = Display();
  for (size_t i = base.r().segments.size(); i < display.size(); ++i) {
    if (!out.empty()) out += sep;
    out += display[i];
  }
  return out;
}

std::string PathURI::Base() const {
  if (r().opaque || r().segments.empty()) return {};
  return Display().back();
}

std::string PathURI::Native() const {
  if (IsZero()) return {};
  if (r().opaque) return r().raw;
  const std::vector<std::string>& shown = Display();
  // The text is made in one allocation at most: the maps and plans of a sandbox ask for the
  // native text of thousands of paths, many times each.
  size_t size = shown.size();
  for (const auto& c : shown) size += c.size();
  if (!isWindows(r().convention)) {
    if (shown.empty()) return "/";
    std::string out;
    out.reserve(size);
    for (const auto& c : shown) out.append(1, '/').append(c);
    return out;
  }
  auto joined = [&shown, size] {
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < shown.size(); ++i) {
      if (i > 0) out += '\\';
      out += shown[i];
    }
    return out;
  };
  if (!r().host.empty()) return shown.empty() ? "\\\\" + r().host : "\\\\" + r().host + "\\" + joined();
  if (shown.empty()) return {};
  if (shown.size() == 1 && shown[0].size() == 2 && shown[0][1] == ':') return shown[0] + "\\";
  return joined();
}

std::vector<std::string> NativePaths(const std::vector<PathURI>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(p.Native());
  return out;
}

void AppendUniqueURI(std::vector<PathURI>& list, const PathURI& path) {
  for (const auto& have : list) {
    if (have.Equal(path)) return;
  }
  list.push_back(path);
}

void SortURIs(std::vector<PathURI>& list) {
  // Each text made once, not twice for every comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) keys.emplace_back(list[i].Native(), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PathURI> sorted;
  sorted.reserve(list.size());
  for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
  list = std::move(sorted);
}

}  // namespace adk::sandbox::domain
