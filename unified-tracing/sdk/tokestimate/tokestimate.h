// A token estimate of a text without a tokenizer: characters are counted by class (ASCII letters,
// digits and punctuation, other characters, spaces) and each class weighed with a coefficient. A
// registry maps model-name fragments to estimators; a model without a match uses the defaults.
//
//   int64_t n = tokestimate::EstimateTokens("gpt-4o", "hello world");  // 3
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace unified_tracing::sdk::tokestimate {

// Coefficients are tokens per character of each class.
struct Coefficients {
  double English = 0.3;          // ASCII letters
  double DigitalAndPunct = 1.0;  // Unicode decimal digits and punctuation
  double Others = 0.6;           // other letters (Chinese, accented, ...), symbols, other white space
  double Space = 0.7;            // U+0020, free between two ASCII letters
};

class Estimator {
 public:
  virtual ~Estimator() = default;
  virtual int64_t EstimateTokens(std::string_view text) const = 0;
};
using EstimatorPtr = std::shared_ptr<const Estimator>;

// NewCoefficientEstimator weighs the character classes with c; the sum is rounded half away from
// zero.
EstimatorPtr NewCoefficientEstimator(Coefficients c = {});

// Registry resolves a model name to its estimator: the first registered fragment found in the
// lower-cased name, else the default. Safe from any thread.
class Registry {
 public:
  Registry();
  explicit Registry(EstimatorPtr defaultEst);
  // RegisterCoefficients and RegisterMatch add a rule for a model-name fragment (matched in any
  // letter case; an empty fragment matches every name). Rules keep their registration order.
  void RegisterCoefficients(std::string substr, Coefficients c);
  void RegisterMatch(std::string substr, EstimatorPtr est);
  EstimatorPtr resolve(std::string_view model) const;

 private:
  struct matchRule {
    std::string substr;
    std::string substrLow;
    EstimatorPtr est;
  };
  mutable std::shared_mutex mu_;
  EstimatorPtr defaultEst_;
  std::vector<matchRule> rules_;
};
using RegistryPtr = std::shared_ptr<Registry>;

// EstimateTokens estimates text with the process-wide registry's estimator for the model.
int64_t EstimateTokens(std::string_view model, std::string_view text);
// EstimateTokensWith uses the given registry (a fresh default one when null).
int64_t EstimateTokensWith(const Registry* registry, std::string_view model, std::string_view text);
// SetGlobalRegistry replaces the process-wide registry; null installs a fresh default one.
void SetGlobalRegistry(RegistryPtr registry);
RegistryPtr GlobalRegistry();

}  // namespace unified_tracing::sdk::tokestimate
