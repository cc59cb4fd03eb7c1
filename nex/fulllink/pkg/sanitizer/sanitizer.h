// Masks secrets and personal data in a finished log line: an entropy detector flags long
// random-looking tokens, a rule detector flags credentials, e-mail addresses, mobile, identity-card
// and bank-card numbers, authorisation codes and session identifiers; the flagged byte ranges are
// merged and replaced by a mask that may keep a few bytes at each end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace nex::fulllink::pkg::sanitizer {

struct MaskPolicy {
  std::string Mask;  // empty: the sanitizer's mask
  int PreserveHead = 0;
  int PreserveTail = 0;
};

// Span is a byte range of the line [Start, End) and how to mask it.
struct Span {
  int64_t Start = 0;
  int64_t End = 0;
  MaskPolicy Mask;
};

struct SanitizePattern {
  std::shared_ptr<const re2::RE2> Pattern;
  MaskPolicy Mask;
};

class Sanitizer {
 public:
  virtual ~Sanitizer() = default;
  // Sanitize returns the masked line: either line itself (nothing found, no copy) or a view of
  // scratch, which it fills.
  virtual std::string_view Sanitize(std::string_view line, std::string& scratch) const = 0;
  std::string SanitizeString(std::string_view line) const {
    std::string scratch;
    return std::string(Sanitize(line, scratch));
  }
};

class Detector {
 public:
  virtual ~Detector() = default;
  // Detect appends this detector's spans.
  virtual void Detect(std::string_view line, std::vector<Span>& spans) const = 0;
};

// Range is a protected byte range [Start, End).
struct Range {
  int64_t Start = 0;
  int64_t End = 0;
};
inline constexpr size_t MaxProtectedRanges = 16;

struct WhitelistRule {
  std::shared_ptr<const re2::RE2> Pattern;
  // ScanFn writes ranges into out and returns how many it wrote.
  std::function<size_t(std::string_view line, std::span<Range> out)> ScanFn;
  std::vector<std::string> Triggers;
};

class Whitelist {
 public:
  Whitelist() = default;
  explicit Whitelist(std::vector<WhitelistRule> rules) : rules_(std::move(rules)) {}
  // FindProtectedRanges fills out (up to its size) and returns the count written.
  size_t FindProtectedRanges(std::string_view line, std::span<Range> out) const;
  Whitelist Copy() const { return Whitelist(rules_); }

 private:
  std::vector<WhitelistRule> rules_;
};

// DefaultWhitelist protects the values of "traceid", "spanid", "request_id" and "x-request-id" in a
// JSON line.
Whitelist DefaultWhitelist();
// ScanJSONProtectedValues is the default whitelist's scanner.
size_t ScanJSONProtectedValues(std::string_view line, std::span<Range> out);

double ShannonEntropy(std::string_view token);

class EntropyDetector : public Detector {
 public:
  using Option = std::function<void(EntropyDetector&)>;
  void Detect(std::string_view line, std::vector<Span>& spans) const override;

  int minLength = 16;
  std::shared_ptr<const Whitelist> whitelist;
};
std::shared_ptr<EntropyDetector> NewEntropyDetector(std::vector<EntropyDetector::Option> options = {});
EntropyDetector::Option WithMinLength(int n);
EntropyDetector::Option WithWhitelist(Whitelist w);

struct RegexRule {
  SanitizePattern pattern;
  std::vector<std::string> triggers;
  std::function<bool(std::string_view line)> triggerFn;
};

// NewRegexRule compiles a pattern (RE2 syntax); an invalid pattern gives a rule without a pattern,
// which matches nothing.
RegexRule NewRegexRule(std::string_view pattern, MaskPolicy mask, std::vector<std::string> triggers = {},
                       std::function<bool(std::string_view)> triggerFn = nullptr);

class RegexDetector : public Detector {
 public:
  explicit RegexDetector(std::vector<RegexRule> rules);
  void Detect(std::string_view line, std::vector<Span>& spans) const override;

 private:
  struct trigger {
    std::string text;
    size_t rule;
  };
  std::vector<RegexRule> rules_;
  std::array<std::vector<trigger>, 256> byFirstByte_;
};

// DefaultRules is the default rule set, in order.
std::vector<RegexRule> DefaultRules();

// DigitRunTrigger is true when the line holds a maximal run of ASCII digits whose length lies in
// [min, max] and whose digits the prefix test (if any) accepts.
std::function<bool(std::string_view)> DigitRunTrigger(
    size_t min, size_t max, std::function<bool(std::string_view digits)> prefix = nullptr);

class DetectorSanitizer : public Sanitizer {
 public:
  DetectorSanitizer(std::vector<std::shared_ptr<const Detector>> detectors, std::string mask)
      : detectors_(std::move(detectors)), mask_(std::move(mask)) {}
  std::string_view Sanitize(std::string_view line, std::string& scratch) const override;

 private:
  std::vector<std::shared_ptr<const Detector>> detectors_;
  std::string mask_;
};

// NormalizeSpans clamps, drops empty spans, sorts and merges overlapping or touching ones.
void NormalizeSpans(std::vector<Span>& spans, int64_t lineLen);

// Default is the process's default sanitizer: the entropy detector, then the default rules, mask "****".
std::shared_ptr<const Sanitizer> Default();

}  // namespace nex::fulllink::pkg::sanitizer
