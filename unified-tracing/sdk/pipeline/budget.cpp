#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/pipeline/budget.h"

namespace unified_tracing::sdk::pipeline {

namespace internal {

namespace {

constexpr int64_t kFinalLimitCap = 4096;
constexpr size_t kRatioWindow = 32768;

int64_t len64(std::string_view s) { return static_cast<int64_t>(s.size()); }

int64_t wireLen(const otel::Attribute& a) {
  const auto* s = std::get_if<std::string>(&a.Value);
  return s ? len64(*s) : 0;
}

int64_t base64Len(int64_t n) { return 4 * ((n + 2) / 3); }

bool isToolKey(const std::string& key) { return key == "gen_ai.tool.input" || key == "gen_ai.tool.output"; }

bool isMessagesKey(const std::string& key) {
  return key == "gen_ai.input.messages" || key == "gen_ai.output.messages" || key == "gen_ai.input.message_defs";
}

bool isUncutKey(const std::string& key) {
  return key == "gen_ai.input.message_seq" || key == "gen_ai.conversation.epoch" ||
         key == "gen_ai.storage.message_codec";
}

// toolJSONFitter keeps a tool object's result fields and shrinks them as JSON.
class toolJSONFitter {
 public:
  static std::shared_ptr<toolJSONFitter> New(const std::string& value, std::string_view trimmed) {
    if (trimmed.empty() || trimmed.front() != '{') return nullptr;
    auto first = base::json::FirstValue(trimmed);
    if (!first) return nullptr;
    auto members = base::json::Members(*first);
    if (!members) return nullptr;
    auto f = std::make_shared<toolJSONFitter>();
    f->plain_ = value;
    f->trimmedLen_ = len64(trimmed);
    static constexpr std::string_view kept[] = {"exit_code", "stderr", "stdout", "error", "message", "status"};
    for (const auto& m : *members) {
      if (std::find(std::begin(kept), std::end(kept), m.key) != std::end(kept)) f->obj_[m.key] = std::string(m.value);
    }
    return f;
  }

  Cut fit(int64_t limit) const {
    if (limit >= trimmedLen_) return {plain_, false};
    RawMap m = obj_;  // the fitter stays whole for the next trial
    if (auto s = shrinkJSONValues(m, limit)) return {std::move(*s), true};
    if (auto enc = encodeRawMap(m)) return truncateGenericBytes(*enc, limit);
    return truncateGenericBytes(plain_, limit);
  }

 private:
  std::string plain_;
  int64_t trimmedLen_ = 0;
  RawMap obj_;
};

std::string joinRawArray(const std::vector<std::string>& elems) {
  std::string out = "[";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += ',';
    if (base::json::AppendCompact(out, elems[i])) out += "null";
  }
  out += ']';
  return out;
}

// longestKey is the key of the longest raw value; the smaller key among equals.
std::optional<std::string> longestKey(const RawMap& m) {
  std::optional<std::string> best;
  size_t bestLen = 0;
  for (const auto& [k, v] : m) {
    if (!best || v.size() > bestLen) {
      best = k;
      bestLen = v.size();
    }
  }
  return best;
}

}  // namespace

Cut truncateGenericBytes(std::string_view s, int64_t n) {
  if (n <= 0) return {"", true};
  if (n >= len64(s)) return {std::string(s), false};
  if (n <= len64(CutMarker)) return {truncateRunesToBytes(s, n), true};
  return {truncateRunesToBytes(s, n - len64(CutMarker)) + std::string(CutMarker), true};
}

std::string truncateRunesToBytes(std::string_view s, int64_t n) {
  if (n <= 0) return {};
  if (n >= len64(s)) return std::string(s);
  size_t pos = static_cast<size_t>(n);
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  if (base::utf8::Valid(s.substr(0, pos))) return std::string(s.substr(0, pos));
  return truncateInvalidRunesToBytes(s, n);
}

std::string truncateInvalidRunesToBytes(std::string_view s, int64_t n) {
  std::string out;
  int64_t total = 0;
  while (!s.empty()) {
    const auto d = base::utf8::DecodeRune(s);
    std::string enc;
    base::utf8::AppendRune(enc, d.rune);
    if (total + len64(enc) > n) break;
    total += len64(enc);
    out += enc;
    s.remove_prefix(d.size);
  }
  return out;
}

std::optional<std::string> encodeRawMap(const RawMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    base::json::AppendString(out, k);
    out += ':';
    if (base::json::AppendCompact(out, v)) return std::nullopt;
  }
  out += '}';
  return out;
}

