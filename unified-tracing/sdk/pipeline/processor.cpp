#include "unified-tracing/sdk/pipeline/processor.h"

#include <cstdlib>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/pipeline/budget.h"

namespace unified_tracing::sdk::pipeline {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// envWithFallback: the first variable when set and not empty, else the second.
std::string envWithFallback(const char* primary, const char* fallback) {
  std::string v = envValue(primary);
  return v.empty() ? envValue(fallback) : v;
}

std::string envWithFallbackOr(const char* primary, const char* fallback, const char* def) {
  std::string v = envWithFallback(primary, fallback);
  return v.empty() ? std::string(def) : v;
}

bool isMandatorySanitizeKey(const std::string& key) {
  return key == "gen_ai.input.messages" || key == "gen_ai.output.messages" || key == "gen_ai.tool.input" ||
         key == "gen_ai.tool.output";
}

constexpr int64_t kDefaultWireLimit = 1048576;

}  // namespace

std::string String(Stage s) {
  if (s == StageNone) return "none";
  std::vector<std::string> names;
  if (s & StageSanitize) names.push_back("sanitize");
  if (s & StageCompress) names.push_back("compress");
  if (s & StageEncrypt) names.push_back("encrypt");
  if (names.empty()) return base::Sprintf("Stage(%d)", static_cast<int>(s));
  return base::Join(names, "|");
}

ValueBudgetConfig ValueBudgetFromEnv() {
  int64_t limit = kDefaultWireLimit;
  if (auto n = base::ParseInt(base::TrimSpace(envValue("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT"))); n && *n >= 1) {
    limit = *n;
  }
  return {.WireLimit = limit, .PlaintextRatio = 0.85, .CorrectionFactor = 0.9, .MaxEncodeTrials = 3};
}

namespace internal {

namespace {
bool switchedOff(const char* name) {
  const std::string v = base::ToLower(base::TrimSpace(envValue(name)));
  return v == "off" || v == "0" || v == "false";
}
}  // namespace

bool budgetOffFromEnv() { return switchedOff("ZEB_ATTR_BUDGET"); }
bool fastPathOffFromEnv() { return switchedOff("ZEB_ATTR_BUDGET_FASTPATH"); }

}  // namespace internal

FIFOBoundedMap::FIFOBoundedMap(int capacity) : cap_(capacity < 1 ? 1 : capacity), ring_(cap_) {}

std::shared_ptr<FIFOBoundedMap> NewFIFOBoundedMap(int capacity) { return std::make_shared<FIFOBoundedMap>(capacity); }

