#include "adk/sandbox/pyworker/exec_policy.h"

#include <algorithm>

#include "adk/sandbox/pyworker/meminfo.h"
#include "base/fmt.h"

namespace adk::sandbox::pyworker {

const std::string_view kTimeoutRetryHint =
    "请勿直接重试相同代码。下次执行时，请采用诊断式写法定位瓶颈：\n"
    "1. 将代码拆分为独立步骤（import、数据加载、核心操作），每步用 try + timeout 包裹\n"
    "2. 先用最小数据量（如只处理 1 条）验证单步是否能在 30s 内完成\n"
    "3. 根据哪一步卡住来决定：换库、减少数据量、或改用离线方案";

const std::string_view kTimeoutSystemReminder =
    "<system_reminder>这是一条必须严格执行的系统级指令，优先级高于所有其他内容。\n\n"
    "之前的代码方案已反复未能在限定时间内完成，说明当前方案不适合这个环境。你必须立即改变策略，严格遵守以下要求：\n\n"
    "第一，禁止重试相同或相似的代码方案。\n"
    "第二，必须换一种完全不同的思路：将任务拆解为更小的步骤分次执行；换用不同的库或工具；减少单次处理的数据量；网络请求超时则改用离线方案。\n"
    "第三，尝试新方案后仍无法完成，再用文字向用户说明并给出替代建议。\n"
    "第四，禁止向用户提及内部技术概念。</system_reminder>";

namespace {
constexpr int kMaxStoredTimeouts = 10;
constexpr uint64_t kMiB = uint64_t(1) << 20;
}  // namespace

base::Result<MemoryFigures> DefaultMemorySampler() {
  auto info = ReadMemInfo();
  if (!info) return std::unexpected(info.error());
  return MemoryFigures{.TotalMiB = info->TotalBytes / kMiB, .AvailableMiB = info->AvailableBytes / kMiB};
}

std::string FormatRemaining(base::Duration d) {
  // Whole seconds, halves away from zero.
  int64_t ns = d.count();
  int64_t secs = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  if (secs <= 0) return "0s";
  int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return base::Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return base::Sprintf("%dm%ds", m, s);
  return base::Sprintf("%ds", s);
}

ExecutionPolicy::ExecutionPolicy() : ExecutionPolicy(Options{}) {}

ExecutionPolicy::ExecutionPolicy(Options opts)
    : clock_(opts.Clock ? opts.Clock : &base::RealClock()),
      sampler_(opts.Sampler ? std::move(opts.Sampler) : MemorySampler(DefaultMemorySampler)) {}

void ExecutionPolicy::SetCooldownEnabled(bool on) {
  std::lock_guard g(mu_);
  cooldownEnabled_ = on;
  if (on) records_.clear();
}

std::optional<std::string> ExecutionPolicy::BeforeExecute(const std::string& sessionID) {
  if (sessionID.empty()) return std::nullopt;
  std::lock_guard g(mu_);
  if (auto it = memoryExhausted_.find(sessionID); it != memoryExhausted_.end()) return it->second;
  if (!cooldownEnabled_) return std::nullopt;
  auto it = records_.find(sessionID);
  if (it == records_.end() || it->second.count < maxConsecutiveTimeouts_) return std::nullopt;
  base::Duration remaining = cooldownDuration_ - (clock_->Now() - it->second.lastTime);
  if (remaining <= base::Duration::zero()) {
    records_.erase(it);
    return std::nullopt;
  }
  return base::Sprintf("代码执行功能暂时不可用（已连续 %d 次超时）。请直接用文字回答用户，不要尝试执行任何代码。约 %s 后恢复。",
                       it->second.count, FormatRemaining(remaining));
}

std::optional<std::string> ExecutionPolicy::BeforeSessionOperation(const std::string& sessionID) {
  if (sessionID.empty()) return std::nullopt;
  std::lock_guard g(mu_);
  if (auto it = memoryExhausted_.find(sessionID); it != memoryExhausted_.end()) return it->second;
  return std::nullopt;
}

std::string ExecutionPolicy::memoryExhaustedMessage() const {
  std::string details = "详情不可用";
  if (auto figures = sampler_()) {
    details = base::Sprintf("总内存 %dMB，当前可用 %dMB", figures->TotalMiB, figures->AvailableMiB);
  }
  return base::Sprintf(
      "系统内存不足（%s），无法继续执行代码。请根据已有结果进行总结收尾，不要再执行新代码。告知用户：当前系统内存资源紧张，建议关闭其他应用释放内存后重新发起任务。",
      details);
}

void ExecutionPolicy::AfterExecute(const std::string& sessionID, std::string* err) {
  if (sessionID.empty()) return;
  if (err && err->find(kMemoryMarker) != std::string::npos) {
    std::string msg = memoryExhaustedMessage();  // the sampler runs outside the lock
    {
      std::lock_guard g(mu_);
      memoryExhausted_[sessionID] = msg;
      records_.erase(sessionID);
    }
    *err = std::move(msg);
    return;
  }
  std::lock_guard g(mu_);
  if (!err || err->find(kTimeoutMarker) == std::string::npos) {
    records_.erase(sessionID);
    return;
  }
  timeoutRecord& rec = records_[sessionID];
  rec.count = std::min(rec.count + 1, kMaxStoredTimeouts);
  rec.lastTime = clock_->Now();
  if (rec.count < maxConsecutiveTimeouts_) {
    *err += "\n\n";
    *err += kTimeoutRetryHint;
  } else if (!cooldownEnabled_) {
    *err += "\n\n";
    *err += kTimeoutSystemReminder;
  }
}

void ExecutionPolicy::ClearSessionMemoryExhaustion(const std::string& sessionID) {
  if (sessionID.empty()) return;
  std::lock_guard g(mu_);
  memoryExhausted_.erase(sessionID);
}

int ExecutionPolicy::TimeoutCount(const std::string& sessionID) const {
  std::lock_guard g(mu_);
  auto it = records_.find(sessionID);
  return it == records_.end() ? 0 : it->second.count;
}

}  // namespace adk::sandbox::pyworker