std::optional<std::vector<std::string>> splitJSONArray(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty() || raw.front() != '[' || base::json::Valid(raw)) return std::nullopt;
  std::vector<std::string> out;
  size_t i = 1;
  auto skipSpace = [&] {
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) ++i;
  };
  skipSpace();
  if (i < raw.size() && raw[i] == ']') return out;
  while (i < raw.size()) {
    size_t end = 0;
    auto v = base::json::FirstValue(raw.substr(i), &end);
    if (!v) return std::nullopt;
    out.emplace_back(*v);
    i += end;
    skipSpace();
    if (i < raw.size() && raw[i] == ',') {
      ++i;
      continue;
    }
    break;
  }
  return out;
}

int64_t valueAllowance(const RawMap& m, const std::string& key, int64_t limit) {
  RawMap rest = m;
  rest.erase(key);
  int64_t allowance = 0;
  if (rest.empty()) {
    allowance = limit - len64(key) - 5;
  } else if (auto enc = encodeRawMap(rest)) {
    allowance = limit - len64(*enc) - len64(key) - 4;
  }
  return std::max<int64_t>(allowance, 4);
}

std::optional<std::string> shrinkJSONValues(RawMap& m, int64_t limit) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    return m[a].size() > m[b].size();  // keys come sorted, so equal lengths stay in key order
  });
  for (const auto& k : keys) {
    if (auto enc = encodeRawMap(m); enc && len64(*enc) <= limit) return enc;
    const int64_t allowance = valueAllowance(m, k, limit);
    if (auto shrunk = shrinkJSONValue(m[k], allowance)) {
      m[k] = std::move(*shrunk);
    } else {
      m[k] = base::json::Quote(CutMarker);
    }
  }
  return shrinkJSONValuesToFit(m, limit);
}

std::optional<std::string> shrinkJSONValuesToFit(RawMap& m, int64_t limit) {
  int64_t slack = 0;
  for (int pass = 0; pass < 8; ++pass) {
    auto enc = encodeRawMap(m);
    if (!enc) return std::nullopt;
    if (len64(*enc) <= limit) return enc;
    auto k = longestKey(m);
    if (!k || k->empty()) return std::nullopt;
    slack += (len64(*enc) - limit) + 1;
    const int64_t target = std::max<int64_t>(4, valueAllowance(m, *k, limit) - slack);
    auto shrunk = shrinkJSONValue(m[*k], target);
    if (!shrunk || shrunk->size() >= m[*k].size()) return std::nullopt;
    m[*k] = std::move(*shrunk);
  }
  auto enc = encodeRawMap(m);
  if (enc && len64(*enc) <= limit) return enc;
  return std::nullopt;
}

std::optional<std::string> shrinkJSONValue(const std::string& raw, int64_t limit) {
  const std::string trimmed(base::TrimSpace(raw));
  if (trimmed.empty()) return std::nullopt;
  if (limit >= len64(trimmed)) return raw;
  switch (trimmed.front()) {
    case '"':
      return shrinkJSONString(trimmed, limit);
    case '[':
      return shrinkJSONArray(trimmed, limit);
    case '{':
      return shrinkJSONObject(trimmed, limit);
    default:
      return std::nullopt;  // numbers, true, false and null cannot be shortened
  }
}

std::optional<std::string> shrinkJSONString(const std::string& trimmed, int64_t limit) {
  auto s = base::json::Unquote(trimmed);
  if (!s) return std::nullopt;
  for (int64_t k = limit - 2; k > 0; k -= 8) {
    std::string enc = base::json::Quote(truncateGenericBytes(*s, k).Text);
    if (len64(enc) <= limit) return enc;
  }
  return std::nullopt;
}

