// Waiting for tasks and reading their results.
#include <limits>

#include "adk/sandbox/shell/output_text.h"
#include "adk/sandbox/shell/process_internal.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fmt.h"
#include "base/time.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::shell {

namespace {

namespace logs = rer_over::pkg::logs;

constexpr std::string_view previewNotice = "\n…[输出已按本次 max_tokens 截断]";
constexpr size_t previewCeiling = 20000;

int64_t timesFour(int64_t tokens) {
  return tokens > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max() : tokens * 4;
}

AwaitResult notFound(const std::string& taskID) {
  return {.TaskID = taskID, .Status = "not_found", .Output = base::Sprintf("未找到 PID 为 %s 的进程", taskID)};
}

AwaitResult cancelled(const std::string& taskID) {
  return {.TaskID = taskID, .Status = "cancelled", .Output = "等待已取消"};
}

// firstCodePoints cuts s after n code points (an invalid byte counts as one).
std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) {
    auto d = base::utf8::DecodeRune(s.substr(i));
    i += d.size;
  }
  return s.substr(0, i);
}

std::string truncateAwaitPreview(std::string output, int64_t maxTokens) {
  if (maxTokens <= 0) return output;
  const int64_t limit = timesFour(maxTokens);
  if (limit >= static_cast<int64_t>(previewCeiling)) return output;
  if (runeCountLoose(output) <= static_cast<size_t>(limit)) return output;
  std::string out(firstCodePoints(output, static_cast<size_t>(limit)));
  out += previewNotice;
  return out;
}

}  // namespace

AwaitResult ProcessManager::readAwaitResult(const std::string& sessionID, const std::string& taskID,
                                            const managedProcess* awaited, int64_t maxTokens) {
  std::lock_guard l(mu_);
  auto mp = findLocked(sessionID, taskID);
  if (!mp || (awaited && mp.get() != awaited)) return notFound(taskID);
  AwaitResult r{.TaskID = taskID, .ExitCode = mp->info.ExitCode};
  const bool finished = mp->done.Fired();
  if (finished && mp->endSignal != 0) {
    r.Status = std::string(StatusTerminated);  // by a signal from outside: never "completed"
  } else if (finished) {
    r.Status = mp->info.Status == StatusKilled ? std::string(StatusCompleted) : mp->info.Status;
  } else if (mp->terminationUnconfirmed) {
    r.Status = std::string(StatusTerminationUnconfirmed);
  } else if (mp->info.Status == StatusTerminationRequested) {
    r.Status = std::string(StatusTerminationRequested);
  } else {
    r.Status = "timeout";
  }
  std::optional<std::string> head;
  int64_t inlineLimit = 0;
  if (!finished && mp->collector && !mp->collector->PersistedFilePath().empty()) {
    inlineLimit = mp->collector->InlineReadLimit();
    head = mp->collector->HeadAvailable(inlineLimit);
  }
  r.Output = truncateAwaitPreview(head ? formatProcessOutput(*head) : mp->output, maxTokens);
  if (mp->collector && !mp->collector->PersistedFilePath().empty()) {
    const bool retain = mp->detached || (head && inlineLimit == InlineReadCeiling
                                             ? mp->collector->ShouldRetainPersistedOutputWithHead(*head)
                                             : mp->collector->ShouldRetainPersistedOutput());
    if (retain) {
      r.PersistedFilePath = mp->collector->PersistedFilePath();
      r.PersistedFileSize = mp->collector->TotalBytes();
    }
  }
  if (finished || mp->terminationUnconfirmed || mp->info.Status == StatusTerminationRequested) r.Error = mp->err;
  return r;
}

AwaitResult ProcessManager::SnapshotNowForSession(const std::string& sessionID, const std::string& taskID) {
  return readAwaitResult(sessionID, taskID, nullptr, 0);
}

void ProcessManager::requestAwaitTermination(const base::Context& ctx, const std::string& sessionID,
                                             const std::string& taskID, std::string_view reason) {
  auto log = logs::WithContext(ctx)->WithFields({"session_id", sessionID, "task_id", taskID});
  log->Infof("await %s reached; requesting termination", reason);
  if (auto err = kill(taskID, sessionID, nullptr)) {
    logs::WithContext(ctx)
        ->WithFields({"session_id", sessionID, "task_id", taskID, "err", err.Text()})
        ->Warn("await termination request failed");
  }
}

