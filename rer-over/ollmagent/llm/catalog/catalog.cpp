#include "rer-over/ollmagent/llm/catalog/catalog.h"

#include <array>
#include <mutex>
#include <utility>

#include "base/fmt.h"
#include "rer-over/ollmagent/llm/params/behavior.h"

namespace rer_over::ollmagent::llm::catalog {

namespace internal {

registries builtinRegistries() {
  registries r;
  addSearchModels(r);
  addChatModels(r.main);
  addMediaModels(r.main);
  addVendorModels(r);
  return r;
}

base::Error prepareRegistries(registries& r) {
  for (registry* reg : std::array{&r.main, &r.search, &r.imageSearch, &r.xiaomi, &r.openRouter}) {
    for (auto& [key, cfg] : *reg) {
      if (base::Error err = params::BuildModelBehavior(cfg)) {
        return base::Errorf("invalid model behavior: %s, error: %s", key, err.Text());
      }
      if (base::Error err = cfg.Validate()) {
        return base::Errorf("invalid model config: %s, error: %s", key, err.Text());
      }
    }
  }
  return {};
}

namespace {

struct builtCatalog {
  registries r;
  base::Error err;
};

const builtCatalog& built() {
  // Built on first use; the start-up check makes that first use happen before serving.
  static const builtCatalog c = [] {
    builtCatalog b{.r = builtinRegistries(), .err = {}};
    b.err = prepareRegistries(b.r);
    if (b.err) b.r = registries{};
    return b;
  }();
  return c;
}

}  // namespace

const registries& builtRegistries() { return built().r; }

}  // namespace internal

namespace {

std::optional<ModelConfig> lookup(const internal::registry& reg, std::string_view key) {
  auto it = reg.find(key);
  if (it == reg.end()) return std::nullopt;
  return it->second.Clone();
}

}  // namespace

base::Error InitModelCatalog() { return internal::built().err; }

std::optional<ModelConfig> GetModelConfig(std::string_view key) {
  return lookup(internal::builtRegistries().main, key);
}

std::optional<ModelConfig> GetXiaomiModelConfig(std::string_view key) {
  return lookup(internal::builtRegistries().xiaomi, key);
}

std::optional<ModelConfig> GetOpenRouterModelConfig(std::string_view key) {
  return lookup(internal::builtRegistries().openRouter, key);
}

std::optional<ModelConfig> GetAnyModelConfig(std::string_view key) {
  const auto& r = internal::builtRegistries();
  for (const internal::registry* reg : std::array{&r.main, &r.openRouter, &r.xiaomi, &r.search, &r.imageSearch}) {
    if (auto c = lookup(*reg, key)) return c;
  }
  return std::nullopt;
}

}  // namespace rer_over::ollmagent::llm::catalog
