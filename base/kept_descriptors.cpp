#include "base/kept_descriptors.h"

#include <atomic>

namespace base {
namespace {

constinit std::atomic<int64_t> kept{0};

}  // namespace

int64_t KeptDescriptors() { return kept.load(std::memory_order_relaxed); }

void DescriptorHold::Set(int64_t n) {
  if (n == n_) return;
  kept.fetch_add(n - n_, std::memory_order_relaxed);
  n_ = n;
}

}  // namespace base
