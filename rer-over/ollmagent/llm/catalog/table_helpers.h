// Shorthands of the catalogue tables. Only the table sources include this header.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "rer-over/ollmagent/llm/catalog/catalog.h"

namespace rer_over::ollmagent::llm::catalog::internal {

// flatPrice is input/output/cached cents per million tokens.
inline Pricing flatPrice(int64_t in, int64_t out, int64_t cached) {
  return Pricing{.InputPriceCents = in, .OutputPriceCents = out, .CachedPriceCents = cached};
}

// tier is one band of prompt sizes in thousands of tokens; max 0 means no upper bound.
inline PriceTier tier(int64_t min, bool minInclusive, int64_t max, bool maxInclusive, int64_t in, int64_t out,
                      int64_t cached) {
  return PriceTier{.MinKTokens = min,
                   .MaxKTokens = max,
                   .MinInclusive = minInclusive,
                   .MaxInclusive = maxInclusive,
                   .InputPriceCents = in,
                   .OutputPriceCents = out,
                   .CachedPriceCents = cached};
}

inline Pricing tieredPrice(std::initializer_list<PriceTier> tiers) { return Pricing{.Tiers = tiers}; }

// chatRow is one chat entry; flags holds 'M' (multimodal) and 'R' (reasoning in history).
struct chatRow {
  std::string_view key;
  std::string_view provider;
  std::string_view apiVersion;
  int64_t context = 0;
  int64_t output = 0;
  std::string_view flags;
  std::string_view mode;
  std::optional<Pricing> pricing;
};

inline ModelConfigFields chatFields(const chatRow& r) {
  ModelConfigFields f;
  f.kind = std::string(KindChat);
  f.name = std::string(r.key);
  f.provider = std::string(r.provider);
  f.apiVersion = std::string(r.apiVersion);
  f.pricing = r.pricing;
  f.maxContextTokens = r.context;
  f.maxNewTokens = r.output;
  f.supportMultimodal = r.flags.find('M') != std::string_view::npos;
  f.supportReasoningInHistory = r.flags.find('R') != std::string_view::npos;
  f.reasoningContentMode = std::string(r.mode);
  return f;
}

inline void add(registry& reg, std::string_view key, ModelConfigFields f) {
  reg.insert_or_assign(std::string(key), ModelConfig(std::move(f)));
}

}  // namespace rer_over::ollmagent::llm::catalog::internal
