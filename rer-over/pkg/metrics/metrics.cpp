#include "rer-over/pkg/metrics/metrics.h"

#include <mutex>
#include <utility>

namespace rer_over::pkg::metrics {

namespace {

struct decryptorSlot {
  std::mutex mu;
  BasicAuthPasswordDecryptor fn;
};

decryptorSlot& slot() {
  static auto* s = new decryptorSlot;  // lives until the process ends
  return *s;
}

}  // namespace

BasicAuthPasswordDecryptor SetBasicAuthPasswordDecryptor(BasicAuthPasswordDecryptor fn) {
  std::lock_guard l(slot().mu);
  std::swap(slot().fn, fn);
  return fn;
}

base::Result<std::string> DecryptBasicAuthPassword(const std::string& text) {
  BasicAuthPasswordDecryptor fn;
  {
    std::lock_guard l(slot().mu);
    fn = slot().fn;
  }
  if (!fn) return text;
  return fn(text);
}

}  // namespace rer_over::pkg::metrics
