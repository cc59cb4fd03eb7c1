#include "nex/fulllink/pkg/sanitizer/sanitizer.h"

#include <re2/re2.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace nex::fulllink::pkg::sanitizer {
namespace {

// findBytes is a byte search (glibc's memmem is much faster than a character-by-character find).
size_t findBytes(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at ? static_cast<size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
}

bool anyTrigger(std::string_view line, const std::vector<std::string>& triggers) {
  for (const std::string& t : triggers) {
    if (findBytes(line, t) != std::string_view::npos) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isTokenChar(char c) { return isDigit(c) || isLower(c) || isUpper(c) || c == '+' || c == '-'; }

double thresholdOf(std::string_view token) {
  bool digit = false, lower = false, upper = false, sign = false, nonHexLetter = false;
  for (char c : token) {
    if (isDigit(c)) {
      digit = true;
    } else if (isLower(c)) {
      lower = true;
      nonHexLetter = nonHexLetter || c > 'f';
    } else if (isUpper(c)) {
      upper = true;
      nonHexLetter = nonHexLetter || c > 'F';
    } else {
      sign = true;
    }
  }
  static const double digitsOnly = 0.75 * std::log2(10.0);
  static const double mixedLetters = 0.75 * std::log2(52.0);
  static const double alnum = 0.75 * std::log2(62.0);
  if (digit && !lower && !upper && !sign) return digitsOnly;
  if (!digit && !sign) {
    if (lower != upper) return 999;  // one case only: words, never masked
    return mixedLetters;
  }
  if (digit && !sign && !nonHexLetter) return 3.0;
  if (sign) return 4.5;
  return alnum;
}

void appendMasked(std::string& out, std::string_view bytes, const std::string& mask,
                  const MaskPolicy& policy) {
  int64_t head = std::max(policy.PreserveHead, 0);
  int64_t tail = std::max(policy.PreserveTail, 0);
  const int64_t n = static_cast<int64_t>(bytes.size());
  if (head == 0 && tail == 0) {
    if (n >= 12) {
      head = 3;
      tail = 3;
    } else if (n >= 8) {
      head = 3;
    }
  }
  if (head + tail >= n) head = tail = 0;
  out.append(bytes.substr(0, static_cast<size_t>(head)));
  out.append(policy.Mask.empty() ? mask : policy.Mask);
  out.append(bytes.substr(static_cast<size_t>(n - tail)));
}

std::vector<bool>& triggeredScratch() {
  thread_local std::vector<bool> v;
  return v;
}

bool phonePrefix(std::string_view d) { return d.size() >= 2 && d[0] == '1' && d[1] >= '3' && d[1] <= '9'; }

bool idCardPrefix(std::string_view d) {
  if (d.size() <= 7 || d[0] < '1' || d[0] > '9') return false;
  return d[6] == '2' || (d[6] == '1' && d[7] == '9');
}

}  // namespace

size_t Whitelist::FindProtectedRanges(std::string_view line, std::span<Range> out) const {
  size_t n = 0;
  for (const WhitelistRule& rule : rules_) {
    if (n >= out.size()) break;
    if (!rule.Triggers.empty() && !anyTrigger(line, rule.Triggers)) continue;
    if (rule.ScanFn) {
      n += rule.ScanFn(line, out.subspan(n));
      continue;
    }
    if (!rule.Pattern) continue;
    const re2::RE2& re = *rule.Pattern;
    const int groups = std::min(re.NumberOfCapturingGroups(), 1) + 1;
    re2::StringPiece m[2];
    size_t pos = 0;
    while (n < out.size() && pos <= line.size() &&
           re.Match(line, pos, line.size(), re2::RE2::UNANCHORED, m, groups)) {
      const re2::StringPiece& g = groups > 1 ? m[1] : m[0];
      if (g.data()) {
        out[n++] = Range{g.data() - line.data(), g.data() - line.data() + static_cast<int64_t>(g.size())};
      }
      const size_t end = static_cast<size_t>(m[0].data() - line.data()) + m[0].size();
      pos = m[0].empty() ? end + 1 : end;
    }
  }
  return n;
}

size_t ScanJSONProtectedValues(std::string_view line, std::span<Range> out) {
  static constexpr std::string_view prefixes[] = {R"("traceid":")", R"("spanid":")", R"("request_id":")",
                                                  R"("x-request-id":")"};
  constexpr size_t kPrefixes = std::size(prefixes);
  // One pass over the quotes finds the occurrences of all four prefixes; they are reported in the
  // order of the prefixes, each prefix's occurrences in line order.
  std::array<std::array<Range, MaxProtectedRanges>, kPrefixes> found;
  std::array<size_t, kPrefixes> counts{};
  std::array<size_t, kPrefixes> nextFrom{};
  size_t pos = 0;
  while (pos < line.size()) {
    const void* q = std::memchr(line.data() + pos, '"', line.size() - pos);
    if (!q) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - line.data());
    for (size_t p = 0; p < kPrefixes; ++p) {
      if (at < nextFrom[p] || counts[p] >= out.size() ||
          line.compare(at, prefixes[p].size(), prefixes[p]) != 0) {
        continue;
      }
      const size_t start = at + prefixes[p].size();
      size_t i = start;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '\\') {
          i += 2;
          continue;
        }
        if (line[i] == '"') {
          closed = true;
          break;
        }
        ++i;
      }
      if (closed && i > start && counts[p] < MaxProtectedRanges) {
        found[p][counts[p]++] = Range{static_cast<int64_t>(start), static_cast<int64_t>(i)};
      }
      nextFrom[p] = start;
    }
    pos = at + 1;
  }
  size_t n = 0;
  for (size_t p = 0; p < kPrefixes; ++p) {
    for (size_t i = 0; i < counts[p] && n < out.size(); ++i) out[n++] = found[p][i];
  }
  return n;
}

