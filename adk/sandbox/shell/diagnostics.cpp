#include "adk/sandbox/shell/diagnostics.h"

#include <mutex>
#include <set>

#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::shell {

namespace {

using Vocabulary = std::set<std::string, std::less<>>;

const Vocabulary& knownEvents() {
  static const Vocabulary v = {
      "python.policy.identity.failed",  "python.policy.update.failed",   "python.policy.validation.failed",
      "python.policy.import.failed",    "python.memory_admission.rejected", "python.worker.ping.failed",
      "python.worker.idle_reaped",      "python.worker.termination.unconfirmed", "python.worker.restarted",
      "python.worker.crashed",          "python.worker.full_access",     "bash.termination.requested",
      "bash.termination.unconfirmed",   "bash.shutdown_retry.failed"};
  return v;
}

const Vocabulary& knownReasons() {
  static const Vocabulary v = {"identity_mismatch",  "validation_probe_failure", "import_failure",
                               "low_memory",         "ping_transport_failure",   "ping_timeout",
                               "ping_unexpected_response", "idle_timeout",       "shutdown_reap_timeout",
                               "process_exit",       "restart_after_idle_reap",  "restart_after_crash",
                               "full_access_worker", "termination_requested",    "kill_wait_timeout",
                               "shutdown_kill_failure", "shutdown_timeout",      "install_failure",
                               "unknown"};
  return v;
}

const Vocabulary& knownStates() {
  static const Vocabulary v = {"",     "admission_rejected", "policy_failed", "shutdown_retry",
                               "unavailable", "stopped",     "idle",          "busy",
                               "closed", "termination_requested", "termination_unconfirmed"};
  return v;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view orNone(std::string_view s) { return s.empty() ? "none" : s; }

class standardLogger final : public RuntimeDiagnosticLogger {
 public:
  void Print(std::string_view line) override { rer_over::pkg::logs::Infof("%s", line); }
};

}  // namespace

std::shared_ptr<RuntimeDiagnosticLogger> StandardRuntimeDiagnosticLogger() {
  static const auto logger = std::make_shared<standardLogger>();
  return logger;
}

RuntimeDiagnostic normalizeRuntimeDiagnostic(RuntimeDiagnostic d) {
  if (!knownEvents().contains(d.Event)) d.Event = std::string(InvalidRuntimeEvent);
  if (!knownReasons().contains(d.Reason)) d.Reason = "unknown";
  if (d.Duration < base::Duration::zero()) d.Duration = base::Duration::zero();
  d.Digest = d.Digest.size() == 64 && isLowerHex(d.Digest) ? d.Digest.substr(0, 12) : "";
  if (!d.Version.empty() && d.Version != "2") d.Version.clear();
  if (!knownStates().contains(d.State)) d.State.clear();
  if (d.Channel != "managed" && d.Channel != "full_access") d.Channel.clear();
  return d;
}

std::string formatRuntimeDiagnostic(const RuntimeDiagnostic& d) {
  return base::Sprintf(
      "[runtime_diagnostic] event=%s reason=%s duration_ms=%d digest=%s version=%s state=%s channel=%s count=%d",
      d.Event, d.Reason, std::chrono::duration_cast<std::chrono::milliseconds>(d.Duration).count(),
      orNone(d.Digest), orNone(d.Version), orNone(d.State), orNone(d.Channel), d.Count);
}

RuntimeDiagnostics::RuntimeDiagnostics() : logger_(StandardRuntimeDiagnosticLogger()) {}

RuntimeDiagnostics::RuntimeDiagnostics(std::shared_ptr<RuntimeDiagnosticLogger> logger)
    : logger_(logger ? std::move(logger) : StandardRuntimeDiagnosticLogger()) {}

void RuntimeDiagnostics::SetObserver(RuntimeDiagnosticObserverFunc observer) {
  std::unique_lock l(mu_);
  observer_ = std::move(observer);
}

void RuntimeDiagnostics::SetLogger(std::shared_ptr<RuntimeDiagnosticLogger> logger) {
  std::unique_lock l(mu_);
  logger_ = logger ? std::move(logger) : StandardRuntimeDiagnosticLogger();
}

void RuntimeDiagnostics::Emit(const RuntimeDiagnostic& raw) {
  RuntimeDiagnostic d = normalizeRuntimeDiagnostic(raw);
  std::shared_ptr<RuntimeDiagnosticLogger> logger;
  RuntimeDiagnosticObserverFunc observer;
  {
    std::shared_lock l(mu_);
    logger = logger_;
    observer = observer_;
  }
  logger->Print(formatRuntimeDiagnostic(d));
  if (observer) observer(d);
}

}  // namespace adk::sandbox::shell
