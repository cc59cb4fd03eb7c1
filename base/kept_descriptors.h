// What the process keeps open beyond the work that opened it, counted by what keeps it: a
// session's confined helper kept for minutes after its run, an idle Python worker, a pooled
// connection. The count that admits a turn reckons with it as held, beside what the running turns
// may still open (quillo/core/runs/descriptors.h): the holders sit idle, and what they hold does
// not come back when a turn ends.
//
//   struct running { base::DescriptorHold kept{4}; ... };   // counted while it lives
//   hold.Set(3 * idle.size());                               // or as what it holds changes
#pragma once

#include <cstdint>
#include <utility>

namespace base {

// KeptDescriptors is what the live holds of the process count, added up.
int64_t KeptDescriptors();

// DescriptorHold counts, while it lives, the descriptors its owner keeps open. It is moved with
// what it counts; one hold is set by one owner at a time (its owner's lock guards it), while the
// sum is read from any thread.
class DescriptorHold {
 public:
  DescriptorHold() = default;
  explicit DescriptorHold(int64_t n) { Set(n); }
  ~DescriptorHold() { Set(0); }
  DescriptorHold(DescriptorHold&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
  DescriptorHold& operator=(DescriptorHold&& o) noexcept {
    if (this != &o) {
      Set(0);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  DescriptorHold(const DescriptorHold&) = delete;
  DescriptorHold& operator=(const DescriptorHold&) = delete;

  // Set makes the hold count n descriptors (0: none) from now on.
  void Set(int64_t n);
  int64_t Count() const { return n_; }

 private:
  int64_t n_ = 0;
};

}  // namespace base
