#include "unified-tracing/sdk/tokestimate/tokestimate.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"

namespace unified_tracing::sdk::tokestimate {
namespace {

bool isASCIILetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }

class coefficientEstimator final : public Estimator {
 public:
  explicit coefficientEstimator(Coefficients c) : c_(c) {}

  int64_t EstimateTokens(std::string_view text) const override {
    if (text.empty()) return 0;
    int64_t english = 0, digitPunct = 0, others = 0, spaces = 0;
    // One pass: a space looks at the rune before it (kept) and the one after it (decoded next).
    char32_t prev = 0;
    bool hasPrev = false;
    size_t i = 0;
    while (i < text.size()) {
      const auto d = base::utf8::DecodeRune(text.substr(i));
      const char32_t r = d.rune;
      i += d.size;
      if (r == U' ') {
        bool between = false;
        if (hasPrev && isASCIILetter(prev) && i < text.size()) between = isASCIILetter(base::utf8::DecodeRune(text.substr(i)).rune);
        if (!between) ++spaces;
      } else {
        switch (base::utf8::ClassOf(r)) {
          case base::utf8::RuneClass::Letter:
            ++(r <= 127 ? english : others);
            break;
          case base::utf8::RuneClass::Digit:
          case base::utf8::RuneClass::Punct:
            ++digitPunct;
            break;
          case base::utf8::RuneClass::Other:
            ++others;
            break;
        }
      }
      prev = r;
      hasPrev = true;
    }
    const double sum = ((static_cast<double>(english) * c_.English + static_cast<double>(digitPunct) * c_.DigitalAndPunct) +
                        static_cast<double>(others) * c_.Others) +
                       static_cast<double>(spaces) * c_.Space;
    return static_cast<int64_t>(std::round(sum));
  }

 private:
  Coefficients c_;
};

const EstimatorPtr& defaultEstimator() {
  static const EstimatorPtr e = NewCoefficientEstimator();
  return e;
}

std::atomic<RegistryPtr>& globalSlot() {
  static auto* slot = new std::atomic<RegistryPtr>(std::make_shared<Registry>());
  return *slot;
}

}  // namespace

EstimatorPtr NewCoefficientEstimator(Coefficients c) { return std::make_shared<coefficientEstimator>(c); }

Registry::Registry() : defaultEst_(defaultEstimator()) {}
Registry::Registry(EstimatorPtr defaultEst) : defaultEst_(defaultEst ? std::move(defaultEst) : defaultEstimator()) {}

void Registry::RegisterCoefficients(std::string substr, Coefficients c) {
  RegisterMatch(std::move(substr), NewCoefficientEstimator(c));
}

void Registry::RegisterMatch(std::string substr, EstimatorPtr est) {
  if (!est) return;
  std::string low = base::ToLower(substr);
  std::unique_lock l(mu_);
  rules_.push_back({std::move(substr), std::move(low), std::move(est)});
}

EstimatorPtr Registry::resolve(std::string_view model) const {
  const std::string low = base::ToLower(model);
  std::shared_lock l(mu_);
  for (const auto& r : rules_) {
    if (low.find(r.substrLow) != std::string::npos) return r.est;
  }
  return defaultEst_;
}

int64_t EstimateTokensWith(const Registry* registry, std::string_view model, std::string_view text) {
  const EstimatorPtr est = registry ? registry->resolve(model) : defaultEstimator();
  return est->EstimateTokens(text);
}

int64_t EstimateTokens(std::string_view model, std::string_view text) {
  const RegistryPtr r = globalSlot().load();
  return EstimateTokensWith(r.get(), model, text);
}

void SetGlobalRegistry(RegistryPtr registry) {
  globalSlot().store(registry ? std::move(registry) : std::make_shared<Registry>());
}

RegistryPtr GlobalRegistry() { return globalSlot().load(); }

}  // namespace unified_tracing::sdk::tokestimate