Whitelist DefaultWhitelist() {
  WhitelistRule json;
  json.ScanFn = ScanJSONProtectedValues;
  return Whitelist({json});
}

double ShannonEntropy(std::string_view token) {
  if (token.empty()) return 0;
  std::array<uint32_t, 256> counts{};
  for (unsigned char c : token) ++counts[c];
  const double len = static_cast<double>(token.size());
  double h = 0;
  for (uint32_t c : counts) {
    if (c == 0) continue;
    const double p = c / len;
    h -= p * std::log2(p);
  }
  return h;
}

void EntropyDetector::Detect(std::string_view line, std::vector<Span>& spans) const {
  std::array<Range, MaxProtectedRanges> protectedRanges;
  const size_t nProtected = whitelist ? whitelist->FindProtectedRanges(line, protectedRanges) : 0;
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    if (!isTokenChar(line[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && isTokenChar(line[i])) ++i;
    const int64_t s = static_cast<int64_t>(start), e = static_cast<int64_t>(i);
    if (e - s < minLength) continue;
    bool isProtected = false;
    for (size_t r = 0; r < nProtected && !isProtected; ++r) {
      isProtected = protectedRanges[r].Start <= s && protectedRanges[r].End >= e;
    }
    if (isProtected) continue;
    std::string_view token = line.substr(start, i - start);
    if (ShannonEntropy(token) >= thresholdOf(token)) spans.push_back(Span{s, e, {}});
  }
}

std::shared_ptr<EntropyDetector> NewEntropyDetector(std::vector<EntropyDetector::Option> options) {
  auto d = std::make_shared<EntropyDetector>();
  static const Whitelist defaults = DefaultWhitelist();
  d->whitelist = std::make_shared<const Whitelist>(defaults.Copy());
  for (auto& opt : options) {
    if (opt) opt(*d);
  }
  return d;
}

EntropyDetector::Option WithMinLength(int n) {
  return [n](EntropyDetector& d) { d.minLength = n; };
}

EntropyDetector::Option WithWhitelist(Whitelist w) {
  auto shared = std::make_shared<const Whitelist>(std::move(w));
  return [shared](EntropyDetector& d) { d.whitelist = shared; };
}

RegexRule NewRegexRule(std::string_view pattern, MaskPolicy mask, std::vector<std::string> triggers,
                       std::function<bool(std::string_view)> triggerFn) {
  RegexRule r;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (re->ok()) r.pattern.Pattern = std::move(re);
  r.pattern.Mask = std::move(mask);
  r.triggers = std::move(triggers);
  r.triggerFn = std::move(triggerFn);
  return r;
}

RegexDetector::RegexDetector(std::vector<RegexRule> rules) : rules_(std::move(rules)) {
  for (size_t r = 0; r < rules_.size(); ++r) {
    for (const std::string& t : rules_[r].triggers) {
      if (t.empty()) continue;
      byFirstByte_[static_cast<unsigned char>(t[0])].push_back(trigger{t, r});
    }
  }
}

void RegexDetector::Detect(std::string_view line, std::vector<Span>& spans) const {
  // One pass over the line tells which rules' triggers occur in it.
  std::vector<bool>& hit = triggeredScratch();
  hit.assign(rules_.size(), false);
  for (size_t i = 0; i < line.size(); ++i) {
    for (const trigger& t : byFirstByte_[static_cast<unsigned char>(line[i])]) {
      if (!hit[t.rule] && line.compare(i, t.text.size(), t.text) == 0) hit[t.rule] = true;
    }
  }
  for (size_t r = 0; r < rules_.size(); ++r) {
    const RegexRule& rule = rules_[r];
    if (!rule.pattern.Pattern) continue;
    if (!rule.triggers.empty() && !hit[r]) continue;
    if (rule.triggerFn && !rule.triggerFn(line)) continue;
    const re2::RE2& re = *rule.pattern.Pattern;
    const int groups = std::min(re.NumberOfCapturingGroups(), 2) + 1;
    re2::StringPiece m[3];
    size_t pos = 0;
    while (pos <= line.size() && re.Match(line, pos, line.size(), re2::RE2::UNANCHORED, m, groups)) {
      const re2::StringPiece* g = &m[0];
      if (groups > 2 && !m[2].empty()) {
        g = &m[2];
      } else if (groups > 1 && !m[1].empty()) {
        g = &m[1];
      }
      const int64_t s = g->data() - line.data();
      spans.push_back(Span{s, s + static_cast<int64_t>(g->size()), rule.pattern.Mask});
      const size_t end = static_cast<size_t>(m[0].data() - line.data()) + m[0].size();
      pos = m[0].empty() ? end + 1 : end;
    }
  }
}

std::function<bool(std::string_view)> DigitRunTrigger(size_t min, size_t max,
                                                      std::function<bool(std::string_view)> prefix) {
  return [min, max, prefix = std::move(prefix)](std::string_view line) {
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
      if (!isDigit(line[i])) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (i < n && isDigit(line[i])) ++i;
      const size_t len = i - start;
      if (len >= min && len <= max && (!prefix || prefix(line.substr(start, len)))) return true;
    }
    return false;
  };
}

