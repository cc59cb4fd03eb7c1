// ContextSampler decides whether a request's records are sampled from what the request context
// propagates. The logger only asks whether one is configured; what Decide computes is the
// implementer's choice.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"

namespace nex::fulllink::pkg::sampler {

struct DecideOptions {
  std::string Operation;
};
using DecideOption = std::function<void(DecideOptions&)>;

inline DecideOption WithOperation(std::string op) {
  return [op = std::move(op)](DecideOptions& o) { o.Operation = op; };
}

class ContextSampler {
 public:
  virtual ~ContextSampler() = default;
  virtual bool Decide(const base::Context& ctx, std::initializer_list<DecideOption> options = {}) const = 0;
};

}  // namespace nex::fulllink::pkg::sampler
