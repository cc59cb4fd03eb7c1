#include "unified-tracing/sdk/sampling/sampling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/fmt.h"
#include "base/strings.h"

namespace unified_tracing::sdk::sampling {
namespace {

// The cancel tokens, lower-cased once.
const std::array<std::string, 3>& cancelTokens() {
  static const std::array<std::string, 3> tokens = {base::ToLower("context canceled"),
                                                    base::ToLower("ContextCanceled"), base::ToLower("UserCanceled")};
  return tokens;
}

bool listed(const std::vector<std::string>& list, std::string_view id) {
  if (id.empty()) return false;
  return std::find(list.begin(), list.end(), id) != list.end();
}

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

double Config::RateFor(std::string_view service) const {
  double rate = DefaultSampleRate;
  if (service.empty()) return rate;
  for (const auto& p : Services) {
    if (p.Name == service) rate = p.SampleRate.value_or(DefaultSampleRate);
  }
  return rate;
}

bool Config::UserExempt(std::string_view userID) const { return listed(UserIDAllowlist, userID); }
bool Config::CorpExempt(std::string_view corpID) const { return listed(CorpIDAllowlist, corpID); }

std::string Config::ServicesFingerprint() const {
  std::map<std::string, std::optional<double>> byName;  // byte order
  for (const auto& p : Services) {
    if (!p.Name.empty()) byName.insert_or_assign(p.Name, p.SampleRate);
  }
  std::string out;
  for (const auto& [name, rate] : byName) {
    if (!out.empty()) out.push_back(';');
    out += base::Quote(name);
    out.push_back('=');
    out += rate ? base::Sprintf("%v", *rate) : std::string("inherit");
  }
  return out;
}

double RateFor(const Config* cfg, std::string_view service) { return cfg ? cfg->RateFor(service) : 1.0; }
bool UserExempt(const Config* cfg, std::string_view userID) { return cfg && cfg->UserExempt(userID); }
bool CorpExempt(const Config* cfg, std::string_view corpID) { return cfg && cfg->CorpExempt(corpID); }
std::string ServicesFingerprint(const Config* cfg) { return cfg ? cfg->ServicesFingerprint() : std::string(); }

bool KeepFullForHot(std::string_view traceIDHex, std::string_view service, std::string_view userID,
                    std::string_view corpID, const Config* cfg) {
  if (!cfg) return true;
  if (cfg->CorpExempt(corpID)) return true;
  if (cfg->UserExempt(userID)) return true;
  return TraceIDRatio(traceIDHex, cfg->RateFor(service));
}

bool TraceIDRatio(std::string_view traceIDHex, double rate) {
  if (std::isnan(rate) || rate < 0 || rate > 1) rate = 1;
  if (rate == 1) return true;
  if (rate == 0) return false;
  if (traceIDHex.size() != 32) return false;
  std::array<uint8_t, 16> id{};
  bool zero = true;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hexNibble(traceIDHex[2 * i]), lo = hexNibble(traceIDHex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
    zero = zero && id[i] == 0;
  }
  if (zero) return false;
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) low = low << 8 | id[i];
  // Both sides in double, as the rule is written: 2^63 - 1 rounds up to 2^63.
  return static_cast<double>(low) < rate * 18446744073709551616.0;
}

bool GrayNamespaceExempt() {
  const char* ns = std::getenv("POD_NAMESPACE");
  return ns && base::Contains(base::ToLower(ns), "gray");
}

bool containsCancelToken(std::string_view text) {
  const std::string lower = base::ToLower(text);
  for (const auto& t : cancelTokens()) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

StatusCode statusCodeOf(const otel::AttributeValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return static_cast<StatusCode>(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    const double t = std::trunc(*d);
    if (!(t >= -9.2e18 && t <= 9.2e18)) return 0;
    return static_cast<StatusCode>(static_cast<int64_t>(t));
  }
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (auto n = base::ParseInt(*s, 8)) return static_cast<StatusCode>(*n);
    const std::string up = base::ToUpper(*s);
    if (up == "OK") return 1;
    if (up == "ERROR") return 2;
  }
  return 0;
}

bool AttributeExemptsPayload(std::string_view key, const otel::AttributeValue& value) {
  const std::string k = base::ToLower(key);
  if (k == "otel.status_code") return statusCodeOf(value) == 2;
  if (k == "error") {
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    if (const auto* s = std::get_if<std::string>(&value)) return base::EqualFold(*s, "true");
    return false;
  }
  if (k == "otel.status_description") {
    const auto* s = std::get_if<std::string>(&value);
    return s && containsCancelToken(*s);
  }
  if (k == "gen_ai.stream.status") {
    const auto* s = std::get_if<std::string>(&value);
    if (!s) return false;
    const std::string lower = base::ToLower(*s);
    return lower == "canceled" || lower == "cancelled";
  }
  return false;
}

FieldWhitelist::FieldWhitelist(std::string version, const std::vector<std::string>& keys)
    : version_(std::move(version)) {
  for (const auto& k : keys) {
    if (set_.insert(k).second) keys_.push_back(k);
  }
}

bool FieldWhitelist::Contains(std::string_view key) const { return set_.find(key) != set_.end(); }

const FieldWhitelist& WhitelistV1() {
  static const FieldWhitelist w(
      "v1", {"service.name",
             "otel.scope.name",
             "otel.library.name",
             "metadata.user_id",
             "gen_ai.stream.status",
             "otel.status_code",
             "otel.status_description",
             "error",
             "error.type",
             "error.code",
             "span.kind",
             "http.status_code",
             "http.response.status_code",
             "gen_ai.operation.name",
             "gen_ai.agent.name",
             "gen_ai.conversation.id",
             "gen_ai.request.model",
             "gen_ai.response.model",
             "gen_ai.provider.name",
             "gen_ai.request.temperature",
             "gen_ai.request.max_tokens",
             "gen_ai.response.finish_reasons",
             "gen_ai.usage.input_tokens",
             "gen_ai.usage.output_tokens",
             "gen_ai.usage.output_images",
             "gen_ai.usage.cache_read.input_tokens",
             "gen_ai.usage.cache_creation.input_tokens",
             "gen_ai.usage.reasoning.output_tokens",
             "gen_ai.usage.output_estimate_tokens",
             "gen_ai.usage.cost",
             "gen_ai.usage.cost_currency",
             "gen_ai.usage.tpot",
             "gen_ai.client.time_to_first_token",
             "gen_ai.response.time_to_first_chunk",
             "gen_ai.tool.name",
             "gen_ai.tool.type",
             "gen_ai.tool.output.used",
             "gen_ai.tool.output.truncated",
             "gen_ai.tool.call.is_duplicate",
             "gen_ai.tool.call.cache_hit",
             "gen_ai.tool.output_estimate_tokens",
             "gen_ai.conversation.compacted",
             "gen_ai.conversation.rounds_before_compact",
             "quillo.product_name",
             "quillo.intention_code",
             "otel.span.sampling_result"});
  return w;
}

}  // namespace unified_tracing::sdk::sampling