std::vector<RegexRule> DefaultRules() {
  std::vector<RegexRule> rules;
  rules.push_back(NewRegexRule(R"re((?i)((?:password|passwd|pwd)\s*[:=]\s*)([^\s,;"'\x60}{]+))re", {},
                               {"password", "Password", "PASSWORD", "passwd", "Passwd", "pwd", "Pwd"}));
  rules.push_back(NewRegexRule(R"re((?i)([a-z0-9]+://[^:\s]+:)([^@\s]+)(@[^?\s]+))re", {}, {"://"}));
  rules.push_back(
      NewRegexRule(R"re(((?:密码|口令|密钥|秘钥|令牌|凭证)\s*[：:=]\s*)([^\s,;，；"'、\x60}{]+))re", {},
                   {"密码", "口令", "密钥", "秘钥", "令牌", "凭证"}));
  rules.push_back(
      NewRegexRule(R"re(([A-Za-z0-9._%+\-]+)@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re", {"", 2, 2}, {"@"}));
  rules.push_back(NewRegexRule(R"re(\b1[3-9]\d[\s\-]?\d{4}[\s\-]?\d{4}\b)re", {"", 3, 4}, {},
                               DigitRunTrigger(11, 11, phonePrefix)));
  rules.push_back(
      NewRegexRule(R"re(\b[1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)re",
                   {"", 3, 4}, {}, DigitRunTrigger(17, 18, idCardPrefix)));
  rules.push_back(NewRegexRule(R"re(\b\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{4,7}\b)re", {}, {},
                               DigitRunTrigger(16, 19)));
  rules.push_back(
      NewRegexRule(R"re(((?:js_code|auth_code)\s*[=]\s*)([^\s&;"'\x60}{]{16,}))re", {}, {"code="}));
  rules.push_back(NewRegexRule(R"re((session_)([A-Za-z0-9_\-+]{16,}))re", {}, {"session_"}));
  return rules;
}

void NormalizeSpans(std::vector<Span>& spans, int64_t lineLen) {
  for (Span& s : spans) {
    s.Start = std::max<int64_t>(s.Start, 0);
    s.End = std::min(s.End, lineLen);
  }
  std::erase_if(spans, [](const Span& s) { return s.Start >= s.End; });
  if (spans.size() < 2) return;
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.Start != b.Start) return a.Start < b.Start;
    return a.End > b.End;
  });
  size_t cur = 0;
  for (size_t i = 1; i < spans.size(); ++i) {
    Span& c = spans[cur];
    Span& next = spans[i];
    if (next.Start > c.End) {
      if (++cur != i) spans[cur] = std::move(next);
      continue;
    }
    c.End = std::max(c.End, next.End);
    if (c.Mask.Mask.empty() && !next.Mask.Mask.empty()) c.Mask = next.Mask;
  }
  spans.resize(cur + 1);
}

std::string_view DetectorSanitizer::Sanitize(std::string_view line, std::string& scratch) const {
  if (line.empty()) return line;
  thread_local std::vector<Span> spans;
  spans.clear();
  for (const auto& d : detectors_) d->Detect(line, spans);
  NormalizeSpans(spans, static_cast<int64_t>(line.size()));
  if (spans.empty()) return line;
  scratch.clear();
  scratch.reserve(line.size());
  size_t pos = 0;
  for (const Span& s : spans) {
    scratch.append(line.substr(pos, static_cast<size_t>(s.Start) - pos));
    appendMasked(scratch, line.substr(static_cast<size_t>(s.Start), static_cast<size_t>(s.End - s.Start)),
                 mask_, s.Mask);
    pos = static_cast<size_t>(s.End);
  }
  scratch.append(line.substr(pos));
  return scratch;
}

std::shared_ptr<const Sanitizer> Default() {
  static const std::shared_ptr<const Sanitizer> def = std::make_shared<const DetectorSanitizer>(
      std::vector<std::shared_ptr<const Detector>>{NewEntropyDetector(),
                                                   std::make_shared<const RegexDetector>(DefaultRules())},
      "****");
  return def;
}

}  // namespace nex::fulllink::pkg::sanitizer