std::optional<std::string> shrinkJSONArray(const std::string& trimmed, int64_t limit) {
  auto elems = splitJSONArray(trimmed);
  if (!elems) return std::nullopt;
  for (int pass = 0; pass < 64; ++pass) {
    const std::string enc = joinRawArray(*elems);
    if (len64(enc) <= limit) return enc;
    if (elems->empty()) return std::nullopt;
    size_t longest = 0;
    for (size_t i = 1; i < elems->size(); ++i) {
      if ((*elems)[i].size() > (*elems)[longest].size()) longest = i;
    }
    const int64_t target = std::max<int64_t>(4, len64((*elems)[longest]) - (len64(enc) - limit));
    if (auto shrunk = shrinkJSONValue((*elems)[longest], target)) {
      (*elems)[longest] = std::move(*shrunk);
    } else if (elems->size() >= 2) {
      elems->pop_back();
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> shrinkJSONObject(const std::string& trimmed, int64_t limit) {
  auto members = base::json::Members(trimmed);
  if (!members) return std::nullopt;
  RawMap m;
  for (const auto& mem : *members) m[mem.key] = std::string(mem.value);  // a later duplicate wins
  return shrinkJSONValues(m, limit);
}

Cut truncateToolJSON(const std::string& value, int64_t limit) {
  const std::string_view trimmed = base::TrimSpace(value);
  if (limit >= len64(trimmed)) return {value, false};
  if (auto f = toolJSONFitter::New(value, trimmed)) return f->fit(limit);
  return truncateGenericBytes(value, limit);
}

Cut truncateSystemInstructionsJSON(const std::string& value, int64_t limit) {
  const std::string_view trimmed = base::TrimSpace(value);
  if (limit >= len64(value) || trimmed.empty()) return {value, false};
  if (trimmed.front() == '[') {
    auto doc = base::json::Parse(trimmed);
    if (doc && doc->is_array() &&
        std::all_of(doc->begin(), doc->end(), [](const nlohmann::json& e) { return e.is_object(); })) {
      const int64_t quarter = limit / 4;
      for (auto& e : *doc) {
        nlohmann::json* content = base::json::FindMember(e, "content");
        if (content && content->is_string() && len64(content->get_ref<const std::string&>()) > quarter) {
          *content = truncateGenericBytes(content->get_ref<const std::string&>(), quarter).Text;
        }
      }
      const std::string enc = base::json::Marshal(*doc);
      if (len64(enc) <= limit) return {enc, true};
      return truncateGenericBytes(enc, limit);
    }
  }
  return truncateGenericBytes(value, limit);
}

Fitter newRawFitter(const std::string& key, const std::string& value) {
  const std::string_view trimmed = base::TrimSpace(value);
  if (isToolKey(key)) {
    if (auto f = toolJSONFitter::New(value, trimmed)) return [f](int64_t limit) { return f->fit(limit); };
  } else if (isMessagesKey(key)) {
    if (!trimmed.empty() && trimmed.front() == '[') {
      if (auto f = messagesTreeFitter::New(value)) {
        return [f, value](int64_t limit) { return f->fitPlain(value, limit); };
      }
    }
  } else if (isUncutKey(key)) {
    return [value](int64_t) { return Cut{value, false}; };
  }
  return [key, value](int64_t limit) { return ApplyValueBudget(key, value, limit); };
}

Cut rawBudgeter::prepare(int64_t limit) {
  if (limit <= 0 || limit >= len64(value_)) return {value_, false};
  if (!fitter_) fitter_ = newRawFitter(key_, value_);
  return fitter_(limit);
}

double worstCompressionRatio(std::string_view value) {
  std::vector<std::string_view> samples;
  if (value.size() <= kRatioWindow) {
    samples.push_back(value);
  } else {
    samples.push_back(value.substr(0, kRatioWindow));
    samples.push_back(value.substr(value.size() / 2 - kRatioWindow / 2, kRatioWindow));
    samples.push_back(value.substr(value.size() - kRatioWindow, kRatioWindow));
  }
  double worst = 0;
  for (auto s : samples) {
    auto c = compress::CompressBytes(s);
    if (!c) return 0;
    worst = std::max(worst, static_cast<double>(c->size()) / static_cast<double>(s.size()));
  }
  return worst;
}

bool untruncatedWorthTrying(std::string_view value, int64_t wireLimit, Stage stage) {
  const int64_t l = len64(value);
  if (wireLimit <= 0 || l == 0) return false;
  const bool encrypted = stage & StageEncrypt;
  if (!(stage & StageCompress) || l < static_cast<int64_t>(compress::MinCompressSize)) {
    return wireLimit >= (encrypted ? base64Len(l + 128) : l);
  }
  const double r = worstCompressionRatio(value);
  if (r <= 0) return false;
  const int64_t c = static_cast<int64_t>(r * static_cast<double>(l));
  const int64_t estimate = encrypted ? base64Len(c + 1 + 128) : base64Len(c + 1);
  return 9 * wireLimit >= 10 * estimate;
}

otel::Attribute encodeWire(const Processor* p, const std::string& key, const std::string& plain,
                           const std::string& userID, Stage stage) {
  const encrypt::Encryptor* enc = (p && (stage & StageEncrypt)) ? p->encryptor.get() : nullptr;
  return processMessageAttr(p, key, plain, userID, enc, stage & StageCompress);
}

BudgetedAttr fitAndEncodeString(const Processor* p, const std::string& key, const std::string& userID, Stage stage,
                                const Fitter& fitter, const Untruncated& untruncated) {
  auto sanitized = [&](std::string s) {
    return (stage & StageSanitize) ? SanitizeString(p, key, s) : s;
  };
  auto encode = [&](const std::string& plain) { return encodeWire(p, key, plain, userID, stage); };
  const ValueBudgetConfig cfg = ValueBudgetConfigOf(p);
  if (!p || cfg.WireLimit <= 0 || budgetOffFromEnv()) {
    Cut c = fitter(0);
    return {encode(sanitized(std::move(c.Text))), c.Truncated, false};
  }
  const int64_t wireLimit = cfg.WireLimit;
  const double ratio = cfg.PlaintextRatio > 0 ? cfg.PlaintextRatio : 0.85;
  const int64_t target = static_cast<int64_t>(ratio * static_cast<double>(wireLimit));

  if (!fastPathOffFromEnv() && untruncated) {
    if (auto whole = untruncated(); whole && len64(*whole) > target && untruncatedWorthTrying(*whole, wireLimit, stage)) {
      Cut c = fitter(0);
      otel::Attribute a = encode(sanitized(std::move(c.Text)));
      if (wireLen(a) <= wireLimit) return {std::move(a), false, false};
    }
  }

  const int64_t trials = cfg.MaxEncodeTrials >= 1 ? cfg.MaxEncodeTrials : 3;
  const double factor = (cfg.CorrectionFactor > 0 && cfg.CorrectionFactor < 1) ? cfg.CorrectionFactor : 0.9;
  int64_t limit = target;
  bool truncated = false;
  int64_t lastLen = 0;
  for (int64_t i = 0; i < trials; ++i) {
    Cut c = fitter(limit);
    truncated = truncated || c.Truncated;
    otel::Attribute a = encode(sanitized(std::move(c.Text)));
    lastLen = wireLen(a);
    if (lastLen <= wireLimit) return {std::move(a), truncated, false};
    if (i == trials - 1) break;
    const double over = static_cast<double>(lastLen) / static_cast<double>(wireLimit);
    const int64_t next = static_cast<int64_t>(static_cast<double>(limit) / over * factor);
    if (next >= limit || next <= 0) break;
    limit = next;
  }

  const int64_t m = std::min<int64_t>(limit, kFinalLimitCap);
  const int64_t q = wireLimit / 4;
  const int64_t finalLimit = std::max<int64_t>(1, (q >= 1 && q < m) ? q : m);
  Cut c = fitter(finalLimit);
  truncated = truncated || c.Truncated;
  const std::string s = sanitized(std::move(c.Text));
  otel::Attribute a = encode(s);
  lastLen = wireLen(a);
  if (lastLen <= wireLimit) return {std::move(a), truncated, false};

  Cut g = truncateGenericBytes(s, finalLimit);
  truncated = truncated || g.Truncated;
  a = encode(g.Text);
  lastLen = wireLen(a);
  if (lastLen <= wireLimit) return {std::move(a), truncated, false};

  log::Warnf("value budget exhausted for %q: wireLimit=%d wireLen=%d", key, wireLimit, lastLen);
  const std::string marker = wireLimit >= len64(BudgetExhaustedValue) ? std::string(BudgetExhaustedValue) : "";
  return {otel::StringAttribute(key, marker), truncated, true};
}

}  // namespace internal

Cut ApplyValueBudget(const std::string& key, const std::string& value, int64_t limit) {
  if (limit <= 0 || limit >= static_cast<int64_t>(value.size())) return {value, false};
  if (key == "gen_ai.tool.input" || key == "gen_ai.tool.output") return internal::truncateToolJSON(value, limit);
  if (key == "gen_ai.input.messages" || key == "gen_ai.output.messages" || key == "gen_ai.input.message_defs") {
    return internal::truncateMessagesJSON(value, limit);
  }
  if (key == "gen_ai.input.message_seq" || key == "gen_ai.conversation.epoch" ||
      key == "gen_ai.storage.message_codec") {
    return {value, false};
  }
  if (key == "gen_ai.system_instructions") return internal::truncateSystemInstructionsJSON(value, limit);
  return internal::truncateGenericBytes(value, limit);
}

}  // namespace unified_tracing::sdk::pipeline
