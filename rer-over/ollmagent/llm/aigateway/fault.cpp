// The fault-injection switch of gateway chat calls, read from the environment on every call.
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

std::string faultEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int drawPercent() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard l(mu);
  return std::uniform_int_distribution<int>(0, 99)(gen);
}

}  // namespace

std::pair<bool, std::string> shouldInjectFault() {
  if (faultEnv("INJECT_AIGATEWAY_FAULT") != "true") return {false, {}};
  int64_t ratio = 100;
  if (auto text = faultEnv("INJECT_AIGATEWAY_FAULT_RATIO"); !text.empty()) {
    auto n = base::ParseInt(text);
    if (!n) return {false, {}};
    ratio = std::clamp<int64_t>(*n, 0, 100);
  }
  if (ratio <= 0 || drawPercent() >= ratio) return {false, {}};
  return {true, faultEnv("INJECT_AIGATEWAY_FAULT_CODE")};
}

llm::ChatStreamPtr injectedFaultStream(const std::string& code) {
  llm::Error e;
  e.Code = code;
  e.Message = "inject fault";
  e.InnerErr = base::New("inject fault");
  return llm::NewErrorMessageStream(llm::NewError(std::move(e)));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