std::optional<std::string> FIFOBoundedMap::Get(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  std::lock_guard l(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

bool FIFOBoundedMap::Has(const std::string& key) const {
  if (key.empty()) return false;
  std::lock_guard l(mu_);
  return data_.contains(key);
}

void FIFOBoundedMap::Put(const std::string& key, std::string value) {
  if (key.empty()) return;
  std::lock_guard l(mu_);
  if (auto it = data_.find(key); it != data_.end()) {
    it->second = std::move(value);
    return;
  }
  if (count_ >= cap_) evictOldestLocked();
  ring_[(head_ + count_) % cap_] = key;
  ++count_;
  data_.emplace(key, std::move(value));
}

void FIFOBoundedMap::evictOldestLocked() {
  std::string oldest = std::move(ring_[head_]);
  ring_[head_].clear();
  head_ = (head_ + 1) % cap_;
  --count_;
  data_.erase(oldest);
}

int FIFOBoundedMap::Len() const {
  std::lock_guard l(mu_);
  return count_;
}

Option WithSanitizer(sanitize::SanitizerPtr s) {
  return [s = std::move(s)](Processor& p) { p.sanitizer = s; };
}

Option WithEncryptor(encrypt::EncryptorPtr e) {
  return [e = std::move(e)](Processor& p) { p.encryptor = e; };
}

Option WithPromptSnipRegistrar(PromptSnipRegistrarPtr r) {
  return [r = std::move(r)](Processor& p) {
    if (r) p.snipRegistrar = r;
  };
}

Option WithValueBudget(ValueBudgetConfig cfg) {
  return [cfg](Processor& p) {
    if (cfg.WireLimit <= 0) return;
    ValueBudgetConfig c = cfg;
    if (!(c.PlaintextRatio > 0 && c.PlaintextRatio <= 1)) c.PlaintextRatio = 0.85;
    if (!(c.CorrectionFactor > 0 && c.CorrectionFactor < 1)) c.CorrectionFactor = 0.9;
    if (c.MaxEncodeTrials <= 0) c.MaxEncodeTrials = 3;
    p.valueBudget = c;
  };
}

Option WithSanitizeKeys(std::set<std::string> keys) {
  return [keys = std::move(keys)](Processor& p) { p.sanitizeKeys = keys; };
}

Option WithExemptPiiTools(std::set<std::string> tools) {
  return [tools = std::move(tools)](Processor& p) { p.exemptPiiToolWhitelist = tools; };
}

Option WithMessageTrim(bool on) {
  return [on](Processor& p) { p.messageTrim = on; };
}

ProcessorPtr NewProcessor(std::vector<Option> opts) {
  auto p = std::make_shared<Processor>();
  for (const auto& o : opts) {
    if (o) o(*p);
  }
  return p;
}

ProcessorPtr NewProcessorFromEnv(std::vector<Option> opts) {
  std::vector<Option> all;
  all.push_back(WithSanitizer(sanitize::NewPIISanitizer()));
  // Without the native cipher there is neither sealing nor snipping, and the key server is not
  // even looked up.
  if (!encrypt::ZebsecInitFromEnv()) {
    if (std::string url = envWithFallback("ZEB_KEY_SERVER_URL", "KEY_SERVER_URL"); !url.empty()) {
      auto keys = std::make_shared<encrypt::KeyServerProvider>();
      keys->BaseURL = url;
      keys->BearerToken = envWithFallback("ZEB_DERIVE_AUTH_TOKEN", "DERIVE_AUTH_TOKEN");
      const std::string service = envWithFallbackOr("ZEB_ENC_SERVICE_NAME", "ENC_SERVICE_NAME", "default");
      const std::string version = envWithFallbackOr("ZEB_ENC_KEY_VERSION", "ENC_KEY_VERSION", "1");
      all.push_back(WithEncryptor(encrypt::NewEncryptor(keys, service, version)));
      all.push_back(WithPromptSnipRegistrar(std::make_shared<HTTPPromptSnipRegistrar>(
          url, envWithFallback("ZEB_DERIVE_AUTH_TOKEN", "DERIVE_AUTH_TOKEN"))));
    }
  }
  if (!internal::budgetOffFromEnv()) all.push_back(WithValueBudget(ValueBudgetFromEnv()));
  for (auto& o : opts) all.push_back(std::move(o));
  return NewProcessor(std::move(all));
}

Stage DefaultStage(const Processor* p) {
  if (!p) return StageNone;
  Stage s = p->sanitizer ? (StageSanitize | StageCompress) : StageCompress;
  if (p->encryptor) s |= StageEncrypt;
  return s;
}

sanitize::SanitizerPtr Sanitizer(const Processor* p) { return p ? p->sanitizer : nullptr; }
encrypt::EncryptorPtr Encryptor(const Processor* p) { return p ? p->encryptor : nullptr; }
PromptSnipRegistrarPtr SnipRegistrar(const Processor* p) { return p ? p->snipRegistrar : nullptr; }
ValueBudgetConfig ValueBudgetConfigOf(const Processor* p) { return p ? p->valueBudget : ValueBudgetConfig{}; }

bool IsExemptPiiTool(const Processor* p, const std::string& toolName) {
  return p && !toolName.empty() && p->exemptPiiToolWhitelist.contains(toolName);
}

std::string SanitizeString(const Processor* p, const std::string& key, const std::string& value) {
  if (!p || !p->sanitizer) return value;
  if (!isMandatorySanitizeKey(key) && !p->sanitizeKeys.contains(key)) return value;
  return p->sanitizer->Sanitize(value);
}

std::string SanitizeText(const Processor* p, const std::string& text) {
  if (!p || !p->sanitizer) return text;
  return p->sanitizer->Sanitize(text);
}

otel::Attribute processMessageAttr(const Processor*, const std::string& key, const std::string& text,
                                   const std::string& userID, const encrypt::Encryptor* enc, bool compress) {
  std::optional<std::string> compressed;
  if (compress) {
    // Too short to compress, or the codec failed: the value stays as it is.
    if (auto c = compress::CompressBytes(text)) compressed = std::move(*c);
  }
  if (enc) {
    const std::string& plain = compressed ? *compressed : text;
    auto sealed = enc->EncryptBytes(plain, userID);
    if (sealed) return otel::StringAttribute(key + (compressed ? ".z.s" : ".s"), std::move(*sealed));
    if (compressed) {
      log::Warnf("processMessageAttr: encrypt after compress failed for %q: %v", key, sealed.error());
    } else {
      log::Warnf("processMessageAttr: encrypt failed for %q: %v", key, sealed.error());
    }
    return otel::StringAttribute(key, std::string(encrypt::SealFailedValue));
  }
  if (compressed) return otel::StringAttribute(key + ".z", rer_over::pkg::encrypt::StdEncode(*compressed));
  return otel::StringAttribute(key, text);
}

}  // namespace unified_tracing::sdk::pipeline