AwaitResult ProcessManager::awaitTerminated(const base::Context& ctx, const std::string& sessionID,
                                            const std::string& taskID, const std::shared_ptr<managedProcess>& mp) {
  const base::Duration window = killWaitDuration();
  internal::clockTimer timer(clock(), window);
  auto log = logs::WithContext(ctx)->WithFields({"session_id", sessionID, "task_id", taskID});
  switch (internal::waitAny({ctx.Done(), timer.fired(), mp->terminationUnconfirmedCh, mp->done})) {
    case 0:
      return cancelled(taskID);
    case 1: {
      AwaitResult r = readAwaitResult(sessionID, taskID, mp.get(), 0);
      r.Status = "terminated";
      r.Error = std::string(DiagKillWaitTimeout);
      logs::WithContext(ctx)
          ->WithFields({"session_id", sessionID, "task_id", taskID, "kill_wait", base::FormatDuration(window)})
          ->Warn("await termination was not confirmed within the kill-wait window; task is retained for background "
                 "reaping");
      return r;
    }
    case 2: {
      log->Warn("await termination remains unconfirmed; task is retained for background reaping");
      AwaitResult r = readAwaitResult(sessionID, taskID, mp.get(), 0);
      r.Status = "terminated";
      return r;
    }
    default: {
      AwaitResult r = readAwaitResult(sessionID, taskID, mp.get(), 0);
      r.Status = "terminated";
      if (r.Error == DiagStatusUnknown) r.Error.clear();
      log->Info("await task reaped after termination request");
      return r;
    }
  }
}

AwaitResult ProcessManager::AwaitContextForSessionWithBudget(const base::Context& ctx, const std::string& sessionID,
                                                             const std::string& taskID, base::Duration timeout,
                                                             AwaitBudget budget) {
  std::shared_ptr<managedProcess> mp;
  bool unconfirmed;
  int64_t outputLimit;
  {
    std::lock_guard l(mu_);
    mp = findLocked(sessionID, taskID);
    if (!mp) return notFound(taskID);
    unconfirmed = mp->terminationUnconfirmed;
    outputLimit = mp->outputLimit;
  }
  auto read = [&] { return readAwaitResult(sessionID, taskID, mp.get(), budget.MaxTokens); };
  if (unconfirmed) return read();
  internal::clockTimer timer(clock(), timeout, /*zeroIsNever=*/true);
  auto onTimer = [&] {
    if (!budget.Terminate || mp->done.Fired()) return read();
    requestAwaitTermination(ctx, sessionID, taskID, "timeout");
    return awaitTerminated(ctx, sessionID, taskID, mp);
  };
  if (budget.MaxTokens <= 0) {
    switch (internal::waitAny({ctx.Done(), timer.fired(), mp->terminationUnconfirmedCh, mp->done})) {
      case 0:
        return cancelled(taskID);
      case 1:
        return onTimer();
      default:
        return read();
    }
  }
  int64_t limit = timesFour(budget.MaxTokens);
  if (outputLimit > 0 && outputLimit < limit) limit = outputLimit;
  // Output growth wakes the loop at once, so a budget is noticed at the write that reaches it.
  for (;;) {
    base::Signal grew = mp->nextOutput();
    int64_t total = 0;
    {
      std::lock_guard l(mu_);
      auto it = processes_.find(taskID);
      if (it != processes_.end() && it->second == mp) total = mp->collector->TotalBytes();
    }
    if (total >= limit) break;
    switch (internal::waitAny({ctx.Done(), timer.fired(), mp->terminationUnconfirmedCh, mp->done, grew})) {
      case 0:
        return cancelled(taskID);
      case 1:
        return onTimer();
      case 2:
      case 3:
        return read();
      default:
        continue;
    }
  }
  if (mp->done.Fired()) return read();
  if (budget.Terminate) {
    requestAwaitTermination(ctx, sessionID, taskID, "output limit");
    return awaitTerminated(ctx, sessionID, taskID, mp);
  }
  AwaitResult r = read();
  r.Status = "output_limit";
  r.Error.clear();
  return r;
}

}  // namespace adk::sandbox::shell
