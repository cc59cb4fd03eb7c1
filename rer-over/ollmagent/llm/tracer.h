// Tracer is the model-call metrics sink every model client takes; NoopTracer records nothing.
// The recording implementation is llm/metrics' MetricsTracer.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace rer_over::ollmagent::llm {

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void CollectAIGatewayDuration(std::string_view model, std::string_view provider,
                                        std::string_view productName, std::string_view intentionCode,
                                        double seconds, std::string_view source,
                                        std::string_view finishReason, const base::Error& err,
                                        std::string_view apiVersion) const = 0;
  virtual void CollectAIGatewayErrorMapping(std::string_view model, std::string_view provider,
                                            std::string_view productName, std::string_view intentionCode,
                                            const base::Error& err) const = 0;
  virtual void CollectLLMRequestCount(std::string_view model, std::string_view provider,
                                      std::string_view productName, std::string_view intentionCode,
                                      std::string_view source, std::string_view agent,
                                      std::string_view apiVersion, std::string_view plan) const = 0;
  virtual void CollectLLMTokenUsed(int64_t count, std::string_view model, std::string_view provider,
                                   std::string_view productName, std::string_view intentionCode,
                                   std::string_view usageKind, std::string_view source,
                                   std::string_view agent, std::string_view apiVersion,
                                   std::string_view plan) const = 0;
  virtual void CollectLiveSSRDecrement(std::string_view endpoint, std::string_view category,
                                       std::string_view productName,
                                       std::string_view intentionCode) const = 0;
  virtual void CollectLiveSSRIncrement(std::string_view endpoint, std::string_view category,
                                       std::string_view productName,
                                       std::string_view intentionCode) const = 0;
  virtual void CollectMCPToolsDuration(std::string_view toolName, std::string_view productName,
                                       std::string_view intentionCode, const base::Error& err,
                                       double seconds) const = 0;
  virtual void CollectSSEInterval(std::string_view model, std::string_view provider,
                                  std::string_view productName, std::string_view intentionCode,
                                  double seconds, std::string_view source,
                                  std::string_view apiVersion) const = 0;
  virtual void CollectTPOT(std::string_view model, std::string_view provider, std::string_view productName,
                           std::string_view intentionCode, double seconds, std::string_view source,
                           std::string_view apiVersion) const = 0;
  virtual void CollectTTFB(std::string_view model, std::string_view provider, std::string_view productName,
                           std::string_view intentionCode, double seconds, std::string_view source,
                           std::string_view apiVersion) const = 0;
  virtual void CollectToolArgsRepair(std::string_view toolName, std::string_view result) const = 0;
};

// NoopTracer records nothing; a test double derives from it and overrides what it watches.
class NoopTracer : public Tracer {
 public:
  void CollectAIGatewayDuration(std::string_view, std::string_view, std::string_view, std::string_view,
                                double, std::string_view, std::string_view, const base::Error&,
                                std::string_view) const override {}
  void CollectAIGatewayErrorMapping(std::string_view, std::string_view, std::string_view, std::string_view,
                                    const base::Error&) const override {}
  void CollectLLMRequestCount(std::string_view, std::string_view, std::string_view, std::string_view,
                              std::string_view, std::string_view, std::string_view,
                              std::string_view) const override {}
  void CollectLLMTokenUsed(int64_t, std::string_view, std::string_view, std::string_view, std::string_view,
                           std::string_view, std::string_view, std::string_view, std::string_view,
                           std::string_view) const override {}
  void CollectLiveSSRDecrement(std::string_view, std::string_view, std::string_view,
                               std::string_view) const override {}
  void CollectLiveSSRIncrement(std::string_view, std::string_view, std::string_view,
                               std::string_view) const override {}
  void CollectMCPToolsDuration(std::string_view, std::string_view, std::string_view, const base::Error&,
                               double) const override {}
  void CollectSSEInterval(std::string_view, std::string_view, std::string_view, std::string_view, double,
                          std::string_view, std::string_view) const override {}
  void CollectTPOT(std::string_view, std::string_view, std::string_view, std::string_view, double,
                   std::string_view, std::string_view) const override {}
  void CollectTTFB(std::string_view, std::string_view, std::string_view, std::string_view, double,
                   std::string_view, std::string_view) const override {}
  void CollectToolArgsRepair(std::string_view, std::string_view) const override {}
};

}  // namespace rer_over::ollmagent::llm
